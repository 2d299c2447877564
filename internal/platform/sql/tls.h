// TLS settings shared by the network backends of the SQL client.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessary::platform::sql {

// "" and "disable", "require" and "verify-full" pass; anything else fails with
// "invalid sslmode value: \"<mode>\"" as an error of the given type.
Status CheckSslMode(std::string_view mode, std::string error_type);

// The system's certificate bundle as OpenSSL finds it: the file SSL_CERT_FILE names, else
// OpenSSL's default file.
std::string SystemRootCerts();

// True for a numeric IPv4 or IPv6 address.
bool IsIpAddress(const std::string& host);

}  // namespace tessary::platform::sql

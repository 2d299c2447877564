/*
 * Checks the sslmode setting, finds the certificate bundle OpenSSL would use and tells numeric
 * addresses from host names for the network SQL backends.
 */
#include "internal/platform/sql/tls.h"

#include <arpa/inet.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace tessary::platform::sql {

Status CheckSslMode(std::string_view mode, std::string error_type) {
  if (mode.empty() || mode == "disable" || mode == "require" || mode == "verify-full") return {};
  return Fail(Error(fmt::format("invalid sslmode value: \"{}\"", mode), std::move(error_type)));
}

std::string SystemRootCerts() {
  // An empty value of the variable falls back to OpenSSL's default file.
  if (const char* file = std::getenv(X509_get_default_cert_file_env()); file && *file) {
    return file;
  }
  return X509_get_default_cert_file();
}

bool IsIpAddress(const std::string& host) {
  // Sized for the larger IPv6 form so that either parse fits.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace tessary::platform::sql

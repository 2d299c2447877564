// A reader of OpenSSH known-hosts files: plain and hashed host names, patterns with negation,
// "[host]:port" names for other ports than 22, and "@revoked" keys. It never writes.
#pragma once

#include <string>
#include <string_view>

namespace tessary::platform::sshconfig {

// The name a known-hosts file lists a server under: host for port 22, "[host]:port" otherwise.
std::string KnownHostName(std::string_view host, int port);

// True when the file at path lists key (the public key in SSH wire form, Base64-encoded as in a
// known-hosts line) for name and does not mark it revoked. A missing or unreadable file vouches for
// nothing.
bool KnownHostsVouch(const std::string& path, std::string_view name, std::string_view key_base64);

// Standard Base64 of data, without "=" padding (the form of OpenSSH's fingerprints).
std::string Base64Unpadded(std::string_view data);

}  // namespace tessary::platform::sshconfig

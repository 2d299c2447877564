// SSH tunnels: settings completed from the user's SSH configuration, the dial with its host-key
// rule, the fingerprint-only dial, and the tunnel's forwarding loop.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/database/internal.h"
#include "internal/driver/records.h"
#include "internal/platform/sshconfig/sshconfig.h"

namespace tessary::database {

// Completes host, port, username and keyPath from config for the SSH host as alias.
driver::SSHOptions SSHSettings(driver::SSHOptions opts, const platform::sshconfig::Config& config);
// The same over the user's configuration files.
driver::SSHOptions SSHSettings(driver::SSHOptions opts);

// Carried by a dial's error once the server's host key was seen: its fingerprint text.
struct SSHHostKey {
  std::string fingerprint;
};

// The host-key fingerprint text ("SHA256:" and unpadded Base64) of the SSH server that opts
// name, read without authenticating.
Result<std::string> SSHFingerprint(const Context& ctx, const driver::SSHOptions& opts);

}  // namespace tessary::database

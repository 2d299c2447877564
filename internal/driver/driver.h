// The engine contract: the shared records, the session interface with its optional abilities,
// the engine registry and the small helpers every engine shares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/driver/records.h"
#include "internal/driver/registry.h"
#include "internal/driver/session.h"

namespace tessary::driver {

// A page of rows holds 1 to kMaxPageSize rows. Each layer that checks it answers in its own words.
inline constexpr int64_t kMaxPageSize = 1000;
constexpr bool ValidPageSize(int64_t page_size) {
  return page_size >= 1 && page_size <= kMaxPageSize;
}

// TLS client settings of a connection.
struct TLSSettings {
  std::string server_name;        // checked against the certificate when verify is set
  bool verify = true;             // verify the chain against the system's roots and server_name
  uint16_t min_version = 0x0303;  // TLS 1.2, in the protocol's own numbering
  bool operator==(const TLSSettings&) const = default;
};

// None for ssl "" or "disable"; TLS 1.2 or later otherwise, named after server_name or else
// host, without certificate checks for "require" and with them for every other value.
std::optional<TLSSettings> TLS(const Connection& conn);

// "host:port" of a network engine's server, with an IPv6 literal host (one holding a colon) in
// square brackets.
std::string ServerAddress(const Connection& conn);

// "~/rest" becomes the home folder joined with rest, cleaned ("a/../b" is "b"); without a home
// folder, rest alone. Every other path, "~" and "~user/..." included, is returned unchanged.
std::string ExpandHome(std::string_view path);

// A context that carries recorder for the writes made under it.
Context WithStash(const Context& ctx, StashRecorder recorder);
// The carried recorder; empty when the context carries none or an empty one.
StashRecorder Stash(const Context& ctx);

// The failure of a batch that ran statement by statement without a transaction. The error that
// carries it has the cause's message unchanged and the cause reachable; find it with
// AsPartialCommit through any wrappers.
struct PartialCommitError {
  int64_t affected = 0;                     // statements applied before the failure
  std::vector<std::string> completed_keys;  // their change keys, in execution order
};

Error MakePartialCommitError(int64_t affected, std::vector<std::string> completed_keys,
                             const Error& cause);
std::shared_ptr<const PartialCommitError> AsPartialCommit(const Error& err);

}  // namespace tessary::driver

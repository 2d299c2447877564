// What a request leaves on a dedicated pool connection, undone before the connection goes back
// (private to the package).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/drivers/sqlbase/dialects.h"
#include "internal/platform/sql/sql.h"

namespace tessary::sqlbase {

// Makes target the connection's default schema. For a search path target is its text.
Status SetDefaultSchema(const Context& ctx, platform::sql::Conn& conn, std::string_view dialect,
                        const std::string& target);

// Puts a dedicated connection back the way the pool handed it out: a read-only run is ended and
// what it left on the session cleared, the default schema that a request switched is switched
// back, and a connection whose state cannot be vouched for (SQL executed on it may have left a
// transaction, a USE or session settings behind; the dialect cannot clear what reads leave; a
// switch back failed) is closed instead of reused. Declare it after the connection it guards.
class ConnectionState {
 public:
  ConnectionState(platform::sql::Conn& conn, std::string_view dialect)
      : conn_(conn), dialect_(dialect), rules_(RulesOf(dialect)) {}
  ConnectionState(const ConnectionState&) = delete;
  ~ConnectionState();

  // Switches to schema (request order), remembering what to come back to.
  Status Switch(const Context& ctx, const std::string& schema);
  // Remembers the current default schema, which the caller's own statements then switch, to be
  // switched back under restore; a connection without one is closed instead.
  Status Keep(const Context& ctx, const Context& restore);

  // Starts the read-only run that the statements of SQL text without execute share; it ends when
  // the connection goes back.
  Status BeginRead(const Context& ctx);

  void Discard() { discard_ = true; }

 private:
  bool Run(std::string_view statement);

  platform::sql::Conn& conn_;
  std::string dialect_;
  const DialectRules& rules_;
  std::optional<std::string> original_;
  Context restore_ctx_;
  bool switched_ = false;
  bool reading_ = false;
  bool discard_ = false;
};

}  // namespace tessary::sqlbase

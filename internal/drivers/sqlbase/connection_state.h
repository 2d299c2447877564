// What a request leaves on a dedicated pool connection, undone when the connection goes back
// (private to the package).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/drivers/sqlbase/dialects.h"
#include "internal/platform/sql/driver.h"
#include "internal/platform/sql/sql.h"

namespace tessary::sqlbase {

// The statement that makes target the connection's default schema (for a search path, target is
// its text); local: only until the transaction ends (a search path alone can).
platform::sql::FrameStep DefaultSchemaStep(std::string_view dialect, const std::string& target,
                                           bool local = false);
// Runs it.
Status SetDefaultSchema(const Context& ctx, platform::sql::Conn& conn, std::string_view dialect,
                        const std::string& target);

// Puts a dedicated connection back the way the pool handed it out. Nothing here talks to the
// server once the request is done: what undoes the request's switch and reads is data, sent with
// the read's query (Frame) or owed to the connection's return (Conn::AtReturn). A connection
// whose state cannot be vouched for (executed SQL on an engine without a session reset; the
// dialect cannot clear what reads leave; no default schema to come back to) is closed instead
// of reused. Declare it after the connection it guards.
class ConnectionState {
 public:
  ConnectionState(platform::sql::Conn& conn, std::string_view dialect)
      : conn_(conn), dialect_(dialect), rules_(RulesOf(dialect)) {}
  ConnectionState(const ConnectionState&) = delete;
  ~ConnectionState();

  // Switches to schema for a read (request order), remembering what to come back to; a switch
  // that a read's transaction can carry waits for ReadFrame instead.
  Status SwitchForRead(const Context& ctx, const std::string& schema);
  // Executed SQL in schema. Where the dialect has a session reset, the frame to send with the
  // statements: its before-steps switch to schema (with the first statement), its after-steps
  // end what the statements left open and reset the session (with the last). Elsewhere the
  // switch is made now, the frame is empty and the connection is closed afterwards.
  tessary::Result<platform::sql::Frame> ExecuteFrame(const Context& ctx, const std::string& schema);
  // Remembers the current default schema, which the caller's own statements then switch, to be
  // switched back when the connection goes back; a connection without one is closed instead.
  Status Keep(const Context& ctx);

  // The frame of a read's statements: the dialect's read-only form around them, the switch a
  // transaction carries, and the reset of what reads leave on the session.
  platform::sql::Frame ReadFrame();

 private:
  platform::sql::Conn& conn_;
  std::string dialect_;
  const DialectRules& rules_;
  std::string schema_;                   // for the switch a read's transaction carries
  std::optional<std::string> original_;  // to switch back to
  bool switched_ = false;
  bool discard_ = false;
};

}  // namespace tessary::sqlbase

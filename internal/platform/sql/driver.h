// The backend seam of the SQL client: what an engine implements so that the pool (sql.h) can
// serve it. The pool owns everything around it: limits, waiting, contexts and cancellation,
// transactions' lifetime, resetting and dropping connections.
//
// A backend is used by one thread at a time per connection, except Interrupt, which is called
// from any thread while another thread is inside a call.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/platform/sql/sql.h"

namespace tessary::platform::sql {

// Wrapped by a backend's error when the call failed before its statement reached the server (the
// connection was already lost, or sending failed): nothing of it ran, so the pool may run it
// again on a new connection.
extern const Error kNotSent;
// err (its message, type and codes) as such a failure.
Error NotSent(const Error& err);

// An open statement's results.
class DriverRows {
 public:
  virtual ~DriverRows() = default;  // closes the statement
  virtual const std::vector<Column>& Columns() const = 0;
  // Steps to the next row and writes its values into row (sized to the column count); reuse of
  // the values already there is welcome. false at the end of the rows; an error when the
  // statement failed, including a failure met after the last row.
  virtual Result<bool> Next(std::span<Value> row) = 0;
  // The rows the statement changed (matched, for updates), once its rows are read to the end;
  // kAffectedUnknown where the client does not tell.
  virtual int64_t Affected() const { return kAffectedUnknown; }
};

// A statement that runs around a query on the query's connection (a schema switch, a
// read-only transaction's begin and rollback, a session reset, a count read with its page).
struct FrameStep {
  std::string sql;
  ValueList args;
  // Gets each row of the step; unset: its rows are read and dropped.
  std::function<Status(std::span<const Value> row)> rows;
  // Written before the engine's message when the step fails ("statement 2: ").
  std::string error_prefix;
  // The step yields exactly one row (a count), which a client may read inside the query.
  bool one_row = false;
};

// What runs around one query, as data: a client that can pipeline sends the frame and the
// query in one flight; others run it statement by statement (DriverConn::FramedQuery's
// default).
struct Frame {
  // Run in order before the query; the first failure fails the call with its error (after its
  // error_prefix) and the query does not run.
  std::vector<FrameStep> before;
  // Run in order after the query, whatever became of it and of before: what undoes before (a
  // rollback, a schema switched back, a session reset). A client that sends them with the
  // query takes them out of the frame; those left are run by the pool when the connection goes
  // back, before Reset. A failure of one makes the pool close the connection.
  std::vector<FrameStep> after;
  // ResetSession follows after's steps (the client's own session reset).
  bool reset_session = false;
  // before, the query and after run read-only per statement (SetReadOnly), switched off again
  // when the connection goes back.
  bool read_only = false;
};

class DriverConn {
 public:
  virtual ~DriverConn() = default;  // closes the connection

  // Runs one statement with args bound to its markers in order. Text holding more than one
  // statement is an error, never a silently dropped tail.
  virtual Result<std::unique_ptr<DriverRows>> Query(std::string_view sql,
                                                    std::span<const Value> args) = 0;
  // Runs one statement to its end: the rows it changed (matched, for updates) or kAffectedUnknown.
  virtual Result<int64_t> Exec(std::string_view sql, std::span<const Value> args) = 0;
  // Query through a statement this connection keeps prepared for the same text, so that the
  // engine plans it once per connection. A kept statement that the server dropped or that no
  // longer fits the schema is prepared again; the rows are always those of the text now. By
  // default the same as Query.
  virtual Result<std::unique_ptr<DriverRows>> QueryPrepared(std::string_view sql,
                                                            std::span<const Value> args) {
    return Query(sql, args);
  }

  // The one entry point for a query inside a frame. Before-steps' rows reach their callbacks
  // before this returns; the rows returned are the query's. A client that sends after-steps (and
  // the session reset) itself removes them from frame; the pool runs what is left when the
  // connection goes back. By default: SetReadOnly when asked, each before-step by Query, then
  // Query, every after-step left to the pool.
  virtual Result<std::unique_ptr<DriverRows>> FramedQuery(Frame& frame, std::string_view sql,
                                                          std::span<const Value> args);

  // A read-write transaction takes what it needs to write at its start where the engine allows,
  // so that it cannot fail on a lock half-way.
  virtual Status Begin(const TxOptions& options) = 0;
  virtual Status Commit() = 0;
  // Succeeds when no transaction is open any more (the engine may have ended it already).
  virtual Status Rollback() = 0;
  // Rolls back a transaction that statements run through Exec or Query left open (a BEGIN
  // without its COMMIT): true when there was one. Engines without transactions never have one.
  virtual Result<bool> RollbackLeftOpen() { return false; }

  // Brings the connection back to a clean state before the pool hands it to someone else: at
  // least an open transaction is rolled back. An error makes the pool close the connection.
  virtual Status Reset() = 0;
  // Statements from now on run read-only where the engine takes that per statement (on) or as
  // before (off); Reset turns it off. Engines without the form refuse it.
  virtual Status SetReadOnly(bool on) {
    return Fail(Error("read-only statements are not supported by this engine"));
  }
  // True once the connection cannot serve further statements; the pool then closes it.
  virtual bool Broken() const = 0;
  // Asked of an idle connection before the pool hands it out: true when the server has closed it
  // or is closing it (restart, time-out, killed session), so that it is closed unused.
  virtual bool Ended() const { return false; }
  // The connection's default schema as the client keeps it without asking the server ("" for
  // none), or nullopt where it must be asked. A client that keeps it also switches the
  // connection back to the schema it was opened with when it goes back (Reset), so that callers
  // need not.
  virtual std::optional<std::string> KeptSchema() const { return std::nullopt; }
  // Clears what statements left on the session (variables, locks, temporary tables, prepared
  // statements, an open transaction) while keeping the connection; an error where the engine
  // has no such reset, and the pool then closes the connection.
  virtual Status ResetSession() {
    return Fail(Error("resetting a session is not supported by this engine"));
  }

  // Thread-safe. Makes the running call, and every later one until ClearInterrupt, fail soon.
  virtual void Interrupt() = 0;
  // Called by the pool before each call made under a live context.
  virtual void ClearInterrupt() = 0;

  virtual Status Ping() {
    auto r = Exec("SELECT 1", {});
    if (!r) return std::unexpected(r.error());
    return {};
  }
};

// Runs one frame step on conn: its rows to its callback, or read and dropped; a failure carries
// the step's error_prefix.
Status RunFrameStep(DriverConn& conn, const FrameStep& step);

// Statement text holding a NUL byte is refused as an error of the given type: engines that read
// the text as a C string would run only what comes before the NUL.
Status RefuseNul(std::string_view sql, std::string error_type);

// A number that is the whole of s, as engines send them in text; nullopt for anything else.
template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens one new connection; the context bounds connecting.
  virtual Result<std::unique_ptr<DriverConn>> Open(const Context& ctx) = 0;
};

}  // namespace tessary::platform::sql

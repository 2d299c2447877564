// The generic SQL client: a bounded connection pool with dedicated connections, transactions,
// prepared execution with bound values, affected-row counts and result column metadata.
//
// Every call takes a Context. Waiting for a free connection ends at the context's deadline, and a
// cancel or a passed deadline interrupts the running statement; either way the call fails with
// the context's own error (kCanceled / kDeadlineExceeded), never with the engine's.
//
// DB is safe for concurrent use. Conn, Tx and Rows belong to one caller at a time; a connection
// runs one statement at a time, so read a Rows to its end (or close it) before the next statement
// on the same connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/value.h"

namespace tessary::platform::sql {

class Driver;
class DriverRows;
class Conn;
struct Frame;
struct FrameStep;

// One result column as the engine describes it.
struct Column {
  std::string name;
  std::string type;       // the engine's type name ("" when the engine names none)
  bool nullable = false;  // false when the engine cannot tell
  bool operator==(const Column&) const = default;
};

// Exec's answer when the engine does not report how many rows a statement changed.
inline constexpr int64_t kAffectedUnknown = -1;

struct TxOptions {
  bool read_only = false;
};

struct Options {
  // Most connections open at once; a caller beyond that waits up to its deadline.
  int max_open = 4;
  // Runs on every new connection before its first use (session settings); an error discards the
  // connection and fails the call that needed it.
  std::function<Status(const Context&, Conn&)> on_connect;
};

namespace detail {
struct Pool;
struct Lease;
}  // namespace detail

// The rows of one statement. Closes its statement (and gives back a connection taken for it
// alone) when destroyed or closed.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  const std::vector<Column>& Columns() const;
  // Reads the next row into row (resized to the column count, its values replaced in place).
  // false once the rows are done; an error when the statement failed, also after the last row.
  Result<bool> Next(ValueList& row);
  // Once the rows are read to the end: the rows the statement changed, where the client tells
  // (DriverRows::Affected); else kAffectedUnknown.
  int64_t Affected() const;
  void Close();

 private:
  friend struct detail::Lease;
  struct State;
  explicit Rows(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// A transaction. Rolled back when destroyed unless committed.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const ValueList& args = {});
  Result<Rows> Query(const Context& ctx, std::string_view sql, const ValueList& args = {});
  // A failed commit leaves the transaction to be rolled back.
  Status Commit(const Context& ctx);
  Status Rollback();

 private:
  friend class Conn;
  explicit Tx(std::shared_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
  Status Usable() const;
  std::shared_ptr<detail::Lease> lease_;
  bool done_ = false;
};

// One pooled connection held by its caller; it goes back to the pool (reset first: an open
// transaction is rolled back) when the last of it, its Rows and its Tx is gone.
class Conn {
 public:
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;
  ~Conn();

  // The number of rows changed (matched, for updates), or kAffectedUnknown.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const ValueList& args = {});
  Result<Rows> Query(const Context& ctx, std::string_view sql, const ValueList& args = {});
  // The query inside frame (see driver.h): the frame's before-steps have run (their rows gone to
  // their callbacks) when this returns; its after-steps run with the query where the client
  // can, else when the connection goes back.
  Result<Rows> QueryFramed(const Context& ctx, Frame frame, std::string_view sql,
                           const ValueList& args = {});
  // Statements run in order when the connection goes back to the pool, after its reset and what
  // its frames left (a session that executed SQL cleared, a default schema switched back); a
  // failure closes the connection instead.
  void AtReturn(std::vector<FrameStep> steps);
  Result<Tx> Begin(const Context& ctx, TxOptions options = {});
  Status Ping(const Context& ctx);
  // Its statements run read-only (on) where the engine takes that per statement, until turned
  // off or the connection goes back; an error where the engine has no such form.
  Status SetReadOnly(bool on);
  // Rolls back a transaction that the caller's own statements left open, whatever became of ctx:
  // true when there was one. On failure the connection is closed instead of given back.
  Result<bool> RollbackLeftOpen();
  // Clears the session's state (see DriverConn::ResetSession) and keeps the connection; on
  // failure the connection is closed instead of given back.
  Status ResetSession(const Context& ctx);
  // Closes the connection instead of giving it back, for session state that cannot be undone.
  void Discard();

 private:
  friend struct detail::Pool;
  friend class DB;
  explicit Conn(std::shared_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
  std::shared_ptr<detail::Lease> lease_;
};

// The pool. Copies share it. Connections are opened on demand, at most Options::max_open at once.
class DB {
 public:
  DB(std::unique_ptr<Driver> driver, Options options = {});

  // A dedicated connection for several statements that must share it.
  Result<Conn> Acquire(const Context& ctx);
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const ValueList& args = {});
  // The rows hold their connection until they are closed.
  Result<Rows> Query(const Context& ctx, std::string_view sql, const ValueList& args = {});
  // Query through a statement the connection keeps prepared for this text (planned once per
  // pooled connection), for fixed statements run often such as the catalog's.
  Result<Rows> QueryPrepared(const Context& ctx, std::string_view sql, const ValueList& args = {});
  // Conn::QueryFramed on a pooled connection that the rows hold.
  Result<Rows> QueryFramed(const Context& ctx, Frame frame, std::string_view sql,
                           const ValueList& args = {});
  Result<Tx> Begin(const Context& ctx, TxOptions options = {});
  Status Ping(const Context& ctx);

  // Closes idle connections now and the others as they come back; later calls fail.
  void Close();

 private:
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace tessary::platform::sql

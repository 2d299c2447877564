#include "internal/platform/sql/sql.h"

#include <condition_variable>
#include <mutex>

#include "internal/platform/sql/driver.h"

namespace tessary::platform::sql {

const Error kNotSent = Error::Sentinel("the statement was not sent");

Error NotSent(const Error& err) {
  Error out = Error::WrapWithMessage(kNotSent, err.Message());
  out.SetType(err.Type());
  out.SetCodes(err.Codes());
  return out;
}

namespace {

// The engine's error, or the context's when the context ended meanwhile: an interrupted call
// reports the cancel or the deadline, not the engine's "interrupted".
Error CallError(const Context& ctx, const Error& err) {
  if (auto ended = ctx.Err()) return *ended;
  return err;
}

Error Closed() { return Error("connection is closed"); }

}  // namespace

Status RefuseNul(std::string_view sql, std::string error_type) {
  if (sql.find('\0') == std::string_view::npos) return {};
  return Fail(
      Error("statement text holding a NUL character cannot be sent", std::move(error_type)));
}

Status RunFrameStep(DriverConn& conn, const FrameStep& step) {
  auto run = [&]() -> Status {
    auto rows = TRY(conn.Query(step.sql, step.args));
    std::vector<Value> row(rows->Columns().size());
    while (TRY(rows->Next(row))) {
      if (step.rows) TRY(step.rows(row));
    }
    return {};
  };
  auto st = run();
  if (!st && !step.error_prefix.empty()) {
    return Fail(Error::WrapWithMessage(st.error(), step.error_prefix + st.error().Message()));
  }
  return st;
}

Result<std::unique_ptr<DriverRows>> DriverConn::FramedQuery(Frame& frame, std::string_view sql,
                                                            std::span<const Value> args) {
  if (frame.read_only) TRY(SetReadOnly(true));
  for (const FrameStep& step : frame.before) TRY(RunFrameStep(*this, step));
  return Query(sql, args);
}

namespace detail {

// What a connection owes before it can serve someone else: run by the pool as it takes the
// connection back.
struct Owed {
  std::vector<FrameStep> steps;  // frames' after-steps that the client left
  bool reset_session = false;
  bool read_only = false;            // switched off
  std::vector<FrameStep> at_return;  // Conn::AtReturn's, last
};

// Runs what a connection owes, the steps as one frame (a client that pipelines sends them in
// one flight); false when any of it failed.
bool RunSteps(DriverConn& conn, const std::vector<FrameStep>& steps) {
  if (steps.empty()) return true;
  Frame frame{.before = {steps.begin(), steps.end() - 1}};
  auto rows = conn.FramedQuery(frame, steps.back().sql, steps.back().args);
  if (!rows) return false;
  std::vector<Value> row((*rows)->Columns().size());
  for (;;) {
    auto more = (*rows)->Next(row);
    if (!more) return false;
    if (!*more) return true;
  }
}

// In order: what frames left (their rollback first), the session reset, read-only off, the
// client's own Reset (nothing left to roll back by then, unless the caller's statements left a
// transaction open), then what the caller asked for at return.
bool RunOwed(DriverConn& conn, const Owed& owed) {
  if (!RunSteps(conn, owed.steps)) return false;
  if (owed.reset_session && !conn.ResetSession()) return false;
  if (owed.read_only && !conn.SetReadOnly(false)) return false;
  return conn.Reset() && RunSteps(conn, owed.at_return);
}

struct Pool : std::enable_shared_from_this<Pool> {
  Pool(std::unique_ptr<Driver> d, Options o) : driver(std::move(d)), options(std::move(o)) {
    if (options.max_open < 1) options.max_open = 1;
  }

  Result<Conn> Acquire(const Context& ctx);
  Result<Conn> OpenNew(const Context& ctx);
  // A new connection with on_connect run, outside the count of open ones.
  Result<std::unique_ptr<DriverConn>> Dial(const Context& ctx);
  void Return(std::unique_ptr<DriverConn> conn, bool discard, const Owed& owed);
  void Close();

  std::unique_ptr<Driver> driver;
  Options options;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<DriverConn>> idle;  // most recently used last
  int open = 0;
  bool closed = false;
};

// One connection taken from the pool; given back when the last holder lets go.
struct Lease {
  Lease(std::shared_ptr<Pool> p, std::unique_ptr<DriverConn> c, bool from_idle = false)
      : pool(std::move(p)), conn(std::move(c)), reused(from_idle) {}
  ~Lease() {
    owed.read_only = read_only;
    pool->Return(std::move(conn), discard, owed);
  }

  // Starts a call under ctx: an ended context fails at once, a later end interrupts the call.
  Result<CancelRegistration> Guard(const Context& ctx) {
    if (auto err = ctx.Err()) return Fail(*err);
    conn->ClearInterrupt();
    DriverConn* c = conn.get();
    return ctx.OnCancel([c] { c->Interrupt(); });
  }

  // Runs call on the connection under ctx, guard holding its interrupt. The first call on a
  // connection reused from the pool runs once more on a new connection when the old one failed
  // before the statement reached the server (the server closed it meanwhile): nothing of the
  // statement ran, and the connection carried no state of the caller's yet.
  template <typename R, typename Call>
  R Run(const Context& ctx, CancelRegistration& guard, Call call) {
    for (;;) {
      guard = TRY(Guard(ctx));
      R r = call(*conn);
      const bool again = !r && reused && r.error().Is(kNotSent) && !ctx.Err();
      reused = false;
      if (r) return r;
      if (!again) return Fail(CallError(ctx, r.error()));
      guard.Release();
      auto fresh = pool->Dial(ctx);
      if (!fresh) return Fail(CallError(ctx, fresh.error()));
      conn = std::move(*fresh);
      if (read_only) {
        if (auto st = conn->SetReadOnly(true); !st) return Fail(st.error());
      }
    }
  }

  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const ValueList& args) {
    CancelRegistration guard;
    return Run<Result<int64_t>>(ctx, guard, [&](DriverConn& c) { return c.Exec(sql, args); });
  }

  static Result<Rows> Query(const std::shared_ptr<Lease>& self, const Context& ctx,
                            std::string_view sql, const ValueList& args, bool kept = false);
  static Result<Rows> QueryFramed(const std::shared_ptr<Lease>& self, const Context& ctx,
                                  const Frame& frame, std::string_view sql, const ValueList& args);
  // The rows of what call started on the connection under ctx.
  template <typename Call>
  static Result<Rows> Open(const std::shared_ptr<Lease>& self, const Context& ctx, Call call);

  Status Begin(const Context& ctx, const TxOptions& options) {
    CancelRegistration guard;
    return Run<Status>(ctx, guard, [&](DriverConn& c) { return c.Begin(options); });
  }

  Status Ping(const Context& ctx) {
    CancelRegistration guard;
    return Run<Status>(ctx, guard, [](DriverConn& c) { return c.Ping(); });
  }

  std::shared_ptr<Pool> pool;
  std::unique_ptr<DriverConn> conn;
  bool reused = false;     // taken idle from the pool, and no call made on it yet
  bool read_only = false;  // set by SetReadOnly, for a connection that takes over
  bool discard = false;
  Owed owed;
};

Result<Conn> Pool::Acquire(const Context& ctx) {
  CancelRegistration wake;  // released after the lock below
  bool waiting = false, registered = false;
  std::unique_lock lock(mu);
  for (;;) {
    // The context is read without the lock: ending it runs our wake callback, which takes it.
    lock.unlock();
    if (auto err = ctx.Err()) return Fail(*err);
    if (waiting && !registered) {
      registered = true;
      wake = ctx.OnCancel([this] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
    }
    lock.lock();
    if (closed) return Fail(Error("database is closed"));
    if (!idle.empty()) {
      auto conn = std::move(idle.back());
      idle.pop_back();
      lock.unlock();
      // A connection the server closed while it sat idle is closed unused, and the next one
      // looked at: only a live connection is handed out.
      if (!conn->Broken() && !conn->Ended()) {
        return Conn(std::make_shared<Lease>(shared_from_this(), std::move(conn), true));
      }
      conn.reset();
      lock.lock();
      --open;
      cv.notify_all();
      continue;
    }
    if (open < options.max_open) {
      ++open;
      lock.unlock();
      return OpenNew(ctx);
    }
    if (!waiting) {
      waiting = true;  // register the wake-up first, then wait
      continue;
    }
    if (auto deadline = ctx.GetDeadline()) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
}

Result<std::unique_ptr<DriverConn>> Pool::Dial(const Context& ctx) {
  auto opened = driver->Open(ctx);
  if (!opened) return Fail(CallError(ctx, opened.error()));
  if (!options.on_connect) return opened;
  // on_connect works through a lease of its own, which gives the connection back to us alone.
  auto lease = std::make_shared<Lease>(shared_from_this(), std::move(*opened));
  Conn conn(lease);
  auto st = options.on_connect(ctx, conn);
  std::unique_ptr<DriverConn> out = std::move(lease->conn);
  if (!st) return Fail(st.error());
  return out;
}

Result<Conn> Pool::OpenNew(const Context& ctx) {
  auto opened = Dial(ctx);
  if (!opened) {
    {
      std::lock_guard lock(mu);
      --open;
    }
    cv.notify_all();
    return Fail(opened.error());
  }
  return Conn(std::make_shared<Lease>(shared_from_this(), std::move(*opened)));
}

void Pool::Return(std::unique_ptr<DriverConn> conn, bool discard, const Owed& owed) {
  if (!conn) return;
  if (!discard && !conn->Broken()) {
    conn->ClearInterrupt();
    discard = !RunOwed(*conn, owed) || conn->Broken();
  } else {
    discard = true;
  }
  {
    std::lock_guard lock(mu);
    if (discard || closed) {
      --open;
    } else {
      idle.push_back(std::move(conn));
    }
  }
  cv.notify_all();
  conn.reset();  // a discarded connection closes outside the lock
}

void Pool::Close() {
  std::vector<std::unique_ptr<DriverConn>> closing;
  {
    std::lock_guard lock(mu);
    closed = true;
    open -= static_cast<int>(idle.size());
    closing.swap(idle);
  }
  cv.notify_all();
}

}  // namespace detail

// ---- Rows

struct Rows::State {
  // Declared in the order they are needed; destroyed in reverse: the interrupt goes first, then
  // the statement, then the connection.
  std::shared_ptr<detail::Lease> lease;
  std::unique_ptr<DriverRows> rows;
  std::vector<Column> columns;
  Context ctx;
  CancelRegistration interrupt;
  int64_t affected = kAffectedUnknown;  // kept when the rows close
};

Rows::Rows(std::unique_ptr<State> state) : s_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

const std::vector<Column>& Rows::Columns() const {
  static const std::vector<Column> kNone;
  return s_ ? s_->columns : kNone;
}

Result<bool> Rows::Next(ValueList& row) {
  if (!s_ || !s_->rows) return false;
  if (row.size() != s_->columns.size()) row.resize(s_->columns.size());
  auto r = s_->rows->Next(row);
  if (!r) {
    Error err = CallError(s_->ctx, r.error());
    Close();
    return Fail(std::move(err));
  }
  if (!*r) Close();
  return r;
}

int64_t Rows::Affected() const { return s_ ? s_->affected : kAffectedUnknown; }

void Rows::Close() {
  if (!s_) return;
  s_->interrupt.Release();
  if (s_->rows) s_->affected = s_->rows->Affected();
  s_->rows.reset();
  s_->lease.reset();
}

Result<Rows> detail::Lease::Query(const std::shared_ptr<Lease>& self, const Context& ctx,
                                  std::string_view sql, const ValueList& args, bool kept) {
  return Open(self, ctx, [&](DriverConn& c) {
    return kept ? c.QueryPrepared(sql, args) : c.Query(sql, args);
  });
}

Result<Rows> detail::Lease::QueryFramed(const std::shared_ptr<Lease>& self, const Context& ctx,
                                        const Frame& frame, std::string_view sql,
                                        const ValueList& args) {
  // Each attempt gets the whole frame; what the client left of the last one is owed, run or
  // failed: a begun transaction is rolled back either way.
  Frame left;
  auto rows = Open(self, ctx, [&](DriverConn& c) {
    left = frame;
    return c.FramedQuery(left, sql, args);
  });
  Owed& owed = self->owed;
  for (auto& step : left.after) owed.steps.push_back(std::move(step));
  owed.reset_session = owed.reset_session || left.reset_session;
  self->read_only = self->read_only || frame.read_only;
  return rows;
}

template <typename Call>
Result<Rows> detail::Lease::Open(const std::shared_ptr<Lease>& self, const Context& ctx,
                                 Call call) {
  CancelRegistration guard;
  auto r = self->Run<Result<std::unique_ptr<DriverRows>>>(ctx, guard, call);
  if (!r) return Fail(r.error());
  auto state = std::make_unique<Rows::State>();
  state->lease = self;
  state->columns = (*r)->Columns();
  state->rows = std::move(*r);
  state->ctx = ctx;
  state->interrupt = std::move(guard);
  return Rows(std::move(state));
}

// ---- Tx

Tx::Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)), done_(o.done_) {}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (lease_ && !done_) (void)Rollback();
    lease_ = std::move(o.lease_);
    done_ = o.done_;
  }
  return *this;
}

Tx::~Tx() {
  if (lease_ && !done_) (void)Rollback();
}

Status Tx::Usable() const {
  if (!lease_ || done_) return Fail("transaction has already been committed or rolled back");
  return {};
}

Result<int64_t> Tx::Exec(const Context& ctx, std::string_view sql, const ValueList& args) {
  TRY(Usable());
  return lease_->Exec(ctx, sql, args);
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, const ValueList& args) {
  TRY(Usable());
  return detail::Lease::Query(lease_, ctx, sql, args);
}

Status Tx::Commit(const Context& ctx) {
  TRY(Usable());
  auto guard = TRY(lease_->Guard(ctx));
  auto r = lease_->conn->Commit();
  if (!r) return Fail(CallError(ctx, r.error()));
  done_ = true;
  return {};
}

Status Tx::Rollback() {
  TRY(Usable());
  done_ = true;
  // A rollback runs whatever became of the context that interrupted the transaction.
  lease_->conn->ClearInterrupt();
  auto r = lease_->conn->Rollback();
  if (!r) lease_->discard = true;  // the transaction may still be open
  return r;
}

// ---- Conn

Conn::~Conn() = default;

Result<int64_t> Conn::Exec(const Context& ctx, std::string_view sql, const ValueList& args) {
  if (!lease_) return Fail(Closed());
  return lease_->Exec(ctx, sql, args);
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, const ValueList& args) {
  if (!lease_) return Fail(Closed());
  return detail::Lease::Query(lease_, ctx, sql, args);
}

Result<Rows> Conn::QueryFramed(const Context& ctx, Frame frame, std::string_view sql,
                               const ValueList& args) {
  if (!lease_) return Fail(Closed());
  return detail::Lease::QueryFramed(lease_, ctx, frame, sql, args);
}

void Conn::AtReturn(std::vector<FrameStep> steps) {
  if (!lease_) return;
  for (auto& step : steps) lease_->owed.at_return.push_back(std::move(step));
}

Result<Tx> Conn::Begin(const Context& ctx, TxOptions options) {
  if (!lease_) return Fail(Closed());
  TRY(lease_->Begin(ctx, options));
  return Tx(lease_);
}

Status Conn::Ping(const Context& ctx) {
  if (!lease_) return Fail(Closed());
  return lease_->Ping(ctx);
}

Status Conn::SetReadOnly(bool on) {
  if (!lease_) return Fail(Closed());
  TRY(lease_->conn->SetReadOnly(on));
  lease_->read_only = on;
  return {};
}

Result<bool> Conn::RollbackLeftOpen() {
  if (!lease_) return Fail(Closed());
  lease_->conn->ClearInterrupt();
  auto r = lease_->conn->RollbackLeftOpen();
  if (!r) lease_->discard = true;  // the transaction may still be open
  return r;
}

Status Conn::ResetSession(const Context& ctx) {
  if (!lease_) return Fail(Closed());
  CancelRegistration guard;
  auto st = lease_->Run<Status>(ctx, guard, [](DriverConn& c) { return c.ResetSession(); });
  if (!st) lease_->discard = true;
  return st;
}

void Conn::Discard() {
  if (!lease_) return;
  lease_->discard = true;
  lease_.reset();
}

// ---- DB

DB::DB(std::unique_ptr<Driver> driver, Options options)
    : pool_(std::make_shared<detail::Pool>(std::move(driver), std::move(options))) {}

Result<Conn> DB::Acquire(const Context& ctx) { return pool_->Acquire(ctx); }

Result<int64_t> DB::Exec(const Context& ctx, std::string_view sql, const ValueList& args) {
  auto conn = TRY(Acquire(ctx));
  return conn.Exec(ctx, sql, args);
}

Result<Rows> DB::Query(const Context& ctx, std::string_view sql, const ValueList& args) {
  auto conn = TRY(Acquire(ctx));
  return conn.Query(ctx, sql, args);
}

Result<Rows> DB::QueryPrepared(const Context& ctx, std::string_view sql, const ValueList& args) {
  auto conn = TRY(Acquire(ctx));
  if (!conn.lease_) return Fail(Closed());
  return detail::Lease::Query(conn.lease_, ctx, sql, args, true);
}

Result<Rows> DB::QueryFramed(const Context& ctx, Frame frame, std::string_view sql,
                             const ValueList& args) {
  auto conn = TRY(Acquire(ctx));
  return conn.QueryFramed(ctx, std::move(frame), sql, args);
}

Result<Tx> DB::Begin(const Context& ctx, TxOptions options) {
  auto conn = TRY(Acquire(ctx));
  return conn.Begin(ctx, options);
}

Status DB::Ping(const Context& ctx) {
  auto conn = TRY(Acquire(ctx));
  return conn.Ping(ctx);
}

void DB::Close() { pool_->Close(); }

}  // namespace tessary::platform::sql

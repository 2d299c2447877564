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

namespace detail {

struct Pool : std::enable_shared_from_this<Pool> {
  Pool(std::unique_ptr<Driver> d, Options o) : driver(std::move(d)), options(std::move(o)) {
    if (options.max_open < 1) options.max_open = 1;
  }

  Result<Conn> Acquire(const Context& ctx);
  Result<Conn> OpenNew(const Context& ctx);
  // A new connection with on_connect run, outside the count of open ones.
  Result<std::unique_ptr<DriverConn>> Dial(const Context& ctx);
  void Return(std::unique_ptr<DriverConn> conn, bool discard);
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
  ~Lease() { pool->Return(std::move(conn), discard); }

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

void Pool::Return(std::unique_ptr<DriverConn> conn, bool discard) {
  if (!conn) return;
  if (!discard && !conn->Broken()) {
    conn->ClearInterrupt();
    discard = !conn->Reset() || conn->Broken();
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

void Rows::Close() {
  if (!s_) return;
  s_->interrupt.Release();
  s_->rows.reset();
  s_->lease.reset();
}

Result<Rows> detail::Lease::Query(const std::shared_ptr<Lease>& self, const Context& ctx,
                                  std::string_view sql, const ValueList& args, bool kept) {
  CancelRegistration guard;
  auto r = self->Run<Result<std::unique_ptr<DriverRows>>>(ctx, guard, [&](DriverConn& c) {
    return kept ? c.QueryPrepared(sql, args) : c.Query(sql, args);
  });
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

#include "internal/platform/sql/sql.h"

#include <condition_variable>
#include <mutex>

#include "internal/platform/sql/driver.h"

namespace tessary::platform::sql {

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
  Lease(std::shared_ptr<Pool> p, std::unique_ptr<DriverConn> c)
      : pool(std::move(p)), conn(std::move(c)) {}
  ~Lease() { pool->Return(std::move(conn), discard); }

  // Starts a call under ctx: an ended context fails at once, a later end interrupts the call.
  Result<CancelRegistration> Guard(const Context& ctx) {
    if (auto err = ctx.Err()) return Fail(*err);
    conn->ClearInterrupt();
    DriverConn* c = conn.get();
    return ctx.OnCancel([c] { c->Interrupt(); });
  }

  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const ValueList& args) {
    auto guard = TRY(Guard(ctx));
    auto r = conn->Exec(sql, args);
    if (!r) return Fail(CallError(ctx, r.error()));
    return r;
  }

  static Result<Rows> Query(const std::shared_ptr<Lease>& self, const Context& ctx,
                            std::string_view sql, const ValueList& args, bool kept = false);

  Status Begin(const Context& ctx, const TxOptions& options) {
    auto guard = TRY(Guard(ctx));
    auto r = conn->Begin(options);
    if (!r) return Fail(CallError(ctx, r.error()));
    return {};
  }

  Status Ping(const Context& ctx) {
    auto guard = TRY(Guard(ctx));
    auto r = conn->Ping();
    if (!r) return Fail(CallError(ctx, r.error()));
    return {};
  }

  std::shared_ptr<Pool> pool;
  std::unique_ptr<DriverConn> conn;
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
      return Conn(std::make_shared<Lease>(shared_from_this(), std::move(conn)));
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

Result<Conn> Pool::OpenNew(const Context& ctx) {
  auto opened = driver->Open(ctx);
  if (!opened) {
    {
      std::lock_guard lock(mu);
      --open;
    }
    cv.notify_all();
    return Fail(CallError(ctx, opened.error()));
  }
  auto lease = std::make_shared<Lease>(shared_from_this(), std::move(*opened));
  Conn conn(lease);
  if (options.on_connect) {
    auto st = options.on_connect(ctx, conn);
    if (!st) {
      lease->discard = true;
      return Fail(st.error());
    }
  }
  return conn;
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
  auto guard = TRY(self->Guard(ctx));
  auto r = kept ? self->conn->QueryPrepared(sql, args) : self->conn->Query(sql, args);
  if (!r) return Fail(CallError(ctx, r.error()));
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
  return lease_->conn->SetReadOnly(on);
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

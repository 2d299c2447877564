// Engine sessions per connection, the application's tracked operations, and the operations that
// run on a session.
#include <algorithm>

#include "internal/base/timetext.h"
#include "internal/database/internal.h"
#include "internal/driver/registry.h"
#include "internal/drivers/sqlbase/sqltext.h"

namespace tessary::database {

namespace {

using namespace std::chrono_literals;
// Each operation below that sets its own deadline gives it thirty seconds; Query and ApplyChanges
// also make that deadline's cancel reachable through the tracked entry.
constexpr auto kOperationTimeout = 30s;

}  // namespace

// AcquireSession returns this when the service is closed, checked before taking the opening lock,
// again after it, and as the refusal when a close lands while a session was being opened.
Error detail::ShuttingDown() { return Error("application is shutting down"); }

namespace detail {

// Runs when the last shared owner lets go. The sessions_ entry and each SessionLease hold one, so
// a session dropped under running work closes only after its last lease ends.
KeptSession::~KeptSession() { CloseOpened(session, tunnel); }

// Cancels each session's life context with cause, which through the leases' registrations cancels
// their running operations. It then drops the caller's references, so each session closes once its
// leases are gone.
void Retire(std::vector<std::shared_ptr<KeptSession>>& kept, const Error& cause) {
  for (auto& k : kept) k->retire.Cancel(cause);
  kept.clear();
}

// Waits for the per-connection opening lock or for ctx to end. The waiting count is raised and
// announced first so AwaitWaiting can see the caller has arrived, and it is lowered on both exits.
// The cancel callback takes mu before notifying, so a cancel cannot slip between the Err check and
// cv.wait and leave the waiter asleep.
Status OpeningLock::Lock(const Context& ctx) {
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ++waiting;
  cv.notify_all();
  while (held) {
    if (auto err = ctx.Err()) {
      --waiting;
      return Fail(*err);
    }
    cv.wait(lock);
  }
  --waiting;
  held = true;
  return {};
}

// Blocks until at least n callers are blocked inside Lock at the same moment; a caller stops
// counting once it takes the lock.
void OpeningLock::AwaitWaiting(int n) {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return waiting >= n; });
}

// Spins, taking the service lock on each pass, until some caller has created the opening entry for
// id, then waits for n callers blocked in its Lock.
void ServiceProbe::AwaitOpeningWaiters(Service& service, const std::string& id, int n) {
  std::shared_ptr<OpeningLock> opening;
  while (!opening) {
    std::lock_guard lock(service.mu_);
    if (auto it = service.opening_.find(id); it != service.opening_.end()) opening = it->second;
  }
  opening->AwaitWaiting(n);
}

// Wakes every waiter; each re-checks held under mu, so only the first to get mu takes the lock and
// the rest wait again.
void OpeningLock::Unlock() {
  std::lock_guard lock(mu);
  held = false;
  cv.notify_all();
}

}  // namespace detail

// Either pointer may be null. The session's close result is dropped, and it gets a background
// context, so the close does not depend on any caller's cancellation.
void CloseOpened(const std::shared_ptr<driver::Session>& session,
                 const std::shared_ptr<Tunnel>& tunnel) {
  if (session) (void)session->Close(Context::Background());
  if (tunnel) tunnel->Close();
}

// Closes only the session; a pool made by Open has no tunnel.
Service::OpenedPool::~OpenedPool() { CloseOpened(session, nullptr); }

// Derives a cancellable context for this lease's operations and registers on the session's life
// context. Retiring the session then cancels the operation with the retire cause, or with
// kCanceled when life reports no error. The lease shares ownership of the KeptSession, which keeps
// session_ valid while the lease lives.
SessionLease::SessionLease(std::shared_ptr<detail::KeptSession> kept, const Context& ctx)
    : kept_(std::move(kept)), session_(kept_->session.get()) {
  auto [op_ctx, cancel] = ctx.WithCancel();
  ctx_ = std::move(op_ctx);
  cancel_ = cancel;
  detail::KeptSession* k = kept_.get();
  registration_ =
      k->life.OnCancel([k, cancel] { cancel.Cancel(k->life.Err().value_or(kCanceled)); });
}

SessionLease::SessionLease(SessionLease&&) noexcept = default;
SessionLease& SessionLease::operator=(SessionLease&&) noexcept = default;

// Releasing the registration first means a later retire of the session no longer calls into this
// lease's cancel.
SessionLease::~SessionLease() {
  registration_.Release();
  cancel_();
}

// Every per-connection operation reaches the shared session through here; the lease's destructor
// cancels lease.Ctx(), so the lease must outlive the calls made with that context.
Result<SessionLease> Service::Session(const Context& ctx, const std::string& id) {
  return SessionLease(TRY(AcquireSessionInStep(ctx, id)), ctx);
}

Result<std::shared_ptr<detail::KeptSession>> Service::AcquireSessionInStep(const Context& ctx,
                                                                           const std::string& id) {
  return telemetry::InStep(ctx, "database.acquire-session",
                           [&](const Context& step_ctx, const telemetry::Span&) {
                             return AcquireSession(step_ctx, id);
                           });
}

// Returns the connection's kept session, opening one when none exists. The checks run under mu_ in
// this order: shutdown, disconnected, existing session, then unknown id. The opening lock is
// created on first use and shared by every concurrent caller for that id.
Result<std::shared_ptr<detail::KeptSession>> Service::AcquireSession(const Context& ctx,
                                                                     const std::string& id) {
  std::shared_ptr<detail::OpeningLock> opening;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(detail::ShuttingDown());
    if (disconnected_.contains(id)) return Fail(kConnectionDisconnected);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
    TRY(ConfigLocked(id));
    auto& slot = opening_[id];
    if (!slot) slot = std::make_shared<detail::OpeningLock>();
    opening = slot;
  }

  // One opening per connection; the others wait here, within their own deadline.
  TRY(opening->Lock(ctx));
  struct Unlock {
    detail::OpeningLock* lock;
    ~Unlock() { lock->Unlock(); }
  } unlock{opening.get()};

  // Repeated after the lock because the previous holder may have stored a session, or the
  // connection may have been closed, disconnected or deleted while this caller waited.
  driver::Connection snapshot;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(detail::ShuttingDown());
    if (disconnected_.contains(id)) return Fail(kConnectionDisconnected);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
    snapshot = TRY(ConfigLocked(id));
  }

  // The connection actually opened is the one Secrets returns. The snapshot itself is kept
  // unchanged, because it is what the final check compares with the saved config.
  driver::Connection conn = TRY(telemetry::InStep(
      ctx, "vault.read-credentials",
      [&](const Context& vctx, const telemetry::Span&) { return Secrets(vctx, snapshot); }));
  TunnelOpened opened = TRY(telemetry::InStep(
      ctx, "connection.ssh-tunnel",
      [&](const Context& tctx, const telemetry::Span&) { return StartTunnel(tctx, conn); }));
  // An unknown driver fails here. Any tunnel is closed by hand, because no KeptSession owns it
  // yet.
  auto engine_spec = engines_.Get(opened.conn.driver);
  if (!engine_spec) {
    CloseOpened(nullptr, opened.tunnel);
    return Fail(engine_spec.error());
  }

  auto kept = std::make_shared<detail::KeptSession>();
  kept->tunnel = opened.tunnel;
  // On failure kept closes what was opened.
  TRY(telemetry::InStep(ctx, "connection.open-database",
                        [&](const Context& octx, const telemetry::Span&) -> Status {
                          kept->session = TRY(engine_spec->open(octx, opened.conn));
                          return kept->session->Ping(octx);
                        }));
  // life exists only after a successful open and ping. Leases register on it, and retire cancels
  // it.
  std::tie(kept->life, kept->retire) = Context::Background().WithCancel();

  // Rechecked after the open: a close, disconnect, delete or edit made meanwhile refuses the
  // session. An edit is caught by comparing the whole saved config with the snapshot, so re-saving
  // the connection unchanged still keeps the session.
  std::optional<Error> refused;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      refused = detail::ShuttingDown();
    } else if (disconnected_.contains(id)) {
      refused = kConnectionDisconnected;
    } else if (auto current = ConfigLocked(id); !current) {
      refused = current.error();
    } else if (*current != snapshot) {
      refused = Error("the connection was edited while connecting; retry");
    } else {
      sessions_[id] = kept;
    }
  }
  if (refused) return Fail(*refused);  // the session and tunnel close as kept goes
  return kept;
}

// Swaps rather than copies, so the moved-from object takes this one's old entry and erases it when
// destroyed.
Service::Untrack& Service::Untrack::operator=(Untrack&& o) noexcept {
  std::swap(service_, o.service_);
  std::swap(request_id_, o.request_id_);
  return *this;
}

// Erases by request id whatever entry is there now, even one that replaced this operation's. With
// a reused id, the first operation to end removes the listing.
Service::Untrack::~Untrack() {
  if (!service_) return;
  std::lock_guard lock(service_->mu_);
  service_->tracked_.erase(request_id_);
}

// An empty request id tracks nothing, and the returned Untrack does nothing. A reused id replaces
// the earlier entry. order comes from a counter taken under mu_ and breaks ties between equal
// start times in Processes.
Service::Untrack Service::Track(const std::string& request_id, const std::string& connection_id,
                                std::string label, CancelFunc cancel, const Error& cancelled) {
  if (request_id.empty()) return {};
  auto t = std::make_shared<detail::Tracked>();
  t->cancel = std::move(cancel);
  t->cancelled = cancelled;
  t->process.id = request_id;
  t->process.connection_id = connection_id;
  t->process.source = "app";
  t->process.query = std::move(label);
  t->process.state = "running";
  t->process.started_at = ZonedTime{NowUnixNanos(), 0};
  t->process.can_cancel = true;
  std::shared_ptr<detail::Tracked> replaced;  // let go of after the lock
  {
    std::lock_guard lock(mu_);
    t->order = ++track_order_;
    auto& slot = tracked_[request_id];
    replaced = std::move(slot);
    slot = std::move(t);
  }
  return Untrack(this, request_id);
}

Result<std::vector<std::string>> Service::Schemas(const Context& ctx, std::string_view id) {
  auto lease = TRY(Session(ctx, std::string(id)));
  return lease->Schemas(lease.Ctx());
}

Result<std::vector<driver::Table>> Service::Tables(const Context& ctx, const driver::Request& req) {
  auto lease = TRY(Session(ctx, req.id));
  return lease->Tables(lease.Ctx(), req);
}

Result<std::vector<driver::Column>> Service::Columns(const Context& ctx,
                                                     const driver::Request& req) {
  auto lease = TRY(Session(ctx, req.id));
  return lease->Columns(lease.Ctx(), req);
}

Result<driver::TableInfo> Service::TableInfo(const Context& ctx, const driver::Request& req) {
  auto lease = TRY(Session(ctx, req.id));
  return lease->TableInfo(lease.Ctx(), req);
}

// Executing statements are refused before any timeout, tracking or session, so a locked connection
// opens nothing. The tracked entry's cancel is the same one CancelOnExit calls, so cancelling by
// request id ends both the wait for a session and the query.
Result<driver::Result> Service::Query(const Context& ctx, const driver::Request& req) {
  return telemetry::InStep(
      ctx, "database.query",
      [&](const Context& step_ctx, const telemetry::Span&) -> Result<driver::Result> {
        if (req.execute) TRY(RequireEdit(req.id));
        auto [qctx, cancel] = step_ctx.WithTimeoutAndCancel(kOperationTimeout);
        CancelOnExit end{cancel};
        std::string label = req.sql.empty() ? "Browse " + req.schema + "." + req.table : req.sql;
        auto untrack = Track(req.request_id, req.id, std::move(label), cancel);
        auto lease = TRY(Session(qctx, req.id));
        // Only executions with the stash on run statement by statement. Reads and stash-off
        // executions send the whole SQL in one call.
        if (req.execute && CurrentSettings().stash_enabled) return QueryByStatement(lease, req);
        return lease->Query(lease.Ctx(), req);
      });
}

// Splits the SQL by the connection's driver and makes a change for every statement before any
// runs, so one unsuitable statement stops the whole script before anything executes. Each
// statement then runs in its own stash scope, which is told its outcome. The result is the last
// statement's, with affected set to the running sum; for example, statements affecting 1, 2 and 3
// rows return 6.
Result<driver::Result> Service::QueryByStatement(SessionLease& lease, const driver::Request& req) {
  auto conn = TRY(Config(req.id));
  auto statements = TRY(sqlbase::SplitStatements(req.sql, conn.driver));
  // Every statement must suit the stash before the first one runs.
  std::vector<driver::Change> changes;
  for (const auto& sql : statements) {
    changes.push_back(TRY(StashStatementChange(conn.driver, sql, req.schema)));
  }
  driver::Result running;
  int64_t affected = 0;
  // The tables' generated columns are read once for the whole run.
  StashOmitted known;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto r = [&]() -> Result<driver::Result> {
      auto scope = TRY(StashContext(lease.Ctx(), req.id, lease.get(), {changes[i]}, &known));
      driver::Request one = req;
      one.sql = statements[i];
      auto ran = lease->Query(scope.ctx, one);
      scope.finish(ran ? std::nullopt : std::optional<Error>(ran.error()));
      return ran;
    }();
    // However the run stops (a failing statement, a cancel, the deadline), it says how far it got.
    if (!r) {
      // The original error stays the cause. If the second of three statements fails, the message
      // reads "statement 2 failed (1 earlier statements completed): " followed by the cause, and
      // the third never runs.
      return Fail(Error::WrapWithMessage(
          r.error(), fmt::format("statement {} failed ({} earlier statements completed): {}", i + 1,
                                 i, r.error().Message())));
    }
    affected += r->affected;
    running = std::move(*r);
    running.affected = affected;
  }
  return running;
}

Result<std::vector<driver::Statement>> Service::PrepareChanges(const Context& ctx,
                                                               const driver::ChangeRequest& batch) {
  auto lease = TRY(Session(ctx, batch.id));
  return lease->PrepareChanges(lease.Ctx(), batch);
}

// Needs edit mode, then runs the whole batch in one stash scope that is given all of its changes,
// under the same thirty-second deadline and tracking as Query.
Result<int64_t> Service::ApplyChanges(const Context& ctx, const driver::ChangeRequest& batch) {
  return telemetry::InStep(
      ctx, "database.apply-changes",
      [&](const Context& step_ctx, const telemetry::Span&) -> Result<int64_t> {
        TRY(RequireEdit(batch.id));
        auto [actx, cancel] = step_ctx.WithTimeoutAndCancel(kOperationTimeout);
        CancelOnExit end{cancel};
        auto untrack = Track(batch.request_id, batch.id, "Apply staged changes", cancel);
        auto lease = TRY(Session(actx, batch.id));
        auto scope = TRY(StashContext(lease.Ctx(), batch.id, lease.get(), batch.changes));
        auto r = lease->ApplyChanges(scope.ctx, batch);
        scope.finish(r ? std::nullopt : std::optional<Error>(r.error()));
        return r;
      });
}

// Lists this connection's tracked operations by start time, with ties broken by tracking order,
// and needs no session for that. Only the database scope opens one, appending the server's own
// list after the tracked entries.
Result<std::vector<driver::Process>> Service::Processes(const Context& ctx,
                                                        const driver::Request& req) {
  std::vector<std::pair<uint64_t, driver::Process>> app;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : tracked_) {
      if (t->process.connection_id == req.id) app.emplace_back(t->order, t->process);
    }
  }
  std::sort(app.begin(), app.end(), [](const auto& a, const auto& b) {
    if (a.second.started_at.instant != b.second.started_at.instant) {
      return a.second.started_at.instant < b.second.started_at.instant;
    }
    return a.first < b.first;
  });
  std::vector<driver::Process> out;
  out.reserve(app.size());
  for (auto& [order, p] : app) out.push_back(std::move(p));
  if (req.scope == "database") {
    auto lease = TRY(Session(ctx, req.id));
    auto server = TRY(lease->Processes(lease.Ctx(), req));
    out.insert(out.end(), std::make_move_iterator(server.begin()),
               std::make_move_iterator(server.end()));
  }
  return out;
}

// The database scope asks the server. Otherwise an unknown request id, as after the operation
// ended and was untracked, is no error, while an id tracked under another connection is refused.
Status Service::CancelProcess(const Context& ctx, const driver::Request& req) {
  if (req.scope == "database") {
    auto lease = TRY(Session(ctx, req.id));
    return lease->CancelProcess(lease.Ctx(), req);
  }
  CancelFunc cancel;
  std::optional<Error> cancelled;
  {
    std::lock_guard lock(mu_);
    auto it = tracked_.find(req.request_id);
    if (it == tracked_.end()) return {};
    if (it->second->process.connection_id != req.id) {
      return Fail("query belongs to a different connection");
    }
    cancel = it->second->cancel;
    cancelled = it->second->cancelled;
  }
  cancel.Cancel(*cancelled);
  return {};
}

// Cancels by request id alone, with no connection check; unknown ids are ignored.
void Service::Cancel(std::string_view request_id) {
  CancelFunc cancel;
  std::optional<Error> cancelled;
  {
    std::lock_guard lock(mu_);
    auto it = tracked_.find(request_id);
    if (it == tracked_.end()) return;
    cancel = it->second->cancel;
    cancelled = it->second->cancelled;
  }
  cancel.Cancel(*cancelled);
}

// Finds the optional ability through driver::As. Without it, indexes are an error, whereas
// Routines below returns an empty list.
Result<driver::IndexCatalog> Service::Indexes(const Context& ctx, const driver::Request& req) {
  auto op_ctx = ctx.WithTimeout(kOperationTimeout);
  auto lease = TRY(Session(op_ctx, req.id));
  auto* indexer = driver::As<driver::Indexer>(lease.get());
  if (!indexer) return Fail("indexes are available only for SQL databases");
  return indexer->Indexes(lease.Ctx(), req);
}

Result<std::vector<driver::Routine>> Service::Routines(const Context& ctx,
                                                       const driver::Request& req) {
  auto op_ctx = ctx.WithTimeout(kOperationTimeout);
  auto lease = TRY(Session(op_ctx, req.id));
  auto* lister = driver::As<driver::RoutineLister>(lease.get());
  if (!lister) return std::vector<driver::Routine>{};
  return lister->Routines(lease.Ctx(), req);
}

Status Service::SaveRoutine(const Context& ctx, const driver::RoutineSave& save) {
  TRY(RequireEdit(save.id));
  auto op_ctx = ctx.WithTimeout(kOperationTimeout);
  auto lease = TRY(Session(op_ctx, save.id));
  auto* saver = driver::As<driver::RoutineSaver>(lease.get());
  if (!saver) return Fail("routine editing is not supported by this database");
  return saver->SaveRoutine(lease.Ctx(), save);
}

// Opens outside the sessions_ map with a background context and without Secrets or a tunnel. The
// caller owns the pool, and its destructor closes the session.
Result<std::unique_ptr<Service::OpenedPool>> Service::Open(const driver::Connection& conn) {
  auto engine_spec = TRY(engines_.Get(conn.driver));
  auto session = TRY(engine_spec.open(Context::Background(), conn));
  auto* provider = driver::As<driver::SQLDBProvider>(session.get());
  if (!provider) {
    CloseOpened(session, nullptr);
    return Fail("driver is not SQL");
  }
  auto pool = std::make_unique<OpenedPool>();
  pool->db = provider->SQLDB();
  pool->session = std::move(session);
  return pool;
}

}  // namespace tessary::database

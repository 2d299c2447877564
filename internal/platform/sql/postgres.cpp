#include "internal/platform/sql/postgres.h"

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/platform/net/stream.h"
#include "internal/platform/sql/postgres_connect.h"
#include "internal/platform/sql/postgres_types.h"
#include "internal/platform/sql/postgres_values.h"
#include "internal/platform/sql/tls.h"

namespace tessary::platform::sql {

namespace {

using namespace postgres_values;
using postgres_types::kTypeNamesQuery;
using postgres_types::TypeNames;

constexpr const char* kErrorType = "postgres.Error";

std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

Error ClientError(std::string message) { return Error(std::move(message), kErrorType); }

// A failed result as the server told it: "ERROR: message", with the SQLSTATE among the codes.
Error ResultError(const PGresult* res, PGconn* conn) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string message;
  if (primary && severity) {
    message = fmt::format("{}: {}", severity, primary);
  } else if (primary) {
    message = primary;
  } else {
    // Failures of the client itself (a lost connection) carry only a message.
    const char* text = res ? PQresultErrorMessage(res) : "";
    if (!text || !*text) text = PQerrorMessage(conn);
    message = std::string(TrimEnd(text ? text : ""));
    if (message.empty()) message = "the server reported an error without a message";
  }
  Error err = ClientError(std::move(message));
  if (state && *state) err.SetCodes({.sqlstate = state});
  return err;
}

// Owns a PGresult.
struct ResultPtr {
  PGresult* r = nullptr;
  ResultPtr() = default;
  explicit ResultPtr(PGresult* p) : r(p) {}
  ResultPtr(ResultPtr&& o) noexcept : r(std::exchange(o.r, nullptr)) {}
  ResultPtr& operator=(ResultPtr&& o) noexcept {
    if (this != &o) {
      PQclear(r);
      r = std::exchange(o.r, nullptr);
    }
    return *this;
  }
  ~ResultPtr() { PQclear(r); }
  ExecStatusType Status() const { return PQresultStatus(r); }
};

class PgConn;

class PgRows final : public DriverRows {
 public:
  PgRows(PgConn* conn, ResultPtr first, bool last);
  ~PgRows() override;
  const std::vector<Column>& Columns() const override { return columns_; }
  Result<bool> Next(std::span<Value> row) override;
  int64_t Affected() const override { return affected_; }

 private:
  void Fill(const PGresult* res, std::span<Value> row);
  // The count of the statement's final result.
  void Counted(const PGresult* res);

  PgConn* conn_;
  ResultPtr pending_;  // the first row, read while the statement was started
  std::vector<Column> columns_;
  std::vector<Oid> types_;
  bool iso_dates_ = false;
  bool done_ = false;
  int64_t affected_ = kAffectedUnknown;
  std::string scratch_;  // bytes decoded for the value being read
};

class PgConn final : public DriverConn {
 public:
  PgConn(PGconn* conn, std::shared_ptr<TypeNames> types)
      : conn_(conn), cancel_(PQgetCancel(conn)), types_(std::move(types)) {}
  ~PgConn() override {
    PQfreeCancel(cancel_);
    PQfinish(conn_);
  }

  Result<std::unique_ptr<DriverRows>> Query(std::string_view sql,
                                            std::span<const Value> args) override {
    return Start(sql, args, nullptr);
  }

  // Kept statements are used outside transactions only: there a failed run leaves the
  // connection as it was, so a statement the server no longer has is prepared again and run
  // once more. The server plans a kept statement anew itself when the tables it reads change.
  Result<std::unique_ptr<DriverRows>> QueryPrepared(std::string_view sql,
                                                    std::span<const Value> args) override {
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE || !begin_.empty()) return Query(sql, args);
    for (bool retried = false;; retried = true) {
      auto kept = kept_.find(std::string(sql));
      if (kept == kept_.end()) {
        if (kept_.size() >= kMaxKept || sql.find('\0') != std::string_view::npos) {
          return Query(sql, args);
        }
        return PrepareAndStart(sql, args);
      }
      const std::string name = kept->second;
      auto rows = Start(sql, args, &name);
      if (rows || retried || !Stale(rows.error())) return rows;
      Forget(sql, name);
    }
  }

  // Prepares sql as a kept statement and runs it, in one flight.
  Result<std::unique_ptr<DriverRows>> PrepareAndStart(std::string_view sql,
                                                      std::span<const Value> args) {
    Bound b = TRY(Bind(sql, args));
    const std::string name = "tessary_kept_" + std::to_string(++kept_serial_);
    TRY(StartWithTypes());
    const bool sent = PQenterPipelineMode(conn_) &&
                      PQsendPrepare(conn_, name.c_str(), b.text.c_str(), 0, nullptr) &&
                      PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(b.values.size()),
                                          b.values.data(), nullptr, nullptr, 0) &&
                      PQpipelineSync(conn_);
    TRY(Piped(sent));
    pipe_syncs_ = 1;
    pipe_cleanup_ = false;
    std::optional<Error> err;
    while (PGresult* raw = PQgetResult(conn_)) {
      ResultPtr res(raw);
      if (res.Status() != PGRES_COMMAND_OK && !err) err = Failure(res.r);
    }
    if (err) {
      Finish();
      // The name is taken by a statement of the user's: this text is not kept.
      if (err->OwnCodes().sqlstate == "42P05") return Query(sql, args);
      return Fail(*err);
    }
    kept_.emplace(std::string(sql), name);
    PQsetSingleRowMode(conn_);
    return FirstResult();
  }

  Result<std::unique_ptr<DriverRows>> Start(std::string_view sql, std::span<const Value> args,
                                            const std::string* name) {
    TRY(StartWithTypes());
    if (auto st = Send(sql, args, name); !st) {
      EndCall();
      return Fail(st.error());
    }
    return FirstResult();
  }

  // The frame's steps and the query go in one pipeline: the before-steps and the query up to a
  // sync point, the after-steps up to a second one, so that they run even when something before
  // them failed (the server skips the rest of a failed segment). One flight, whatever the frame.
  Result<std::unique_ptr<DriverRows>> FramedQuery(Frame& frame, std::string_view sql,
                                                  std::span<const Value> args) override {
    if (frame.read_only || frame.reset_session) return DriverConn::FramedQuery(frame, sql, args);
    // Every value is converted first: once a message is queued the pipeline must be sent whole.
    std::vector<Bound> before, after;
    if (!begin_.empty()) {
      frame.before.insert(frame.before.begin(), {.sql = std::exchange(begin_, {})});
    }
    for (const FrameStep& step : frame.before) before.push_back(TRY(Bind(step.sql, step.args)));
    Bound query = TRY(Bind(sql, args));
    for (const FrameStep& step : frame.after) after.push_back(TRY(Bind(step.sql, step.args)));
    TRY(StartWithTypes());
    auto sent = [&]() -> bool {
      if (!PQenterPipelineMode(conn_)) return false;
      for (const Bound& b : before) {
        if (!SendBound(b)) return false;
      }
      if (!SendBound(query) || !PQpipelineSync(conn_)) return false;
      for (const Bound& b : after) {
        if (!SendBound(b)) return false;
      }
      return PQpipelineSync(conn_) == 1;
    }();
    TRY(Piped(sent));
    pipe_syncs_ = 2;
    pipe_cleanup_ = true;
    frame.after.clear();
    for (const FrameStep& step : frame.before) {
      if (auto st = StepResult(step); !st) {
        Finish();
        if (step.error_prefix.empty()) return Fail(st.error());
        return Fail(Error::WrapWithMessage(st.error(), step.error_prefix + st.error().Message()));
      }
    }
    PQsetSingleRowMode(conn_);
    return FirstResult();
  }

  // The first result of the statement just sent: its rows, or its end.
  Result<std::unique_ptr<DriverRows>> FirstResult() {
    ResultPtr first(PQgetResult(conn_));
    switch (first.Status()) {
      case PGRES_SINGLE_TUPLE:
        return std::make_unique<PgRows>(this, std::move(first), false);
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: {
        Noted(first.r);
        auto rows = std::make_unique<PgRows>(this, std::move(first), true);
        Finish();
        return rows;
      }
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
        LeaveCopy(first.Status());
        Finish();
        return Fail(CopyRefused());
      default: {
        Error err = Failure(first.r);
        Finish();
        return Fail(std::move(err));
      }
    }
  }

  Result<int64_t> Exec(std::string_view sql, std::span<const Value> args) override {
    TRY(StartCall(true));
    if (auto st = Send(sql, args); !st) {
      EndCall();
      return Fail(st.error());
    }
    // Rows a statement returns are read and dropped one at a time, in constant memory.
    std::optional<Error> err;
    int64_t affected = kAffectedUnknown;
    for (;;) {
      ResultPtr res(PQgetResult(conn_));
      if (!res.r) break;
      switch (res.Status()) {
        case PGRES_SINGLE_TUPLE:
          break;
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
          Noted(res.r);
          if (const char* n = PQcmdTuples(res.r); n && *n) {
            affected = ParseNumber<int64_t>(n).value_or(kAffectedUnknown);
          }
          break;
        case PGRES_EMPTY_QUERY:
          affected = 0;
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
          LeaveCopy(res.Status());
          if (!err) err = CopyRefused();
          break;
        default:
          if (!err) err = Failure(res.r);
          break;
      }
    }
    Finish();
    if (err) return Fail(*err);
    return affected;
  }

  // The BEGIN travels with the transaction's first statement, in one flight.
  Status Begin(const TxOptions& options) override {
    begin_ = options.read_only ? "BEGIN READ ONLY" : "BEGIN";
    return {};
  }

  Status Commit() override {
    // A transaction that ran no statement has nothing to commit.
    if (!std::exchange(begin_, {}).empty()) return {};
    auto tag = TRY(Command("COMMIT", true));
    // The server answers COMMIT of a failed transaction by rolling it back, without an error.
    if (tag == "ROLLBACK") return Fail(ClientError("the transaction failed and was rolled back"));
    return {};
  }

  Status Rollback() override {
    begin_.clear();
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return {};
    TRY(Command("ROLLBACK", false));
    return {};
  }

  Result<bool> RollbackLeftOpen() override {
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return false;
    TRY(Rollback());
    return true;
  }

  Status Reset() override {
    begin_.clear();
    switch (PQtransactionStatus(conn_)) {
      case PQTRANS_IDLE:
        return {};
      case PQTRANS_INTRANS:
      case PQTRANS_INERROR:
        return Rollback();
      default:
        broken_ = true;
        return Fail(ClientError("the connection is in an unknown state"));
    }
  }

  bool Broken() const override { return broken_ || PQstatus(conn_) == CONNECTION_BAD; }
  // Between statements the server sends nothing unasked but its reason for closing (the FATAL
  // of a terminated backend or an idle time-out) and the close itself.
  bool Ended() const override { return Broken() || net::IdleSocketEnded(PQsocket(conn_)); }

  void Interrupt() override {
    std::lock_guard l(cancel_mu_);
    interrupted_.store(true, std::memory_order_relaxed);
    if (busy_ && !cancel_sent_) SendCancel();
  }

  void ClearInterrupt() override { interrupted_.store(false, std::memory_order_relaxed); }

  bool Interrupted() const { return interrupted_.load(std::memory_order_relaxed); }
  PGconn* raw() const { return conn_; }
  TypeNames& types() { return *types_; }

  // Reads the remaining results of the running statement and ends the call.
  void Finish() {
    if (pipe_syncs_ > 0) {
      FinishPipeline();
    } else {
      while (PGresult* res = PQgetResult(conn_)) {
        ExecStatusType st = PQresultStatus(res);
        PQclear(res);
        LeaveCopy(st);
      }
    }
    EndCall();
  }

  // Stops a statement whose rows are no longer wanted: the server is asked to cancel it, and
  // what it still sends is read and dropped.
  void Abandon() {
    {
      std::lock_guard l(cancel_mu_);
      if (!cancel_sent_) SendCancel();
    }
    Finish();
  }

  Error Failure(const PGresult* res) {
    if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
    return ResultError(res, conn_);
  }

 private:
  Status StartCall(bool honour_interrupt) {
    std::lock_guard l(cancel_mu_);
    if (honour_interrupt && Interrupted())
      return Fail(ClientError("the statement was interrupted"));
    if (PQstatus(conn_) == CONNECTION_BAD) {
      broken_ = true;
      return Fail(NotSent(ClientError("the connection to the server was lost")));
    }
    busy_ = true;
    cancel_sent_ = false;
    return {};
  }

  void EndCall() {
    std::lock_guard l(cancel_mu_);
    busy_ = false;
  }

  // Starts a call whose results name types: the pool's type names are loaded first when needed.
  Status StartWithTypes() {
    TRY(StartCall(true));
    if (types_->NeedsLoad()) {
      if (auto st = LoadTypes(); !st) {
        EndCall();
        return Fail(st.error());
      }
    }
    return {};
  }

  // Whether a pipeline went out whole; one that did not leaves the connection unusable.
  Status Piped(bool sent) {
    if (sent) return {};
    Error err = Failure(nullptr);
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) broken_ = true;
    EndCall();
    return Fail(broken_ ? NotSent(err) : err);
  }

  // Under cancel_mu_.
  void SendCancel() {
    char buf[256];
    if (cancel_) PQcancel(cancel_, buf, sizeof buf);
    cancel_sent_ = true;
  }

  // Starts one statement (the kept statement name, when given) with its values as untyped text
  // parameters, rows one at a time.
  Status Send(std::string_view sql, std::span<const Value> args,
              const std::string* name = nullptr) {
    std::string text(name ? std::string_view() : sql);
    TRY(RefuseNul(sql, kErrorType));
    std::vector<std::optional<std::string>> held;
    held.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) held.push_back(TRY(BindText(args[i], i + 1)));
    std::vector<const char*> values(args.size());
    for (size_t i = 0; i < held.size(); ++i) values[i] = held[i] ? held[i]->c_str() : nullptr;
    // A transaction's BEGIN goes ahead of its first statement, in one pipeline.
    const std::string begin = std::exchange(begin_, {});
    const bool piped = !begin.empty();
    if (piped &&
        (!PQenterPipelineMode(conn_) ||
         !PQsendQueryParams(conn_, begin.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))) {
      return Piped(false);
    }
    const int sent =
        name ? PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(values.size()),
                                   values.data(), nullptr, nullptr, 0)
             : PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    if (piped) {
      TRY(Piped(sent && PQpipelineSync(conn_)));
      pipe_syncs_ = 1;
      pipe_cleanup_ = false;
      if (auto st = StepResult({.sql = begin}); !st) {
        Finish();
        return Fail(st.error());
      }
    } else if (!sent) {
      Error err = Failure(nullptr);
      return Fail(broken_ ? NotSent(err) : err);
    }
    PQsetSingleRowMode(conn_);
    return {};
  }

  // A statement of our own, read whole; gives its command tag.
  Result<std::string> Command(const char* sql, bool honour_interrupt) {
    TRY(StartCall(honour_interrupt));
    ResultPtr res(PQexec(conn_, sql));
    EndCall();
    if (res.Status() != PGRES_COMMAND_OK && res.Status() != PGRES_TUPLES_OK) {
      return Fail(Failure(res.r));
    }
    Noted(res.r);
    return std::string(PQcmdStatus(res.r));
  }

  // A statement that ended every prepared statement of the session (a session reset) ends the
  // kept ones with them: they are prepared again when next used, with no failed run first.
  void Noted(const PGresult* res) {
    std::string_view tag = PQcmdStatus(const_cast<PGresult*>(res));
    if (tag == "DISCARD ALL" || tag == "DEALLOCATE ALL") kept_.clear();
  }

  // Drops the kept statement of sql, on the server too where it still exists.
  void Forget(std::string_view sql, const std::string& name) {
    kept_.erase(std::string(sql));
    (void)Command(("DEALLOCATE " + name).c_str(), false);
  }

  // A kept statement the server no longer has (DISCARD, DEALLOCATE), or whose plan no longer
  // fits its result (the tables it reads changed their columns).
  static bool Stale(const Error& err) {
    const std::string& state = err.OwnCodes().sqlstate;
    return state == "26000" || state == "0A000";
  }

  Status LoadTypes() {
    ResultPtr res(PQexec(conn_, kTypeNamesQuery));
    if (res.Status() != PGRES_TUPLES_OK) return Fail(Failure(res.r));
    types_->Load(res.r);
    return {};
  }

  // Gets the connection out of a COPY the statement started; true when it was in one.
  bool LeaveCopy(ExecStatusType st) {
    if (st == PGRES_COPY_IN) {
      PQputCopyEnd(conn_, "COPY from the client is not supported");
      return true;
    }
    if (st == PGRES_COPY_OUT) {
      char* buf = nullptr;
      while (PQgetCopyData(conn_, &buf, 0) > 0) PQfreemem(buf);
      return true;
    }
    return false;
  }

  // A statement's text and its values as libpq takes them.
  struct Bound {
    std::string text;
    std::vector<std::optional<std::string>> held;
    std::vector<const char*> values;
  };

  static Result<Bound> Bind(std::string_view sql, std::span<const Value> args) {
    TRY(RefuseNul(sql, kErrorType));
    Bound b{.text = std::string(sql)};
    b.held.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) b.held.push_back(TRY(BindText(args[i], i + 1)));
    for (const auto& h : b.held) b.values.push_back(h ? h->c_str() : nullptr);
    return b;
  }

  bool SendBound(const Bound& b) {
    return PQsendQueryParams(conn_, b.text.c_str(), static_cast<int>(b.values.size()), nullptr,
                             b.values.data(), nullptr, nullptr, 0) == 1;
  }

  // Reads a before-step's results in the pipeline, its rows to its callback.
  Status StepResult(const FrameStep& step) {
    std::optional<Error> err;
    std::vector<Value> row;
    std::string scratch;
    const char* style = PQparameterStatus(conn_, "DateStyle");
    const bool iso = style && std::string_view(style).starts_with("ISO");
    while (PGresult* raw = PQgetResult(conn_)) {
      ResultPtr res(raw);
      switch (res.Status()) {
        // The first statement of a pipeline may come row by row: libpq keeps the single-row
        // mode of the statement before it until the pipeline's queue moves on.
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK:
          Noted(res.r);
          if (!step.rows || err) break;
          row.resize(PQnfields(res.r));
          for (int r = 0; r < PQntuples(res.r) && !err; ++r) {
            FillRow(res.r, r, row, iso, scratch);
            if (auto st = step.rows(row); !st) err = st.error();
          }
          break;
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          Noted(res.r);
          break;
        default:
          if (!err) err = Failure(res.r);
          break;
      }
    }
    if (err) return Fail(*err);
    return {};
  }

  // Reads what the pipeline still sends, through its sync points, and leaves pipeline mode. An
  // after-step that failed leaves a session that cannot be vouched for: the connection is closed.
  void FinishPipeline() {
    for (int nulls = 0; pipe_syncs_ > 0;) {
      ResultPtr res(PQgetResult(conn_));
      if (!res.r) {
        // Two in a row: nothing more is coming (the connection was lost).
        if (++nulls > 1 || PQstatus(conn_) == CONNECTION_BAD) break;
        continue;
      }
      nulls = 0;
      const ExecStatusType st = res.Status();
      if (st == PGRES_PIPELINE_SYNC) {
        --pipe_syncs_;
      } else if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
        Noted(res.r);
      } else if (pipe_syncs_ == 1 && pipe_cleanup_) {
        broken_ = true;
      }
    }
    if (pipe_syncs_ > 0 || !PQexitPipelineMode(conn_)) broken_ = true;
    pipe_syncs_ = 0;
  }

  static Error CopyRefused() { return ClientError("COPY to or from the client is not supported"); }

  PGconn* conn_;
  PGcancel* cancel_;
  std::shared_ptr<TypeNames> types_;
  std::mutex cancel_mu_;
  bool busy_ = false;         // a statement is running (guarded by cancel_mu_)
  bool cancel_sent_ = false;  // for the running statement (guarded by cancel_mu_)
  std::atomic<bool> interrupted_{false};
  bool broken_ = false;
  std::string begin_;          // a transaction's BEGIN, sent with its first statement
  int pipe_syncs_ = 0;         // sync points of the running pipeline not read yet
  bool pipe_cleanup_ = false;  // its last segment is a frame's after-steps
  // Kept statements by their text; a connection keeps at most kMaxKept.
  static constexpr size_t kMaxKept = 64;
  std::unordered_map<std::string, std::string> kept_;
  uint64_t kept_serial_ = 0;

  friend class PgRows;
};

PgRows::PgRows(PgConn* conn, ResultPtr first, bool last) : conn_(conn), done_(last) {
  const PGresult* res = first.r;
  int n = PQnfields(res);
  columns_.resize(n);
  types_.resize(n);
  for (int i = 0; i < n; ++i) {
    columns_[i].name = PQfname(res, i);
    types_[i] = PQftype(res, i);
    columns_[i].type = conn_->types().Name(types_[i]);
  }
  const char* style = PQparameterStatus(conn_->raw(), "DateStyle");
  iso_dates_ = style && std::string_view(style).starts_with("ISO");
  if (last) Counted(res);
  if (!last) pending_ = std::move(first);
}

void PgRows::Counted(const PGresult* res) {
  if (PQresultStatus(res) == PGRES_EMPTY_QUERY) {
    affected_ = 0;
  } else if (const char* n = PQcmdTuples(const_cast<PGresult*>(res)); n && *n) {
    affected_ = ParseNumber<int64_t>(n).value_or(kAffectedUnknown);
  }
}

PgRows::~PgRows() {
  if (!done_) conn_->Abandon();
}

void PgRows::Fill(const PGresult* res, std::span<Value> row) {
  for (size_t i = 0; i < columns_.size(); ++i) {
    int col = static_cast<int>(i);
    if (PQgetisnull(res, 0, col)) {
      row[i].AssignNull();
    } else {
      ReadValue(row[i], types_[i],
                std::string_view(PQgetvalue(res, 0, col), PQgetlength(res, 0, col)), iso_dates_,
                scratch_);
    }
  }
}

Result<bool> PgRows::Next(std::span<Value> row) {
  if (done_) return false;
  if (conn_->Interrupted()) {
    pending_ = ResultPtr();
    done_ = true;
    conn_->Abandon();
    return Fail(ClientError("the statement was interrupted"));
  }
  ResultPtr res = pending_.r ? std::move(pending_) : ResultPtr(PQgetResult(conn_->raw()));
  switch (res.Status()) {
    case PGRES_SINGLE_TUPLE:
      Fill(res.r, row);
      return true;
    case PGRES_TUPLES_OK:
      done_ = true;
      Counted(res.r);
      conn_->Finish();
      return false;
    default: {
      Error err = res.r ? conn_->Failure(res.r)
                        : ClientError("the statement ended without its final result");
      done_ = true;
      conn_->Finish();
      return Fail(std::move(err));
    }
  }
}

class PgDriver final : public Driver {
 public:
  explicit PgDriver(PostgresOptions options)
      : options_(std::move(options)), types_(std::make_shared<TypeNames>()) {}

  Result<std::unique_ptr<DriverConn>> Open(const Context& ctx) override {
    PGconn* conn = TRY(postgres_connect::Connect(options_, ctx));
    return std::make_unique<PgConn>(conn, types_);
  }

 private:
  PostgresOptions options_;
  std::shared_ptr<TypeNames> types_;
};

}  // namespace

Error PostgresClientError(std::string message) { return ClientError(std::move(message)); }
Error PostgresConnError(PGconn* conn) {
  return ClientError(std::string(TrimEnd(PQerrorMessage(conn))));
}

Result<std::unique_ptr<Driver>> NewPostgresDriver(PostgresOptions options) {
  TRY(CheckSslMode(options.sslmode, kErrorType));
  return std::unique_ptr<Driver>(std::make_unique<PgDriver>(std::move(options)));
}

}  // namespace tessary::platform::sql

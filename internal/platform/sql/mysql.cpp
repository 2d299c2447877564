#include "internal/platform/sql/mysql.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/platform/net/stream.h"
#include "internal/platform/sql/mysql_connect.h"
#include "internal/platform/sql/mysql_pipeline.h"
#include "internal/platform/sql/mysql_values.h"
#include "internal/platform/sql/tls.h"

namespace tessary::platform::sql {

namespace {

using namespace std::chrono;
using namespace mysql_values;
using mysql_connect::Connect;
using mysql_connect::MysqlPtr;

constexpr const char* kErrorType = "mysql.Error";
// Rows an abandoned result may still hold before the server is asked to stop sending them.
constexpr int kDrainBeforeKill = 1000;

Error ClientError(std::string message) { return Error(std::move(message), kErrorType); }

// "Error 1146 (42S02): Table 't.x' doesn't exist" for the server's errors; the client's own
// (connection lost, time-outs) as their text.
Error MysqlError(unsigned number, const char* sqlstate, const char* message) {
  std::string text = message && *message ? message : "unknown MySQL error";
  std::string state = sqlstate ? sqlstate : "";
  bool server = number > 0 && (number < CR_MIN_ERROR || number > CR_MAX_ERROR);
  Error err = ClientError(server ? fmt::format("Error {} ({}): {}", number, state, text) : text);
  ErrorCodes codes;
  codes.number = number;
  if (!state.empty() && state != "00000" && state != "HY000") codes.sqlstate = state;
  err.SetCodes(std::move(codes));
  return err;
}

Error ConnError(MYSQL* m) { return MysqlError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }

// A statement's error. The library leaves what ends a result while its rows are read (the
// server's error after the first rows, a lost connection) on the connection m, not on the
// statement.
Error StmtError(MYSQL_STMT* s, MYSQL* m) {
  if (mysql_stmt_errno(s) == 0 && mysql_errno(m) != 0) return ConnError(m);
  return MysqlError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// Errors after which the connection cannot be used again.
bool IsConnectionLoss(unsigned number) {
  switch (number) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_SSL_CONNECTION_ERROR:
    case CR_UNKNOWN_ERROR:
    // The server's word that it is closing this connection: killed, timed out, shutting down.
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1927:  // ER_CONNECTION_KILLED
    case 4031:  // ER_CLIENT_INTERACTION_TIMEOUT
      return true;
    default:
      return false;
  }
}

class MyConn;

// Rows of the text protocol (mysql_use_result).
class TextRows final : public DriverRows {
 public:
  TextRows(MyConn* conn, MYSQL_RES* res);
  ~TextRows() override;
  const std::vector<Column>& Columns() const override { return columns_; }
  Result<bool> Next(std::span<Value> row) override;

 private:
  MyConn* conn_;
  MYSQL_RES* res_;
  std::vector<Column> columns_;
  std::vector<ColumnConv> convs_;
  bool done_ = false;
};

// Rows of a prepared statement, fetched one at a time into bound buffers.
class StmtRows final : public DriverRows {
 public:
  StmtRows(MyConn* conn, MYSQL_STMT* stmt, MYSQL_RES* meta);
  ~StmtRows() override;
  const std::vector<Column>& Columns() const override { return columns_; }
  Result<bool> Next(std::span<Value> row) override;

 private:
  struct Slot {
    ColumnConv conv;
    int64_t i = 0;
    double d = 0;
    float f = 0;
    MYSQL_TIME t{};
    std::string buf;    // bound: its address never changes while the statement is open
    std::string whole;  // a value longer than buf
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };

  MyConn* conn_;
  MYSQL_STMT* stmt_;
  std::vector<Column> columns_;
  std::vector<Slot> slots_;
  std::vector<MYSQL_BIND> binds_;
  bool done_ = false;
};

// A statement with no result set (or none left): no columns, no rows.
class NoRows final : public DriverRows {
 public:
  const std::vector<Column>& Columns() const override { return columns_; }
  Result<bool> Next(std::span<Value>) override { return false; }

 private:
  std::vector<Column> columns_;
};

class MyConn final : public DriverConn {
 public:
  MyConn(MysqlPtr m, std::shared_ptr<const MysqlOptions> options)
      : m_(std::move(m)),
        pipeline_(m_.get()),
        options_(std::move(options)),
        thread_id_(mysql_thread_id(m_.get())),
        // MariaDB prepares and runs a statement in one flight; a MySQL server has no such form.
        mariadb_(!(m_->server_capabilities & CLIENT_MYSQL)),
        tracked_(m_->server_capabilities & m_->client_flag & CLIENT_SESSION_TRACKING) {}

  Result<std::unique_ptr<DriverRows>> Query(std::string_view sql,
                                            std::span<const Value> args) override {
    // A read goes out behind the answers still owed, which are read first.
    TRY(StartCall(true, /*behind_owed=*/true));
    std::string text;
    sql = ReadOnlyText(sql, text);
    // Rows come through the binary protocol, which carries every value exact (the text protocol
    // prints FLOAT with 6 digits); what the server cannot prepare runs as text.
    auto stmt = Prepare(sql, args);
    if (auto owed = OwedFailure()) {
      if (stmt) CloseStmt(*stmt);
      return EndWith(std::move(*owed));
    }
    if (!stmt && args.empty() && stmt.error().OwnCodes().number == ER_UNSUPPORTED_PS) {
      if (mysql_real_query(m_.get(), sql.data(), sql.size())) return EndWith(ConnError(m_.get()));
      MYSQL_RES* res = mysql_use_result(m_.get());
      if (!res) {
        if (mysql_field_count(m_.get()) != 0) return EndWith(ConnError(m_.get()));
        if (auto st = FinishResults(); !st) return EndWith(st.error());
        EndCall();
        return std::unique_ptr<DriverRows>(std::make_unique<NoRows>());
      }
      return std::unique_ptr<DriverRows>(std::make_unique<TextRows>(this, res));
    }
    if (!stmt) return EndWith(stmt.error());
    MYSQL_RES* meta = mysql_stmt_result_metadata(*stmt);
    if (!meta) {
      CloseStmt(*stmt);
      EndCall();
      return std::unique_ptr<DriverRows>(std::make_unique<NoRows>());
    }
    return std::unique_ptr<DriverRows>(std::make_unique<StmtRows>(this, *stmt, meta));
  }

  // The frame's steps without values go out with the query, behind the answers still owed;
  // a step with values runs on its own first (only the query's values are bound). What undoes
  // the frame is owed to the connection's return and sent then without waiting.
  Result<std::unique_ptr<DriverRows>> FramedQuery(Frame& frame, std::string_view sql,
                                                  std::span<const Value> args) override {
    if (frame.read_only) TRY(SetReadOnly(true));
    for (const FrameStep& step : frame.before) {
      if (!step.args.empty()) {
        TRY(StartCall());  // what went out before it is read first
        EndCall();
        TRY(RunFrameStep(*this, step));
        continue;
      }
      std::string text;
      if (auto sent =
              pipeline_.SendStep(ReadOnlyText(step.sql, text), step.rows, step.error_prefix);
          !sent) {
        broken_ = true;
        return Fail(Failed(sent.error()));
      }
    }
    std::vector<FrameStep> left;
    for (FrameStep& step : frame.after) {
      if (step.args.empty()) {
        owed_after_.push_back(std::move(step.sql));
      } else {
        left.push_back(std::move(step));
      }
    }
    frame.after = std::move(left);
    reset_owed_ = reset_owed_ || frame.reset_session;
    frame.reset_session = false;
    auto rows = Query(sql, args);
    if (!rows) pipeline_.ForgetSteps();
    return rows;
  }

  std::optional<std::string> KeptSchema() const override {
    if (!tracked_) return std::nullopt;
    if (restored_) return options_->database;
    return m_->db ? std::string(m_->db) : std::string();
  }

  Result<int64_t> Exec(std::string_view sql, std::span<const Value> args) override {
    TRY(StartCall());
    std::string text;
    sql = ReadOnlyText(sql, text);
    // Whatever it runs may switch the database, also where the server does not say so.
    if (args.empty()) db_unsure_ = true;
    int64_t affected = kAffectedUnknown;
    if (args.empty()) {
      if (mysql_real_query(m_.get(), sql.data(), sql.size())) return EndWith(ConnError(m_.get()));
      for (;;) {
        if (MYSQL_RES* res = mysql_use_result(m_.get())) {
          while (mysql_fetch_row(res)) {
          }
          std::optional<Error> err;
          if (mysql_errno(m_.get())) err = ConnError(m_.get());
          mysql_free_result(res);
          if (err) return EndWith(std::move(*err));
        } else if (mysql_field_count(m_.get()) != 0) {
          return EndWith(ConnError(m_.get()));
        } else {
          affected = static_cast<int64_t>(mysql_affected_rows(m_.get()));
        }
        int next = mysql_next_result(m_.get());
        if (next > 0) return EndWith(ConnError(m_.get()));
        if (next < 0) break;
      }
    } else {
      auto stmt = Prepare(sql, args);
      if (!stmt) return EndWith(stmt.error());
      if (mysql_stmt_field_count(*stmt) == 0) affected = mysql_stmt_affected_rows(*stmt);
      CloseStmt(*stmt);
    }
    // A killed SLEEP() ends without an error; the call still did not run to its end.
    if (Interrupted()) return EndWith(ClientError("the statement was interrupted"));
    EndCall();
    return affected;
  }

  Status Begin(const TxOptions& options) override {
    return Command(options.read_only ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
  }
  Status Commit() override { return Command("COMMIT"); }
  Status Rollback() override {
    if (!(m_->server_status & SERVER_STATUS_IN_TRANS)) return {};
    return Command("ROLLBACK", false);
  }
  Result<bool> RollbackLeftOpen() override {
    if (!(m_->server_status & SERVER_STATUS_IN_TRANS)) return false;
    TRY(Command("ROLLBACK", false));
    return true;
  }
  // What the connection owes goes out without waiting for its answers, which the next call
  // reads before its own: a session reset (which also ends a transaction) where one is owed,
  // else a rollback of an open transaction, and the switch back to the connection's own
  // database.
  Status Reset() override {
    if (broken_) return Fail(ClientError("the connection is broken"));
    if (read_only_) TRY(SetReadOnly(false));
    for (const std::string& step : std::exchange(owed_after_, {})) {
      TRY(Owe(pipeline_.SendCleanup(step)));
    }
    if (reset_owed_) {
      reset_owed_ = false;
      TRY(Owe(pipeline_.SendReset()));
    } else if (m_->server_status & SERVER_STATUS_IN_TRANS) {
      TRY(Owe(pipeline_.SendCleanup("ROLLBACK")));
    }
    return RestoreDatabase();
  }
  bool Broken() const override { return broken_; }
  // The server sends nothing between statements but its reason for closing (a killed
  // connection, a time-out) and the close itself.
  // Answers still on their way are left to the next call, which reads them first; those that
  // have come are read now.
  bool Ended() const override {
    if (broken_) return true;
    if (pipeline_.Owes() && !pipeline_.SettleArrived()) return false;
    if (pipeline_.TakeCleanupError()) broken_ = true;
    return broken_ || net::IdleSocketEnded(mysql_get_socket(m_.get()));
  }
  // COM_RESET_CONNECTION: ends user variables, named locks, temporary tables, prepared
  // statements and an open transaction, and keeps the connection and its character set.
  // Sent without waiting for its answer.
  Status ResetSession() override {
    if (broken_) return Fail(NotSent(ClientError("the connection to the server was lost")));
    reset_owed_ = false;
    TRY(Owe(pipeline_.SendReset()));
    return RestoreDatabase();
  }

  // MariaDB runs one statement read-only as SET STATEMENT; a MySQL server runs the statements
  // inside a read-only transaction, rolled back when turned off.
  Status SetReadOnly(bool on) override {
    if (on == read_only_) return {};
    read_only_ = on;
    if (mariadb_) return {};
    return Owe(on ? pipeline_.SendStep("START TRANSACTION READ ONLY")
                  : pipeline_.SendCleanup("ROLLBACK"));
  }

  Status Ping() override {
    TRY(StartCall());
    (void)pipeline_.TakeStepError();  // of no statement of the caller's
    if (mysql_ping(m_.get())) return EndWith(ConnError(m_.get()));
    EndCall();
    return {};
  }

  void Interrupt() override {
    std::lock_guard l(cancel_mu_);
    interrupted_.store(true, std::memory_order_relaxed);
    if (busy_ && !kill_sent_) SendKill();
  }
  void ClearInterrupt() override { interrupted_.store(false, std::memory_order_relaxed); }

  bool Interrupted() const { return interrupted_.load(std::memory_order_relaxed); }
  MYSQL* raw() const { return m_.get(); }

  // The error that ended a call; a lost connection marks this one broken. The library reports
  // "gone away" when sending failed, so the statement never reached the server.
  Error Failed(Error err) {
    if (auto n = err.OwnCodes().number; n && IsConnectionLoss(static_cast<unsigned>(*n))) {
      broken_ = true;
      if (*n == CR_SERVER_GONE_ERROR) return NotSent(err);
    }
    return err;
  }

  // Ends a call that is done with the server.
  void EndCall() {
    std::lock_guard l(cancel_mu_);
    busy_ = false;
  }

  // Reads the results of a multi-result statement (CALL) that follow the current one.
  Status FinishResults() {
    for (;;) {
      int next = mysql_next_result(m_.get());
      if (next > 0) return Fail(Failed(ConnError(m_.get())));
      if (next < 0) return {};
      if (MYSQL_RES* res = mysql_use_result(m_.get())) {
        while (mysql_fetch_row(res)) {
        }
        std::optional<Error> err;
        if (mysql_errno(m_.get())) err = ConnError(m_.get());
        mysql_free_result(res);
        if (err) return Fail(Failed(std::move(*err)));
      }
    }
  }

  // Stops reading a result whose rows are no longer wanted: a few are read and dropped; beyond
  // that the server is asked to stop the statement first. Rows still coming then mean that any
  // earlier kill reached the server before the statement did, so a new one is sent. A failure
  // leaves the connection broken.
  template <typename FetchOne>
  void Abandon(FetchOne fetch_one) {
    int left = kDrainBeforeKill;
    for (;;) {
      int r = fetch_one();
      if (r <= 0) break;  // done (0) or failed (<0): the statement is over either way
      if (--left == 0) {
        std::lock_guard l(cancel_mu_);
        SendKill();
      }
    }
  }

  void CloseStmt(MYSQL_STMT* stmt) {
    if (mysql_stmt_close(stmt)) broken_ = true;
  }

  void MarkBroken() { broken_ = true; }

 private:
  std::unexpected<Error> EndWith(Error err) {
    EndCall();
    return std::unexpected(Failed(std::move(err)));
  }

  // A call that does not go out behind owed answers reads them first: a write never reaches a
  // connection whose cleanup failed.
  Status StartCall(bool honour_interrupt = true, bool behind_owed = false) {
    {
      std::lock_guard l(cancel_mu_);
      if (honour_interrupt && Interrupted()) {
        return Fail(ClientError("the statement was interrupted"));
      }
      if (broken_) return Fail(NotSent(ClientError("the connection to the server was lost")));
      busy_ = true;
      kill_sent_ = false;
    }
    restored_ = false;
    if (!behind_owed && pipeline_.Owes()) {
      pipeline_.Settle();
      if (auto err = OwedFailure()) return EndWith(std::move(*err));
    }
    return {};
  }

  // Under read-only on MariaDB, sql as one read-only statement (in text).
  std::string_view ReadOnlyText(std::string_view sql, std::string& text) const {
    if (!read_only_ || !mariadb_) return sql;
    text = "SET STATEMENT tx_read_only=1 FOR ";
    text.append(sql);
    return text;
  }

  // A command sent without waiting; a failure to send leaves the connection broken.
  Status Owe(Status sent) {
    if (!sent) broken_ = true;
    return sent;
  }

  // What the owed answers read during a call left: a cleanup that failed (the session's state
  // is unknown: the connection is not used again, and the call, which cannot have changed
  // anything that stays, may run again elsewhere) or a failed step of the call's own.
  std::optional<Error> OwedFailure() {
    if (auto err = pipeline_.TakeCleanupError()) {
      broken_ = true;
      (void)pipeline_.TakeStepError();
      return NotSent(*err);
    }
    return pipeline_.TakeStepError();
  }

  // Goes back to the connection's own database where a call switched it (or may have: what
  // executed SQL ran); a connection opened without one cannot go back and is closed.
  Status RestoreDatabase() {
    const std::string& own = options_->database;
    const char* now = m_->db;
    if (own.empty()) {
      if (tracked_ ? now == nullptr : !db_unsure_) return {};
      return Fail(ClientError("the connection has no default database to go back to"));
    }
    if (restored_ || (!db_unsure_ && !(tracked_ && (!now || own != now)))) return {};
    db_unsure_ = false;
    restored_ = true;
    return Owe(pipeline_.SendInitDb(own));
  }

  Status Command(const char* sql, bool honour_interrupt = true) {
    TRY(StartCall(honour_interrupt));
    if (mysql_real_query(m_.get(), sql, std::strlen(sql))) return EndWith(ConnError(m_.get()));
    EndCall();
    return {};
  }

  // Prepares and runs a statement with its values bound; the statement is closed on failure.
  Result<MYSQL_STMT*> Prepare(std::string_view sql, std::span<const Value> args) {
    MYSQL_STMT* stmt = mysql_stmt_init(m_.get());
    if (!stmt) return Fail(ConnError(m_.get()));
    auto fail = [&](Error err) {
      CloseStmt(stmt);
      return std::unexpected(std::move(err));
    };
    auto miscounted = [&](unsigned long markers) {
      return ClientError(fmt::format("the statement has {} markers but {} values were given",
                                     markers, args.size()));
    };
    Params params;
    if (auto st = BindParams(args, params); !st) return fail(st.error());
    if (mariadb_) {
      // Prepared and run in one flight, the values bound before the markers are counted.
      unsigned count = static_cast<unsigned>(args.size());
      if (count) {
        mysql_stmt_attr_set(stmt, STMT_ATTR_PREBIND_PARAMS, &count);
        if (mysql_stmt_bind_param(stmt, params.binds.data()))
          return fail(StmtError(stmt, m_.get()));
      }
      if (Interrupted()) return fail(ClientError("the statement was interrupted"));
      if (mariadb_stmt_execute_direct(stmt, sql.data(), sql.size())) {
        if (mysql_stmt_errno(stmt) == CR_PARAMS_NOT_BOUND ||
            mysql_stmt_errno(stmt) == CR_INVALID_PARAMETER_NO) {
          // The markers are counted by preparing the text alone.
          MYSQL_STMT* count = mysql_stmt_init(m_.get());
          if (!count) return fail(ConnError(m_.get()));
          const bool prepared = !mysql_stmt_prepare(count, sql.data(), sql.size());
          Error err =
              prepared ? miscounted(mysql_stmt_param_count(count)) : StmtError(count, m_.get());
          CloseStmt(count);
          return fail(std::move(err));
        }
        return fail(StmtError(stmt, m_.get()));
      }
      if (mysql_stmt_param_count(stmt) != args.size()) {
        return fail(miscounted(mysql_stmt_param_count(stmt)));
      }
      return stmt;
    }
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size())) return fail(StmtError(stmt, m_.get()));
    if (mysql_stmt_param_count(stmt) != args.size()) {
      return fail(miscounted(mysql_stmt_param_count(stmt)));
    }
    if (mysql_stmt_bind_param(stmt, params.binds.data())) return fail(StmtError(stmt, m_.get()));
    // A kill sent while the statement was being prepared stopped nothing: never start it then.
    if (Interrupted()) return fail(ClientError("the statement was interrupted"));
    if (mysql_stmt_execute(stmt)) return fail(StmtError(stmt, m_.get()));
    return stmt;
  }

  // Under cancel_mu_: asks the server, on a connection of its own, to stop this connection's
  // running statement. A failure to reach it leaves the statement to its own end.
  void SendKill() {
    kill_sent_ = true;
    auto side = Connect(*options_, std::min<milliseconds>(options_->connect_timeout, 5s));
    if (!side) return;
    std::string kill = fmt::format("KILL QUERY {}", thread_id_);
    (void)mysql_real_query(side->get(), kill.data(), kill.size());  // best effort
  }

  MysqlPtr m_;
  mutable mysql_pipeline::Pipeline pipeline_;
  std::shared_ptr<const MysqlOptions> options_;
  unsigned long thread_id_;
  std::mutex cancel_mu_;
  bool busy_ = false;       // a statement is running or its rows are open (under cancel_mu_)
  bool kill_sent_ = false;  // for the running statement (under cancel_mu_)
  std::atomic<bool> interrupted_{false};
  mutable bool broken_ = false;
  const bool mariadb_;
  const bool tracked_;  // the server reports every switch of the database (m_->db)
  bool read_only_ = false;
  bool reset_owed_ = false;
  bool db_unsure_ = false;               // since the last switch back
  bool restored_ = false;                // the switch back is owed an answer yet
  std::vector<std::string> owed_after_;  // a frame's after-steps, sent when it goes back
};

// ---- TextRows

TextRows::TextRows(MyConn* conn, MYSQL_RES* res) : conn_(conn), res_(res) {
  columns_ = ColumnsOf(res, &convs_);
}

TextRows::~TextRows() {
  if (!done_) {
    conn_->Abandon([&] {
      if (mysql_fetch_row(res_)) return 1;
      return mysql_errno(conn_->raw()) ? -1 : 0;
    });
    mysql_free_result(res_);
    if (auto st = conn_->FinishResults(); !st) conn_->MarkBroken();
    conn_->EndCall();
    return;
  }
  mysql_free_result(res_);
}

Result<bool> TextRows::Next(std::span<Value> row) {
  if (done_) return false;
  if (conn_->Interrupted()) return Fail(ClientError("the statement was interrupted"));
  MYSQL_ROW r = mysql_fetch_row(res_);
  if (!r) {
    done_ = true;
    // The error is only built when there is one: most results end without.
    Status st =
        mysql_errno(conn_->raw()) != 0 ? Fail(ConnError(conn_->raw())) : conn_->FinishResults();
    conn_->EndCall();
    if (!st) return Fail(conn_->Failed(std::move(st).error()));
    return false;
  }
  unsigned long* lengths = mysql_fetch_lengths(res_);
  for (size_t i = 0; i < convs_.size(); ++i) {
    if (!r[i]) {
      row[i] = Value();
    } else {
      ReadText(convs_[i], std::string_view(r[i], lengths[i]), row[i]);
    }
  }
  return true;
}

// ---- StmtRows

StmtRows::StmtRows(MyConn* conn, MYSQL_STMT* stmt, MYSQL_RES* meta) : conn_(conn), stmt_(stmt) {
  std::vector<ColumnConv> convs;
  columns_ = ColumnsOf(meta, &convs);
  mysql_free_result(meta);
  size_t n = columns_.size();
  slots_.resize(n);
  binds_.assign(n, MYSQL_BIND{});
  for (size_t i = 0; i < n; ++i) {
    Slot& s = slots_[i];
    MYSQL_BIND& b = binds_[i];
    s.conv = convs[i];
    b.is_null = &s.is_null;
    b.error = &s.error;
    b.length = &s.length;
    switch (s.conv.conv) {
      case Conv::kInt:
      case Conv::kUint:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &s.i;
        b.is_unsigned = s.conv.conv == Conv::kUint;
        break;
      case Conv::kFloat32:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &s.f;
        break;
      case Conv::kFloat64:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &s.d;
        break;
      case Conv::kDate:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &s.t;
        break;
      case Conv::kTime:
        b.buffer_type = MYSQL_TYPE_TIME;
        b.buffer = &s.t;
        break;
      default:
        s.buf.resize(256);
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = s.buf.data();
        b.buffer_length = static_cast<unsigned long>(s.buf.size());
        break;
    }
  }
  if (n && mysql_stmt_bind_result(stmt_, binds_.data())) conn_->MarkBroken();
}

StmtRows::~StmtRows() {
  if (!done_) {
    conn_->Abandon([&] {
      int r = mysql_stmt_fetch(stmt_);
      if (r == 0 || r == MYSQL_DATA_TRUNCATED) return 1;
      return r == MYSQL_NO_DATA ? 0 : -1;
    });
    conn_->EndCall();
  }
  conn_->CloseStmt(stmt_);
}

Result<bool> StmtRows::Next(std::span<Value> row) {
  if (done_) return false;
  if (conn_->Interrupted()) return Fail(ClientError("the statement was interrupted"));
  int r = mysql_stmt_fetch(stmt_);
  if (r == MYSQL_NO_DATA && !mysql_stmt_more_results(stmt_)) {
    // The usual end, without an error to build.
    done_ = true;
    conn_->EndCall();
    return false;
  }
  if (r == MYSQL_NO_DATA || r == 1) {
    done_ = true;
    Error err = StmtError(stmt_, conn_->raw());
    while (r != 1 && mysql_stmt_more_results(stmt_)) {
      if (mysql_stmt_next_result(stmt_) > 0) {
        r = 1;
        err = StmtError(stmt_, conn_->raw());
      }
    }
    conn_->EndCall();
    if (r == 1) return Fail(conn_->Failed(std::move(err)));
    return false;
  }
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (s.is_null) {
      row[i] = Value();
      continue;
    }
    switch (s.conv.conv) {
      case Conv::kNull:
        row[i] = Value();
        break;
      case Conv::kInt:
        row[i] = Value::Int(s.i, s.conv.bits);
        break;
      case Conv::kUint:
        row[i] = Value::Uint(static_cast<uint64_t>(s.i), s.conv.bits);
        break;
      case Conv::kFloat32:
        row[i] = Value::Float32(s.f);
        break;
      case Conv::kFloat64:
        row[i] = Value::Float64(s.d);
        break;
      case Conv::kDate:
      case Conv::kTime:
        ReadTimeStruct(s.conv, s.t, row[i]);
        break;
      default: {
        std::string_view bytes(s.buf.data(), std::min<size_t>(s.length, s.buf.size()));
        if (s.length > s.buf.size()) {
          // Longer than the bound buffer, which stays where the statement writes every row:
          // this value alone is fetched whole into a buffer of its own.
          s.whole.resize(s.length);
          unsigned long length = 0;
          my_bool is_null = 0;
          MYSQL_BIND b{};
          b.buffer_type = MYSQL_TYPE_BLOB;
          b.buffer = s.whole.data();
          b.buffer_length = static_cast<unsigned long>(s.whole.size());
          b.length = &length;
          b.is_null = &is_null;
          if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(i), 0)) {
            done_ = true;
            return Fail(conn_->Failed(StmtError(stmt_, conn_->raw())));
          }
          bytes = std::string_view(s.whole.data(), std::min<size_t>(length, s.whole.size()));
        }
        if (s.conv.conv == Conv::kText || s.conv.conv == Conv::kTime) {
          row[i].AssignString(Value::Kind::kText, bytes);
        } else {
          ReadText(s.conv, bytes, row[i]);
        }
        break;
      }
    }
  }
  return true;
}

class MyDriver final : public Driver {
 public:
  explicit MyDriver(MysqlOptions options)
      : options_(std::make_shared<const MysqlOptions>(std::move(options))) {}

  Result<std::unique_ptr<DriverConn>> Open(const Context& ctx) override {
    if (auto err = ctx.Err()) return Fail(*err);
    milliseconds timeout = options_->connect_timeout;
    bool context_limit = false;
    if (auto left = ctx.Remaining(); left && *left < timeout) {
      timeout = duration_cast<milliseconds>(*left);
      context_limit = true;
    }
    if (timeout <= 0ms) return Fail(ctx.Err().value_or(kDeadlineExceeded));
    auto m = Connect(*options_, timeout, ctx);
    if (!m) {
      if (context_limit) {
        if (auto err = ctx.Err()) return Fail(*err);
      }
      return Fail(m.error());
    }
    return std::unique_ptr<DriverConn>(std::make_unique<MyConn>(std::move(*m), options_));
  }

 private:
  std::shared_ptr<const MysqlOptions> options_;
};

}  // namespace

Result<std::unique_ptr<Driver>> NewMysqlDriver(MysqlOptions options) {
  TRY(CheckSslMode(options.sslmode, kErrorType));
  return std::unique_ptr<Driver>(std::make_unique<MyDriver>(std::move(options)));
}

Error MysqlConnError(MYSQL* m) { return ConnError(m); }
Error MysqlClientError(std::string message) { return ClientError(std::move(message)); }
bool MysqlConnectionLoss(unsigned number) { return IsConnectionLoss(number); }

}  // namespace tessary::platform::sql

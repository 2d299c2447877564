#include "internal/platform/sql/sqlite.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/timetext.h"
#include "internal/platform/sql/driver.h"

namespace tessary::platform::sql {

namespace {

// Statements check for an interrupt this often (in virtual machine steps), so that an interrupt
// that arrived between two statements is not lost.
constexpr int kInterruptCheckSteps = 1000;

bool IsBreaking(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_MISUSE:
      return true;
    default:
      return false;
  }
}

Error MakeError(std::string message, int rc) {
  Error err(std::move(message), "sqlite.Error");
  err.SetCodes({.code = rc & 0xff, .extended = rc});
  return err;
}

class SqliteConn;

// A statement a connection keeps prepared for its text, lent to one Rows at a time.
struct KeptStmt {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  uint64_t last_use = 0;
};

class SqliteRows final : public DriverRows {
 public:
  // A kept statement is reset and given back when the rows end; any other is finalized.
  // first_step: the result of a first step already taken (-1: none).
  SqliteRows(SqliteConn* conn, sqlite3_stmt* stmt, KeptStmt* kept = nullptr, int first_step = -1);
  ~SqliteRows() override {
    if (!kept_) {
      sqlite3_finalize(stmt_);
      return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    kept_->in_use = false;
  }
  const std::vector<Column>& Columns() const override { return columns_; }
  Result<bool> Next(std::span<Value> row) override;

 private:
  SqliteConn* conn_;
  sqlite3_stmt* stmt_;
  KeptStmt* kept_;
  int first_step_;
  std::vector<Column> columns_;
  bool done_ = false;
};

class SqliteConn final : public DriverConn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_progress_handler(
        db_, kInterruptCheckSteps,
        [](void* self) -> int {
          return static_cast<SqliteConn*>(self)->interrupted_.load(std::memory_order_relaxed);
        },
        this);
  }
  ~SqliteConn() override {
    for (auto& [text, kept] : kept_) sqlite3_finalize(kept.stmt);
    sqlite3_close_v2(db_);
  }

  Result<std::unique_ptr<DriverRows>> Query(std::string_view sql,
                                            std::span<const Value> args) override {
    auto stmt = TRY(Prepare(sql, args));
    if (!stmt) return std::make_unique<SqliteRows>(this, nullptr);
    return std::make_unique<SqliteRows>(this, stmt);
  }

  // SQLite prepares a kept statement again by itself when the schema changed.
  Result<std::unique_ptr<DriverRows>> QueryPrepared(std::string_view sql,
                                                    std::span<const Value> args) override {
    KeptStmt* kept = TRY(KeptFor(sql));
    if (!kept) return Query(sql, args);
    if (auto st = BindAll(kept->stmt, args); !st) {
      sqlite3_clear_bindings(kept->stmt);
      return Fail(st.error());
    }
    kept->in_use = true;
    kept->last_use = ++uses_;
    // SQLite prepares a statement again at its first step when the schema changed since; the
    // columns are read after that step, so that they are those of the schema now.
    const int first = Step(kept->stmt);
    return std::make_unique<SqliteRows>(this, kept->stmt, kept, first);
  }

  Result<int64_t> Exec(std::string_view sql, std::span<const Value> args) override {
    auto stmt = TRY(Prepare(sql, args));
    if (!stmt) return 0;
    // sqlite3_changes keeps the count of the last writing statement; a statement that wrote
    // nothing must not report it.
    int64_t before = sqlite3_total_changes64(db_);
    int rc;
    while ((rc = Step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      Error err = Failure(rc);
      sqlite3_finalize(stmt);
      return Fail(std::move(err));
    }
    sqlite3_finalize(stmt);
    return sqlite3_total_changes64(db_) == before ? 0 : sqlite3_changes64(db_);
  }

  Status Begin(const TxOptions& options) override {
    // A writer takes the write lock at once: a deferred transaction that needs it later fails at
    // once with SQLITE_BUSY instead of waiting out the busy time-out.
    return Run(options.read_only ? "BEGIN" : "BEGIN IMMEDIATE");
  }
  Status Commit() override { return Run("COMMIT"); }
  Status Rollback() override {
    if (sqlite3_get_autocommit(db_)) return {};
    return Run("ROLLBACK");
  }
  Result<bool> RollbackLeftOpen() override {
    if (sqlite3_get_autocommit(db_)) return false;
    TRY(Run("ROLLBACK"));
    return true;
  }
  Status Reset() override { return Rollback(); }
  bool Broken() const override { return broken_; }

  void Interrupt() override {
    interrupted_.store(true, std::memory_order_relaxed);
    sqlite3_interrupt(db_);
  }
  void ClearInterrupt() override { interrupted_.store(false, std::memory_order_relaxed); }

  sqlite3* db() const { return db_; }

  int Step(sqlite3_stmt* stmt) {
    if (interrupted_.load(std::memory_order_relaxed)) return SQLITE_INTERRUPT;
    return sqlite3_step(stmt);
  }

  // The error of a failed call; a failure that leaves the connection unusable marks it broken.
  Error Failure(int rc) {
    if (IsBreaking(rc)) broken_ = true;
    if (rc == SQLITE_INTERRUPT && sqlite3_errcode(db_) != SQLITE_INTERRUPT) {
      return MakeError(sqlite3_errstr(rc), rc);
    }
    return MakeError(sqlite3_errmsg(db_), rc);
  }

 private:
  // The kept statement of sql, prepared now when it is new; nullptr when it cannot be kept (text
  // without a statement, or its statement already lent out). The statement least recently used
  // and not lent out makes room for a new one.
  Result<KeptStmt*> KeptFor(std::string_view sql) {
    std::string text(sql);
    if (auto it = kept_.find(text); it != kept_.end()) {
      return it->second.in_use ? nullptr : &it->second;
    }
    sqlite3_stmt* stmt = TRY(PrepareText(sql));
    if (!stmt) return nullptr;
    if (kept_.size() >= kMaxKept) {
      auto oldest = kept_.end();
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (!it->second.in_use &&
            (oldest == kept_.end() || it->second.last_use < oldest->second.last_use)) {
          oldest = it;
        }
      }
      if (oldest == kept_.end()) {
        sqlite3_finalize(stmt);
        return nullptr;
      }
      sqlite3_finalize(oldest->second.stmt);
      kept_.erase(oldest);
    }
    return &kept_.emplace(std::move(text), KeptStmt{.stmt = stmt}).first->second;
  }

  // One prepared statement with its values bound, or nullptr for text without a statement.
  Result<sqlite3_stmt*> Prepare(std::string_view sql, std::span<const Value> args) {
    sqlite3_stmt* stmt = TRY(PrepareText(sql));
    if (auto st = BindAll(stmt, args); !st) {
      sqlite3_finalize(stmt);
      return Fail(st.error());
    }
    return stmt;
  }

  // The one statement of sql, unbound, or nullptr for text without a statement.
  Result<sqlite3_stmt*> PrepareText(std::string_view sql) {
    TRY(RefuseNul(sql, "sqlite.Error"));
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return Fail(Failure(rc));
    const char* end = sql.data() + sql.size();
    if (stmt && tail && tail < end) {
      sqlite3_stmt* next = nullptr;
      int next_rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
      sqlite3_finalize(next);
      if (next_rc != SQLITE_OK || next) {
        sqlite3_finalize(stmt);
        return Fail("only one statement can be run at a time");
      }
    }
    return stmt;
  }

  Status BindAll(sqlite3_stmt* stmt, std::span<const Value> args) {
    int want = stmt ? sqlite3_bind_parameter_count(stmt) : 0;
    if (static_cast<size_t>(want) != args.size()) {
      return Fail(Errorf("the statement takes {} bound values, {} were given", want, args.size()));
    }
    for (size_t i = 0; i < args.size(); ++i) TRY(Bind(stmt, static_cast<int>(i) + 1, args[i]));
    return {};
  }

  Status Bind(sqlite3_stmt* stmt, int at, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case Value::Kind::kNull:
        rc = sqlite3_bind_null(stmt, at);
        break;
      case Value::Kind::kBool:
        rc = sqlite3_bind_int64(stmt, at, v.AsBool() ? 1 : 0);
        break;
      case Value::Kind::kInt:
        rc = sqlite3_bind_int64(stmt, at, v.AsInt());
        break;
      case Value::Kind::kUint:
        if (v.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return Fail(
              Errorf("bound value {}: {} does not fit a 64-bit signed integer", at, v.AsUint()));
        }
        rc = sqlite3_bind_int64(stmt, at, static_cast<int64_t>(v.AsUint()));
        break;
      case Value::Kind::kFloat32:
        rc = sqlite3_bind_double(stmt, at, v.AsFloat32());
        break;
      case Value::Kind::kFloat64:
        rc = sqlite3_bind_double(stmt, at, v.AsFloat64());
        break;
      case Value::Kind::kText:
      case Value::Kind::kNumberText:
      case Value::Kind::kRendered:
        rc = sqlite3_bind_text64(stmt, at, v.AsString().data(), v.AsString().size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Value::Kind::kBytes:
        // Text that is not UTF-8 goes back as text, a blob as a blob.
        rc = v.IsTextBytes()
                 ? sqlite3_bind_text64(stmt, at, v.AsString().data(), v.AsString().size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8)
                 : sqlite3_bind_blob64(stmt, at, v.AsString().data(), v.AsString().size(),
                                       SQLITE_TRANSIENT);
        break;
      case Value::Kind::kTime: {
        std::string text = FormatRFC3339(v.AsTime());
        rc = sqlite3_bind_text64(stmt, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Value::Kind::kList:
      case Value::Kind::kMap:
        return Fail(Errorf("bound value {}: a list or map cannot be bound", at));
    }
    if (rc != SQLITE_OK) return Fail(Failure(rc));
    return {};
  }

  // A statement of our own; it ignores a pending interrupt, so that a rollback always runs.
  Status Run(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    Status out;
    if (rc != SQLITE_OK) out = Fail(Failure(rc));
    sqlite3_finalize(stmt);
    return out;
  }

  sqlite3* db_;
  std::atomic<bool> interrupted_{false};
  bool broken_ = false;
  // Kept statements by their text (table names are part of some catalog texts).
  static constexpr size_t kMaxKept = 32;
  std::unordered_map<std::string, KeptStmt> kept_;
  uint64_t uses_ = 0;
};

SqliteRows::SqliteRows(SqliteConn* conn, sqlite3_stmt* stmt, KeptStmt* kept, int first_step)
    : conn_(conn), stmt_(stmt), kept_(kept), first_step_(first_step) {
  if (!stmt_) {
    done_ = true;
    return;
  }
  int n = sqlite3_column_count(stmt_);
  columns_.resize(n);
  for (int i = 0; i < n; ++i) {
    Column& c = columns_[i];
    if (const char* name = sqlite3_column_name(stmt_, i)) c.name = name;
    if (const char* type = sqlite3_column_decltype(stmt_, i)) c.type = type;
    const char* db = sqlite3_column_database_name(stmt_, i);
    const char* table = sqlite3_column_table_name(stmt_, i);
    const char* origin = sqlite3_column_origin_name(stmt_, i);
    int not_null = 0, primary = 0;
    if (db && table && origin &&
        sqlite3_table_column_metadata(conn_->db(), db, table, origin, nullptr, nullptr, &not_null,
                                      &primary, nullptr) == SQLITE_OK) {
      c.nullable = !not_null && !primary;
    }
  }
}

Result<bool> SqliteRows::Next(std::span<Value> row) {
  if (done_) return false;
  int rc = first_step_ >= 0 ? std::exchange(first_step_, -1) : conn_->Step(stmt_);
  if (rc != SQLITE_ROW) {
    done_ = true;
    if (rc == SQLITE_DONE) return false;
    return Fail(conn_->Failure(rc));
  }
  const size_t n = columns_.size();
  for (size_t i = 0; i < n; ++i) {
    // The column's value is looked up once and read in place (each sqlite3_column_* call looks
    // it up again); the connection serves one caller at a time, as reading it this way needs.
    sqlite3_value* v = sqlite3_column_value(stmt_, static_cast<int>(i));
    Value& out = row[i];
    switch (sqlite3_value_type(v)) {
      case SQLITE_INTEGER:
        out.AssignInt(sqlite3_value_int64(v));
        break;
      case SQLITE_FLOAT:
        out.AssignFloat64(sqlite3_value_double(v));
        break;
      case SQLITE_TEXT: {
        auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        if (!p) return Fail(MakeError(sqlite3_errstr(SQLITE_NOMEM), SQLITE_NOMEM));
        // Text is stored as given, UTF-8 or not: bytes that are not stay bytes, marked as text
        // so that they are written back as text and not as a blob.
        std::string_view text(p, sqlite3_value_bytes(v));
        if (IsValidUtf8(text)) {
          out.AssignString(Value::Kind::kText, text);
        } else {
          out.AssignTextBytes(text);
        }
        break;
      }
      case SQLITE_BLOB: {
        auto* p = static_cast<const char*>(sqlite3_value_blob(v));
        int len = sqlite3_value_bytes(v);
        out.AssignString(Value::Kind::kBytes, p ? std::string_view(p, len) : std::string_view());
        break;
      }
      default:
        out.AssignNull();
        break;
    }
  }
  return true;
}

class SqliteDriver final : public Driver {
 public:
  explicit SqliteDriver(SqliteOptions options)
      : options_(std::move(options)), uri_(SqliteURI(options_.path, options_.read_only)) {}

  Result<std::unique_ptr<DriverConn>> Open(const Context&) override {
    // Each connection serves one caller at a time (the pool sees to it), so SQLite's own
    // per-call locking is left out; sqlite3_interrupt stays safe from any thread.
    int flags =
        SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
        (options_.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri_.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      Error err = db ? MakeError(sqlite3_errmsg(db), sqlite3_extended_errcode(db))
                     : MakeError(sqlite3_errstr(rc), rc);
      sqlite3_close_v2(db);
      return Fail(std::move(err));
    }
    return std::make_unique<SqliteConn>(db);
  }

 private:
  SqliteOptions options_;
  std::string uri_;
};

}  // namespace

std::string SqliteURI(std::string_view path, bool read_only) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // An absolute path gets an empty authority ("file:///..."), so that a path beginning with
  // "//" is not read as a host name.
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr;
    if (plain && c != 0) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xf]);
    }
  }
  if (read_only) uri += "?mode=ro";
  return uri;
}

std::unique_ptr<Driver> NewSqliteDriver(SqliteOptions options) {
  return std::make_unique<SqliteDriver>(std::move(options));
}

}  // namespace tessary::platform::sql

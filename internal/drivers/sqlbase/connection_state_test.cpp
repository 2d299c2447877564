// What the SQL session leaves on a pooled connection, per dialect, against a backend that keeps
// a default schema per connection the way the servers do.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/drivers/sqlbase/session.h"
#include "internal/platform/sql/driver.h"

namespace tessary::sqlbase {
namespace {

namespace sql = platform::sql;

struct Log {
  std::mutex mu;
  int opened = 0;
  std::vector<std::string> statements;  // "<connection>: <sql> [<first arg>]"
};

class FakeRows final : public sql::DriverRows {
 public:
  explicit FakeRows(std::optional<std::string> value) : value_(std::move(value)) {}
  const std::vector<sql::Column>& Columns() const override { return columns_; }
  Result<bool> Next(std::span<Value> row) override {
    if (done_) return false;
    done_ = true;
    row[0] = value_ ? Value::Text(*value_) : Value();
    return true;
  }

 private:
  std::vector<sql::Column> columns_{{"current", "text", true}};
  std::optional<std::string> value_;
  bool done_ = false;
};

// Every statement answers with the connection's current default schema, so a query shows the
// schema it ran in. Switching to a schema named "missing" fails. A search path set for the
// transaction only ends with ROLLBACK; DISCARD ALL brings the connection's own default back.
class FakeConn final : public sql::DriverConn {
 public:
  FakeConn(int id, std::optional<std::string> initial, std::shared_ptr<Log> log)
      : id_(id), initial_(initial), current_(std::move(initial)), log_(std::move(log)) {}

  Result<std::unique_ptr<sql::DriverRows>> Query(std::string_view text,
                                                 std::span<const Value> args) override {
    TRY(Run(text, args));
    return std::make_unique<FakeRows>(current_);
  }
  Result<int64_t> Exec(std::string_view text, std::span<const Value> args) override {
    TRY(Run(text, args));
    return 1;
  }
  Status Begin(const sql::TxOptions&) override { return {}; }
  Status Commit() override { return {}; }
  Status Rollback() override { return {}; }
  Status Reset() override { return {}; }
  Status SetReadOnly(bool on) override {
    std::lock_guard lock(log_->mu);
    log_->statements.push_back(std::to_string(id_) + (on ? ": (read-only)" : ": (read-write)"));
    return {};
  }
  Status ResetSession() override {
    std::lock_guard lock(log_->mu);
    log_->statements.push_back(std::to_string(id_) + ": (reset session)");
    return {};
  }
  bool Broken() const override { return false; }
  void Interrupt() override {}
  void ClearInterrupt() override {}

 private:
  Status Run(std::string_view text, std::span<const Value> args) {
    std::string entry = std::to_string(id_) + ": " + std::string(text);
    if (!args.empty()) entry += " [" + args[0].AsString() + "]";
    {
      std::lock_guard lock(log_->mu);
      log_->statements.push_back(entry);
    }
    std::optional<std::string> target;
    if (text.starts_with("SELECT set_config")) target = args[0].AsString();
    if (text.starts_with("USE `")) target = std::string(text.substr(5, text.size() - 6));
    if (text.starts_with("SET schema = '")) target = std::string(text.substr(14, text.size() - 15));
    if (target == "missing") return Fail("schema does not exist");
    if (target && text.find(", true)") != std::string_view::npos && !before_local_) {
      before_local_ = current_;
    }
    if (target) current_ = target;
    if (text == "ROLLBACK" && before_local_) current_ = *std::exchange(before_local_, {});
    if (text == "DISCARD ALL") current_ = initial_;
    return {};
  }

  int id_;
  std::optional<std::string> initial_;
  std::optional<std::string> current_;
  std::optional<std::optional<std::string>> before_local_;  // the default a local switch hides
  std::shared_ptr<Log> log_;
};

class FakeDriver final : public sql::Driver {
 public:
  FakeDriver(std::optional<std::string> initial, std::shared_ptr<Log> log)
      : initial_(std::move(initial)), log_(std::move(log)) {}
  Result<std::unique_ptr<sql::DriverConn>> Open(const Context&) override {
    int id;
    {
      std::lock_guard lock(log_->mu);
      id = ++log_->opened;
    }
    return std::make_unique<FakeConn>(id, initial_, log_);
  }

 private:
  std::optional<std::string> initial_;
  std::shared_ptr<Log> log_;
};

struct Fixture {
  Fixture(std::string dialect, std::optional<std::string> initial) {
    driver::Connection conn;
    conn.driver = std::move(dialect);
    session = Session::New(std::make_unique<sql::DB>(std::make_unique<FakeDriver>(initial, log),
                                                     sql::Options{.max_open = 1}),
                           conn, nullptr);
  }

  // The schema the request's query ran in.
  std::string Run(std::string schema, bool execute = false) {
    driver::Request req;
    req.sql = "SELECT 1";
    req.schema = std::move(schema);
    req.page_size = 10;
    req.execute = execute;
    auto r = session->Query(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r || r->rows.empty()) return "";
    const Value& v = (*r->rows[0])[0];
    return v.IsNull() ? "(none)" : v.AsString();
  }

  std::vector<std::string> Take() {
    std::lock_guard lock(log->mu);
    return std::exchange(log->statements, {});
  }

  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<Session> session;
};

const std::string kQuery = "SELECT * FROM (SELECT 1\n) AS tessary_query LIMIT 11 OFFSET 0";

std::string On(int connection, std::string_view text) {
  return std::to_string(connection) + ": " + std::string(text);
}

// SQL text without execute runs in the dialect's read-only form, and the connection goes back
// to the pool with its own default schema and nothing else left behind, or is not reused.
TEST(ConnectionState, SchemaSwitchAndReadOnlyRunAreUndoneBeforeReuse) {
  struct Case {
    const char* dialect;
    std::string initial;
    std::string in_sales;  // the default while the request runs
    std::vector<std::string> sent;
    std::vector<std::string> next;  // a request without a schema right after
    std::string after = "";         // the default that one sees, when not initial
  } cases[] = {
      {"postgres",
       "\"$user\", public",
       "\"sales\"",
       // The switch lasts as long as the read's transaction: nothing to read or restore.
       {On(1, "BEGIN READ ONLY"), On(1, "SELECT set_config('search_path', $1, true) [\"sales\"]"),
        On(1, kQuery), On(1, "ROLLBACK"), On(1, "DISCARD ALL")},
       {On(1, "BEGIN READ ONLY"), On(1, kQuery), On(1, "ROLLBACK"), On(1, "DISCARD ALL")}},
      // Each MySQL statement runs read-only; what reads leave on the session (user variables,
      // named locks) is cleared by the session reset, and the connection kept.
      {"mysql",
       "shop",
       "sales",
       {On(1, "SELECT DATABASE()"), On(1, "USE `sales`"), On(1, "(read-only)"), On(1, kQuery),
        On(1, "(reset session)"), On(1, "(read-write)"), On(1, "USE `shop`")},
       {On(1, "(read-only)"), On(1, kQuery), On(1, "(reset session)"), On(1, "(read-write)")}},
      // The switch travels in the read's frame and the client, which keeps its connection's
      // database, switches back itself before anyone else's statement (the client's own tests):
      // nothing is probed or restored here.
      {"clickhouse",
       "default",
       "sales",
       {On(1, "(read-only)"), On(1, "USE `sales`"), On(1, kQuery), On(1, "(read-write)")},
       {On(1, "(read-only)"), On(1, kQuery), On(1, "(read-write)")},
       "sales"},
      {"duckdb",
       "main",
       "sales",
       {On(1, "SELECT current_schema()"), On(1, "SET schema = 'sales'"),
        On(1, "BEGIN TRANSACTION READ ONLY"), On(1, kQuery)},
       {On(2, "BEGIN TRANSACTION READ ONLY"), On(2, kQuery)}},
      // No switch at all.
      {"sqlite",
       "main",
       "main",
       {On(1, "PRAGMA query_only = ON"), On(1, kQuery), On(1, "PRAGMA query_only = OFF")},
       {On(1, "PRAGMA query_only = ON"), On(1, kQuery), On(1, "PRAGMA query_only = OFF")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialect);
    Fixture f(c.dialect, c.initial);
    EXPECT_EQ(f.Run("sales"), c.in_sales);
    EXPECT_EQ(f.Take(), c.sent);
    EXPECT_EQ(f.Run(""), c.after.empty() ? c.initial : c.after);
    EXPECT_EQ(f.Take(), c.next);
  }
}

TEST(ConnectionState, UnknownStateIsNotReused) {
  // Executed SQL may leave anything on the session: a dialect whose session reset clears it all
  // keeps the connection, reset; the others close it.
  struct Executed {
    const char* dialect;
    std::vector<std::string> sent;
    int opened;
  } executed[] = {
      {"postgres",
       {On(1, "SELECT set_config('search_path', $1, false) [\"other\"]"), On(1, "COMMIT"),
        On(1, "SET search_path TO other"), On(1, "UPDATE t SET a = 1"), On(1, "DISCARD ALL")},
       1},
      // The MySQL session reset keeps the default schema, which is switched back after it.
      {"mysql",
       {On(1, "SELECT DATABASE()"), On(1, "USE `other`"), On(1, "SET search_path TO other"),
        On(1, "UPDATE t SET a = 1"), On(1, "(reset session)"), On(1, "USE `public`")},
       1},
      {"clickhouse",
       {On(1, "USE `other`"), On(1, "SET search_path TO other"), On(1, "UPDATE t SET a = 1")},
       2},
  };
  for (const auto& c : executed) {
    SCOPED_TRACE(c.dialect);
    Fixture f(c.dialect, "public");
    driver::Request req;
    req.sql = "SET search_path TO other; UPDATE t SET a = 1";
    req.schema = "other";
    req.page_size = 1;
    req.execute = true;
    ASSERT_TRUE(f.session->Query(Context::Background(), req));
    EXPECT_EQ(f.Take(), c.sent);
    EXPECT_EQ(f.Run(""), "public");
    EXPECT_EQ(f.log->opened, c.opened);
  }
  {
    SCOPED_TRACE("no default to come back to");
    Fixture f("mysql", std::nullopt);
    EXPECT_EQ(f.Run("sales"), "sales");
    EXPECT_EQ(f.Run(""), "(none)");
    EXPECT_EQ(f.log->opened, 2);
  }
  {
    SCOPED_TRACE("failed switch");
    Fixture f("mysql", "shop");
    driver::Request req;
    req.sql = "SELECT 1";
    req.schema = "missing";
    req.page_size = 1;
    auto r = f.session->Query(Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "schema does not exist");
    EXPECT_EQ(f.Run(""), "shop");
    EXPECT_EQ(f.log->opened, 2);
  }
}

}  // namespace
}  // namespace tessary::sqlbase

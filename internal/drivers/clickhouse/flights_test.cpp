// Round trips of the ClickHouse engine's reads, counted as client flights through a relay in
// front of the test server: each read kind on a warm session takes its fixed number of flights
// and no new connection, so that a change adding an exchange fails here.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/base/ids.h"
#include "internal/drivers/clickhouse/clickhouse.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/platform/net/flight_relay_testing.h"

namespace tessary::drivers::clickhouse {
namespace {

using platform::net::testing::FlightRelay;

// Returns an empty string for an unset variable, so callers test emptiness instead of null.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Puts a FlightRelay between the engine and the test server so that every client flight and every
// new connection can be counted. Each test gets a fresh database with a random name, a sibling
// database with the suffix "_b", and one shared session opened through the relay.
class Flights : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no server configured, a CI run fails outright and any other run skips, so CI cannot
    // pass silently without the server.
    if (Env("TESSARY_TEST_CLICKHOUSE_PORT").empty()) {
      if (std::getenv("CI")) FAIL() << "the ClickHouse test server is not running";
      GTEST_SKIP() << "start tests/servers/clickhouse.sh and export its variables";
    }
    // The relay forwards to the server's port. Open dials the relay's own port, so all traffic
    // passes through its counters.
    relay_ = std::make_unique<FlightRelay>(std::atoi(Env("TESSARY_TEST_CLICKHOUSE_PORT").c_str()));
    // The random suffix keeps runs that share one server from dropping each other's databases.
    schema_ = "f_" + RandomHex(6);
    s_ = Open(Env("TESSARY_TEST_CLICKHOUSE_DATABASE"));
    // Open returns null on failure, and the error is lost there, so this assertion only says that
    // the open failed.
    ASSERT_TRUE(s_);
    Run("CREATE DATABASE " + sqlbase::Quote("clickhouse", schema_), "");
    Run("CREATE DATABASE " + sqlbase::Quote("clickhouse", schema_ + "_b"), "");
    // Creates the table in the test database through the request's schema. It has 1500 rows with
    // ids 0 to 1499, and the browse cases rely on that total: page 0 of 100 gives 100 rows with
    // more to come, while page 1 of 1000 gives the last 500 rows and no more.
    Run("CREATE TABLE items ENGINE = MergeTree ORDER BY id AS SELECT toUInt32(number) AS id, "
        "toString(number) AS label FROM system.numbers LIMIT 1500",
        schema_);
  }
  void TearDown() override {
    // If SetUp failed before a session existed, there is nothing to drop or close.
    if (!s_) return;
    Run("DROP DATABASE IF EXISTS " + sqlbase::Quote("clickhouse", schema_), "");
    Run("DROP DATABASE IF EXISTS " + sqlbase::Quote("clickhouse", schema_ + "_b"), "");
    (void)s_->Close(Context::Background());
  }

  // Aims the connection at the relay rather than the server; the database may be empty, which
  // leaves the choice to the server.
  std::shared_ptr<driver::Session> Open(const std::string& database) {
    driver::Connection conn;
    conn.id = "c1";
    conn.driver = "clickhouse";
    conn.host = "127.0.0.1";
    conn.port = relay_->port();
    conn.username = Env("TESSARY_TEST_CLICKHOUSE_USER");
    conn.password = Env("TESSARY_TEST_CLICKHOUSE_PASSWORD");
    conn.database = database;
    auto opened = clickhouse::Open(Context::Background(), conn);
    return opened ? *opened : nullptr;
  }

  // Runs a statement with execute set, and fails the test when it fails, printing the SQL and the
  // error.
  void Run(const std::string& sql, const std::string& schema) {
    driver::Request req;
    req.id = "c1";
    req.schema = schema;
    req.sql = sql;
    req.execute = true;
    req.page_size = 1;
    auto r = s_->Query(Context::Background(), req);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  std::unique_ptr<FlightRelay> relay_;
  std::string schema_;
  std::shared_ptr<driver::Session> s_;
};

// One read of the session; its answer is checked so that a read that fails counts nothing.
using Read = std::function<Status(driver::Session&, const std::string& schema)>;

// A browse request names the table and carries no SQL; pages count from zero, as the page 1 of
// 1000 case shows by landing on rows 1000 to 1499.
driver::Request Browse(const std::string& schema, int64_t page, int64_t size) {
  driver::Request req;
  req.id = "c1";
  req.schema = schema;
  req.table = "items";
  req.page = page;
  req.page_size = size;
  return req;
}

// An empty schema runs the SQL in the connection's own database.
driver::Request Text(const std::string& schema, const std::string& sql) {
  driver::Request req;
  req.id = "c1";
  req.schema = schema;
  req.sql = sql;
  req.page_size = 100;
  return req;
}

// Turns a check on a read's answer into a Status, so a wrong answer fails the case just as an
// error would.
Status Expect(bool ok, const std::string& what) {
  if (ok) return {};
  return Fail(what);
}

// Each case runs its read twice: the first warms the pool, and only the second is counted after
// the relay is reset.
TEST_F(Flights, EachReadOnAWarmSessionTakesItsFlightsAndNoNewConnection) {
  struct Case {
    std::string name;
    Read read;
    // The exact number of flights the warm read must take; a change that adds one exchange breaks
    // this.
    size_t flights;
  };
  const Case cases[] = {
      {"SQL text in a schema",
       [](driver::Session& s, const std::string& schema) -> Status {
         auto r = TRY(s.Query(Context::Background(), Text(schema, "SELECT count() FROM items")));
         return Expect(r.rows.size() == 1, "one row");
       },
       1},
      {"SQL text in the connection's database",
       [](driver::Session& s, const std::string&) -> Status {
         auto r = TRY(s.Query(Context::Background(), Text("", "SELECT 1")));
         return Expect(r.rows.size() == 1, "one row");
       },
       1},
      {"browse page of 100",
       [](driver::Session& s, const std::string& schema) -> Status {
         auto r = TRY(s.Query(Context::Background(), Browse(schema, 0, 100)));
         return Expect(r.rows.size() == 100 && r.total == 1500 && r.has_more, "page 0 of 100");
       },
       2},
      {"browse page of 1000 past the first",
       [](driver::Session& s, const std::string& schema) -> Status {
         auto r = TRY(s.Query(Context::Background(), Browse(schema, 1, 1000)));
         return Expect(r.rows.size() == 500 && r.total == 1500 && !r.has_more, "page 1 of 1000");
       },
       2},
      {"streamed browse page",
       [](driver::Session& s, const std::string& schema) -> Status {
         // Streaming is an optional interface, so a session that lacks it fails this case instead
         // of skipping it.
         auto* streamer = dynamic_cast<driver::PageStreamer*>(&s);
         if (!streamer) return Fail("no page streaming");
         size_t emitted = 0;
         auto r = TRY(streamer->StreamPage(Context::Background(), Browse(schema, 0, 100),
                                           [&](const std::vector<driver::Column>&, const Row& row) {
                                             // Counts only rows that test true, so the expected
                                             // 100 is the number of rows actually emitted.
                                             if (row) ++emitted;
                                             return Status();
                                           }));
         return Expect(emitted == 100 && r.total == 1500, "100 rows emitted");
       },
       2},
      {"columns",
       [](driver::Session& s, const std::string& schema) -> Status {
         driver::Request req = Browse(schema, 0, 1);
         auto r = TRY(s.Columns(Context::Background(), req));
         return Expect(r.size() == 2, "two columns");
       },
       1},
      {"tables",
       [](driver::Session& s, const std::string& schema) -> Status {
         driver::Request req = Browse(schema, 0, 1);
         auto r = TRY(s.Tables(Context::Background(), req));
         return Expect(r.size() == 1, "one table");
       },
       1},
      {"tables of the connection's database",
       [](driver::Session& s, const std::string&) -> Status {
         // The connection's database holds unknown tables, so only success and the flight count
         // are checked.
         driver::Request req = Browse("", 0, 1);
         TRY(s.Tables(Context::Background(), req));
         return {};
       },
       1},
      {"schemas",
       [](driver::Session& s, const std::string& schema) -> Status {
         auto r = TRY(s.Schemas(Context::Background()));
         // Other databases may exist on the server, so the test only requires its own database to
         // be listed.
         return Expect(std::find(r.begin(), r.end(), schema) != r.end(), "the test's schema");
       },
       1},
      {"tableInfo",
       [](driver::Session& s, const std::string& schema) -> Status {
         auto r = TRY(s.TableInfo(Context::Background(), Browse(schema, 0, 1)));
         return Expect(r.columns.size() == 2 && r.creation.starts_with("CREATE TABLE"),
                       "columns and creation");
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Warm: the pool holds a connection that has run this kind of read.
    auto warm = c.read(*s_, schema_);
    ASSERT_TRUE(warm) << warm.error().Message();
    // Zeroes the counters so the warming read is not included in the snapshot.
    relay_->Reset();
    auto st = c.read(*s_, schema_);
    ASSERT_TRUE(st) << st.error().Message();
    const auto counts = relay_->Snapshot();
    EXPECT_EQ(counts.flights, c.flights);
    // Zero new connections shows the warm pooled connection was reused.
    EXPECT_EQ(counts.connections, 0u);
  }
}

// The text of the one value a read gives.
tessary::Result<std::string> One(driver::Session& s, const std::string& schema,
                                 const std::string& sql) {
  auto r = TRY(s.Query(Context::Background(), Text(schema, sql)));
  // Fails on no rows, more than one row, or an empty first row, before indexing the first value.
  if (r.rows.size() != 1 || r.rows[0]->empty()) return Fail("not one value");
  return (*r.rows[0])[0].AsString();
}

// A read that switched the connection's database leaves the switch back to the connection's
// next statement, sent in its flight: the next read of another database, a browse or a catalog
// call costs nothing more, and a read without a schema runs in the connection's own database.
TEST_F(Flights, ASwitchedDatabaseTravelsWithTheNextStatement) {
  // The database the fixture's session opened with; a read without a schema must land back there.
  const std::string home = Env("TESSARY_TEST_CLICKHOUSE_DATABASE");
  struct Case {
    std::string name;
    Read next;
    size_t flights;
  };
  // The sibling database created in SetUp, so the switch goes between two databases that exist.
  const std::string other = schema_ + "_b";
  const Case cases[] = {
      {"a read in another database",
       [other](driver::Session& s, const std::string&) -> Status {
         return Expect(One(s, other, "SELECT currentDatabase()") == other, "the other database");
       },
       1},
      {"a read without a schema",
       [home](driver::Session& s, const std::string&) -> Status {
         return Expect(One(s, "", "SELECT currentDatabase()") == home, "the connection's own");
       },
       1},
      {"a browse page",
       [](driver::Session& s, const std::string& schema) -> Status {
         auto r = TRY(s.Query(Context::Background(), Browse(schema, 0, 100)));
         return Expect(r.rows.size() == 100 && r.total == 1500, "page 0 of 100");
       },
       2},
      {"columns",
       [](driver::Session& s, const std::string& schema) -> Status {
         auto r = TRY(s.Columns(Context::Background(), Browse(schema, 0, 1)));
         return Expect(r.size() == 2, "two columns");
       },
       1},
  };
  // Each case warms its own read, then switches the connection to the test database, then counts
  // the read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto warm = c.next(*s_, schema_);
    ASSERT_TRUE(warm) << warm.error().Message();
    // Leaves the pooled connection switched to the test database, which is checked before counting
    // the next read.
    auto switched = One(*s_, schema_, "SELECT currentDatabase()");
    ASSERT_TRUE(switched) << switched.error().Message();
    EXPECT_EQ(*switched, schema_);
    relay_->Reset();
    auto st = c.next(*s_, schema_);
    ASSERT_TRUE(st) << st.error().Message();
    const auto counts = relay_->Snapshot();
    // The expected counts match the warm-session cases, so going to another database or back home
    // adds no flight.
    EXPECT_EQ(counts.flights, c.flights);
    EXPECT_EQ(counts.connections, 0u);
  }
}

// Opened without a database, a connection learns the one it is in before its first switch, once.
TEST_F(Flights, AConnectionWithoutADatabaseLearnsItsOwnOnce) {
  // Opens a second session with no database, separate from the fixture's session but going through
  // the same relay.
  auto s = Open("");
  ASSERT_TRUE(s);
  // Three rounds show that learning the connection's own database happens only in the first round.
  for (int i = 0; i < 3; ++i) {
    relay_->Reset();
    auto in_schema = One(*s, schema_, "SELECT currentDatabase()");
    ASSERT_TRUE(in_schema) << in_schema.error().Message();
    EXPECT_EQ(*in_schema, schema_);
    auto own = One(*s, "", "SELECT currentDatabase()");
    ASSERT_TRUE(own) << own.error().Message();
    // With no database given, the server put the connection in "default", and a read without a
    // schema must return there.
    EXPECT_EQ(*own, "default");
    // The first round dials, logs in and asks once.
    EXPECT_EQ(relay_->Snapshot().flights, i == 0 ? 4u : 2u) << i;
  }
  (void)s->Close(Context::Background());
}

}  // namespace
}  // namespace tessary::drivers::clickhouse

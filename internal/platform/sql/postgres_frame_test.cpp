// Framed queries on the PostgreSQL test server: the frame and the query go in one flight, a
// failure anywhere stops what follows it but never the frame's after-steps, and a connection whose
// after-steps failed is not reused.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/platform/net/flight_relay_testing.h"
#include "internal/platform/sql/driver.h"
#include "internal/platform/sql/postgres.h"
#include "internal/platform/sql/postgres_test_util.h"
#include "internal/platform/sql/sql_test_util.h"

namespace tessary::platform::sql {
namespace {

using net::testing::FlightRelay;

class PostgresFrame : public PgServerTest {
 protected:
  const Context bg_ = Context::Background();
};

TEST_F(PostgresFrame, FrameAndQueryTravelTogetherAndTheAfterStepsAlwaysRun) {
  struct Case {
    const char* name;
    std::string before_sql;  // the second before-step
    std::string query;
    std::string after_sql;  // the second after-step
    std::string error;      // "" when the query's rows come back
    bool reused;            // the connection goes back to the pool
  } cases[] = {
      {"all succeed", "SELECT 2", "SELECT 3", "SELECT 4", "", true},
      {"a before-step fails", "SELECT 1/0", "SELECT 3", "SELECT 4",
       "step 2: ERROR: division by zero", true},
      {"the query fails", "SELECT 2", "SELECT 1/0", "SELECT 4", "ERROR: division by zero", true},
      {"an after-step fails", "SELECT 2", "SELECT 3", "SELECT 1/0", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlightRelay relay(server_.port, std::chrono::milliseconds(2));
    PostgresOptions options = server_.Options();
    options.port = relay.port();
    auto driver = NewPostgresDriver(options);
    ASSERT_TRUE(driver);
    DB db(std::move(*driver), {.max_open = 1});
    auto pid = ReadOne(db, bg_, "SELECT pg_backend_pid()");
    ASSERT_TRUE(pid) << pid.error().Message();

    std::vector<int64_t> seen;
    Frame frame{.before = {{.sql = "BEGIN READ ONLY"},
                           {.sql = c.before_sql,
                            .rows =
                                [&](std::span<const Value> row) {
                                  seen.push_back(row[0].AsInt());
                                  return Status();
                                },
                            .error_prefix = "step 2: "}},
                .after = {{.sql = "ROLLBACK"}, {.sql = c.after_sql}}};
    relay.Reset();
    {
      auto rows = db.QueryFramed(bg_, frame, c.query);
      if (c.error.empty()) {
        ASSERT_TRUE(rows) << rows.error().Message();
        ValueList row;
        ASSERT_TRUE(rows->Next(row).value_or(false));
        EXPECT_EQ(row[0].AsInt(), 3);
        EXPECT_FALSE(rows->Next(row).value_or(true));
        EXPECT_EQ(seen, std::vector<int64_t>{2});
      } else {
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().Message(), c.error);
      }
      // One flight; a connection that is closed instead of given back may have said goodbye in
      // one more by now.
      const size_t flights = relay.Snapshot().flights;
      EXPECT_GE(flights, 1u);
      EXPECT_LE(flights, c.reused ? 1u : 2u);
    }

    // The read-only transaction was ended either way; the connection comes back only when its
    // after-steps all ran.
    auto state = ReadOne(db, bg_, "SELECT pg_backend_pid()::text || ' ' || now()::text");
    ASSERT_TRUE(state) << state.error().Message();
    auto again = ReadOne(db, bg_, "SELECT pg_backend_pid()");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->AsInt() == pid->AsInt(), c.reused);
    auto writable = db.Exec(bg_, "SELECT txid_current()");
    EXPECT_TRUE(writable) << writable.error().Message();
  }
}

// A statement kept prepared is prepared and run in one flight, and after the session dropped
// every prepared statement it is prepared again in one flight.
TEST_F(PostgresFrame, KeptStatementsArePreparedInTheFlightThatRunsThem) {
  FlightRelay relay(server_.port, std::chrono::milliseconds(2));
  PostgresOptions options = server_.Options();
  options.port = relay.port();
  auto driver = NewPostgresDriver(options);
  ASSERT_TRUE(driver);
  DB db(std::move(*driver), {.max_open = 1});
  ASSERT_TRUE(ReadOne(db, bg_, "SELECT 1"));
  for (const char* before : {"SELECT 1", "DISCARD ALL", "SELECT 1"}) {
    SCOPED_TRACE(before);
    ASSERT_TRUE(db.Exec(bg_, before));
    relay.Reset();
    auto rows = db.QueryPrepared(bg_, "SELECT $1::int + 1", {Value::Int(41)});
    ASSERT_TRUE(rows) << rows.error().Message();
    ValueList row;
    ASSERT_TRUE(rows->Next(row).value_or(false));
    EXPECT_EQ(row[0].AsInt(), 42);
    EXPECT_FALSE(rows->Next(row).value_or(true));
    EXPECT_EQ(relay.Snapshot().flights, 1u);
  }
}

}  // namespace
}  // namespace tessary::platform::sql

// Against the test server: statements bound, written and failed, rows left unread, cancels,
// read-only connections, the default user and the query id.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/platform/clickhouse/clickhouse.h"
#include "internal/platform/clickhouse/clickhouse_testing.h"
#include "internal/platform/sql/sql.h"

namespace tessary::platform::clickhouse {
namespace {

using namespace std::chrono_literals;
using sql::DB;

// The steps share one pool and one table, and each check relies on the rows the earlier steps left
// in it, so their order matters.
TEST_F(ClickHouseServer, StatementsBindWriteAndReportTheServersErrors) {
  // The facts object is handed to Open and is read only after statements have run on the pool.
  auto facts = std::make_shared<ServerFacts>();
  DB db = Open(ServerOptions(), facts);
  ASSERT_TRUE(db.Exec(bg_, "DROP TABLE IF EXISTS bound"));
  ASSERT_TRUE(
      db.Exec(bg_, "CREATE TABLE bound (id UInt32, name String) ENGINE = MergeTree ORDER BY id"));
  for (int id : {1, 2}) {
    // The bound texts hold a quote, a question mark and a comment marker; reading them back
    // unchanged below shows they reached the table as data and not as SQL or as extra
    // placeholders.
    auto inserted = db.Exec(bg_, "INSERT INTO bound VALUES (?, ?)",
                            {Value::Int(id), Value::Text(id == 1 ? "o'ne?" : "-- two")});
    ASSERT_TRUE(inserted) << inserted.error().Message();
    // Each insert reports kAffectedUnknown, not a count of one.
    EXPECT_EQ(*inserted, sql::kAffectedUnknown);
  }
  // An insert in another form than INSERT … VALUES is refused, with a message that names the
  // accepted form.
  auto csv = db.Exec(bg_, "INSERT INTO bound FORMAT CSV 3,x");
  ASSERT_FALSE(csv);
  EXPECT_NE(csv.error().Message().find("INSERT … VALUES"), std::string::npos);
  // The bound 1 matches both rows, and ORDER BY id fixes which one comes first.
  auto rows = All(db, "SELECT name FROM bound WHERE id >= ? ORDER BY id", {Value::Int(1)});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][0].AsString(), "o'ne?");
  EXPECT_EQ((*rows)[1][0].AsString(), "-- two");
  // Rows from a SELECT go in as the server reads them, on the same connection as before.
  auto copied = db.Exec(bg_, "INSERT INTO bound SELECT id + 10, concat(name, '!') FROM bound");
  ASSERT_TRUE(copied) << copied.error().Message();
  // The copy turned ids 1 and 2 into 11 and 12, so id > 10 picks exactly the two copies, the
  // second being "-- two" with "!" added.
  rows = All(db, "SELECT name FROM bound WHERE id > 10 ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1][0].AsString(), "-- two!");

  // The server here is an 18.x, so AtLeast(18, 16) holds and AtLeast(20, 1) does not.
  auto info = facts->Get();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "ClickHouse");
  EXPECT_EQ(info->major, 18u);
  EXPECT_TRUE(info->AtLeast(18, 16));
  EXPECT_FALSE(info->AtLeast(20, 1));

  // A missing table comes back as a clickhouse.Exception that carries the server's code and a
  // message naming the table.
  auto missing = db.Query(bg_, "SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Type(), "clickhouse.Exception");
  EXPECT_EQ(missing.error().Codes().code, 60);
  EXPECT_NE(missing.error().Message().find("no_such_table"), std::string::npos)
      << missing.error().Message();
  // The connection serves the next statement after an exception.
  auto after = All(db, "SELECT 1");
  ASSERT_TRUE(after) << after.error().Message();

  // The wrong password already fails at Ping; only the presence of a code is checked, not its
  // value.
  Options wrong = ServerOptions();
  wrong.password = "wrong";
  DB denied = Open(wrong);
  auto refused = denied.Ping(bg_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Type(), "clickhouse.Exception");
  EXPECT_TRUE(refused.error().Codes().code.has_value());
}

// With a pool of one, each follow-up statement reuses the very connection that was left mid-answer
// or cancelled.
TEST_F(ClickHouseServer, RowsLeftUnreadAndCancelledStatementsLeaveTheConnectionUsable) {
  DB db = Open(ServerOptions(), nullptr, 1);
  {
    // system.numbers never ends, so the result is dropped after one row while the server is still
    // sending.
    auto rows = db.Query(bg_, "SELECT number FROM system.numbers");
    ASSERT_TRUE(rows) << rows.error().Message();
    ValueList row;
    ASSERT_TRUE(rows->Next(row).value_or(false));
  }  // closed after one row of an endless statement
  // Getting 42 back shows that no leftover of the endless answer was taken as this statement's
  // reply.
  auto after = All(db, "SELECT 42");
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ((*after)[0][0].AsUint(), 42u);

  // The canceller watches system.processes from a second pool until the long query shows up (for
  // at most 30 s) and only then cancels, so the cancel reaches a statement that is already
  // running.
  auto [ctx, cancel] = bg_.WithCancel();
  std::thread canceller([&, cancel = cancel] {
    DB observer = Open(ServerOptions());
    for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
         SteadyClock::now() < until;) {
      auto n = All(observer,
                   "SELECT count() FROM system.processes WHERE query LIKE '%9999999999999%' "
                   "AND query NOT LIKE '%system.processes%'");
      if (n && !n->empty() && (*n)[0][0].AsUint() > 0) break;
      std::this_thread::sleep_for(5ms);
    }
    cancel();
  });
  // The count takes long enough to still be running when the cancel comes; Exec must then return a
  // cancel error, not a number.
  auto endless = db.Exec(ctx, "SELECT count() FROM numbers(9999999999999)");
  canceller.join();
  ASSERT_FALSE(endless);
  EXPECT_TRUE(IsCanceled(endless.error())) << endless.error().Message();
  auto again = All(db, "SELECT 7");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)[0][0].AsUint(), 7u);
}

// 18.16 fails a statement it cannot parse before it reads the rest of the request; the next
// statements on the pool's one connection get their own answers.
TEST_F(ClickHouseServer, AnUnparsableStatementLeavesNothingForTheNext) {
  // Five rounds with different bound values: a reply left over from an earlier round would show an
  // earlier i and fail the check.
  DB db = Open(ServerOptions(), nullptr, 1);
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    auto typo = db.Query(bg_, "selec 1");
    ASSERT_FALSE(typo);
    EXPECT_EQ(typo.error().Codes().code, 62) << typo.error().Message();
    auto rows = All(db, "SELECT ? AS n", {Value::Int(i)});
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][0].AsUint(), static_cast<uint64_t>(i));
  }
}

TEST_F(ClickHouseServer, ReadOnlyStatementsKeepTheirSettingsButCannotWrite) {
  DB db = Open(ServerOptions(), nullptr, 1);
  ASSERT_TRUE(db.Exec(bg_, "DROP TABLE IF EXISTS guarded"));
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE guarded (id UInt32) ENGINE = MergeTree ORDER BY id"));
  {
    // Read-only applies to this acquired connection, yet the statement's own SETTINGS clause is
    // still accepted and all three rows are read.
    auto conn = db.Acquire(bg_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->SetReadOnly(true));
    auto rows = conn->Query(bg_, "SELECT number FROM numbers(3) SETTINGS max_block_size = 1");
    ASSERT_TRUE(rows) << rows.error().Message();
    ValueList row;
    int n = 0;
    while (rows->Next(row).value_or(false)) ++n;
    EXPECT_EQ(n, 3);
  }
  // Every write is refused with the same code: an insert, both ways of turning readonly off, and a
  // DROP. Each round acquires again, which is the one connection of the pool.
  for (const char* write : {"INSERT INTO guarded VALUES (1)", "SET readonly = 0",
                            "SELECT 1 SETTINGS readonly = 0", "DROP TABLE guarded"}) {
    auto conn = db.Acquire(bg_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->SetReadOnly(true));
    auto refused = conn->Exec(bg_, write);
    ASSERT_FALSE(refused) << write;
    EXPECT_EQ(refused.error().Codes().code, 164) << write << ": " << refused.error().Message();
  }
  // Back in the pool the connection writes again.
  ASSERT_TRUE(db.Exec(bg_, "INSERT INTO guarded VALUES (1)"));
  // A count of 1 shows that none of the refused statements wrote and only the insert through the
  // pool did.
  auto count = All(db, "SELECT count() FROM guarded");
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ((*count)[0][0].AsUint(), 1u);
}

TEST_F(ClickHouseServer, ABlankUserIsTheServersDefaultUser) {
  Options o = ServerOptions();
  o.user = "";
  o.password = "";
  DB db = Open(o);
  // While the scope lives, statements carry this query id, so the query can find itself in
  // system.processes and read the user the server gave the blank name.
  QueryIdScope scope("tessary-blank-user");
  auto rows = All(db, "SELECT user FROM system.processes WHERE query_id = 'tessary-blank-user'");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0].AsString(), "default");
}

TEST_F(ClickHouseServer, QueryIdScopeNamesTheStatement) {
  DB db = Open(ServerOptions());
  QueryIdScope scope("tessary-test-query-id");
  // One row means the id set by the scope reached the server together with the statement.
  auto rows = All(db, "SELECT query_id FROM system.processes WHERE query_id = ?",
                  {Value::Text("tessary-test-query-id")});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
}

}  // namespace
}  // namespace tessary::platform::clickhouse

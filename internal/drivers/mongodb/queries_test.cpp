// Reading through the test peer: the catalog, browsing pages, find and aggregate commands and their
// refusals, and the operations the server runs, listed and killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/drivers/mongodb/mongodb.h"
#include "internal/drivers/mongodb/mongodb_testing.h"
#include "internal/drivers/mongodb/session.h"

namespace tessary::drivers::mongodb {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST_F(MongoTest, CatalogOfDatabasesAndCollections) {
  Seed("people", 1);
  Exec(R"({"create": "empty"})");
  auto schemas = s->Schemas(ctx);
  ASSERT_TRUE(schemas) << schemas.error().Message();
  EXPECT_THAT(*schemas, ::testing::Contains(db));
  auto tables = s->Tables(ctx, Browse(""));
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0].type, "COLLECTION");
  // No database named: the connection's.
  driver::Connection in_db = conn;
  in_db.database = db;
  auto own = OpenSession(in_db);
  ASSERT_TRUE(own);
  auto unnamed = own->Tables(ctx, driver::Request{.id = "m1"});
  ASSERT_TRUE(unnamed) << unnamed.error().Message();
  EXPECT_EQ(unnamed->size(), 2u);
  (void)own->Close(ctx);
  auto info = s->TableInfo(ctx, Browse("we\"ird"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->creation, R"({"create":"we\"ird"})");
  ASSERT_EQ(info->columns.size(), 2u);
  EXPECT_EQ(info->columns[0].ToJson().dump(),
            R"({"name":"_id","type":"ObjectId","nullable":false,"primary":true,"default":null})");
  EXPECT_EQ(info->columns[1].name, "document");
  EXPECT_TRUE(s->Ping(ctx));
}

// Seed writes 250 documents and log.Skip moves the log start past their insert, so only the two
// page reads below show up as finds.
TEST_F(MongoTest, BrowsePagesByIdWithTheWholeCount) {
  Seed("docs", 250);
  log.Skip();
  auto page2 = Run(Browse("docs", 2));
  ASSERT_TRUE(page2) << page2.error().Message();
  // Page 2 of 100 skips 200 documents and gets the last 50, so no further page exists, while total
  // still counts the whole collection.
  EXPECT_EQ(page2->rows.size(), 50u);
  EXPECT_FALSE(page2->has_more);
  EXPECT_EQ(page2->total, 250);
  // Rows come sorted by _id ascending, so page 2 starts at id 200.
  EXPECT_EQ(Ids(*page2).front(), R"({"$numberInt":"200"})");
  auto page1 = Run(Browse("docs", 1));
  ASSERT_TRUE(page1);
  EXPECT_EQ(page1->rows.size(), 100u);
  EXPECT_TRUE(page1->has_more);
  // Column 0 holds the _id and column 1 the whole document.
  EXPECT_EQ(CellJson((*page1->rows[0])[1]),
            R"({"_id":{"$numberInt":"100"},"group":{"$numberInt":"0"}})");
  // The entries are in send order, so page 2 comes first. Each find asks for 101, one more than
  // the page size; the extra document is how page 1 learns has_more without a second query.
  EXPECT_THAT(
      log.Of(db, "find"),
      ::testing::ElementsAre(
          R"({"find":"docs","filter":{},"sort":{"_id":{"$numberInt":"1"}},"skip":{"$numberLong":"200"},"limit":{"$numberLong":"101"},"batchSize":{"$numberLong":"101"}})",
          R"({"find":"docs","filter":{},"sort":{"_id":{"$numberInt":"1"}},"skip":{"$numberLong":"100"},"limit":{"$numberLong":"101"},"batchSize":{"$numberLong":"101"}})"));

  // A request's deadline reaches the server as maxTimeMS.
  auto timed = s->Query(ctx.WithTimeout(30s), Browse("docs"));
  ASSERT_TRUE(timed);
  auto finds = log.Of(db, "find");
  auto last = *ParseJson(finds.back());
  ASSERT_TRUE(last.contains("maxTimeMS"));
  // maxTimeMS is logged as a $numberLong whose digits are a string, hence stoll on the string.
  EXPECT_GT(std::stoll(last["maxTimeMS"]["$numberLong"].get<std::string>()), 0);
}

// The time a call has left, as the server's limit: whole milliseconds, never 0 (no limit).
TEST(MongoMaxTime, WholeMillisecondsAndNeverNone) {
  using std::chrono::microseconds;
  // Sub-millisecond times are truncated: 1500µs becomes 1 and 29999999µs becomes 29999. Anything
  // that would give 0, including 400µs, zero and negative times, is raised to 1, because 0 would
  // mean no limit at all.
  const std::pair<SteadyClock::duration, int64_t> cases[] = {{30s, 30000},
                                                             {microseconds(1500), 1},
                                                             {microseconds(400), 1},
                                                             {SteadyClock::duration(0), 1},
                                                             {-5s, 1},
                                                             {microseconds(29999999), 29999}};
  for (const auto& [left, ms] : cases) EXPECT_EQ(MaxTimeMs(left), ms) << left.count();
}

// Seed with one group puts all 300 documents in group 0, so the filter matches 300 but the
// command's own limit of 250 caps the result, and total reports 250.
TEST_F(MongoTest, FindCommandLimitAndSkipArithmetic) {
  Seed("orders", 300);
  log.Skip();
  const std::string limited = R"({"find": "orders", "filter": {"group": 0}, "limit": 250})";
  struct Case {
    int64_t page;
    size_t rows;
    const char* limit;  // the limit sent, or nullptr when no find may be sent
  };
  // Page 0 sends limit 101 (page size plus one). Page 2 skips 200, so only 50 of the 250 remain
  // and limit 50 is sent. Page 3 would skip 300, past the 250, so no find is sent, and total stays
  // -1 with no more pages.
  for (const Case& c : {Case{0, 100, "101"}, Case{2, 50, "50"}, Case{3, 0, nullptr}}) {
    SCOPED_TRACE(c.page);
    // Each page skips the log again, so finds holds only the command sent for this page.
    log.Skip();
    driver::Request r = Command(limited);
    r.page = c.page;
    auto res = Run(r);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->rows.size(), c.rows);
    auto finds = log.Of(db, "find");
    if (!c.limit) {
      EXPECT_TRUE(finds.empty());
      EXPECT_EQ(res->total, -1);
      EXPECT_FALSE(res->has_more);
      continue;
    }
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_THAT(finds[0], HasSubstr(fmt::format(R"("limit":{{"$numberLong":"{}"}})", c.limit)));
    EXPECT_EQ(res->total, 250);
  }
  // A command skip of 295 over 300 documents leaves 5, and total reflects that remainder.
  auto skipped = Run(Command(R"({"find": "orders", "skip": 295})"));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->total, 5);
  // Skipping past the end is not an error: total 0 and no rows.
  auto past = Run(Command(R"({"find": "orders", "skip": 400})"));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->total, 0);
  EXPECT_TRUE(past->rows.empty());
}

// The four _id values are an ObjectId, a string of the same 24 hex digits, an int and a string
// with a space, so each filter case shows how a typed value is read.
TEST_F(MongoTest, GridFiltersAndSortWithTieBreak) {
  Exec(R"({"insert": "mixed", "documents": [
      {"_id": {"$oid": "123456789012345678901234"}, "n": "a"},
      {"_id": "123456789012345678901234", "n": "b"},
      {"_id": 42, "n": "c"}, {"_id": "x y", "n": "d"}]})");
  struct Case {
    const char* column;
    const char* op;
    const char* value;
    const char* ids;  // the matching ids, or the error
  };
  // A bare 24-hex value matches the ObjectId, a quoted one matches the string, 42 matches the int
  // and "x y" stays a string. n >= c matches "c" and "d". The contains operator and filters on the
  // document column are refused with the messages shown.
  const Case cases[] = {
      {"_id", "=", "123456789012345678901234", R"({"$oid":"123456789012345678901234"})"},
      {"_id", "=", "\"123456789012345678901234\"", R"("123456789012345678901234")"},
      {"_id", "=", "42", R"({"$numberInt":"42"})"},
      {"_id", "=", "x y", R"("x y")"},
      {"n", ">=", "c", R"({"$numberInt":"42"}"x y")"},
      {"n", "contains", "a", "use a MongoDB JSON filter for this operator"},
      {"document", "=", "a",
       R"(filter document fields using a find command, for example {"find":"collection","filter":{"field":"value"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + c.op + c.value);
    driver::Request r = Browse("mixed");
    r.filters = {{.column = c.column, .op = c.op, .value = c.value}};
    auto res = Run(r);
    if (!res) {
      EXPECT_EQ(res.error().Message(), c.ids);
      continue;
    }
    std::string ids;
    // Ids are concatenated with no separator, which is why the expected strings run together.
    for (const auto& id : Ids(*res)) ids += id;
    EXPECT_EQ(ids, c.ids);
  }

  // Pages over equal sort values: every document once, in a stable order.
  Seed("groups", 45, 3);
  log.Skip();
  std::set<std::string> seen;
  for (int64_t page = 0; page < 5; ++page) {
    driver::Request r = Browse("groups", page, 10);
    r.sort = "group";
    r.desc = true;
    auto res = Run(r);
    ASSERT_TRUE(res);
    for (const auto& id : Ids(*res)) EXPECT_TRUE(seen.insert(id).second) << id;
  }
  // 45 distinct ids across the pages proves each document came back exactly once.
  EXPECT_EQ(seen.size(), 45u);
  EXPECT_THAT(log.Of(db, "find").front(),
              HasSubstr(R"("sort":{"group":{"$numberInt":"-1"},"_id":{"$numberInt":"1"}})"));
}

// With 2 groups, group 1 holds the odd ids 1 to 29, 15 documents. Sorted descending, page 1 of
// size 10 skips 29 through 11 and leaves 9, 7, 5, 3, 1. An aggregate gets no count, so total is
// -1.
TEST_F(MongoTest, AggregateAndCommandModes) {
  Seed("orders", 30, 2);
  log.Skip();
  driver::Request agg = Command(
      R"({"aggregate": "orders", "pipeline": [{"$match": {"group": 1}}, {"$sort": {"_id": -1}}]})");
  agg.page = 1;
  agg.page_size = 10;
  auto res = Run(agg);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->rows.size(), 5u);
  EXPECT_EQ(res->total, -1);
  EXPECT_EQ(Ids(*res).front(), R"({"$numberInt":"9"})");
  // Paging reaches the server as $skip and $limit stages appended to the pipeline, with the limit
  // again one past the page size, plus an empty cursor document.
  EXPECT_THAT(
      log.Of(db, "aggregate"),
      ::testing::ElementsAre(
          R"({"aggregate":"orders","pipeline":[{"$match":{"group":{"$numberInt":"1"}}},{"$sort":{"_id":{"$numberInt":"-1"}}},{"$skip":{"$numberLong":"10"}},{"$limit":{"$numberLong":"11"}}],"cursor":{}})"));

  // Streaming sends every row, with no paging stages.
  std::vector<Row> rows;
  // The callback gets one call with a null row for the column header, then one per document.
  int headers = 0;
  auto streamed = s->Stream(ctx, agg, [&](const std::vector<driver::Column>&, const Row& row) {
    row ? rows.push_back(row) : void(++headers);
    return Status{};
  });
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(headers, 1);
  // All 15 group-1 documents arrive, although agg still carries page 1 and size 10.
  EXPECT_EQ(rows.size(), 15u);

  // An $out stage writes, so without execute it is refused before any result is read.
  const std::string out = R"({"aggregate": "orders", "pipeline": [{"$match": {}}, {"$out": "x"}]})";
  auto refused = Run(Command(out));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "write aggregation stages require Execute command");
  // The log is skipped so only the executed aggregate is matched; it goes out exactly as written,
  // with no paging stages and no cursor.
  log.Skip();
  (void)Run(Command(out, true));  // the peer has no write stages; what matters is what was sent
  EXPECT_THAT(
      log.Of(db, "aggregate"),
      ::testing::ElementsAre(R"({"aggregate":"orders","pipeline":[{"$match":{}},{"$out":"x"}]})"));

  // count is neither find nor aggregate. Without a table it has no mode; with a table it is
  // refused in result mode; only execute runs it, returning the server's reply as a single result
  // cell.
  driver::Request count = Command(R"({"count": "orders"})");
  auto no_mode = Run(count);
  ASSERT_FALSE(no_mode);
  EXPECT_EQ(no_mode.error().Message(),
            "select a collection or provide find/aggregate in the JSON command");
  count.table = "orders";
  auto result_mode = Run(count);
  ASSERT_FALSE(result_mode);
  EXPECT_EQ(result_mode.error().Message(),
            "result mode accepts find or aggregate; use Execute command for other database "
            "commands");
  count.execute = true;
  auto executed = Run(count);
  ASSERT_TRUE(executed);
  ASSERT_EQ(executed->columns.size(), 1u);
  EXPECT_EQ(executed->columns[0].name, "result");
  EXPECT_EQ(CellJson((*executed->rows[0])[0]),
            R"({"n":{"$numberInt":"30"},"ok":{"$numberDouble":"1.0"}})");
}

TEST_F(MongoTest, RefusalsOfTheQueryEngine) {
  struct Case {
    driver::Request req;
    const char* error;
  };
  // The helper builds a browse of docs carrying a command text, so each case varies only page,
  // size, text and execute.
  auto with = [&](std::string sql, int64_t page = 0, int64_t size = 100, bool execute = false) {
    driver::Request r = Browse("docs", page, size);
    r.sql = std::move(sql);
    r.execute = execute;
    return r;
  };
  // The parse error is matched as a prefix because the message goes on past the text shown. A
  // negative limit, a fractional skip, a non-string find and a pipeline given as an object are
  // each refused.
  const Case cases[] = {
      {with("", -1), "invalid page or page size"},
      {with("", 0, 1001), "invalid page or page size"},
      {with("{nope"), "enter a MongoDB command as Extended JSON: "},
      {with(R"({"find": "docs", "limit": -1})"), "find skip/limit must be nonnegative integers"},
      {with(R"({"find": "docs", "skip": 1.5})"), "find skip/limit must be nonnegative integers"},
      {with(R"({"find": 7})"), "select a collection or provide find/aggregate in the JSON command"},
      {with(R"({"aggregate": "docs", "pipeline": {"$match": {}}})"),
       "aggregate pipeline must be an array of stage documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.sql);
    auto r = Run(c.req);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.error));
  }
  // Only the session opened after this change is read-only; s keeps the original connection.
  conn.read_only = true;
  auto ro = OpenSession(conn);
  auto r = ro->Query(ctx, with(R"({"drop": "docs"})", 0, 100, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "connection is read-only");
}

// The fail point blocks the next find on this database's slow collection for 20 seconds, once, so
// the find stays visible as a running operation long enough to be listed and killed.
TEST_F(MongoTest, ProcessesListAndKillOperations) {
  Seed("slow", 1);
  FailPoint(R"("mode": {"times": 1}, "data": {"failCommands": ["find"], "namespace": ")" + db +
            R"(.slow", "blockConnection": true, "blockTimeMS": 20000})");
  auto running = std::async(std::launch::async, [&] {
    driver::Request r = Browse("slow");
    r.sql = R"({"find": "slow", "limit": 5})";
    return Run(r);
  });
  std::string opid;
  // Processes is polled every 10ms for up to 30 seconds until the blocked find appears, since the
  // async call may not have reached the server yet.
  for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
       SteadyClock::now() < until && opid.empty();) {
    auto procs = s->Processes(ctx, Browse(""));
    ASSERT_TRUE(procs) << procs.error().Message();
    for (const auto& p : *procs) {
      if (p.query.find(R"("find" : "slow")") != std::string::npos) {
        EXPECT_EQ(p.source, "database");
        EXPECT_EQ(p.connection_id, "m1");
        EXPECT_EQ(p.state, "conn");
        EXPECT_TRUE(p.can_cancel);
        opid = p.id;
      }
    }
    if (opid.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(opid.empty());
  driver::Request kill;
  kill.request_id = opid;
  ASSERT_TRUE(s->CancelProcess(ctx, kill));
  // get waits for the blocked find; the kill is what ends it with an interrupted error before the
  // 20-second block runs out.
  auto killed = running.get();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(), "operation was interrupted");
  // admin is shared by tests that run at once, so Contains is used rather than an exact list.
  // killOp carries the operation id as a $numberLong.
  EXPECT_THAT(log.Of("admin", "currentOp"),
              ::testing::Contains(R"({"currentOp":{"$numberInt":"1"},"$ownOps":true})"));
  EXPECT_THAT(
      log.Of("admin", "killOp"),
      ::testing::Contains(R"({"killOp":{"$numberInt":"1"},"op":{"$numberLong":")" + opid + "\"}}"));
  // A sharded-style id, an empty id and one with trailing letters are all rejected as invalid
  // operation IDs.
  for (const char* bad : {"shard01:123", "", "12x"}) {
    kill.request_id = bad;
    auto r = s->CancelProcess(ctx, kill);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid operation ID");
  }
}

}  // namespace
}  // namespace tessary::drivers::mongodb

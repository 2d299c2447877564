// The service and its calls over the real SQLite engine, on database files in a fresh folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/database/far_times_engine_test.h"
#include "internal/database/hostile_values_test.h"
#include "internal/database/stash_engine_test.h"
#include "internal/database/testing_test.h"
#include "internal/drivers/sqlite/sqlite.h"
#include "internal/telemetry/telemetry.h"

namespace tessary::database {
namespace {

using namespace testing;
using telemetry::Outcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the database Service end to end against the SQLite driver, calling it only through its
// string-named methods with JSON payloads. The fixture registers the SQLite spec in its own driver
// registry and opens Services over the base fixture's folder and vault with a FakeClock, so
// services reopened in one test share the saved-connection store. SaveFile, Ok, Exec and Stream
// wrap Call, report any error through gtest expectations and hand back the JSON a caller would
// read. The tests cover saving and deleting connections, paging and streaming, the bundled sample,
// calls racing a disconnect, read mode and NUL-holding SQL. Shared stash, far-date and
// hostile-value suites also run against real files and the sqlite3 command-line tool.
class SqliteEngineTest : public ServiceTest {
 public:
  // The base SetUp runs first so the folder and vault exist before any Service is opened; the
  // registry is rebuilt each test and holds just the SQLite spec.
  void SetUp() override {
    ServiceTest::SetUp();
    engines = std::make_unique<driver::Registry>();
    engines->Register(drivers::sqlite::MakeSpec());
  }
  // Each call builds a new Service over the same folder, which is how a test checks what outlives
  // a service; when New fails it records the message as a failure and gives nullptr.
  std::unique_ptr<Service> Open() {
    auto s = Service::New(dir.path(), vault, ServiceOptions{engines.get(), &clock});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // Saves a connection to file (in the test's folder); gives its id.
  std::string SaveFile(Service& s, const std::string& file) {
    // The doubled braces are fmt escapes for literal JSON braces: the connection is named after
    // the file and its database is the file's full path inside the folder; an empty id comes back
    // when the save failed.
    auto out = s.Call(
        Context::Background(), "save",
        fmt::format(R"({{"name":"{}","driver":"sqlite","database":"{}"}})", file, dir.Join(file)));
    EXPECT_FALSE(out.error) << ErrorText(out);
    return out.result ? (*out.result)["id"].get<std::string>() : "";
  }
  // On an error it records the method, payload and error text, and gives a null OrderedJson
  // instead of a result.
  OrderedJson Ok(Service& s, std::string_view method, const std::string& payload) {
    auto out = s.Call(Context::Background(), method, payload);
    EXPECT_FALSE(out.error) << method << " " << payload << ": " << ErrorText(out);
    // What the page reads: the answer's text (stream rows are spliced in as text).
    return out.result ? *ParseJson(WriteJson(*out.result)) : OrderedJson();
  }
  // Runs as an execution with the answer thrown away; the tests pass several semicolon-separated
  // statements in one call, and a failure shows only through Ok's expectation.
  void Exec(Service& s, const std::string& conn, const std::string& sql) {
    Ok(s, "query",
       OrderedJson{{"id", conn}, {"sql", sql}, {"execute", true}, {"pageSize", 100}}.dump());
  }
  // Starts a stream and polls it as the page does, without the pause; gives the last answer.
  OrderedJson Stream(Service& s, const OrderedJson& req) {
    // Copies the request so the caller's object stays unchanged while the stream flag is added.
    OrderedJson start = req;
    start["stream"] = true;
    // The opening query call answers with the stream's request id, which every poll then names.
    auto stream = Ok(s, "query", start.dump())["queryStream"].get<std::string>();
    std::string poll = OrderedJson{{"requestId", stream}}.dump();
    // Polls back to back with no limit, returning only a non-object answer (what Ok gives after a
    // failed poll) or one with done set true.
    for (;;) {
      OrderedJson j = Ok(s, "queryStream", poll);
      if (!j.is_object() || j["done"].get<bool>()) return j;
    }
  }

  // Handed to every Service this fixture opens and to the stash cases.
  FakeClock clock;
};

TEST_F(SqliteEngineTest, SavedConnectionsOnARealFile) {
  auto s = Open();
  std::string conn = SaveFile(*s, "app.db");
  auto listed = Ok(*s, "connections", "");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["database"], dir.Join("app.db"));
  EXPECT_EQ(listed[0]["driver"], "sqlite");

  struct Case {
    const char* database;
    const char* error;  // "" when the test passes
  };
  // A test opens and pings: a file that is not there yet is made, as opening it would.
  const Case tests[] = {
      {"app.db", ""},
      {"missing-folder/app.db", "unable to open database file"},
  };
  // Both cases answer with no result; success shows as empty error text, while a file in a folder
  // that does not exist cannot be created.
  for (const auto& tc : tests) {
    SCOPED_TRACE(tc.database);
    auto out = s->Call(
        Context::Background(), "test",
        fmt::format(R"({{"name":"t","driver":"sqlite","database":"{}"}})", dir.Join(tc.database)));
    EXPECT_FALSE(out.result);
    EXPECT_EQ(ErrorText(out), tc.error);
  }
  // The passing case created app.db, which the saved connection then writes into.
  EXPECT_TRUE(std::filesystem::exists(dir.Join("app.db")));

  Exec(*s, conn, "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)");
  // The listing holds just the new table, with its kind.
  EXPECT_EQ(WriteJson(Ok(*s, "tables", fmt::format(R"({{"id":"{}","schema":"main"}})", conn))),
            R"([{"name":"notes","type":"table"}])");
  // Deleting removes only the saved entry; later calls naming that id fail with "connection not
  // found".
  Ok(*s, "delete", fmt::format(R"({{"id":"{}"}})", conn));
  EXPECT_EQ(WriteJson(Ok(*s, "connections", "")), "[]");
  auto gone = s->Call(Context::Background(), "tables", fmt::format(R"({{"id":"{}"}})", conn));
  EXPECT_EQ(ErrorText(gone), "connection not found");
  EXPECT_TRUE(std::filesystem::exists(dir.Join("app.db")));  // the database file is the user's

  // The saved list outlives the service.
  std::string kept = SaveFile(*s, "kept.db");
  // Destroying the service and opening another over the same folder reads the saved list back;
  // app.db's entry was deleted, so kept.db's is the first.
  s.reset();
  auto again = Open();
  EXPECT_EQ(Ok(*again, "connections", "")[0]["id"], kept);
}

TEST_F(SqliteEngineTest, CallsRunEndToEnd) {
  auto s = Open();
  std::string conn = SaveFile(*s, "shop.db");
  Exec(*s, conn,
       "CREATE TABLE items(id INTEGER PRIMARY KEY, code TEXT NOT NULL, price NUMERIC);"
       "INSERT INTO items VALUES (1, 'a', 2.5), (2, 'b', NULL)");
  // Builds the payload from the saved id plus any extra fields, e.g. id(R"("schema":"main")")
  // gives {"id":"<conn>","schema":"main"}.
  auto id = [&](std::string rest) {
    return fmt::format(R"({{"id":"{}"{}}})", conn, rest.empty() ? "" : "," + rest);
  };
  struct Case {
    const char* method;
    std::string payload;
    const char* result;
  };
  // The update finds row 2 by all of its original values and sets code to a 23-digit integer,
  // beyond what a 64-bit integer holds; the one-change batch answers 1.
  const Case cases[] = {
      {"schemas", id(""), R"(["main"])"},
      {"tables", id(R"("schema":"main")"), R"([{"name":"items","type":"table"}])"},
      {"applyChanges",
       id(R"("changes":[{"key":"k1","kind":"update","schema":"main","table":"items",)"
          R"("original":{"id":2,"code":"b","price":null},"values":{"code":12345678901234567890123}}])"),
       "1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.payload);
    EXPECT_EQ(WriteJson(Ok(*s, tc.method, tc.payload)), tc.result);
  }
  // The twenty-three digits went in as their text.
  auto rows = Ok(*s, "query",
                 id(R"("sql":"SELECT id, code, price FROM items ORDER BY id","pageSize":100)"));
  // Row 2's code reads back as the exact digit string, and its NULL price stays null.
  EXPECT_EQ(WriteJson(rows["rows"]), R"([[1,"a",2.5],[2,"12345678901234567890123",null]])");
  auto preview = Ok(*s, "previewChanges",
                    id(R"("changes":[{"key":"k1","kind":"insert","schema":"main","table":"items",)"
                       R"("values":{"id":3,"price":0.10000000000000000001}}])"));
  ASSERT_EQ(preview.size(), 1u);
  // 0.10000000000000000001 has 21 significant digits, more than a double keeps, yet the preview
  // text holds them all.
  EXPECT_THAT(preview[0]["preview"].get<std::string>(), HasSubstr("0.10000000000000000001"));

  auto columns = Ok(*s, "columns", id(R"("schema":"main","table":"items")"));
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c["name"]);
  // Columns come back in the order the CREATE TABLE declared them.
  EXPECT_THAT(names, ElementsAre("id", "code", "price"));
  EXPECT_EQ(Ok(*s, "tableInfo", id(R"("schema":"main","table":"items")"))["columns"].size(), 3u);

  // A statement by statement failure in a transaction rolls the whole batch back.
  auto failed = s->Call(Context::Background(), "applyChanges",
                        id(R"("changes":[{"key":"k1","kind":"insert","schema":"main",)"
                           R"("table":"items","values":{"id":9,"code":"x"}},)"
                           R"({"key":"k2","kind":"insert","schema":"main","table":"items",)"
                           R"("values":{"id":1,"code":"dup"}}])"));
  // The second insert reuses id 1, which already exists, so the batch fails with SQLite's UNIQUE
  // error.
  EXPECT_THAT(ErrorText(failed), HasSubstr("UNIQUE"));
  // No row with id 9 is left, so the first insert of the failed batch was undone too.
  EXPECT_EQ(
      WriteJson(Ok(*s, "query",
                   id(R"("sql":"SELECT count(*) FROM items WHERE id=9","pageSize":100)"))["rows"]),
      "[[0]]");
}

TEST_F(SqliteEngineTest, AThousandRowPageStreams) {
  auto s = Open();
  std::string conn = SaveFile(*s, "rows.db");
  // The recursive CTE counts x from 1 to 1500 and inserts each as id x with name "name-x".
  Exec(*s, conn,
       "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT);"
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1500) "
       "INSERT INTO t SELECT x, 'name-' || x FROM c");
  struct Case {
    const char* name;
    OrderedJson req;
    int64_t total;
    bool has_more;
    int64_t first_id;
  };
  // Pages are numbered from 0, so page 1 of size 1000 starts at id 1001; browsing reports the
  // table's 1500 rows as total, while raw SQL text reports -1.
  const Case cases[] = {
      {"browse, first page",
       {{"id", conn}, {"schema", "main"}, {"table", "t"}, {"pageSize", 1000}},
       1500,
       true,
       1},
      {"browse, last page",
       {{"id", conn}, {"schema", "main"}, {"table", "t"}, {"page", 1}, {"pageSize", 1000}},
       1500,
       false,
       1001},
      {"SQL text",
       {{"id", conn}, {"sql", "SELECT id, name FROM t ORDER BY id"}, {"pageSize", 1000}},
       -1,
       true,
       1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OrderedJson j = Stream(*s, tc.req);
    ASSERT_TRUE(j.is_object()) << j.dump();
    EXPECT_FALSE(j.contains("error")) << j["error"];
    const auto& rows = j["result"]["rows"];
    std::size_t n = rows.size();
    // A page is full when more rows follow or it starts at id 1; the last page holds ids 1001 to
    // 1500, which is 500 rows.
    EXPECT_EQ(n, tc.has_more || tc.first_id == 1 ? 1000u : 500u);
    EXPECT_EQ(rows[0][0], tc.first_id);
    // The last row's name follows from the first id and the row count: 1 + 1000 - 1 gives
    // "name-1000", and 1001 + 500 - 1 gives "name-1500".
    EXPECT_EQ(rows[n - 1][1], "name-" + std::to_string(tc.first_id + int64_t(n) - 1));
    EXPECT_EQ(j["result"]["total"], tc.total);
    EXPECT_EQ(j["result"]["hasMore"], tc.has_more);
    EXPECT_EQ(j["version"], int64_t(n) + 2);  // the columns, each row, the end
  }
}

TEST_F(SqliteEngineTest, TheSampleAnswersItsFiguresThroughTheEngine) {
  // The variable is set for this test's scope only; with it the service answers the id "sample"
  // without any saved connection.
  ScopedEnv on("TESSARY_SAMPLE", "1");
  auto s = Open();
  struct Case {
    const char* sql;
    const char* rows;
  };
  // The status counts 7530 + 2509 + 2509 sum to the 12548 customers, and the active_customers view
  // counts the 7530 active ones.
  const Case cases[] = {
      {"SELECT count(*) FROM customers", "[[12548]]"},
      {"SELECT status, count(*) FROM customers GROUP BY status ORDER BY status",
       R"([["active",7530],["inactive",2509],["trial",2509]])"},
      {"SELECT count(*) FROM active_customers", "[[7530]]"},
      {"SELECT count(*) FROM orders", "[[240]]"},
      {"SELECT name, price, stock FROM products ORDER BY id",
       R"([["Workspace Pro",29,500],["Workspace Team",79,200]])"},
      {"SELECT event FROM events", R"([["signed_in"]])"},
      {"SELECT id, plan, country, revenue FROM customers WHERE id = 1",
       R"([[1,"Pro","United States",1.37]])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    auto r =
        Ok(*s, "query", OrderedJson{{"id", "sample"}, {"sql", tc.sql}, {"pageSize", 100}}.dump());
    EXPECT_EQ(WriteJson(r["rows"]), tc.rows);
  }
  auto tables = Ok(*s, "tables", R"({"id":"sample","schema":"main"})");
  std::vector<std::string> names;
  for (const auto& t : tables)
    names.push_back(t["name"].get<std::string>() + ":" + t["type"].get<std::string>());
  EXPECT_THAT(names,
              ::testing::UnorderedElementsAre("customers:table", "orders:table", "products:table",
                                              "events:table", "active_customers:view"));
  // Page 125 of size 100 starts after 12500 rows, so 12548 - 12500 leaves 48 rows and nothing
  // more.
  OrderedJson page = Stream(*s, {{"id", "sample"},
                                 {"schema", "main"},
                                 {"table", "customers"},
                                 {"pageSize", 100},
                                 {"page", 125}});
  EXPECT_EQ(page["result"]["total"], 12548);
  EXPECT_EQ(page["result"]["rows"].size(), 48u);
  EXPECT_EQ(page["result"]["hasMore"], false);
}

// Queries and streams running on many threads while the connection is disconnected either
// finish, end as cancelled or are refused as disconnected; after reconnecting they run again.
TEST_F(SqliteEngineTest, QueriesWhileDisconnectingFailCleanly) {
  auto s = Open();
  std::string conn = SaveFile(*s, "busy.db");
  // Fills t with ids 1 to 20000 for the queries to work through.
  Exec(*s, conn,
       "CREATE TABLE t(id INTEGER PRIMARY KEY);"
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
       "INSERT INTO t SELECT x FROM c");
  // The self-join counts 199 × 199 = 39601 pairs on each call.
  const std::string query = OrderedJson{
      {"id", conn},
      {"sql", "SELECT count(*) FROM t a, t b WHERE a.id < 200 AND b.id < 200"},
      {"pageSize", 100}}.dump();
  const std::string stream = OrderedJson{
      {"id", conn},
      {"sql", "SELECT id FROM t ORDER BY id"},
      {"stream", true},
      {"pageSize", 1000}}.dump();
  std::atomic<bool> disconnected{false};
  std::atomic<int> refused{0};
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> unexpected;
  std::vector<std::thread> workers;
  // Eight workers of 40 calls each make 320 calls; odd-numbered workers start streams of 1000-row
  // pages and even-numbered ones run the counting query.
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        // Read before the call starts, so a call that saw the flag set began after the disconnect
        // had returned and must not succeed.
        bool was_disconnected = disconnected;
        auto out = s->Call(Context::Background(), "query", w % 2 ? stream : query);
        // Wakes the main thread, which waits on this counter before disconnecting.
        answered.fetch_add(1);
        answered.notify_all();
        std::string err = ErrorText(out);
        // Refusals are counted and skipped; any other error must be the cancellation, and all
        // findings go into the list under the mutex.
        if (err == "connection is disconnected; reconnect to continue") {
          ++refused;
          continue;
        }
        std::lock_guard l(mu);
        if (!err.empty() && err != kCanceled.Message()) unexpected.push_back(err);
        if (err.empty() && was_disconnected) unexpected.push_back("ran while disconnected");
      }
    });
  }
  // Disconnect once calls are running, with most of them still to come.
  for (int n = answered.load(); n < 8; n = answered.load()) answered.wait(n);
  Ok(*s, "disconnect", OrderedJson{{"id", conn}}.dump());
  // Set only after disconnect returned, so any worker that later reads true started its call after
  // the disconnect.
  disconnected = true;
  for (auto& t : workers) t.join();
  EXPECT_THAT(unexpected, ::testing::IsEmpty());
  EXPECT_GT(refused, 0);
  // After reconnecting, the full count of 20000 shows the rows intact and queries running again.
  Ok(*s, "reconnect", OrderedJson{{"id", conn}}.dump());
  EXPECT_EQ(
      WriteJson(Ok(*s, "query",
                   OrderedJson{{"id", conn}, {"sql", "SELECT count(*) FROM t"}, {"pageSize", 100}}
                       .dump())["rows"]),
      "[[20000]]");
}

// Read mode runs with the connection's writes switched off, on every kind of connection, and
// the pooled connection is writable again for the next execution.
TEST_F(SqliteEngineTest, ReadModeRunsQueryOnlyAndLeavesThePoolWritable) {
  auto s = Open();
  const std::string admin = SaveFile(*s, "canary.db");
  Exec(*s, admin, "CREATE TABLE written(n int)");
  // Saves another connection to the same canary.db with one extra setting, so all kinds share the
  // one table.
  auto save = [&](const std::string& name, const char* key, const OrderedJson& value) {
    OrderedJson conn{{"name", name}, {"driver", "sqlite"}, {"database", dir.Join("canary.db")}};
    conn[key] = value;
    return Ok(*s, "save", conn.dump())["id"].get<std::string>();
  };
  // Gives the raw answer so a test can check the error as well as the rows.
  auto query = [&](const std::string& id, const std::string& sql, bool execute) {
    return s->Call(
        Context::Background(), "query",
        OrderedJson{{"id", id}, {"sql", sql}, {"execute", execute}, {"pageSize", 100}}.dump());
  };
  struct Kind {
    const char* name;
    std::string id;
  } kinds[] = {
      {"ordinary", admin},
      {"readOnly", save("read-only", "readOnly", true)},
      {"locked", save("production", "environment", "production")},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // Six rounds per kind, each with execute false: query_only reads as 1, and an INSERT with
    // RETURNING, which would yield rows, is refused.
    for (int i = 0; i < 6; ++i) {
      auto on = query(k.id, "SELECT query_only FROM pragma_query_only", false);
      ASSERT_FALSE(on.error) << ErrorText(on);
      EXPECT_EQ((*on.result)["rows"][0][0], 1);
      // A read that fails is reset as well.
      EXPECT_TRUE(query(k.id, "INSERT INTO written VALUES (1) RETURNING n", false).error);
    }
    // The table stays empty, so none of the refused inserts wrote anything.
    auto n = query(k.id, "SELECT count(*) FROM written", false);
    ASSERT_FALSE(n.error) << ErrorText(n);
    EXPECT_EQ((*n.result)["rows"][0][0], 0);
  }
  // The pooled connections that the reads used take writes again.
  for (int i = 0; i < 6; ++i) Exec(*s, admin, "INSERT INTO written VALUES (1)");
  auto n = query(admin, "SELECT count(*) FROM written", false);
  ASSERT_FALSE(n.error) << ErrorText(n);
  EXPECT_EQ((*n.result)["rows"][0][0], 6);
}

}  // namespace
}  // namespace tessary::database

namespace tessary::database {
namespace {

TEST_F(SqliteEngineTest, TheStashRestoresWhatWritesReplaced) {
  auto s = Open();
  const std::string id = SaveFile(*s, "stash.db");
  // The table mixes a blob, numerics, text and space-separated timestamps, NULLs and a boolean so
  // the stash suite restores each kind; bulk is a second table for larger writes.
  testing::StashCases(
      *s, clock, id,
      {.schema = "main",
       .table = "items",
       .create = "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, data BLOB, "
                 "amount NUMERIC, at TEXT, note TEXT, flag BOOLEAN); INSERT INTO items(id, name, "
                 "data, amount, at, note, "
                 "flag) VALUES (1, 'one', X'00ff275c', 12.5, '2024-01-02T03:04:05Z', 'n1', 0), "
                 "(2, 'two', X'00ff275c', -3, '2024-02-03 04:05:06', NULL, 1), (3, 'three', "
                 "X'', 0.25, NULL, 'n3', NULL)",
       .insert_columns = R"(("id", "name", "data", "amount", "at", "note", "flag"))",
       .bulk = "bulk",
       .create_bulk = "CREATE TABLE bulk(n INTEGER, label TEXT)"})
      .Run();
}

// SQLite reads statement text up to a NUL: text holding one is refused whole, on every road.
TEST_F(SqliteEngineTest, SqlTextHoldingANulRunsNoneOfIt) {
  auto s = Open();
  const std::string id = SaveFile(*s, "nul.db");
  Exec(*s, id, "CREATE TABLE e1(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO e1 VALUES (1, 'a')");
  Exec(*s, id, "INSERT INTO e1 VALUES (2, 'b')");
  // Each text is valid up to its NUL; were that part alone run, the DELETE would remove both rows
  // and the count would ignore the WHERE.
  const std::string del = std::string("DELETE FROM e1 ") + '\0' + "WHERE id = 1";
  const std::string read = std::string("SELECT count(*) FROM e1 ") + '\0' + "WHERE id = 1";
  struct Case {
    const char* road;
    std::string sql;
    bool execute, stash, stream;
  };
  const Case cases[] = {
      {"executed", del, true, false, false},
      {"executed with the stash on", del, true, true, false},
      {"read", read, false, false, false},
      {"read as a stream", read, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    // The stash setting changes per case, so only the second case executes with the stash on.
    Ok(*s, "saveSettings", OrderedJson{{"stashEnabled", c.stash}, {"stashMinutes", 5}}.dump());
    const OrderedJson req = {{"id", id}, {"sql", c.sql}, {"execute", c.execute}, {"pageSize", 100}};
    std::string error;
    // A stream's error arrives in the last poll's "error" field; the other roads report it as the
    // call's error text.
    if (c.stream) {
      OrderedJson last = Stream(*s, req);
      error = last.value("error", "");
    } else {
      error = ErrorText(s->Call(Context::Background(), "query", WriteJson(req)));
    }
    EXPECT_THAT(error, HasSubstr("statement text holding a NUL character cannot be sent"));
    auto left =
        Ok(*s, "query",
           OrderedJson{{"id", id}, {"sql", "SELECT count(*) FROM e1"}, {"pageSize", 1}}.dump());
    // Both rows remain after every case, so no part of the text ran.
    EXPECT_EQ(WriteJson(left["rows"]), "[[2]]");
  }
}

TEST_F(SqliteEngineTest, FarDatesShowAsSqlite3ShowsThemAndTheirRowsStayEditable) {
  auto s = Open();
  const std::string id = SaveFile(*s, "far.db");
  testing::RunFarTimeCases(*s, id, "sqlite", "main", [&](const std::string& sql) {
    // The SQL goes inside single quotes in a shell command for sqlite3, and the CLI's trailing
    // newline is dropped before comparing.
    std::string out = RunCommand("sqlite3 " + dir.Join("far.db") + " '" + sql + "'");
    if (out.ends_with('\n')) out.pop_back();
    return out;
  });
}

TEST_F(SqliteEngineTest, HostileValuesSurviveBrowseEditsExportsAndTheStash) {
  auto s = Open();
  const std::string id = SaveFile(*s, "hostile.db");
  // Writes the script to cli.sql and feeds it to sqlite3 in batch mode, without headers and with
  // '|' between columns.
  auto sqlite3 = [&](const std::string& file, const std::string& script) {
    dir.Write("cli.sql", script);
    return RunCommand("sqlite3 -batch -noheader -separator '|' '" + dir.Join(file) + "' < '" +
                      dir.Join("cli.sql") + "'");
  };
  int copies = 0;
  RunHostileValues(
      *s,
      {.engine = "sqlite",
       .id = id,
       .schema = "main",
       .cli = [&](const std::string& sql) { return SplitCliRows(sqlite3("hostile.db", sql), '|'); },
       .replay =
           [&](const std::string& script, const std::string& sql) {
             // Each replay builds a new database file, copy1.db, copy2.db and so on, so replays
             // share no state.
             const std::string copy = "copy" + std::to_string(++copies) + ".db";
             sqlite3(copy, script);
             return SplitCliRows(sqlite3(copy, sql), '|');
           },
       .run = [&](const std::string& script) { sqlite3("hostile.db", script); }});
}

}  // namespace
}  // namespace tessary::database

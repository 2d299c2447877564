// The service over the real DuckDB engine, on database files in a fresh folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/database/far_times_engine_test.h"
#include "internal/database/hostile_values_test.h"
#include "internal/database/stash_engine_test.h"
#include "internal/database/testing_test.h"
#include "internal/drivers/duckdb/duckdb.h"

namespace tessary::database {
namespace {

using namespace testing;

// Each test gets a Service over a registry that holds the DuckDB driver alone, in the fixture's
// folder, with a fake clock the stash cases can move.
class DuckdbEngineTest : public ServiceTest {
 public:
  void SetUp() override {
    ServiceTest::SetUp();
    // The registry is made anew after the base SetUp, so no driver registered by one test is seen
    // by the next.
    engines = std::make_unique<driver::Registry>();
    engines->Register(drivers::duckdb::MakeSpec());
  }
  // Builds a Service over the folder, the vault, this registry and the clock. On failure it
  // records a non-fatal expectation with the error text and returns null. A second Open over the
  // same folder reads the connections the first one saved.
  std::unique_ptr<Service> Open() {
    auto s = Service::New(dir.path(), vault, ServiceOptions{engines.get(), &clock});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // Runs one method with a background context and records a non-fatal failure naming the method
  // and payload. Returns the result, or an empty OrderedJson when the call gave none, so a failed
  // call still lets the test go on to its later checks.
  OrderedJson Ok(Service& s, std::string_view method, const std::string& payload) {
    auto out = s.Call(Context::Background(), method, payload);
    EXPECT_FALSE(out.error) << method << " " << payload << ": " << ErrorText(out);
    return out.result ? *out.result : OrderedJson();
  }
  // Gives the members of a connection object without its braces, for callers to wrap in "{" and
  // "}". For example, Conn("app.duckdb") gives "name":"app.duckdb","driver":"duckdb","database":
  // followed by dir.Join("app.duckdb").
  std::string Conn(const std::string& file) {
    return fmt::format(R"("name":"{}","driver":"duckdb","database":"{}")", file, dir.Join(file));
  }
  // Passed by address to every Service, so it outlives them all; the stash cases advance it.
  FakeClock clock;
};

TEST_F(DuckdbEngineTest, TestsOpenTheFileAndShareTheOpenInstance) {
  auto s = Open();
  // A file that is not there yet is made by opening it, as saving and opening it would.
  auto fresh = s->Call(Context::Background(), "test", "{" + Conn("new.duckdb") + "}");
  EXPECT_FALSE(fresh.error) << ErrorText(fresh);
  EXPECT_TRUE(std::filesystem::exists(dir.Join("new.duckdb")));
  // A missing parent folder is not created: the call fails, and its error text names the folder.
  auto folder = s->Call(Context::Background(), "test", "{" + Conn("no-folder/new.duckdb") + "}");
  EXPECT_THAT(ErrorText(folder), ::testing::HasSubstr("no-folder"));

  // save answers with the new connection's id, which the later calls address it by.
  std::string id = Ok(*s, "save", "{" + Conn("app.duckdb") + "}")["id"].get<std::string>();
  Ok(*s, "query",
     OrderedJson{{"id", id},
                 {"sql", "CREATE TABLE kept(i INTEGER); INSERT INTO kept VALUES (7)"},
                 {"execute", true},
                 {"pageSize", 100}}
         .dump());
  // A test of the same file while the saved connection is open joins its instance.
  auto tested = s->Call(Context::Background(), "test", "{" + Conn("app.duckdb") + "}");
  EXPECT_FALSE(tested.error) << ErrorText(tested);
  // CHECKPOINT has DuckDB write its log into the database file, so the service reopened below
  // reads the table from the file itself.
  Ok(*s, "query",
     OrderedJson{{"id", id}, {"sql", "CHECKPOINT"}, {"execute", true}, {"pageSize", 100}}.dump());
  EXPECT_EQ(WriteJson(Ok(*s, "tables", fmt::format(R"({{"id":"{}","schema":"main"}})", id))),
            R"([{"name":"kept","type":"BASE TABLE"}])");
  // Dropping the service closes its open instance before the same file is opened again.
  s.reset();

  // The id saved by the first service still names the connection here, so saved connections
  // outlive the service that made them.
  auto again = Open();
  auto rows = Ok(*again, "query",
                 OrderedJson{{"id", id}, {"sql", "SELECT i FROM kept"}, {"pageSize", 100}}.dump());
  EXPECT_EQ(WriteJson(rows["rows"]), "[[7]]");
}

TEST_F(DuckdbEngineTest, RoutinesAreListedAndSavedWhileEditingIsUnlocked) {
  auto s = Open();
  std::string id = Ok(*s, "save", "{" + Conn("macros.duckdb") + "}")["id"].get<std::string>();
  Ok(*s, "query",
     OrderedJson{{"id", id},
                 {"sql", "CREATE MACRO twice(a) AS a * 2"},
                 {"execute", true},
                 {"pageSize", 100}}
         .dump());
  auto list = Ok(*s, "routines", OrderedJson{{"id", id}, {"schema", "main"}}.dump());
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  // OrderedJson keeps its keys in insertion order, so collecting them this way lets ElementsAre
  // check their order as well as their names.
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ::testing::ElementsAre("id", "name", "kind", "arguments", "definition", "complete"));
  // The definition is the macro's body as DuckDB prints it, not the statement that created it.
  EXPECT_EQ(list[0]["definition"], "(a * 2)");

  // routineId and original come straight from the listing; the new definition is a whole CREATE
  // MACRO statement with a new body.
  const std::string save = OrderedJson{{"id", id},
                                       {"schema", "main"},
                                       {"routineId", list[0]["id"]},
                                       {"original", list[0]["definition"]},
                                       {"definition", "CREATE MACRO twice(a) AS a * 3"}}
                               .dump();
  // Turning edit mode off explicitly locks the connection, so saveRoutine is refused with
  // RequireEdit's message before anything runs.
  Ok(*s, "editMode", OrderedJson{{"id", id}, {"enabled", false}}.dump());
  EXPECT_EQ(ErrorText(s->Call(Context::Background(), "saveRoutine", save)),
            "connection is locked (No-Edit); unlock it before executing changes");
  Ok(*s, "editMode", OrderedJson{{"id", id}, {"enabled", true}}.dump());
  Ok(*s, "saveRoutine", save);
  auto rows = Ok(*s, "query",
                 OrderedJson{{"id", id}, {"sql", "SELECT twice(2)"}, {"pageSize", 100}}.dump());
  // twice(2) gives 6 only if the new body, a * 3, replaced the old one, which gave 4.
  EXPECT_EQ(WriteJson(rows["rows"]), "[[6]]");
  // The listed id named the old body: saving it again is refused.
  EXPECT_EQ(ErrorText(s->Call(Context::Background(), "saveRoutine", save)),
            "routine no longer exists; reload the function list");
}

TEST_F(DuckdbEngineTest, TheStashRestoresWhatWritesReplaced) {
  auto s = Open();
  const std::string id = Ok(*s, "save", "{" + Conn("stash.duckdb") + "}")["id"].get<std::string>();
  // The rows cover bytes, including an empty blob, a DECIMAL(12,4), a timestamp with microseconds,
  // NULLs in several columns and booleans, so the restoring statements must bring each kind back.
  testing::StashCases(
      *s, clock, id,
      {.schema = "main",
       .table = "items",
       .create = "CREATE TABLE items(id INTEGER PRIMARY KEY, name VARCHAR NOT NULL, data BLOB, "
                 "amount DECIMAL(12,4), seen TIMESTAMP, note VARCHAR, flag BOOLEAN); INSERT INTO "
                 "items VALUES (1, 'one', from_hex('00ff275c'), 12.5, '2024-01-02 "
                 "03:04:05.123456', 'n1', false), (2, 'two', from_hex('00ff275c'), -3, "
                 "'2024-02-03 04:05:06', NULL, true), (3, 'three', from_hex(''), 0.25, NULL, "
                 "'n3', NULL)",
       .insert_columns = R"(("id", "name", "data", "amount", "seen", "note", "flag"))",
       .bulk = "bulk",
       .create_bulk = "CREATE TABLE bulk(n INTEGER, label VARCHAR)"})
      .Run();
}

// DuckDB's own text of a value is its cast to VARCHAR (the library has no client here).
TEST_F(DuckdbEngineTest, FarDatesShowAsDuckdbWritesThemAndTheirRowsStayEditable) {
  auto s = Open();
  const std::string id = Ok(*s, "save", "{" + Conn("far.duckdb") + "}")["id"].get<std::string>();
  // The callback turns the case's query into one that selects DuckDB's own VARCHAR cast with the
  // same FROM tail. For example, "SELECT v FROM t" becomes "SELECT CAST(v AS VARCHAR) FROM t".
  // Only the first cell of the first row is read, hence a page size of 1.
  testing::RunFarTimeCases(*s, id, "duckdb", "main", [&](const std::string& sql) {
    const std::string cast = "SELECT CAST(v AS VARCHAR)" + sql.substr(sql.find(" FROM "));
    auto r = Ok(*s, "query",
                OrderedJson{{"id", id}, {"schema", "main"}, {"sql", cast}, {"pageSize", 1}}.dump());
    return r["rows"][0][0].get<std::string>();
  });
}

// A table of lists and structs holding markup, line feeds, quotes, bytes and nulls.
constexpr const char* kNestedTable =
    "CREATE TABLE n(id INTEGER PRIMARY KEY, l VARCHAR[], b BLOB[], "
    "s STRUCT(t VARCHAR, b BLOB, n INTEGER[]), ls STRUCT(k VARCHAR, v VARCHAR[][])[]); "
    "INSERT INTO n VALUES (1, ['<&>', 'x' || chr(10) || 'y', 'it''s \"q\" \\', NULL, ''], "
    "['\\x00\\xFF'::BLOB, ''::BLOB, NULL], "
    "{'t': '<&>' || chr(10), 'b': '\\x00\\xFF'::BLOB, 'n': [1, NULL]}, "
    "[{'k': 'a''b' || chr(10), 'v': [['<&>'], []]}, NULL]), (2, [], [], NULL, [])";
// Each nested column is compared as the hex of its VARCHAR cast, so a line feed, a quote or a NUL
// byte that changed on the way would show as different hex, not vanish in JSON transport. Rows are
// ordered by id so the two tables line up.
constexpr const char* kNestedDump =
    "SELECT id, hex(CAST(l AS VARCHAR)), hex(CAST(b AS VARCHAR)), hex(CAST(s AS VARCHAR)), "
    "hex(CAST(ls AS VARCHAR)) FROM n ORDER BY id";

// DuckDB has no client program here: its own text of each value (what its shell prints) is read
// through the library, and exports replay through it into a new file.
// Lists and structs export as DuckDB's own literals, which a replay reads back byte for byte;
// JSON text would come back with its escapes, its line feeds lost and its bytes as text.
TEST_F(DuckdbEngineTest, NestedValuesReplayFromAnSqlExport) {
  auto s = Open();
  const std::string from = Ok(*s, "save", "{" + Conn("nested.duckdb") + "}")["id"];
  const std::string to = Ok(*s, "save", "{" + Conn("nested-copy.duckdb") + "}")["id"];
  // execute marks statements that change data; the page size is well above the table's two rows.
  auto run = [&](const std::string& conn, const std::string& sql, bool execute) {
    return Ok(*s, "query",
              WriteJson(OrderedJson{
                  {"id", conn}, {"sql", sql}, {"execute", execute}, {"pageSize", 1000}}));
  };
  run(from, kNestedTable, true);
  const std::string dump = kNestedDump;
  ExportRequest r;
  r.req.id = from;
  r.req.schema = "main";
  r.req.table = "n";
  r.format = "sql";
  // The script both makes the table and fills it, since the copy's file starts empty and is then
  // read from table n.
  r.structure = r.data = true;
  auto job = RunExport(*s, r);
  ASSERT_EQ(job.state, "completed") << job.error;
  // The whole saved script runs as one executed query against the empty copy.
  run(to, SavedExport(*s, job.id), true);
  const OrderedJson want = run(from, dump, false)["rows"];
  // Guards the comparison: two empty results would otherwise match.
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(WriteJson(run(to, dump, false)["rows"]), WriteJson(want));
}

// A grid edit writes lists and structs as they were read: row 2 takes row 1's values and then
// reads as row 1 does.
TEST_F(DuckdbEngineTest, NestedValuesWrittenByAGridEditReadBackExactly) {
  auto s = Open();
  const std::string id = Ok(*s, "save", "{" + Conn("nested-edit.duckdb") + "}")["id"];
  auto run = [&](const std::string& sql, bool execute) {
    return Ok(
        *s, "query",
        WriteJson(OrderedJson{{"id", id}, {"sql", sql}, {"execute", execute}, {"pageSize", 1000}}));
  };
  run(kNestedTable, true);
  // The connection is unlocked explicitly before applyChanges, which needs edit mode.
  Ok(*s, "editMode", WriteJson(OrderedJson{{"id", id}, {"enabled", true}}));
  // Browsing by schema and table, with no SQL, gives the columns and rows as the grid reads them,
  // which are the values the edit then writes back.
  auto browse =
      Ok(*s, "query",
         WriteJson(OrderedJson{{"id", id}, {"schema", "main"}, {"table", "n"}, {"pageSize", 10}}));
  ASSERT_EQ(browse["rows"].size(), 2u);
  // Turns the positional rows into objects keyed by column name, the form applyChanges takes for
  // original and values.
  OrderedJson first = OrderedJson::object(), second = OrderedJson::object();
  for (size_t k = 0; k < browse["columns"].size(); ++k) {
    const std::string name = browse["columns"][k]["name"];
    first[name] = browse["rows"][0][k];
    second[name] = browse["rows"][1][k];
  }
  // The values are row 1's cells without id, so row 2 keeps its key, and original (row 2 as read)
  // picks the row to update.
  OrderedJson values = first;
  values.erase("id");
  Ok(*s, "applyChanges",
     WriteJson(OrderedJson{{"id", id},
                           {"changes", OrderedJson::array({{{"key", "u"},
                                                            {"kind", "update"},
                                                            {"schema", "main"},
                                                            {"table", "n"},
                                                            {"original", second},
                                                            {"values", values}}})}}));
  const OrderedJson rows = run(kNestedDump, false)["rows"];
  ASSERT_EQ(rows.size(), 2u);
  // Starts from column 1: id differs between the rows by design.
  for (size_t k = 1; k < rows[0].size(); ++k) EXPECT_EQ(rows[1][k], rows[0][k]) << k;
}

TEST_F(DuckdbEngineTest, HostileValuesSurviveBrowseEditsExportsAndTheStash) {
  auto s = Open();
  const std::string id =
      Ok(*s, "save", "{" + Conn("hostile.duckdb") + "}")["id"].get<std::string>();
  // Cells become text the way a shell would print them: strings as they are, every other value as
  // its JSON text. This gives the CliRows the hostile cases compare against.
  auto rows = [&](const std::string& conn, const std::string& sql) {
    auto r =
        Ok(*s, "query", WriteJson(OrderedJson{{"id", conn}, {"sql", sql}, {"pageSize", 1000}}));
    CliRows out;
    for (const auto& row : r["rows"]) {
      std::vector<std::string> cells;
      for (const auto& cell : row)
        cells.push_back(cell.is_string() ? cell.get<std::string>() : WriteJson(cell));
      out.push_back(std::move(cells));
    }
    return out;
  };
  // Each replay gets a fresh file: copy1.duckdb, then copy2.duckdb, and so on.
  int copies = 0;
  RunHostileValues(
      *s, {.engine = "duckdb",
           .id = id,
           .schema = "main",
           .cli = [&](const std::string& sql) { return rows(id, sql); },
           .replay =
               [&](const std::string& script, const std::string& sql) {
                 const std::string file = "copy" + std::to_string(++copies) + ".duckdb";
                 const std::string copy =
                     Ok(*s, "save", "{" + Conn(file) + "}")["id"].get<std::string>();
                 // The copy is unlocked explicitly before the export script runs against it.
                 Ok(*s, "editMode", WriteJson(OrderedJson{{"id", copy}, {"enabled", true}}));
                 Ok(*s, "query",
                    WriteJson(OrderedJson{
                        {"id", copy}, {"sql", script}, {"execute", true}, {"pageSize", 100}}));
                 return rows(copy, sql);
               }});
}

}  // namespace
}  // namespace tessary::database

// The ClickHouse engine on the ClickHouse 18.16 test server: registration and client settings,
// the statements newer servers get (by their text), the catalog, browsing and SQL text through
// the shared session, streaming, processes and cancelling, and change batches as mutations.
#include "internal/drivers/clickhouse/clickhouse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/ids.h"
#include "internal/drivers/sqlbase/engine_cases_testing.h"
#include "internal/drivers/sqlbase/server_engine_testing.h"
#include "internal/drivers/sqlbase/sqltext.h"

namespace tessary::drivers::clickhouse {
namespace {

using namespace std::chrono_literals;
using driver::Change;
using driver::ChangeRequest;

// An unset variable reads as "", which SetUp uses to tell that the test server was not started.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Needs no server: checks the registry entry and how a connection maps to client options.
TEST(Registration, SpecAndClientOptions) {
  const driver::Spec spec = MakeSpec();
  EXPECT_EQ(spec.id, "clickhouse");
  EXPECT_EQ(spec.name, "ClickHouse");
  EXPECT_EQ(spec.default_port, 9000);
  EXPECT_TRUE(spec.capabilities.sql);
  EXPECT_FALSE(spec.capabilities.local || spec.capabilities.transactions ||
               spec.capabilities.documents || spec.capabilities.keys || spec.capabilities.backup);

  driver::Connection conn;
  // An IPv6 literal checks that the address is bracketed while host stays bare.
  conn.host = "::1";
  conn.port = 9440;
  conn.username = "u";
  conn.password = "p";
  conn.database = "d";
  conn.ssl = "verify-full";
  conn.server_name = "ch.example";
  auto o = ClientOptions(conn);
  EXPECT_EQ(o.address, "[::1]:9440");
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.user, "u");
  EXPECT_EQ(o.database, "d");
  ASSERT_TRUE(o.tls);
  EXPECT_EQ(o.tls->server_name, "ch.example");
  EXPECT_TRUE(o.tls->verify);
  EXPECT_EQ(o.dial_timeout, 8s);
  EXPECT_EQ(o.read_timeout, 30s);
  // require keeps TLS on without verifying the name, and an empty ssl turns TLS off altogether.
  conn.ssl = "require";
  EXPECT_FALSE(ClientOptions(conn).tls->verify);
  conn.ssl = "";
  EXPECT_FALSE(ClientOptions(conn).tls);
}

// Checks both ends of the version range. The newest server gets the full statements, compared by
// their text.
TEST(Statements, NewerServersGetTheFullStatements) {
  platform::clickhouse::ServerInfo newer{.major = 25, .minor = 3};
  const ServerStatements s = StatementsFor(newer);
  EXPECT_EQ(s.columns,
            "SELECT name, type, if(startsWith(type,'Nullable('),'YES','NO'), default_expression, "
            "false FROM system.columns WHERE database=? AND table=? ORDER BY position");
  EXPECT_EQ(s.processes,
            "SELECT query_id,user,current_database,query,elapsed FROM system.processes WHERE "
            "query_id != ?");
  EXPECT_TRUE(s.mutations_sync);
  EXPECT_TRUE(s.rename_column);
  EXPECT_TRUE(s.skipping_index_list);
  EXPECT_TRUE(s.bool_type);

  // 18.16 is the test server's version, so these reduced statements and false flags are what the
  // server tests below exercise.
  const ServerStatements old = StatementsFor({.major = 18, .minor = 16});
  EXPECT_EQ(old.columns.find("position"), std::string::npos);
  EXPECT_EQ(old.processes.find("current_database"), std::string::npos);
  EXPECT_FALSE(old.mutations_sync);
  EXPECT_FALSE(old.rename_column);
  EXPECT_FALSE(old.skipping_index_list);
  EXPECT_FALSE(old.bool_type);
}

// Pure text checks of the mutation rewrite and the column type statement.
TEST(Statements, MutationsAndTypeChanges) {
  Change update;
  update.kind = "update";
  update.schema = "s";
  update.table = "t";
  EXPECT_EQ(MutationSQL("UPDATE `s`.`t` SET `a` = ? WHERE `b` = ?", update, true),
            "ALTER TABLE `s`.`t` UPDATE `a` = ? WHERE `b` = ? SETTINGS mutations_sync = 2");
  Change del = update;
  del.kind = "delete";
  // The final ";" is dropped before the setting is appended, so the setting ends the statement.
  EXPECT_EQ(MutationSQL("DELETE FROM `s`.`t` WHERE `b` = 1;", del, true),
            "ALTER TABLE `s`.`t` DELETE WHERE `b` = 1 SETTINGS mutations_sync = 2");
  // A server without the setting runs (and previews) the bare mutation.
  EXPECT_EQ(MutationSQL("DELETE FROM `s`.`t` WHERE `b` = 1;", del, false),
            "ALTER TABLE `s`.`t` DELETE WHERE `b` = 1");

  driver::Column col;
  col.name = "c";
  // Each accepted type is written into the statement unchanged, with any Nullable wrapper.
  for (std::string type : {"Nullable(UInt32)", "DateTime", "String", "Bool", "UUID"}) {
    auto st = ColumnTypeStatement("`s`.`t`", type, col);
    ASSERT_TRUE(st) << type;
    EXPECT_EQ(*st, "ALTER TABLE `s`.`t` MODIFY COLUMN `c` " + type);
  }
  // Wrapped, parameterised, lowercase and cut-off types are all refused with the same message.
  for (std::string type : {"Decimal(10,2)", "LowCardinality(String)", "string", "DateTime64(3)",
                           "Nullable(", "Array(String)"}) {
    auto st = ColumnTypeStatement("`s`.`t`", type, col);
    ASSERT_FALSE(st) << type;
    EXPECT_EQ(st.error().Message(),
              "unsupported type; use the SQL editor for complex ClickHouse types");
  }
}

// The ClickHouse test server as the shared server fixture finds it.
class ClickHouseServerTest : public ::testing::Test {
 protected:
  // Outside CI a missing server skips the suite; under CI, where CI is set in the environment, it
  // fails the suite instead.
  void SetUp() override {
    if (Env("TESSARY_TEST_CLICKHOUSE_PORT").empty()) {
      if (std::getenv("CI")) FAIL() << "the ClickHouse test server is not running";
      GTEST_SKIP() << "start tests/servers/clickhouse.sh and export its variables";
    }
    // atoi gives 0 for text that is not a number, which leaves a port that nothing answers on.
    server_ = {.host = Env("TESSARY_TEST_CLICKHOUSE_HOST"),
               .user = Env("TESSARY_TEST_CLICKHOUSE_USER"),
               .password = Env("TESSARY_TEST_CLICKHOUSE_PASSWORD"),
               .database = Env("TESSARY_TEST_CLICKHOUSE_DATABASE"),
               .port = std::atoi(Env("TESSARY_TEST_CLICKHOUSE_PORT").c_str())};
  }

  struct Server {
    std::string host, user, password, database;
    int port = 0;
  };
  Server server_;
};

// Tells the shared server fixture which dialect and opener to use, and which statements create and
// drop a database.
struct EngineTraits {
  static constexpr std::string_view kDialect = "clickhouse";
  static constexpr auto Open = clickhouse::Open;
  static std::string Create(const std::string& quoted) { return "CREATE DATABASE " + quoted; }
  static std::string Drop(const std::string& quoted) { return "DROP DATABASE IF EXISTS " + quoted; }
};

class Engine : public sqlbase::testing::ServerEngineTest<ClickHouseServerTest, EngineTraits> {
 protected:
  // A browse request for one table in the test's database, 100 rows per page.
  driver::Request Table(std::string table) const {
    driver::Request req = Of(std::move(table));
    req.page_size = 100;
    return req;
  }
  // Runs SQL text through the session and fails the test with the script and the error when it
  // does not succeed.
  void Run(const std::string& script) {
    auto r = s->Query(Context::Background(), Sql(script, true, 1));
    ASSERT_TRUE(r) << script << ": " << r.error().Message();
  }
  // The rows of a query as JSON text. A failure is recorded, and the empty string returned then
  // matches no expected value.
  std::string Rows(const std::string& query) {
    auto r = s->Query(Context::Background(), Sql(query));
    EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error().Message());
    return r ? sqlbase::testing::RowsJson(*r) : "";
  }

  // A row change for one table; most tests use the table "rows".
  Change Make(std::string key, std::string kind, OrderedJson original, OrderedJson values,
              std::string table = "rows") const {
    return RowChange(std::move(key), std::move(kind), std::move(original), std::move(values),
                     std::move(table));
  }
  // A stored row as the page has it (the first, where the condition matches several).
  OrderedJson Original(const std::string& where, const std::string& table = "rows") {
    return FirstRow("SELECT * FROM " + table + " WHERE " + where, false);
  }
};

// Shared cases with standard UPDATE and DELETE, primary keys and transactions turned off, since
// this engine uses mutations and reports no keys.
TEST_F(Engine, SharedEngineCases) {
  driver::Request base;
  base.id = "c1";
  base.schema = schema;
  sqlbase::testing::RunEngineCases(
      *s, "clickhouse", base,
      {.create_people = "CREATE TABLE people (id Int64, name String, age Nullable(Int64), city "
                        "Nullable(String)) ENGINE = MergeTree ORDER BY id",
       .standard_updates = false,
       .primary_keys = false,
       .transactions = false});
}

// Databases, tables, columns and the creation text, read from the test server.
TEST_F(Engine, Catalog) {
  Run("CREATE TABLE base (id UInt32, label Nullable(String), at DateTime DEFAULT now()) ENGINE = "
      "MergeTree ORDER BY id;"
      "CREATE VIEW plain_view AS SELECT id FROM base;"
      "CREATE MATERIALIZED VIEW mat_view ENGINE = Memory AS SELECT id FROM base");
  auto schemas = s->Schemas(Context::Background());
  ASSERT_TRUE(schemas) << schemas.error().Message();
  EXPECT_NE(std::find(schemas->begin(), schemas->end(), "system"), schemas->end());
  EXPECT_NE(std::find(schemas->begin(), schemas->end(), schema), schemas->end());

  auto tables = s->Tables(Context::Background(), Table(""));
  ASSERT_TRUE(tables) << tables.error().Message();
  std::string listed;
  for (const auto& t : *tables) {
    // Names starting with ".inner" are skipped; they are the hidden tables that back materialized
    // views.
    if (!t.name.starts_with(".inner")) listed += t.name + ":" + t.type + " ";
  }
  // The materialized view is listed as TABLE, because only the View engine maps to VIEW.
  EXPECT_EQ(listed, "base:TABLE mat_view:TABLE plain_view:VIEW ");
  // No schema named: the connection's database.
  {
    // A session opened in the test's database answers requests that name no schema.
    auto own = OpenWith(ConnectionInSchema());
    ASSERT_TRUE(own);
    auto unnamed = own->Tables(Context::Background(), driver::Request{.id = "c1"});
    ASSERT_TRUE(unnamed) << unnamed.error().Message();
    EXPECT_EQ(unnamed->size(), tables->size());
    auto columns =
        own->Columns(Context::Background(), driver::Request{.id = "c1", .table = "base"});
    ASSERT_TRUE(columns) << columns.error().Message();
    EXPECT_FALSE(columns->empty());
    EXPECT_TRUE(own->Close(Context::Background()));
  }
  // A database that does not exist gives an empty list rather than an error.
  driver::Request empty = Table("");
  empty.schema = "no_such_database_here";
  auto none = s->Tables(Context::Background(), empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto columns = s->Columns(Context::Background(), Table("base"));
  ASSERT_TRUE(columns) << columns.error().Message();
  ASSERT_EQ(columns->size(), 3u);
  EXPECT_EQ((*columns)[0].name, "id");
  EXPECT_FALSE((*columns)[0].nullable);
  // A column without a default reads as the empty string. A column with a default reads as its
  // expression text, such as now().
  EXPECT_EQ((*columns)[0].default_value, "");
  EXPECT_EQ((*columns)[1].type, "Nullable(String)");
  EXPECT_TRUE((*columns)[1].nullable);
  EXPECT_EQ((*columns)[2].default_value, "now()");
  for (const auto& c : *columns) EXPECT_FALSE(c.primary || c.auto_increment) << c.name;

  auto info = s->TableInfo(Context::Background(), Table("base"));
  ASSERT_TRUE(info) << info.error().Message();
  // The creation text names the table in the test's database and ends with exactly one ";".
  EXPECT_TRUE(info->creation.starts_with("CREATE TABLE " + schema + ".base")) << info->creation;
  EXPECT_TRUE(info->creation.ends_with(";") && !info->creation.ends_with(";;"));
  EXPECT_TRUE(info->references.empty());
  auto missing = s->TableInfo(Context::Background(), Table("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "table not found");
}

// The typed values read back from SQL text, a filtered browse, and a million rows streamed.
TEST_F(Engine, SqlTextStreamsAndBrowsesEveryType) {
  Run("CREATE TABLE typed (id UInt64, t DateTime('Asia/Tokyo'), n Nullable(Decimal(10, 2)), e "
      "Enum8('a' = 1, 'b' = 2), arr Array(String)) ENGINE = MergeTree ORDER BY id;"
      "INSERT INTO typed VALUES (1, '2024-07-01 12:00:00', 1.5, 'b', ['p', 'q'])");
  // The zoned DateTime comes with its zone's offset, the decimal keeps its scale of two, the enum
  // comes as its label and the array as a JSON array.
  EXPECT_EQ(Rows("SELECT * FROM typed"),
            "[[1,\"2024-07-01T12:00:00+09:00\",1.50,\"b\",[\"p\",\"q\"]]]");
  driver::Request browse = Table("typed");
  // Filters on an enum and on a zoned date-time column, compared by the server, leave the one
  // inserted row.
  browse.filters = {{"e", "=", "b"}, {"t", ">=", "2024-07-01 00:00:00"}};
  auto page = s->Query(Context::Background(), browse);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->total, 1);

  // A million rows streamed, counted as they come.
  int64_t count = 0;
  // Checks that the session offers the PageStreamer ability, although the plain Stream call below
  // is the one tested.
  auto* streamer = dynamic_cast<driver::PageStreamer*>(s.get());
  ASSERT_TRUE(streamer);
  auto st = s->Stream(Context::Background(),
                      Sql("SELECT number, toString(number), toDateTime(number) FROM "
                          "numbers(1000000)"),
                      [&](const std::vector<driver::Column>& cols, const Row& row) {
                        // The first call carries the columns with a null row and is not counted,
                        // so count equals the rows of numbers(1000000).
                        if (row) ++count;
                        EXPECT_EQ(cols.size(), 3u);
                        return Status();
                      });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(count, 1000000);
}

// The session's own listing is left out, another running query is found, and cancelling it stops
// it.
TEST_F(Engine, ProcessesListOthersAndCancelStopsThem) {
  auto bogus = Connection();
  bogus.port = 1;  // nothing listens: the request must not reach a server
  auto offline = OpenWith(bogus);
  driver::Request cancel;
  cancel.id = "c1";
  // An empty request id is refused without a connection, even though nothing listens on port 1.
  auto refused = offline->CancelProcess(Context::Background(), cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "query ID is required");

  // The random hex marker is turned into a decimal number placed in the slow query's text, so the
  // listing can pick out exactly this query.
  const std::string marker = RandomHex(6);
  // The slow query runs in its own thread on the same session and is expected to fail once it is
  // cancelled.
  std::thread slow([&] {
    auto r = s->Query(Context::Background(),
                      Sql("SELECT count() FROM numbers(99999999999999) WHERE number != " +
                          std::to_string(std::stoull(marker, nullptr, 16))));
    EXPECT_FALSE(r);
  });
  std::string id;
  // Polls every 5 ms, for at most 30 seconds, until the slow query shows up in the listing.
  for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
       SteadyClock::now() < until && id.empty();) {
    auto list = s->Processes(Context::Background(), Table(""));
    ASSERT_TRUE(list) << list.error().Message();
    for (const auto& p : *list) {
      // The listing's own query never appears, because its query id is excluded.
      EXPECT_EQ(p.query.find("system.processes"), std::string::npos) << "the listing itself";
      if (p.query.find(std::to_string(std::stoull(marker, nullptr, 16))) != std::string::npos) {
        id = p.id;
        EXPECT_EQ(p.source, "database");
        EXPECT_EQ(p.state, "running");
        EXPECT_TRUE(p.can_cancel);
        EXPECT_EQ(p.connection_id, "c1");
        EXPECT_EQ(p.user, Env("TESSARY_TEST_CLICKHOUSE_USER"));
        // The start time is derived from elapsed seconds, so it can never be later than now.
        EXPECT_LE(p.started_at.instant, NowUnixNanos());
      }
    }
    if (id.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(id.empty());
  cancel.request_id = id;
  // Cancels by the id that the listing gave. The join then waits for the slow query to return its
  // failure.
  auto stopped = s->CancelProcess(Context::Background(), cancel);
  EXPECT_TRUE(stopped) << stopped.error().Message();
  slow.join();
}

// Updates and deletes run as mutations, each checked first to match exactly one row, with partial
// commits reported.
TEST_F(Engine, ChangesRunAsCheckedMutations) {
  Run("CREATE TABLE rows (id UInt32, name String, at DateTime, n Nullable(Float64)) ENGINE = "
      "MergeTree ORDER BY id;"
      "INSERT INTO rows VALUES (1, 'one', '2024-01-02 03:04:05', NULL), (2, 'two', "
      "'2105-12-31 23:59:59', 0.5), (3, 'twin', '2024-01-03 00:00:00', 1), (3, 'twin', "
      "'2024-01-03 00:00:00', 1)");
  // The two rows with id 3 are exact twins, so no condition on their values can tell them apart.
  ASSERT_EQ(Rows("SELECT count() FROM rows"), "[[4]]");
  // The preview: mutations with literals; inserts as the shared session writes them.
  auto preview = Preview({Make("u", "update", Original("id = 1"), {{"name", "uno"}}),
                          Make("i", "insert", {}, {{"id", MakeNumberText("9")}, {"name", "x"}})});
  // The preview runs nothing, so the count of four rows still holds afterwards.
  ASSERT_TRUE(preview) << preview.error().Message();
  ASSERT_EQ(preview->size(), 2u);
  // Each original value is cast to its column type. The date-time goes through
  // parseDateTimeBestEffort, NULL is matched with IS NULL, and no SETTINGS clause appears because
  // 18.16 lacks mutations_sync.
  EXPECT_EQ((*preview)[0].preview,
            "ALTER TABLE `" + schema +
                "`.`rows` UPDATE `name` = 'uno' WHERE `id` = CAST(1 AS UInt32) AND `name` = "
                "CAST('one' AS String) AND `at` = parseDateTimeBestEffort('2024-01-02T03:04:05Z') "
                "AND `n` IS NULL;");
  EXPECT_EQ((*preview)[1].preview,
            "INSERT INTO `" + schema + "`.`rows` (`id`, `name`) VALUES (9, 'x');");

  // Two equal rows: nothing runs.
  auto twins = Apply({Make("t", "update", Original("id = 3"), {{"name", "x"}})});
  // The check counts 2 matching rows, so the update never runs.
  ASSERT_FALSE(twins);
  EXPECT_EQ(twins.error().Message(), "rows: expected one matching row, found 2");
  auto partial = driver::AsPartialCommit(twins.error());
  ASSERT_TRUE(partial);
  // A failure on the batch's first change still comes as a partial commit, with no keys completed.
  EXPECT_TRUE(partial->completed_keys.empty());

  // An insert and an update (of a row with a date-time) run; the delete of a row that is gone
  // ends the batch.
  OrderedJson gone = Original("id = 2");
  // Changing only the id makes the original match no stored row, so the delete's check counts 0.
  gone["id"] = MakeNumberText("77");
  auto batch = Apply({Make("i", "insert", {}, {{"id", MakeNumberText("4")}, {"name", "four"}}),
                      Make("u", "update", Original("id = 1"), {{"name", "uno"}}),
                      Make("d", "delete", gone, {})});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().Message(), "rows: expected one matching row, found 0");
  partial = driver::AsPartialCommit(batch.error());
  ASSERT_TRUE(partial);
  // The insert and the update committed before the delete failed, and both stay in the table.
  EXPECT_EQ(partial->completed_keys, (std::vector<std::string>{"i", "u"}));
  EXPECT_EQ(partial->affected, 2);
  EXPECT_EQ(Rows("SELECT id, name FROM rows WHERE id IN (1, 4) ORDER BY id"),
            "[[1,\"uno\"],[4,\"four\"]]");

  // A delete of a row with the server's last date-time, and a failing statement reported with
  // its table.
  auto deleted = Apply({Make("d", "delete", Original("id = 2"), {})});
  // The stored date-time in the year 2105 still matches its row exactly.
  ASSERT_TRUE(deleted) << deleted.error().Message();
  // Only that row: the others, whose n is null or differs, stay.
  EXPECT_EQ(Rows("SELECT id FROM rows ORDER BY id"), "[[1],[3],[3],[4]]");
  // Arrays, tuples and decimals of the original row match as the server reads them.
  Run("CREATE TABLE lists (id UInt32, tags Array(String), pair Tuple(UInt8, String), total "
      "Decimal(20, 2)) ENGINE = MergeTree ORDER BY id");
  // The doubled quote puts a single quote inside an array element, so the original row holds a
  // quote the match must keep.
  Run("INSERT INTO lists VALUES (1, ['a', 'it''s'], (1, 'x'), 12.25), (2, [], (2, 'y'), 1)");
  for (const char* id : {"1", "2"}) {
    SCOPED_TRACE(id);
    // The original rows hold an array with a quote, an empty array, a tuple and a decimal. Each
    // must match its row as the server reads it back.
    auto listed = Apply({Make("u", "update", Original(std::string("id = ") + id, "lists"),
                              {{"total", MakeNumberText("3.5")}}, "lists")});
    ASSERT_TRUE(listed) << listed.error().Message();
  }
  EXPECT_EQ(Rows("SELECT id, toString(total) FROM lists ORDER BY id"),
            R"([[1,"3.50"],[2,"3.50"]])");

  // The statement itself fails at the server. Its message is prefixed with the table, and the
  // server's error is kept as the cause.
  auto bad = Apply({Make("u", "update", Original("id = 1"), {{"at", "not a time"}})});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("rows: ")) << bad.error().Message();
  EXPECT_TRUE(bad.error().Cause().has_value());
}

// Rows holding NaN, the infinities and decimals wider than a double are found by what they hold:
// an edit of another column matches each one row and keeps the values as stored, and a delete
// removes each.
TEST_F(Engine, RowsOfNonFiniteFloatsAndWideDecimalsAreFound) {
  // Rows holding NaN, both infinities, NULL and Decimal(38, 10) values at the edge of that
  // precision.
  Run("CREATE TABLE odd (id UInt32, note String, f Float64, g Float32, n Nullable(Float64), d "
      "Decimal(38, 10), e Nullable(Decimal(38, 10))) ENGINE = MergeTree ORDER BY id;"
      "INSERT INTO odd VALUES (1, 'a', nan, nan, nan, '0', NULL), (2, 'a', inf, inf, inf, "
      "'9999999999999999999999999999.9999999999', '-1234567890123456789.0123456789'), (3, 'a', "
      "-inf, -inf, -inf, '-9999999999999999999999999999.9999999999', '0.0000000001'), (4, 'a', "
      "0.1, 0.1, NULL, '12345678901234567.8901234567', '1')");
  const std::string dump =
      "SELECT id, note, toString(f), toString(g), toString(n), toString(d), toString(e) FROM odd "
      "ORDER BY id";
  const std::string before = Rows(dump);
  std::vector<Change> edits, deletes;
  for (const char* id : {"1", "2", "3", "4"}) {
    OrderedJson original = Original(std::string("id = ") + id, "odd");
    edits.push_back(Make(std::string("u") + id, "update", original, {{"note", "b"}}, "odd"));
    // The deletes run after the edits, so their originals carry the edited note "b".
    original["note"] = "b";
    deletes.push_back(Make(std::string("d") + id, "delete", original, {}, "odd"));
  }
  auto preview = Preview({edits[0], edits[1]});
  ASSERT_TRUE(preview) << preview.error().Message();
  // NaN is matched with isNaN, a nullable column through ifNull so NULL does not match, and
  // decimals through a text literal cast to the full scale.
  EXPECT_THAT((*preview)[0].preview,
              ::testing::HasSubstr(
                  "WHERE `id` = CAST(1 AS UInt32) AND `note` = CAST('a' AS "
                  "String) AND isNaN(`f`) AND isNaN(`g`) AND "
                  "ifNull(isNaN(`n`), 0) AND `d` = CAST('0.0000000000' AS Decimal(38, 10))"));
  EXPECT_THAT((*preview)[1].preview,
              ::testing::HasSubstr("`d` = CAST('9999999999999999999999999999.9999999999' AS "
                                   "Decimal(38, 10))"));
  auto edited = Apply(edits);
  ASSERT_TRUE(edited) << edited.error().Message();
  std::string after = before;
  // Each ,"a", becomes ,"b",; at + 2 skips the comma and the opening quote to land on the letter.
  for (std::size_t at; (at = after.find(",\"a\",")) != std::string::npos;) after[at + 2] = 'b';
  EXPECT_EQ(Rows(dump), after);
  auto deleted = Apply(deletes);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  // Every delete matched its own row, so the table ends empty.
  EXPECT_EQ(Rows("SELECT count() FROM odd"), "[[0]]");
}

// Column type changes, refusals tied to the version, a refused index list, and a table rename.
TEST_F(Engine, StructureChanges) {
  Run("CREATE TABLE rows (id UInt32, n UInt16) ENGINE = MergeTree ORDER BY id");
  // The original carries the column's name and current type; values carries the new type under
  // "name".
  auto type = Apply({Make("c", "column_type", {{"name", "n"}, {"type", "UInt16"}},
                          {{"name", "Nullable(UInt32)"}})});
  ASSERT_TRUE(type) << type.error().Message();
  EXPECT_EQ(
      Rows("SELECT type FROM system.columns WHERE database = '" + schema + "' AND name = 'n'"),
      "[[\"Nullable(UInt32)\"]]");
  // Unsupported types are refused while the preview is built, before anything runs.
  auto refused = Preview({Make("c", "column_type", {{"name", "n"}}, {{"name", "Decimal(10,2)"}})});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "unsupported type; use the SQL editor for complex ClickHouse types");
  // Both forms are in the simple list but need 21.12, so the 18.16 server refuses them with the
  // version message.
  for (const char* bool_type : {"Bool", "Nullable(Bool)"}) {
    auto lacking = Preview({Make("c", "column_type", {{"name", "n"}}, {{"name", bool_type}})});
    ASSERT_FALSE(lacking) << bool_type;
    EXPECT_EQ(lacking.error().Message(), "the Bool type needs ClickHouse 21.12 or later");
  }
  auto rename = Preview({Make("r", "rename_column", {{"name", "n"}}, {{"name", "m"}})});
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().Message(), "renaming a column needs ClickHouse 20.4 or later");
  auto* indexer = dynamic_cast<driver::Indexer*>(s.get());
  ASSERT_TRUE(indexer);
  // The index list is refused by version before any query reaches the server.
  auto indexes = indexer->Indexes(Context::Background(), Table("rows"));
  ASSERT_FALSE(indexes);
  EXPECT_EQ(indexes.error().Message(),
            "listing data-skipping indexes needs ClickHouse 20.10 or later");
  // Renaming a table has no version gate, so it runs on 18.16.
  auto moved = Apply({Make("t", "rename_table", {}, {{"name", "renamed"}})});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(Rows("SELECT name FROM system.tables WHERE database = '" + schema + "'"),
            "[[\"renamed\"]]");
}

// 18.16 fails a statement it cannot parse before it reads the rest of the request: every later
// request on the pool still gets its own answer, whatever kind it is.
TEST_F(Engine, EveryRequestAfterAFailedOneGetsItsOwnAnswer) {
  Run("CREATE TABLE seq (id UInt32, label String) ENGINE = MergeTree ORDER BY id");
  // The typo runs once as a plain query and once streamed, since the two ways read the server's
  // answer differently.
  for (const bool typo_streamed : {false, true}) {
    SCOPED_TRACE(typo_streamed ? "typo streamed" : "typo queried");
    // Requests without a schema: nothing runs before each statement on its connection.
    auto own = OpenWith(ConnectionInSchema());
    ASSERT_TRUE(own);
    auto* streamer = dynamic_cast<driver::PageStreamer*>(own.get());
    ASSERT_TRUE(streamer);
    // Runs SQL text either as a query page or streamed page by page, and returns the rows as JSON
    // text either way.
    auto query = [&](const std::string& sql, bool stream) -> tessary::Result<std::string> {
      driver::Request req = Sql(sql, false, 10);
      req.schema = "";
      if (!stream) return sqlbase::testing::RowsJson(TRY(own->Query(Context::Background(), req)));
      OrderedJson rows = OrderedJson::array();
      TRY(streamer->StreamPage(Context::Background(), req,
                               [&](const std::vector<driver::Column>&, const Row& row) {
                                 if (row) rows.push_back(driver::RowToJson(row));
                                 return Status();
                               }));
      return WriteJson(rows);
    };
    // i % 5 rotates through kinds of request: 0 and 1 are selects (1 streamed), 2 lists databases,
    // 3 lists tables, 4 lists columns. i == 3 replaces the first tables case with the typo.
    for (int i = 1; i <= 20; ++i) {
      SCOPED_TRACE(i);
      const driver::Request none{.id = "c1"};
      if (i == 3) {
        auto typo = query("selec 1", typo_streamed);
        ASSERT_FALSE(typo);
        EXPECT_NE(typo.error().Message().find("Syntax error"), std::string::npos)
            << typo.error().Message();
        continue;
      }
      switch (i % 5) {
        case 0:
        case 1: {
          auto rows = query("SELECT " + std::to_string(i) + " AS n", i % 5 == 1);
          ASSERT_TRUE(rows) << rows.error().Message();
          EXPECT_EQ(*rows, "[[" + std::to_string(i) + "]]");
          break;
        }
        case 2: {
          auto schemas = own->Schemas(Context::Background());
          ASSERT_TRUE(schemas) << schemas.error().Message();
          // Other suites add and drop databases meanwhile: the answer is a database list that
          // holds this test's own, never another request's rows.
          EXPECT_NE(std::find(schemas->begin(), schemas->end(), "system"), schemas->end());
          EXPECT_NE(std::find(schemas->begin(), schemas->end(), schema), schemas->end());
          // seq is a table name; seeing it in a database list would mean the answer of another
          // request arrived here.
          EXPECT_EQ(std::find(schemas->begin(), schemas->end(), "seq"), schemas->end());
          break;
        }
        case 3: {
          auto tables = own->Tables(Context::Background(), none);
          ASSERT_TRUE(tables) << tables.error().Message();
          ASSERT_EQ(tables->size(), 1u);
          EXPECT_EQ(tables->front().name, "seq");
          break;
        }
        case 4: {
          driver::Request req = none;
          req.table = "seq";
          auto columns = own->Columns(Context::Background(), req);
          ASSERT_TRUE(columns) << columns.error().Message();
          ASSERT_EQ(columns->size(), 2u);
          EXPECT_EQ((*columns)[1].name, "label");
          break;
        }
      }
    }
    EXPECT_TRUE(own->Close(Context::Background()));
  }
}

// A read's switch of database travels with it and is undone with the connection's next
// statement: a switch that fails answers with its error, never with the rows of the database
// before; SQL executed without a schema afterwards runs in the connection's own database, and a
// browse page that comes back empty still counts.
TEST_F(Engine, SwitchedDatabasesNeverMisdirectAStatement) {
  // The connection's own database, as the fixture read it from the environment.
  const std::string home = server_.database;
  Run("CREATE TABLE here (id UInt32) ENGINE = MergeTree ORDER BY id; INSERT INTO here VALUES (7)");

  // A read that names a missing database fails with the server's error rather than returning rows
  // from another database.
  auto missing = s->Query(Context::Background(), [&] {
    auto req = Sql("SELECT count() FROM here");
    req.schema = schema + "_missing";
    return req;
  }());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("doesn't exist"), std::string::npos)
      << missing.error().Message();
  // The next read, in the real schema, runs in that database and sees its one row.
  EXPECT_EQ(Rows("SELECT currentDatabase(), count() FROM here"), "[[\"" + schema + "\",1]]");

  // Executed without a schema right after a read that switched: the connection's own database.
  const std::string made = "made_" + RandomHex(6);
  auto req = Sql("CREATE TABLE " + made + " (x UInt8) ENGINE = Memory", true, 1);
  req.schema = "";
  auto executed = s->Query(Context::Background(), req);
  ASSERT_TRUE(executed) << executed.error().Message();
  // The table made without a schema landed in the connection's own database, not in the schema of
  // the read before it.
  EXPECT_EQ(Rows("SELECT database FROM system.tables WHERE name = '" + made + "'"),
            "[[\"" + home + "\"]]");
  auto drop = Sql("DROP TABLE " + sqlbase::Quote("clickhouse", made), true, 1);
  // The drop names the home database, since the table was made there.
  drop.schema = home;
  ASSERT_TRUE(s->Query(Context::Background(), drop));

  driver::Request none = Table("here");
  // The filter matches nothing, yet the page still carries a total of 0 and the table's one
  // column.
  none.filters = {{.column = "id", .op = ">", .value = "100"}};
  auto empty = s->Query(Context::Background(), none);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->total, 0);
  EXPECT_TRUE(empty->rows.empty());
  ASSERT_EQ(empty->columns.size(), 1u);
  EXPECT_EQ(empty->columns[0].name, "id");
}

// A query that ended in an error or a cancel on our side has also ended on the server.
TEST_F(Engine, AFailedLongQueryIsGoneFromTheServer) {
  // A random number in the query text identifies this query in system.processes.
  const std::string marker = std::to_string(std::stoull(RandomHex(6), nullptr, 16));
  auto listed = [&] {
    auto rows = Rows("SELECT count() FROM system.processes WHERE query LIKE '%" + marker +
                     "%' AND query NOT LIKE '%system.processes%'");
    return rows != "[[0]]";
  };
  // The 500 ms deadline ends the query on the client side with a deadline error.
  auto ctx = Context::Background().WithTimeout(500ms);
  auto r =
      s->Query(ctx, Sql("SELECT count() FROM numbers(99999999999999) WHERE number != " + marker));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDeadlineExceeded(r.error())) << r.error().Message();
  bool gone = false;
  // Polls for up to 30 seconds until the server no longer lists the query; a query that keeps
  // running fails the test.
  for (const auto until = SteadyClock::now() + 30s; SteadyClock::now() < until && !gone;) {
    gone = !listed();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the query still runs on the server";
}

// Reads run with readonly = 2: the user's own SETTINGS clause applies, writes and a change of
// readonly itself are refused.
TEST_F(Engine, ReadsKeepTheirOwnSettingsButCannotWrite) {
  Run("CREATE TABLE kept (id UInt32) ENGINE = MergeTree ORDER BY id");
  // The user's own SETTINGS clause is accepted on a read, and the rows come back in order.
  EXPECT_EQ(Rows("SELECT number FROM numbers(3) SETTINGS max_block_size = 1, max_threads = 1"),
            "[[0],[1],[2]]");
  // Both values of readonly are refused, and the error names readonly.
  for (const char* escape : {"SELECT 1 SETTINGS readonly = 0", "SELECT 1 SETTINGS readonly = 1"}) {
    auto r = s->Query(Context::Background(), Sql(escape));
    ASSERT_FALSE(r) << escape;
    EXPECT_NE(r.error().Message().find("readonly"), std::string::npos) << r.error().Message();
  }
  // The read's connection serves a write afterwards.
  Run("INSERT INTO kept VALUES (1)");
  // The write that used the connection after the reads succeeded, so the table holds one row.
  EXPECT_EQ(Rows("SELECT count() FROM kept"), "[[1]]");
}

// A FixedString that reads as UTF-8 comes as text with its padding; edits commit its bytes.
TEST_F(Engine, FixedStringsReadAsTextAndCommitAsBytes) {
  // One FixedString holds text shorter than its width; the other holds bytes that are not UTF-8.
  Run("CREATE TABLE fixed (id UInt32, f FixedString(3), raw FixedString(2)) ENGINE = MergeTree "
      "ORDER BY id;"
      "INSERT INTO fixed VALUES (1, 'ab', unhex('ff00'))");
  // The padded value comes back as text including its zero byte; the other comes back as a
  // $tessaryBytes object holding its hex.
  EXPECT_EQ(Rows("SELECT f, raw FROM fixed"), R"([["ab\u0000",{"$tessaryBytes":"ff00"}]])");
  auto preview =
      Preview({Make("u", "update", Original("id = 1", "fixed"), {{"f", "xy"}}, "fixed")});
  ASSERT_TRUE(preview) << preview.error().Message();
  // The original FixedString value is matched through its bytes cast back to FixedString(3),
  // padding included.
  EXPECT_NE((*preview)[0].preview.find("`f` = CAST(unhex('616200') AS FixedString(3))"),
            std::string::npos)
      << (*preview)[0].preview;
  auto updated =
      Apply({Make("u", "update", Original("id = 1", "fixed"), {{"f", "xy"}}, "fixed"),
             Make("i", "insert", {}, {{"id", MakeNumberText("2")}, {"f", "c\\x"}}, "fixed")});
  ASSERT_TRUE(updated) << updated.error().Message();
  // Both the updated value and the inserted value, with its backslash, are stored as the bytes
  // given, padded to the column's width.
  EXPECT_EQ(Rows("SELECT id, hex(f) FROM fixed ORDER BY id"), R"([[1,"787900"],[2,"635C78"]])");
}

// A String whose bytes are not UTF-8 comes as those bytes, and rows holding one are found by them:
// an edit of another column, a delete and an insert of such bytes keep them.
TEST_F(Engine, StringsThatAreNotUtf8KeepTheirBytes) {
  // Rows mixing non-UTF-8 bytes, plain text, NULL and the empty string, in a plain and a nullable
  // column.
  Run("CREATE TABLE raw (id UInt32, note String, s String, n Nullable(String)) ENGINE = MergeTree "
      "ORDER BY id;"
      "INSERT INTO raw VALUES (1, 'a', unhex('41FF42'), unhex('C3')), (2, 'a', 'plain', NULL), "
      "(3, 'b', unhex('FE'), '')");
  driver::Request browse = Table("raw");
  browse.filters = {{"note", "=", "a"}};
  auto page = s->Query(Context::Background(), browse);
  ASSERT_TRUE(page) << page.error().Message();
  // Non-UTF-8 cells come as $tessaryBytes objects, while plain text and NULL come as themselves.
  EXPECT_EQ(sqlbase::testing::RowsJson(*page),
            R"([[1,"a",{"$tessaryBytes":"41ff42"},{"$tessaryBytes":"c3"}],[2,"a","plain",null]])");

  // Two edits, a delete and an insert in one batch, each found or written by the exact bytes of
  // its values.
  auto edited =
      Apply({Make("u1", "update", Original("id = 1", "raw"), {{"note", "x"}}, "raw"),
             Make("u2", "update", Original("id = 2", "raw"), {{"note", "y"}}, "raw"),
             Make("d3", "delete", Original("id = 3", "raw"), {}, "raw"),
             Make("i4", "insert", {},
                  {{"id", MakeNumberText("4")}, {"s", OrderedJson{{"$tessaryBytes", "00ff5c27"}}}},
                  "raw")});
  ASSERT_TRUE(edited) << edited.error().Message();
  EXPECT_EQ(Rows("SELECT id, note, hex(s), hex(n) FROM raw ORDER BY id"),
            R"([[1,"x","41FF42","C3"],[2,"y","706C61696E",null],[4,"","00FF5C27",null]])");
}

// The routine abilities exist on this session even though the server has no SQL functions to list.
TEST_F(Engine, RoutinesOfAServerWithoutSqlFunctions) {
  // 18.16 has no SQL user-defined functions: the listing is empty rather than an error, and a
  // save finds nothing to replace.
  auto listed = dynamic_cast<driver::RoutineLister&>(*s).Routines(Context::Background(), Table(""));
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_TRUE(listed->empty());

  // Saving finds no original definition to replace, and gives the message that asks for a reload.
  auto saved = dynamic_cast<driver::RoutineSaver&>(*s).SaveRoutine(
      Context::Background(), {.id = "c1",
                              .schema = schema,
                              .routine_id = "linear",
                              .original = "CREATE FUNCTION linear AS (x) -> x",
                              .definition = "CREATE FUNCTION linear AS (x) -> x + 1"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "routine no longer exists; reload the function list");
}

TEST_F(Engine, TlsConnectionsCheckTheNameTheyAreGiven) {
  ::setenv("SSL_CERT_FILE", Env("TESSARY_TEST_CLICKHOUSE_CA").c_str(), 1);
  auto conn = Connection();
  // The server's TLS port, trusting the CA file named by the environment variable set above.
  conn.port = std::atoi(Env("TESSARY_TEST_CLICKHOUSE_TLS_PORT").c_str());
  conn.ssl = "verify-full";
  conn.server_name = "clickhouse.test";
  auto tls = OpenWith(conn);
  EXPECT_TRUE(tls->Ping(Context::Background()));
  conn.server_name = "";  // 127.0.0.1 is not on the certificate
  auto wrong = OpenWith(conn);
  EXPECT_FALSE(wrong->Ping(Context::Background()));
  conn.ssl = "require";
  auto unchecked = OpenWith(conn);
  // require skips the name check, so the same connection that failed verify-full now answers.
  EXPECT_TRUE(unchecked->Ping(Context::Background()));
}

}  // namespace
}  // namespace tessary::drivers::clickhouse

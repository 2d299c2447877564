// The MySQL engine: registration, connection settings and TLS, the column rebuild of type
// changes from recorded catalog rows of both server kinds, and, against the test server, the
// catalog, the export plan and the server's processes.
#include "internal/drivers/mysql/mysql.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/base/ids.h"
#include "internal/drivers/engines.h"
#include "internal/drivers/mysql/test_util.h"
#include "internal/drivers/sqlbase/frame.h"
#include "internal/platform/sql/sql_test_util.h"

namespace tessary::drivers::mysql {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using driver::Column;
using driver::Request;

// Builds an ordered JSON array from each item's ToJson and writes it out, so the comparisons below
// depend on both item order and key order; an empty list gives "[]", which the unknown-schema
// check relies on.
std::string Json(const auto& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : list) out.push_back(item.ToJson());
  return WriteJson(out);
}

// RegisterEngines must run before driver::Get, because the lookup only finds entries already in
// the registry. The capabilities are compared as parsed JSON, so their key order is checked too.
TEST(Registration, Spec) {
  RegisterEngines();
  auto engine_spec = driver::Get("mysql");
  ASSERT_TRUE(engine_spec) << engine_spec.error().Message();
  EXPECT_EQ(engine_spec->name, "MySQL");
  EXPECT_EQ(engine_spec->default_port, 3306);
  EXPECT_EQ(engine_spec->capabilities.ToJson(),
            OrderedJson::parse(R"j({"sql":true,"local":false,"transactions":true,)j"
                               R"j("documents":false,"keys":false,"backup":true})j"));
}

// Every connection field passes into the client settings unchanged. server_name is carried on its
// own so that TLS can check that name while the host is an address. The 8s connect and 30s read
// timeouts come from ClientOptions itself, not from the connection.
TEST(ClientOptions, CarryTheConnectionAndTheNameTlsChecks) {
  driver::Connection conn;
  conn.host = "127.0.0.1";
  conn.port = 40123;
  conn.username = "u";
  conn.password = "p";
  conn.database = "shop";
  conn.ssl = "verify-full";
  conn.server_name = "db.example";
  auto o = ClientOptions(conn);
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 40123);
  EXPECT_EQ(o.user, "u");
  EXPECT_EQ(o.password, "p");
  EXPECT_EQ(o.database, "shop");
  EXPECT_EQ(o.sslmode, "verify-full");
  EXPECT_EQ(o.server_name, "db.example");
  EXPECT_EQ(o.connect_timeout, 8s);
  EXPECT_EQ(o.read_timeout, 30s);
}

// A column record holding only a name, nullability and default; nullptr means no default. Its type
// is left unset because ColumnTypeStatement takes the new type as a separate argument.
Column Col(std::string name, bool nullable, OrderedJson def = nullptr) {
  Column c;
  c.name = std::move(name);
  c.nullable = nullable;
  c.default_value = std::move(def);
  return c;
}

// Each case compares only the text after the fixed "ALTER TABLE ... MODIFY COLUMN " prefix; a
// refusal is compared as "error: " plus its message.
TEST(ColumnTypeStatement, RestatesTheWholeColumnInEitherServersForm) {
  struct Case {
    const char* name;
    bool mariadb;
    std::string type;
    Column column;
    ColumnDetails details;
    std::string want;  // after "ALTER TABLE `s`.`t` MODIFY COLUMN ", or the error
  };
  // Shared by the first two cases: a text type keeps the character set and collation, while int
  // drops them.
  const ColumnDetails utf8 = {.charset = "utf8mb4", .collation = "utf8mb4_general_ci"};
  // The MySQL cases double quotes and backslashes inside a raw default. The MariaDB cases take the
  // server's quoted form: "'x'" is unquoted and re-quoted, the \n escape becomes a real newline, a
  // backslash is escaped again, and an unquoted NULL means no default. A bare 5 or a function call
  // becomes a parenthesised expression.
  const Case cases[] = {
      {"text keeps its character set", false, "varchar(200)", Col("v", true), utf8,
       "`v` varchar(200) CHARACTER SET `utf8mb4` COLLATE `utf8mb4_general_ci` NULL"},
      {"a number drops it", false, "int", Col("v", true), utf8, "`v` int NULL"},
      {"MySQL literal default and comment",
       false,
       "varchar(20)",
       Col("v", false, "it's"),
       {.comment = "the 'v'"},
       "`v` varchar(20) NOT NULL DEFAULT 'it''s' COMMENT 'the ''v'''"},
      {"MySQL expression default and ON UPDATE",
       false,
       "datetime(3)",
       Col("at", false, "CURRENT_TIMESTAMP(3)"),
       {.extra = "DEFAULT_GENERATED on update CURRENT_TIMESTAMP(3)"},
       "`at` datetime(3) NOT NULL DEFAULT (CURRENT_TIMESTAMP(3)) on update CURRENT_TIMESTAMP(3)"},
      {"MySQL literal with a backslash",
       false,
       "text",
       Col("v", true, "a\\b"),
       {},
       "`v` text NULL DEFAULT 'a\\\\b'"},
      {"auto increment",
       false,
       "bigint",
       Col("id", false),
       {.extra = "auto_increment"},
       "`id` bigint NOT NULL AUTO_INCREMENT"},
      {"MariaDB quoted literal",
       true,
       "varchar(200)",
       Col("v", false, "'x'"),
       {},
       "`v` varchar(200) NOT NULL DEFAULT 'x'"},
      {"MariaDB literal escapes",
       true,
       "varchar(9)",
       Col("v", true, "'it''s a\\\\b\\n'"),
       {},
       "`v` varchar(9) NULL DEFAULT 'it''s a\\\\b\n'"},
      {"MariaDB NULL is no default", true, "bigint", Col("n", true, "NULL"), {}, "`n` bigint NULL"},
      {"MariaDB literal text NULL",
       true,
       "varchar(5)",
       Col("n", true, "'NULL'"),
       {},
       "`n` varchar(5) NULL DEFAULT 'NULL'"},
      {"MariaDB number default",
       true,
       "bigint",
       Col("n", false, "5"),
       {},
       "`n` bigint NOT NULL DEFAULT (5)"},
      {"MariaDB expression default",
       true,
       "datetime(3)",
       Col("at", false, "current_timestamp(3)"),
       {.extra = "on update current_timestamp(3)"},
       "`at` datetime(3) NOT NULL DEFAULT (current_timestamp(3)) on update current_timestamp(3)"},
      {"invisible is named",
       true,
       "bigint",
       Col("h", true, "NULL"),
       {.extra = "INVISIBLE"},
       "`h` bigint NULL /* the column's INVISIBLE attribute is not kept by this rebuild */"},
      {"SRID is named",
       false,
       "blob",
       Col("g", true),
       {.srid = true},
       "`g` blob NULL /* the column's SRID attribute is not kept by this rebuild */"},
      {"generated columns are refused",
       false,
       "int",
       Col("g", true),
       {.generation = "a + 1"},
       "error: generated columns require a reviewed migration in the SQL editor"},
      {"custom types are refused",
       true,
       "geometry",
       Col("g", true),
       {},
       "error: unsupported type; use the SQL editor for custom types"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ColumnTypeStatement("`s`.`t`", c.type, c.column, c.details, c.mariadb);
    // Folding the error into the same string lets a case expect either a statement or a refusal in
    // one field.
    std::string got = st ? *st : "error: " + st.error().Message();
    const std::string prefix = "ALTER TABLE `s`.`t` MODIFY COLUMN ";
    // The prefix is stripped only from successes, so a wrong prefix fails here rather than showing
    // up as a confusing mismatch.
    if (st) {
      ASSERT_TRUE(got.starts_with(prefix)) << got;
      got = got.substr(prefix.size());
    }
    EXPECT_EQ(got, c.want);
  }
}

// MySQL's running flag is an integer.
TEST(ProcessFromRow, ReadsAMysqlListingRow) {
  // 1700000000 seconds at offset 0 is the "2023-11-14T22:13:20Z" expected below; the zero offset
  // is what gives the Z suffix.
  ZonedTime at = {.instant = UnixNanos(std::chrono::seconds(1700000000)), .offset_seconds = 0};
  // Id "42" and user "app" pass straight through, "c9" becomes connectionId, source is always
  // "database", and the integer 0 running flag makes canCancel false.
  auto p = sqlbase::ProcessFromRow(
      {Value::Text("42"), Value::Text("app"), Value::Text(""), Value::Text("Sleep"),
       Value::Text(""), Value::Time(at), Value::Int(0)},
      "c9");
  EXPECT_EQ(p.ToJson(),
            OrderedJson::parse(R"j({"id":"42","connectionId":"c9","source":"database",)j"
                               R"j("query":"","state":"Sleep","user":"app",)j"
                               R"j("database":"","startedAt":"2023-11-14T22:13:20Z",)j"
                               R"j("canCancel":false})j"));
}

// The tests below use the fixture's session s, its schema and server_, and its Connection,
// OpenWith, Exec and Of helpers.
class Engine : public EngineTest {};

// Open dials nothing, so port 1 opens; the failure appears only at Ping, and Close still succeeds.
TEST_F(Engine, OpeningContactsNoServerAndTlsModesHold) {
  // Nothing is contacted before the first statement: a dead port opens fine.
  driver::Connection dead = Connection();
  dead.port = 1;
  auto lazy = Open(Context::Background(), dead);
  ASSERT_TRUE(lazy) << lazy.error().Message();
  EXPECT_FALSE((*lazy)->Ping(Context::Background()));
  EXPECT_TRUE((*lazy)->Close(Context::Background()));

  // An sslmode the client does not accept is refused at Open, before any server is involved.
  driver::Connection odd = Connection();
  odd.ssl = "prefer";
  auto refused = Open(Context::Background(), odd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid sslmode value: \"prefer\"");

  // Sets SSL_CERT_FILE to the test server's CA for this scope only, so that the verify modes can
  // trust its certificate.
  platform::sql::ScopedEnv roots("SSL_CERT_FILE", server_.ca);
  struct Case {
    const char* ssl;
    std::string host, server_name;
    bool plain_server, ok;
  };
  const Case cases[] = {
      {"require", "127.0.0.1", "", false, true},
      {"require", "127.0.0.1", "", true, false},
      {"verify-full", "localhost", "", false, true},
      // A tunnel's local end, checked against the server's own name.
      {"verify-full", "127.0.0.1", "mariadb.test", false, true},
      {"verify-full", "127.0.0.1", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ssl) + " " + c.host + " " + c.server_name);
    driver::Connection conn = Connection();
    conn.ssl = c.ssl;
    conn.host = c.host;
    conn.server_name = c.server_name;
    if (c.plain_server) conn.port = server_.plain_port;
    // Opening always succeeds because no connection is made yet; each case's outcome shows at the
    // first Ping.
    auto session = OpenWith(conn);
    ASSERT_TRUE(session);
    auto st = session->Ping(Context::Background());
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().Message());
    EXPECT_TRUE(session->Close(Context::Background()));
  }
}

TEST_F(Engine, Catalog) {
  Exec(*s,
       "CREATE TABLE parent (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, code VARCHAR(8) NOT "
       "NULL DEFAULT 'x')");
  Exec(*s,
       "CREATE TABLE child (id INT, pid BIGINT UNSIGNED, n DECIMAL(10,2) DEFAULT 1.50, total INT "
       "AS (id * 2) VIRTUAL, PRIMARY KEY (id), FOREIGN KEY (pid) REFERENCES parent(id))");
  Exec(*s, "CREATE VIEW v AS SELECT id FROM parent");
  const Context bg = Context::Background();

  // The schema list includes the system schema as well as the test schema.
  auto schemas = s->Schemas(bg);
  ASSERT_TRUE(schemas) << schemas.error().Message();
  EXPECT_NE(std::find(schemas->begin(), schemas->end(), "information_schema"), schemas->end());
  EXPECT_NE(std::find(schemas->begin(), schemas->end(), schema), schemas->end());

  // Tables come back sorted by name, with the view typed "VIEW".
  auto tables = s->Tables(bg, Of(""));
  ASSERT_TRUE(tables) << tables.error().Message();
  EXPECT_EQ(Json(*tables),
            R"j([{"name":"child","type":"BASE TABLE"},)j"
            R"j({"name":"parent","type":"BASE TABLE"},{"name":"v","type":"VIEW"}])j");
  // No schema named: the connection's database.
  {
    // With no schema in the request, the connection's own database is listed, giving exactly the
    // list from the explicit request.
    auto own = OpenWith(ConnectionInSchema());
    ASSERT_TRUE(own);
    auto unnamed = own->Tables(bg, Request{.id = "c1"});
    ASSERT_TRUE(unnamed) << unnamed.error().Message();
    EXPECT_EQ(Json(*unnamed), Json(*tables));
    EXPECT_TRUE(own->Close(bg));
  }
  // An unknown schema yields an empty list, not an error.
  Request none = Of("");
  none.schema = "t_no_such_schema";
  auto empty = s->Tables(bg, none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(Json(*empty), "[]");

  // The type is the catalog's text ("bigint(20) unsigned"). The autoIncrement key appears only
  // where it is true, and the default "x" arrives unquoted.
  auto columns = s->Columns(bg, Of("parent"));
  ASSERT_TRUE(columns) << columns.error().Message();
  EXPECT_EQ(Json(*columns),
            R"j([{"name":"id","type":"bigint(20) unsigned","nullable":false,"primary":true,)j"
            R"j("autoIncrement":true,"default":null},)j"
            R"j({"name":"code","type":"varchar(8)","nullable":false,"primary":false,)j"
            R"j("default":"x"}])j");

  // The creation statement ends with exactly one semicolon, whether or not the server's text
  // already had one.
  auto info = s->TableInfo(bg, Of("child"));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(info->creation.starts_with("CREATE TABLE `child` (")) << info->creation;
  EXPECT_TRUE(info->creation.ends_with(");") || info->creation.ends_with(";"));
  EXPECT_FALSE(info->creation.ends_with(";;"));
  // One reference per foreign-key column, naming the target schema, table and column.
  EXPECT_EQ(Json(info->references), "[{\"column\":\"pid\",\"table\":\"parent\",\"schema\":\"" +
                                        schema + "\",\"target\":\"id\"}]");
  // A view's creation text is schema-qualified, ends at its source table with a semicolon, and has
  // no references.
  auto view = s->TableInfo(bg, Of("v"));
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_NE(view->creation.find("VIEW `" + schema + "`.`v` AS select"), std::string::npos)
      << view->creation;
  EXPECT_TRUE(view->creation.ends_with("`parent`;")) << view->creation;
  EXPECT_EQ(Json(view->references), "[]");
  auto missing = s->TableInfo(bg, Of("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "table not found");

  // The session also implements ExportPlanner. The virtual column total is left out of the
  // exported data, and only the before-all hook has text.
  auto* planner = dynamic_cast<driver::ExportPlanner*>(s.get());
  ASSERT_NE(planner, nullptr);
  auto plan = planner->PlanExport(bg, Of("child"));
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->omit_columns, std::vector<std::string>{"total"});
  EXPECT_EQ(plan->before_all, "SET NAMES utf8mb4;\n\n");
  EXPECT_EQ(plan->before_structure + plan->after_structure + plan->after_data, "");
}

// A column's default is its value: MariaDB's catalog prints literals quoted and no default as
// NULL, which the column record does not pass on.
TEST_F(Engine, ColumnDefaultsAreTheirValues) {
  // Each column exercises one form of default in the server's catalog.
  Exec(*s,
       "CREATE TABLE defaults (quoted VARCHAR(9) DEFAULT 'x', null_text VARCHAR(9) DEFAULT 'NULL', "
       "null_default INT DEFAULT NULL, none INT, required INT NOT NULL, number INT DEFAULT 5, "
       "expression DATETIME DEFAULT current_timestamp(), escapes VARCHAR(9) DEFAULT 'it''s\\n', "
       "empty VARCHAR(9) DEFAULT '')");
  // Literals, including the text 'NULL' and the empty string, keep their values. DEFAULT NULL, no
  // default and NOT NULL without a default all become null. The number 5 stays text, the
  // expression is passed as written, and escapes are decoded.
  const std::pair<const char*, OrderedJson> want[] = {
      {"quoted", "x"},
      {"null_text", "NULL"},
      {"null_default", nullptr},
      {"none", nullptr},
      {"required", nullptr},
      {"number", "5"},
      {"expression", "current_timestamp()"},
      {"escapes", "it's\n"},
      {"empty", ""},
  };
  auto columns = s->Columns(Context::Background(), Of("defaults"));
  ASSERT_TRUE(columns) << columns.error().Message();
  // The sizes are checked first so that the index loop cannot read past want.
  ASSERT_EQ(columns->size(), std::size(want));
  for (size_t i = 0; i < columns->size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ((*columns)[i].name, want[i].first);
    EXPECT_EQ((*columns)[i].default_value, want[i].second);
  }
}

TEST_F(Engine, ProcessesAndCancelling) {
  const Context bg = Context::Background();
  // Another session whose one connection sleeps in a statement.
  auto other = OpenWith(Connection());
  ASSERT_TRUE(other);
  // A jthread joins when destroyed, so an early ASSERT return still waits for the sleeper to end.
  std::jthread sleeper([&] {
    auto r = other->Query(bg, Sql("SELECT SLEEP(30) /*tessary-sleeper*/"));
    (void)r;  // ended by the cancel below
  });
  std::optional<driver::Process> running;
  // Polls the listing every 5ms for up to 30 seconds until the sleeper appears.
  for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
       SteadyClock::now() < until && !running;) {
    auto list = s->Processes(bg, Of(""));
    ASSERT_TRUE(list) << list.error().Message();
    for (const auto& p : *list) {
      EXPECT_EQ(p.source, "database");
      // Every row is tagged with connection id "c1", and the listing's own statement is never
      // among them.
      EXPECT_EQ(p.connection_id, "c1");
      EXPECT_EQ(p.query.find("information_schema.PROCESSLIST"), std::string::npos)
          << "the listing connection is left out";
      // An idle connection has nothing to cancel.
      if (p.state == "Sleep") {
        EXPECT_FALSE(p.can_cancel);
      }
      // Listed once it runs, past its prepare.
      if (p.query.find("tessary-sleeper") != std::string::npos && p.state != "Prepare") {
        running = p;
      }
    }
    if (!running) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->can_cancel);
  EXPECT_EQ(running->state, "Execute") << "queries run as prepared statements";
  EXPECT_EQ(running->database, schema);
  const UnixTime now = NowUnixNanos();
  // The ±60s window catches a start time read in the wrong zone, since any offset of a minute or
  // more falls outside it.
  EXPECT_GT(running->started_at.instant, now - 60s) << "started in UTC";
  EXPECT_LT(running->started_at.instant, now + 60s) << "started in UTC";

  Request cancel = Of("");
  cancel.request_id = running->id;
  // Cancelling by the listed id ends the SLEEP, which lets join return well before 30 seconds.
  ASSERT_TRUE(s->CancelProcess(bg, cancel));
  sleeper.join();
  EXPECT_TRUE(other->Close(bg));

  // Empty, non-numeric, zero, negative and trailing-junk ids are all refused, as is
  // 9223372036854775808, which is 2^63, one past the largest int64.
  for (const char* bad : {"", "abc", "0", "-3", "12x", "9223372036854775808"}) {
    cancel.request_id = bad;
    auto st = s->CancelProcess(bg, cancel);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "invalid process ID") << bad;
  }
}

// A cancel from the process list stops the statement the list showed: not a later one that its
// connection runs by the time the cancel comes, and never the connection that sends the kill
// (which would interrupt the kill itself). Both kill forms: by MariaDB's statement number, and
// the check that MySQL 8, which has none, relies on.
TEST_F(Engine, CancelStopsTheListedStatementOnly) {
  const Context bg = Context::Background();
  // max_open 1 keeps every statement of a pool on one server connection, so the victim's thread id
  // read once stays valid for the whole test.
  auto pool = [&] {
    auto client = platform::sql::NewMysqlDriver(ClientOptions(Connection()));
    EXPECT_TRUE(client) << client.error().Message();
    return platform::sql::DB(std::move(*client), {.max_open = 1});
  };
  platform::sql::DB victim = pool(), side = pool();
  auto victim_id = platform::sql::ReadOne(victim, bg, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(victim_id) << victim_id.error().Message();
  const std::string thread = std::to_string(sqlbase::CellInt(*victim_id));
  // Counts, from side, the process-list rows of the victim's thread whose text contains the
  // marker.
  auto runs = [&](const std::string& marker) {
    auto n = platform::sql::ReadOne(
        side, bg,
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND INFO LIKE ?",
        {Value::Text(thread), Value::Text("%" + marker + "%")});
    EXPECT_TRUE(n) << n.error().Message();
    return n && sqlbase::CellInt(*n) > 0;
  };
  // Polls runs every 5ms for up to 30 seconds.
  auto await = [&](const std::string& marker) {
    for (const auto until = SteadyClock::now() + 30s; SteadyClock::now() < until;) {
      if (runs(marker)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  // The victim's statement as s lists it.
  auto listed = [&](const std::string& marker) -> std::optional<driver::Process> {
    auto list = s->Processes(bg, Of(""));
    EXPECT_TRUE(list) << list.error().Message();
    for (const auto& p : list ? *list : std::vector<driver::Process>{}) {
      if (p.id == thread && p.query.find(marker) != std::string::npos) return p;
    }
    return std::nullopt;
  };

  // The number of a statement that has ended.
  auto ended = platform::sql::ReadOne(
      side, bg, "SELECT QUERY_ID FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()");
  ASSERT_TRUE(ended) << ended.error().Message();
  const int64_t ended_number = sqlbase::CellInt(*ended);

  using Cancel = std::function<Status(const driver::Process&)>;
  // The first form cancels through the session with the listed id. The other two call CancelListed
  // with and without a number. The middle one passes the ended statement's number, so telling the
  // two statements apart must rest on the listed query text and start time.
  const std::pair<const char*, Cancel> forms[] = {
      {"by statement number",
       [&](const driver::Process& p) {
         Request req = Of("");
         req.request_id = p.id;
         return s->CancelProcess(bg, req);
       }},
      {"by statement number, listed while it was prepared",
       [&](const driver::Process& p) {
         return CancelListed(bg, side,
                             {.thread = sqlbase::CellInt(Value::Text(p.id)),
                              .seen = true,
                              .query = p.query,
                              .started = p.started_at,
                              .query_id = ended_number});
       }},
      {"by a check that the statement still runs",
       [&](const driver::Process& p) {
         return CancelListed(bg, side,
                             {.thread = sqlbase::CellInt(Value::Text(p.id)),
                              .seen = true,
                              .query = p.query,
                              .started = p.started_at});
       }},
  };
  for (const auto& [name, cancel] : forms) {
    SCOPED_TRACE(name);
    // Random markers keep each round's statements distinct from those of earlier rounds.
    const std::string first = "first-" + RandomHex(4), second = "second-" + RandomHex(4);
    std::jthread one([&] { (void)victim.Exec(bg, "SELECT SLEEP(30) /*" + first + "*/"); });
    ASSERT_TRUE(await(first));
    auto shown = listed(first);
    ASSERT_TRUE(shown);
    // Killing the first statement directly leaves shown describing a statement that has ended.
    ASSERT_TRUE(side.Exec(bg, "KILL QUERY " + thread));
    one.join();

    // The same connection now runs another statement; the older list's cancel leaves it alone.
    // An interrupted SLEEP fails, or answers 1.
    Result<Value> slept = Value();
    // A second statement now runs on the same victim connection.
    std::jthread two(
        [&] { slept = platform::sql::ReadOne(victim, bg, "SELECT SLEEP(30) /*" + second + "*/"); });
    ASSERT_TRUE(await(second));
    // The cancel built from the older listing must refuse, and the second statement must still be
    // running afterwards.
    auto stale = cancel(*shown);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().Message(), "query is no longer running");
    EXPECT_TRUE(runs(second));

    auto now = listed(second);
    ASSERT_TRUE(now);
    auto st = cancel(*now);
    EXPECT_TRUE(st) << st.error().Message();
    two.join();
    // An interrupted SLEEP either answers 1 or fails with error number 1317.
    EXPECT_TRUE(slept ? sqlbase::CellInt(*slept) == 1 : slept.error().Codes().number == 1317);
  }

  // The connection that sends the kill was listed running a statement that has ended since.
  auto own = platform::sql::ReadOne(side, bg, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(own) << own.error().Message();
  auto number = platform::sql::ReadOne(
      victim, bg, "SELECT QUERY_ID FROM information_schema.PROCESSLIST WHERE ID = ?", {*own});
  ASSERT_TRUE(number) << number.error().Message();
  // In both kill forms, a listing of side's own connection must be refused as no longer running
  // rather than killing the connection that sends the kill.
  for (bool numbered : {true, false}) {
    SCOPED_TRACE(numbered ? "own connection, by number" : "own connection, by check");
    ListedStatement listed_own{.thread = sqlbase::CellInt(*own),
                               .seen = true,
                               .query = "SELECT SLEEP(30)",
                               .started = {NowUnixNanos(), 0}};
    if (numbered) listed_own.query_id = sqlbase::CellInt(*number);
    auto st = CancelListed(bg, side, listed_own);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "query is no longer running");
  }
}

}  // namespace
}  // namespace tessary::drivers::mysql

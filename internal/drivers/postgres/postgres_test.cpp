// The PostgreSQL engine against the test server: registration, connection settings and TLS, the
// catalog with the rebuilt creation text, the export plan, and the server's processes.
#include "internal/drivers/postgres/postgres.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/drivers/engines.h"
#include "internal/drivers/postgres/test_util.h"
#include "internal/platform/net/loopback_testing.h"
#include "internal/platform/sql/sql.h"

namespace tessary::drivers::postgres {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using driver::Request;

// Replaces every occurrence of from in text.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains from is never
  // replaced again. For example, Replace("a.b", ".", "::") gives "a::b".
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Serializes each item's ToJson into one array so that whole lists compare as a single string.
std::string Json(const auto& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : list) out.push_back(item.ToJson());
  return WriteJson(out);
}

TEST(Registration, Spec) {
  RegisterEngines();
  auto engine_spec = driver::Get("postgres");
  ASSERT_TRUE(engine_spec) << engine_spec.error().Message();
  // The documents and keys flags are not set in MakeSpec, so they appear here with their default
  // value of false.
  EXPECT_EQ(WriteJson(engine_spec->ToJson()),
            "{\"id\":\"postgres\",\"name\":\"PostgreSQL\",\"defaultPort\":5432,\"capabilities\":"
            "{\"sql\":true,\"local\":false,\"transactions\":true,\"documents\":false,\"keys\":"
            "false,\"backup\":true}}");
  ASSERT_TRUE(engine_spec->open);
}

TEST(ClientOptions, TunnelsDialTheLocalEndAndCheckTheServersName) {
  struct Case {
    const char* name;
    std::string host, server_name;
    std::string want_host, want_hostaddr;
  };
  // Only an IP-literal host with a different server name is split into a host and a hostaddr. The
  // other cases keep the host as given, with an empty hostaddr.
  const Case cases[] = {
      {"direct", "db.example.com", "", "db.example.com", ""},
      {"tunnel", "127.0.0.1", "db.example.com", "db.example.com", "127.0.0.1"},
      {"tunnel over IPv6", "::1", "db.example.com", "db.example.com", "::1"},
      {"server name equal to the host", "10.0.0.5", "10.0.0.5", "10.0.0.5", ""},
      {"a host name is dialled by its own name", "db.internal", "db.example.com", "db.internal",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver::Connection conn;
    conn.host = c.host;
    conn.server_name = c.server_name;
    conn.port = 6543;
    conn.username = "u";
    // Spaces and both quote characters in the password and database must pass through untouched.
    conn.password = "p w'\"=";
    conn.database = "d b";
    conn.ssl = "verify-full";
    auto o = ClientOptions(conn);
    EXPECT_EQ(o.host, c.want_host);
    EXPECT_EQ(o.hostaddr, c.want_hostaddr);
    EXPECT_EQ(o.port, 6543);
    EXPECT_EQ(o.user, "u");
    EXPECT_EQ(o.password, "p w'\"=");
    EXPECT_EQ(o.database, "d b");
    EXPECT_EQ(o.sslmode, "verify-full");
    // The 8-second timeout comes from the options' own default, since ClientOptions never sets it.
    EXPECT_EQ(o.connect_timeout, 8s);
  }
}

class Engine : public EngineTest {};

TEST_F(Engine, OpeningContactsNoServerAndRefusesUnknownModes) {
  // A port that nothing answers on: opening succeeds, the first use fails.
  int port = 0;
  // Binding gives a free port. Closing it leaves a port where connections are refused rather than
  // left hanging.
  int fd = platform::net::testing::ListenOnLoopback(1, &port);
  ASSERT_NE(port, 0);
  close(fd);  // bound once, now closed: connections are refused
  driver::Connection dead = Connection();
  dead.port = port;
  // Opening succeeds even though nothing listens, because Open contacts no server.
  auto session = Open(Context::Background(), dead);
  ASSERT_TRUE(session) << session.error().Message();
  auto ping = (*session)->Ping(Context::Background());
  ASSERT_FALSE(ping);
  EXPECT_NE(ping.error().Message().find("Connection refused"), std::string::npos)
      << ping.error().Message();

  driver::Connection odd = Connection();
  // "prefer" is not accepted, so Open fails at once with the client's own message.
  odd.ssl = "prefer";
  auto refused = Open(Context::Background(), odd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid sslmode value: \"prefer\"");
}

TEST_F(Engine, TlsModesAndTunnelledServerNames) {
  struct Case {
    const char* name;
    std::string ssl, host, server_name;
    const char* tls;    // "off", "on", or nullptr when connecting fails
    const char* error;  // part of the failure
  };
  // The last case connects through an address whose certificate names localhost, so the name check
  // against db.invalid fails.
  const Case cases[] = {
      {"disable", "disable", "127.0.0.1", "", "off", nullptr},
      {"require", "require", "127.0.0.1", "", "on", nullptr},
      {"verify-full", "verify-full", "localhost", "", "on", nullptr},
      {"verify-full through a tunnel", "verify-full", "127.0.0.1", "localhost", "on", nullptr},
      {"verify-full through a tunnel to another name", "verify-full", "127.0.0.1", "db.invalid",
       nullptr, "does not match host name \"db.invalid\""},
  };
  // The system bundle, as the tests' CA.
  setenv("SSL_CERT_FILE", server_.ca.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver::Connection conn = Connection();
    conn.ssl = c.ssl;
    conn.host = c.host;
    conn.server_name = c.server_name;
    // The failing case still opens, since opening contacts no server, and its error shows up in
    // the Rows text checked below.
    auto session = OpenWith(conn);
    ASSERT_TRUE(session);
    std::string tls = Rows(*session,
                           "SELECT CASE WHEN ssl THEN 'on' ELSE 'off' END FROM pg_stat_ssl WHERE "
                           "pid = pg_backend_pid()");
    if (c.tls) {
      EXPECT_EQ(tls, std::string("[[\"") + c.tls + "\"]]");
    } else {
      EXPECT_NE(tls.find(c.error), std::string::npos) << tls;
    }
    // Each case closes its session so the next one dials afresh with its own TLS settings.
    EXPECT_TRUE(session->Close(Context::Background()));
  }
  // Removes the CA path so later tests in the process do not see it.
  unsetenv("SSL_CERT_FILE");
}

TEST_F(Engine, SchemasLeaveOutExactlyTheServersOwn) {
  // Names that begin with "pg" are the user's unless they are the server's own.
  const std::string pgx = "pg" + RandomHex(3), pgy = "pg_" + RandomHex(3);
  Exec(*s, "CREATE SCHEMA " + Q(pgx));
  // Every pooled connection gets a temporary schema of its own.
  auto* db = driver::As<driver::SQLDBProvider>(s.get())->SQLDB();
  {
    std::vector<platform::sql::Conn> conns;
    // Four connections are held at once, one per pooled slot, and each creates a temp table. That
    // forces the server to create its temporary schemas, so their exclusion is actually tested.
    for (int i = 0; i < 4; ++i) {
      auto conn = db->Acquire(Context::Background());
      ASSERT_TRUE(conn) << conn.error().Message();
      ASSERT_TRUE(conn->Exec(Context::Background(), "CREATE TEMP TABLE IF NOT EXISTS tmp(x text)"));
      conns.push_back(std::move(*conn));
    }
  }
  // The temporary schemas must exist before the listing below is checked for their absence.
  EXPECT_NE(Rows(*s,
                 "SELECT count(*) FROM information_schema.schemata WHERE schema_name LIKE "
                 "'pg!_temp!_%' ESCAPE '!'"),
            "[[0]]");
  auto reserved = s->Query(Context::Background(), Sql("CREATE SCHEMA " + Q(pgy), true));
  ASSERT_FALSE(reserved);  // the server keeps "pg_" names for itself

  auto schemas = s->Schemas(Context::Background());
  ASSERT_TRUE(schemas) << schemas.error().Message();
  auto has = [&](const std::string& name) {
    return std::find(schemas->begin(), schemas->end(), name) != schemas->end();
  };
  EXPECT_TRUE(has(pgx));
  EXPECT_TRUE(has("public"));
  EXPECT_TRUE(has(schema));
  // No system or temporary schema may appear in the list, however many connections made one.
  for (const auto& name : *schemas) {
    EXPECT_FALSE(name == "pg_catalog" || name == "information_schema" || name == "pg_toast" ||
                 name.starts_with("pg_temp_") || name.starts_with("pg_toast_temp_"))
        << name;
  }
  EXPECT_TRUE(std::is_sorted(schemas->begin(), schemas->end()));
  Exec(*s, "DROP SCHEMA " + Q(pgx));
}

TEST_F(Engine, TablesAndColumns) {
  Exec(*s,
       "CREATE TABLE items(id int PRIMARY KEY, name varchar(20) NOT NULL DEFAULT 'x', tags text[], "
       "mood_at timestamptz);"
       "CREATE TABLE pair(a int, b text, PRIMARY KEY (b, a));"
       "INSERT INTO items(id) VALUES (2), (1);"
       "CREATE VIEW items_view AS SELECT id FROM items;"
       "CREATE MATERIALIZED VIEW items_mat AS SELECT id FROM items");
  // items_mat is absent from the list, while the plain view items_view is included.
  auto tables = s->Tables(Context::Background(), Of(""));
  ASSERT_TRUE(tables) << tables.error().Message();
  EXPECT_EQ(Json(*tables),
            "[{\"name\":\"items\",\"type\":\"BASE TABLE\"},{\"name\":\"items_view\",\"type\":"
            "\"VIEW\"},{\"name\":\"pair\",\"type\":\"BASE TABLE\"}]");
  // An unknown schema gives an empty list, not an error.
  auto none = s->Tables(Context::Background(), Of("", "no_such_schema"));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(Json(*none), "[]");
  // No schema named: the connection's current schema, where a table of this test is made.
  Exec(*s, "CREATE TABLE public." + schema + "_default(id int)", "");
  auto unnamed = s->Tables(Context::Background(), Request{.id = "c1"});
  Exec(*s, "DROP TABLE public." + schema + "_default", "");
  ASSERT_TRUE(unnamed) << unnamed.error().Message();
  EXPECT_NE(Json(*unnamed).find(schema + "_default"), std::string::npos) << Json(*unnamed);

  // The array column reports its type as "ARRAY", and the default keeps the server's cast.
  auto columns = s->Columns(Context::Background(), Of("items"));
  ASSERT_TRUE(columns) << columns.error().Message();
  EXPECT_EQ(Json(*columns),
            "[{\"name\":\"id\",\"type\":\"integer\",\"nullable\":false,\"primary\":true,"
            "\"default\":null},{\"name\":\"name\",\"type\":\"character varying\",\"nullable\":"
            "false,\"primary\":false,\"default\":\"'x'::character varying\"},{\"name\":\"tags\","
            "\"type\":\"ARRAY\",\"nullable\":true,\"primary\":false,\"default\":null},{\"name\":"
            "\"mood_at\",\"type\":\"timestamp with time zone\",\"nullable\":true,\"primary\":"
            "false,\"default\":null}]");
  // A materialized view's columns read as a view's do.
  for (const char* view : {"items_view", "items_mat"}) {
    SCOPED_TRACE(view);
    auto viewed = s->Columns(Context::Background(), Of(view));
    ASSERT_TRUE(viewed) << viewed.error().Message();
    EXPECT_EQ(Json(*viewed),
              "[{\"name\":\"id\",\"type\":\"integer\",\"nullable\":true,\"primary\":false,"
              "\"default\":null}]");
    auto browsed = s->Query(Context::Background(), Of(view));
    ASSERT_TRUE(browsed) << browsed.error().Message();
    EXPECT_EQ(browsed->total, 2);
    EXPECT_EQ(browsed->rows.size(), 2u);
  }
  auto pair = s->Columns(Context::Background(), Of("pair"));
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->size(), 2u);
  // Both columns of the composite key are marked primary.
  EXPECT_TRUE((*pair)[0].primary && (*pair)[1].primary);

  auto missing = s->TableInfo(Context::Background(), Of("no_such_table"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "table not found");
}

// A table with identity, serial and generated columns, constraints of every kind, an extra
// index and views over it, beside the table it refers to.
constexpr const char* kShop =
    "CREATE TABLE parent(id int PRIMARY KEY, code text UNIQUE);"
    "CREATE TABLE items("
    "  id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    "  seq serial,"
    "  parent_id int REFERENCES parent(id) ON DELETE CASCADE,"
    "  price numeric(10,2) NOT NULL CHECK (price >= 0),"
    "  qty int DEFAULT 1,"
    "  total numeric GENERATED ALWAYS AS (price * qty) STORED,"
    "  note varchar(40),"
    "  later bigint GENERATED BY DEFAULT AS IDENTITY,"
    "  UNIQUE (note, qty));"
    "CREATE INDEX items_note_idx ON items (lower(note::text));"
    "CREATE VIEW cheap AS SELECT id, price FROM items WHERE price < 10;"
    "CREATE MATERIALIZED VIEW totals AS SELECT parent_id, sum(total) AS sum FROM items GROUP BY "
    "parent_id";

TEST_F(Engine, CreationTextRebuildsTheSameCatalog) {
  Exec(*s, kShop);
  const std::string S = Q(schema);
  auto info = s->TableInfo(Context::Background(), Of("items"));
  ASSERT_TRUE(info) << info.error().Message();
  // Constraints come sorted by name after the columns. The serial column shows its nextval
  // default, and the extra index appears in the server's btree form.
  EXPECT_EQ(info->creation,
            "CREATE TABLE " + S +
                ".\"items\" (\n"
                "  \"id\" integer GENERATED ALWAYS AS IDENTITY NOT NULL,\n"
                "  \"seq\" integer DEFAULT nextval('" +
                schema +
                ".items_seq_seq'::regclass) NOT NULL,\n"
                "  \"parent_id\" integer,\n"
                "  \"price\" numeric(10,2) NOT NULL,\n"
                "  \"qty\" integer DEFAULT 1,\n"
                "  \"total\" numeric GENERATED ALWAYS AS ((price * (qty)::numeric)) STORED,\n"
                "  \"note\" character varying(40),\n"
                "  \"later\" bigint GENERATED BY DEFAULT AS IDENTITY NOT NULL,\n"
                "  CONSTRAINT \"items_note_qty_key\" UNIQUE (note, qty),\n"
                "  CONSTRAINT \"items_parent_id_fkey\" FOREIGN KEY (parent_id) REFERENCES " +
                schema +
                ".parent(id) ON DELETE CASCADE,\n"
                "  CONSTRAINT \"items_pkey\" PRIMARY KEY (id),\n"
                "  CONSTRAINT \"items_price_check\" CHECK (price >= 0::numeric)\n"
                ");\n"
                "CREATE INDEX items_note_idx ON " +
                schema + ".items USING btree (lower((note)::text));");
  EXPECT_EQ(Json(info->references),
            "[{\"column\":\"parent_id\",\"table\":\"parent\",\"schema\":\"" + schema +
                "\",\"target\":\"id\"}]");

  auto cheap = s->TableInfo(Context::Background(), Of("cheap"));
  ASSERT_TRUE(cheap) << cheap.error().Message();
  EXPECT_EQ(cheap->creation, "CREATE VIEW " + S +
                                 ".\"cheap\" AS\n SELECT items.id,\n    "
                                 "items.price\n   FROM " +
                                 schema +
                                 ".items\n  WHERE items.price < "
                                 "10::numeric;");
  EXPECT_EQ(Json(cheap->references), "[]");
  auto totals = s->TableInfo(Context::Background(), Of("totals"));
  ASSERT_TRUE(totals) << totals.error().Message();
  EXPECT_EQ(totals->creation, "CREATE MATERIALIZED VIEW " + S +
                                  ".\"totals\" AS\n SELECT items.parent_id,\n    sum(items.total) "
                                  "AS sum\n   FROM " +
                                  schema + ".items\n  GROUP BY items.parent_id;");
  EXPECT_EQ(Json(totals->columns),
            "[{\"name\":\"parent_id\",\"type\":\"integer\",\"nullable\":true,\"primary\":"
            "false,\"default\":null},{\"name\":\"sum\",\"type\":\"numeric\",\"nullable\":true,"
            "\"primary\":false,\"default\":null}]");
  EXPECT_EQ(Json(totals->references), "[]");

  // The texts run in a fresh schema, with the sequences the export plan makes first.
  const std::string copy = "c_" + RandomHex(6);
  // Every occurrence of the schema name is swapped for the copy's. This relies on the random
  // schema name appearing nowhere else in the texts.
  auto to_copy = [&](const std::string& text) { return Replace(text, schema, copy); };
  auto plan =
      driver::As<driver::ExportPlanner>(s.get())->PlanExport(Context::Background(), Of("items"));
  ASSERT_TRUE(plan) << plan.error().Message();
  auto parent = s->TableInfo(Context::Background(), Of("parent"));
  ASSERT_TRUE(parent) << parent.error().Message();
  // The order matters. parent comes before items for the foreign key. The sequence comes before
  // items because its default names it. OWNED BY follows items, and the views follow the tables
  // they read.
  Exec(*s, "CREATE SCHEMA " + Q(copy));
  Exec(*s, to_copy(parent->creation));
  Exec(*s, to_copy(plan->before_structure));
  Exec(*s, to_copy(info->creation));
  Exec(*s, to_copy(plan->after_structure));
  Exec(*s, to_copy(cheap->creation));
  Exec(*s, to_copy(totals->creation));
  // Each recreated object must read back exactly like the original, with only the schema name
  // renamed.
  for (const char* table : {"parent", "items", "cheap", "totals"}) {
    SCOPED_TRACE(table);
    auto was = s->TableInfo(Context::Background(), Of(table));
    auto now = s->TableInfo(Context::Background(), Of(table, copy));
    ASSERT_TRUE(was && now);
    EXPECT_EQ(now->creation, to_copy(was->creation));
    EXPECT_EQ(Json(now->columns), to_copy(Json(was->columns)));
    EXPECT_EQ(Json(now->references), to_copy(Json(was->references)));
  }
  Exec(*s, "DROP SCHEMA " + Q(copy) + " CASCADE");
}

TEST_F(Engine, ExportPlanRecreatesSequencesAndMovesThem) {
  Exec(*s, kShop);
  auto plan =
      driver::As<driver::ExportPlanner>(s.get())->PlanExport(Context::Background(), Of("items"));
  ASSERT_TRUE(plan) << plan.error().Message();
  const std::string S = Q(schema), items = S + ".\"items\"";
  // Literal writes names as E'...' strings, and the expected setval calls match that form.
  const std::string lit = "E'" + S + ".\"items\"'";
  // Only the serial column yields a sequence, created with the integer sequence's bounds.
  EXPECT_EQ(plan->before_structure,
            "CREATE SEQUENCE IF NOT EXISTS " + S +
                ".\"items_seq_seq\" AS integer INCREMENT BY 1 MINVALUE 1 MAXVALUE 2147483647 "
                "START WITH 1 CACHE 1 NO CYCLE;\n");
  EXPECT_EQ(plan->after_structure,
            "ALTER SEQUENCE " + S + ".\"items_seq_seq\" OWNED BY " + items + ".\"seq\";\n");
  auto setval = [&](const std::string& column) {
    return "SELECT setval(pg_get_serial_sequence(" + lit + ", E'" + column +
           "'), COALESCE((SELECT "
           "MAX(\"" +
           column + "\") FROM " + items + "), 1), EXISTS(SELECT 1 FROM " + items + "));\n";
  };
  // One reset per sequence-backed column, in column order. That covers two identity columns and
  // one serial column.
  EXPECT_EQ(plan->after_data, setval("id") + setval("seq") + setval("later"));
  // The stored generated column is left out of the exported data.
  EXPECT_EQ(plan->omit_columns, std::vector<std::string>{"total"});

  // After loading rows, the next values follow the highest; an empty table starts afresh.
  const std::string next = "INSERT INTO items(price) VALUES (2)";
  // OVERRIDING SYSTEM VALUE is needed to write id, which is GENERATED ALWAYS.
  Exec(*s,
       "INSERT INTO items(id, seq, price, later) OVERRIDING SYSTEM VALUE VALUES (7, 40, 1, 3);" +
           plan->after_data + next);
  // Each next value is one past the highest loaded value: 7, 40 and 3 become 8, 41 and 4.
  EXPECT_EQ(Rows(*s, "SELECT id, seq, later FROM items WHERE price = 2"), "[[8,41,4]]");
  // After deleting all rows, the reset uses is_called false, so every sequence hands out its start
  // value of 1.
  Exec(*s, "DELETE FROM items;" + plan->after_data + next);
  EXPECT_EQ(Rows(*s, "SELECT id, seq, later FROM items WHERE price = 2"), "[[1,1,1]]");
}

TEST(ProcessOf, MissingRunningFlagIsNotCancellable) {
  // The 3600-second offset is why the time is printed with +01:00 below.
  const auto at = ZonedTime{UnixNanos(std::chrono::seconds(1'700'000'000)), 3600};
  struct Case {
    Value state, running;
    const char* want_state;
    bool can_cancel;
  };
  const Case cases[] = {
      {Value::Text("active"), Value::Bool(true), "active", true},
      {Value::Text("idle"), Value::Bool(false), "idle", false},
      {Value::Text("unknown"), Value(), "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_state);
    // Row order: id, user, database, state, query, start time, running flag.
    auto p = ProcessOf({Value::Text("42"), Value::Text("u"), Value::Text("d"), c.state,
                        Value::Text("SELECT 1"), Value::Time(at), c.running},
                       "c9");
    EXPECT_EQ(
        WriteJson(p.ToJson()),
        std::string("{\"id\":\"42\",\"connectionId\":\"c9\",\"source\":\"database\",") +
            "\"query\":\"SELECT 1\",\"state\":\"" + c.want_state +
            "\",\"user\":\"u\",\"database\":\"d\",\"startedAt\":\"2023-11-14T23:13:20+01:00\","
            "\"canCancel\":" +
            (c.can_cancel ? "true" : "false") + "}");
  }
}

TEST_F(Engine, ProcessesAndCancelling) {
  // A statement of ours runs until it is cancelled.
  auto sleeper = OpenWith(Connection());
  std::optional<Status> slept;
  // The sleep runs on its own session and thread, so this session stays free to list and cancel
  // it. slept is set only once the query returns.
  std::jthread running([&] {
    auto r = sleeper->Query(Context::Background(), Sql("SELECT pg_sleep(60)"));
    slept = r ? Status() : Status(Fail(r.error()));
  });

  std::optional<driver::Process> mine;
  // The list shows the statement once the server runs it: look until it does.
  for (auto until = SteadyClock::now() + 10s; SteadyClock::now() < until && !mine;) {
    auto list = s->Processes(Context::Background(), Of(""));
    ASSERT_TRUE(list) << list.error().Message();
    for (const auto& p : *list) {
      EXPECT_EQ(p.source, "database");
      EXPECT_EQ(p.connection_id, "c1");
      if (p.query.find("pg_sleep(60)") != std::string::npos && p.state == "active") mine = p;
    }
  }
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->can_cancel);
  EXPECT_EQ(mine->user, server_.user);
  EXPECT_EQ(mine->database, server_.database);
  EXPECT_GT(mine->started_at.instant.seconds(), 0);

  Request cancel = Of("");
  cancel.request_id = mine->id;
  ASSERT_TRUE(s->CancelProcess(Context::Background(), cancel));
  // The join waits until the cancelled query has returned before its status is read.
  running.join();
  ASSERT_TRUE(slept && !*slept);
  // 57014 is the SQLSTATE for a cancelled query.
  EXPECT_EQ(slept->error().Codes().sqlstate, "57014") << slept->error().Message();

  // The server refuses a process that is not one of its sessions.
  cancel.request_id = "1";
  // Pid 1 is no backend of this server, so the cancel call answers false.
  auto refused = s->CancelProcess(Context::Background(), cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "query is no longer running or cancellation was refused");

  // A pid whose query has ended can be the idle pool connection that the cancel itself draws:
  // it is answered as not running, never cancelled through itself.
  const std::string own = Rows(*s, "SELECT pg_backend_pid()::text");  // [["<pid>"]]
  ASSERT_TRUE(own.starts_with("[[\"") && own.ends_with("\"]]")) << own;
  // Strips the surrounding [[" and "]] to leave the bare pid text.
  cancel.request_id = own.substr(3, own.size() - 6);
  // The cancel is repeated so that the pooled connection it draws may turn out to be the one with
  // that pid. Each attempt must still refuse rather than cancel itself.
  for (int i = 0; i < 3; ++i) {
    auto ended = s->CancelProcess(Context::Background(), cancel);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().Message(), "query is no longer running or cancellation was refused");
  }

  // Ids that are no process ids fail before anything is sent: this session reaches no server.
  driver::Connection dead = Connection();
  dead.port = 1;
  auto offline = OpenWith(dead);
  // Zero, a negative number, non-digits, an empty string, trailing text, a leading space, a plus
  // sign and a value past the int64 range are all rejected during parsing.
  for (const char* id : {"0", "-5", "abc", "", "12x", " 7", "+7", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    cancel.request_id = id;
    auto st = offline->CancelProcess(Context::Background(), cancel);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid process ID");
  }
  // The offline session never connected, yet it must still close without error.
  EXPECT_TRUE(offline->Close(Context::Background()));
  EXPECT_TRUE(sleeper->Close(Context::Background()));
}

}  // namespace
}  // namespace tessary::drivers::postgres

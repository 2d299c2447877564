// The index catalog and index statements of the server engines, against a scripted backend that
// answers each catalog statement with the rows the engine would give.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/drivers/sqlbase/scripted_testing.h"
#include "internal/drivers/sqlbase/session.h"

namespace tessary::sqlbase {
namespace {

namespace sql = platform::sql;
using driver::Change;
using driver::Request;
using testing::Answer;
using testing::Script;
using testing::ScriptedDriver;

// The catalog of one schema "shop": tables events (columns id, ts, name, note), logs and a view.
class Catalog final : public driver::Session {
 public:
  // Answers every request, whatever its schema, with the same three entries; "recent" has type
  // VIEW, which the view cases below rely on, while the other two carry differently spelled table
  // types.
  tessary::Result<std::vector<driver::Table>> Tables(const Context&, const Request&) override {
    return std::vector<driver::Table>{
        {"events", "BASE TABLE"}, {"logs", "table"}, {"recent", "VIEW"}};
  }
  tessary::Result<std::vector<driver::Column>> Columns(const Context&,
                                                       const Request& req) override {
    std::vector<driver::Column> out;
    // Only events has columns; any other table name gets an empty list, not an error.
    if (req.table != "events") return out;
    // These four names are the whole column list of events, all typed text.
    for (const char* name : {"id", "ts", "name", "note"}) {
      driver::Column c;
      c.name = name;
      c.type = "text";
      out.push_back(c);
    }
    return out;
  }
  // Every method the index paths here do not need fails with "unused", so reaching one would show
  // up as that message in a compared string rather than pass silently.
  tessary::Result<int64_t> ApplyChanges(const Context&, const driver::ChangeRequest&) override {
    return Fail("unused");
  }
  Status CancelProcess(const Context&, const Request&) override { return Fail("unused"); }
  // Close and Ping report success with an empty status.
  Status Close(const Context&) override { return {}; }
  Status Ping(const Context&) override { return {}; }
  tessary::Result<std::vector<driver::Statement>> PrepareChanges(
      const Context&, const driver::ChangeRequest&) override {
    return Fail("unused");
  }
  tessary::Result<std::vector<driver::Process>> Processes(const Context&, const Request&) override {
    return Fail("unused");
  }
  tessary::Result<driver::Result> Query(const Context&, const Request&) override {
    return Fail("unused");
  }
  tessary::Result<std::vector<std::string>> Schemas(const Context&) override {
    return Fail("unused");
  }
  Status Stream(const Context&, const Request&, const driver::Emit&) override {
    return Fail("unused");
  }
  tessary::Result<driver::TableInfo> TableInfo(const Context&, const Request&) override {
    return Fail("unused");
  }
};

// Owns one session over a scripted driver and the Catalog it reads; the driver and the fixture
// hold the same Script, so answers queued here are what the session gets, and the statements it
// sends can be read back with Sent.
struct IndexFixture {
  explicit IndexFixture(std::string dialect) {
    // The session keeps a pointer to catalog: a fixture stays where it was made.
    driver::Connection conn;
    // The same id "c1" is set on each Request built in Indexes.
    conn.id = "c1";
    conn.driver = std::move(dialect);
    // Members are initialized before this body runs, so script and catalog already exist when the
    // driver and session take them.
    session = Session::New(std::make_unique<sql::DB>(std::make_unique<ScriptedDriver>(script)),
                           conn, &catalog);
    // PostgreSQL reads the table list with its index rows, in the same flight.
    if (conn.driver == "postgres") {
      // Queued after the session exists but before any call; the rows repeat Catalog::Tables so
      // the server's table list and the catalog agree.
      Answer(std::string(kPgTables), {{Value::Text("events"), Value::Text("BASE TABLE")},
                                      {Value::Text("logs"), Value::Text("table")},
                                      {Value::Text("recent"), Value::Text("VIEW")}});
    }
  }
  // Tests check that sent[0] starts with this text and ends with the bound schema, shown as "
  // [shop]".
  static constexpr std::string_view kPgTables =
      "SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = $1";

  // Queues rows, with no error, for a statement beginning with prefix; AnswerError below queues
  // the same kind of entry with no rows and the error set.
  void Answer(std::string prefix, std::vector<ValueList> rows) {
    script->answers.push_back({std::move(prefix), {std::move(rows), std::nullopt}});
  }
  void AnswerError(std::string prefix, Error err) {
    script->answers.push_back({std::move(prefix), {{}, std::move(err)}});
  }

  // Asks the session for one table's indexes in schema "shop"; table defaults to events, the table
  // the scripted answers describe.
  tessary::Result<driver::IndexCatalog> Indexes(std::string table = "events") {
    Request req;
    req.id = "c1";
    req.schema = "shop";
    req.table = std::move(table);
    return session->Indexes(Context::Background(), req);
  }

  // The catalog as JSON text, or the error.
  std::string IndexesJson(std::string table = "events") {
    auto r = Indexes(std::move(table));
    // Both outcomes become one string, so a case can expect either a catalog or an error message
    // with a single EXPECT_EQ.
    return r ? WriteJson(r->ToJson()) : "error: " + r.error().Message();
  }

  // The statement's preview, or the error.
  std::string Statement(const Change& c) {
    // Besides returning the preview, checks three rules on every statement: the change key is
    // echoed back, the preview is the sql plus a trailing semicolon, and no arguments are bound,
    // so every name is quoted into the text itself.
    auto r = session->IndexStatement(Context::Background(), c);
    if (!r) return "error: " + r.error().Message();
    EXPECT_EQ(r->key, c.key);
    EXPECT_EQ(r->sql + ";", r->preview);
    EXPECT_TRUE(r->args.empty());
    return r->preview;
  }

  // The catalog's entry of that name, as listed.
  OrderedJson Entry(const std::string& name) {
    // Reads the catalog through the session, sending its catalog statements again; a missing name
    // yields JSON null, which is what the gone-index case passes on as the original entry.
    auto r = Indexes();
    EXPECT_TRUE(r) << r.error().Message();
    for (const auto& ix : r->indexes) {
      if (ix.name == name) return ix.ToJson();
    }
    return nullptr;
  }

  // Takes the statements sent so far under the script's lock and leaves the list empty, so a
  // second call sees only later statements; each string is the statement followed by its bound
  // arguments in brackets.
  std::vector<std::string> Sent() {
    std::lock_guard lock(script->mu);
    return std::exchange(script->sent, {});
  }

  // The session holds &catalog, so a copy would point at another fixture's catalog; with the copy
  // constructor deleted no move is declared either, and fixtures are always built in place.
  IndexFixture(const IndexFixture&) = delete;

  // Shared with the ScriptedDriver built in the constructor, which reads answers from it and
  // records sent statements into it.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  Catalog catalog;
  std::shared_ptr<Session> session;
};

// Shorthands for the cell values of scripted rows.
Value T(std::string s) { return Value::Text(std::move(s)); }
Value I(int64_t n) { return Value::Int(n); }
Value B(bool b) { return Value::Bool(b); }

// A create_index change with key "k1" on shop.<table>; the index name, columns and options travel
// in values.
Change Create(OrderedJson values, std::string table = "events") {
  Change c;
  c.key = "k1";
  c.kind = "create_index";
  c.schema = "shop";
  c.table = std::move(table);
  c.values = std::move(values);
  return c;
}

// A change on an existing index of shop.events with key "k2"; original carries the name and the
// catalog entry, which the Statements test fills from the live catalog before use.
Change Drop(std::string kind, std::string name, OrderedJson index) {
  Change c;
  c.key = "k2";
  c.kind = std::move(kind);
  c.schema = "shop";
  c.table = "events";
  c.original = {{"name", std::move(name)}, {"index", std::move(index)}};
  return c;
}

// One entry's JSON, written out in the record's key order.
std::string Ix(std::string name, std::vector<std::string> columns, bool unique, bool primary,
               std::string type, std::string definition = "", std::string reason = "",
               std::string note = "") {
  // Fields in aggregate order: name, columns, unique, primary, type, definition, reason, note;
  // serializing through ToJson keeps the expected text in the same format and key order the
  // session's catalog produces.
  driver::Index ix{std::move(name),   std::move(columns), unique,
                   primary,           std::move(type),    std::move(definition),
                   std::move(reason), std::move(note)};
  return WriteJson(ix.ToJson());
}

std::string CatalogJson(std::vector<std::string> entries, bool can_create = true,
                        std::string note = "") {
  // Built by hand; for example CatalogJson({}, false, "x") gives
  // {"indexes":[],"canCreate":false,"note":"x"}.
  std::string out = "{\"indexes\":[";
  // Entries are joined with commas, none before the first.
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  // The note goes through WriteJson so quotes in it are escaped as the real output escapes them.
  return out + "],\"canCreate\":" + (can_create ? "true" : "false") +
         ",\"note\":" + WriteJson(OrderedJson(note)) + "}";
}

// Prefix of the main statistics query; the fallback without EXPRESSION reads COALESCE(COLUMN_NAME
// right after NON_UNIQUE instead, so neither prefix matches the other's statement.
const char* kMySQLStatistics = "SELECT INDEX_NAME,NON_UNIQUE,COALESCE(EXPRESSION,";

TEST(Indexes, MySQLCatalog) {
  IndexFixture f("mysql");
  // One row per key part, in index order and key-part order.
  f.Answer(kMySQLStatistics,
           {
               {T("PRIMARY"), I(0), T("id"), I(0), T("A"), T("BTREE")},
               {T("by_name"), I(1), T("name"), I(10), T("D"), T("BTREE")},
               {T("by_name"), I(1), T("ts"), I(0), T(""), T("BTREE")},
               {T("lower_note"), I(0), T("lower(`note`)"), I(0), T("A"), T("BTREE")},
               {T("text_ix"), I(1), T("note"), I(0), T(""), T("FULLTEXT")},
           });
  // Key parts fold into one entry per index name: by_name's sub-part 10 and collation "D" render
  // as "name(10) DESC" while ts with empty collation stays bare; NON_UNIQUE 0 marks PRIMARY and
  // lower_note unique, and only PRIMARY gets the primary flag and a reason.
  EXPECT_EQ(f.IndexesJson(),
            CatalogJson({Ix("PRIMARY", {"id"}, true, true, "BTREE", "", "Owned by the primary key"),
                         Ix("by_name", {"name(10) DESC", "ts"}, false, false, "BTREE"),
                         Ix("lower_note", {"lower(`note`)"}, true, false, "BTREE"),
                         Ix("text_ix", {"note"}, false, false, "FULLTEXT")}));
  // MySQL sends just this one statement, with schema and table bound as arguments; no table list
  // is fetched from the server.
  EXPECT_EQ(f.Sent(),
            std::vector<std::string>{
                "SELECT INDEX_NAME,NON_UNIQUE,COALESCE(EXPRESSION,COLUMN_NAME,''),"
                "COALESCE(SUB_PART,0),COALESCE(COLLATION,''),INDEX_TYPE FROM "
                "information_schema.STATISTICS WHERE TABLE_SCHEMA=? AND TABLE_NAME=? ORDER BY "
                "INDEX_NAME,SEQ_IN_INDEX [shop, events]"});
}

TEST(Indexes, MySQLServerWithoutExpressionColumn) {
  Error unknown("Unknown column 'EXPRESSION' in 'field list'");
  // This error, carrying code 1054, answers the first query; the session then retries with the
  // query that lacks EXPRESSION.
  unknown.SetCodes({.number = 1054});
  {
    IndexFixture f("mysql");
    f.AnswerError(kMySQLStatistics, unknown);
    f.Answer("SELECT INDEX_NAME,NON_UNIQUE,COALESCE(COLUMN_NAME,''),",
             {{T("PRIMARY"), I(0), T("id"), I(0), T("A"), T("BTREE")}});
    EXPECT_EQ(
        f.IndexesJson(),
        CatalogJson({Ix("PRIMARY", {"id"}, true, true, "BTREE", "", "Owned by the primary key")}));
    // The failed query and its retry are both recorded.
    EXPECT_EQ(f.Sent().size(), 2u);
  }
  {
    // Other failures are the caller's.
    IndexFixture f("mysql");
    Error denied("SELECT command denied");
    // With code 1142 there is no retry and the message reaches the caller unchanged.
    denied.SetCodes({.number = 1142});
    f.AnswerError(kMySQLStatistics, denied);
    EXPECT_EQ(f.IndexesJson(), "error: SELECT command denied");
  }
}

TEST(Indexes, PostgresCatalog) {
  IndexFixture f("postgres");
  // Row cells: name, columns as JSON array text, unique, primary, method, definition, reason,
  // note; rows come in relname order, as the query orders them.
  f.Answer("SELECT ci.relname,",
           {
               {T("events_name_key"), T(R"(["name"])"), B(true), B(false), T("btree"),
                T("CREATE UNIQUE INDEX events_name_key ON shop.events USING btree (name)"),
                T("Owned by a table constraint"), T("")},
               {T("events_pkey"), T(R"(["id"])"), B(true), B(true), T("btree"),
                T("CREATE UNIQUE INDEX events_pkey ON shop.events USING btree (id)"),
                T("Owned by a table constraint"), T("")},
               {T("half_built"), T(R"j(["lower(note)","ts"])j"), B(false), B(false), T("gin"),
                T("CREATE INDEX half_built ON shop.events USING gin (lower(note), ts)"), T(""),
                T("Invalid index")},
           });
  // The primary entry moves ahead of events_name_key while the rest keep name order; column JSON
  // is parsed into lists and the note on half_built passes through.
  EXPECT_EQ(f.IndexesJson(),
            CatalogJson({Ix("events_pkey", {"id"}, true, true, "btree",
                            "CREATE UNIQUE INDEX events_pkey ON shop.events USING btree (id)",
                            "Owned by a table constraint"),
                         Ix("events_name_key", {"name"}, true, false, "btree",
                            "CREATE UNIQUE INDEX events_name_key ON shop.events USING btree (name)",
                            "Owned by a table constraint"),
                         Ix("half_built", {"lower(note)", "ts"}, false, false, "gin",
                            "CREATE INDEX half_built ON shop.events USING gin (lower(note), ts)",
                            "", "Invalid index")}));
  // Two statements: the table list bound to [shop] first, then the index query bound to schema and
  // table.
  auto sent = f.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with(IndexFixture::kPgTables) && sent[0].ends_with(" [shop]"))
      << sent[0];
  EXPECT_TRUE(
      sent[1].ends_with("WHERE n.nspname = $1 AND ct.relname = $2 ORDER BY ci.relname "
                        "[shop, events]"))
      << sent[1];
}

TEST(Indexes, DuckDBCatalog) {
  IndexFixture f("duckdb");
  // Servers that give the expressions as a list give the same text.
  f.Answer("SELECT index_name,",
           {{T("by_ts"), T("[ts, lower(note)]"), B(false), B(false),
             T("CREATE INDEX by_ts ON events(ts, lower(note));")},
            {T("by_ts_list"), Value::List({T("ts"), T("lower(note)")}), B(false), B(false),
             T("CREATE INDEX by_ts_list ON events(ts, lower(note));")}});
  // Primary and unique constraints arrive from a second query, with their columns as JSON array
  // text and constraint_text used as the definition.
  f.Answer("SELECT constraint_name,",
           {{T("events_id_pkey"), T("PRIMARY KEY"), T(R"(["id"])"), T("PRIMARY KEY(id)")},
            {T("events_name_ts_key"), T("UNIQUE"), T(R"(["name","ts"])"), T("UNIQUE(name, ts)")}});
  // Every entry gets type "ART"; the primary constraint leads, then the rest by name, and both
  // expression forms of by_ts end up as the single column text "[ts, lower(note)]".
  EXPECT_EQ(f.IndexesJson(),
            CatalogJson({Ix("events_id_pkey", {"id"}, true, true, "ART", "PRIMARY KEY(id)",
                            "Owned by a table constraint"),
                         Ix("by_ts", {"[ts, lower(note)]"}, false, false, "ART",
                            "CREATE INDEX by_ts ON events(ts, lower(note));"),
                         Ix("by_ts_list", {"[ts, lower(note)]"}, false, false, "ART",
                            "CREATE INDEX by_ts_list ON events(ts, lower(note));"),
                         Ix("events_name_ts_key", {"name", "ts"}, true, false, "ART",
                            "UNIQUE(name, ts)", "Owned by a table constraint")}));
  // Indexes are read before constraints, each bound to schema and table.
  EXPECT_EQ(f.Sent(),
            (std::vector<std::string>{
                "SELECT index_name,expressions,is_unique,is_primary,sql FROM duckdb_indexes() "
                "WHERE database_name=current_database() AND schema_name=? AND table_name=? ORDER "
                "BY index_name [shop, events]",
                "SELECT constraint_name,constraint_type,CAST(to_json(constraint_column_names) AS "
                "VARCHAR),constraint_text FROM duckdb_constraints() WHERE "
                "database_name=current_database() AND schema_name=? AND table_name=? AND "
                "constraint_type IN ('PRIMARY KEY','UNIQUE') ORDER BY constraint_index [shop, "
                "events]"}));
}

TEST(Indexes, ClickHouseCatalog) {
  // Sent first; the engine decides whether skipping indexes are read at all, and primary_key feeds
  // the key entry.
  const char* kTable = "SELECT engine,primary_key FROM system.tables WHERE database=? AND name=?";
  const char* kSkipping =
      "SELECT name,expr,type_full,granularity FROM system.data_skipping_indices WHERE "
      "database=? AND table=? ORDER BY name";
  // Given with every MergeTree-family catalog, with or without a key.
  const std::string kMergeTreeNote =
      "Data-skipping indexes apply to new data. Materialize schedules indexing of existing data.";
  struct Case {
    const char* name;
    std::vector<ValueList> table;
    std::vector<ValueList> skipping;
    std::string json;
    std::vector<std::string> sent;
  } cases[] = {
      {"log engine",
       {{T("Log"), T("")}},
       {},
       CatalogJson({}, false, "Data-skipping indexes require a MergeTree table."),
       {std::string(kTable) + " [shop, events]"}},
      {"merge tree with a key and skipping indexes",
       {{T("ReplacingMergeTree"), T("id, ts")}},
       {{T("by_ts"), T("ts"), T("minmax"), Value::Uint(4)},
        {T("Ab"), T("tuple(name, note)"), T("bloom_filter(0.01)"), Value::Uint(1)}},
       CatalogJson({Ix("PRIMARY KEY", {"id, ts"}, false, true, "Sparse", "",
                       "Defined by the table primary key"),
                    Ix("Ab", {"tuple(name, note)"}, false, false, "bloom_filter(0.01)",
                       "INDEX `Ab` tuple(name, note) TYPE bloom_filter(0.01) GRANULARITY 1"),
                    Ix("by_ts", {"ts"}, false, false, "minmax",
                       "INDEX `by_ts` ts TYPE minmax GRANULARITY 4")},
                   true, kMergeTreeNote),
       {std::string(kTable) + " [shop, events]", std::string(kSkipping) + " [shop, events]"}},
      {"merge tree without a key",
       {{T("MergeTree"), T("")}},
       {},
       CatalogJson({}, true, kMergeTreeNote),
       {std::string(kTable) + " [shop, events]", std::string(kSkipping) + " [shop, events]"}},
      {"table gone meanwhile",
       {},
       {},
       "error: no rows in result set",
       {std::string(kTable) + " [shop, events]"}},
  };
  // Each case queues both answers, but the skipping query is sent only in the MergeTree and
  // ReplacingMergeTree cases; Log and an empty table answer send one statement, the latter failing
  // with "no rows in result set". A key "id, ts" stays one column text in a "PRIMARY KEY" entry of
  // type Sparse, and each skipping definition is rebuilt as INDEX `name` expr TYPE type
  // GRANULARITY n.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture f("clickhouse");
    f.Answer(kTable, c.table);
    f.Answer(kSkipping, c.skipping);
    // The entries come sorted: "Ab" lists before "by_ts" though the rows give them the other way
    // round.
    EXPECT_EQ(f.IndexesJson(), c.json);
    EXPECT_EQ(f.Sent(), c.sent);
  }
}

TEST(Indexes, TablesAndViews) {
  struct Case {
    const char* dialect;
    std::string table;
    std::string json;
    size_t sent;  // statements asked of the engine
  } cases[] = {
      // PostgreSQL asks for the index rows with the table list, and drops them for a view.
      {"postgres", "recent",
       CatalogJson({}, false,
                   "Indexes on views must be managed in the SQL editor where supported."),
       2},
      {"postgres", "Events", "error: table not found", 2},
      {"postgres", "event", "error: table not found", 2},
      {"mysql", "recent",
       CatalogJson({}, false,
                   "Indexes on views must be managed in the SQL editor where supported."),
       0},
      {"mysql", "event", "error: table not found", 0},
      {"redis", "events", "error: indexes are available only for SQL databases", 0},
  };
  // Every case queues a PostgreSQL index row; only the PostgreSQL query begins with that prefix,
  // and for the view its row is dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dialect) + " " + c.table);
    IndexFixture f(c.dialect);
    f.Answer("SELECT ci.relname,", {{Value::Text("recent_index"), Value::Text("[]"),
                                     Value::Bool(false), Value::Bool(false), Value::Text("btree"),
                                     Value::Text(""), Value::Text(""), Value::Text("")}});
    // Table lookup is exact: "Events" and "event" both miss events; MySQL decides from the catalog
    // alone and sends nothing, and redis is refused before any statement.
    EXPECT_EQ(f.IndexesJson(c.table), c.json);
    EXPECT_EQ(f.Sent().size(), c.sent);
  }
  IndexFixture f("postgres");
  // Without a catalog the call fails, even for PostgreSQL, which reads its table list from the
  // server.
  f.session->catalog = nullptr;
  EXPECT_EQ(f.IndexesJson(), "error: index catalog unavailable");
}

// The scripted catalog of events per engine: a protected key, a plain index "by_ts" and, for
// ClickHouse, a MergeTree table.
void Scripted(IndexFixture& f, std::string_view dialect) {
  // Each branch gives events a protected primary entry and a plain by_ts; any other dialect gets
  // no answers.
  if (dialect == "mysql") {
    f.Answer(kMySQLStatistics, {{T("PRIMARY"), I(0), T("id"), I(0), T("A"), T("BTREE")},
                                {T("by_ts"), I(1), T("ts"), I(0), T("A"), T("BTREE")}});
  } else if (dialect == "postgres") {
    f.Answer("SELECT ci.relname,",
             {{T("events_pkey"), T(R"(["id"])"), B(true), B(true), T("btree"), T("CREATE ..."),
               T("Owned by a table constraint"), T("")},
              {T("by_ts"), T(R"(["ts"])"), B(false), B(false), T("btree"),
               T("CREATE INDEX by_ts ON shop.events USING btree (ts)"), T(""), T("")}});
  } else if (dialect == "duckdb") {
    f.Answer("SELECT index_name,",
             {{T("by_ts"), T("[ts]"), B(false), B(false), T("CREATE INDEX by_ts ON events(ts);")}});
    f.Answer("SELECT constraint_name,",
             {{T("events_id_pkey"), T("PRIMARY KEY"), T(R"(["id"])"), T("PRIMARY KEY(id)")}});
  } else if (dialect == "clickhouse") {
    // Engine MergeTree with key "id" yields the protected "PRIMARY KEY" entry; by_ts has
    // granularity 2.
    f.Answer("SELECT engine,primary_key", {{T("MergeTree"), T("id")}});
    f.Answer("SELECT name,expr,type_full,granularity",
             {{T("by_ts"), T("ts"), T("minmax"), Value::Uint(2)}});
  }
}

TEST(Indexes, Statements) {
  // Column list of the first two create cases, in index order: ts, then name.
  const OrderedJson ab = {"ts", "name"};
  struct Case {
    const char* name;
    const char* dialect;
    Change change;
    std::string want;
  } cases[] = {
      {"mysql create", "mysql", Create({{"name", "by_ab"}, {"columns", ab}, {"unique", true}}),
       "CREATE UNIQUE INDEX `by_ab` ON `shop`.`events` (`ts`, `name`);"},
      {"postgres create", "postgres", Create({{"name", "by_ab"}, {"columns", ab}}),
       R"(CREATE INDEX "by_ab" ON "shop"."events" ("ts", "name");)"},
      {"duckdb create", "duckdb", Create({{"name", "by\"ab"}, {"columns", {"note"}}}),
       R"(CREATE INDEX "by""ab" ON "shop"."events" ("note");)"},
      {"mysql drop", "mysql", Drop("drop_index", "by_ts", nullptr),
       "DROP INDEX `by_ts` ON `shop`.`events`;"},
      {"postgres drop", "postgres", Drop("drop_index", "by_ts", nullptr),
       R"(DROP INDEX "shop"."by_ts";)"},
      {"duckdb drop", "duckdb", Drop("drop_index", "by_ts", nullptr),
       R"(DROP INDEX "shop"."by_ts";)"},
      {"clickhouse drop", "clickhouse", Drop("drop_index", "by_ts", nullptr),
       "ALTER TABLE `shop`.`events` DROP INDEX `by_ts`;"},
      {"clickhouse materialize", "clickhouse", Drop("materialize_index", "by_ts", nullptr),
       "ALTER TABLE `shop`.`events` MATERIALIZE INDEX `by_ts`;"},
      {"postgres materialize", "postgres", Drop("materialize_index", "by_ts", nullptr),
       "error: materialize is only available for ClickHouse"},
      {"mysql primary", "mysql", Drop("drop_index", "PRIMARY", nullptr),
       "error: PRIMARY: Owned by the primary key"},
      {"postgres constraint", "postgres", Drop("drop_index", "events_pkey", nullptr),
       "error: events_pkey: Owned by a table constraint"},
      {"duckdb constraint", "duckdb", Drop("drop_index", "events_id_pkey", nullptr),
       "error: events_id_pkey: Owned by a table constraint"},
      {"clickhouse key", "clickhouse", Drop("materialize_index", "PRIMARY KEY", nullptr),
       "error: PRIMARY KEY: Defined by the table primary key"},
      {"postgres name of 63 bytes", "postgres",
       Create({{"name", std::string(61, 'n') + "é"}, {"columns", {"id"}}}),
       "CREATE INDEX \"" + std::string(61, 'n') + "é\" ON \"shop\".\"events\" (\"id\");"},
      {"postgres name of 64 bytes", "postgres",
       Create({{"name", std::string(62, 'n') + "é"}, {"columns", {"id"}}}),
       "error: PostgreSQL index names must fit in 63 bytes"},
      {"mysql name of 64 characters", "mysql",
       Create({{"name", std::string(63, 'n') + "é"}, {"columns", {"id"}}}),
       "CREATE INDEX `" + std::string(63, 'n') + "é` ON `shop`.`events` (`id`);"},
      {"mysql name of 65 characters", "mysql",
       Create({{"name", std::string(64, 'n') + "é"}, {"columns", {"id"}}}),
       "error: MySQL index names cannot exceed 64 characters"},
      {"duckdb long name", "duckdb", Create({{"name", std::string(100, 'n')}, {"columns", {"id"}}}),
       "CREATE INDEX \"" + std::string(100, 'n') + "\" ON \"shop\".\"events\" (\"id\");"},
      {"taken name", "mysql", Create({{"name", "by_ts"}, {"columns", {"id"}}}),
       R"(error: index "by_ts" already exists)"},
      {"repeated column", "postgres", Create({{"name", "n"}, {"columns", {"ts", "id", "ts"}}}),
       R"(error: unknown or repeated index column "ts")"},
      {"on a view", "duckdb", Create({{"name", "n"}, {"columns", {"id"}}}, "recent"),
       "error: index changes are unavailable for this table: Indexes on views must be managed "
       "in the SQL editor where supported."},
      {"gone index", "mysql", Drop("drop_index", "by_name", nullptr),
       "error: index no longer exists; refresh the indexes"},
  };
  // Taken by non-const reference because drop cases rewrite change.original below. Cases cover
  // quoting (backticks for MySQL and ClickHouse, doubled double quotes for DuckDB), drop forms,
  // and refusals: materialize outside ClickHouse, protected entries reported as "name: reason",
  // taken names, repeated columns, views and vanished indexes.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Name limits differ by unit: é takes two UTF-8 bytes, so 61 n plus é is 63 bytes and passes
    // PostgreSQL while 62 n plus é is 64 and fails; MySQL counts characters, so 63 n plus é is 64
    // characters and passes while 64 n plus é fails; DuckDB accepts 100.
    IndexFixture f(c.dialect);
    Scripted(f, c.dialect);
    // Drops carry the entry exactly as the catalog listed it.
    if (c.change.kind != "create_index") {
      // For by_name, which the scripted catalog lacks, Entry returns null, so the gone-index case
      // sends a null entry and gets the refresh error.
      c.change.original["index"] = f.Entry(c.change.original["name"].get<std::string>());
    }
    EXPECT_EQ(f.Statement(c.change), c.want);
  }
}

TEST(Indexes, ClickHouseSkippingIndexes) {
  auto create = [](OrderedJson columns, OrderedJson type, OrderedJson granularity,
                   OrderedJson unique = false) {
    // A create change named "skip" with every ClickHouse option set; unique defaults to false.
    return Create({{"name", "skip"},
                   {"columns", std::move(columns)},
                   {"unique", std::move(unique)},
                   {"type", std::move(type)},
                   {"granularity", std::move(granularity)}});
  };
  const char* kTypeError = "error: unsupported skipping index type";
  const char* kGranularityError = "error: granularity must be a whole number from 1 to 1024";
  struct Case {
    const char* name;
    Change change;
    std::string want;
  } cases[] = {
      {"two columns", create({"ts", "name"}, "minmax", 4),
       "ALTER TABLE `shop`.`events` ADD INDEX `skip` tuple(`ts`, `name`) TYPE minmax "
       "GRANULARITY 4;"},
      {"one column", create({"name"}, "bloom_filter(0.01)", 1),
       "ALTER TABLE `shop`.`events` ADD INDEX `skip` `name` TYPE bloom_filter(0.01) "
       "GRANULARITY 1;"},
      {"granularity as text", create({"name"}, "set(100)", "1024"),
       "ALTER TABLE `shop`.`events` ADD INDEX `skip` `name` TYPE set(100) GRANULARITY 1024;"},
      {"granularity as number text", create({"name"}, "set(100)", MakeNumberText("16")),
       "ALTER TABLE `shop`.`events` ADD INDEX `skip` `name` TYPE set(100) GRANULARITY 16;"},
      {"granularity 0", create({"name"}, "minmax", 0), kGranularityError},
      {"granularity 1025", create({"name"}, "minmax", 1025), kGranularityError},
      {"granularity fraction", create({"name"}, "minmax", 2.5), kGranularityError},
      {"granularity words", create({"name"}, "minmax", "four"), kGranularityError},
      {"granularity missing", create({"name"}, "minmax", nullptr), kGranularityError},
      {"other type", create({"name"}, "ngrambf_v1(3, 256, 2, 0)", 1), kTypeError},
      {"type in other case", create({"name"}, "MinMax", 1), kTypeError},
      {"type not text", create({"name"}, 1, 1), kTypeError},
      {"unique", create({"name"}, "minmax", 1, true),
       "error: ClickHouse skipping indexes cannot enforce uniqueness"},
  };
  // Among the shown types only minmax, bloom_filter(0.01) and set(100) pass, matched
  // case-sensitively and only as text; granularity may be a number, decimal text or number text
  // but must be a whole value from 1 to 1024, so 1024 passes while 0, 1025, 2.5, words and null
  // fail. Two columns become tuple(...) and one column stays bare.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture f("clickhouse");
    Scripted(f, "clickhouse");
    EXPECT_EQ(f.Statement(c.change), c.want);
  }
  // A table on another engine takes no index changes at all.
  IndexFixture f("clickhouse");
  // TinyLog is not a MergeTree engine, so even a valid change is refused with the catalog's note.
  f.Answer("SELECT engine,primary_key", {{T("TinyLog"), T("")}});
  EXPECT_EQ(f.Statement(create({"name"}, "minmax", 1)),
            "error: index changes are unavailable for this table: Data-skipping indexes require "
            "a MergeTree table.");
}

}  // namespace
}  // namespace tessary::sqlbase

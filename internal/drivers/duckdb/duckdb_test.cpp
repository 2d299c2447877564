#include "internal/drivers/duckdb/duckdb.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>

#include "internal/drivers/engines.h"
#include "internal/drivers/sqlbase/engine_cases_testing.h"

namespace tessary::drivers::duckdb {
namespace {

namespace fs = std::filesystem;
using driver::Change;
using driver::ChangeRequest;
using driver::Request;

class DuckdbEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "duckdb-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const std::string& name) const { return (dir_ / name).string(); }

  tessary::Result<std::shared_ptr<driver::Session>> OpenFile(const std::string& path,
                                                             bool read_only = false) {
    driver::Connection conn;
    conn.id = "c1";
    conn.driver = "duckdb";
    conn.database = path;
    conn.read_only = read_only;
    return Open(Context::Background(), conn);
  }
  std::shared_ptr<driver::Session> MustOpen(const std::string& path) {
    auto s = OpenFile(path);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }

  static Request Sql(std::string text, bool execute = false) {
    Request req;
    req.id = "c1";
    req.sql = std::move(text);
    req.execute = execute;
    req.page_size = 1000;
    return req;
  }
  static Request Table(std::string table, std::string schema = "main") {
    Request req;
    req.id = "c1";
    req.schema = std::move(schema);
    req.table = std::move(table);
    req.page_size = 1000;
    return req;
  }
  static void Exec(driver::Session& s, const std::string& script) {
    auto r = s.Query(Context::Background(), Sql(script, true));
    ASSERT_TRUE(r) << script << ": " << r.error().Message();
  }
  static std::string Rows(driver::Session& s, const std::string& query) {
    auto r = s.Query(Context::Background(), Sql(query));
    if (!r) return "error: " + r.error().Message();
    OrderedJson rows = OrderedJson::array();
    for (const auto& row : r->rows) rows.push_back(driver::RowToJson(row));
    return WriteJson(rows);
  }

  fs::path dir_;
  const Context bg_ = Context::Background();
};

TEST_F(DuckdbEngine, RegisteredWithItsCapabilities) {
  RegisterEngines();
  auto spec = driver::Get("duckdb");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->name, "DuckDB");
  EXPECT_EQ(spec->default_port, 0);
  EXPECT_TRUE(spec->capabilities.sql && spec->capabilities.local &&
              spec->capabilities.transactions && spec->capabilities.backup);
  EXPECT_FALSE(spec->capabilities.documents || spec->capabilities.keys);
}

TEST_F(DuckdbEngine, SharedEngineCases) {
  auto s = MustOpen(File("cases.duckdb"));
  Request base;
  base.id = "c1";
  base.schema = "main";
  sqlbase::testing::RunEngineCases(*s, "duckdb", base);
}

TEST_F(DuckdbEngine, CatalogKeepsToTheFilesOwnDatabase) {
  {
    auto other = MustOpen(File("other.duckdb"));
    Exec(*other, "CREATE SCHEMA extra; CREATE TABLE items(id INTEGER, other_col VARCHAR)");
    ASSERT_TRUE(other->Close(bg_));
  }
  auto s = MustOpen(File("main.duckdb"));
  Exec(*s,
       "CREATE TABLE items(id INTEGER PRIMARY KEY, name VARCHAR NOT NULL DEFAULT 'x', price "
       "DECIMAL(10,2));"
       "CREATE VIEW cheap AS SELECT * FROM items WHERE price < 10;"
       "CREATE SCHEMA sales; CREATE TABLE sales.orders(id BIGINT);"
       "ATTACH '" +
           File("other.duckdb") + "' AS o");

  auto schemas = s->Schemas(bg_);
  ASSERT_TRUE(schemas) << schemas.error().Message();
  EXPECT_EQ(*schemas, (std::vector<std::string>{"main", "sales"}));

  auto tables = s->Tables(bg_, Table("", "nowhere"));
  ASSERT_TRUE(tables);
  EXPECT_TRUE(tables->empty());
  tables = s->Tables(bg_, Table("", "main"));
  ASSERT_TRUE(tables) << tables.error().Message();
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0], (driver::Table{"cheap", "VIEW"}));
  EXPECT_EQ((*tables)[1], (driver::Table{"items", "BASE TABLE"}));
  // No schema named: the file's default one.
  EXPECT_EQ(*s->Tables(bg_, Table("", "")), *tables);

  auto cols = s->Columns(bg_, Table("items"));
  ASSERT_TRUE(cols) << cols.error().Message();
  ASSERT_EQ(cols->size(), 3u);
  EXPECT_EQ((*cols)[0].name, "id");
  EXPECT_EQ((*cols)[0].type, "INTEGER");
  EXPECT_TRUE((*cols)[0].primary);
  EXPECT_FALSE((*cols)[0].nullable);
  EXPECT_EQ((*cols)[1].name, "name");
  EXPECT_FALSE((*cols)[1].primary);
  EXPECT_EQ((*cols)[1].default_value, OrderedJson("'x'"));
  EXPECT_EQ((*cols)[2].type, "DECIMAL(10,2)");
  EXPECT_TRUE((*cols)[2].nullable);
  EXPECT_TRUE((*cols)[2].default_value.is_null());

  auto view = s->TableInfo(bg_, Table("cheap"));
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_TRUE(view->creation.starts_with("CREATE VIEW cheap AS"));
  EXPECT_TRUE(view->creation.ends_with(";") && !view->creation.ends_with(";;")) << view->creation;
  EXPECT_TRUE(view->references.empty());
  auto table = s->TableInfo(bg_, Table("items"));
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->creation.starts_with("CREATE TABLE items(")) << table->creation;
  EXPECT_TRUE(table->creation.ends_with(");")) << table->creation;

  auto missing = s->TableInfo(bg_, Table("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "table not found");

  auto procs = s->Processes(bg_, Table(""));
  ASSERT_TRUE(procs);
  EXPECT_TRUE(procs->empty());
  auto cancel = s->CancelProcess(bg_, Table(""));
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().Message(), "this database has no external server processes");
}

// The columns are read from the catalog functions with the key columns as an extra row and put
// in order afterwards; each column is still what the information_schema view with a key lookup
// correlated per column gives, in the same order, among tables that share names across schemas,
// databases and the temporary catalog.
TEST_F(DuckdbEngine, ColumnsMatchTheViewWithAPerColumnKeyLookup) {
  {
    auto other = MustOpen(File("keys-other.duckdb"));
    Exec(*other,
         "CREATE TABLE pair(x INTEGER PRIMARY KEY, b INTEGER, a INTEGER);"
         "CREATE TABLE only_there(id INTEGER PRIMARY KEY)");
    ASSERT_TRUE(other->Close(bg_));
  }
  std::string wide = "CREATE TABLE wide(";
  for (int i = 40; i > 0; --i) wide += fmt::format("c{} INTEGER{}", i, i > 1 ? ", " : "");
  wide += ", PRIMARY KEY (c7, c31, c2));";
  auto s = MustOpen(File("keys.duckdb"));
  Exec(*s,
       "CREATE TABLE pair(a INTEGER, b INTEGER, c INTEGER, PRIMARY KEY (b, a));"
       "CREATE SCHEMA side; CREATE TABLE side.pair(a INTEGER, b INTEGER PRIMARY KEY, c "
       "INTEGER);"
       "CREATE TABLE plain(a INTEGER UNIQUE, b DECIMAL(10,2) NOT NULL DEFAULT 1.5, c VARCHAR[] "
       "DEFAULT ['x'], d TIMESTAMP WITH TIME ZONE DEFAULT now());"
       "CREATE VIEW pair_view AS SELECT * FROM pair;"
       "CREATE TABLE \"Odd Name\"(\"k y\" VARCHAR PRIMARY KEY, v VARCHAR);"
       "CREATE TABLE \"it's {table_text}\"(v VARCHAR, id INTEGER PRIMARY KEY);"
       "CREATE TABLE grown(c INTEGER PRIMARY KEY, a INTEGER, b VARCHAR);"
       "ALTER TABLE grown ADD COLUMN d DOUBLE; ALTER TABLE grown DROP COLUMN a;"
       "ALTER TABLE grown RENAME COLUMN b TO z; ALTER TABLE grown ADD COLUMN a INTEGER;"
       "CREATE TEMP TABLE plain(t INTEGER PRIMARY KEY);" +
           wide + "ATTACH '" + File("keys-other.duckdb") + "' AS o");
  struct Case {
    const char* schema;
    const char* table;
    bool found = true;
  };
  const Case cases[] = {
      {"main", "pair"},           {"side", "pair"},          {"main", "plain"},
      {"main", "pair_view"},      {"main", "Odd Name"},      {"main", "it's {table_text}"},
      {"main", "grown"},          {"main", "wide"},          {"main", "only_there", false},
      {"main", "nothing", false}, {"nowhere", "pair", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + "." + c.table);
    auto cols = s->Columns(bg_, Table(c.table, c.schema));
    ASSERT_TRUE(cols) << cols.error().Message();
    OrderedJson got = OrderedJson::array();
    for (const auto& col : *cols) {
      got.push_back(OrderedJson::array(
          {col.name, col.type, col.nullable ? "YES" : "NO", col.default_value, col.primary}));
    }
    auto text = [](std::string name) {
      for (size_t at = name.find('\''); at != std::string::npos; at = name.find('\'', at + 2)) {
        name.insert(at, 1, '\'');
      }
      return name;
    };
    const std::string want = Rows(
        *s, fmt::format("SELECT column_name, data_type, is_nullable, column_default, EXISTS(SELECT "
                        "1 FROM duckdb_constraints() k WHERE "
                        "k.database_name=c.table_catalog AND k.schema_name=c.table_schema AND "
                        "k.table_name=c.table_name AND k.constraint_type='PRIMARY KEY' AND "
                        "list_contains(k.constraint_column_names,c.column_name)) FROM "
                        "information_schema.columns c WHERE c.table_catalog=current_database() "
                        "AND table_schema='{}' AND table_name='{}' ORDER BY ordinal_position",
                        text(c.schema), text(c.table)));
    EXPECT_EQ(WriteJson(got), want);
    EXPECT_EQ(want != "[]", c.found) << want;
  }
  auto pair = s->Columns(bg_, Table("pair"));
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->size(), 3u);
  EXPECT_TRUE((*pair)[0].primary && (*pair)[1].primary && !(*pair)[2].primary);

  // The lookup of a table already read answers with the catalog of now.
  Exec(*s, "ALTER TABLE grown ADD COLUMN e INTEGER; ALTER TABLE grown DROP COLUMN d");
  auto grown = s->Columns(bg_, Table("grown"));
  ASSERT_TRUE(grown) << grown.error().Message();
  std::vector<std::string> names;
  for (const auto& col : *grown) names.push_back(col.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "z", "a", "e"}));
}

TEST_F(DuckdbEngine, BrowsesEditsAndChangesStructure) {
  auto s = MustOpen(File("edit.duckdb"));
  Exec(*s,
       "CREATE TABLE t(id INTEGER PRIMARY KEY, name VARCHAR, n INTEGER);"
       "INSERT INTO t SELECT i, 'n' || i, i FROM range(1, 6) r(i)");

  auto page = driver::As<driver::PageStreamer>(s.get());
  ASSERT_NE(page, nullptr);
  Request browse = Table("t");
  browse.page_size = 2;
  int64_t seen = 0;
  auto r = page->StreamPage(bg_, browse, [&](const std::vector<driver::Column>&, const Row& row) {
    if (row) ++seen;
    return Status();
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(r->total, 5);
  EXPECT_TRUE(r->has_more);

  Change upd;
  upd.key = "u";
  upd.kind = "update";
  upd.schema = "main";
  upd.table = "t";
  upd.original = {{"id", 2}, {"name", "n2"}, {"n", 2}};
  upd.values = {{"name", "two"}};
  Change ins = upd;
  ins.key = "i";
  ins.kind = "insert";
  ins.original = OrderedJson::object();
  ins.values = {{"id", 9}, {"name", "nine"}};
  ChangeRequest batch;
  batch.id = "c1";
  batch.changes = {upd, ins};
  auto applied = s->ApplyChanges(bg_, batch);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(Rows(*s, "SELECT id, name FROM t WHERE id IN (2, 9) ORDER BY id"),
            R"([[2,"two"],[9,"nine"]])");

  // A failing change rolls back the whole batch.
  Change dup = ins;
  dup.values = {{"id", 1}};
  batch.changes = {upd, dup};
  batch.changes[0].values = {{"name", "lost"}};
  batch.changes[0].original = {{"id", 3}, {"name", "n3"}, {"n", 3}};
  EXPECT_FALSE(s->ApplyChanges(bg_, batch));
  EXPECT_EQ(Rows(*s, "SELECT name FROM t WHERE id = 3"), R"([["n3"]])");

  Change type;
  type.key = "c";
  type.kind = "column_type";
  type.schema = "main";
  type.table = "t";
  type.original = {{"name", "n"}};
  type.values = {{"name", "BIGINT"}};
  batch.changes = {type};
  auto plan = s->PrepareChanges(bg_, batch);
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].sql, R"(ALTER TABLE "main"."t" ALTER COLUMN "n" TYPE BIGINT)");
  batch.changes[0].values["name"] = "BIGINT; DROP TABLE t";
  auto refused = s->PrepareChanges(bg_, batch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unsupported type; use the SQL editor for custom types");

  auto indexes = driver::As<driver::Indexer>(s.get());
  ASSERT_NE(indexes, nullptr);
  Exec(*s, "CREATE INDEX t_name ON t(name)");
  auto cat = indexes->Indexes(bg_, Table("t"));
  ASSERT_TRUE(cat) << cat.error().Message();
  bool found = false;
  for (const auto& ix : cat->indexes) found |= ix.name == "t_name";
  EXPECT_TRUE(found);
}

TEST_F(DuckdbEngine, OpeningRules) {
  // A read-only session on a missing file fails and creates nothing.
  auto missing = OpenFile(File("missing.duckdb"), true);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(File("missing.duckdb")));

  std::string odd = File("a?access_mode=read_only.duckdb");
  {
    auto s = MustOpen(odd);
    Exec(*s, "CREATE TABLE t(i INTEGER); INSERT INTO t VALUES (1)");
    // A second session on the same file shares its instance.
    auto again = MustOpen(odd);
    EXPECT_EQ(Rows(*again, "SELECT count(*) FROM t"), "[[1]]");
    // A read-only session beside a read-write one is refused by DuckDB.
    EXPECT_FALSE(OpenFile(odd, true));
    ASSERT_TRUE(again->Close(bg_));
    ASSERT_TRUE(s->Close(bg_));
  }
  auto ro = OpenFile(odd, true);
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_EQ(Rows(**ro, "SELECT count(*) FROM t"), "[[1]]");
  auto write = (*ro)->Query(bg_, Sql("INSERT INTO t VALUES (2)", true));
  EXPECT_FALSE(write);
  EXPECT_EQ(Rows(**ro, "SELECT count(*) FROM t"), "[[1]]");
  // The catalog reads on connections of a read-only database.
  auto cols = (*ro)->Columns(bg_, Table("t"));
  ASSERT_TRUE(cols) << cols.error().Message();
  ASSERT_EQ(cols->size(), 1u);
  EXPECT_EQ((*cols)[0].name, "i");
}

struct BytesWriter : driver::ByteWriter {
  std::string data;
  Status Write(std::string_view d) override {
    data.append(d);
    return {};
  }
};

std::set<std::string> TempExportFolders() {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    std::string name = e.path().filename().string();
    if (name.starts_with("tessary-duckdb-")) out.insert(name);
  }
  return out;
}

TEST_F(DuckdbEngine, BackupRestoresIntoAFreshFile) {
  auto s = MustOpen(File("src.duckdb"));
  std::string long_name(120, 'x');
  Exec(*s,
       "CREATE TABLE a(i INTEGER, s VARCHAR); INSERT INTO a VALUES (1, 'one'), (2, NULL);"
       "CREATE TABLE " +
           long_name + "(d DOUBLE); INSERT INTO " + long_name + " VALUES (0.5)");
  auto backup = driver::As<driver::Backupper>(s.get());
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(backup->BackupExtension(), "tar");
  auto before = TempExportFolders();
  BytesWriter out;
  auto st = backup->Backup(bg_, out);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(TempExportFolders(), before);

  // Unpack: entries are files named relative to the export folder, in lexical order.
  fs::path restore = dir_ / "restore";
  fs::create_directory(restore);
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_memory(a, out.data.data(), out.data.size()), ARCHIVE_OK);
  archive_entry* entry;
  std::vector<std::string> names;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(entry);
    names.push_back(name);
    EXPECT_FALSE(name.starts_with("/") || name.starts_with("tessary-duckdb-")) << name;
    EXPECT_EQ(archive_entry_filetype(entry), AE_IFREG) << name;
    fs::create_directories((restore / name).parent_path());
    std::string body(archive_entry_size(entry), '\0');
    ASSERT_EQ(archive_read_data(a, body.data(), body.size()), static_cast<la_ssize_t>(body.size()));
    FILE* f = fopen((restore / name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
  }
  archive_read_free(a);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "schema.sql"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "load.sql"), names.end());

  auto fresh = MustOpen(File("fresh.duckdb"));
  Exec(*fresh, "IMPORT DATABASE '" + restore.string() + "'");
  EXPECT_EQ(Rows(*fresh, "SELECT i, s FROM a ORDER BY i"), R"([[1,"one"],[2,null]])");
  EXPECT_EQ(Rows(*fresh, "SELECT d FROM " + long_name), "[[0.5]]");

  // A cancelled backup returns the cancellation and leaves no folder behind.
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  BytesWriter dropped;
  auto cancelled = backup->Backup(ctx, dropped);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(IsCanceled(cancelled.error())) << cancelled.error().Message();
  EXPECT_EQ(TempExportFolders(), before);
}

// The routines of a schema, one listed entry per macro overload.
std::vector<driver::Routine> Listed(driver::Session& s, const std::string& schema) {
  Request req;
  req.id = "c1";
  req.schema = schema;
  auto r = dynamic_cast<driver::RoutineLister&>(s).Routines(Context::Background(), req);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::vector<driver::Routine>{};
}

TEST_F(DuckdbEngine, MacrosListWithIdsOfTheirBodyAndSaveAsWholeStatements) {
  auto s = MustOpen(File("macros.duckdb"));
  Exec(*s,
       "CREATE SCHEMA other; CREATE MACRO add_to(a, b) AS a + b; CREATE MACRO rows_of() AS TABLE "
       "SELECT 1 AS x; CREATE MACRO other.add_to(a) AS a");
  auto& saver = dynamic_cast<driver::RoutineSaver&>(*s);
  auto save = [&](const driver::Routine& r, std::string text, std::string schema = "main") {
    return saver.SaveRoutine(Context::Background(), {.id = "c1",
                                                     .schema = std::move(schema),
                                                     .routine_id = r.id,
                                                     .original = r.definition,
                                                     .definition = std::move(text)});
  };
  auto list = Listed(*s, "main");
  ASSERT_EQ(list.size(), 2u);
  const driver::Routine add = list[0];
  EXPECT_EQ(add.name, "add_to");
  EXPECT_EQ(add.kind, "macro");
  EXPECT_EQ(add.arguments, "a, b");
  EXPECT_EQ(add.definition, "(a + b)");
  EXPECT_FALSE(add.complete);
  EXPECT_EQ(list[1].kind, "table_macro");
  // The listed oid, ":" and 64 hex digits of the parameters and body.
  EXPECT_EQ(add.id.find(':'), add.id.size() - 65) << add.id;
  ASSERT_EQ(Listed(*s, "other").size(), 1u);

  struct Refusal {
    std::string text;
    std::string error;
  } refusals[] = {
      {"CREATE MACRO add_to(a, b) AS a - b; SELECT 1", "save accepts one routine definition only"},
      {"CREATE FUNCTION add_to(a, b) AS a - b",
       "save must keep the same routine name, schema and kind"},
      {"CREATE MACRO other.add_to(a, b) AS a - b",
       "save must keep the same routine name, schema and kind"},
      {"CREATE MACRO add_too(a, b) AS a - b",
       "save must keep the same routine name, schema and kind"},
      {"  \n", "provide a routine definition smaller than 2 MiB"},
      {"CREATE MACRO add_to(a, b) AS '" + std::string(2 * 1024 * 1024, 'x') + "'",
       "provide a routine definition smaller than 2 MiB"},
  };
  for (const auto& r : refusals) {
    auto st = save(add, r.text);
    ASSERT_FALSE(st) << r.text.substr(0, 60);
    EXPECT_EQ(st.error().Message(), r.error);
  }

  // The name may be written with the schema or in quotes; OR REPLACE is added, with any spacing
  // the text had.
  ASSERT_TRUE(save(add, "create\tmacro \"main\".\"add_to\"(a, b) AS a * b"));
  EXPECT_EQ(Rows(*s, "SELECT add_to(2, 5)"), "[[10]]");
  auto changed = Listed(*s, "main");
  ASSERT_EQ(changed[0].definition, "(a * b)");
  EXPECT_NE(changed[0].id, add.id);
  EXPECT_EQ(save(add, "CREATE MACRO add_to(a, b) AS a").error().Message(),
            "routine no longer exists; reload the function list");
  ASSERT_TRUE(save(changed[0], "CREATE  OR  REPLACE MACRO add_to(a, b) AS a - b"));
  EXPECT_EQ(Rows(*s, "SELECT add_to(2, 5)"), "[[-3]]");
  ASSERT_TRUE(save(changed[1], "CREATE MACRO rows_of() AS TABLE SELECT 2 AS x"));
  EXPECT_EQ(Rows(*s, "SELECT x FROM rows_of()"), "[[2]]");

  // A failing statement changes nothing.
  auto now = Listed(*s, "main");
  EXPECT_FALSE(save(now[0], "CREATE MACRO add_to(a, b) AS no_such_function(a)"));
  EXPECT_EQ(Rows(*s, "SELECT add_to(2, 5)"), "[[-3]]");

  // A save in another schema leaves every pooled connection's default schema as it was.
  const auto in_other = Listed(*s, "other")[0];
  ASSERT_TRUE(save(in_other, "CREATE MACRO add_to(a) AS a + 100", "other"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Rows(*s, "SELECT current_schema()"), R"([["main"]])");
  EXPECT_EQ(Rows(*s, "SELECT other.add_to(1)"), "[[101]]");
}

TEST_F(DuckdbEngine, AMacroWithOverloadsIsNotSavedOverTheOthers) {
  auto s = MustOpen(File("overloads.duckdb"));
  Exec(*s, "CREATE MACRO pick(a) AS a, (a, b) AS a + b");
  auto list = Listed(*s, "main");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0].id, list[1].id);
  for (const auto& r : list) {
    auto st = dynamic_cast<driver::RoutineSaver&>(*s).SaveRoutine(
        Context::Background(), {.id = "c1",
                                .schema = "main",
                                .routine_id = r.id,
                                .original = r.definition,
                                .definition = "CREATE MACRO pick(" + r.arguments + ") AS 0"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "this macro has several overloads; edit it in the SQL editor");
  }
  EXPECT_EQ(Rows(*s, "SELECT pick(1), pick(1, 2)"), "[[1,3]]");
}

}  // namespace
}  // namespace tessary::drivers::duckdb

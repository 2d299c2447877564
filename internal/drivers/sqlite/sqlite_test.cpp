// The SQLite engine on real files: opening, catalog, export plan and backup.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/drivers/engines.h"
#include "internal/drivers/sqlite/test_util.h"

namespace tessary::drivers::sqlite {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using driver::Request;

// Builds a request on the main schema for the given table.
Request Of(std::string table) {
  Request req;
  req.id = "c1";
  req.schema = "main";
  req.table = std::move(table);
  return req;
}

// Capabilities the spec leaves unset, documents and keys, still appear in the JSON as false.
TEST(Registration, Spec) {
  RegisterEngines();
  auto engine_spec = driver::Get("sqlite");
  ASSERT_TRUE(engine_spec) << engine_spec.error().Message();
  EXPECT_EQ(WriteJson(engine_spec->ToJson()),
            "{\"id\":\"sqlite\",\"name\":\"SQLite\",\"defaultPort\":0,\"capabilities\":{\"sql\":"
            "true,\"local\":true,\"transactions\":true,\"documents\":false,\"keys\":false,"
            "\"backup\":true}}");
  ASSERT_TRUE(engine_spec->open);
}

// "~" expands to HOME, relative paths resolve against the working directory, and "%", "?" and "#"
// stay literal characters of the file name. Both HOME and the working directory are process-wide
// and are restored after the loop.
TEST(Open, FilePaths) {
  TempDir dir;
  const std::string home = dir.File("home");
  const std::string work = dir.File("work");
  fs::create_directories(home);
  fs::create_directories(work);
  const std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  const fs::path old_cwd = fs::current_path();
  setenv("HOME", home.c_str(), 1);
  fs::current_path(work);
  struct Case {
    std::string database;
    std::string file;
  } cases[] = {
      {"~/in home.db", home + "/in home.db"},
      {"rel/../plain.db", work + "/plain.db"},
      {dir.File("odd %41 ?x=1 #frag.db"), dir.File("odd %41 ?x=1 #frag.db")},
  };
  for (const auto& c : cases) {
    auto s = OpenFile(c.database);
    ASSERT_TRUE(s);
    EXPECT_FALSE(fs::exists(c.file)) << "opening runs no statement";
    Exec(*s, "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
    EXPECT_TRUE(fs::exists(c.file)) << c.database;
    ASSERT_TRUE(s->Close(Context::Background()));
  }
  fs::current_path(old_cwd);
  setenv("HOME", old_home.c_str(), 1);

  // Read-only never creates a file.
  auto ro = OpenFile(dir.File("absent.db"), true);
  EXPECT_FALSE(ro->Ping(Context::Background()));
  EXPECT_FALSE(fs::exists(dir.File("absent.db")));
}

// Four concurrent queries can draw different pooled connections, and each must report busy_timeout
// 5000 and foreign_keys 1.
TEST(Open, ConnectionSettings) {
  TempDir dir;
  auto s = OpenFile(dir.File("x.db"));
  // Every pooled connection gets them, not just the first.
  std::vector<std::thread> users;
  std::atomic<int> good = 0;
  for (int i = 0; i < 4; ++i) {
    users.emplace_back([&] {
      if (Rows(*s, "SELECT * FROM pragma_busy_timeout, pragma_foreign_keys") == "[[5000,1]]")
        ++good;
    });
  }
  for (auto& t : users) t.join();
  EXPECT_EQ(good, 4);
}

// parent declares its key as (b, a), the reverse of its column order. child's AUTOINCREMENT insert
// makes SQLite create sqlite_sequence. gen mixes virtual and stored generated columns.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = OpenFile(dir.File("catalog.db"));
    ASSERT_TRUE(s);
    Exec(*s,
         "CREATE TABLE parent(a INTEGER, b TEXT, PRIMARY KEY (b, a));"
         "CREATE TABLE single(id INTEGER PRIMARY KEY, v TEXT NOT NULL DEFAULT 'x');"
         "CREATE TABLE child(id INTEGER PRIMARY KEY AUTOINCREMENT, pa INTEGER, pb TEXT, s INT "
         "REFERENCES single, t INT REFERENCES single(id), at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
         "FOREIGN KEY (pb, pa) "
         "REFERENCES parent);"
         "INSERT INTO child(pa) VALUES (NULL);"
         "CREATE TABLE sqlitex(x); CREATE TABLE SQLiteStats(x); CREATE TABLE \"B\"(x);"
         "CREATE VIEW a_view AS SELECT 1;"
         "CREATE TABLE gen(a INT, b INT GENERATED ALWAYS AS (a * 2) VIRTUAL, c INT, d INT "
         "GENERATED ALWAYS AS (a + 1) STORED)");
  }
  TempDir dir;
  std::shared_ptr<driver::Session> s;
};

// Names sort with uppercase before lowercase, so "B" and "SQLiteStats" come before "a_view". An
// unknown schema fails with SQLite's own error.
TEST_F(CatalogTest, SchemasAndTables) {
  auto schemas = s->Schemas(Context::Background());
  ASSERT_TRUE(schemas);
  ASSERT_FALSE(schemas->empty());
  EXPECT_EQ(schemas->front(), "main");

  auto tables = s->Tables(Context::Background(), Of(""));
  ASSERT_TRUE(tables) << tables.error().Message();
  std::vector<std::string> got;
  for (const auto& t : *tables) got.push_back(t.name + ":" + t.type);
  // sqlite_sequence is SQLite's own; names that merely start with the letters stay.
  EXPECT_EQ(got, (std::vector<std::string>{"B:table", "SQLiteStats:table", "a_view:view",
                                           "child:table", "gen:table", "parent:table",
                                           "single:table", "sqlitex:table"}));
  // A request naming no schema (as an assistant may send) lists the default one, "main".
  auto unnamed = s->Tables(Context::Background(), Request{.id = "c1"});
  ASSERT_TRUE(unnamed) << unnamed.error().Message();
  EXPECT_EQ(unnamed->size(), tables->size());
  auto columns = s->Columns(Context::Background(), Request{.id = "c1", .table = "single"});
  ASSERT_TRUE(columns) << columns.error().Message();
  EXPECT_FALSE(columns->empty());

  Request other = Of("");
  other.schema = "nope";
  auto none = s->Tables(Context::Background(), other);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no such table: nope.sqlite_master");
}

// An INTEGER PRIMARY KEY column is reported as not nullable, and a default comes back as its SQL
// text, quotes included. The creation text ends in exactly one semicolon.
TEST_F(CatalogTest, ColumnsAndTableInfo) {
  auto cols = s->Columns(Context::Background(), Of("single"));
  ASSERT_TRUE(cols);
  ASSERT_EQ(cols->size(), 2u);
  EXPECT_EQ(WriteJson((*cols)[0].ToJson()),
            "{\"name\":\"id\",\"type\":\"INTEGER\",\"nullable\":false,\"primary\":true,"
            "\"default\":null}");
  EXPECT_EQ(WriteJson((*cols)[1].ToJson()),
            "{\"name\":\"v\",\"type\":\"TEXT\",\"nullable\":false,\"primary\":false,"
            "\"default\":\"'x'\"}");

  auto info = s->TableInfo(Context::Background(), Of("child"));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(info->creation.starts_with("CREATE TABLE child("));
  EXPECT_TRUE(info->creation.ends_with("REFERENCES parent);"));
  EXPECT_FALSE(info->creation.ends_with(";;"));
  std::vector<std::string> refs;
  for (const auto& fk : info->references) {
    refs.push_back(fk.column + "->" + fk.schema + "." + fk.table + "." + fk.target);
  }
  // Keys declared without target columns point at the parent's primary key, in its order.
  EXPECT_EQ(refs, (std::vector<std::string>{"pb->main.parent.b", "pa->main.parent.a",
                                            "t->main.single.id", "s->main.single.id"}));

  auto empty = s->TableInfo(Context::Background(), Of("single"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(WriteJson(empty->ToJson()["references"]), "[]");

  auto missing = s->TableInfo(Context::Background(), Of("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "table not found");
}

// Both generated columns, b (virtual) and d (stored), are omitted from exports, and no extra
// statements are planned. SQLite has no server processes to list or cancel.
TEST_F(CatalogTest, ExportPlanAndProcesses) {
  auto* planner = driver::As<driver::ExportPlanner>(s.get());
  ASSERT_NE(planner, nullptr);
  auto plan = planner->PlanExport(Context::Background(), Of("gen"));
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->omit_columns, (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(plan->before_structure.empty() && plan->after_structure.empty() &&
              plan->after_data.empty());
  plan = planner->PlanExport(Context::Background(), Of("single"));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->omit_columns.empty());

  auto procs = s->Processes(Context::Background(), Of(""));
  ASSERT_TRUE(procs);
  EXPECT_TRUE(procs->empty());
  auto cancel = s->CancelProcess(Context::Background(), Of(""));
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().Message(), "this database has no external server processes");

  for (auto* ability : {static_cast<void*>(driver::As<driver::SQLDBProvider>(s.get())),
                        static_cast<void*>(driver::As<driver::PageStreamer>(s.get()))}) {
    EXPECT_NE(ability, nullptr);
  }
}

// Once fail_after is non-negative, a write fails as soon as the stored size reaches it. With 4096,
// the first chunk is stored because nothing was stored yet, and the next one fails. -1 never
// fails.
struct Collect : driver::ByteWriter {
  Status Write(std::string_view data) override {
    if (fail_after >= 0 && static_cast<int64_t>(bytes.size()) >= fail_after) {
      return Fail("disk full");
    }
    bytes += data;
    return {};
  }
  std::string bytes;
  int64_t fail_after = -1;
};

// Lists leftover files carrying Backup's temporary-name prefix.
std::vector<std::string> Snapshots(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("tessary-snapshot-")) out.push_back(name);
  }
  return out;
}

// Setting TMPDIR makes std::filesystem::temp_directory_path return the test's own folder. Restore
// puts the variable back on every exit path.
TEST(Backup, CopiesTheDatabase) {
  TempDir dir;
  // A temporary folder of the test's own, so that other backups running meanwhile stay apart.
  const std::string tmp = dir.File("tmp");
  fs::create_directories(tmp);
  const char* old_tmp = getenv("TMPDIR");
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  struct Restore {
    std::string value;
    bool had;
    ~Restore() { had ? setenv("TMPDIR", value.c_str(), 1) : unsetenv("TMPDIR"); }
  } restore{saved_tmp, old_tmp != nullptr};
  auto s = OpenFile(dir.File("src.db"));
  Exec(*s,
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
       "INSERT INTO t SELECT i, randomblob(100) FROM n");
  auto* backupper = driver::As<driver::Backupper>(s.get());
  ASSERT_NE(backupper, nullptr);
  EXPECT_EQ(backupper->BackupExtension(), "sqlite");
  ASSERT_EQ(fs::temp_directory_path(), tmp);

  // A writer keeps changing the file while the copy is made.
  std::atomic<bool> stop = false;
  // Each transaction inserts one row and deletes one, so every committed state holds exactly 5000
  // rows. A consistent snapshot must therefore count 5000 and pass the integrity check.
  std::thread writer([&] {
    auto w = OpenFile(dir.File("src.db"));
    for (int i = 0; !stop; ++i) {
      (void)w->Query(Context::Background(),
                     Sql("BEGIN; INSERT INTO t(v) VALUES (randomblob(100)); DELETE FROM t WHERE "
                         "id = " +
                             std::to_string(i + 1) + "; COMMIT",
                         true));
    }
  });
  Collect out;
  auto st = backupper->Backup(Context::Background(), out);
  stop = true;
  writer.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(Snapshots(tmp).empty());

  const std::string copy = dir.File("copy.sqlite");
  ASSERT_TRUE(WriteFileAtomic(copy, out.bytes));
  auto c = OpenFile(copy, true);
  EXPECT_EQ(Rows(*c, "SELECT * FROM pragma_integrity_check"), "[[\"ok\"]]");
  EXPECT_EQ(Rows(*c, "SELECT count(*) FROM t"), "[[5000]]");

  // The read-only file backs up the same rows.
  auto ro = OpenFile(copy, true);
  Collect again;
  ASSERT_TRUE(driver::As<driver::Backupper>(ro.get())->Backup(Context::Background(), again));
  const std::string copy2 = dir.File("copy2.sqlite");
  ASSERT_TRUE(WriteFileAtomic(copy2, again.bytes));
  auto c2 = OpenFile(copy2, true);
  EXPECT_EQ(Rows(*c2, "SELECT * FROM t ORDER BY id"), Rows(*c, "SELECT * FROM t ORDER BY id"));

  // Failures leave no temporary file behind.
  Collect broken;
  broken.fail_after = 4096;
  st = backupper->Backup(Context::Background(), broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  Collect unused;
  st = backupper->Backup(ctx, unused);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCanceled(st.error()));
  EXPECT_TRUE(Snapshots(tmp).empty());
}

}  // namespace
}  // namespace tessary::drivers::sqlite

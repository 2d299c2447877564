// Export jobs over the real SQLite engine, with the files read back by real readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "internal/database/testing_test.h"
#include "internal/driver/session.h"
#include "internal/drivers/sqlite/sqlite.h"

namespace tessary::database {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Each test gets a real SQLite registry, a service on the temporary folder with a fake clock, a
// saved connection to app.db, and table t with three rows mixing types and NULLs.
class ExportJobTest : public ServiceTest {
 public:
  void SetUp() override {
    ServiceTest::SetUp();
    engines = std::make_unique<driver::Registry>();
    engines->Register(drivers::sqlite::MakeSpec());
    // The fake clock lets a test move time forward to fire the one-hour removal timer.
    auto s = Service::New(dir.path(), vault, ServiceOptions{engines.get(), &clock});
    ASSERT_TRUE(s) << s.error().Message();
    service = std::move(*s);
    auto out = service->Call(
        Context::Background(), "save",
        fmt::format(R"({{"name":"db","driver":"sqlite","database":"{}"}})", dir.Join("app.db")));
    ASSERT_FALSE(out.error) << ErrorText(out);
    conn = (*out.result)["id"].get<std::string>();
    // Column b has no declared type, so it can hold the blob of row 1 and the text of row 2.
    Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, big INTEGER, r REAL, s TEXT, b)");
    Exec(
        "INSERT INTO t VALUES (1, 9007199254740993, 0.1, '=SUM(A1)', x'00ff'),"
        " (2, NULL, -2.5, 'caf\xc3\xa9 \xf0\x9f\x98\x80' || char(10) || 'x', 'text'),"
        " (3, -5, NULL, NULL, NULL)");
  }
  // Closing the service ends any job a test left running.
  void TearDown() override {
    if (service) service->Close();
  }
  // Runs a statement through the service's query call with execute set.
  void Exec(const std::string& sql) {
    auto out = service->Call(
        Context::Background(), "query",
        OrderedJson{{"id", conn}, {"sql", sql}, {"execute", true}, {"pageSize", 10}}.dump());
    ASSERT_FALSE(out.error) << ErrorText(out);
  }
  // A valid request for table main.t in the given format, which each case then changes.
  ExportRequest Req(std::string format) {
    ExportRequest r;
    r.req.id = conn;
    r.req.schema = "main";
    r.req.table = "t";
    r.format = std::move(format);
    return r;
  }
  ExportJob Wait(const std::string& id) { return WaitExport(*service, id); }
  ExportJob RunJob(const ExportRequest& r) { return RunExport(*service, r); }
  std::string Saved(const std::string& id) { return SavedExport(*service, id); }
  // Counts files in the data folder whose names start with export-.
  int ExportFiles() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      n += e.path().filename().string().starts_with("export-");
    }
    return n;
  }

  FakeClock clock;
  std::unique_ptr<Service> service;
  std::string conn;
};

// Each case changes one field of a valid CSV request and expects the exact error, which also fixes
// the check order: upper-case "CSV" is refused because the format comparison is case-sensitive.
TEST_F(ExportJobTest, StartChecksInOrderAndLeavesNothingBehind) {
  struct Case {
    std::function<void(ExportRequest&)> change;
    const char* error;
  };
  const Case cases[] = {
      {[](ExportRequest& r) { r.format = "CSV"; }, "unsupported export format"},
      {[](ExportRequest& r) { r.req.execute = true; }, "only query results can be exported"},
      {[](ExportRequest& r) { r.req.id = "missing"; }, "connection not found"},
      {[](ExportRequest& r) { r.structure = true; },
       "structure and DROP are available only for SQL exports"},
      {[](ExportRequest& r) { r.format = "sql"; }, "select structure, DROP, or data"},
      {[](ExportRequest& r) { r.format = "sql", r.req.sql = "select 1", r.data = true; },
       "SQL export requires a SQL database table"},
      {[](ExportRequest& r) { r.format = "sql", r.req.table = "", r.data = true; },
       "SQL export requires a SQL database table"},
      {[](ExportRequest& r) { r.page_only = true, r.req.page_size = 0; }, "invalid export page"},
      {[](ExportRequest& r) { r.page_only = true, r.req.page_size = 1001; }, "invalid export page"},
      {[](ExportRequest& r) { r.page_only = true, r.req.page_size = 5, r.req.page = -1; },
       "invalid export page"},
  };
  for (const auto& tc : cases) {
    ExportRequest r = Req("csv");
    tc.change(r);
    auto job = service->StartExport(r);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().Message(), tc.error);
  }
  // Refused starts leave no file, as every check runs before the file is created.
  EXPECT_EQ(ExportFiles(), 0);
  // Without pageOnly the page values are replaced, and data means nothing outside SQL.
  ExportRequest r = Req("csv");
  r.req.page_size = 0;
  r.req.page = -3;
  r.data = true;
  auto job = RunJob(r);
  EXPECT_EQ(job.state, "completed") << job.error;
}

// A finished export whose save the user dismissed is cancelled by the page: its file goes at
// once. A start-up removes every export file that no running program holds, however young, and
// leaves those of a running one (another window on the same folder) alone; closing removes the
// files that nothing can save any more.
TEST_F(ExportJobTest, FilesGoWithTheirJobsAndLeftoversAtStartUp) {
  // A completed job that was never saved.
  auto dismissed = RunJob(Req("csv"));
  ASSERT_EQ(dismissed.state, "completed") << dismissed.error;
  EXPECT_EQ(ExportFiles(), 1);
  auto cancelled = service->Call(Context::Background(), "cancelExport",
                                 OrderedJson{{"requestId", dismissed.id}}.dump());
  EXPECT_FALSE(cancelled.error) << ErrorText(cancelled);
  EXPECT_EQ(ExportFiles(), 0);
  EXPECT_EQ(service->ExportStatus(dismissed.id).error().Message(), "export not found");

  auto unsaved = RunJob(Req("json"));
  ASSERT_EQ(unsaved.state, "completed") << unsaved.error;
  // Not locked by any running job, so the second service's start-up removes it while the locked
  // file of unsaved stays.
  dir.Write("export-4242", "cut short by a kill");
  {
    auto other = Service::New(dir.path(), vault, ServiceOptions{engines.get()});
    ASSERT_TRUE(other) << other.error().Message();
    EXPECT_FALSE(std::filesystem::exists(dir.Join("export-4242")));
    EXPECT_EQ(ExportFiles(), 1);
    (*other)->Close();
  }
  // The first service can still save its file after the other service closed.
  EXPECT_THAT(Saved(unsaved.id), HasSubstr("=SUM(A1)"));
  service->Close();
  // Closing the first service removes the file nobody saved.
  EXPECT_EQ(ExportFiles(), 0);
}

// The saved gzip file is checked by gzip -t and read back by Python's csv module.
TEST_F(ExportJobTest, CsvGzipReadBackByGzipAndPython) {
  ExportRequest r = Req("csv");
  r.gzip = true;
  auto job = RunJob(r);
  ASSERT_EQ(job.state, "completed") << job.error;
  EXPECT_EQ(job.format, "csv.gz");
  EXPECT_EQ(job.rows, 3);
  EXPECT_EQ(ExportFiles(), 1);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (!e.path().filename().string().starts_with("export-")) continue;
    // The file is created with mode 0600, so only owner read and write remain.
    EXPECT_EQ(e.status().permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  dir.Write("out.csv.gz", Saved(job.id));
  RunCommand("gzip -t " + dir.Join("out.csv.gz"));
  dir.Write(
      "read.py",
      "import csv, gzip, json, sys\n"
      "with gzip.open(sys.argv[1], 'rt', newline='', encoding='utf-8', errors='replace') as f:\n"
      "    print(json.dumps(list(csv.reader(f))))\n");
  // The expected rows show the text starting with = written with a leading apostrophe, the
  // embedded line feed as CR LF, and NULLs as empty fields.
  EXPECT_EQ(RunCommand("/usr/bin/python3 " + dir.Join("read.py") + " " + dir.Join("out.csv.gz")),
            "[[\"id\", \"big\", \"r\", \"s\", \"b\"], "
            "[\"1\", \"9007199254740993\", \"0.1\", \"'=SUM(A1)\", \"\\u0000\\ufffd\"], "
            "[\"2\", \"\", \"-2.5\", \"caf\\u00e9 \\ud83d\\ude00\\r\\nx\", \"text\"], "
            "[\"3\", \"-5\", \"\", \"\", \"\"]]\n");
}

// The dump is loaded into a fresh database by the sqlite3 shell, and both databases must give the
// same quote() output for every column.
TEST_F(ExportJobTest, SqlExportReimportedIntoSqlite) {
  ExportRequest r = Req("sql");
  r.drop = r.structure = r.data = true;
  auto job = RunJob(r);
  ASSERT_EQ(job.state, "completed") << job.error;
  std::string script = Saved(job.id);
  EXPECT_THAT(script,
              ::testing::StartsWith("DROP TABLE IF EXISTS \"main\".\"t\";\n\nCREATE TABLE t ("));
  dir.Write("dump.sql", script);
  const std::string check = " 'SELECT quote(id), quote(big), quote(r), quote(s), quote(b) FROM t'";
  RunCommand("sqlite3 " + dir.Join("copy.db") + " < " + dir.Join("dump.sql"));
  EXPECT_EQ(RunCommand("sqlite3 " + dir.Join("copy.db") + check),
            RunCommand("sqlite3 " + dir.Join("app.db") + check));
  // The blob of row 1 must come back as a blob, not as text.
  EXPECT_THAT(
      RunCommand("sqlite3 " + dir.Join("copy.db") + " 'SELECT typeof(b) FROM t WHERE id = 1'"),
      "blob\n");
}

TEST_F(ExportJobTest, PageOnlyAndColumns) {
  // 350 rows with i from 1 to 350 and j as double.
  Exec(
      "CREATE TABLE n AS WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < "
      "350) SELECT i, i * 2 AS j FROM c");
  ExportRequest r = Req("json");
  r.req.table = "n";
  r.req.sort = "i";
  r.page_only = true;
  r.req.page = 2;
  r.req.page_size = 100;
  r.columns = {"i"};
  auto job = RunJob(r);
  ASSERT_EQ(job.state, "completed") << job.error;
  // Page 2 of size 100 sorted by i gives i from 201 to 300, with only column i.
  EXPECT_EQ(job.rows, 100);
  auto rows = ParseJson(Saved(job.id));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 100u);
  EXPECT_EQ(WriteJson((*rows)[0]), R"({"i":201})");
  EXPECT_EQ(WriteJson((*rows)[99]), R"({"i":300})");

  // An unknown name and a repeated name both fail at the first callback, and each failed job's
  // file is removed.
  for (auto cols : {std::vector<std::string>{"i", "nope"}, std::vector<std::string>{"i", "i"}}) {
    r.columns = cols;
    job = RunJob(r);
    EXPECT_EQ(job.state, "failed");
    EXPECT_EQ(job.error, "select valid export columns");
  }
  // Only the completed job's file is left after the two failures.
  EXPECT_EQ(ExportFiles(), 1);  // the completed job's only
}

TEST_F(ExportJobTest, CancelRemoveAndClose) {
  ExportRequest r = Req("csv");
  r.req.table.clear();
  // A query with no end keeps the job running until it is cancelled.
  r.req.sql = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT i FROM c";
  auto started = service->StartExport(r);
  ASSERT_TRUE(started);
  struct Out final : driver::ByteWriter {
    Status Write(std::string_view) override { return {}; }
  } sink;
  // The file cannot be copied while the job still runs.
  auto not_ready = service->WriteExport(started->id, sink);
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().Message(), "export is not ready");
  EXPECT_EQ(WriteJson(*service
                           ->Call(Context::Background(), "cancelExport",
                                  OrderedJson{{"requestId", started->id}}.dump())
                           .result),
            "true");
  // The cancelled job fails without the exception flag, and its file is removed.
  auto job = Wait(started->id);
  EXPECT_EQ(job.state, "failed");
  EXPECT_FALSE(job.exception);
  EXPECT_EQ(ExportFiles(), 0);
  service->CancelExport(started->id);  // changes nothing now
  EXPECT_EQ(service->ExportStatus(started->id)->state, "failed");

  // A finished job and its file go an hour after the end.
  auto done = RunJob(Req("xlsx"));
  ASSERT_EQ(done.state, "completed") << done.error;
  EXPECT_EQ(ExportFiles(), 1);
  // Moving the fake clock past one hour fires the removal timer; the loop yields until the entry
  // is gone.
  clock.Advance(std::chrono::hours(1) + std::chrono::seconds(1));
  for (int i = 0; i < 1000000 && service->ExportStatus(done.id); ++i) std::this_thread::yield();
  EXPECT_EQ(service->ExportStatus(done.id).error().Message(), "export not found");
  EXPECT_EQ(ExportFiles(), 0);

  // Closing the service ends running jobs; later ones are refused.
  started = service->StartExport(r);
  ASSERT_TRUE(started);
  service->Close();
  // Closing fails the running job and removes its file; a later start is refused.
  EXPECT_EQ(service->ExportStatus(started->id)->state, "failed");
  auto refused = service->StartExport(Req("csv"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "application is shutting down");
  EXPECT_EQ(ExportFiles(), 0);
}

}  // namespace
}  // namespace tessary::database

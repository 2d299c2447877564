// One 1000-row browse page of a 100,000-row SQLite table with a filter and its count: the SQL
// session against bare sqlite3 running the same two statements.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/driver/driver.h"
#include "internal/drivers/sqlite/sqlite.h"

namespace {

using namespace tessary;

constexpr int kBrowseRows = 100'000;
constexpr int kPage = 5;
constexpr int kPageSize = 1000;

// The database file, made once for the whole run.
const std::string& File() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "browsebench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    std::string file = dir + "/rows.db";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    const std::string fill =
        "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, city TEXT);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(kBrowseRows) +
        ") INSERT INTO people SELECT x, 'person-' || x, x % 4, 'city-' || (x % 97) FROM c;";
    if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(File()).parent_path()); });
    return file;
  }();
  return path;
}

std::shared_ptr<driver::Session> OpenSession() {
  driver::Connection conn;
  conn.driver = "sqlite";
  conn.database = File();
  auto s = drivers::sqlite::Open(Context::Background(), conn);
  if (!s) std::abort();
  return *s;
}

sqlite3* OpenBare() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(File().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  return db;
}

// The browse page's two statements, as the session writes them.
constexpr const char* kCount = "SELECT COUNT(*) FROM \"main\".\"people\" WHERE \"grp\" = ?";
constexpr const char* kPageSql =
    "SELECT * FROM \"main\".\"people\" WHERE \"grp\" = ? ORDER BY \"id\" LIMIT ? OFFSET ?";

void BareBrowse(benchmark::State& state) {
  sqlite3* db = OpenBare();
  for (auto _ : state) {
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, kCount, -1, &count, nullptr);
    sqlite3_bind_text(count, 1, "1", 1, SQLITE_TRANSIENT);
    int64_t total = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
    sqlite3_finalize(count);

    sqlite3_stmt* page = nullptr;
    sqlite3_prepare_v2(db, kPageSql, -1, &page, nullptr);
    sqlite3_bind_text(page, 1, "1", 1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(page, 2, kPageSize + 1);
    sqlite3_bind_int64(page, 3, kPage * kPageSize);
    int64_t sum = 0, rows = 0;
    while (sqlite3_step(page) == SQLITE_ROW) {
      sum += sqlite3_column_int64(page, 0) + sqlite3_column_bytes(page, 1) +
             sqlite3_column_int64(page, 2) + sqlite3_column_bytes(page, 3);
      ++rows;
    }
    sqlite3_finalize(page);
    if (total != kBrowseRows / 4 || rows != kPageSize + 1) state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_close(db);
}

void SessionBrowse(benchmark::State& state) {
  auto session = OpenSession();
  driver::Request req;
  req.schema = "main";
  req.table = "people";
  req.page = kPage;
  req.page_size = kPageSize;
  req.filters = {{"grp", "=", "1"}};
  for (auto _ : state) {
    auto r = session->Query(Context::Background(), req);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    if (r->total != kBrowseRows / 4 || r->rows.size() != kPageSize || !r->has_more) {
      state.SkipWithError("wrong page");
    }
    benchmark::DoNotOptimize(r->rows.data());
  }
}

BENCHMARK(BareBrowse)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(SessionBrowse)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();

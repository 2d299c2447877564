// Streaming 1,000,000 rows of five columns (integer, real, text, blob, null) from a SQLite file:
// the SQL client's row cursor and the SQL session's Stream against a bare sqlite3_step loop
// reading the same columns.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/driver/driver.h"
#include "internal/drivers/sqlite/sqlite.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/sql/sqlite.h"

namespace {

using namespace tessary;
using namespace tessary::platform::sql;

// kRows sets both how many rows the fill inserts and the count that every benchmark checks after
// each pass, so changing it keeps the two in step.
constexpr int kRows = 1'000'000;
constexpr const char* kSelect = "SELECT i, r, t, b, n FROM t";

// The database file, made once for the whole run.
const std::string& File() {
  // The lambda runs once, on the first call to File(), so the table is built once for all
  // benchmarks and every later call returns the same path.
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "sqlbench-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside dir's own buffer, which is why dir.data() is
    // passed; without a directory nothing can be measured, so it aborts.
    if (!mkdtemp(dir.data())) std::abort();
    std::string file = dir + "/rows.db";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // Column t always starts with 'customer-' and b always holds 16 random bytes, so reading byte
    // [0] of either never touches an empty value; n has no declared type and is always NULL.
    const std::string fill =
        "CREATE TABLE t(i INTEGER, r REAL, t TEXT, b BLOB, n);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(kRows) +
        ") INSERT INTO t SELECT x, x * 0.5, 'customer-' || x, randomblob(16), NULL FROM c;";
    if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
    // The exit hook calls File() again, which returns the path already built, and removes the
    // whole temporary directory.
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(File()).parent_path()); });
    return file;
  }();
  return path;
}

void BareStep(benchmark::State& state) {
  sqlite3* db = nullptr;
  // The connection is opened once outside the loop, so each pass times prepare, the step loop and
  // finalize, not the open.
  sqlite3_open_v2(File().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
    int64_t sum = 0, rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sum += sqlite3_column_int64(stmt, 0);
      sum += static_cast<int64_t>(sqlite3_column_double(stmt, 1));
      // Taking the first byte and the length makes the loop actually fetch each text and blob
      // value, the same reads Touch makes on the other sides.
      sum += sqlite3_column_text(stmt, 2)[0] + sqlite3_column_bytes(stmt, 2);
      sum += static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 3))[0] +
             sqlite3_column_bytes(stmt, 3);
      sum += sqlite3_column_type(stmt, 4);
      ++rows;
    }
    sqlite3_finalize(stmt);
    if (rows != kRows) state.SkipWithError("short read");
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_close(db);
  // Items are iterations times rows, so the report shows rows per second; for example, 3
  // iterations give 3,000,000 items.
  state.SetItemsProcessed(state.iterations() * kRows);
}

int64_t Touch(const ValueList& row) {
  return row[0].AsInt() + static_cast<int64_t>(row[1].AsFloat64()) + row[2].AsString()[0] +
         static_cast<int64_t>(row[2].AsString().size()) + row[3].AsString()[0] +
         static_cast<int64_t>(row[3].AsString().size()) + row[4].IsNull();
}

// fresh_rows: a new value list per row, as rows that are kept or handed on are made.
void Cursor(benchmark::State& state, bool fresh_rows) {
  // A pool of at most one open connection keeps every pass on a single SQLite handle, like the
  // bare loop.
  DB pool(NewSqliteDriver({.path = File()}), {.max_open = 1});
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto rows = pool.Query(ctx, kSelect);
    if (!rows) {
      state.SkipWithError(rows.error().Message().c_str());
      break;
    }
    int64_t sum = 0, count = 0;
    ValueList row;
    for (;;) {
      // With fresh_rows false the same ValueList is handed to Next each time, so its storage can
      // be reused; true gives it an empty list for every row.
      if (fresh_rows) row = ValueList();
      auto more = rows->Next(row);
      // An error from Next marks the run and ends the loop; a false value means the rows are
      // exhausted.
      if (!more) state.SkipWithError(more.error().Message().c_str());
      if (!more || !*more) break;
      sum += Touch(row);
      ++count;
    }
    if (count != kRows) state.SkipWithError("short read");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The session streaming a browse of the table: every row emitted, none kept.
void SessionStream(benchmark::State& state) {
  driver::Connection conn;
  conn.driver = "sqlite";
  conn.database = File();
  auto session = drivers::sqlite::Open(Context::Background(), conn);
  if (!session) std::abort();
  driver::Request req;
  req.schema = "main";
  req.table = "t";
  // The count check below still expects all kRows rows even with a page size of 1.
  req.page_size = 1;
  for (auto _ : state) {
    int64_t sum = 0, count = 0;
    auto st = (*session)->Stream(Context::Background(), req,
                                 [&](const std::vector<driver::Column>&, const Row& row) -> Status {
                                   // Only calls that carry a row are counted and summed; a call
                                   // with an empty row adds nothing.
                                   if (row) {
                                     sum += Touch(*row);
                                     ++count;
                                   }
                                   return {};
                                 });
    if (!st) state.SkipWithError(st.error().Message().c_str());
    if (count != kRows) state.SkipWithError("short read");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BareStep)->Unit(benchmark::kMillisecond)->MinTime(2);
// BENCHMARK_CAPTURE registers Cursor twice with fresh_rows bound to false and to true, reported as
// reused_row and fresh_row.
BENCHMARK_CAPTURE(Cursor, reused_row, false)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(Cursor, fresh_row, true)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(SessionStream)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();

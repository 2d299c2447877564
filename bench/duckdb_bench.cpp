// The DuckDB engine side by side with bare baselines on the same library and data:
// - streaming 1,000,000 rows (INTEGER, VARCHAR, TIMESTAMP, DOUBLE): the session's Stream against
//   a bare streaming prepare + duckdb_fetch_chunk loop reading the same vectors;
// - one 1000-row browse page of a 100,000-row table with a filter and its count: the session's
//   Query (which also looks up the table's columns, as every page must) against the same two
//   statements prepared bare; apart, and taken in turn within one benchmark;
// - a backup: the session's Backup into a discarding writer against a bare EXPORT DATABASE plus
//   `tar -cf -` of the folder.
// The bare side and the session read two copies of one file: one process must not hold two
// instances of the same file.
#include <benchmark/benchmark.h>
#include <duckdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_rows.h"
#include "bench/bench_session.h"
#include "internal/driver/driver.h"
#include "internal/drivers/duckdb/duckdb.h"

namespace {

using namespace tessary;
namespace fs = std::filesystem;

using bench::kBrowseRows;
using bench::kPage;
using bench::kPageSize;

constexpr int kRows = 1'000'000;

void Exec(duckdb_connection c, const std::string& sql) {
  duckdb_result r;
  if (duckdb_query(c, sql.c_str(), &r) == DuckDBError) {
    fprintf(stderr, "%s: %s\n", sql.c_str(), duckdb_result_error(&r));
    std::exit(1);
  }
  duckdb_destroy_result(&r);
}

const fs::path& Folder() {
  static const fs::path dir = [] {
    std::string d = (fs::temp_directory_path() / "duckbench-XXXXXX").string();
    if (!mkdtemp(d.data())) std::abort();
    std::atexit([] { fs::remove_all(Folder()); });
    return fs::path(d);
  }();
  return dir;
}

// Two identical files, made once for the whole run.
const std::string& BareFile() {
  static const std::string path = [] {
    std::string file = (Folder() / "bare.duckdb").string();
    duckdb_database db;
    duckdb_connection c;
    if (duckdb_open(file.c_str(), &db) == DuckDBError || duckdb_connect(db, &c) == DuckDBError) {
      std::abort();
    }
    Exec(c,
         "CREATE TABLE t AS SELECT i::INTEGER AS i, 'customer-' || i AS v, "
         "TIMESTAMP '2024-01-31 12:30:00' + to_seconds(i) AS ts, (i * 0.5)::DOUBLE AS d "
         "FROM range(" +
             std::to_string(kRows) + ") r(i)");
    Exec(c,
         "CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR, grp INTEGER, city VARCHAR)");
    Exec(c,
         "INSERT INTO people SELECT i, 'person-' || i, i % 4, 'city-' || (i % 97) "
         "FROM range(1, " +
             std::to_string(kBrowseRows + 1) + ") r(i)");
    duckdb_disconnect(&c);
    duckdb_close(&db);
    fs::copy_file(file, Folder() / "session.duckdb");
    return file;
  }();
  return path;
}

std::string SessionFile() {
  BareFile();
  return (Folder() / "session.duckdb").string();
}

struct Bare {
  duckdb_database db;
  duckdb_connection c;
  Bare() {
    if (duckdb_open(BareFile().c_str(), &db) == DuckDBError ||
        duckdb_connect(db, &c) == DuckDBError) {
      std::abort();
    }
  }
  ~Bare() {
    duckdb_disconnect(&c);
    duckdb_close(&db);
  }
};

std::shared_ptr<driver::Session> OpenSession() {
  driver::Connection conn;
  conn.id = "bench";
  conn.driver = "duckdb";
  conn.database = SessionFile();
  auto s = drivers::duckdb::Open(Context::Background(), conn);
  if (!s) std::abort();
  return *s;
}

void BareChunks(benchmark::State& state) {
  Bare bare;
  for (auto _ : state) {
    duckdb_prepared_statement prep;
    duckdb_prepare(bare.c, "SELECT i, v, ts, d FROM t", &prep);
    duckdb_result result;
    if (duckdb_execute_prepared_streaming(prep, &result) == DuckDBError) std::abort();
    int64_t sum = 0, rows = 0;
    while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
      idx_t n = duckdb_data_chunk_get_size(chunk);
      auto* i =
          static_cast<int32_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
      auto* v = static_cast<duckdb_string_t*>(
          duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 1)));
      auto* ts =
          static_cast<int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 2)));
      auto* d =
          static_cast<double*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 3)));
      for (idx_t r = 0; r < n; ++r) {
        std::string text(duckdb_string_t_data(&v[r]), duckdb_string_t_length(v[r]));
        sum += i[r] + static_cast<int64_t>(text.size()) + (ts[r] & 1) + static_cast<int64_t>(d[r]);
      }
      rows += static_cast<int64_t>(n);
      duckdb_destroy_data_chunk(&chunk);
    }
    duckdb_destroy_result(&result);
    duckdb_destroy_prepare(&prep);
    if (rows != kRows) state.SkipWithError("short read");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void Stream(benchmark::State& state) {
  bench::SessionStream(state, *OpenSession(), "SELECT i, v, ts, d FROM t", kRows);
}

// The browse page's two statements as the session writes them, with the filter bound, each
// prepared and read to its end: true when the page came back right.
bool BarePage(duckdb_connection c) {
  static const std::string count_sql = R"(SELECT COUNT(*) FROM "main"."people" WHERE "grp" = ?)";
  static const std::string page_sql =
      R"(SELECT * FROM "main"."people" WHERE "grp" = ? ORDER BY "id" LIMIT )" +
      std::to_string(kPageSize + 1) + " OFFSET " + std::to_string(kPage * kPageSize);
  auto run = [&](const std::string& sql) {
    duckdb_prepared_statement prep;
    duckdb_prepare(c, sql.c_str(), &prep);
    duckdb_bind_varchar(prep, 1, "1");
    duckdb_result result;
    if (duckdb_execute_prepared_streaming(prep, &result) == DuckDBError) std::abort();
    int64_t rows = 0, sum = 0;
    while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
      idx_t n = duckdb_data_chunk_get_size(chunk);
      idx_t cols = duckdb_data_chunk_get_column_count(chunk);
      for (idx_t c = 0; c < cols; ++c) {
        duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, c);
        duckdb_logical_type type = duckdb_vector_get_column_type(vec);
        bool text = duckdb_get_type_id(type) == DUCKDB_TYPE_VARCHAR;
        duckdb_destroy_logical_type(&type);
        if (!text) continue;
        auto* s = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vec));
        for (idx_t r = 0; r < n; ++r) sum += duckdb_string_t_length(s[r]);
      }
      rows += static_cast<int64_t>(n);
      duckdb_destroy_data_chunk(&chunk);
    }
    duckdb_destroy_result(&result);
    duckdb_destroy_prepare(&prep);
    benchmark::DoNotOptimize(sum);
    return rows;
  };
  int64_t counted = run(count_sql);
  int64_t rows = run(page_sql);
  return counted == 1 && rows == kPageSize + 1;
}

void BareBrowse(benchmark::State& state) {
  Bare bare;
  for (auto _ : state) {
    if (!BarePage(bare.c)) state.SkipWithError("wrong page");
  }
}

void SessionBrowse(benchmark::State& state) { bench::SessionBrowse(state, *OpenSession(), "main"); }

// The two pages taken in turn within each iteration, so that both run warm under the same load
// on the machine: the counters are each side's mean milliseconds and the session's ratio.
void BrowseSideBySide(benchmark::State& state) {
  Bare bare;
  auto session = OpenSession();
  const driver::Request req = bench::BrowseRequest("main");
  using Clock = std::chrono::steady_clock;
  Clock::duration bare_time{}, session_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!BarePage(bare.c)) state.SkipWithError("wrong bare page");
    auto t1 = Clock::now();
    if (std::string err = bench::BrowsePage(*session, req); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    auto t2 = Clock::now();
    bare_time += t1 - t0;
    session_time += t2 - t1;
  }
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  const double bare_ms = std::chrono::duration<double, std::milli>(bare_time).count() / n;
  const double session_ms = std::chrono::duration<double, std::milli>(session_time).count() / n;
  state.counters["bare_ms"] = bare_ms;
  state.counters["session_ms"] = session_ms;
  state.counters["ratio"] = bare_ms > 0 ? session_ms / bare_ms : 0;
  (void)session->Close(Context::Background());
}

// The column lookup alone, as each browse page makes it.
void SessionColumns(benchmark::State& state) {
  auto session = OpenSession();
  driver::Request req;
  req.schema = "main";
  req.table = "people";
  for (auto _ : state) {
    auto cols = session->Columns(Context::Background(), req);
    if (!cols || cols->size() != 4) state.SkipWithError("wrong columns");
  }
  (void)session->Close(Context::Background());
}

void BareExportAndTar(benchmark::State& state) {
  Bare bare;
  const fs::path dir = Folder() / "export";
  const std::string tar = "tar -cf - -C '" + dir.string() + "' . | cat >/dev/null";
  for (auto _ : state) {
    Exec(bare.c, "EXPORT DATABASE '" + dir.string() + "' (FORMAT PARQUET)");
    if (std::system(tar.c_str()) != 0) state.SkipWithError("tar failed");
    fs::remove_all(dir);
  }
}

struct Discard final : driver::ByteWriter {
  int64_t bytes = 0;
  Status Write(std::string_view data) override {
    bytes += static_cast<int64_t>(data.size());
    return {};
  }
};

void SessionBackup(benchmark::State& state) {
  auto session = OpenSession();
  auto* backupper = dynamic_cast<driver::Backupper*>(session.get());
  if (!backupper) std::abort();
  for (auto _ : state) {
    Discard out;
    auto st = backupper->Backup(Context::Background(), out);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(out.bytes);
  }
  (void)session->Close(Context::Background());
}

BENCHMARK(BareChunks)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(Stream)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BareBrowse)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(SessionBrowse)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(SessionColumns)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BrowseSideBySide)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BareExportAndTar)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(SessionBackup)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();

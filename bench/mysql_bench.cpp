// The MySQL engine against the MariaDB test server (TESSARY_TEST_MYSQL_* from
// tests/servers/mariadb.sh), side by side with bare baselines on the same server and table:
// streaming 1,000,000 rows of ten columns, the engine session's Stream against a bare libmariadb
// fetch loop and against the command-line client (--quick -B -N) writing to /dev/null; and one
// filtered browse page of a table with a FLOAT and text longer than a bound buffer, the session's
// page against the same two prepared statements fetched bare. The plain browse page is in
// sql_browse_bench.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
#include "bench/mysql_server.h"
#include "internal/driver/driver.h"
#include "internal/drivers/mysql/mysql.h"

namespace {

using namespace tessary;
using bench::Env;

// One million rows, one per seq value, and the bare fetch checks that count.
constexpr int kRows = 1'000'000;

const std::string& Database() {
  static const std::string name = "bench_" + std::to_string(getpid());
  return name;
}

// The table, made once for the whole run in a database of their own, dropped at exit.
void Fill() {
  // The static lambda runs once per process however many benchmarks call Fill, so the million rows
  // are inserted only once.
  static const bool done = [] {
    if (Env("TESSARY_TEST_MYSQL_HOST").empty()) {
      fprintf(stderr, "start tests/servers/mariadb.sh and export its variables\n");
      std::exit(1);
    }
    MYSQL* m = bench::MysqlConnect();
    // USE comes next so that the unqualified table t lands in this per-process database.
    bench::MysqlRun(m, "CREATE DATABASE " + Database());
    bench::MysqlRun(m, "USE " + Database());
    bench::MysqlRun(
        m,
        "CREATE TABLE t (id BIGINT PRIMARY KEY, a INT, b DOUBLE, c DECIMAL(12,2), d VARCHAR(40), "
        "e VARCHAR(40), f DATETIME, g DATE, h BIGINT, i TEXT)");
    // seq_1_to_N is a table of MariaDB's Sequence engine, so this needs MariaDB. Every tenth row,
    // 100,000 in all, gets a NULL i.
    bench::MysqlRun(
        m,
        "INSERT INTO t SELECT seq, seq % 1000, seq * 0.5, seq / 100, CONCAT('customer-', seq), "
        "MD5(seq), '2024-01-31 12:30:00' + INTERVAL seq SECOND, '2024-01-31' + INTERVAL seq % "
        "3650 DAY, seq * 7, IF(seq % 10 = 0, NULL, 'note') FROM seq_1_to_" +
            std::to_string(kRows));
    mysql_close(m);
    // The drop is registered only after the fill succeeds. atexit needs a lambda with no captures,
    // so it reaches the name through Database().
    std::atexit([] {
      MYSQL* c = bench::MysqlConnect();
      bench::MysqlRun(c, "DROP DATABASE " + Database());
      mysql_close(c);
    });
    return true;
  }();
  (void)done;
}

std::string SelectAll() { return "SELECT * FROM " + Database() + ".t"; }

void BareFetch(benchmark::State& state) {
  Fill();
  MYSQL* m = bench::MysqlConnect();
  const std::string sql = SelectAll();
  for (auto _ : state) {
    bench::MysqlRun(m, sql);
    // mysql_use_result streams rows from the server as they are fetched instead of holding all
    // million in the client.
    MYSQL_RES* res = mysql_use_result(m);
    int64_t sum = 0, rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      // Each of the ten columns adds its first byte plus its length, and a NULL adds 1, so every
      // value is read.
      for (int c = 0; c < 10; ++c) sum += row[c] ? row[c][0] + len[c] : 1;
      ++rows;
    }
    mysql_free_result(res);
    // Any row count other than kRows marks the run as failed.
    if (rows != kRows) state.SkipWithError("short read");
    benchmark::DoNotOptimize(sum);
  }
  mysql_close(m);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void CommandLineClient(benchmark::State& state) {
  Fill();
  // The command is built once, outside the loop. MYSQL_PWD passes the password through the
  // environment, --quick reads row by row, -B prints tab-separated output and -N drops column
  // names. Each iteration also pays for starting the process and connecting.
  const std::string command =
      "MYSQL_PWD='" + Env("TESSARY_TEST_MYSQL_PASSWORD") +
      "' mariadb --no-defaults --protocol=tcp -h " + Env("TESSARY_TEST_MYSQL_HOST") + " -P " +
      Env("TESSARY_TEST_MYSQL_PORT") + " -u " + Env("TESSARY_TEST_MYSQL_USER") +
      " --quick -B -N -e '" + SelectAll() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("the client failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

std::shared_ptr<driver::Session> OpenSession() {
  const driver::Connection conn = bench::MysqlConnection(Database());
  auto s = drivers::mysql::Open(Context::Background(), conn);
  // A failed open aborts the process.
  if (!s) std::abort();
  return *s;
}

void Stream(benchmark::State& state) {
  Fill();
  // Fill comes first because the session is opened in Database(), which Fill creates.
  bench::SessionStream(state, *OpenSession(), SelectAll(), kRows);
}

// The filtered browse: kWideRows rows, a quarter in grp 1, each with a text of 200 to 1999 bytes.
constexpr int kWideRows = 20'000;
// Page 2 at 1000 rows a page means OFFSET 2000. Group 1 holds 5,000 rows, so rows 2,001 to 3,001
// of it in id order always fill the 1001-row limit.
constexpr int kWidePage = 2, kWidePageSize = 1000;

void FillWide() {
  // The wide table lives in Database(), which Fill creates.
  Fill();
  static const bool done = [] {
    MYSQL* m = bench::MysqlConnect(Database().c_str());
    bench::MysqlRun(m,
                    "CREATE TABLE wide (id INT PRIMARY KEY, grp INT, f FLOAT, name VARCHAR(40), "
                    "body TEXT)");
    // seq % 4 puts seq 1, 5, …, 19,997 in group 1, which is 5,000 rows or kWideRows / 4, the total
    // the session benchmark checks.
    bench::MysqlRun(m,
                    "INSERT INTO wide SELECT seq, seq % 4, seq / 7, CONCAT('n-', seq), "
                    "REPEAT(CHAR(65 + seq % 26), 200 + seq % 1800) FROM seq_1_to_" +
                        std::to_string(kWideRows));
    mysql_close(m);
    return true;
  }();
  (void)done;
}

// The page's count and rows as the session writes them, prepared with the filter bound; values
// longer than their 256-byte buffer are fetched whole on their own.
void BareFilteredBrowse(benchmark::State& state) {
  FillWide();
  MYSQL* m = bench::MysqlConnect(Database().c_str());
  const std::string table = "`" + Database() + "`.`wide`";
  const std::string count_sql = "SELECT COUNT(*) FROM " + table + " WHERE `grp` = ?";
  // With these constants the tail reads LIMIT 1001 OFFSET 2000.
  const std::string page_sql = "SELECT * FROM " + table + " WHERE `grp` = ? ORDER BY `id` LIMIT " +
                               std::to_string(kWidePageSize + 1) + " OFFSET " +
                               std::to_string(kWidePage * kWidePageSize);
  auto run = [&](const std::string& sql) {
    MYSQL_STMT* stmt = mysql_stmt_init(m);
    mysql_stmt_prepare(stmt, sql.data(), sql.size());
    // The filter value goes as a one-byte string. buffer_length and the length are both 1, so no
    // terminator is sent.
    char group[] = "1";
    unsigned long group_len = 1;
    MYSQL_BIND param{};
    param.buffer_type = MYSQL_TYPE_STRING;
    param.buffer = group;
    param.buffer_length = 1;
    param.length = &group_len;
    mysql_stmt_bind_param(stmt, &param);
    mysql_stmt_execute(stmt);
    // The metadata supplies the column types that choose the output buffers. fields points into
    // meta, so it is read only before mysql_free_result.
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> out(n);
    std::vector<std::string> bufs(n, std::string(256, '\0'));
    std::vector<unsigned long> lens(n);
    std::vector<int64_t> ints(n);
    std::vector<float> floats(n);
    for (unsigned i = 0; i < n; ++i) {
      out[i].length = &lens[i];
      // INT and BIGINT both land in a 64-bit slot, and COUNT(*) comes back as BIGINT, so it also
      // takes this branch.
      if (fields[i].type == MYSQL_TYPE_LONG || fields[i].type == MYSQL_TYPE_LONGLONG) {
        out[i].buffer_type = MYSQL_TYPE_LONGLONG;
        out[i].buffer = &ints[i];
      } else if (fields[i].type == MYSQL_TYPE_FLOAT) {
        out[i].buffer_type = MYSQL_TYPE_FLOAT;
        out[i].buffer = &floats[i];
      } else {
        // Every other column is fetched into its own 256-byte buffer.
        out[i].buffer_type = MYSQL_TYPE_BLOB;
        out[i].buffer = bufs[i].data();
        out[i].buffer_length = 256;
      }
    }
    mysql_free_result(meta);
    // This is bound after all buffers exist. The vectors must not grow afterwards, because the
    // binds hold pointers into them.
    mysql_stmt_bind_result(stmt, out.data());
    std::string whole;
    int64_t rows = 0, sum = 0;
    // MYSQL_DATA_TRUNCATED still delivers a row in which some value overflowed its buffer. The
    // loop ends on MYSQL_NO_DATA or on an error.
    for (int r; (r = mysql_stmt_fetch(stmt)) == 0 || r == MYSQL_DATA_TRUNCATED;) {
      for (unsigned i = 0; i < n; ++i) {
        if (out[i].buffer_type != MYSQL_TYPE_BLOB) {
          // ints and floats start at zero, so for each numeric column only the slot it was bound
          // to adds anything.
          sum += ints[i] + static_cast<int64_t>(floats[i]);
          continue;
        }
        // lens holds the full length even when the value was truncated. A 1,500-byte body gets its
        // first 256 bytes in bufs, then all 1,500 through mysql_stmt_fetch_column from offset 0.
        if (lens[i] > 256) {
          whole.resize(lens[i]);
          MYSQL_BIND b{};
          unsigned long got = 0;
          b.buffer_type = MYSQL_TYPE_BLOB;
          b.buffer = whole.data();
          b.buffer_length = lens[i];
          b.length = &got;
          mysql_stmt_fetch_column(stmt, &b, i, 0);
          sum += whole[0];
        }
        sum += lens[i];
      }
      ++rows;
    }
    mysql_stmt_close(stmt);
    benchmark::DoNotOptimize(sum);
    return rows;
  };
  for (auto _ : state) {
    // The count query yields one row, so run returns 1, not the count itself.
    int64_t counted = run(count_sql);
    int64_t rows = run(page_sql);
    if (counted != 1 || rows != kWidePageSize + 1) state.SkipWithError("wrong page");
  }
  mysql_close(m);
}

void SessionFilteredBrowse(benchmark::State& state) {
  FillWide();
  auto s = OpenSession();
  driver::Request req;
  req.id = "bench";
  req.schema = Database();
  req.table = "wide";
  req.page = kWidePage;
  req.page_size = kWidePageSize;
  // The filter value is given as text, matching the bare statement's string parameter.
  req.filters = {{"grp", "=", "1"}};
  for (auto _ : state) {
    auto r = s->Query(Context::Background(), req);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    // The total must be 5,000 and the page must hold exactly kWidePageSize rows, one fewer than
    // the bare page reads.
    if (r->total != kWideRows / 4 || r->rows.size() != kWidePageSize) {
      state.SkipWithError("wrong page");
      break;
    }
    benchmark::DoNotOptimize(r->rows.data());
  }
  (void)s->Close(Context::Background());
}

// Each benchmark runs for at least three seconds.
BENCHMARK(BareFetch)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(CommandLineClient)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(Stream)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BareFilteredBrowse)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(SessionFilteredBrowse)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();

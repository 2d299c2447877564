// The MySQL engine against the MariaDB test server (TESSARY_TEST_MYSQL_* from
// tests/servers/mariadb.sh), side by side with bare baselines on the same server and table:
// streaming 1,000,000 rows of ten columns, the engine session's Stream against a bare libmariadb
// fetch loop and against the command-line client (--quick -B -N) writing to /dev/null. The
// browse page is in sql_browse_bench.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/bench_rows.h"
#include "bench/mysql_server.h"
#include "internal/driver/driver.h"
#include "internal/drivers/mysql/mysql.h"

namespace {

using namespace tessary;
using bench::Env;

constexpr int kRows = 1'000'000;

const std::string& Database() {
  static const std::string name = "bench_" + std::to_string(getpid());
  return name;
}

// The table, made once for the whole run in a database of their own, dropped at exit.
void Fill() {
  static const bool done = [] {
    if (Env("TESSARY_TEST_MYSQL_HOST").empty()) {
      fprintf(stderr, "start tests/servers/mariadb.sh and export its variables\n");
      std::exit(1);
    }
    MYSQL* m = bench::MysqlConnect();
    bench::MysqlRun(m, "CREATE DATABASE " + Database());
    bench::MysqlRun(m, "USE " + Database());
    bench::MysqlRun(
        m,
        "CREATE TABLE t (id BIGINT PRIMARY KEY, a INT, b DOUBLE, c DECIMAL(12,2), d VARCHAR(40), "
        "e VARCHAR(40), f DATETIME, g DATE, h BIGINT, i TEXT)");
    bench::MysqlRun(
        m,
        "INSERT INTO t SELECT seq, seq % 1000, seq * 0.5, seq / 100, CONCAT('customer-', seq), "
        "MD5(seq), '2024-01-31 12:30:00' + INTERVAL seq SECOND, '2024-01-31' + INTERVAL seq % "
        "3650 DAY, seq * 7, IF(seq % 10 = 0, NULL, 'note') FROM seq_1_to_" +
            std::to_string(kRows));
    mysql_close(m);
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
    MYSQL_RES* res = mysql_use_result(m);
    int64_t sum = 0, rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      for (int c = 0; c < 10; ++c) sum += row[c] ? row[c][0] + len[c] : 1;
      ++rows;
    }
    mysql_free_result(res);
    if (rows != kRows) state.SkipWithError("short read");
    benchmark::DoNotOptimize(sum);
  }
  mysql_close(m);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void CommandLineClient(benchmark::State& state) {
  Fill();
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
  if (!s) std::abort();
  return *s;
}

void Stream(benchmark::State& state) {
  Fill();
  bench::SessionStream(state, *OpenSession(), SelectAll(), kRows);
}

BENCHMARK(BareFetch)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(CommandLineClient)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(Stream)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();

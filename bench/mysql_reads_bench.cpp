// Twenty small reads in a row against the MariaDB test server (TESSARY_TEST_MYSQL_* from
// tests/servers/mariadb.sh), side by side: the engine session's SQL text reads over TLS and over
// plain text, and the bare libmariadb client on one kept connection over TLS: once reading as
// text, and once doing what the session's read does (the statement prepared and run in one
// go, read-only, its values in binary form, then the session reset). The counter
// "connections" is the server's count of connections opened per twenty reads.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdlib>
#include <string>

#include "bench/mysql_server.h"
#include "internal/driver/driver.h"
#include "internal/drivers/mysql/mysql.h"

namespace {

using namespace tessary;
using bench::Env;

constexpr int kReads = 20;
const std::string kRead = "SELECT 1";

void Check() {
  if (Env("TESSARY_TEST_MYSQL_HOST").empty()) {
    fprintf(stderr, "start tests/servers/mariadb.sh and export its variables\n");
    std::exit(1);
  }
}

// The server's count of connections ever opened.
int64_t Connections(MYSQL* m) {
  bench::MysqlRun(m, "SHOW GLOBAL STATUS LIKE 'Connections'");
  MYSQL_RES* res = mysql_store_result(m);
  MYSQL_ROW row = mysql_fetch_row(res);
  int64_t n = row ? std::atoll(row[1]) : 0;
  mysql_free_result(res);
  return n;
}

void BareLibraryTls(benchmark::State& state) {
  Check();
  MYSQL* counter = bench::MysqlConnect();
  MYSQL* m = bench::MysqlConnect(nullptr, /*tls=*/true);
  const int64_t before = Connections(counter);
  for (auto _ : state) {
    for (int i = 0; i < kReads; ++i) {
      bench::MysqlRun(m, kRead);
      MYSQL_RES* res = mysql_use_result(m);
      while (mysql_fetch_row(res)) {
      }
      mysql_free_result(res);
    }
  }
  state.counters["connections"] = benchmark::Counter(
      static_cast<double>(Connections(counter) - before) / static_cast<double>(state.iterations()));
  mysql_close(m);
  mysql_close(counter);
}

void BareLibrarySameReadTls(benchmark::State& state) {
  Check();
  MYSQL* counter = bench::MysqlConnect();
  MYSQL* m = bench::MysqlConnect(nullptr, /*tls=*/true);
  const std::string sql = "SET STATEMENT tx_read_only=1 FOR " + kRead;
  const int64_t before = Connections(counter);
  for (auto _ : state) {
    for (int i = 0; i < kReads; ++i) {
      MYSQL_STMT* stmt = mysql_stmt_init(m);
      long long value = 0;
      MYSQL_BIND out{};
      out.buffer_type = MYSQL_TYPE_LONGLONG;
      out.buffer = &value;
      if (mariadb_stmt_execute_direct(stmt, sql.data(), sql.size()) ||
          mysql_stmt_bind_result(stmt, &out)) {
        state.SkipWithError(mysql_stmt_error(stmt));
        break;
      }
      while (mysql_stmt_fetch(stmt) == 0) {
      }
      mysql_stmt_close(stmt);
      if (mysql_reset_connection(m)) {
        state.SkipWithError(mysql_error(m));
        break;
      }
    }
  }
  state.counters["connections"] = benchmark::Counter(
      static_cast<double>(Connections(counter) - before) / static_cast<double>(state.iterations()));
  mysql_close(m);
  mysql_close(counter);
}

void SessionReads(benchmark::State& state, const char* ssl) {
  Check();
  MYSQL* counter = bench::MysqlConnect();
  driver::Connection conn = bench::MysqlConnection("");
  conn.ssl = ssl;
  auto opened = drivers::mysql::Open(Context::Background(), conn);
  if (!opened) std::abort();
  driver::Session& session = **opened;
  driver::Request req;
  req.id = "bench";
  req.schema = Env("TESSARY_TEST_MYSQL_DATABASE");
  req.sql = kRead;
  req.page_size = 100;
  const int64_t before = Connections(counter);
  for (auto _ : state) {
    for (int i = 0; i < kReads; ++i) {
      auto r = session.Query(Context::Background(), req);
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        break;
      }
    }
  }
  state.counters["connections"] = benchmark::Counter(
      static_cast<double>(Connections(counter) - before) / static_cast<double>(state.iterations()));
  (void)session.Close(Context::Background());  // the numbers are taken
  mysql_close(counter);
}

void SessionReadsTls(benchmark::State& state) { SessionReads(state, "require"); }
void SessionReadsPlain(benchmark::State& state) { SessionReads(state, "disable"); }

BENCHMARK(BareLibraryTls)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BareLibrarySameReadTls)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(SessionReadsTls)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(SessionReadsPlain)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();

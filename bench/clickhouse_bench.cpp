// The ClickHouse engine against the ClickHouse test server (TESSARY_TEST_CLICKHOUSE_* from
// tests/servers/clickhouse.sh), side by side with the server's own command-line client on the
// same server and tables:
// - streaming 1,000,000 rows of (UInt64, String, DateTime): the engine session's Stream against
//   clickhouse-client reading the same statement with FORMAT Null;
// - one 1000-row browse page of a 100,000-row table with a filter and its count: the session's
//   Query against the same two statements run by clickhouse-client.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/bench_session.h"
#include "internal/driver/driver.h"
#include "internal/drivers/clickhouse/clickhouse.h"

namespace {

using namespace tessary;

using bench::Env;
using bench::kBrowseRows;
using bench::kPage;
using bench::kPageSize;

constexpr int kRows = 1'000'000;

const std::string& Database() {
  static const std::string name = "bench_" + std::to_string(getpid());
  return name;
}

std::string Client(const std::string& query) {
  return "clickhouse-client --host " + Env("TESSARY_TEST_CLICKHOUSE_HOST") + " --port " +
         Env("TESSARY_TEST_CLICKHOUSE_PORT") + " --user " + Env("TESSARY_TEST_CLICKHOUSE_USER") +
         " --password " + Env("TESSARY_TEST_CLICKHOUSE_PASSWORD") + " --query \"" + query + "\"";
}

void Run(const std::string& query) {
  if (std::system(Client(query).c_str()) != 0) {
    fprintf(stderr, "%s failed\n", query.c_str());
    std::exit(1);
  }
}

// The tables, made once for the whole run in a database of their own, dropped at exit.
void Fill() {
  static const bool done = [] {
    if (Env("TESSARY_TEST_CLICKHOUSE_HOST").empty()) {
      fprintf(stderr, "start tests/servers/clickhouse.sh and export its variables\n");
      std::exit(1);
    }
    Run("CREATE DATABASE " + Database());
    Run("CREATE TABLE " + Database() +
        ".t (id UInt64, name String, at DateTime) ENGINE = MergeTree ORDER BY id");
    Run("INSERT INTO " + Database() +
        ".t SELECT number, concat('customer-', toString(number)), toDateTime(1700000000 + "
        "number) FROM numbers(" +
        std::to_string(kRows) + ")");
    Run("CREATE TABLE " + Database() +
        ".people (id UInt32, name String, grp UInt8, city String) ENGINE = MergeTree ORDER BY id");
    Run("INSERT INTO " + Database() +
        ".people SELECT number + 1, concat('person-', toString(number + 1)), (number + 1) % 4, "
        "concat('city-', toString((number + 1) % 97)) FROM numbers(" +
        std::to_string(kBrowseRows) + ")");
    std::atexit([] { Run("DROP DATABASE " + Database()); });
    return true;
  }();
  (void)done;
}

std::string SelectAll() { return "SELECT * FROM " + Database() + ".t"; }

void CommandLineClient(benchmark::State& state) {
  Fill();
  const std::string command = Client(SelectAll() + " FORMAT Null");
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("the client failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

std::shared_ptr<driver::Session> OpenSession() {
  auto s = drivers::clickhouse::Open(
      Context::Background(), bench::ServerConnection("clickhouse", "CLICKHOUSE", Database()));
  if (!s) std::abort();
  return *s;
}

void Stream(benchmark::State& state) {
  Fill();
  bench::SessionStream(state, *OpenSession(), SelectAll(), kRows);
}

// The browse page's two statements as the session writes them, through the command-line client.
void CommandLineBrowse(benchmark::State& state) {
  Fill();
  // Unquoted names: the shell would read backticks.
  const std::string table = Database() + ".people";
  const std::string where = " WHERE grp = CAST('1' AS UInt8)";
  const std::string count = Client("SELECT COUNT(*) FROM " + table + where + " FORMAT Null");
  const std::string page =
      Client("SELECT * FROM " + table + where + " LIMIT " + std::to_string(kPageSize + 1) +
             " OFFSET " + std::to_string(kPage * kPageSize) + " FORMAT Null");
  for (auto _ : state) {
    if (std::system(count.c_str()) != 0 || std::system(page.c_str()) != 0) {
      state.SkipWithError("the client failed");
    }
  }
}

void SessionBrowse(benchmark::State& state) {
  Fill();
  bench::SessionBrowse(state, *OpenSession(), Database());
}

BENCHMARK(CommandLineClient)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(Stream)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(CommandLineBrowse)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(SessionBrowse)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();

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

#include "internal/driver/driver.h"
#include "internal/drivers/clickhouse/clickhouse.h"

namespace {

using namespace tessary;

constexpr int kRows = 1'000'000;
constexpr int kBrowseRows = 100'000;
constexpr int kPage = 5;
constexpr int kPageSize = 1000;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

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
  driver::Connection conn;
  conn.id = "bench";
  conn.driver = "clickhouse";
  conn.host = Env("TESSARY_TEST_CLICKHOUSE_HOST");
  conn.port = std::atoi(Env("TESSARY_TEST_CLICKHOUSE_PORT").c_str());
  conn.username = Env("TESSARY_TEST_CLICKHOUSE_USER");
  conn.password = Env("TESSARY_TEST_CLICKHOUSE_PASSWORD");
  conn.database = Database();
  auto s = drivers::clickhouse::Open(Context::Background(), conn);
  if (!s) std::abort();
  return *s;
}

// Reads every value the way an export would.
int64_t Touch(const ValueList& row) {
  int64_t sum = 0;
  for (const Value& v : row) {
    switch (v.kind()) {
      case Value::Kind::kUint:
        sum += static_cast<int64_t>(v.AsUint());
        break;
      case Value::Kind::kText:
        sum += static_cast<int64_t>(v.AsString().size());
        break;
      case Value::Kind::kTime:
        sum += v.AsTime().instant.time_since_epoch().count() & 1;
        break;
      default:
        ++sum;
        break;
    }
  }
  return sum;
}

void Stream(benchmark::State& state) {
  Fill();
  auto session = OpenSession();
  driver::Request req;
  req.id = "bench";
  req.sql = SelectAll();
  req.page_size = 1000;
  for (auto _ : state) {
    int64_t sum = 0, count = 0;
    auto st = session->Stream(Context::Background(), req,
                              [&](const std::vector<driver::Column>&, const Row& row) {
                                if (row) {
                                  sum += Touch(*row);
                                  ++count;
                                }
                                return Status();
                              });
    if (!st) state.SkipWithError(st.error().Message().c_str());
    if (count != kRows) state.SkipWithError("short read");
    benchmark::DoNotOptimize(sum);
  }
  (void)session->Close(Context::Background());
  state.SetItemsProcessed(state.iterations() * kRows);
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
  auto session = OpenSession();
  driver::Request req;
  req.id = "bench";
  req.schema = Database();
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
  (void)session->Close(Context::Background());
}

BENCHMARK(CommandLineClient)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(Stream)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(CommandLineBrowse)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(SessionBrowse)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();

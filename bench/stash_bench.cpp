// The stash's costs. An executed UPDATE of 10,000 rows on the PostgreSQL test server
// (TESSARY_TEST_PG_* from tests/servers/postgres.sh) through the workspace service with the stash
// on (rows read back, restoring text built and filed) beside the same statement with it off; and
// reading a 1 MB statement with ParseStashSQL beside splitting it with SplitStatements.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/json.h"
#include "internal/database/database.h"
#include "internal/database/memory_vault.h"
#include "internal/driver/registry.h"
#include "internal/drivers/postgres/postgres.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/drivers/sqlbase/stash.h"
#include "internal/telemetry/telemetry.h"

namespace {

using namespace tessary;

// Every UPDATE touches all of these rows, so items processed is iterations times 10,000.
constexpr int kRows = 10'000;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One service with the test server saved, and a table of kRows rows in a schema of its own.
struct Fixture {
  // The service keeps its files here; the directory is removed only after the service is
  // destroyed.
  std::string dir;
  std::unique_ptr<driver::Registry> engines;
  std::unique_ptr<database::Service> service;
  std::string id;
  // The process id in the name keeps concurrent runs against one server from using the same
  // schema.
  std::string schema = "stash_bench_" + std::to_string(getpid());

  Fixture() {
    if (Env("TESSARY_TEST_PG_HOST").empty()) {
      fprintf(stderr, "start tests/servers/postgres.sh and export its variables\n");
      std::exit(1);
    }
    // mkdtemp replaces the six X characters in place, which needs the string's own writable
    // buffer.
    dir = (std::filesystem::temp_directory_path() / "stashbench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    engines = std::make_unique<driver::Registry>();
    engines->Register(drivers::postgres::MakeSpec());
    service = std::move(
        *database::Service::New(dir, std::make_shared<database::MemoryVault>(), {engines.get()}));
    OrderedJson conn{{"name", "pg"},
                     {"driver", "postgres"},
                     {"host", Env("TESSARY_TEST_PG_HOST")},
                     {"port", std::atoi(Env("TESSARY_TEST_PG_PORT").c_str())},
                     {"database", Env("TESSARY_TEST_PG_DATABASE")},
                     {"username", Env("TESSARY_TEST_PG_USER")},
                     {"password", Env("TESSARY_TEST_PG_PASSWORD")},
                     {"ssl", "require"}};
    // Saving answers with the new connection's id, used by every later call.
    id = (*Must("save", conn))["id"].get<std::string>();
    Must("editMode", {{"id", id}, {"enabled", true}});
    // generate_series gives ids 1 to kRows; row 4, for example, gets label 'row-4' and score 1.00.
    Exec(fmt::format(
        "CREATE SCHEMA {0}; CREATE TABLE {0}.t(id int PRIMARY KEY, label text, score numeric, "
        "seen timestamptz); INSERT INTO {0}.t SELECT x, 'row-' || x, x * 0.25, "
        "'2024-01-02T03:04:05Z' FROM generate_series(1, {1}) x",
        schema, kRows));
  }
  // The stash is switched off before the drop so the cleanup statement is not stashed, and the
  // service is reset before its directory is removed.
  ~Fixture() {
    Stash(false);
    Exec("DROP SCHEMA " + schema + " CASCADE");
    service.reset();
    std::filesystem::remove_all(dir);
  }
  // Any error from the service ends the process with the method's name and message.
  std::optional<OrderedJson> Must(std::string_view method, const OrderedJson& payload) {
    auto out = service->Call(Context::Background(), method, WriteJson(payload));
    if (out.error) {
      fprintf(stderr, "%s: %s\n", std::string(method).c_str(), out.error->Message().c_str());
      std::exit(1);
    }
    return out.result;
  }
  void Exec(const std::string& sql) {
    Must("query", {{"id", id}, {"sql", sql}, {"execute", true}, {"pageSize", 100}});
  }
  // The 15 minutes are sent unchanged on every switch.
  void Stash(bool on) { Must("saveSettings", {{"stashEnabled", on}, {"stashMinutes", 15}}); }
};

// Built on first use, so the parsing benchmarks run without a server; deletion is registered at
// exit, when F() already returns the built fixture.
Fixture& F() {
  static Fixture* f = [] {
    auto* made = new Fixture();
    std::atexit([] { delete &F(); });
    return made;
  }();
  return *f;
}

void Update(benchmark::State& state, bool stash) {
  Fixture& f = F();
  f.Stash(stash);
  int round = 0;
  for (auto _ : state) {
    // A label different in each round, such as 'round 3', changes every one of the 10,000 rows
    // each time, since all ids are above 0.
    f.Exec(fmt::format("UPDATE {}.t SET label = 'round {}' WHERE id > 0", f.schema, ++round));
    state.PauseTiming();
    f.Must("clearStash", {{"id", f.id}});  // the 32 MiB limit would stop a long run
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void UpdateStashOff(benchmark::State& state) { Update(state, false); }
void UpdateStashOn(benchmark::State& state) { Update(state, true); }

// An INSERT of about 1 MB of literal rows: numbers, strings with quotes, hex strings, NULL.
const std::string& BigStatement() {
  // Tuples are added until the text reaches 1 MiB (1 << 20 bytes); tuple 1, for example, is "(1,
  // 'item ''1''', 1.1, X'0a0001', NULL)".
  static const std::string sql = [] {
    std::string s = "INSERT INTO shop.items (id, name, price, data, note) VALUES ";
    for (int i = 0; s.size() < (1u << 20); ++i) {
      s += fmt::format("{}({}, 'item ''{}''', {}.{}, X'0a{:04x}', NULL)", i ? ", " : "", i, i, i,
                       i % 100, i % 65536);
    }
    return s;
  }();
  return sql;
}

void SplitStatements(benchmark::State& state) {
  for (auto _ : state) {
    auto parts = sqlbase::SplitStatements(BigStatement(), "mysql");
    if (!parts) state.SkipWithError(parts.error().Message().c_str());
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(state.iterations() * BigStatement().size());
}

void ParseStashSQL(benchmark::State& state) {
  for (auto _ : state) {
    sqlbase::StashStatement st;
    auto ok = sqlbase::ParseStashSQL(BigStatement(), "mysql", "", st);
    if (!ok) state.SkipWithError(ok.error().Message().c_str());
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(state.iterations() * BigStatement().size());
}

// MinTime keeps each benchmark running for at least that many seconds.
BENCHMARK(UpdateStashOff)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(UpdateStashOn)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(SplitStatements)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(ParseStashSQL)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();

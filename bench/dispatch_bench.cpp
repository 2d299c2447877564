// The workspace service's calls over a SQLite file: "tables" through Call (decode, route, encode)
// beside the session's own Tables, and one 1000-row page through a query stream polled to its
// end beside the session's StreamPage alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/database/database.h"
#include "internal/database/memory_vault.h"
#include "internal/driver/driver.h"
#include "internal/drivers/sqlite/sqlite.h"
#include "internal/telemetry/telemetry.h"

namespace {

using namespace tessary;

constexpr int kRows = 5000;
constexpr int kPageSize = 1000;
constexpr const char* kPageSql = "SELECT id, name, score, note FROM people ORDER BY id";

const std::string& Dir() {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "dispatchbench-XXXXXX").string();
    if (!mkdtemp(d.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    return d;
  }();
  return dir;
}

// The database file, made once for the whole run: a handful of tables and one of kRows rows.
const std::string& File() {
  static const std::string path = [] {
    std::string file = Dir() + "/app.db";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    const std::string fill =
        "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, score REAL, note TEXT);"
        "CREATE TABLE orders(id INTEGER PRIMARY KEY, person INTEGER, total NUMERIC);"
        "CREATE TABLE products(id INTEGER PRIMARY KEY, name TEXT);"
        "CREATE TABLE events(id INTEGER PRIMARY KEY, kind TEXT);"
        "CREATE VIEW rich AS SELECT * FROM people WHERE score > 100;"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(kRows) +
        ") INSERT INTO people SELECT x, 'person-' || x, x * 0.25, NULL FROM c;";
    if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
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

// A service with the file saved as its one connection, its session already open.
struct Workspace {
  driver::Registry engines;
  std::unique_ptr<database::Service> service;
  std::string id;

  Workspace() {
    ::unsetenv("TESSARY_SAMPLE");
    ::unsetenv("TESSARY_DEMO_ONLY");
    engines.Register(drivers::sqlite::MakeSpec());
    std::string dir = Dir() + "/data-XXXXXX";
    if (!mkdtemp(dir.data())) std::abort();
    service = std::move(*database::Service::New(dir, std::make_shared<database::MemoryVault>(),
                                                database::ServiceOptions{&engines}));
    driver::Connection conn;
    conn.name = "app";
    conn.driver = "sqlite";
    conn.database = File();
    id = service->Save(Context::Background(), conn)->id;
    if (!service->Schemas(Context::Background(), id)) std::abort();
  }
};

void SessionTables(benchmark::State& state) {
  auto session = OpenSession();
  driver::Request req;
  req.schema = "main";
  for (auto _ : state) {
    auto tables = session->Tables(Context::Background(), req);
    if (!tables) state.SkipWithError(tables.error().Message().c_str());
    benchmark::DoNotOptimize(tables);
  }
}

// The same with a context like the one a call gives it (a deadline and a cancel function).
void SessionTablesInCallContext(benchmark::State& state) {
  auto session = OpenSession();
  driver::Request req;
  req.schema = "main";
  for (auto _ : state) {
    auto [ctx, cancel] = Context::Background().WithTimeoutAndCancel(std::chrono::seconds(35));
    auto tables = session->Tables(ctx, req);
    cancel();
    if (!tables) state.SkipWithError(tables.error().Message().c_str());
    benchmark::DoNotOptimize(tables);
  }
}

void CallTables(benchmark::State& state) {
  Workspace w;
  const std::string payload = R"({"id":")" + w.id + R"(","schema":"main"})";
  for (auto _ : state) {
    auto out = w.service->Call(Context::Background(), "tables", payload);
    if (out.error) state.SkipWithError(out.error->Message().c_str());
    std::string answer = WriteJson(*out.result);
    benchmark::DoNotOptimize(answer);
  }
}

driver::Request PageRequest() {
  driver::Request req;
  req.sql = kPageSql;
  req.page_size = kPageSize;
  return req;
}

void StreamPageAlone(benchmark::State& state) {
  auto session = OpenSession();
  auto* streamer = driver::As<driver::PageStreamer>(session.get());
  const driver::Request req = PageRequest();
  const driver::Emit emit = [](const std::vector<driver::Column>&, const Row&) -> Status {
    return {};
  };
  for (auto _ : state) {
    auto page = streamer->StreamPage(Context::Background(), req, emit);
    if (!page || page->rows.size() != kPageSize) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * kPageSize);
}

// The JSON value of a finished 1000-row page, and its text (written: 1).
void PageJson(benchmark::State& state) {
  auto session = OpenSession();
  auto page = *session->Query(Context::Background(), PageRequest());
  for (auto _ : state) {
    OrderedJson j = page.ToJson();
    if (state.range(0)) benchmark::DoNotOptimize(WriteJson(j));
    benchmark::DoNotOptimize(j);
  }
}

// write_answers: every poll's answer is also written as the JSON text the page receives.
void QueryStreamPage(benchmark::State& state, bool write_answers) {
  Workspace w;
  OrderedJson start = PageRequest().ToJson();
  start["id"] = w.id;
  start["stream"] = true;
  const std::string start_payload = WriteJson(start);
  // Runs one page through the stream; gives the last answer.
  auto run = [&](int64_t& polls) -> std::optional<OrderedJson> {
    auto started = w.service->Call(Context::Background(), "query", start_payload);
    if (started.error) {
      state.SkipWithError(started.error->Message().c_str());
      return std::nullopt;
    }
    const std::string poll =
        R"({"requestId":")" + (*started.result)["queryStream"].get<std::string>() + R"("})";
    for (;;) {
      auto out = w.service->Call(Context::Background(), "queryStream", poll);
      ++polls;
      if (out.error) {
        state.SkipWithError(out.error->Message().c_str());
        return std::nullopt;
      }
      if (write_answers) benchmark::DoNotOptimize(WriteJson(*out.result));
      if ((*out.result)["done"].get<bool>()) return std::move(*out.result);
    }
  };
  // The page as the page reads it, checked once outside the timing.
  int64_t polls = 0;
  if (auto last = run(polls)) {
    auto page = ParseJson(WriteJson(*last));
    if (!page || (*page)["result"]["rows"].size() != kPageSize) state.SkipWithError("short page");
  }
  polls = 0;
  for (auto _ : state) {
    if (!run(polls)) break;
  }
  state.counters["polls"] =
      benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * kPageSize);
}

BENCHMARK(SessionTables);
BENCHMARK(SessionTablesInCallContext);
BENCHMARK(CallTables);
BENCHMARK(PageJson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(StreamPageAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(QueryStreamPage, polled, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(QueryStreamPage, polled_and_written, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

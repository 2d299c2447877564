// The workspace service's calls over a SQLite file: "tables" through Call (decode, route, encode)
// beside the session's own Tables, for a few tables and for a 10,000-table catalog, and one
// 1000-row page through a query stream polled to its end beside the session's StreamPage alone
// (back to back, and resting between pages as the paced stream does), and the two in turn.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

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

constexpr int kCatalogTables = 10000;

// A file of kCatalogTables tables, made once for the whole run.
const std::string& CatalogFile() {
  static const std::string path = [] {
    std::string file = Dir() + "/catalog.db";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    std::string fill = "BEGIN;";
    for (int i = 0; i < kCatalogTables; ++i) {
      fill += "CREATE TABLE t" + std::to_string(i) + "(id INTEGER PRIMARY KEY);";
    }
    fill += "COMMIT;";
    if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
    return file;
  }();
  return path;
}

// The benchmark's file: the small one, or with a non-zero argument the large catalog.
const std::string& FileOf(const benchmark::State& state) {
  return state.range(0) ? CatalogFile() : File();
}

std::shared_ptr<driver::Session> OpenSession(const std::string& file = File()) {
  driver::Connection conn;
  conn.driver = "sqlite";
  conn.database = file;
  auto s = drivers::sqlite::Open(Context::Background(), conn);
  if (!s) std::abort();
  return *s;
}

// A service with the file saved as its one connection, its session already open.
struct Workspace {
  driver::Registry engines;
  std::unique_ptr<database::Service> service;
  std::string id;

  explicit Workspace(const std::string& file = File()) {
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
    conn.database = file;
    id = service->Save(Context::Background(), conn)->id;
    if (!service->Schemas(Context::Background(), id)) std::abort();
  }
};

void SessionTables(benchmark::State& state) {
  auto session = OpenSession(FileOf(state));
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
  auto session = OpenSession(FileOf(state));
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
  Workspace w(FileOf(state));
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

constexpr auto kRest = std::chrono::milliseconds(60);  // the page's streamPollMs

// Argument 1 rests after each page as long as the paced stream waits between polls, so that both
// sides start every page from caches cooled alike.
void StreamPageAlone(benchmark::State& state) {
  const bool paced = state.range(0) != 0;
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
    if (paced) std::this_thread::sleep_for(kRest);
  }
  state.SetItemsProcessed(state.iterations() * kPageSize);
}

// The JSON value of a finished 1000-row page (0), and its text (1); 2: the rows' text written
// straight from the rows, as a query stream writes them.
void PageJson(benchmark::State& state) {
  auto session = OpenSession();
  auto page = *session->Query(Context::Background(), PageRequest());
  for (auto _ : state) {
    if (state.range(0) == 2) {
      std::string text;
      for (const auto& row : page.rows) driver::AppendRowJson(text, row);
      benchmark::DoNotOptimize(text);
      continue;
    }
    OrderedJson j = page.ToJson();
    if (state.range(0)) benchmark::DoNotOptimize(WriteJson(j));
    benchmark::DoNotOptimize(j);
  }
}

// As the page follows a stream: the first poll right after "query", then one every
// kStreamPollInterval until the answer says done; every answer is written as the JSON text the
// page receives. unpaced polls back to back instead, the worst a caller could do. Time is the
// process's CPU time, so the stream's own task counts; a wait between polls costs only the
// waking from it, as the rest after each page of StreamPageAlone/1 does.
constexpr auto kStreamPollInterval = kRest;

// The "query" call that starts a stream of the page.
std::string StreamStart(const Workspace& w) {
  OrderedJson start = PageRequest().ToJson();
  start["id"] = w.id;
  start["stream"] = true;
  return WriteJson(start);
}

double CpuMicros(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double ProcessCpuMicros() { return CpuMicros(CLOCK_PROCESS_CPUTIME_ID); }
double ThreadCpuMicros() { return CpuMicros(CLOCK_THREAD_CPUTIME_ID); }

// Runs one page through the stream; gives the last answer's text, or nothing once the state has
// its error. waited, when given, gathers the CPU time this thread spent in the waits between
// polls (the page's own rests: waking from one costs this thread tens of microseconds).
std::optional<std::string> StreamOnce(benchmark::State& state, Workspace& w,
                                      const std::string& start_payload, bool paced, int64_t& polls,
                                      double* waited = nullptr) {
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
    std::string text = WriteJson(*out.result);
    if ((*out.result)["done"].get<bool>()) return text;
    if (!paced) continue;
    const double from = waited ? ThreadCpuMicros() : 0;
    std::this_thread::sleep_for(kStreamPollInterval);
    if (waited) *waited += ThreadCpuMicros() - from;
  }
}

void QueryStreamPage(benchmark::State& state, bool paced) {
  Workspace w;
  const std::string start_payload = StreamStart(w);
  // Checked once outside the timing: the page receives the rows as a plain "query" gives them.
  int64_t polls = 0;
  if (auto last = StreamOnce(state, w, start_payload, paced, polls)) {
    OrderedJson plain = PageRequest().ToJson();
    plain["id"] = w.id;
    auto page = w.service->Call(Context::Background(), "query", WriteJson(plain));
    std::string rows = page.result ? WriteJson((*page.result)["rows"]) : std::string();
    if (ParseJson(rows)->size() != kPageSize ||
        last->find(R"("rows":)" + rows + ",") == std::string::npos) {
      state.SkipWithError("the streamed page differs from the plain one");
    }
  }
  polls = 0;
  for (auto _ : state) {
    if (!StreamOnce(state, w, start_payload, paced, polls)) break;
  }
  state.counters["polls"] =
      benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * kPageSize);
}

// The allocator sorts a thread's freed blocks at its next allocation that its caches cannot
// serve. Each side of a comparison has its own sorted within its own time: otherwise the rows
// the page alone let go of are sorted by the stream's start on the same thread.
void SortFreedBlocks() {
  void* block = std::malloc(2000);  // above the sizes the caches and small bins serve
  benchmark::DoNotOptimize(block);
  std::free(block);
}

// The paced stream and StreamPage alone in turn, a page of each per iteration, each after a
// rest: run side by side this way, both meet the machine's state alike, which two benchmarks
// run one after the other do not. Each side's time is the process's CPU time with its own freed
// blocks sorted (SortFreedBlocks); the stream's leaves out this thread's waits between polls,
// which stand for the page's. Counters: each side's time per page, the waits left out, and the
// ratio.
void PacedStreamBesideStreamPage(benchmark::State& state) {
  Workspace w;
  const std::string start_payload = StreamStart(w);
  auto session = OpenSession();
  auto* streamer = driver::As<driver::PageStreamer>(session.get());
  const driver::Request req = PageRequest();
  const driver::Emit emit = [](const std::vector<driver::Column>&, const Row&) -> Status {
    return {};
  };
  double alone = 0;
  double streamed = 0;
  double waited = 0;
  int64_t polls = 0;
  for (auto _ : state) {
    double from = ProcessCpuMicros();
    {
      auto page = streamer->StreamPage(Context::Background(), req, emit);
      if (!page || page->rows.size() != kPageSize) state.SkipWithError("short page");
    }  // its rows go within the time, as the stream's do
    SortFreedBlocks();
    alone += ProcessCpuMicros() - from;
    std::this_thread::sleep_for(kRest);
    from = ProcessCpuMicros();
    if (!StreamOnce(state, w, start_payload, true, polls, &waited)) break;
    SortFreedBlocks();
    streamed += ProcessCpuMicros() - from;
    std::this_thread::sleep_for(kRest);
  }
  streamed -= waited;
  const auto n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["alone_us"] = alone / n;
  state.counters["stream_us"] = streamed / n;
  state.counters["waits_us"] = waited / n;
  state.counters["ratio"] = alone > 0 ? streamed / alone : 0;
}

// Argument 0: a few tables; 1: the 10,000-table catalog.
BENCHMARK(SessionTables)->Arg(0)->Arg(1);
BENCHMARK(SessionTablesInCallContext)->Arg(0)->Arg(1);
BENCHMARK(CallTables)->Arg(0)->Arg(1);
BENCHMARK(PageJson)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(StreamPageAlone)->Arg(0)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(StreamPageAlone)
    ->Arg(1)
    ->Iterations(50)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(QueryStreamPage, paced, true)
    ->MeasureProcessCPUTime()
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(QueryStreamPage, unpaced, false)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(PacedStreamBesideStreamPage)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

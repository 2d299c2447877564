// The MCP endpoint over a SQLite file: a 1000-row run_query page through HTTP on a kept-alive
// loopback connection beside the same "query" through Service::Call plus WriteJson. With
// --sdk, also runs bench/mcp_sdk_bench.mjs: list_databases through the official client against
// this endpoint and against the SDK's own Node server.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "internal/database/database.h"
#include "internal/database/memory_vault.h"
#include "internal/driver/driver.h"
#include "internal/drivers/sqlite/sqlite.h"
#include "internal/mcpserver/mcpserver.h"
#include "internal/platform/net/loopback_testing.h"
#include "internal/telemetry/telemetry.h"

namespace {

using namespace tessary;

// Five thousand rows, so a 1000-row page covers only the first fifth of the table.
constexpr int kRows = 5000;

// Everything the benchmarks share: a temporary folder, a SQLite file filled with the people table,
// a Service with the sqlite engine registered, the saved connection's id, and a started Host whose
// status gives the port, endpoint and token that Client, Sides and main read.
struct World {
  std::string dir;
  driver::Registry engines;
  std::unique_ptr<database::Service> service;
  std::unique_ptr<mcpserver::Host> host;
  mcpserver::Status status;
  std::string id;

  World() {
    // mkdtemp replaces the XXXXXX in place, so the string's own buffer must be writable.
    dir = (std::filesystem::temp_directory_path() / "mcpbench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    std::string file = dir + "/app.db";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    std::string fill =
        "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, score REAL, note TEXT);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(kRows) +
        ") INSERT INTO people SELECT x, 'person-' || x, x * 0.25, NULL FROM c;";
    if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
    engines.Register(drivers::sqlite::MakeSpec());
    service =
        std::move(*database::Service::New(dir + "/data", std::make_shared<database::MemoryVault>(),
                                          database::ServiceOptions{&engines}));
    driver::Connection conn;
    conn.name = "bench";
    conn.driver = "sqlite";
    conn.database = file;
    // Both sides name this id, so they reach the same file through the same saved connection.
    id = service->Save(Context::Background(), conn)->id;
    host = mcpserver::Host::New(*service);
    status = host->Start(0).first;
  }
  ~World() {
    // The host, made from the service, is released before the service is closed, and the folder is
    // removed last.
    host.reset();
    service->Close();
    std::filesystem::remove_all(dir);
  }
};

World& W() {
  // Built on the first call and kept to the end of the process, so every benchmark and the --sdk
  // step in main share one host and one file.
  static World w;
  return w;
}

// One kept-alive connection to the endpoint.
class Client {
 public:
  // One socket for the Client's whole life; each Post reuses it, which needs the server to keep
  // the connection alive between answers.
  explicit Client(int port) {
    fd_ = platform::net::testing::ConnectToLoopback(port);
    if (fd_ < 0) std::abort();
  }
  ~Client() { ::close(fd_); }
  // Sends one request and gives the answer's body.
  std::string Post(const std::string& host, const std::string& token, const std::string& body) {
    std::string text =
        "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    std::string in;
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) Read(in);
    auto at = in.find("Content-Length: ");
    // Sixteen is the length of "Content-Length: ", so the number is read from just after it.
    std::size_t length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
    while (in.size() < head_end + 4 + length) Read(in);
    return in.substr(head_end + 4, length);
  }

 private:
  // A closed or failed socket ends the process, since a Post has no way to report it.
  void Read(std::string& in) {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) std::abort();
    in.append(buf, static_cast<std::size_t>(n));
  }
  int fd_;
};

constexpr const char* kPageSql = "SELECT id, name, score, note FROM people ORDER BY id";

// The page through the endpoint, and the same "query" through Service::Call plus WriteJson.
struct Sides {
  World& w = W();
  Client client{static_cast<int>(w.status.port)};
  std::string host = w.status.endpoint.substr(7, w.status.endpoint.size() - 11);
  // Same SQL and page size as call_payload, so both sides ask for the same 1000-row page.
  std::string mcp_body =
      OrderedJson{
          {"jsonrpc", "2.0"},
          {"id", 1},
          {"method", "tools/call"},
          {"params",
           {{"name", "run_query"},
            {"arguments", {{"connectionId", w.id}, {"query", kPageSql}, {"pageSize", 1000}}}}}}
          .dump();
  std::string call_payload =
      OrderedJson{{"id", w.id}, {"sql", kPageSql}, {"pageSize", 1000}}.dump();

  // An answer without structuredContent marks the benchmark failed with the answer as its message,
  // but the loop goes on.
  void Mcp(benchmark::State& state) {
    std::string answer = client.Post(host, w.status.token, mcp_body);
    if (answer.find("structuredContent") == std::string::npos) state.SkipWithError(answer.c_str());
    benchmark::DoNotOptimize(answer);
  }
  // Serializes the result as well, so this side also pays for the JSON text that the endpoint must
  // write.
  void Call() {
    auto out = w.service->Call(Context::Background(), "query", call_payload);
    std::string text = WriteJson(*out.result);
    benchmark::DoNotOptimize(text);
  }
};

void BM_RunQueryPageThroughMcp(benchmark::State& state) {
  // Built before the loop, so making the world and opening the socket are not timed.
  Sides sides;
  for (auto _ : state) sides.Mcp(state);
}
BENCHMARK(BM_RunQueryPageThroughMcp)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_QueryPageThroughCall(benchmark::State& state) {
  Sides sides;
  for (auto _ : state) sides.Call();
}
BENCHMARK(BM_QueryPageThroughCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Both in turn within each iteration, so that each pair is timed under the same state of the
// machine; reports each side's mean and their ratio.
void BM_SideBySide(benchmark::State& state) {
  Sides sides;
  using Clock = std::chrono::steady_clock;
  Clock::duration mcp{}, call{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    sides.Mcp(state);
    auto t1 = Clock::now();
    sides.Call();
    call += Clock::now() - t1;
    mcp += t1 - t0;
  }
  // The ratio is the endpoint's cost per call-side cost: 900 µs against 600 µs gives 1.5.
  const double n = static_cast<double>(state.iterations());
  const double mcp_us = std::chrono::duration<double, std::micro>(mcp).count() / n;
  const double call_us = std::chrono::duration<double, std::micro>(call).count() / n;
  state.counters["mcp_us"] = mcp_us;
  state.counters["call_us"] = call_us;
  state.counters["ratio"] = call_us > 0 ? mcp_us / call_us : 0;
}
BENCHMARK(BM_SideBySide)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  bool sdk = false;
  // Only the first --sdk is taken out, with the arguments after it shifted left, so
  // benchmark::Initialize never sees it.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--sdk") {
      sdk = true;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Runs after the benchmarks while the world is still up, so the script reaches a live endpoint
  // with its token; a failing script makes main return 1 without calling Shutdown.
  if (sdk) {
    World& w = W();
    std::string src = TESSARY_SOURCE_DIR;
    std::string cmd = "node '" + src + "/bench/mcp_sdk_bench.mjs' '" + src +
                      "/tests/mcp/node_modules' '" + w.status.endpoint + "' '" + w.status.token +
                      "'";
    int rc = std::system(cmd.c_str());
    if (rc != 0) return 1;
  }
  benchmark::Shutdown();
  return 0;
}

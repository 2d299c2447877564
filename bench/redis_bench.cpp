// The Redis engine beside redis-cli on the same server (TESSARY_TEST_REDIS_PORT, started by
// tests/servers/redis.sh): a 1000-key browse page against the same TYPE/GET/TTL commands sent one
// by one, and a commit of 1000 string updates against the same command sequence.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/drivers/redis/client.h"
#include "internal/drivers/redis/redis.h"
#include "internal/drivers/redis/session.h"

namespace {

using namespace tessary;
using namespace tessary::drivers::redis;

// One key more than the 1000-row page that BM_BrowsePage reads, so keys remain in the database
// past that page.
constexpr int kKeys = 1001;

// Reads the port from the environment; the process exits with a hint when it is unset, since no
// benchmark can run without the server.
int Port() {
  const char* p = std::getenv("TESSARY_TEST_REDIS_PORT");
  if (!p) {
    std::fprintf(stderr, "start tests/servers/redis.sh and set TESSARY_TEST_REDIS_PORT\n");
    std::exit(1);
  }
  return std::atoi(p);
}

std::shared_ptr<Session> Open() {
  driver::Connection conn;
  conn.host = "127.0.0.1";
  conn.port = Port();
  // Database 5 matches the -n 5 that Cli passes to redis-cli, so both sides see the same keys.
  conn.database = "5";
  return std::make_shared<Session>(conn);
}

// Empties database 5 and writes kKeys string keys key:0 … key:1000 with values value-0 …
// value-1000, sent as one multi-line executed script. Both results are discarded, so a failure
// here shows up only as failing or skewed benchmarks.
void Fill(Session& s) {
  driver::Request r;
  r.schema = "5";
  r.execute = true;
  // An executed script returns no page worth reading, so one row is enough.
  r.page_size = 1;
  r.sql = "FLUSHDB";
  (void)s.Query(Context::Background(), r);
  std::string script;
  for (int i = 0; i < kKeys; ++i)
    script += "SET key:" + std::to_string(i) + " value-" + std::to_string(i) + "\n";
  r.sql = script;
  (void)s.Query(Context::Background(), r);
}

// Runs redis-cli on database 5 with the commands of file.
void Cli(const std::string& file) {
  // The command file is fed through the shell on stdin and replies are discarded, so the timing
  // covers process start, connection and every command.
  std::string cmd = "redis-cli -p " + std::to_string(Port()) + " -n 5 < " + file + " > /dev/null";
  // Any non-zero exit of the shell stops the whole benchmark run rather than timing a failed call.
  if (std::system(cmd.c_str()) != 0) std::abort();
}

void BM_BrowsePage(benchmark::State& state) {
  auto s = Open();
  Fill(*s);
  driver::Request r;
  r.schema = "5";
  // An empty sql with execute unset asks the session for a browse page of database 5; the 1000
  // rows are checked each round so a short page is reported, not timed as a success.
  r.page_size = 1000;
  for (auto _ : state) {
    auto page = s->Query(Context::Background(), r);
    if (!page || page->rows.size() != 1000) state.SkipWithError("browse failed");
  }
}
BENCHMARK(BM_BrowsePage)->Unit(benchmark::kMillisecond);

void BM_BrowsePageRedisCli(benchmark::State& state) {
  auto s = Open();
  Fill(*s);
  // The file is written once, before timing, so only the redis-cli runs are measured.
  std::string file = "/tmp/tessary-redis-bench-browse.txt";
  {
    std::ofstream out(file);
    // The same steps a browse page takes: the key count, one SCAN, then TYPE, GET and TTL for each
    // of the first 1000 keys, each sent as its own command.
    out << "DBSIZE\nSCAN 0 COUNT 1000\n";
    for (int i = 0; i < 1000; ++i) {
      std::string k = "key:" + std::to_string(i);
      out << "TYPE " << k << "\nGET " << k << "\nTTL " << k << "\n";
    }
  }
  for (auto _ : state) Cli(file);
}
BENCHMARK(BM_BrowsePageRedisCli)->Unit(benchmark::kMillisecond);

// Builds 1000 update changes for key:0 … key:999 whose original value is "v" + round and new value
// "v" + (round + 1). Round 0 expects v0 and writes v1, round 1 expects v1 and writes v2, so each
// round's originals match what the previous round committed.
std::vector<driver::Change> Updates(int round) {
  std::vector<driver::Change> changes;
  for (int i = 0; i < 1000; ++i) {
    driver::Change c;
    c.key = std::to_string(i);
    c.kind = "update";
    c.schema = "5";
    c.table = "keys";
    std::string k = "key:" + std::to_string(i);
    // The original row as a browse would show it: a string key with ttl -1, that is no expiry.
    c.original = {
        {"key", k}, {"type", "string"}, {"ttl", -1}, {"value", "v" + std::to_string(round)}};
    c.values = {{"value", "v" + std::to_string(round + 1)}};
    changes.push_back(std::move(c));
  }
  return changes;
}

void BM_Commit1000(benchmark::State& state) {
  auto s = Open();
  // Fill leaves value-N in each key; the script below overwrites key:0 … key:999 with v0 so the
  // first round's originals (round 0) match the stored values.
  Fill(*s);
  driver::Request r;
  r.schema = "5";
  r.execute = true;
  r.page_size = 1;
  std::string script;
  for (int i = 0; i < 1000; ++i) script += "SET key:" + std::to_string(i) + " v0\n";
  r.sql = script;
  (void)s->Query(Context::Background(), r);
  // Increments each iteration so consecutive commits chain as described in Updates.
  int round = 0;
  for (auto _ : state) {
    driver::ChangeRequest req;
    req.changes = Updates(round++);
    auto applied = s->ApplyChanges(Context::Background(), req);
    // A failed commit marks the run as errored with the session's own message.
    if (!applied) state.SkipWithError(applied.error().Message().c_str());
  }
}
BENCHMARK(BM_Commit1000)->Unit(benchmark::kMillisecond);

void BM_Commit1000RedisCli(benchmark::State& state) {
  // The script replays, command for command, a staged commit of 1000 keys: stage each new value
  // under a side key with a one-day expiry, WATCH every target and staged key, read each target's
  // type, value and PTTL and check its staged key exists, then in one MULTI/EXEC replace each key
  // by its staged copy and clear the expiry.
  std::string file = "/tmp/tessary-redis-bench-commit.txt";
  {
    std::ofstream out(file);
    for (int i = 0; i < 1000; ++i) {
      // Each run rewrites the staged keys, because the previous run's RENAME consumed them.
      out << "SET __tessary_staged_" << i << " v1\nEXPIRE __tessary_staged_" << i << " 86400\n";
    }
    out << "WATCH";
    for (int i = 0; i < 1000; ++i) out << " key:" << i << " __tessary_staged_" << i;
    out << "\n";
    for (int i = 0; i < 1000; ++i) {
      std::string k = "key:" + std::to_string(i);
      out << "TYPE " << k << "\nGET " << k << "\nPTTL " << k << "\nEXISTS __tessary_staged_" << i
          << "\n";
    }
    out << "MULTI\n";
    for (int i = 0; i < 1000; ++i) {
      std::string k = "key:" + std::to_string(i);
      out << "DEL " << k << "\nRENAME __tessary_staged_" << i << " " << k << "\nPERSIST " << k
          << "\n";
    }
    out << "EXEC\n";
  }
  for (auto _ : state) Cli(file);
}
BENCHMARK(BM_Commit1000RedisCli)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

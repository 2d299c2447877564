// Encrypting and decrypting a 1000-record connection archive, beside rncryptor-node doing the same
// on the same plain text in its own process (only its own loop is timed, not its start-up).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "internal/base/base64.h"
#include "internal/database/archive.h"
#include "internal/driver/registry.h"
#include "tests/interop/peer.h"

namespace {

using namespace tessary;

// Both sides use this password: ours takes it directly, and the peer receives it inside the JSON
// request.
constexpr char kPassword[] = "benchmark pässword";
// The peer runs this many encrypt-and-decrypt rounds per invocation and reports their mean, so
// each of its iterations stands for kNodeRounds rounds in g_node.
constexpr int kNodeRounds = 10;

// The text is built once on first call. Both benchmarks and main's summary therefore use identical
// bytes, and each benchmark's first call comes before its timed loop.
const std::string& PlainText() {
  static const std::string plain = [] {
    driver::Registry engines;
    driver::Spec pg;
    pg.id = "postgres";
    pg.name = "PostgreSQL";
    // The open callback always fails. The spec is registered only so the registry knows the
    // "postgres" driver the records name, and nothing here opens a session.
    pg.open = [](const Context&,
                 const driver::Connection&) -> Result<std::shared_ptr<driver::Session>> {
      return Fail("never opened");
    };
    engines.Register(pg);
    Json list = Json::array();
    for (int i = 0; i < 1000; ++i) {
      driver::Connection c;
      c.name = "connection " + std::to_string(i);
      c.driver = "postgres";
      c.host = "db" + std::to_string(i) + ".example.internal";
      // Ports cycle through 5432 to 5531. An i divisible by 3 (0, 3, 6, …) gets "disable", every
      // odd i is "production", and SSH is on for every fourth record.
      c.port = 5432 + i % 100;
      c.database = "app_" + std::to_string(i);
      c.username = "user" + std::to_string(i);
      c.password = "password-" + std::to_string(i * 7919);
      c.ssl = i % 3 ? "require" : "disable";
      c.environment = i % 2 ? "production" : "local";
      c.color = "#860000";
      c.ssh.enabled = i % 4 == 0;
      c.ssh.host = "bastion.example.internal";
      c.ssh.port = 22;
      c.ssh.username = "ops";
      c.ssh.auth = "password";
      list.push_back(database::TablePlusRecord(engines, c));
    }
    return WriteJson(list);
  }();
  return plain;
}

// These totals accumulate across all iterations and repetitions for main's summary. g_node counts
// peer rounds, not benchmark iterations.
struct Totals {
  double ns = 0;
  int64_t rounds = 0;
} g_ours, g_node;

void ArchiveRoundTrip(benchmark::State& state) {
  const std::string& plain = PlainText();
  for (auto _ : state) {
    // Manual time covers only encryption and decryption, so the correctness comparison below stays
    // outside the measurement.
    auto start = std::chrono::steady_clock::now();
    auto sealed = database::EncryptConnections(plain, kPassword);
    auto opened = database::DecryptConnections(*sealed, kPassword);
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (!opened || *opened != plain) state.SkipWithError("round trip lost data");
    state.SetIterationTime(ns * 1e-9);
    g_ours.ns += ns;
    ++g_ours.rounds;
  }
  state.counters["plainBytes"] = double(plain.size());
}

void RncryptorNodeRoundTrip(benchmark::State& state) {
  // A one-element request array. The plain text travels as Base64 so the peer decodes exactly
  // these bytes.
  OrderedJson req = OrderedJson::array({{{"op", "bench"},
                                         {"plain", Base64Encode(PlainText())},
                                         {"password", kPassword},
                                         {"rounds", kNodeRounds}}});
  for (auto _ : state) {
    auto answers = interop::RunRncryptor(req);
    if (!answers) {
      state.SkipWithError(answers.error().Message().c_str());
      return;
    }
    // Each iteration's time is one peer round's mean, so it compares with one ArchiveRoundTrip
    // iteration. The totals scale back by kNodeRounds: 5 iterations × 3 repetitions × 10 gives 150
    // rounds.
    double ns = (*answers)[0]["nsPerRound"].get<double>();
    state.SetIterationTime(ns * 1e-9);
    g_node.ns += ns * kNodeRounds;
    g_node.rounds += kNodeRounds;
  }
}

BENCHMARK(ArchiveRoundTrip)
    ->UseManualTime()
    ->Iterations(50)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RncryptorNodeRoundTrip)
    ->UseManualTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The ratio is printed only when both benchmarks ran, for example not when a filter selected
  // just one. Each side is the mean per round in milliseconds.
  if (g_ours.rounds > 0 && g_node.rounds > 0) {
    double ours = g_ours.ns / double(g_ours.rounds) / 1e6;
    double node = g_node.ns / double(g_node.rounds) / 1e6;
    std::printf(
        "archive encrypt+decrypt of %zu bytes: %.2f ms, rncryptor-node %.2f ms, ratio %.2f\n",
        PlainText().size(), ours, node, ours / node);
  }
  return 0;
}

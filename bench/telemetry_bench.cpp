// The traced call wrapper around a method that does nothing, beside the bare call, with reporting
// off and on. Reporting on sends nothing here: no call fails, so no trace leaves the buffer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <random>
#include <string>

#include "internal/telemetry/telemetry.h"

namespace {

using tessary::Context;
using tessary::telemetry::Outcome;

[[gnu::noinline]] Outcome DoNothing(const Context&) { return Outcome(); }
const std::function<Outcome(const Context&)> kWork = DoNothing;

// The page sends a new trace context with every call.
const std::array<std::string, 1024>& Traceparents() {
  static const auto all = [] {
    std::array<std::string, 1024> out;
    std::mt19937_64 rng(7);
    const char* hex = "0123456789abcdef";
    for (auto& t : out) {
      std::string trace, span;
      for (int i = 0; i < 32; ++i) trace.push_back(hex[rng() % 16]);
      for (int i = 0; i < 16; ++i) span.push_back(hex[1 + rng() % 15]);
      t = "00-" + trace + "-" + span + "-01";
    }
    return out;
  }();
  return all;
}

bool g_reporting = false;

void BareCall(benchmark::State& state) {
  Context ctx = Context::Background();
  for (auto _ : state) {
    Outcome out = kWork(ctx);
    benchmark::DoNotOptimize(out);
  }
}

void TracedCall(benchmark::State& state) {
  Context ctx = Context::Background();
  const auto& parents = Traceparents();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = tessary::telemetry::Run(ctx, "applyChanges", parents[i++ % parents.size()], kWork);
    benchmark::DoNotOptimize(r);
  }
}

void TracedCallReportingOff(benchmark::State& state) {
  if (g_reporting) {
    state.SkipWithError("reporting was already switched on");
    return;
  }
  TracedCall(state);
}

void TracedCallReportingOn(benchmark::State& state) {
  if (!g_reporting) {
    // Loopback address that is never contacted: only failed traces are sent.
    setenv("TESSARY_VANTREL_TOKEN", "0123456789abcdef0123456789abcdef", 1);
    setenv("TESSARY_VANTREL_URL", "http://127.0.0.1:9", 1);
    unsetenv("TESSARY_VANTREL_DISABLED");
    auto init = tessary::telemetry::Init(Context::Background(), "0.1.3");
    if (init.error) {
      state.SkipWithError(init.error->Message().c_str());
      return;
    }
    g_reporting = true;
  }
  TracedCall(state);
}

// Registered in this order, so that reporting is still off for the second.
BENCHMARK(BareCall)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(TracedCallReportingOff)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(TracedCallReportingOn)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

// The failure-only span processor: buffers the ended spans of each trace and hands a trace to the
// exporter only when it failed or was promoted. One worker exports from a bounded queue, so ending
// a span never waits for the network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/timers.h"
#include "internal/platform/otel/trace.h"

namespace tessary::telemetry {

class ExceptionProcessor final : public platform::otel::SpanProcessor {
 public:
  static constexpr std::size_t kMaxTraces = 128;
  static constexpr std::size_t kMaxSpans = 512;
  static constexpr std::size_t kQueueSize = 32;
  static constexpr std::chrono::seconds kIdleAfter{30};
  static constexpr std::chrono::seconds kSweepEvery{5};
  static constexpr std::chrono::seconds kExportTimeout{5};

  // Starts the worker at once. The clock drives the idle rules and the sweep.
  explicit ExceptionProcessor(std::shared_ptr<platform::otel::SpanExporter> exporter,
                              Clock& clock = SystemClock::Instance());
  ~ExceptionProcessor() override;
  ExceptionProcessor(const ExceptionProcessor&) = delete;
  ExceptionProcessor& operator=(const ExceptionProcessor&) = delete;

  void OnStart(const platform::otel::SpanData& span) override;
  void OnEnd(platform::otel::SpanDataPtr span) override;
  // Sends the failed traces it holds, then waits for the worker to export what is queued.
  Status Shutdown(const Context& ctx) override;
  // Waits until everything queued so far has been exported.
  Status ForceFlush(const Context& ctx) override;
  void Promote(std::string_view trace_id);
  // The number of traces held (the sweep and evictions only show here).
  std::size_t BufferedTraces();

 private:
  struct Trace {
    std::vector<platform::otel::SpanDataPtr> spans;
    std::vector<platform::otel::SpanId> active;  // started here and not yet ended
    bool failed = false;
    Clock::time_point touched;
  };
  struct Signal;
  struct Request {
    std::vector<platform::otel::SpanDataPtr> spans;
    std::shared_ptr<Signal> barrier;
  };
  using TraceMap = std::unordered_map<platform::otel::TraceId, Trace, platform::otel::TraceIdHash>;

  // Under mu_: queue the trace's spans without waiting (dropped when full), forget the trace.
  void Send(TraceMap::iterator it);
  bool TryPush(Request r);
  void Work();
  void Sweep();
  void ScheduleSweep();

  std::shared_ptr<platform::otel::SpanExporter> exporter_;
  Clock& clock_;

  std::mutex mu_;
  TraceMap traces_;
  bool stopped_ = false;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Request> queue_;
  bool queue_closed_ = false;

  std::shared_ptr<Signal> done_;
  TimerQueue ticker_;
  std::jthread worker_;
};

}  // namespace tessary::telemetry

/*
 * Drives ExceptionProcessor through a real TracerProvider and Tracer, so each Start and End in a
 * test reaches OnStart and OnEnd as it would in use. A FakeClock stands in for time, and Wait
 * steps it so the idle rule and the 5-second sweep fire on schedule. A FakeExporter records each
 * exported batch and can be held inside Export to fill the queue. Results are read either by
 * waiting for a count of batches (Exported) or after a ForceFlush barrier (ExportedNow); the
 * barrier is how a test shows that nothing was exported.
 */
#include "internal/telemetry/processor.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/base/fake_clock.h"
#include "internal/telemetry/fake_exporter_test.h"

namespace tessary::telemetry {
namespace {

namespace otel = platform::otel;
using namespace std::chrono_literals;
using testing::FakeExporter;
using testing::Names;

class ProcessorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Release comes first: a test that left the exporter blocked would otherwise keep the worker
    // inside Export, and Shutdown would run out its 5-second deadline.
    exporter->Release();
    (void)processor->Shutdown(Context::Background().WithTimeout(5s));
  }

  otel::Span Start(const std::string& name, const otel::Span& parent = {}) {
    return tracer.Start(parent.GetContext(), name, otel::SpanKind::kInternal);
  }
  static void Fail(const otel::Span& s) {
    s.SetStatus(otel::StatusCode::kError, "Operation failed");
  }
  static void FailWithEvent(const otel::Span& s) { s.AddEvent("exception", {}); }
  // Steps the clock a second at a time so the 5-second sweep runs as it would.
  void Wait(std::chrono::milliseconds d) {
    // Stepping one second at a time lets each sweep that falls inside d run at its own time;
    // 3500ms, for example, becomes three 1-second steps and one 500ms step.
    while (d >= 1000ms) {
      clock.Advance(1s);
      d -= 1000ms;
    }
    if (d > 0ms) clock.Advance(d);
  }
  // A failed trace of one span; gives its trace id.
  otel::TraceId FailedTrace(const std::string& name) {
    otel::Span s = Start(name);
    Fail(s);
    s.End();
    return s.GetContext().trace_id;
  }
  // Waits up to 2 seconds for n batches; checks that something was exported use this because
  // export happens on the worker thread.
  std::vector<FakeExporter::Batch> Exported(std::size_t n) { return exporter->Exports(n, 2s); }
  // What the worker has exported once everything queued so far has gone through it.
  std::vector<FakeExporter::Batch> ExportedNow() {
    // The flush returns only after every request queued before it has been exported, so an empty
    // result means nothing was sent, not that it was not sent yet.
    EXPECT_TRUE(processor->ForceFlush(Context::Background().WithTimeout(5s)));
    return exporter->Exports();
  }

  FakeClock clock;
  std::shared_ptr<FakeExporter> exporter = std::make_shared<FakeExporter>();
  std::shared_ptr<ExceptionProcessor> processor =
      std::make_shared<ExceptionProcessor>(exporter, clock);
  std::shared_ptr<otel::TracerProvider> provider =
      std::make_shared<otel::TracerProvider>(processor);
  otel::Tracer tracer = provider->GetTracer("tessary");
};

TEST_F(ProcessorTest, FailedTraceIsExportedOnceWhenItsLastSpanEnds) {
  struct Case {
    const char* name;
    void (*fail)(const otel::Span&);
  };
  std::size_t before = 0;
  // Both ways of failing a span count: an error status and a bare exception event.
  for (const Case& c : {Case{"status", &Fail}, Case{"event", &FailWithEvent}}) {
    otel::Span root = Start("POST /api/query");
    otel::Span step = Start("database.query", root);
    otel::Span inner = Start("sql.query", step);
    inner.End();
    c.fail(step);
    step.End();
    EXPECT_EQ(ExportedNow().size(), before) << c.name << ": the server span is still open";
    root.End();
    // before counts the batches so far, so each case must add exactly one.
    EXPECT_EQ(Exported(++before).size(), before) << c.name;
  }
  auto exports = Exported(2);
  ASSERT_EQ(exports.size(), 2u);
  for (const auto& batch : exports) {
    // Spans come in the order they ended, innermost first, and the root closes the batch.
    EXPECT_EQ(Names(batch),
              (std::vector<std::string>{"sql.query", "database.query", "POST /api/query"}));
  }
  EXPECT_EQ(processor->BufferedTraces(), 0u);
}

TEST_F(ProcessorTest, FailedStepInStreamTaskWaitsForTheTask) {
  otel::Span call = Start("POST /api/streamQuery");
  otel::Span task = Start("query-stream", call);
  // The server span ends before the task it started, so the trace still has the task open when the
  // failing step ends.
  call.End();
  otel::Span step = Start("sql.decode-rows", task);
  Fail(step);
  step.End();
  EXPECT_TRUE(ExportedNow().empty());
  task.End();
  auto exports = Exported(1);
  ASSERT_EQ(exports.size(), 1u);
  // End order again: the call ended first and the task last.
  EXPECT_EQ(Names(exports[0]),
            (std::vector<std::string>{"POST /api/streamQuery", "sql.decode-rows", "query-stream"}));
}

TEST_F(ProcessorTest, LongTraceKeepsItsFirst511SpansAndTheLast) {
  otel::Span root = Start("root");
  // 599 children plus the root make 600 spans against kMaxSpans of 512.
  for (int i = 0; i < 599; ++i) Start("s" + std::to_string(i), root).End();
  Fail(root);
  root.End();
  auto exports = Exported(1);
  ASSERT_EQ(exports.size(), 1u);
  const auto& spans = exports[0];
  // The first 511 ended spans fill the buffer and the last slot goes to the span that ends the
  // trace, so s511 to s598 are not in the batch.
  ASSERT_EQ(spans.size(), 512u);
  EXPECT_EQ(spans[0]->name, "s0");
  EXPECT_EQ(spans[510]->name, "s510");
  EXPECT_EQ(spans[511]->name, "root");
}

TEST_F(ProcessorTest, FullBufferOfActiveTracesIgnoresNewOnes) {
  std::vector<otel::Span> held;
  // 128 open root spans make kMaxTraces active traces.
  for (int i = 0; i < 128; ++i) held.push_back(Start("held"));
  // A new trace finds no room and no idle trace to evict, so even a failed one is not buffered.
  otel::TraceId ignored = FailedTrace("129th");
  EXPECT_TRUE(ExportedNow().empty());
  EXPECT_EQ(processor->BufferedTraces(), 128u);

  // One idle trace among them is evicted for the next new trace.
  held[5].End();
  otel::TraceId evicted = held[5].GetContext().trace_id;
  otel::TraceId admitted = FailedTrace("admitted");
  // Neither promotion exports anything: one trace was evicted and the other was never admitted.
  processor->Promote(evicted.Hex());
  processor->Promote(ignored.Hex());
  auto exports = Exported(1);
  // After a flush there is still one batch, so the promotions queued nothing.
  ASSERT_EQ(ExportedNow().size(), 1u);
  EXPECT_EQ(exports[0][0]->context.trace_id, admitted);
  for (auto& s : held) s.End();
}

// A span that started while its trace was not buffered must not be counted down later: the
// trace's count would go negative and the trace would never be idle again.
TEST_F(ProcessorTest, SpanStartedBeforeItsTraceWasBufferedIsNotCountedDown) {
  std::vector<otel::Span> held;
  for (int i = 0; i < 128; ++i) held.push_back(Start("held"));
  otel::Span early = Start("early");  // not buffered: every trace is active
  held[0].End();                      // idle: makes room
  // late's start admits the trace, with only late counted as active.
  otel::Span late = Start("late", early);
  Fail(early);
  early.End();
  EXPECT_TRUE(ExportedNow().empty()) << "late is still running";
  late.End();
  auto exports = Exported(1);
  ASSERT_EQ(exports.size(), 1u);
  // early ended first, so it leads the batch, even though the trace could only be exported once
  // late ended.
  EXPECT_EQ(Names(exports[0]), (std::vector<std::string>{"early", "late"}));

  // The same with a healthy trace: once both ended it is idle and gets swept.
  for (auto& s : held) s.End();
  // 36 s is past the 30-second idle limit plus one sweep period.
  Wait(36s);  // a sweep comes every 5 seconds
  ASSERT_EQ(processor->BufferedTraces(), 0u);
  held.clear();
  for (int i = 0; i < 128; ++i) held.push_back(Start("held"));
  otel::Span early2 = Start("early2");  // not buffered
  held[0].End();
  otel::Span late2 = Start("late2", early2);
  early2.End();
  late2.End();
  for (auto& s : held) s.End();
  Wait(36s);
  EXPECT_EQ(processor->BufferedTraces(), 0u) << "every trace went idle and was swept";
}

TEST_F(ProcessorTest, PromotionExportsAHealthyTraceUntil30SecondsAfter) {
  struct Case {
    std::chrono::milliseconds after;
    bool exported;
  };
  // The sweep runs every 5 seconds: 3.5 s into a period, 31 s later, it has not yet come.
  clock.Advance(3500ms);
  std::size_t exported = 0;
  // Worked timing, with sweeps at each multiple of 5 s: the first case ends its span at 3.5 s and
  // promotes at 13.5 s. The second ends at 18.5 s and promotes at 49.5 s. The sweep at 45 s saw
  // 26.5 s of idleness, under 30 s, and the one at 50 s has not run, so the trace is still held
  // yet 31 s idle, and Promote drops it.
  for (const Case c : {Case{10s, true}, Case{31s, false}}) {
    otel::Span s = Start("healthy");
    s.End();
    Wait(c.after);
    ASSERT_EQ(processor->BufferedTraces(), 1u) << "not yet swept";
    processor->Promote(s.GetContext().trace_id.Hex());
    EXPECT_EQ(processor->BufferedTraces(), 0u) << "exported or dropped as stale";
    if (c.exported) ++exported;
    // A missing export is shown with ExportedNow, since waiting for a count that never comes would
    // only run out the timeout.
    EXPECT_EQ((c.exported ? Exported(exported) : ExportedNow()).size(), exported)
        << c.after.count();
    // 31 s % 5 s is 1 s, so this waits 4 s; after 10 s it waits a full 5 s.
    Wait(5s - c.after % 5s);  // keep the next case at the same point of the sweep period
  }
}

TEST_F(ProcessorTest, PromotionWhileActiveExportsAtTheLastEnd) {
  otel::Span call = Start("POST /api/streamQuery");
  otel::Span task = Start("query-stream", call);
  call.End();
  // Promoting while the task is open marks the trace but leaves its export to the end of its last
  // active span.
  processor->Promote(call.GetContext().trace_id.Hex());
  EXPECT_TRUE(ExportedNow().empty());
  task.End();
  auto exports = Exported(1);
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(Names(exports[0]), (std::vector<std::string>{"POST /api/streamQuery", "query-stream"}));
}

TEST_F(ProcessorTest, MalformedPromotionsDoNothing) {
  otel::Span s = Start("healthy");
  s.End();
  std::string hex = s.GetContext().trace_id.Hex();
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // A trace id made only of digits has no case to change, so a G makes the string non-hex instead.
  if (upper == hex) upper[0] = 'G';
  // Besides the uppercase form these are one character short, one too long, and empty; none of
  // them finds the trace that the hex from Hex() finds.
  for (const std::string& bad :
       {upper, hex.substr(1), std::string(32, '0'), hex + "0", std::string()}) {
    processor->Promote(bad);
  }
  EXPECT_TRUE(ExportedNow().empty());
  processor->Promote(hex);
  EXPECT_EQ(Exported(1).size(), 1u) << "the trace was there to be promoted";
}

TEST_F(ProcessorTest, FullQueueDropsTheTraceAndGoesOn) {
  exporter->Block();
  FailedTrace("in flight");
  // Waiting until the worker is inside Export makes sure the first trace has left the queue, so
  // the next 32 fill its kQueueSize slots exactly.
  ASSERT_TRUE(exporter->WaitEntered(1));
  for (int i = 0; i < 32; ++i) FailedTrace("queued");
  // The queue is full, so this trace is dropped without waiting.
  otel::TraceId dropped = FailedTrace("dropped");
  exporter->Release();
  auto exports = Exported(33);
  ASSERT_EQ(exports.size(), 33u);
  for (const auto& batch : exports) EXPECT_NE(batch[0]->context.trace_id, dropped);
  // The processor goes on working after a drop.
  FailedTrace("after");
  exports = Exported(34);
  ASSERT_EQ(exports.size(), 34u);
  EXPECT_EQ(exports.back()[0]->name, "after");
}

// A flush waiting for room in the queue must not hold up span starts and ends.
TEST_F(ProcessorTest, FlushWaitingForRoomDoesNotBlockSpans) {
  exporter->Block();
  FailedTrace("in flight");
  ASSERT_TRUE(exporter->WaitEntered(1));
  for (int i = 0; i < 32; ++i) FailedTrace("queued");
  // With the queue full, the flush has to wait for room for its own request.
  auto flushed = std::async(std::launch::async, [&] {
    return processor->ForceFlush(Context::Background().WithTimeout(5s));
  });
  auto spans = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10; ++i) Start("meanwhile").End();
  });
  // The flush cannot end before the exporter is released, so span work that ends first did not
  // wait for it.
  ASSERT_EQ(spans.wait_for(30s), std::future_status::ready) << "span work waited for the flush";
  // The flush is still waiting, because the exporter is still blocked.
  EXPECT_EQ(flushed.wait_for(0s), std::future_status::timeout);
  exporter->Release();
  ASSERT_EQ(flushed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(flushed.get());
  // The in-flight trace plus the 32 queued ones; the healthy meanwhile spans export nothing.
  EXPECT_EQ(exporter->Exports().size(), 33u) << "the flush came back after every earlier export";
}

TEST_F(ProcessorTest, FlushGivesUpAtItsDeadline) {
  exporter->Block();
  FailedTrace("in flight");
  ASSERT_TRUE(exporter->WaitEntered(1));
  // The blocked export keeps the flush from completing within 100 ms.
  auto status = processor->ForceFlush(Context::Background().WithTimeout(100ms));
  ASSERT_FALSE(status);
  EXPECT_TRUE(IsDeadlineExceeded(status.error()));
}

TEST_F(ProcessorTest, ShutdownSendsFailedTracesAndStops) {
  otel::Span root = Start("POST /api/query");
  otel::Span step = Start("database.query", root);
  Fail(step);
  step.End();
  Start("healthy").End();
  // Shutdown sends the failed trace although its root is still open, so only the span that ended
  // is in the batch, and the healthy trace is not sent.
  ASSERT_TRUE(processor->Shutdown(Context::Background().WithTimeout(5s)));
  auto exports = exporter->Exports();
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(Names(exports[0]), std::vector<std::string>{"database.query"});
  EXPECT_EQ(exporter->Shutdowns(), 1);

  // After shutdown nothing is buffered, promoted or exported.
  root.End();
  otel::Span after = Start("after");
  Fail(after);
  after.End();
  processor->Promote(after.GetContext().trace_id.Hex());
  EXPECT_EQ(processor->BufferedTraces(), 0u);
  // Still only the one batch from before shutdown.
  EXPECT_EQ(ExportedNow().size(), 1u);
  // Even with no deadline, a flush after shutdown returns success.
  EXPECT_TRUE(processor->ForceFlush(Context::Background()));
}

TEST_F(ProcessorTest, ShutdownGivesUpAtItsDeadline) {
  exporter->Block();
  FailedTrace("stuck");
  ASSERT_TRUE(exporter->WaitEntered(1));
  // The blocked export keeps the worker from draining, so shutdown ends with a deadline error.
  auto status = processor->Shutdown(Context::Background().WithTimeout(100ms));
  ASSERT_FALSE(status);
  EXPECT_TRUE(IsDeadlineExceeded(status.error()));
  EXPECT_EQ(exporter->Shutdowns(), 0) << "the exporter is left as it is";
}

}  // namespace
}  // namespace tessary::telemetry

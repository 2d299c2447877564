/*
 * Checks the tracing layer from outside. First, traceparent and trace id parsing are run against
 * tables of good and bad text. Then spans are started from a provider whose processor records
 * every start and end. The fixture builds a fresh processor, provider and tracer for each test.
 * The tests read back the captured SpanData to check parent links, immutability after End, ending
 * when the last handle goes, do-nothing spans and shutdown.
 */
#include "internal/platform/otel/trace.h"

#include <gtest/gtest.h>

#include <mutex>

namespace tessary::platform::otel {
namespace {

// Well-formed ids shared by the parsing and tracer tests; results are compared against them only
// as text, through Hex.
const std::string kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string kSpan = "00f067aa0ba902b7";

TEST(Traceparent, Parses) {
  struct Case {
    std::string text;
    bool valid;
    uint8_t flags = 0;
  };
  // Besides the extension rows, the table covers upper-case hex, all-zero ids, a short trace id,
  // wrong separators, the ff version and empty text, and each of these must fail.
  const Case cases[] = {
      {"00-" + kTrace + "-" + kSpan + "-01", true, 1},
      {"00-" + kTrace + "-" + kSpan + "-00", true, 0},
      {"01-" + kTrace + "-" + kSpan + "-01-future", true, 1},  // later versions may extend
      {"01-" + kTrace + "-" + kSpan + "-01x", false},
      {"00-" + kTrace + "-" + kSpan + "-01-extra", false},  // version 00 is exact
      {"ff-" + kTrace + "-" + kSpan + "-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + kSpan + "-01", false},
      {"00-00000000000000000000000000000000-" + kSpan + "-01", false},
      {"00-" + kTrace + "-0000000000000000-01", false},
      {"00-" + kTrace.substr(1) + "-" + kSpan + "-01", false},
      {"00_" + kTrace + "_" + kSpan + "_01", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto sc = ParseTraceparent(c.text);
    ASSERT_EQ(sc.has_value(), c.valid) << c.text;
    // Rejected rows stop here; an accepted one must give back the same ids, the flags byte from
    // its last field, and the remote mark.
    if (!c.valid) continue;
    EXPECT_EQ(sc->trace_id.Hex(), kTrace);
    EXPECT_EQ(sc->span_id.Hex(), kSpan);
    EXPECT_EQ(sc->flags, c.flags);
    EXPECT_TRUE(sc->remote);
  }
}

TEST(TraceIdText, AcceptsOnlyLowerCaseNonZero) {
  EXPECT_EQ(TraceId::FromHex(kTrace)->Hex(), kTrace);
  // Each bad value breaks one rule: upper case, 31 or 33 digits, all zeros, or a first character
  // that is not hex.
  for (std::string bad :
       {std::string("4BF92F3577B34DA6A3CE929D0E0E4736"), kTrace.substr(1), kTrace + "0",
        std::string(32, '0'), std::string("g") + kTrace.substr(1)}) {
    EXPECT_FALSE(TraceId::FromHex(bad)) << bad;
  }
}

// Keeps what the provider hands over.
class CaptureProcessor : public SpanProcessor {
 public:
  void OnStart(const SpanData& span) override {
    std::lock_guard lock(mu);
    started.push_back(span.name);
  }
  void OnEnd(SpanDataPtr span) override {
    std::lock_guard lock(mu);
    ended.push_back(std::move(span));
  }
  Status Shutdown(const Context&) override {
    ++shutdowns;
    return {};
  }
  Status ForceFlush(const Context&) override { return {}; }
  // Guards started and ended, because OnStart and OnEnd run on whichever thread starts or ends a
  // span; shutdowns is counted without it.
  std::mutex mu;
  std::vector<std::string> started;
  std::vector<SpanDataPtr> ended;
  int shutdowns = 0;
};

class TracerTest : public ::testing::Test {
 protected:
  // Each test gets its own processor, provider and tracer, so captured spans never carry over from
  // one test to the next.
  std::shared_ptr<CaptureProcessor> processor = std::make_shared<CaptureProcessor>();
  std::shared_ptr<TracerProvider> provider = std::make_shared<TracerProvider>(processor);
  Tracer tracer = provider->GetTracer("tessary");
};

TEST_F(TracerTest, ChildrenShareTheTraceAndPointAtTheirParent) {
  Span root = tracer.Start({}, "root", SpanKind::kServer);
  Span child = tracer.Start(root.GetContext(), "child", SpanKind::kInternal);
  auto remote = ParseTraceparent("00-" + kTrace + "-" + kSpan + "-00");
  Span continued = tracer.Start(*remote, "continued", SpanKind::kServer);
  child.End();
  root.End();
  continued.End();

  // ended holds spans in End order, not start order: child, then root, then continued.
  ASSERT_EQ(processor->ended.size(), 3u);
  const SpanData& c = *processor->ended[0];
  const SpanData& r = *processor->ended[1];
  const SpanData& k = *processor->ended[2];
  EXPECT_TRUE(r.context.Valid());
  EXPECT_FALSE(r.parent_span_id.Valid());
  EXPECT_EQ(c.context.trace_id, r.context.trace_id);
  EXPECT_EQ(c.parent_span_id, r.context.span_id);
  EXPECT_NE(c.context.span_id, r.context.span_id);
  EXPECT_EQ(k.context.trace_id.Hex(), kTrace);
  EXPECT_EQ(k.parent_span_id.Hex(), kSpan);
  EXPECT_TRUE(k.parent_remote);
  // The remote parent's flags were 00, yet the new span has the sampled bit set, because the
  // provider samples every span.
  EXPECT_EQ(k.context.flags, 1) << "every span is sampled";
  EXPECT_EQ(r.scope->name, "tessary");
  EXPECT_LE(r.start_unix_nano, r.end_unix_nano);
}

TEST_F(TracerTest, EndedSpanIsImmutable) {
  Span s = tracer.Start({}, "s", SpanKind::kInternal, {{"a", int64_t{1}}});
  s.SetAttribute("a", int64_t{2});
  s.SetAttribute("b", true);
  s.AddEvent("e", {{"k", std::string("v")}});
  s.SetStatus(StatusCode::kError, "Operation failed");
  EXPECT_TRUE(s.IsRecording());
  s.End();
  EXPECT_FALSE(s.IsRecording());
  s.SetAttribute("c", 1.5);
  s.AddEvent("late", {});
  s.SetStatus(StatusCode::kUnset, "");
  s.End();

  ASSERT_EQ(processor->ended.size(), 1u) << "a second End does nothing";
  const SpanData& d = *processor->ended[0];
  // Setting a again replaced its value in place, so it keeps its first position, and c, set after
  // End, is absent.
  EXPECT_EQ(d.attributes, (std::vector<Attribute>{{"a", int64_t{2}}, {"b", true}}));
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].name, "e");
  EXPECT_EQ(d.status, StatusCode::kError);
  EXPECT_EQ(d.status_message, "Operation failed");
}

TEST_F(TracerTest, SpanEndsWhenItsLastHandleGoes) {
  {
    Span s = tracer.Start({}, "forgotten", SpanKind::kInternal);
    Context ctx = ContextWithSpan(Context::Background(), s);
    // The context holds a second handle, so the span ends only when both it and s leave the block.
    EXPECT_EQ(SpanFromContext(ctx).GetContext().span_id, s.GetContext().span_id);
  }
  ASSERT_EQ(processor->ended.size(), 1u);
  EXPECT_EQ(processor->ended[0]->name, "forgotten");
}

TEST_F(TracerTest, DoNothingSpans) {
  Span none;
  none.SetAttribute("a", true);
  none.End();
  EXPECT_FALSE(none.IsRecording());
  EXPECT_FALSE(SpanFromContext(Context::Background()).GetContext().Valid());

  auto sc = ParseTraceparent("00-" + kTrace + "-" + kSpan + "-01");
  Span carrier = Span::NonRecording(*sc);
  carrier.End();
  EXPECT_FALSE(carrier.IsRecording());
  EXPECT_EQ(carrier.GetContext().trace_id.Hex(), kTrace);
  // Neither the default span nor the non-recording carrier reaches the processor, even though End
  // is called on both.
  EXPECT_TRUE(processor->ended.empty());
}

TEST_F(TracerTest, ShutdownStopsRecording) {
  Span before = tracer.Start({}, "before", SpanKind::kInternal);
  ASSERT_TRUE(provider->Shutdown(Context::Background()));
  // The second Shutdown still reports success but does not reach the processor again, as shutdowns
  // shows.
  ASSERT_TRUE(provider->Shutdown(Context::Background()));
  EXPECT_EQ(processor->shutdowns, 1);
  Span after = tracer.Start(before.GetContext(), "after", SpanKind::kInternal);
  EXPECT_FALSE(after.IsRecording());
  // A span started after shutdown records nothing, yet it still continues its parent's trace id,
  // so the trace context keeps flowing.
  EXPECT_EQ(after.GetContext().trace_id, before.GetContext().trace_id);
  EXPECT_EQ(processor->started, std::vector<std::string>{"before"});
}

}  // namespace
}  // namespace tessary::platform::otel

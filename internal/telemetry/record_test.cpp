/*
 * Tests the failure-recording helpers: which errors count as expected outcomes, how Ignore and
 * Panic build errors, route-name cleaning, response JSON and source-path trimming. The Record
 * tests use a provider whose only processor, Capture, keeps every ended span. Each test records on
 * a fresh span, ends it and reads back the exception event and status. The stack attribute is lazy
 * text that becomes a string only when Text() symbolises the frames. Helper functions are kept out
 * of line so each shows up as a frame of its own.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>

#include "internal/base/json.h"
#include "internal/telemetry/internal.h"
#include "internal/telemetry/telemetry.h"

namespace tessary::telemetry {
namespace {

namespace otel = platform::otel;

TEST(ExpectedErrors, AreTheOrdinaryOutcomes) {
  struct Case {
    std::string name;
    std::optional<Error> err;
    bool expected;
  };
  const Error plain("boom");
  // Cancellation counts as expected even when wrapped, and a deadline does not. The Ignore mark is
  // found anywhere down the cause chain. The message prefixes are matched only against the
  // outermost message and are case-sensitive, so the disconnect text needs its semicolon.
  const Case cases[] = {
      {"none", std::nullopt, true},
      {"cancelled", kCanceled, true},
      {"wrapped cancel", Error::Wrap(kCanceled, "query"), true},
      {"deadline", kDeadlineExceeded, false},
      {"wrapped deadline", Error::Wrap(kDeadlineExceeded, "query"), false},
      {"malformed JSON", ParseJson("{").error(), true},
      {"JSON kind", JsonKindError("Request", "limit", OrderedJson("x"), "number"), true},
      {"ignored", Ignore(plain), true},
      {"wrapped ignored", Error::Wrap(Ignore(plain), "step"), true},
      {"disconnected", Error("connection is disconnected; reconnect first"), true},
      {"disconnected without ;", Error("connection is disconnected"), false},
      {"stream expired", Error("query stream expired"), true},
      {"capitalised", Error("Query stream expired"), false},
      {"only result queries", Error("only result queries can be streamed"), true},
      {"page", Error("invalid query page 7"), true},
      {"prefix of the outer message only", Error::Wrap(Error("query stream expired"), "poll"),
       false},
      {"plain", plain, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Expected(c.err), c.expected) << c.name;
}

TEST(ExpectedErrors, IgnoreKeepsMessageAndCause) {
  Error cause("table is locked", "sqlite.Error");
  Error ignored = Ignore(cause);
  EXPECT_EQ(ignored.Message(), "table is locked");
  ASSERT_TRUE(ignored.Cause());
  // The wrapper keeps the original error as its cause, so Is still matches it.
  EXPECT_TRUE(ignored.Cause()->SameAs(cause));
  EXPECT_TRUE(ignored.Is(cause));
  // Type() still reports the cause's type: the expected mark that Ignore sets on the wrapper does
  // not replace it.
  EXPECT_EQ(ignored.Type(), "sqlite.Error");
}

TEST(RouteNames, AreCleanedMethodNames) {
  // Going by these cases, a route keeps only ASCII letters, at most 48 of them; a digit, hyphen,
  // space, non-ASCII byte or 49th letter gives unknown, and an empty method stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {"applyChanges", "applyChanges"},
      {"apply-changes", "unknown"},
      {"query2", "unknown"},
      {"caf\xc3\xa9", "unknown"},
      {"a b", "unknown"},
      {std::string(48, 'a'), std::string(48, 'a')},
      {std::string(49, 'a'), "unknown"},
      {"", ""},
  };
  for (const auto& [method, route] : cases) EXPECT_EQ(RouteName(method), route) << method;
}

TEST(Responses, OmitEmptyKeysInOrder) {
  struct Case {
    Response r;
    std::string json;
  };
  // Fields come in the order result, error, exception, traceId. An unset or null result, an empty
  // error, false and an empty trace id are left out, while an empty array result is kept.
  const Case cases[] = {
      {{}, "{}"},
      {{std::nullopt, "", false, "0af7651916cd43dd8448eb211c80319c"},
       R"({"traceId":"0af7651916cd43dd8448eb211c80319c"})"},
      {{OrderedJson(nullptr), "", false, ""}, "{}"},
      {{OrderedJson(3), "duplicate key", true, "ab"},
       R"({"result":3,"error":"duplicate key","exception":true,"traceId":"ab"})"},
      {{OrderedJson::array(), "", false, ""}, R"({"result":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJson(c.r.ToJson()), c.json);
}

TEST(SourcePaths, AreCutAfterTheFirstProjectFolder) {
  // Only the text after the first /tessary/ is kept, so a second one stays in the path; a path
  // without it comes back whole.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/dev/src/tessary/internal/telemetry/record.cpp", "internal/telemetry/record.cpp"},
      {"/a/tessary/b/tessary/c.cpp", "b/tessary/c.cpp"},
      {"/usr/include/c++/12/bits/stl_vector.h", "/usr/include/c++/12/bits/stl_vector.h"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(TrimSourcePath(path), want);
}

// Keeps the ended spans of a provider of its own.
class Capture : public otel::SpanProcessor {
 public:
  void OnStart(const otel::SpanData&) override {}
  // Spans arrive here in the order they end.
  void OnEnd(otel::SpanDataPtr span) override { ended.push_back(std::move(span)); }
  Status Shutdown(const Context&) override { return {}; }
  Status ForceFlush(const Context&) override { return {}; }
  std::vector<otel::SpanDataPtr> ended;
};

class RecordTest : public ::testing::Test {
 protected:
  // Records err on a fresh span and gives the ended span.
  otel::SpanDataPtr Recorded(const Error& err) {
    otel::Span s = tracer.Start({}, "step", otel::SpanKind::kInternal);
    Record(s, err);
    s.End();
    // The span just ended is the last one captured, since these tests end their spans one at a
    // time.
    return capture->ended.back();
  }
  // The event's attributes, without the stack (checked on its own).
  static std::vector<otel::Attribute> WithoutStack(const otel::SpanData& d) {
    std::vector<otel::Attribute> out;
    for (const auto& a : d.events.at(0).attributes) {
      if (a.key != "exception.stacktrace") out.push_back(a);
    }
    return out;
  }
  static std::string StackOf(const otel::SpanData& d) {
    for (const auto& a : d.events.at(0).attributes) {
      // The stack attribute holds lazy text, and calling Text() symbolises the frames now.
      if (a.key == "exception.stacktrace") return std::get<otel::LazyTextPtr>(a.value)->Text();
    }
    return {};
  }

  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  std::shared_ptr<otel::TracerProvider> provider = std::make_shared<otel::TracerProvider>(capture);
  otel::Tracer tracer = provider->GetTracer("tessary");
};

// Kept out of line so that, in the error-value case, this function is the top frame of the stack
// the Error took when it was made.
[[gnu::noinline]] Error MakeDriverError() {
  Error e("Duplicate entry 'alice@example.com' for key 'email'", "mysql.Error");
  e.SetCodes({.sqlstate = "23000", .number = static_cast<int64_t>(uint16_t{1062})});
  return e;
}

// Out of line so it is the top frame of the throw stack; its message is one of the texts the event
// must not carry.
[[gnu::noinline]] void ThrowFromDeepInside() { throw std::runtime_error("secret row 42"); }

std::exception_ptr CaughtFault() {
  try {
    ThrowFromDeepInside();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

[[gnu::noinline]] void ThrowSomethingElse() { throw std::runtime_error("earlier"); }

// A fault thrown after earlier ones of the same type were caught and freed: their objects' memory
// is likely reused for it, and the earlier throws must not lend it their stack.
std::exception_ptr CaughtAfterOthers(int earlier) {
  for (int i = 0; i < earlier; ++i) {
    try {
      ThrowSomethingElse();
    } catch (...) {
    }
  }
  return CaughtFault();
}

// Record puts this fixed text in exception.message in place of the error's own message.
const std::string kFixed = "Operation failed; inspect error type, code and stack";

TEST_F(RecordTest, EventCarriesTypesAndCodesButNoText) {
  Error sqlite("UNIQUE constraint failed: users.email", "sqlite.Error");
  sqlite.SetCodes({.code = 19, .extended = 2067});
  Error deep("level 9");
  // level 9 plus nine wrappers make ten errors, two more than kMaxCauses, so only error.cause.0 to
  // error.cause.7 appear.
  for (int i = 8; i >= 0; --i) deep = Error::Wrap(deep, "level " + std::to_string(i));
  // The panic's message is "panic (std::runtime_error)"; Record cuts off the 7-character prefix
  // and the closing parenthesis to get the kind for exception.type.
  Error panic = Panic(CaughtFault());

  struct Case {
    std::string name;
    Error err;
    std::vector<otel::Attribute> want;
  };
  using A = otel::Attribute;
  // In the driver case exception.type comes from Type(), which reaches the driver's type through
  // two wrappers. Each error.cause entry holds one error's own type, and the codes come from the
  // one error that has them.
  const Case cases[] = {
      {"plain",
       Error("password=hunter2"),
       {A{"exception.type", "tessary.Error"}, A{"exception.message", kFixed},
        A{"error.cause.0", "tessary.Error"}}},
      {"wrapped driver error",
       Error::Wrap(Error::Wrap(MakeDriverError(), "insert"), "apply changes"),
       {A{"exception.type", "mysql.Error"}, A{"exception.message", kFixed},
        A{"db.response.status_code", "23000"}, A{"error.cause.0", "tessary.Error"},
        A{"error.cause.1", "tessary.Error"}, A{"error.cause.2", "mysql.Error"},
        A{"error.number", int64_t{1062}}}},
      {"sqlite codes",
       sqlite,
       {A{"exception.type", "sqlite.Error"}, A{"exception.message", kFixed},
        A{"error.cause.0", "sqlite.Error"}, A{"error.code", int64_t{19}},
        A{"error.extendedcode", int64_t{2067}}}},
      {"ten levels deep",
       deep,
       {A{"exception.type", "tessary.Error"}, A{"exception.message", kFixed},
        A{"error.cause.0", "tessary.Error"}, A{"error.cause.1", "tessary.Error"},
        A{"error.cause.2", "tessary.Error"}, A{"error.cause.3", "tessary.Error"},
        A{"error.cause.4", "tessary.Error"}, A{"error.cause.5", "tessary.Error"},
        A{"error.cause.6", "tessary.Error"}, A{"error.cause.7", "tessary.Error"}}},
      // One "exception.type" only: OTLP keys are unique.
      {"panic",
       panic,
       {A{"exception.type", "panic:std::runtime_error"}, A{"exception.message", kFixed},
        A{"error.cause.0", "telemetry.panicError"}}},
      {"wrapped panic",
       Error::Wrap(panic, "step"),
       {A{"exception.type", "panic:std::runtime_error"}, A{"exception.message", kFixed},
        A{"error.cause.0", "tessary.Error"}, A{"error.cause.1", "telemetry.panicError"}}},
  };
  for (const auto& c : cases) {
    auto d = Recorded(c.err);
    ASSERT_EQ(d->events.size(), 1u) << c.name;
    EXPECT_EQ(d->events[0].name, "exception");
    EXPECT_EQ(WithoutStack(*d), c.want) << c.name;
    // The stack comes third, right after exception.type and exception.message.
    EXPECT_EQ(d->events[0].attributes.at(2).key, "exception.stacktrace") << c.name;
    EXPECT_EQ(d->status, otel::StatusCode::kError);
    EXPECT_EQ(d->status_message, "Operation failed");
    std::set<std::string> keys;
    for (const auto& a : d->events[0].attributes) {
      // Each key may appear at most once in the event.
      EXPECT_TRUE(keys.insert(a.key).second) << c.name << ": " << a.key << " twice";
      std::string text;
      if (auto* s = std::get_if<std::string>(&a.value)) text = *s;
      if (auto* lazy = std::get_if<otel::LazyTextPtr>(&a.value)) text = (*lazy)->Text();
      // These texts sit in the errors' messages or in the thrown fault; none may reach any value,
      // the symbolised stack included.
      for (const char* secret : {"hunter2", "alice@example.com", "users.email", "secret row"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << c.name << " leaks " << secret;
      }
    }
  }
}

TEST_F(RecordTest, StackIsWhereTheFailureHappened) {
  struct Case {
    std::string name;
    Error err;
    std::string top;  // the innermost function
  };
  // An error value carries the stack taken where it was made. A panic carries the stack of its
  // throw, so the throwing function is on top, not the catch.
  const Case cases[] = {
      {"error value", MakeDriverError(), "MakeDriverError"},
      {"thrown fault", Panic(CaughtFault()), "ThrowFromDeepInside"},
      // Each count puts the newest record at another place among the last few kept.
      {"thrown after one other", Panic(CaughtAfterOthers(1)), "ThrowFromDeepInside"},
      {"thrown after two others", Panic(CaughtAfterOthers(2)), "ThrowFromDeepInside"},
      {"thrown after three others", Panic(CaughtAfterOthers(3)), "ThrowFromDeepInside"},
      {"thrown after four others", Panic(CaughtAfterOthers(4)), "ThrowFromDeepInside"},
  };
  const std::regex frame(R"([^\n]+\n\t[^\n]+:\d+\n)");
  for (const auto& c : cases) {
    std::string stack = StackOf(*Recorded(c.err));
    ASSERT_FALSE(stack.empty()) << c.name;
    std::string first = stack.substr(0, stack.find('\n'));
    EXPECT_NE(first.find(c.top), std::string::npos) << c.name << ":\n" << stack;
    // The stack reaches back into this file.
    EXPECT_NE(stack.find("record_test.cpp:"), std::string::npos) << stack;
    // Every frame has the form function, newline, tab, file:line, newline.
    EXPECT_TRUE(std::regex_match(stack, std::regex(R"(([^\n]+\n\t[^\n]+:\d+\n)+)"))) << stack;
    // The stack is the error's own, so the recording function is not in it.
    EXPECT_EQ(stack.find("Record("), std::string::npos) << "the recording code is left out";
  }
}

[[gnu::noinline]] Error Recurse(int depth) {
  if (depth == 0) return Error("bottom");
  Error e = Recurse(depth - 1);
  asm volatile("" ::: "memory");  // keep the recursion a real call chain
  return e;
}

TEST_F(RecordTest, StackHoldsAtMost48Frames) {
  // 80 levels give far more frames than the cap.
  std::string stack = StackOf(*Recorded(Recurse(80)));
  std::size_t frames = 0;
  // Each frame has one newline-tab pair, so counting the pairs counts the frames.
  for (std::size_t at = 0; (at = stack.find("\n\t", at)) != std::string::npos; at += 2) ++frames;
  EXPECT_EQ(frames, 48u);
}

TEST_F(RecordTest, SentinelWithoutStackGetsTheRecordersCaller) {
  // The sentinel carries no stack of its own, so Record captures one at its call while skipping
  // itself, and the helper that called it is on top.
  std::string stack = StackOf(*Recorded(kDeadlineExceeded));
  EXPECT_NE(stack.find("Recorded"), std::string::npos) << stack;
}

TEST_F(RecordTest, ExpectedErrorsAndIdleSpansRecordNothing) {
  // Three cases: an expected error, a default Span, which is not recording, and a span that has
  // already ended.
  Record(tracer.Start({}, "cancelled", otel::SpanKind::kInternal), kCanceled);
  Record(Span(), MakeDriverError());
  otel::Span ended = tracer.Start({}, "ended", otel::SpanKind::kInternal);
  ended.End();
  Record(ended, MakeDriverError());
  // Every span that reached the capture must have no event and an unset status.
  for (const auto& d : capture->ended) {
    EXPECT_TRUE(d->events.empty()) << d->name;
    EXPECT_EQ(d->status, otel::StatusCode::kUnset) << d->name;
  }
}

TEST(Panics, NameTheFaultsType) {
  struct Custom {};
  auto caught = [](auto thrower) -> std::exception_ptr {
    try {
      thrower();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  // The message names the demangled type of whatever was thrown, an int or a local struct
  // included; the at() case throws from inside the standard library.
  const std::pair<std::exception_ptr, std::string> cases[] = {
      {caught([] { throw std::out_of_range("row 12"); }), "panic (std::out_of_range)"},
      {caught([] { throw 42; }), "panic (int)"},
      {caught([] { throw Custom(); }),
       "panic (tessary::telemetry::(anonymous "
       "namespace)::Panics_NameTheFaultsType_Test::TestBody()::Custom)"},
      {caught([] { (void)std::vector<int>().at(1); }), "panic (std::out_of_range)"},
  };
  for (const auto& [fault, message] : cases) {
    Error e = Panic(fault);
    EXPECT_EQ(e.Message(), message);
    EXPECT_EQ(e.Type(), "telemetry.panicError");
    // The test expects a stack for each fault, the library's throw included.
    EXPECT_FALSE(e.Stack().empty());
  }
}

}  // namespace
}  // namespace tessary::telemetry

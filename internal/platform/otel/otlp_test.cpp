/*
 * Checks the OTLP encoder by decoding its output with the strict test decoder and comparing every
 * field, grouping and length. It also checks how environment variables merge into the resource.
 * MakeSpan builds spans with predictable ids from a seed. ResourceEnv clears the two variables
 * after each test so one case cannot leak into another.
 */
#include "internal/platform/otel/otlp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/platform/otel/otlp_testing.h"

namespace tessary::platform::otel {
namespace {

using testing::DecodeTraceRequest;

// Ids come from the seed: seed 1 gives trace id bytes 1 to 16 and span id bytes 101 to 108, and a
// parent uses bytes 200 to 207 and is marked remote.
SpanDataPtr MakeSpan(std::shared_ptr<const Scope> scope, std::string name, uint8_t seed,
                     bool with_parent) {
  auto d = std::make_shared<SpanData>();
  for (std::size_t i = 0; i < 16; ++i)
    d->context.trace_id.bytes[i] = static_cast<uint8_t>(seed + i);
  for (std::size_t i = 0; i < 8; ++i)
    d->context.span_id.bytes[i] = static_cast<uint8_t>(seed + 100 + i);
  if (with_parent) {
    for (std::size_t i = 0; i < 8; ++i) d->parent_span_id.bytes[i] = static_cast<uint8_t>(200 + i);
    d->parent_remote = true;
  }
  d->context.flags = 1;
  d->scope = std::move(scope);
  d->name = std::move(name);
  d->kind = SpanKind::kServer;
  d->start_unix_nano = 1'700'000'000'123'456'789;
  d->end_unix_nano = 1'700'000'001'000'000'000;
  return d;
}

TEST(Encode, RoundTripsEveryField) {
  auto scope = std::make_shared<const Scope>(Scope{"tessary", ""});
  // The const cast lets the test fill in attributes, events and status after MakeSpan returns a
  // read-only pointer.
  auto span = std::const_pointer_cast<SpanData>(MakeSpan(scope, "POST /api/applyChanges", 1, true));
  // Covers every AnyValue type, including the values an encoder could drop as defaults: an empty
  // string and false.
  span->attributes = {{"http.request.method", std::string("POST")},
                      {"http.response.status_code", int64_t{500}},
                      {"negative", int64_t{-7}},
                      {"empty", std::string()},
                      {"flag", false},
                      {"ratio", 0.25}};
  span->events = {
      {"exception",
       1'700'000'000'500'000'000,
       {{"exception.type", std::string("sqlite.Error")}, {"error.number", int64_t{1062}}}}};
  span->status = StatusCode::kError;
  span->status_message = "Operation failed";
  // Shares seed 1 and thus the same ids as span, but has no parent, status or events, to check
  // that these fields are left out.
  auto plain = MakeSpan(scope, "database.query", 1, false);
  std::vector<Attribute> resource = {{"os.type", std::string("linux")},
                                     {"service.name", std::string("tessary-app")}};

  auto decoded = DecodeTraceRequest(EncodeTraceRequest(resource, {span, plain}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->resource, resource);
  ASSERT_EQ(decoded->spans.size(), 2u);
  const auto& s = decoded->spans[0];
  EXPECT_EQ(s.scope, "tessary");
  EXPECT_EQ(s.trace_id, span->context.trace_id.Hex());
  EXPECT_EQ(s.span_id, span->context.span_id.Hex());
  EXPECT_EQ(s.parent_span_id, span->parent_span_id.Hex());
  EXPECT_EQ(s.name, "POST /api/applyChanges");
  // SpanKind::kServer is sent as 2, and StatusCode::kError below as 2.
  EXPECT_EQ(s.kind, 2);
  EXPECT_EQ(s.start_unix_nano, 1'700'000'000'123'456'789u);
  EXPECT_EQ(s.end_unix_nano, 1'700'000'001'000'000'000u);
  EXPECT_EQ(s.attributes, span->attributes);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].name, "exception");
  EXPECT_EQ(s.events[0].time_unix_nano, 1'700'000'000'500'000'000u);
  EXPECT_EQ(s.events[0].attributes, span->events[0].attributes);
  EXPECT_EQ(s.status_code, 2);
  EXPECT_EQ(s.status_message, "Operation failed");
  // Context flags 1, plus 0x100 that is always set, plus 0x200 for a remote parent.
  EXPECT_EQ(s.flags, 0x301u) << "sampled, parent known to be remote";

  const auto& p = decoded->spans[1];
  EXPECT_EQ(p.parent_span_id, "") << "a root span has no parent field";
  EXPECT_EQ(p.status_code, 0);
  EXPECT_TRUE(p.events.empty());
  // A root span still carries 0x100, with no 0x200.
  EXPECT_EQ(p.flags, 0x101u);
}

TEST(Encode, GroupsSpansByTracer) {
  auto a = std::make_shared<const Scope>(Scope{"a", "1"});
  auto b = std::make_shared<const Scope>(Scope{"b", ""});
  auto decoded = DecodeTraceRequest(EncodeTraceRequest(
      {}, {MakeSpan(a, "a1", 1, false), MakeSpan(b, "b1", 2, false), MakeSpan(a, "a2", 3, false)}));
  ASSERT_TRUE(decoded);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : decoded->spans) got.emplace_back(s.scope, s.name);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "a1"}, {"a", "a2"}, {"b", "b1"}}));
}

// Each span holds a 200-byte name, so each span message needs a two-byte length, and 300 of them
// push the ScopeSpans length beyond 16383, needing three bytes.
TEST(Encode, LargeRequestLengthsStayExact) {
  // Lengths above 127 and 16383 need multi-byte varints in front of nested messages.
  auto scope = std::make_shared<const Scope>(Scope{"tessary", ""});
  std::vector<SpanDataPtr> spans;
  for (int i = 0; i < 300; ++i) {
    auto s = std::const_pointer_cast<SpanData>(MakeSpan(scope, std::string(200, 'x'), 1, true));
    spans.push_back(s);
  }
  auto decoded = DecodeTraceRequest(EncodeTraceRequest({}, spans));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->spans.size(), 300u);
  // Checking the last span shows that no inserted length shifted the bytes after it.
  EXPECT_EQ(decoded->spans[299].name, std::string(200, 'x'));
}

class ResourceEnv : public ::testing::Test {
 protected:
  // unsetenv runs even when an assertion fails, so later tests see neither variable.
  void TearDown() override {
    unsetenv("OTEL_RESOURCE_ATTRIBUTES");
    unsetenv("OTEL_SERVICE_NAME");
  }
};

TEST_F(ResourceEnv, OwnAttributesWinOverTheEnvironment) {
  struct Case {
    const char* attributes;
    const char* service_name;
    std::vector<Attribute> want;
  };
  const std::vector<Attribute> own = {{"service.name", std::string("tessary-app")},
                                      {"os.type", std::string("linux")}};
  // The first case has no environment and yields just own, sorted by key. The second case skips
  // "broken" (no '=') and "=x" (empty key), trims and decodes " team = db%20tools", and lets own
  // override both os.type=windows and the service name "other".
  const Case cases[] = {
      {nullptr,
       nullptr,
       {{"os.type", std::string("linux")}, {"service.name", std::string("tessary-app")}}},
      {"deployment.environment=lab, team = db%20tools,os.type=windows,broken,=x",
       "other",
       {{"deployment.environment", std::string("lab")},
        {"os.type", std::string("linux")},
        {"service.name", std::string("tessary-app")},
        {"team", std::string("db tools")}}},
  };
  for (const auto& c : cases) {
    // A null field leaves the variable unset rather than setting it empty.
    if (c.attributes) setenv("OTEL_RESOURCE_ATTRIBUTES", c.attributes, 1);
    if (c.service_name) setenv("OTEL_SERVICE_NAME", c.service_name, 1);
    EXPECT_EQ(ResourceFromEnvironment(own), c.want) << (c.attributes ? c.attributes : "(none)");
  }
}

}  // namespace
}  // namespace tessary::platform::otel

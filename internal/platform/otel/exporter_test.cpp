#include "internal/platform/otel/exporter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include "internal/platform/otel/otlp_testing.h"

namespace tessary::platform::otel {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::DecodeTraceRequest;
using testing::HttpReply;

std::vector<SpanDataPtr> OneSpan(std::string name) {
  auto d = std::make_shared<SpanData>();
  d->context.trace_id.bytes[0] = 1;
  d->context.span_id.bytes[0] = 2;
  d->scope = std::make_shared<const Scope>(Scope{"tessary", ""});
  d->name = std::move(name);
  return {d};
}

class ExporterTest : public ::testing::Test {
 protected:
  std::shared_ptr<SpanExporter> Make(std::chrono::milliseconds timeout = 5000ms) {
    HttpExporterOptions o;
    o.endpoint = collector.BaseUrl() + "/api/otel/v1/traces";
    o.headers = {{"Authorization", "Bearer 0123456789abcdef0123456789abcdef"}};
    o.timeout = timeout;
    o.resource = {{"service.name", std::string("tessary-app")}};
    auto e = NewHttpExporter(o);
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    return e ? *e : nullptr;
  }
  void TearDown() override { unsetenv("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION"); }
  Collector collector;
};

TEST_F(ExporterTest, PostsProtobufWithTheHeaders) {
  auto exporter = Make();
  ASSERT_TRUE(exporter->Export(Context::Background(), OneSpan("database.query")));
  auto reqs = collector.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/otel/v1/traces");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-protobuf");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer 0123456789abcdef0123456789abcdef");
  EXPECT_EQ(reqs[0].headers.count("content-encoding"), 0u);
  auto decoded = DecodeTraceRequest(reqs[0].body);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->spans.size(), 1u);
  EXPECT_EQ(decoded->spans[0].name, "database.query");
  EXPECT_EQ(decoded->resource,
            (std::vector<Attribute>{{"service.name", std::string("tessary-app")}}));
}

TEST_F(ExporterTest, RetriesOnlyTransientAnswers) {
  struct Case {
    std::vector<HttpReply> replies;
    bool ok;
    std::size_t requests;
  };
  const Case cases[] = {
      {{{503}}, true, 2},
      {{{429, "Retry-After: 0\r\n"}, {502}}, true, 3},
      {{{400}}, false, 1},
      {{{401}}, false, 1},
  };
  for (const auto& c : cases) {
    Collector fresh;
    fresh.Script(c.replies);
    HttpExporterOptions o;
    o.endpoint = fresh.BaseUrl() + "/v1/traces";
    auto exporter = *NewHttpExporter(o);
    EXPECT_EQ(exporter->Export(Context::Background(), OneSpan("x")).has_value(), c.ok)
        << c.replies[0].status;
    EXPECT_EQ(fresh.Requests().size(), c.requests) << c.replies[0].status;
  }
}

TEST_F(ExporterTest, GivesUpAtItsTimeout) {
  collector.Script({{200, "", 900ms}});
  auto exporter = Make(200ms);
  auto st = exporter->Export(Context::Background(), OneSpan("slow"));
  ASSERT_FALSE(st);
  // The time-out ended the one attempt, long before the collector would have answered: curl's
  // own or the context's, whichever of the two fired first.
  EXPECT_TRUE(st.error().Message().starts_with("export failed: Operation timed out") ||
              st.error().Message() == "export timed out")
      << st.error().Message();
  EXPECT_EQ(collector.Requests().size(), 1u);
}

TEST_F(ExporterTest, UnreachablePeerFailsWithinTheTimeout) {
  HttpExporterOptions o;
  o.endpoint = "http://127.0.0.1:9/v1/traces";  // discard port: nothing listens
  o.timeout = 600ms;
  auto exporter = *NewHttpExporter(o);
  auto st = exporter->Export(Context::Background(), OneSpan("x"));
  ASSERT_FALSE(st);
  // Refused connections are retried until the time-out leaves no room for another attempt.
  EXPECT_TRUE(st.error().Message().starts_with("export failed: ") ||
              st.error().Message() == "export timed out")
      << st.error().Message();
}

TEST_F(ExporterTest, CompressesWhenTheEnvironmentAsks) {
  setenv("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "gzip", 1);
  auto exporter = Make();
  ASSERT_TRUE(exporter->Export(Context::Background(), OneSpan("zipped")));
  auto reqs = collector.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["content-encoding"], "gzip");
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string plain(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(reqs[0].body.data());
  zs.avail_in = static_cast<uInt>(reqs[0].body.size());
  zs.next_out = reinterpret_cast<Bytef*>(plain.data());
  zs.avail_out = static_cast<uInt>(plain.size());
  ASSERT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  plain.resize(zs.total_out);
  inflateEnd(&zs);
  auto decoded = DecodeTraceRequest(plain);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->spans.at(0).name, "zipped");
}

TEST_F(ExporterTest, RefusesHeaderLineBreaks) {
  HttpExporterOptions o;
  o.endpoint = collector.BaseUrl();
  o.headers = {{"Authorization", "Bearer x\r\nX-Injected: 1"}};
  EXPECT_FALSE(NewHttpExporter(o));
}

TEST_F(ExporterTest, ShutDownExporterSendsNothing) {
  auto exporter = Make();
  ASSERT_TRUE(exporter->Shutdown(Context::Background()));
  EXPECT_FALSE(exporter->Export(Context::Background(), OneSpan("late")));
  EXPECT_TRUE(collector.Requests().empty());
}

}  // namespace
}  // namespace tessary::platform::otel

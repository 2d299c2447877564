#include "internal/telemetry/telemetry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>

#include "internal/base/timers.h"
#include "internal/platform/otel/otlp_testing.h"
#include "internal/telemetry/build_settings.h"
#include "internal/telemetry/fake_exporter_test.h"
#include "internal/telemetry/internal.h"
#include "internal/telemetry/processor.h"

namespace tessary::telemetry {
namespace {

namespace otel = platform::otel;
using namespace std::chrono_literals;
using otel::testing::Find;
using testing::FakeExporter;
using testing::Names;

const std::string kPageTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string kPageSpan = "00f067aa0ba902b7";
const std::string kTraceparent = "00-" + kPageTrace + "-" + kPageSpan + "-01";

// Reporting on, exporting into a FakeExporter.
class Reporting : public ::testing::Test {
 protected:
  void SetUp() override { shutdown = Install(std::make_shared<ExceptionProcessor>(exporter)); }
  void TearDown() override {
    shutdown();
    Uninstall();
  }
  // The exported batch holding the trace (promoting it when it did not fail).
  FakeExporter::Batch ExportOf(const std::string& trace_id) {
    Promote(trace_id);
    for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
         SteadyClock::now() < until;) {
      for (const auto& batch : exporter->Exports()) {
        if (!batch.empty() && batch[0]->context.trace_id.Hex() == trace_id) return batch;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "trace " << trace_id << " was not exported";
    return {};
  }
  static const otel::SpanData* Named(const FakeExporter::Batch& batch, const std::string& name) {
    for (const auto& s : batch) {
      if (s->name == name) return s.get();
    }
    return nullptr;
  }

  std::shared_ptr<FakeExporter> exporter = std::make_shared<FakeExporter>();
  std::function<void()> shutdown;
};

[[noreturn]] void Throw() { throw std::runtime_error("row 7 is bad"); }

TEST_F(Reporting, RunAnswersEveryOutcome) {
  struct Case {
    std::string name;
    std::string method;
    std::function<Outcome(const Context&)> work;
    std::string json;  // the response without its traceId
    int64_t status;
    std::string exception_type;  // empty: no exception event
    std::string route;
  };
  const Case cases[] = {
      {"result", "applyChanges",
       [](const Context&) {
         return OrderedJson{{"applied", 2}};
       },
       R"({"result":{"applied":2}})", 200, "", "applyChanges"},
      {"no result", "ping", [](const Context&) { return Outcome(); }, "{}", 200, "", "ping"},
      {"cancelled", "query", [](const Context&) { return Error::Wrap(kCanceled, "query"); },
       R"({"error":"query: the operation was cancelled"})", 400, "", "query"},
      {"deadline", "query", [](const Context&) { return Error::Wrap(kDeadlineExceeded, "query"); },
       R"({"error":"query: the operation ran out of time","exception":true})", 500, "tessary.Error",
       "query"},
      {"fault", "query", [](const Context&) -> Outcome { Throw(); },
       R"({"error":"An unexpected application error occurred","exception":true})", 500,
       "panic:std::runtime_error", "query"},
      {"result and error", "executeStatements",
       [](const Context&) { return Outcome(OrderedJson(3), Error("statement 4 failed")); },
       R"({"result":3,"error":"statement 4 failed","exception":true})", 500, "tessary.Error",
       "executeStatements"},
      {"hyphen", "apply-changes", [](const Context&) { return Outcome(); }, "{}", 200, "",
       "unknown"},
      {"digit", "query2", [](const Context&) { return Outcome(); }, "{}", 200, "", "unknown"},
      {"48 letters", std::string(48, 'q'), [](const Context&) { return Outcome(); }, "{}", 200, "",
       std::string(48, 'q')},
      {"49 letters", std::string(49, 'q'), [](const Context&) { return Outcome(); }, "{}", 200, "",
       "unknown"},
  };
  for (const auto& c : cases) {
    Response r = telemetry::Run(Context::Background(), c.method, "", c.work);
    ASSERT_EQ(r.trace_id.size(), 32u) << c.name;
    OrderedJson j = r.ToJson();
    EXPECT_EQ(j["traceId"], r.trace_id);
    j.erase("traceId");
    EXPECT_EQ(WriteJson(j), c.json) << c.name;

    auto batch = ExportOf(r.trace_id);
    const otel::SpanData* server = Named(batch, "POST /api/" + c.route);
    ASSERT_NE(server, nullptr) << c.name;
    EXPECT_EQ(server->kind, otel::SpanKind::kServer);
    EXPECT_EQ(server->attributes, (std::vector<otel::Attribute>{
                                      {"http.request.method", std::string("POST")},
                                      {"http.route", "/api/" + c.route},
                                      {"rpc.method", c.route},
                                      {"http.response.status_code", c.status},
                                  }))
        << c.name;
    if (c.exception_type.empty()) {
      EXPECT_TRUE(server->events.empty()) << c.name;
      EXPECT_EQ(server->status, otel::StatusCode::kUnset) << c.name;
    } else {
      ASSERT_EQ(server->events.size(), 1u) << c.name;
      EXPECT_EQ(Find(server->events[0].attributes, "exception.type"),
                otel::AttributeValue(c.exception_type))
          << c.name;
      EXPECT_EQ(server->status, otel::StatusCode::kError) << c.name;
    }
  }
}

TEST_F(Reporting, RunContinuesThePagesTrace) {
  struct Case {
    std::string traceparent;
    bool continued;
  };
  for (const Case& c : {Case{kTraceparent, true}, Case{"00-" + kPageTrace + "-" + kPageSpan, false},
                        Case{"garbage", false}}) {
    Response r = telemetry::Run(Context::Background(), "query", c.traceparent,
                                [](const Context&) { return Error("boom"); });
    auto batch = ExportOf(r.trace_id);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(r.trace_id == kPageTrace, c.continued) << c.traceparent;
    EXPECT_EQ(batch[0]->parent_span_id.Hex() == kPageSpan, c.continued) << c.traceparent;
    EXPECT_EQ(batch[0]->parent_span_id.Valid(), c.continued) << c.traceparent;
  }
}

TEST_F(Reporting, StepsAndTasksJoinTheCallsTrace) {
  std::string task_trace;
  Span task;
  Response r =
      telemetry::Run(Context::Background(), "streamQuery", kTraceparent, [&](const Context& ctx) {
        auto [step_ctx, step] = StartStep(ctx, "database.query");
        auto [inner_ctx, inner] = StartStep(step_ctx, "sql.query");
        Finish(inner, Result<int>(Fail("syntax error at or near \"selec\"")));
        Finish(step, std::nullopt);
        auto [task_ctx, t] = StartTask(ctx, "query-stream");
        task = t;
        task_trace = TraceId(task);
        return Outcome(OrderedJson("query-1"));
      });
  EXPECT_EQ(r.trace_id, kPageTrace);
  EXPECT_EQ(task_trace, kPageTrace);
  EXPECT_TRUE(exporter->Exports(1, 100ms).empty()) << "the stream task is still running";
  Finish(task, std::nullopt);

  auto batch = ExportOf(kPageTrace);
  ASSERT_EQ(Names(batch), (std::vector<std::string>{"sql.query", "database.query",
                                                    "POST /api/streamQuery", "query-stream"}));
  const auto& inner = *batch[0];
  const auto& step = *batch[1];
  const auto& server = *batch[2];
  const auto& stream = *batch[3];
  EXPECT_EQ(inner.parent_span_id, step.context.span_id);
  EXPECT_EQ(step.parent_span_id, server.context.span_id);
  EXPECT_EQ(stream.parent_span_id, server.context.span_id);
  EXPECT_EQ(step.kind, otel::SpanKind::kInternal);
  EXPECT_EQ(stream.kind, otel::SpanKind::kConsumer);
  EXPECT_TRUE(step.attributes.empty());
  EXPECT_EQ(inner.events.size(), 1u);
  EXPECT_EQ(inner.status, otel::StatusCode::kError);
  EXPECT_TRUE(step.events.empty());
  EXPECT_EQ(step.scope->name, "tessary");
}

TEST_F(Reporting, StepOutsideATraceDoesNothing) {
  auto [ctx, step] = StartStep(Context::Background(), "database.query");
  EXPECT_FALSE(step.IsRecording());
  EXPECT_FALSE(otel::SpanFromContext(ctx).GetContext().Valid());
  Finish(step, Error("boom"));

  auto [task_ctx, task] = StartTask(Context::Background(), "database-backup");
  EXPECT_TRUE(task.IsRecording());
  std::string trace = TraceId(task);
  Finish(task, Error("backup failed"));
  auto batch = ExportOf(trace);
  ASSERT_EQ(Names(batch), std::vector<std::string>{"database-backup"});
  EXPECT_FALSE(batch[0]->parent_span_id.Valid()) << "a task outside a call opens its own trace";
  EXPECT_EQ(batch[0]->kind, otel::SpanKind::kConsumer);
}

TEST_F(Reporting, FaultInAStepIsRecordedThereAndPropagates) {
  bool propagated = false;
  Response r =
      telemetry::Run(Context::Background(), "query", "", [&](const Context& ctx) -> Outcome {
        auto [step_ctx, step] = StartStep(ctx, "database.query");
        try {
          try {
            Throw();
          } catch (...) {
            Finish(step, std::current_exception());
            throw;
          }
        } catch (const std::runtime_error& e) {
          propagated = std::string(e.what()) == "row 7 is bad";
          throw;
        }
      });
  EXPECT_TRUE(propagated) << "the fault goes on unchanged";
  EXPECT_TRUE(r.exception);
  auto batch = ExportOf(r.trace_id);
  ASSERT_EQ(Names(batch), (std::vector<std::string>{"database.query", "POST /api/query"}));
  for (const auto& s : batch) {
    ASSERT_EQ(s->events.size(), 1u) << s->name;
    EXPECT_EQ(Find(s->events[0].attributes, "exception.type"),
              otel::AttributeValue(std::string("panic:std::runtime_error")));
  }
}

TEST_F(Reporting, BackgroundFaultIsReportedInATraceOfItsOwn) {
  {
    TaskGroup tasks;
    tasks.Go("stash-expiry", [](std::stop_token) { Throw(); });
  }
  auto exports = exporter->Exports(1, 2s);
  ASSERT_EQ(exports.size(), 1u);
  ASSERT_EQ(Names(exports[0]), std::vector<std::string>{"stash-expiry"});
  const auto& span = *exports[0][0];
  EXPECT_EQ(span.kind, otel::SpanKind::kConsumer);
  ASSERT_EQ(span.events.size(), 1u);
  EXPECT_EQ(Find(span.events[0].attributes, "exception.type"),
            otel::AttributeValue(std::string("panic:std::runtime_error")));
  auto stack =
      std::get<otel::LazyTextPtr>(*Find(span.events[0].attributes, "exception.stacktrace"));
  EXPECT_NE(stack->Text().find("Throw"), std::string::npos) << "the stack of the throw";
}

TEST(ReportingOff, CallsAreAnsweredAndTheTraceContextCarriesOn) {
  Uninstall();
  Response r = telemetry::Run(Context::Background(), "query", kTraceparent, [](const Context& ctx) {
    auto [step_ctx, step] = StartStep(ctx, "database.query");
    EXPECT_FALSE(step.IsRecording());
    EXPECT_EQ(TraceId(step), kPageTrace);
    auto [task_ctx, task] = StartTask(ctx, "query-stream");
    EXPECT_EQ(TraceId(task), kPageTrace);
    Finish(step, Error("boom"));
    return Error("boom");
  });
  EXPECT_EQ(WriteJson(r.ToJson()),
            R"({"error":"boom","exception":true,"traceId":")" + kPageTrace + R"("})");

  Response plain = telemetry::Run(Context::Background(), "query", "",
                                  [](const Context&) -> Outcome { Throw(); });
  EXPECT_EQ(WriteJson(plain.ToJson()),
            R"({"error":"An unexpected application error occurred","exception":true})");
  EXPECT_EQ(WriteJson(telemetry::Run(Context::Background(), "ping", "",
                                     [](const Context&) { return Outcome(); })
                          .ToJson()),
            "{}");
  Promote(kPageTrace);
}

TEST(VantrelAddress, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    std::string base;
    std::string endpoint;  // empty: refused
  };
  const Case cases[] = {
      {"https://traces.example.com", "https://traces.example.com/api/otel/v1/traces"},
      {"https://traces.example.com/base//", "https://traces.example.com/base/api/otel/v1/traces"},
      {"http://localhost:4318", "http://localhost:4318/api/otel/v1/traces"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/api/otel/v1/traces"},
      {"http://traces.example.com", ""},
      {"http://10.0.0.1", ""},
      {"https://traces.example.com/?key=1", ""},
      {"https://traces.example.com/?", ""},
      {"https://traces.example.com/#top", ""},
      {"https://user:secret@traces.example.com", ""},
      {"https://user@traces.example.com", ""},
      {"ftp://traces.example.com", ""},
      {"traces.example.com", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = VantrelEndpoint(c.base);
    if (c.endpoint.empty()) {
      ASSERT_FALSE(got) << c.base;
      EXPECT_EQ(got.error().Message(), "invalid Vantrel endpoint");
    } else {
      ASSERT_TRUE(got) << c.base;
      EXPECT_EQ(*got, c.endpoint);
    }
  }
}

class InitTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* v : {"TESSARY_VANTREL_TOKEN", "TESSARY_VANTREL_URL",
                          "TESSARY_VANTREL_DISABLED", "OTEL_RESOURCE_ATTRIBUTES"}) {
      unsetenv(v);
    }
    Uninstall();
  }
  static void Env(const char* name, const std::string& value) {
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  // Reporting is on when a call without the page's trace context still gets a trace id.
  static bool ReportingOn() {
    return !telemetry::Run(Context::Background(), "ping", "", [](const Context&) {
              return Outcome();
            }).trace_id.empty();
  }
  otel::testing::Collector collector;
};

TEST_F(InitTest, TokenAddressAndSwitch) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name, token, url, disabled;
    bool on;
    std::string error;
  };
  const std::string url = collector.BaseUrl();
  std::vector<Case> cases = {
      {"disabled", token, "http://example.com", "1", false, ""},
      {"disabled only by 1", token, url, "true", true, ""},
      {"plain http elsewhere", token, "http://example.com", "", false, "invalid Vantrel endpoint"},
      {"on", token, url, "", true, ""},
  };
  if (std::string_view(TESSARY_VANTREL_BUILTIN_TOKEN).empty()) {
    cases.push_back({"no token", "", "http://example.com", "", false, ""});
  }
  for (const auto& c : cases) {
    Env("TESSARY_VANTREL_TOKEN", c.token);
    Env("TESSARY_VANTREL_URL", c.url);
    Env("TESSARY_VANTREL_DISABLED", c.disabled);
    InitResult s = Init(Context::Background(), "0.1.3");
    EXPECT_EQ(s.error ? s.error->Message() : "", c.error) << c.name;
    EXPECT_EQ(ReportingOn(), c.on) << c.name;
    s.shutdown();
    Uninstall();
  }
}

TEST_F(InitTest, FailedCallReachesTheCollectorFieldByField) {
  const std::string token = "fedcba9876543210fedcba9876543210";
  Env("TESSARY_VANTREL_TOKEN", token);
  Env("TESSARY_VANTREL_URL", collector.BaseUrl() + "//");
  Env("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test,service.name=other");
  InitResult s = Init(Context::Background(), "0.1.3");
  ASSERT_FALSE(s.error);

  telemetry::Run(Context::Background(), "ping", kTraceparent,
                 [](const Context&) { return Outcome(); });
  Response r = telemetry::Run(Context::Background(), "applyChanges", "", [](const Context& ctx) {
    auto [step_ctx, step] = StartStep(ctx, "database.apply-changes");
    Error e("duplicate key value violates unique constraint \"users_email_key\"", "pgconn.PgError");
    e.SetCodes({.sqlstate = "23505"});
    Finish(step, e);
    return Error::Wrap(e, "apply changes");
  });
  s.shutdown();

  auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u) << "the healthy trace stays on the machine";
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/otel/v1/traces");
  EXPECT_EQ(req.headers.at("authorization"), "Bearer " + token);
  EXPECT_EQ(req.headers.at("content-type"), "application/x-protobuf");
  auto decoded = otel::testing::DecodeTraceRequest(req.body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->resource, (std::vector<otel::Attribute>{
                                   {"deployment.environment", std::string("test")},
                                   {"os.type", std::string("linux")},
                                   {"service.name", std::string("tessary-app")},
                                   {"service.version", std::string("0.1.3")},
                                   {"telemetry.policy", std::string("exceptions-only")},
                               }));
  ASSERT_EQ(decoded->spans.size(), 2u);
  const auto& step = decoded->spans[0];
  const auto& server = decoded->spans[1];
  EXPECT_EQ(server.trace_id, r.trace_id);
  EXPECT_EQ(step.trace_id, r.trace_id);
  EXPECT_EQ(step.scope, "tessary");
  EXPECT_EQ(step.name, "database.apply-changes");
  EXPECT_EQ(step.kind, 1);
  EXPECT_EQ(step.parent_span_id, server.span_id);
  EXPECT_EQ(server.name, "POST /api/applyChanges");
  EXPECT_EQ(server.kind, 2);
  EXPECT_EQ(server.parent_span_id, "");
  EXPECT_LE(server.start_unix_nano, step.start_unix_nano);
  EXPECT_LE(step.end_unix_nano, server.end_unix_nano);
  EXPECT_EQ(Find(server.attributes, "http.response.status_code"),
            otel::AttributeValue(int64_t{500}));
  for (const auto& span : {step, server}) {
    EXPECT_EQ(span.status_code, 2);
    EXPECT_EQ(span.status_message, "Operation failed");
    ASSERT_EQ(span.events.size(), 1u);
    const auto& attrs = span.events[0].attributes;
    EXPECT_EQ(span.events[0].name, "exception");
    ASSERT_GE(attrs.size(), 5u);
    EXPECT_EQ(attrs[0], (otel::Attribute{"exception.type", std::string("pgconn.PgError")}));
    EXPECT_EQ(attrs[1], (otel::Attribute{"exception.message", std::string(kExceptionMessage)}));
    EXPECT_EQ(attrs[2].key, "exception.stacktrace");
    EXPECT_NE(std::get<std::string>(attrs[2].value).find("telemetry_test.cpp:"), std::string::npos);
    EXPECT_EQ(attrs[3], (otel::Attribute{"db.response.status_code", std::string("23505")}));
    for (const auto& a : attrs) {
      if (auto* text = std::get_if<std::string>(&a.value)) {
        EXPECT_EQ(text->find("users_email_key"), std::string::npos) << a.key;
      }
    }
  }
  EXPECT_EQ(Find(server.events[0].attributes, "error.cause.1"),
            otel::AttributeValue(std::string("pgconn.PgError")));
}

}  // namespace
}  // namespace tessary::telemetry

#include "internal/telemetry/telemetry.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "internal/base/timers.h"
#include "internal/telemetry/internal.h"
#include "internal/telemetry/processor.h"

namespace tessary::telemetry {

namespace otel = platform::otel;

namespace {

// What Init set up. Installed once and never freed, so spans may read it without a lock.
struct Active {
  std::shared_ptr<otel::TracerProvider> provider;
  otel::Tracer tracer;
  std::shared_ptr<ExceptionProcessor> processor;
};

std::atomic<Active*> g_active{nullptr};
std::mutex g_install_mu;
std::vector<std::unique_ptr<Active>> g_installed;

Active* Current() { return g_active.load(std::memory_order_acquire); }

constexpr std::string_view kFaultAnswer = "An unexpected application error occurred";

// A fault of background work: reported in a trace of its own named after the work.
void RecordFault(std::exception_ptr fault, std::string_view where) {
  Active* a = Current();
  if (!a) return;
  Span span = a->tracer.Start({}, std::string(where), otel::SpanKind::kConsumer);
  Record(span, Panic(fault));
  span.End();
}

}  // namespace

Outcome::Outcome(Result<OrderedJson> r) {
  if (r) {
    result = std::move(*r);
  } else {
    error = std::move(r.error());
  }
}

Outcome::Outcome(const Status& s) {
  if (!s) error = s.error();
}

OrderedJson Response::ToJson() const& { return Response(*this).ToJson(); }

OrderedJson Response::ToJson() && {
  OrderedJson j = OrderedJson::object();
  if (result && !result->is_null()) j["result"] = std::move(*result);
  if (!error.empty()) j["error"] = std::move(error);
  if (exception) j["exception"] = true;
  if (!trace_id.empty()) j["traceId"] = std::move(trace_id);
  return j;
}

std::string RouteName(std::string_view method) {
  if (method.size() > 48) return "unknown";
  for (char c : method) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return "unknown";
  }
  return std::string(method);
}

std::function<void()> Install(std::shared_ptr<ExceptionProcessor> processor) {
  auto active = std::make_unique<Active>();
  active->provider = std::make_shared<otel::TracerProvider>(processor);
  active->tracer = active->provider->GetTracer(std::string(kTracerName));
  active->processor = std::move(processor);
  std::shared_ptr<otel::TracerProvider> provider = active->provider;
  {
    std::lock_guard lock(g_install_mu);
    g_active.store(active.get(), std::memory_order_release);
    g_installed.push_back(std::move(active));
  }
  otel::SetTracerProvider(provider);
  SetFaultHandler(RecordFault);
  return [provider] {
    (void)provider->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
  };
}

void Uninstall() {
  SetFaultHandler(nullptr);
  otel::SetTracerProvider(nullptr);
  g_active.store(nullptr, std::memory_order_release);
}

std::pair<Context, Span> StartStep(const Context& ctx, std::string_view name) {
  Span parent = otel::SpanFromContext(ctx);
  const otel::SpanContext& sc = parent.GetContext();
  if (!sc.Valid()) return {ctx, Span()};
  Active* a = Current();
  if (!a) return {ctx, Span::NonRecording(sc)};
  Span step = a->tracer.Start(sc, std::string(name), otel::SpanKind::kInternal);
  return {otel::ContextWithSpan(ctx, step), step};
}

std::pair<Context, Span> StartTask(const Context& ctx, std::string_view name) {
  Span parent = otel::SpanFromContext(ctx);
  const otel::SpanContext& sc = parent.GetContext();
  Active* a = Current();
  if (!a) return {ctx, Span::NonRecording(sc.Valid() ? sc : otel::SpanContext{})};
  Span task = a->tracer.Start(sc, std::string(name), otel::SpanKind::kConsumer);
  return {otel::ContextWithSpan(ctx, task), task};
}

void Finish(const Span& span, const std::optional<Error>& err) {
  if (err) Record(span, *err);
  span.End();
}

void Finish(const Span& span, std::exception_ptr fault) {
  if (fault) Record(span, Panic(fault));
  span.End();
}

void Promote(std::string_view trace_id) {
  if (Active* a = Current()) a->processor->Promote(trace_id);
}

std::string TraceId(const Span& span) {
  const otel::SpanContext& sc = span.GetContext();
  return sc.Valid() ? sc.trace_id.Hex() : std::string();
}

Response Run(const Context& ctx, std::string_view method, std::string_view traceparent,
             const std::function<Outcome(const Context&)>& work) {
  Response resp;
  otel::SpanContext parent = otel::ParseTraceparent(traceparent).value_or(otel::SpanContext{});
  Span span;
  if (Active* a = Current()) {
    std::string route = RouteName(method);
    std::string name = "POST /api/" + route;
    std::vector<otel::Attribute> attrs;
    attrs.reserve(4);
    attrs.push_back({"http.request.method", std::string("POST")});
    attrs.push_back({"http.route", "/api/" + route});
    attrs.push_back({"rpc.method", std::move(route)});
    span = a->tracer.Start(parent, std::move(name), otel::SpanKind::kServer, std::move(attrs));
  } else {
    // Reporting off: nothing is recorded, but the page's trace context carries on.
    span = Span::NonRecording(parent);
  }
  resp.trace_id = TraceId(span);
  Context call_ctx = span.GetContext().Valid() ? otel::ContextWithSpan(ctx, span) : ctx;
  try {
    Outcome out = work(call_ctx);
    resp.result = std::move(out.result);
    if (out.error) {
      resp.error = out.error->Message();
      resp.exception = !Expected(out.error);
      Record(span, *out.error);
    }
  } catch (...) {
    resp.result.reset();
    resp.error = std::string(kFaultAnswer);
    resp.exception = true;
    try {
      Record(span, Panic(std::current_exception()));
    } catch (...) {
      // Nothing more to say about a fault that cannot even be recorded.
    }
  }
  int64_t status = resp.exception ? 500 : !resp.error.empty() ? 400 : 200;
  span.SetAttribute("http.response.status_code", status);
  span.End();
  return resp;
}

}  // namespace tessary::telemetry

// Tracing of every operation, reported only when something went wrong.
//
// A traced interface call runs through Run; inside it, code opens named steps with StartStep and
// ends them with Finish; background work opens tasks with StartTask. Failures recorded on a span
// (Record, or Finish with an error) make its trace exported once the trace's spans have ended;
// healthy traces never leave the machine. Every function is safe from any thread, and cheap when
// reporting is off.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/record_json.h"
#include "internal/platform/otel/trace.h"

namespace tessary::telemetry {

// A step or task handle. A default Span does nothing; copies share the span.
using Span = platform::otel::Span;

// What a traced call answers to the page. Keys are omitted when empty: "result", "error",
// "exception" (true when the failure was reported), "traceId".
struct Response {
  std::optional<OrderedJson> result;
  std::string error;
  bool exception = false;
  std::string trace_id;

  template <class F>
  void Fields(F& f) {
    f("result", result, kOmitEmpty);
    f("error", error, kOmitEmpty);
    f("exception", exception, kOmitEmpty);
    f("traceId", trace_id, kOmitEmpty);
  }
  OrderedJson ToJson() const&;
  // Moves the result into the answer instead of copying it.
  OrderedJson ToJson() &&;
};

// What a call's work gives: a result, an error, or both (a count and a failure).
struct Outcome {
  std::optional<OrderedJson> result;
  std::optional<Error> error;

  Outcome() = default;
  Outcome(OrderedJson r) : result(std::move(r)) {}
  Outcome(Error e) : error(std::move(e)) {}
  Outcome(std::optional<OrderedJson> r, std::optional<Error> e)
      : result(std::move(r)), error(std::move(e)) {}
  Outcome(Result<OrderedJson> r);
  Outcome(const Status& s);
};

struct InitResult {
  std::function<void()> shutdown;  // always safe to call; flushes failed traces (5 s at most)
  std::optional<Error> error;      // only to be logged; the program runs on without reporting
};

// Sets reporting up once, first thing at start-up. Reads TESSARY_VANTREL_TOKEN,
// TESSARY_VANTREL_URL and TESSARY_VANTREL_DISABLED ("1" turns reporting off) over the built-in
// token and address. Errors: "invalid Vantrel endpoint", "cannot initialize Vantrel exporter".
InitResult Init(const Context& ctx, std::string_view version);

// Runs one traced interface call: continues the page's traceparent, opens the server span
// "POST /api/<method>", runs work with a context carrying it, and answers the Response. A fault
// raised by work becomes "An unexpected application error occurred"; it never escapes.
Response Run(const Context& ctx, std::string_view method, std::string_view traceparent,
             const std::function<Outcome(const Context&)>& work);

// Opens a named step under the context's span. Outside a trace it gives ctx back unchanged and a
// span that does nothing; it never starts a trace.
std::pair<Context, Span> StartStep(const Context& ctx, std::string_view name);

// Opens a named background task: a child of the context's span when there is one, else the root
// of a new trace. The task ends its span with Finish.
std::pair<Context, Span> StartTask(const Context& ctx, std::string_view name);

// Ends a step or task with its final error: records it unless expected, then ends the span.
void Finish(const Span& span, const std::optional<Error>& err);
template <typename T>
void Finish(const Span& span, const Result<T>& result) {
  Finish(span, result ? std::nullopt : std::optional<Error>(result.error()));
}
// Ends a step that is leaving by a fault: call it in a catch block, then rethrow.
void Finish(const Span& span, std::exception_ptr fault);

// Runs body(step context, step span) inside the named step, and ends the step with the body's
// outcome (a Result or an Outcome) or with the fault that escapes it. Outside a trace the step
// costs one context check.
template <typename Body>
auto InStep(const Context& ctx, std::string_view name, Body&& body) {
  auto [step_ctx, span] = StartStep(ctx, name);
  try {
    auto out = body(step_ctx, span);
    if constexpr (std::is_same_v<decltype(out), Outcome>) {
      Finish(span, out.error);
    } else {
      Finish(span, out);
    }
    return out;
  } catch (...) {
    Finish(span, std::current_exception());
    throw;
  }
}

// Adds the exception event (type, fixed message, stack, database codes; never the error's text)
// and the Error status to span, unless the error is expected or the span is not recording.
void Record(const Span& span, const Error& err);

// True when err needs no report: none, cancellation (not a passed deadline), malformed JSON, an
// error marked by Ignore, or one of the ordinary connection and stream messages.
bool Expected(const std::optional<Error>& err);

// The error standing for a caught fault: "panic (<type>)", with the stack where it was thrown.
Error Panic(std::exception_ptr fault);

// err marked as expected: same message, unwraps to err, never reported.
Error Ignore(const Error& err);

// Asks for the trace with this id (32 lower-case hex digits) to be exported although it did not
// fail. Does nothing when reporting is off, the id is malformed or the trace is unknown or stale.
void Promote(std::string_view trace_id);

// The span's trace id as 32 lower-case hex digits, or "" when it has no valid trace context.
std::string TraceId(const Span& span);

}  // namespace tessary::telemetry

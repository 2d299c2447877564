// The SQL session's steps in the current trace.
#pragma once

#include <exception>
#include <string_view>

#include "internal/telemetry/telemetry.h"

namespace tessary::sqlbase {

// Runs body(step context, step span) inside the named step, and ends the step with the body's
// outcome or with the fault that escapes it. Outside a trace the step costs one context check.
template <typename Body>
auto InStep(const Context& ctx, std::string_view name, Body&& body) {
  auto [step_ctx, span] = telemetry::StartStep(ctx, name);
  try {
    auto out = body(step_ctx, span);
    telemetry::Finish(span, out);
    return out;
  } catch (...) {
    telemetry::Finish(span, std::current_exception());
    throw;
  }
}

}  // namespace tessary::sqlbase

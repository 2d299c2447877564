// Helpers shared by the package's sources and tests; not for other packages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessary::telemetry {

// Frames kept of a stack: of a thrown exception and of a recorded failure.
inline constexpr std::size_t kMaxFrames = 48;

class ExceptionProcessor;

inline constexpr std::string_view kTracerName = "tessary";
inline constexpr std::string_view kPanicType = "telemetry.panicError";
inline constexpr std::string_view kExpectedType = "telemetry.expectedError";
inline constexpr std::string_view kPlainType = "tessary.Error";
inline constexpr std::string_view kExceptionMessage =
    "Operation failed; inspect error type, code and stack";

// The method when it is at most 48 ASCII letters, else "unknown" (empty stays empty).
std::string RouteName(std::string_view method);

// The traces URL of a reporting base address, or "invalid Vantrel endpoint".
Result<std::string> VantrelEndpoint(std::string_view base);

// "function\n\tfile:line\n" per frame (inlined calls expanded), innermost first, at most 48.
std::string StackText(const std::vector<uintptr_t>& frames);
// A source path cut after its first "/tessary/"; kept whole without one.
std::string_view TrimSourcePath(std::string_view path);

// The stack where fault was thrown, when it was thrown on this thread lately; else empty.
std::vector<uintptr_t> ThrowStack(const std::exception_ptr& fault);

// Makes processor the one processor of the process-wide provider and installs the fault handler;
// gives the shutdown function. Init uses it; tests use it with their own exporter and clock.
std::function<void()> Install(std::shared_ptr<ExceptionProcessor> processor);
// Back to reporting off (tests).
void Uninstall();

}  // namespace tessary::telemetry

// Recording failures on spans: the exception event, the stack where the failure happened, and
// which failures are ordinary outcomes.
#include <backtrace.h>
#include <cxxabi.h>

#define BOOST_STACKTRACE_GNU_SOURCE_NOT_REQUIRED
#include <array>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/telemetry/internal.h"
#include "internal/telemetry/telemetry.h"

namespace tessary::telemetry {

namespace otel = platform::otel;

namespace {

constexpr std::size_t kMaxCauses = 8;

std::string Demangle(const char* name) {
  if (!name) return "?";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string s(out);
  std::free(out);
  return s;
}

std::string TypeNameOf(const std::exception_ptr& e) {
  const std::type_info* type = e ? e.__cxa_exception_type() : nullptr;
  return type ? Demangle(type->name()) : "unknown";
}

void IgnoreBacktraceError(void*, const char*, int) {}

backtrace_state* Symbols() {
  // One state for the whole process; libbacktrace is safe for concurrent use when threaded.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, IgnoreBacktraceError, nullptr);
  return state;
}

// One source position of a return address; inlined calls give several, innermost first.
struct Position {
  std::string function;
  std::string file;
  int line = 0;
};

int OnPcInfo(void* data, uintptr_t, const char* file, int line, const char* function) {
  if (!function && !file) return 0;
  static_cast<std::vector<Position>*>(data)->push_back(
      {function ? Demangle(function) : "?", file ? std::string(TrimSourcePath(file)) : "?", line});
  return 0;
}

void OnSymInfo(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol) *static_cast<std::string*>(data) = Demangle(symbol);
}

std::vector<uintptr_t> ToFrames(const void* const* frames, std::size_t n) {
  std::vector<uintptr_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (frames[i]) out.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  }
  return out;
}

// The calling stack, leaving out this function and `skip` frames above it.
[[gnu::noinline]] std::vector<uintptr_t> CaptureStack(std::size_t skip) {
  const void* frames[kMaxFrames + 1];
  std::size_t n = boost::stacktrace::safe_dump_to(skip + 1, frames, sizeof(frames));
  return ToFrames(frames, n);
}

// The stack text, symbolised only when the span is encoded: loading the debug information takes
// a while the first time, and that must not hold up the failing call.
class StackFrames final : public otel::LazyText {
 public:
  explicit StackFrames(std::vector<uintptr_t> frames) : frames_(std::move(frames)) {}
  std::string Text() const override { return StackText(frames_); }

 private:
  std::vector<uintptr_t> frames_;
};

std::string OwnTypeName(const Error& e) {
  return e.OwnType().empty() ? std::string(kPlainType) : e.OwnType();
}

// The kind of the panic error that err is or wraps.
std::optional<std::string> PanicKind(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (e->OwnType() == kPanicType) {
      const std::string& m = e->Message();  // "panic (" kind ")"
      return m.size() >= 8 ? m.substr(7, m.size() - 8) : std::string("unknown");
    }
  }
  return std::nullopt;
}

void AddOnce(std::vector<otel::Attribute>& attrs, std::string key, otel::AttributeValue value) {
  for (const auto& a : attrs) {
    if (a.key == key) return;  // OTLP keys are unique within one attribute list
  }
  attrs.push_back({std::move(key), std::move(value)});
}

}  // namespace

std::string_view TrimSourcePath(std::string_view path) {
  constexpr std::string_view kMark = "/tessary/";
  std::size_t at = path.find(kMark);
  return at == std::string_view::npos ? path : path.substr(at + kMark.size());
}

std::string StackText(const std::vector<uintptr_t>& frames) {
  std::string out;
  std::size_t written = 0;
  backtrace_state* state = Symbols();
  std::vector<Position> positions;
  for (uintptr_t pc : frames) {
    if (pc == 0) continue;  // the end mark of a dump
    // Return addresses point after the call; look up the call itself.
    uintptr_t at = pc - 1;
    positions.clear();
    std::string symbol;
    if (state) {
      backtrace_pcinfo(state, at, OnPcInfo, IgnoreBacktraceError, &positions);
      backtrace_syminfo(state, at, OnSymInfo, IgnoreBacktraceError, &symbol);
    }
    if (positions.empty()) positions.push_back({"?", "?", 0});
    // Debug information names the function briefly; the symbol table has its full name.
    if (!symbol.empty()) positions.back().function = symbol;
    for (const Position& p : positions) {
      if (written++ == kMaxFrames) return out;
      out.append(p.function).append("\n\t").append(p.file).append(":");
      out.append(std::to_string(p.line)).push_back('\n');
    }
  }
  return out;
}

bool Expected(const std::optional<Error>& err) {
  if (!err) return true;
  if (IsCanceled(*err) || err->Is(kInvalidJson)) return true;
  for (std::optional<Error> e = *err; e; e = e->Cause()) {
    if (e->OwnType() == kExpectedType) return true;
  }
  static constexpr std::string_view kOrdinary[] = {
      "connection is disconnected;",
      "query stream expired",
      "only result queries can be streamed",
      "invalid query page",
  };
  const std::string& message = err->Message();
  for (std::string_view prefix : kOrdinary) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

Error Ignore(const Error& err) {
  Error wrapped = Error::WrapWithMessage(err, err.Message());
  wrapped.SetType(std::string(kExpectedType));
  return wrapped;
}

Error Panic(std::exception_ptr fault) {
  Error err("panic (" + TypeNameOf(fault) + ")", std::string(kPanicType));
  std::vector<uintptr_t> thrown_at = ThrowStack(fault);
  if (!thrown_at.empty()) err.SetStack(std::move(thrown_at));
  return err;
}

[[gnu::noinline]] void Record(const Span& span, const Error& err) {
  if (!span.IsRecording() || Expected(err)) return;
  std::vector<otel::Attribute> attrs;
  attrs.reserve(8);
  if (auto kind = PanicKind(err)) {
    attrs.push_back({"exception.type", "panic:" + *kind});
  } else {
    std::string type = err.Type();
    attrs.push_back({"exception.type", type.empty() ? std::string(kPlainType) : type});
  }
  attrs.push_back({"exception.message", std::string(kExceptionMessage)});
  const std::vector<uintptr_t>& made_at = err.Stack();
  attrs.push_back({"exception.stacktrace", std::make_shared<const StackFrames>(
                                               made_at.empty() ? CaptureStack(1) : made_at)});
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (!e->OwnCodes().sqlstate.empty()) {
      attrs.push_back({"db.response.status_code", e->OwnCodes().sqlstate});
      break;
    }
  }
  std::size_t n = 0;
  for (std::optional<Error> e = err; e && n < kMaxCauses; e = e->Cause(), ++n) {
    AddOnce(attrs, "error.cause." + std::to_string(n), OwnTypeName(*e));
    const ErrorCodes& codes = e->OwnCodes();
    if (codes.code) AddOnce(attrs, "error.code", *codes.code);
    if (codes.extended) AddOnce(attrs, "error.extendedcode", *codes.extended);
    if (codes.number) AddOnce(attrs, "error.number", *codes.number);
  }
  span.AddEvent("exception", std::move(attrs));
  span.SetStatus(otel::StatusCode::kError, "Operation failed");
}

}  // namespace tessary::telemetry

// Spans: ids, W3C trace context, span records, processors and exporters, the tracer provider.
//
// A span is started by a Tracer, changed while it runs, and on End becomes an immutable SpanData
// handed to the provider's one processor. A Span without state does nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessary::platform::otel {

struct TraceId {
  std::array<uint8_t, 16> bytes{};
  bool Valid() const;
  // 32 lower-case hexadecimal digits.
  std::string Hex() const;
  // Exactly 32 lower-case hexadecimal digits, not all zero.
  static std::optional<TraceId> FromHex(std::string_view hex);
  bool operator==(const TraceId&) const = default;
};

struct SpanId {
  std::array<uint8_t, 8> bytes{};
  bool Valid() const;
  std::string Hex() const;
  bool operator==(const SpanId&) const = default;
};

struct TraceIdHash {
  std::size_t operator()(const TraceId& id) const;
};

struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  uint8_t flags = 0;    // W3C trace flags (bit 0: sampled)
  bool remote = false;  // came from a traceparent
  bool Valid() const { return trace_id.Valid() && span_id.Valid(); }
};

// Reads a W3C "traceparent" value; nullopt when it is empty or malformed.
std::optional<SpanContext> ParseTraceparent(std::string_view text);

enum class SpanKind : uint8_t {
  kInternal = 1,
  kServer = 2,
  kClient = 3,
  kProducer = 4,
  kConsumer = 5
};
enum class StatusCode : uint8_t { kUnset = 0, kOk = 1, kError = 2 };

// A text value worked out only when its span is encoded for export (costly, and most spans are
// never exported).
class LazyText {
 public:
  virtual ~LazyText() = default;
  virtual std::string Text() const = 0;
};
using LazyTextPtr = std::shared_ptr<const LazyText>;

using AttributeValue = std::variant<std::string, bool, int64_t, double, LazyTextPtr>;
struct Attribute {
  std::string key;
  AttributeValue value;
  bool operator==(const Attribute&) const = default;
};

struct Event {
  std::string name;
  int64_t time_unix_nano = 0;
  std::vector<Attribute> attributes;
};

// The tracer a span came from.
struct Scope {
  std::string name;
  std::string version;
};

// A span's record; immutable once the span has ended.
struct SpanData {
  SpanContext context;
  SpanId parent_span_id;  // invalid for a root span
  bool parent_remote = false;
  std::shared_ptr<const Scope> scope;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  int64_t start_unix_nano = 0;
  int64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  std::vector<Event> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
};
using SpanDataPtr = std::shared_ptr<const SpanData>;

// Sees every span start and end of its provider, on the thread that starts or ends the span.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnStart(const SpanData& span) = 0;
  virtual void OnEnd(SpanDataPtr span) = 0;
  virtual Status Shutdown(const Context& ctx) = 0;
  virtual Status ForceFlush(const Context& ctx) = 0;
};

// Sends finished spans somewhere; used by one thread at a time.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Status Export(const Context& ctx, const std::vector<SpanDataPtr>& spans) = 0;
  virtual Status Shutdown(const Context& ctx) = 0;
};

struct SpanState;

// A handle on a running span; copies share the span. A default Span does nothing, and a
// non-recording one only carries a span context.
class Span {
 public:
  Span() = default;
  static Span NonRecording(const SpanContext& context);

  // True while the span is recording and not yet ended.
  bool IsRecording() const;
  const SpanContext& GetContext() const { return context_; }

  void SetAttribute(std::string key, AttributeValue value) const;
  void AddEvent(std::string name, std::vector<Attribute> attributes) const;
  void SetStatus(StatusCode code, std::string message) const;
  // Ends the span once; later calls and changes are ignored.
  void End() const;

 private:
  friend class Tracer;
  std::shared_ptr<SpanState> state_;
  SpanContext context_;
};

class TracerProvider;

// Starts spans of one instrumentation scope.
class Tracer {
 public:
  Tracer() = default;
  // A child of parent when it is valid, else the root of a new trace.
  Span Start(const SpanContext& parent, std::string name, SpanKind kind,
             std::vector<Attribute> attributes = {}) const;

 private:
  friend class TracerProvider;
  std::shared_ptr<TracerProvider> provider_;
  std::shared_ptr<const Scope> scope_;
};

// Samples every span and hands each start and end to its one processor.
class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  TracerProvider(std::shared_ptr<SpanProcessor> processor);
  Tracer GetTracer(std::string name, std::string version = {});
  // Shuts the processor down (once); spans started afterwards do nothing.
  Status Shutdown(const Context& ctx);

 private:
  friend class Tracer;
  friend struct SpanState;
  std::shared_ptr<SpanProcessor> processor_;
  std::atomic<bool> shut_down_{false};
};

// The process-wide provider: set once at start-up, read afterwards; null means spans do nothing.
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GetTracerProvider();

// The span a context carries (a default Span when none).
Span SpanFromContext(const Context& ctx);
Context ContextWithSpan(const Context& ctx, const Span& span);

// Wall-clock time as Unix nanoseconds.
int64_t NowUnixNanos();

}  // namespace tessary::platform::otel

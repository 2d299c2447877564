/*
 * Builds trace and span ids, parses W3C traceparent headers, and runs the span lifecycle.
 * Tracer::Start creates a SpanState that holds the mutable SpanData, the provider and a mutex.
 * Span handles share that state: setters change it under the lock until End freezes the data into
 * an immutable record and passes it to the provider's processor. The same happens when the last
 * handle is dropped. The active provider is a process-wide shared pointer under its own mutex, and
 * spans reach through contexts by a private key.
 */
#include "internal/platform/otel/trace.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "internal/base/ids.h"

namespace tessary::platform::otel {

namespace {

template <std::size_t N>
std::string HexOf(const std::array<uint8_t, N>& bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

int LowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lower-case hex into bytes; false on any other character.
template <std::size_t N>
bool ParseHex(std::string_view hex, std::array<uint8_t, N>& out) {
  // Needs exactly two characters per byte; upper-case hex is refused because LowerHexValue rejects
  // it.
  if (hex.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    int hi = LowerHexValue(hex[2 * i]);
    int lo = LowerHexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

template <std::size_t N>
bool AnyNonZero(const std::array<uint8_t, N>& bytes) {
  for (uint8_t b : bytes) {
    if (b) return true;
  }
  return false;
}

// Fast per-thread generator for span and trace ids (xoshiro256**), seeded from the kernel.
class IdGenerator {
 public:
  IdGenerator() {
    std::string seed = SecureRandomBytes(sizeof(s_));
    std::memcpy(s_, seed.data(), sizeof(s_));
  }
  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

IdGenerator& Ids() {
  // One generator per thread, so Next needs no locking; each thread seeds its own on first use.
  thread_local IdGenerator gen;
  return gen;
}

template <std::size_t N>
void FillRandom(std::array<uint8_t, N>& bytes) {
  // N must be a multiple of 8, as for the 16-byte trace and 8-byte span ids, since each step
  // writes a whole 64-bit word. An all-zero result counts as invalid and is drawn again.
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      uint64_t v = Ids().Next();
      std::memcpy(bytes.data() + i, &v, 8);
    }
  } while (!AnyNonZero(bytes));
}

const ContextKey<Span> kSpanKey;

std::mutex g_provider_mu;
std::shared_ptr<TracerProvider> g_provider;

}  // namespace

bool TraceId::Valid() const { return AnyNonZero(bytes); }
std::string TraceId::Hex() const { return HexOf(bytes); }

std::optional<TraceId> TraceId::FromHex(std::string_view hex) {
  TraceId id;
  if (!ParseHex(hex, id.bytes) || !id.Valid()) return std::nullopt;
  return id;
}

bool SpanId::Valid() const { return AnyNonZero(bytes); }
std::string SpanId::Hex() const { return HexOf(bytes); }

std::size_t TraceIdHash::operator()(const TraceId& id) const {
  uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // The second half is multiplied before the XOR so that both halves affect the hash.
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

std::optional<SpanContext> ParseTraceparent(std::string_view text) {
  // version "-" trace-id "-" parent-id "-" flags; later versions may append "-" and more.
  if (text.size() < 55 || text[2] != '-' || text[35] != '-' || text[52] != '-') return std::nullopt;
  std::array<uint8_t, 1> version{};
  std::array<uint8_t, 1> flags{};
  // Version ff is never valid.
  if (!ParseHex(text.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  // Version 00 must be exactly 55 characters; a later version may be longer only when a dash
  // follows the flags.
  if (version[0] == 0 ? text.size() != 55 : (text.size() > 55 && text[55] != '-')) {
    return std::nullopt;
  }
  SpanContext sc;
  if (!ParseHex(text.substr(3, 32), sc.trace_id.bytes) ||
      !ParseHex(text.substr(36, 16), sc.span_id.bytes) || !ParseHex(text.substr(53, 2), flags)) {
    return std::nullopt;
  }
  // Rejects all-zero trace or span ids via the context's own check.
  if (!sc.Valid()) return std::nullopt;
  sc.flags = flags[0];
  // A parsed context came from another process, so children started from it record a remote
  // parent.
  sc.remote = true;
  return sc;
}

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct SpanState {
  std::mutex mu;
  bool ended = false;
  SpanData data;
  std::shared_ptr<TracerProvider> provider;

  // Ends under the lock, hands the immutable record to the processor outside it.
  void End() {
    SpanDataPtr out;
    {
      std::lock_guard lock(mu);
      // Only the first End records a time and reaches the processor; later calls and the
      // destructor do nothing.
      if (ended) return;
      ended = true;
      data.end_unix_nano = NowUnixNanos();
      // data is moved out, but ended stops every setter from touching it afterwards.
      out = std::make_shared<const SpanData>(std::move(data));
    }
    // Called outside the lock so a slow processor does not block other threads using this span.
    provider->processor_->OnEnd(std::move(out));
  }

  // A span whose every handle is gone has left its work: end it so its trace does not stay active.
  ~SpanState() {
    if (!ended) End();
  }
};

Span Span::NonRecording(const SpanContext& context) {
  Span s;
  s.context_ = context;
  return s;
}

bool Span::IsRecording() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->ended;
}

void Span::SetAttribute(std::string key, AttributeValue value) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->ended) return;
  for (auto& a : state_->data.attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  state_->data.attributes.push_back({std::move(key), std::move(value)});
}

void Span::AddEvent(std::string name, std::vector<Attribute> attributes) const {
  if (!state_) return;
  int64_t now = NowUnixNanos();
  std::lock_guard lock(state_->mu);
  if (state_->ended) return;
  state_->data.events.push_back({std::move(name), now, std::move(attributes)});
}

void Span::SetStatus(StatusCode code, std::string message) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->ended) return;
  state_->data.status = code;
  // A message is kept only for kError; any other code clears it.
  state_->data.status_message = code == StatusCode::kError ? std::move(message) : std::string();
}

void Span::End() const {
  if (state_) state_->End();
}

Span Tracer::Start(const SpanContext& parent, std::string name, SpanKind kind,
                   std::vector<Attribute> attributes) const {
  if (!provider_ || provider_->shut_down_.load(std::memory_order_acquire)) {
    // Without a live provider the parent context is passed on unchanged and nothing is recorded,
    // so propagation still works.
    return Span::NonRecording(parent.Valid() ? parent : SpanContext{});
  }
  auto state = std::make_shared<SpanState>();
  state->provider = provider_;
  SpanData& d = state->data;
  if (parent.Valid()) {
    d.context.trace_id = parent.trace_id;
    d.parent_span_id = parent.span_id;
    d.parent_remote = parent.remote;
  } else {
    FillRandom(d.context.trace_id.bytes);
  }
  FillRandom(d.context.span_id.bytes);
  d.context.flags = 0x01;  // always sampled
  d.scope = scope_;
  d.name = std::move(name);
  d.kind = kind;
  d.attributes = std::move(attributes);
  d.start_unix_nano = NowUnixNanos();
  Span span;
  span.context_ = d.context;
  // OnStart sees the data before the span is returned, while no other handle can reach it yet.
  provider_->processor_->OnStart(d);
  span.state_ = std::move(state);
  return span;
}

TracerProvider::TracerProvider(std::shared_ptr<SpanProcessor> processor)
    : processor_(std::move(processor)) {}

Tracer TracerProvider::GetTracer(std::string name, std::string version) {
  Tracer t;
  // Needs the provider to be owned by a shared_ptr already; each tracer keeps the provider alive.
  t.provider_ = shared_from_this();
  t.scope_ = std::make_shared<const Scope>(Scope{std::move(name), std::move(version)});
  return t;
}

Status TracerProvider::Shutdown(const Context& ctx) {
  // Only the first call reaches the processor; later calls return an empty Status at once.
  if (shut_down_.exchange(true)) return {};
  return processor_->Shutdown(ctx);
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard lock(g_provider_mu);
  g_provider = std::move(provider);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard lock(g_provider_mu);
  return g_provider;
}

Span SpanFromContext(const Context& ctx) {
  auto s = ctx.Value(kSpanKey);
  // A context without a span gives a default Span, whose calls all return early because it has no
  // state.
  return s ? *s : Span();
}

Context ContextWithSpan(const Context& ctx, const Span& span) {
  // The copy shares the same SpanState, so ending either handle ends the span.
  return ctx.WithValue(kSpanKey, std::make_shared<Span>(span));
}

}  // namespace tessary::platform::otel

/*
 * Encodes finished spans as an OTLP ExportTraceServiceRequest in protobuf wire format, and builds
 * resource attributes from the environment. Writer appends tags and values to one caller-owned
 * string. Writer also frames nested messages: Begin marks where a message starts, and End inserts
 * the length varint there once the content is known. EncodeTraceRequest writes the resource first
 * and then one ScopeSpans per distinct scope, with WriteSpan and WriteKeyValue producing each span
 * and attribute inside it. ResourceFromEnvironment parses comma-separated key=value pairs, then
 * layers the service name and the caller's attributes over them.
 */
#include "internal/platform/otel/otlp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

namespace tessary::platform::otel {

namespace {

// Values are the protobuf wire type numbers that Tag packs into the low three bits of a field key.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// Appends protobuf fields to one buffer; nested messages get their length put in front once
// they are complete.
class Writer {
 public:
  // Keeps a reference, so the string must outlive the Writer, and every write goes straight onto
  // its end.
  explicit Writer(std::string& out) : out_(out) {}

  // Base-128 little-endian groups with the high bit set on all but the last; for example 300
  // becomes 0xAC 0x02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void Tag(uint32_t field, WireType type) { Varint(uint64_t{field} << 3 | type); }

  void UintField(uint32_t field, uint64_t v) {
    // Zero is the proto3 default, so the field is left out entirely; the decoder then sees the
    // default value.
    if (v == 0) return;
    Tag(field, kVarint);
    Varint(v);
  }
  void Fixed64Field(uint32_t field, uint64_t v) {
    if (v == 0) return;
    Tag(field, kFixed64);
    Fixed64(v);
  }
  void Fixed32Field(uint32_t field, uint32_t v) {
    if (v == 0) return;
    Tag(field, kFixed32);
    // Little-endian byte order as the wire format requires; Fixed64 below does the same with eight
    // bytes.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void Fixed64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  // Written even when empty (for the members of a oneof).
  void BytesAlways(uint32_t field, std::string_view v) {
    Tag(field, kLength);
    Varint(v.size());
    out_.append(v);
  }
  void Bytes(uint32_t field, std::string_view v) {
    if (!v.empty()) BytesAlways(field, v);
  }
  template <std::size_t N>
  void IdField(uint32_t field, const std::array<uint8_t, N>& id) {
    // The view always has N bytes, so an id field is never skipped by the emptiness check in
    // Bytes.
    Bytes(field, std::string_view(reinterpret_cast<const char*>(id.data()), N));
  }

  // Returns the offset just after the tag, which is where End will insert the length; Begin/End
  // pairs must nest like brackets.
  std::size_t Begin(uint32_t field) {
    Tag(field, kLength);
    return out_.size();
  }
  // The length covers everything appended since Begin, nested messages included, and is measured
  // before insertion; a 200-byte body gets the two bytes 0xC8 0x01 in front.
  void End(std::size_t start) {
    std::size_t len = out_.size() - start;
    char buf[10];
    std::size_t n = 0;
    uint64_t v = len;
    while (v >= 0x80) {
      buf[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    out_.insert(start, buf, n);
  }

 private:
  std::string& out_;
};

// AnyValue: string 1, bool 2, int 3, double 4.
void WriteKeyValue(Writer& w, uint32_t field, const Attribute& a) {
  auto kv = w.Begin(field);
  // Written with BytesAlways so that an empty key still produces field 1.
  w.BytesAlways(1, a.key);
  auto any = w.Begin(2);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.BytesAlways(1, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          // Tag and Varint are called directly rather than UintField so that false is still
          // written as 0 and the AnyValue oneof is not left empty.
          w.Tag(2, kVarint);
          w.Varint(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, LazyTextPtr>) {
          // The text is produced at encode time; a null pointer is sent as an empty string value.
          w.BytesAlways(1, v ? v->Text() : std::string());
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Tag(3, kVarint);
          w.Varint(static_cast<uint64_t>(v));
        } else {
          // The IEEE bit pattern of the double is copied unchanged into a fixed64 field.
          uint64_t bits;
          std::memcpy(&bits, &v, 8);
          w.Tag(4, kFixed64);
          w.Fixed64(bits);
        }
      },
      a.value);
  w.End(any);
  w.End(kv);
}

void WriteSpan(Writer& w, const SpanData& s) {
  auto span = w.Begin(2);  // ScopeSpans.spans
  w.IdField(1, s.context.trace_id.bytes);
  w.IdField(2, s.context.span_id.bytes);
  // A root span has an all-zero parent id, and for it field 4 is omitted.
  if (s.parent_span_id.Valid()) w.IdField(4, s.parent_span_id.bytes);
  w.Bytes(5, s.name);
  w.UintField(6, static_cast<uint64_t>(s.kind));
  w.Fixed64Field(7, static_cast<uint64_t>(s.start_unix_nano));
  w.Fixed64Field(8, static_cast<uint64_t>(s.end_unix_nano));
  for (const auto& a : s.attributes) WriteKeyValue(w, 9, a);
  for (const auto& e : s.events) {
    auto ev = w.Begin(11);
    w.Fixed64Field(1, static_cast<uint64_t>(e.time_unix_nano));
    w.Bytes(2, e.name);
    for (const auto& a : e.attributes) WriteKeyValue(w, 3, a);
    w.End(ev);
  }
  // An unset status leaves out the whole Status message.
  if (s.status != StatusCode::kUnset) {
    auto st = w.Begin(15);
    w.Bytes(2, s.status_message);
    w.UintField(3, static_cast<uint64_t>(s.status));
    w.End(st);
  }
  // Trace flags, and whether the parent is known to be remote.
  uint32_t flags = s.context.flags | 0x100u;
  // With context flags 1 the result is 0x101, or 0x301 when the parent is remote.
  if (s.parent_remote) flags |= 0x200u;
  w.Fixed32Field(16, flags);
  w.End(span);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Requires two characters after the '%'; an escape that is cut short or is not hex, like
    // "%zz", is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Only spaces and tabs are stripped, from both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string EncodeTraceRequest(const std::vector<Attribute>& resource,
                               const std::vector<SpanDataPtr>& spans) {
  std::string out;
  // Only a capacity guess; the string grows as needed.
  out.reserve(256 + spans.size() * 256);
  Writer w(out);
  auto rs = w.Begin(1);   // ExportTraceServiceRequest.resource_spans
  auto res = w.Begin(1);  // ResourceSpans.resource
  for (const auto& a : resource) WriteKeyValue(w, 1, a);
  w.End(res);
  // One ScopeSpans per tracer, in the order the tracers first appear.
  std::vector<const Scope*> scopes;
  // Pointer identity decides the grouping, so two Scope objects with equal names still get
  // separate ScopeSpans.
  for (const auto& s : spans) {
    const Scope* sc = s->scope.get();
    if (std::find(scopes.begin(), scopes.end(), sc) == scopes.end()) scopes.push_back(sc);
  }
  for (const Scope* sc : scopes) {
    auto ss = w.Begin(2);  // ResourceSpans.scope_spans
    // A span with no scope puts its group out with no InstrumentationScope message.
    if (sc) {
      auto scope = w.Begin(1);
      w.Bytes(1, sc->name);
      w.Bytes(2, sc->version);
      w.End(scope);
    }
    // Each scope group rescans all spans, which keeps the input order inside a group.
    for (const auto& s : spans) {
      if (s->scope.get() == sc) WriteSpan(w, *s);
    }
    w.End(ss);
  }
  w.End(rs);
  return out;
}

std::vector<Attribute> ResourceFromEnvironment(const std::vector<Attribute>& own) {
  // The map sorts the result by key, and a later assignment replaces an earlier one; writing
  // environment pairs first, then the service name, then own makes own win.
  std::map<std::string, AttributeValue> merged;
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest(env);
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view pair = rest.substr(0, comma);
      // The last pair has no comma after it, so rest becomes empty and the loop ends.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;  // a malformed entry is skipped
      std::string_view key = Trim(pair.substr(0, eq));
      if (key.empty()) continue;
      // A key repeated in the variable keeps its last value; the value is trimmed before percent
      // decoding, so "db%20tools" becomes "db tools".
      merged[std::string(key)] = PercentDecode(Trim(pair.substr(eq + 1)));
    }
  }
  // An empty OTEL_SERVICE_NAME counts as unset.
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name && *name) {
    merged["service.name"] = std::string(name);
  }
  for (const auto& a : own) merged[a.key] = a.value;
  std::vector<Attribute> out;
  out.reserve(merged.size());
  for (auto& [k, v] : merged) out.push_back({k, v});
  return out;
}

}  // namespace tessary::platform::otel

// The value conversions of every export format.
#include "internal/database/export_values.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "internal/base/json.h"
#include "internal/base/timetext.h"
#include "internal/database/export.h"

namespace tessary::database {

namespace {

// Only the ASCII digits 0 to 9 count.
bool ExportDigit(char c) { return c >= '0' && c <= '9'; }

template <typename Int>
void AppendInt(std::string& out, Int n) {
  // 24 bytes hold any 64-bit integer: at most 20 digits plus a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

// Follows the JSON number grammar: an optional minus, then either a single 0 or a run of digits
// starting with 1 to 9, then an optional fraction with at least one digit, then an optional
// exponent with an optional sign and at least one digit. "012" fails, because after the 0 the 1 is
// left over and i never reaches the end. ".5", "1." and "NaN" fail too.
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (ExportDigit(s[i])) {
    while (i < s.size() && ExportDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !ExportDigit(s[i])) return false;
    while (i < s.size() && ExportDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !ExportDigit(s[i])) return false;
    while (i < s.size() && ExportDigit(s[i])) ++i;
  }
  return i == s.size();
}

bool UnsafeInteger(const Value& v) {
  // Only 64-bit values can be unsafe, so a value tagged with other bits never becomes text. The
  // limit is ±(2^53 - 1): 9007199254740991 is safe, and 9007199254740992 or -9007199254740992 is
  // not.
  if (v.bits() != 64) return false;
  if (v.kind() == Value::Kind::kInt) {
    return v.AsInt() > kMaxSafeInteger || v.AsInt() < -kMaxSafeInteger;
  }
  return v.kind() == Value::Kind::kUint && v.AsUint() > static_cast<uint64_t>(kMaxSafeInteger);
}

void AppendInteger(std::string& out, const Value& v) {
  if (v.kind() == Value::Kind::kInt) {
    AppendInt(out, v.AsInt());
  } else {
    AppendInt(out, v.AsUint());
  }
}

// Unsafe integers are written as JSON strings. Floats that are not finite fail. Number text must
// pass IsJsonNumber and is then copied exactly, so 12.50 keeps its zero. Bytes and rendered text
// become JSON strings of their raw bytes, and times become RFC 3339 strings. Lists and maps
// recurse and stop at the first failing item, leaving what was already written in out.
Status AppendExportJson(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return {};
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Value::Kind::kInt:
    case Value::Kind::kUint: {
      const bool quoted = UnsafeInteger(v);
      if (quoted) out.push_back('"');
      AppendInteger(out, v);
      if (quoted) out.push_back('"');
      return {};
    }
    case Value::Kind::kFloat32:
      if (!std::isfinite(v.AsFloat32())) {
        return Fail(fmt::format("json: unsupported value: {}", FormatShortestG(v.AsFloat32())));
      }
      out += FormatJsonNumber(v.AsFloat32());
      return {};
    case Value::Kind::kFloat64:
      if (!std::isfinite(v.AsFloat64())) {
        return Fail(fmt::format("json: unsupported value: {}", FormatShortestG(v.AsFloat64())));
      }
      out += FormatJsonNumber(v.AsFloat64());
      return {};
    case Value::Kind::kNumberText:
      if (!IsJsonNumber(v.AsString())) {
        std::string quoted;
        AppendJsonString(quoted, v.AsString());
        return Fail("json: invalid number literal " + quoted);
      }
      out += v.AsString();
      return {};
    case Value::Kind::kText:
    case Value::Kind::kBytes:
    case Value::Kind::kRendered:
      AppendJsonString(out, v.AsString());
      return {};
    case Value::Kind::kTime:
      AppendJsonString(out, FormatRFC3339(v.AsTime()));
      return {};
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        TRY(AppendExportJson(out, item));
      }
      out.push_back(']');
      return {};
    }
    case Value::Kind::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.AsMap()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, key);
        out.push_back(':');
        TRY(AppendExportJson(out, item));
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

Result<std::string_view> ConvertedText(const Value& v, std::string& scratch, bool& text) {
  // text is true for unsafe integers, times, text and bytes: the kinds that NormalizedExportValue
  // makes or keeps as text. NumberText and Rendered go out as they are with text false, so the CSV
  // formula guard leaves -1.5 and -r alone. A returned view points into scratch or into v, so it
  // is valid only until scratch changes or v goes away.
  text = false;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::string_view();
    case Value::Kind::kBool:
      return std::string_view(v.AsBool() ? "true" : "false");
    case Value::Kind::kInt:
    case Value::Kind::kUint:
      scratch.clear();
      AppendInteger(scratch, v);
      text = UnsafeInteger(v);
      return std::string_view(scratch);
    case Value::Kind::kFloat32:
      scratch = FormatShortestG(v.AsFloat32());
      return std::string_view(scratch);
    case Value::Kind::kFloat64:
      scratch = FormatShortestG(v.AsFloat64());
      return std::string_view(scratch);
    case Value::Kind::kTime:
      scratch = FormatRFC3339(v.AsTime());
      text = true;
      return std::string_view(scratch);
    case Value::Kind::kList:
    case Value::Kind::kMap:
      scratch.clear();
      TRY(AppendExportJson(scratch, v));
      return std::string_view(scratch);
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      text = true;
      return std::string_view(v.AsString());
    case Value::Kind::kNumberText:
    case Value::Kind::kRendered:
      return std::string_view(v.AsString());
  }
  return std::string_view();
}

// Unsafe integers, times and bytes become text. Every other value, including the safe integers, is
// returned unchanged.
Value NormalizedExportValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return UnsafeInteger(v) ? Value::Text(std::to_string(v.AsInt())) : v;
    case Value::Kind::kUint:
      return UnsafeInteger(v) ? Value::Text(std::to_string(v.AsUint())) : v;
    case Value::Kind::kTime:
      return Value::Text(FormatRFC3339(v.AsTime()));
    case Value::Kind::kBytes:
      return Value::Text(v.AsString());
    default:
      return v;
  }
}

Result<std::string> ExportText(const Value& v) {
  std::string scratch;
  bool text = false;
  // The view is copied into an owned string before scratch goes out of scope.
  return std::string(TRY(ConvertedText(v, scratch, text)));
}

}  // namespace tessary::database

/*
 * Converts between libpq text-format values and Value. ReadValue turns one text by its column type
 * into a typed Value and falls back to plain text when the type is unhandled or the text does not
 * parse. FillRow applies it to each column of one result row. BindText goes the other way, giving
 * the parameter text for a Value, nullopt for null and an error for lists, maps and text holding
 * NUL.
 */
#include "internal/platform/sql/postgres_values.h"

#include <cmath>
#include <optional>
#include <string>

#include "internal/base/ids.h"
#include "internal/base/timetext.h"

namespace tessary::platform::sql::postgres_values {

namespace {

// bytea in either output form: hex ("\x0aff") or escape (backslash and octal escapes), decoded
// into out; false for anything else.
bool DecodeBytea(std::string_view s, std::string& out) {
  // Hex form goes to HexDecodeTo; everything else is read as escape form, where "\\\\" is one
  // backslash and "\\101" is octal 101, byte 65.
  if (s.starts_with("\\x")) return HexDecodeTo(s.substr(2), out);
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
               s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') << 6 | (s[i + 2] - '0') << 3 | (s[i + 3] - '0')));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// The ISO output of date, timestamp and timestamptz ("2024-01-31", "2024-01-31 12:30:00.25",
// "2024-01-31 12:30:00+05:30"), read as RFC 3339. Years past 9999 or before the common era,
// infinities and zones with seconds give nullopt.
std::optional<ZonedTime> ParseIsoTime(std::string_view s, Oid type) {
  std::string text(s);
  if (type == kDateOid) {
    // A date becomes midnight UTC: "2024-01-31" is read as "2024-01-31 00:00:00Z".
    text += " 00:00:00Z";
  } else if (type == kTimestampOid) {
    text += 'Z';
  } else {
    // The zone sign must come at or after index 19, past "YYYY-MM-DD HH:MM:SS", so the date's own
    // hyphens never count. In "2024-01-31 12:30:00+05" the sign is at 19 and three characters
    // remain.
    size_t sign = text.find_last_of("+-");
    if (sign == std::string::npos || sign < 19) return std::nullopt;
    if (text.size() - sign == 3) text += ":00";  // "+05" is "+05:00"
  }
  auto t = ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  return fmt::format("{}", v);
}

}  // namespace

void ReadValue(Value& out, Oid type, std::string_view text, bool iso_dates, std::string& scratch) {
  switch (type) {
    case kBoolOid:
      if (text == "t" || text == "f") {
        out.AssignBool(text == "t");
        return;
      }
      break;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
      if (auto v = ParseNumber<int64_t>(text)) {
        // The width follows the column type: int2 is 16 bits, int4 32 and int8 64.
        out.AssignInt(*v, type == kInt2Oid ? 16 : type == kInt4Oid ? 32 : 64);
        return;
      }
      break;
    case kOidOid:
      if (auto v = ParseNumber<uint64_t>(text)) {
        // An oid is unsigned and 32 bits wide.
        out.AssignUint(*v, 32);
        return;
      }
      break;
    case kFloat4Oid:
      if (auto v = ParseNumber<float>(text)) {
        out.AssignFloat32(*v);
        return;
      }
      break;
    case kFloat8Oid:
      if (auto v = ParseNumber<double>(text)) {
        out.AssignFloat64(*v);
        return;
      }
      break;
    case kNumericOid:
      // NaN and the infinities are no decimal numbers.
      if (size_t k = text.starts_with('-'); k < text.size() && text[k] >= '0' && text[k] <= '9') {
        out.AssignString(Value::Kind::kNumberText, text);
        return;
      }
      break;
    case kByteaOid:
      if (DecodeBytea(text, scratch)) {
        out.AssignString(Value::Kind::kBytes, scratch);
        return;
      }
      break;
    case kDateOid:
    case kTimestampOid:
    case kTimestampTzOid:
      // Without ISO dates the text layout is unknown, so these values are kept as text.
      if (!iso_dates) break;
      if (auto t = ParseIsoTime(text, type)) {
        out.AssignTime(*t);
        return;
      }
      break;
    default:
      break;
  }
  // Every case that did not return, whether an unparsed text or an unhandled type, keeps the raw
  // text.
  out.AssignString(Value::Kind::kText, text);
}

void FillRow(const PGresult* res, int r, std::span<Value> row, bool iso, std::string& scratch) {
  // row must have one element per result column, because col indexes both.
  for (int col = 0; col < static_cast<int>(row.size()); ++col) {
    // Nulls are checked first because a null field's text is empty and would otherwise read as "".
    if (PQgetisnull(res, r, col)) {
      row[col].AssignNull();
    } else {
      ReadValue(row[col], PQftype(res, col),
                std::string_view(PQgetvalue(res, r, col), PQgetlength(res, r, col)), iso, scratch);
    }
  }
}

Result<std::optional<std::string>> BindText(const Value& v, size_t at) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::nullopt;
    case Value::Kind::kBool:
      return std::string(v.AsBool() ? "true" : "false");
    case Value::Kind::kInt:
      return fmt::format("{}", v.AsInt());
    case Value::Kind::kUint:
      return fmt::format("{}", v.AsUint());
    case Value::Kind::kFloat32: {
      float f = v.AsFloat32();
      // Formatting the float itself gives its shortest form, so 0.1f is sent as "0.1" and not as
      // its widened double digits.
      if (std::isnan(f) || std::isinf(f)) return FloatText(f);
      return fmt::format("{}", f);
    }
    case Value::Kind::kFloat64:
      return FloatText(v.AsFloat64());
    case Value::Kind::kText:
    case Value::Kind::kNumberText:
    case Value::Kind::kRendered:
      // Text parameters end at their first NUL; the server's text cannot hold one either.
      if (v.AsString().find('\0') != std::string::npos) {
        return Fail(Errorf("bound value {}: text holding a NUL character cannot be sent", at));
      }
      return v.AsString();
    case Value::Kind::kBytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      const std::string& b = v.AsString();
      // Bytes are sent in hex form: bytes 0x0a and 0xff become "\x0aff".
      std::string out = "\\x";
      out.reserve(2 + 2 * b.size());
      for (unsigned char c : b) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
      }
      return out;
    }
    case Value::Kind::kTime:
      return FormatRFC3339(v.AsTime());
    case Value::Kind::kList:
    case Value::Kind::kMap:
      break;
  }
  // Reached only by the list and map kinds, which break out of the switch.
  return Fail(Errorf("bound value {}: a list or map cannot be bound", at));
}

}  // namespace tessary::platform::sql::postgres_values

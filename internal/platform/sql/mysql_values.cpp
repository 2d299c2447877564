/*
 * Turns result column metadata into a conversion kind and a printed type name, reads text-protocol
 * values and binary MYSQL_TIME structs into Value, and lays out statement values as MYSQL_BIND
 * entries. ColumnsOf reads the field metadata and, through ConvOf, gives one ColumnConv per
 * column. ReadText and ReadTimeStruct then use that column's ColumnConv for each of its values.
 * BindParams fills a Params whose binds point into its own vectors, so those vectors must not be
 * resized or destroyed while the binds are in use.
 */
#include "internal/platform/sql/mysql_values.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "internal/base/timetext.h"
#include "internal/platform/sql/driver.h"

namespace tessary::platform::sql::mysql_values {

namespace {

// The integer width follows the column type, and UNSIGNED_FLAG picks kUint over kInt. For example,
// an unsigned MYSQL_TYPE_LONG gives {kUint, 32}. YEAR is read as a 16-bit integer.
ColumnConv ConvOfType(const MYSQL_FIELD& f) {
  bool is_unsigned = f.flags & UNSIGNED_FLAG;
  auto integer = [&](uint8_t bits) {
    return ColumnConv{is_unsigned ? Conv::kUint : Conv::kInt, bits};
  };
  switch (f.type) {
    case MYSQL_TYPE_NULL:
      return {Conv::kNull};
    case MYSQL_TYPE_TINY:
      return integer(8);
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
      return integer(16);
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
      return integer(32);
    case MYSQL_TYPE_LONGLONG:
      return integer(64);
    case MYSQL_TYPE_FLOAT:
      return {Conv::kFloat32};
    case MYSQL_TYPE_DOUBLE:
      return {Conv::kFloat64};
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return {Conv::kDecimal};
    case MYSQL_TYPE_BIT:
      return {Conv::kBit};
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return {Conv::kDate};
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return {Conv::kTime};
    case MYSQL_TYPE_GEOMETRY:
      return {Conv::kBytes};
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
      return {Conv::kText};
    default:
      // Every other type, such as VARCHAR, CHAR and the BLOB types, is read as bytes when its
      // charset number is the binary one, and as text otherwise.
      return {f.charsetnr == kBinaryCharset ? Conv::kBytes : Conv::kText};
  }
}

// The type name as the server's clients commonly print it ("INT", "UNSIGNED BIGINT", "VARCHAR",
// "BLOB").
std::string TypeName(const MYSQL_FIELD& f) {
  // Only the integer types break out of the switch, so that UNSIGNED can be prefixed; an unsigned
  // LONGLONG gives "UNSIGNED BIGINT". Every other type returns its name directly, and unknown
  // types give an empty name.
  bool binary = f.charsetnr == kBinaryCharset;
  std::string_view name;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      name = "TINYINT";
      break;
    case MYSQL_TYPE_SHORT:
      name = "SMALLINT";
      break;
    case MYSQL_TYPE_INT24:
      name = "MEDIUMINT";
      break;
    case MYSQL_TYPE_LONG:
      name = "INT";
      break;
    case MYSQL_TYPE_LONGLONG:
      name = "BIGINT";
      break;
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
      return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return "TIMESTAMP";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return "TIME";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    case MYSQL_TYPE_NULL:
      return "NULL";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      // The server can report ENUM and SET columns as MYSQL_TYPE_STRING with a flag, so the flags
      // are checked before the CHAR or BINARY fallback.
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return binary ? "BLOB" : "TEXT";
    default:
      return "";
  }
  if (f.flags & UNSIGNED_FLAG) return fmt::format("UNSIGNED {}", name);
  return std::string(name);
}

// BIT values arrive as big-endian bytes: "\x01\x02" gives 0x0102 = 258. When there are more than
// eight bytes, the leading ones are shifted out.
uint64_t BitsOf(std::string_view bytes) {
  uint64_t v = 0;
  for (unsigned char c : bytes) v = v << 8 | c;
  return v;
}

// A calendar wall clock read as UTC, or nullopt for zero and partial dates.
std::optional<ZonedTime> WallClock(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi,
                                   unsigned s, unsigned long micros) {
  // Year 0 covers the server's zero dates, and a fraction above 999999 cannot be microseconds;
  // both give nullopt, so callers fall back to text.
  if (y == 0 || micros > 999999) return std::nullopt;
  return FromCivil({.year = y,
                    .month = static_cast<int>(mo),
                    .day = static_cast<int>(d),
                    .hour = static_cast<int>(h),
                    .minute = static_cast<int>(mi),
                    .second = static_cast<int>(s),
                    .nanos = static_cast<int32_t>(micros * 1000)});
}

// Reads n decimal digits starting at at. A range past the end clears ok and returns 0; a non-digit
// clears ok but the loop still runs. Because ok is only ever cleared, callers chain several calls
// on one flag and check it once.
unsigned Digits(std::string_view s, size_t at, size_t n, bool& ok) {
  unsigned v = 0;
  if (at + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') ok = false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

// "2024-01-31", "2024-01-31 12:30:00" or "2024-01-31 12:30:00.123456".
std::optional<ZonedTime> ParseDateText(std::string_view s) {
  // Fixed layout: year at 0, month at 5, day at 8; for a datetime, hour at 11, minute at 14,
  // second at 17, and the fraction from 20.
  bool ok = s.size() >= 10 && s[4] == '-' && s[7] == '-';
  unsigned y = Digits(s, 0, 4, ok), mo = Digits(s, 5, 2, ok), d = Digits(s, 8, 2, ok);
  unsigned h = 0, mi = 0, sec = 0;
  unsigned long micros = 0;
  if (s.size() > 10) {
    ok = ok && s.size() >= 19 && s[10] == ' ' && s[13] == ':' && s[16] == ':';
    h = Digits(s, 11, 2, ok), mi = Digits(s, 14, 2, ok), sec = Digits(s, 17, 2, ok);
    if (ok && s.size() > 19) {
      // n is the count of fraction digits, and the result is scaled to microseconds. For
      // "2024-01-31 12:30:00.5", the size is 21, so n = 1 and 5 is multiplied by 10 five times to
      // give 500000.
      size_t n = s.size() - 20;
      ok = s[19] == '.' && n >= 1 && n <= 6;
      micros = Digits(s, 20, n, ok);
      for (size_t i = n; i < 6; ++i) micros *= 10;
    }
  }
  // Any malformed text, including a zero date, gives nullopt here, and ReadText then keeps the
  // original text.
  if (!ok) return std::nullopt;
  return WallClock(y, mo, d, h, mi, sec, micros);
}

// A clock as the server prints it: "12:30:00", with the column's fraction digits ("12:30:00.50").
std::string ClockText(unsigned h, unsigned mi, unsigned s, unsigned long micros, int decimals) {
  // {:02} is only a minimum width, so a duration of 100 hours prints as "100". The fraction is
  // micros padded to six digits and cut to decimals: micros 500000 with decimals 2 gives ".50".
  std::string out = fmt::format("{:02}:{:02}:{:02}", h, mi, s);
  if (decimals > 0) out += "." + fmt::format("{:06}", micros).substr(0, decimals);
  return out;
}

}  // namespace

ColumnConv ConvOf(const MYSQL_FIELD& f) {
  ColumnConv c = ConvOfType(f);
  // The field's decimals is capped at six, the most fraction digits ClockText can print.
  c.decimals = static_cast<uint8_t>(std::min(f.decimals, 6u));
  // A DATE column that falls back to text prints no clock.
  c.date_only = f.type == MYSQL_TYPE_DATE || f.type == MYSQL_TYPE_NEWDATE;
  return c;
}

// One value of the text protocol.
void ReadText(const ColumnConv& c, std::string_view text, Value& out) {
  // A number that fails to parse breaks out to the text fallback at the end. kDecimal stays number
  // text, so its value stays exact. kTime is a duration, not a point in time, so it is always
  // text.
  switch (c.conv) {
    case Conv::kNull:
      out = Value();
      return;
    case Conv::kInt:
      if (auto v = ParseNumber<int64_t>(text)) {
        out = Value::Int(*v, c.bits);
        return;
      }
      break;
    case Conv::kUint:
      if (auto v = ParseNumber<uint64_t>(text)) {
        out = Value::Uint(*v, c.bits);
        return;
      }
      break;
    case Conv::kFloat32:
      if (auto v = ParseNumber<float>(text)) {
        out = Value::Float32(*v);
        return;
      }
      break;
    case Conv::kFloat64:
      if (auto v = ParseNumber<double>(text)) {
        out = Value::Float64(*v);
        return;
      }
      break;
    case Conv::kDecimal:
      out.AssignString(Value::Kind::kNumberText, text);
      return;
    case Conv::kBit:
      // Every BIT value becomes a 64-bit Uint, whatever the column's declared width.
      out = Value::Uint(BitsOf(text), 64);
      return;
    case Conv::kDate:
      if (auto t = ParseDateText(text)) {
        out = Value::Time(*t);
        return;
      }
      break;
    case Conv::kBytes:
      out.AssignString(Value::Kind::kBytes, text);
      return;
    case Conv::kTime:
    case Conv::kText:
      break;
  }
  out.AssignString(Value::Kind::kText, text);
}

void ReadTimeStruct(const ColumnConv& c, const MYSQL_TIME& t, Value& out) {
  if (c.conv == Conv::kTime) {
    // A TIME value is a duration, so its days are folded into hours: day 1, hour 2 prints as
    // "26:…", with "-" in front when negative.
    unsigned hours_total = t.day * 24 + t.hour;
    out = Value::Text((t.neg ? "-" : "") +
                      ClockText(hours_total, t.minute, t.second, t.second_part, c.decimals));
    return;
  }
  // Zero dates, and dates WallClock rejects, are printed as the server prints them, e.g.
  // "0000-00-00 00:00:00".
  if (auto z = WallClock(t.year, t.month, t.day, t.hour, t.minute, t.second, t.second_part)) {
    out = Value::Time(*z);
    return;
  }
  std::string date = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
  if (!c.date_only) {
    date += " " + ClockText(t.hour, t.minute, t.second, t.second_part, c.decimals);
  }
  out = Value::Text(std::move(date));
}

// Every storage vector is sized to n before the loop and never grown inside it, so the pointers
// each bind takes stay valid. Reusing a Params reassigns everything.
Status BindParams(std::span<const Value> args, Params& p) {
  size_t n = args.size();
  p.binds.assign(n, MYSQL_BIND{});
  p.ints.assign(n, 0);
  p.doubles.assign(n, 0);
  p.floats.assign(n, 0);
  p.times.assign(n, MYSQL_TIME{});
  p.lengths.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const Value& v = args[i];
    MYSQL_BIND& b = p.binds[i];
    auto text = [&](enum_field_types type) {
      const std::string& s = v.AsString();
      b.buffer_type = type;
      b.buffer = const_cast<char*>(s.data());
      b.buffer_length = static_cast<unsigned long>(s.size());
      p.lengths[i] = b.buffer_length;
      b.length = &p.lengths[i];
    };
    switch (v.kind()) {
      case Value::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::kBool:
        // A bool is bound as a 64-bit integer, 1 or 0.
        p.ints[i] = v.AsBool() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.ints[i];
        break;
      case Value::Kind::kInt:
        p.ints[i] = v.AsInt();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.ints[i];
        break;
      case Value::Kind::kUint:
        // The unsigned bits are stored unchanged in the int64 slot, and is_unsigned tells the
        // client to read them as unsigned; UINT64_MAX is stored as -1.
        p.ints[i] = static_cast<int64_t>(v.AsUint());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.ints[i];
        b.is_unsigned = 1;
        break;
      case Value::Kind::kFloat32:
        p.floats[i] = v.AsFloat32();
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &p.floats[i];
        break;
      case Value::Kind::kFloat64:
        p.doubles[i] = v.AsFloat64();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &p.doubles[i];
        break;
      case Value::Kind::kNumberText: {
        // Exact as a DECIMAL; an exponent form is left to the server's own reading.
        bool exponent = v.AsString().find_first_of("eE") != std::string::npos;
        text(exponent ? MYSQL_TYPE_STRING : MYSQL_TYPE_NEWDECIMAL);
        break;
      }
      case Value::Kind::kText:
      case Value::Kind::kRendered:
        text(MYSQL_TYPE_STRING);
        break;
      case Value::Kind::kBytes:
        text(MYSQL_TYPE_BLOB);
        break;
      case Value::Kind::kTime: {
        const ZonedTime& z = v.AsTime();
        // Times outside years 1 to 9999 are rejected before conversion. The error counts bound
        // values from 1, and binds filled before it are left in place.
        if (!InTextRange(z)) {
          return Fail(
              Errorf("bound value {}: {} is outside the years 1 to 9999", i + 1, FormatRFC3339(z)));
        }
        const CivilTime c = LocalCivil(z);
        MYSQL_TIME& t = p.times[i];
        t.year = static_cast<unsigned>(c.year);
        t.month = static_cast<unsigned>(c.month);
        t.day = static_cast<unsigned>(c.day);
        t.hour = static_cast<unsigned>(c.hour);
        t.minute = static_cast<unsigned>(c.minute);
        t.second = static_cast<unsigned>(c.second);
        // Nanoseconds are truncated to microseconds: 1999 ns becomes 1.
        t.second_part = static_cast<unsigned long>(c.nanos / 1000);
        t.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &t;
        break;
      }
      case Value::Kind::kList:
      case Value::Kind::kMap:
        // A list or map fails the whole call; it is not bound as text.
        return Fail(Errorf("bound value {}: a list or map cannot be bound", i + 1));
    }
  }
  return {};
}

// convs is optional. When given, it is resized to the column count and filled in step with the
// returned columns, index for index.
std::vector<Column> ColumnsOf(MYSQL_RES* res, std::vector<ColumnConv>* convs) {
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<Column> out(n);
  if (convs) convs->resize(n);
  for (unsigned i = 0; i < n; ++i) {
    // The name is copied by its explicit length, without relying on a terminating NUL.
    out[i].name.assign(fields[i].name, fields[i].name_length);
    out[i].type = TypeName(fields[i]);
    // A column counts as nullable whenever NOT_NULL_FLAG is absent.
    out[i].nullable = !(fields[i].flags & NOT_NULL_FLAG);
    if (convs) (*convs)[i] = ConvOf(fields[i]);
  }
  return out;
}

}  // namespace tessary::platform::sql::mysql_values

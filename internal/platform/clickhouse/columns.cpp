/*
 * Turns the server's column type names into Type trees and reads column data in the server's
 * native block encoding into Values. ParseType builds a Type by recursive descent over the type
 * text, splitting arguments at top-level commas and unquoting literals. ReadColumn first reads the
 * prefix for the whole type tree (the LowCardinality key versions), then ReadData walks the tree:
 * fixed-width kinds are copied out in one block, while nested kinds read their offsets, null masks
 * or dictionaries, recurse into child columns and regroup the child values per row. Before any
 * values are made, ReadData charges the Reader for the memory they will take and checks that their
 * minimum bytes have arrived.
 */
#include "internal/platform/clickhouse/columns.h"

#include <algorithm>
#include <charconv>

#include "internal/base/json.h"
#include "internal/platform/clickhouse/clickhouse.h"

namespace tessary::platform::clickhouse {

namespace {

using Kind = Type::Kind;

// Strips spaces, tabs and newlines from both ends; an all-blank input becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The arguments between the outer parentheses, split at top-level commas.
std::vector<std::string_view> SplitArgs(std::string_view s) {
  // Commas inside nested parentheses or inside ', ` or " quotes don't split, and a backslash
  // inside quotes skips the next character, so "'a,b' = 1, 'c' = 2" gives two parts. An empty
  // input still yields one empty part.
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '`' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(Trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(Trim(s.substr(start)));
  return out;
}

// A quoted text with backslash escapes: the text, and the rest after it.
bool Unquote(std::string_view s, std::string& text, std::string_view& rest) {
  // A doubled quote inside the text stands for one quote, so "'it''s' = 3" yields text "it's" and
  // rest "= 3". Returns false when the input doesn't open with a single quote or never closes it.
  if (s.empty() || s.front() != '\'') return false;
  text.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      text.push_back(s[++i]);
    } else if (c == '\'') {
      if (i + 1 < s.size() && s[i + 1] == '\'') {
        text.push_back('\'');
        ++i;
        continue;
      }
      rest = Trim(s.substr(i + 1));
      return true;
    } else {
      text.push_back(c);
    }
  }
  return false;
}

// The whole text must be a decimal int: from_chars takes an optional minus but no spaces or plus
// sign, so "12x" and "" fail, as does a value out of int range.
Result<int> Number(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return Fail(Errorf("clickhouse: invalid type argument {}", s));
  }
  return v;
}

Error Unsupported(std::string_view text) {
  return Errorf("clickhouse: unsupported column type {}", text);
}

// The zone name must be a single quoted literal with nothing after it, such as 'UTC'; any leftover
// text is refused before Zone::Find looks the name up.
Result<std::shared_ptr<const Zone>> ZoneArg(std::string_view arg) {
  std::string name;
  std::string_view rest;
  if (!Unquote(arg, name, rest) || !rest.empty()) return Fail(Unsupported(arg));
  return Zone::Find(name);
}

// Storage width for Decimal(P, S) by precision: Decimal(20, 4) needs more than 18 digits, so it
// gets 128 bits.
uint8_t DecimalBits(int precision) {
  if (precision <= 9) return 32;
  if (precision <= 18) return 64;
  if (precision <= 38) return 128;
  return 255;  // 256, kept in a byte
}

// Types nested deeper than this are refused (the server's own limit is far above real use).
constexpr int kMaxTypeDepth = 64;
// The longest FixedString the server allows.
constexpr int kMaxFixedString = 0xFFFFFF;
// Decimal256 holds at most 76 digits; this also bounds the precision of Decimal(P, S).
constexpr int kMaxDecimalPrecision = 76;

// Depth counts nesting, so a deep chain such as Array(Array(...)) fails past kMaxTypeDepth rather
// than recursing without bound.
Result<Type> Parse(std::string_view text, int depth) {
  if (depth > kMaxTypeDepth) return Fail(Unsupported(text));
  text = Trim(text);
  size_t open = text.find('(');
  // For text with no parenthesis, npos makes name the whole text and args stay empty.
  std::string_view name = text.substr(0, open);
  std::vector<std::string_view> args;
  if (open != std::string_view::npos) {
    // "Array(UInt8)" passes the text between the first '(' and the final ')' to SplitArgs; text
    // whose last character isn't ')' is refused.
    if (text.back() != ')') return Fail(Unsupported(text));
    args = SplitArgs(text.substr(open + 1, text.size() - open - 2));
  }
  Type t;
  // Fills kind, bits and signedness of a type with no arguments; also used for non-integer kinds,
  // where bits give the stored width (Date is 16) or 0 for String and UUID.
  auto integer = [&](Kind k, uint8_t bits, bool is_signed) {
    t.kind = k;
    t.bits = bits;
    t.is_signed = is_signed;
    return t;
  };
  if (args.empty()) {
    if (name == "Int8") return integer(Kind::kInt, 8, true);
    if (name == "Int16") return integer(Kind::kInt, 16, true);
    if (name == "Int32") return integer(Kind::kInt, 32, true);
    if (name == "Int64") return integer(Kind::kInt, 64, true);
    if (name == "UInt8") return integer(Kind::kUint, 8, false);
    if (name == "UInt16") return integer(Kind::kUint, 16, false);
    if (name == "UInt32") return integer(Kind::kUint, 32, false);
    if (name == "UInt64") return integer(Kind::kUint, 64, false);
    if (name == "Int128") return integer(Kind::kBigInt, 128, true);
    if (name == "UInt128") return integer(Kind::kBigInt, 128, false);
    // 256 does not fit the uint8_t bits, so 255 stands for 256 here, as in DecimalBits and Width.
    if (name == "Int256") return integer(Kind::kBigInt, 255, true);
    if (name == "UInt256") return integer(Kind::kBigInt, 255, false);
    if (name == "Float32") return integer(Kind::kFloat32, 32, true);
    if (name == "Float64") return integer(Kind::kFloat64, 64, true);
    if (name == "Bool") return integer(Kind::kBool, 8, false);
    if (name == "String") return integer(Kind::kString, 0, false);
    if (name == "UUID") return integer(Kind::kUuid, 0, false);
    if (name == "Date") return integer(Kind::kDate, 16, false);
    if (name == "Date32") return integer(Kind::kDate32, 32, true);
    // A DateTime without an argument leaves zone empty, which UsesServerZone and ReadData take as
    // the server's zone.
    if (name == "DateTime") return integer(Kind::kDateTime, 32, false);
    if (name == "Nothing") return integer(Kind::kNothing, 8, false);
    return Fail(Unsupported(text));
  }
  // Each of these wraps exactly one type, parsed one level deeper.
  if (name == "Nullable" || name == "LowCardinality" || name == "Array") {
    if (args.size() != 1) return Fail(Unsupported(text));
    t.kind = name == "Nullable" ? Kind::kNullable
             : name == "Array"  ? Kind::kArray
                                : Kind::kLowCardinality;
    t.children.push_back(TRY(Parse(args[0], depth + 1)));
    return t;
  }
  if (name == "Tuple") {
    t.kind = Kind::kTuple;
    for (auto arg : args) {
      auto element = Parse(arg, depth + 1);
      // An element that fails to parse as a type is retried after its first space, so "id UInt64"
      // parses as UInt64; the first error is returned only when there is no space.
      if (!element) {
        // A named element: "name Type".
        size_t space = arg.find(' ');
        if (space == std::string_view::npos) return Fail(element.error());
        element = Parse(arg.substr(space + 1), depth + 1);
        if (!element) return Fail(element.error());
      }
      t.children.push_back(std::move(*element));
    }
    return t;
  }
  if (name == "Map") {
    if (args.size() != 2) return Fail(Unsupported(text));
    t.kind = Kind::kMap;
    t.children.push_back(TRY(Parse(args[0], depth + 1)));
    t.children.push_back(TRY(Parse(args[1], depth + 1)));
    return t;
  }
  if (name == "FixedString") {
    t.kind = Kind::kFixedString;
    // args is not empty here, so args[0] exists; exactly one argument of 1 to 0xFFFFFF bytes is
    // accepted.
    const int size = TRY(Number(args[0]));
    if (args.size() != 1 || size < 1 || size > kMaxFixedString) return Fail(Unsupported(text));
    t.size = static_cast<size_t>(size);
    return t;
  }
  if (name == "DateTime") {
    t.kind = Kind::kDateTime;
    t.bits = 32;
    if (args.size() != 1) return Fail(Unsupported(text));
    t.zone = TRY(ZoneArg(args[0]));
    return t;
  }
  // DateTime64(3) or DateTime64(3, 'UTC'): a scale of 0 to 9 digits of fractional seconds, with
  // the zone optional.
  if (name == "DateTime64") {
    t.kind = Kind::kDateTime64;
    t.scale = TRY(Number(args[0]));
    if (t.scale < 0 || t.scale > 9) return Fail(Unsupported(text));
    if (args.size() > 2) return Fail(Unsupported(text));
    if (args.size() > 1) t.zone = TRY(ZoneArg(args[1]));
    return t;
  }
  if (name == "Decimal") {
    if (args.size() != 2) return Fail(Unsupported(text));
    t.kind = Kind::kDecimal;
    // Decimal(P, S) requires 1 ≤ P ≤ 76 and 0 ≤ S ≤ P, so Decimal(10, 12) is refused.
    const int precision = TRY(Number(args[0]));
    t.scale = TRY(Number(args[1]));
    if (precision < 1 || precision > kMaxDecimalPrecision || t.scale < 0 || t.scale > precision) {
      return Fail(Unsupported(text));
    }
    t.bits = DecimalBits(precision);
    return t;
  }
  if (name == "Decimal32" || name == "Decimal64" || name == "Decimal128" || name == "Decimal256") {
    t.kind = Kind::kDecimal;
    t.bits = name == "Decimal32" ? 32 : name == "Decimal64" ? 64 : name == "Decimal128" ? 128 : 255;
    t.scale = TRY(Number(args[0]));
    // The fixed-width forms take only a scale, whose upper limit is the digit count of the width:
    // Decimal64(19) is refused, since 64 bits hold 18 digits.
    const int most = t.bits == 32 ? 9 : t.bits == 64 ? 18 : t.bits == 128 ? 38 : 76;
    if (args.size() != 1 || t.scale < 0 || t.scale > most) return Fail(Unsupported(text));
    return t;
  }
  if (name == "Enum8" || name == "Enum16") {
    t.kind = Kind::kEnum;
    t.bits = name == "Enum8" ? 8 : 16;
    for (auto arg : args) {
      std::string label;
      std::string_view rest;
      // Each argument must look like 'label' = number; a label without "=" or with a non-numeric
      // value fails the whole type.
      if (!Unquote(arg, label, rest) || rest.empty() || rest.front() != '=') {
        return Fail(Unsupported(text));
      }
      int v = TRY(Number(Trim(rest.substr(1))));
      t.names.emplace_back(static_cast<int16_t>(v), std::move(label));
    }
    // names is sorted by value (then label) so that ReadData can find a label by binary search.
    std::sort(t.names.begin(), t.names.end());
    return t;
  }
  return Fail(Unsupported(text));
}

// ---- big integers as decimal text

// Little-endian 64-bit limbs, unsigned.
std::string LimbsText(std::vector<uint64_t> limbs) {
  // Repeated long division of the limbs by 10^19, highest limb first, with a 128-bit remainder;
  // each pass yields the next 19 low digits, least significant first and padded with zeros. Those
  // padding zeros would lead after the reverse, so they are trimmed first, keeping at least one:
  // the value 5 gives "5" and 18 zeros, trimmed to "5".
  std::string digits;
  auto zero = [&] {
    return std::all_of(limbs.begin(), limbs.end(), [](uint64_t l) { return l == 0; });
  };
  // Zero needs its own answer because the division loop would not run at all.
  if (zero()) return "0";
  constexpr uint64_t kChunk = 10000000000000000000ull;  // 10^19
  while (!zero()) {
    unsigned __int128 rem = 0;
    for (size_t i = limbs.size(); i-- > 0;) {
      unsigned __int128 cur = (rem << 64) | limbs[i];
      limbs[i] = static_cast<uint64_t>(cur / kChunk);
      rem = cur % kChunk;
    }
    uint64_t r = static_cast<uint64_t>(rem);
    for (int k = 0; k < 19; ++k) {
      digits.push_back(static_cast<char>('0' + r % 10));
      r /= 10;
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The decimal text of a little-endian two's complement (or unsigned) integer of n bytes.
std::string IntegerText(std::string_view bytes, bool is_signed) {
  // bytes.size() is taken as a multiple of 8 (16 or 32 here); the bytes are copied into 64-bit
  // limbs with the lowest limb first.
  std::vector<uint64_t> limbs(bytes.size() / 8);
  std::memcpy(limbs.data(), bytes.data(), limbs.size() * 8);
  bool negative = is_signed && (limbs.back() >> 63);
  // A negative value is negated in place by inverting every limb and adding one, carrying while a
  // limb wraps to zero: a value with every bit set becomes 1 and is printed as "-1".
  if (negative) {
    bool carry = true;
    for (auto& l : limbs) {
      l = ~l;
      if (carry) carry = ++l == 0;
    }
  }
  std::string text = LimbsText(std::move(limbs));
  return negative ? "-" + text : text;
}

// The digits of a scaled integer with the point put in: scale 2 of "-5" is "-0.05".
std::string ScaledText(std::string digits, int scale) {
  // A scale of 0 or less returns the digits unchanged. Otherwise the number is left-padded to at
  // least scale + 1 digits so that a 0 stands before the point: "12345" with scale 2 is "123.45",
  // and "7" with scale 3 is "0.007".
  if (scale <= 0) return digits;
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.erase(0, 1);
  if (digits.size() <= static_cast<size_t>(scale)) {
    digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
  }
  digits.insert(digits.size() - static_cast<size_t>(scale), 1, '.');
  return negative ? "-" + digits : digits;
}

constexpr char kHex[] = "0123456789abcdef";

// A map key as the text that names it.
std::string KeyText(const Value& v) {
  // Map keys become strings: text, bytes and number text as they are, integers in decimal, null as
  // an empty string, and every other kind as its Literal form.
  switch (v.kind()) {
    case Value::Kind::kText:
    case Value::Kind::kBytes:
    case Value::Kind::kNumberText:
      return v.AsString();
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kUint:
      return std::to_string(v.AsUint());
    case Value::Kind::kNull:
      return "";
    default:
      return Literal(v);
  }
}

std::string UuidText(std::string_view b) {
  // Takes the 16 bytes as two 64-bit words and prints the first, then the second, as 16 hex digits
  // each, highest nibble first. Dashes then go in at 8, 13, 18 and 23 to make the 36-character
  // 8-4-4-4-12 form.
  uint64_t hi, lo;
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
  std::string out;
  out.reserve(36);
  for (int i = 60; i >= 0; i -= 4) out.push_back(kHex[(hi >> i) & 0xf]);
  for (int i = 60; i >= 0; i -= 4) out.push_back(kHex[(lo >> i) & 0xf]);
  out.insert(8, 1, '-');
  out.insert(13, 1, '-');
  out.insert(18, 1, '-');
  out.insert(23, 1, '-');
  return out;
}

// A time in zone; outside the years 1 to 9999 (no server writes such a value) it comes as its
// extended RFC 3339 text, never as another time.
Value TimeAt(UnixTime at, const Zone& zone) {
  // The offset is the zone's offset at that instant, so times on either side of a daylight-saving
  // change each get their own.
  const ZonedTime t{at, zone.OffsetAt(at.seconds())};
  if (!InTextRange(t)) return Value::Text(FormatRFC3339(t));
  return Value::Time(t);
}

// A day count since the epoch becomes midnight at offset 0: day 1 is 86400 seconds.
Value DayValue(int64_t days) { return Value::Time({UnixTime::FromParts(days * 86400, 0), 0}); }

// Takes all rows' bytes in one call, then copies each value out with memcpy, which needs no
// alignment of the packet bytes; make turns each raw value into a Value.
template <typename T>
Status ReadFixed(Reader& in, size_t rows, std::vector<Value>& out, auto make) {
  std::string_view data = TRY(in.Bytes(rows * sizeof(T)));
  for (size_t i = 0; i < rows; ++i) {
    T v;
    std::memcpy(&v, data.data() + i * sizeof(T), sizeof(T));
    out[i] = make(v);
  }
  return {};
}

// The part of a column's encoding written before its data: LowCardinality's key version.
Status ReadPrefix(Reader& in, const Type& t) {
  // Only LowCardinality writes a prefix of its own, a 64-bit key version that must be 1.
  // Containers pass the walk on to their children, while LowCardinality's own child is not
  // visited.
  switch (t.kind) {
    case Kind::kLowCardinality: {
      uint64_t version = TRY(in.Fixed<uint64_t>());
      if (version != 1) {
        return Fail(Errorf("clickhouse: unsupported LowCardinality key version {}", version));
      }
      return {};
    }
    case Kind::kNullable:
    case Kind::kArray:
    case Kind::kTuple:
    case Kind::kMap:
      for (const auto& c : t.children) TRY(ReadPrefix(in, c));
      return {};
    default:
      return {};
  }
}

// Declared ahead because ReadLowCardinality reads its dictionary through ReadData, which in turn
// calls ReadLowCardinality.
Status ReadData(Reader& in, const Type& t, size_t rows, const Zone& server_zone,
                std::vector<Value>& out);

// Declared ahead for MinWidth, which Width calls back for nested types.
uint64_t Width(const Type& t);

// The fewest bytes one value of the type takes on the wire (at least 1).
uint64_t MinWidth(const Type& t) { return std::max<uint64_t>(Width(t), 1); }

// Fixed kinds count their bytes, and Array, Map and DateTime64 count their 8-byte word per row.
// Nullable adds its null byte to the inner width, and a tuple sums its elements. Kinds of variable
// size count 1 as a floor. For example, Nullable(Tuple(UInt32, String)) is 1 + 4 + 1 = 6.
uint64_t Width(const Type& t) {
  switch (t.kind) {
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat32:
    case Kind::kFloat64:
    case Kind::kEnum:
    case Kind::kDate:
    case Kind::kDate32:
    case Kind::kDateTime:
      return t.bits / 8;
    case Kind::kBigInt:
    case Kind::kDecimal:
      // Decimal32's 32 bits give 4 bytes; 255 stands for 256 bits and gives 32.
      return t.bits == 255 ? 32 : t.bits / 8;
    case Kind::kFixedString:
      return t.size;
    case Kind::kUuid:
      return 16;
    case Kind::kDateTime64:
    case Kind::kArray:
    case Kind::kMap:
      return 8;
    case Kind::kNullable:
      return 1 + MinWidth(t.children[0]);
    case Kind::kTuple: {
      uint64_t sum = 0;
      for (const auto& c : t.children) sum += MinWidth(c);
      return sum;
    }
    case Kind::kBool:
    case Kind::kString:
    case Kind::kLowCardinality:
    case Kind::kNothing:
      return 1;
  }
  return 1;
}

Status ReadOffsets(Reader& in, size_t rows, std::vector<uint64_t>& offsets) {
  // Offsets are cumulative end positions of each row's items: [2, 2, 5] gives rows of 2, 0 and 3
  // items. Holds checks the count before the vector grows. Values must never decrease nor pass
  // 2^40, so offsets.back() bounds every slice taken later.
  TRY(in.Holds(rows, 8));
  offsets.resize(rows);
  if (rows == 0) return {};
  std::string_view data = TRY(in.Bytes(rows * 8));
  std::memcpy(offsets.data(), data.data(), rows * 8);
  uint64_t prev = 0;
  for (uint64_t o : offsets) {
    if (o < prev || o > (uint64_t{1} << 40)) return Fail("clickhouse: malformed array offsets");
    prev = o;
  }
  return {};
}

// Reads a column that carries its own dictionary, in this order: flags, the dictionary's size and
// values, a row count that must equal rows, then one index per row. When the inner type is
// Nullable, the dictionary is read with the non-null type and index 0 stands for null.
Status ReadLowCardinality(Reader& in, const Type& t, size_t rows, const Zone& zone,
                          std::vector<Value>& out) {
  constexpr uint64_t kHasAdditionalKeys = 1u << 9;
  const Type& inner = t.children[0];
  const bool nullable = inner.kind == Kind::kNullable;
  const Type& dict_type = nullable ? inner.children[0] : inner;
  uint64_t flags = TRY(in.Fixed<uint64_t>());
  if (!(flags & kHasAdditionalKeys)) {
    return Fail("clickhouse: LowCardinality without its own dictionary is not supported");
  }
  uint64_t keys = TRY(in.Fixed<uint64_t>());
  if (keys > (uint64_t{1} << 32)) return Fail("clickhouse: malformed LowCardinality dictionary");
  TRY(in.Holds(keys, MinWidth(dict_type)));
  std::vector<Value> dict(static_cast<size_t>(keys));
  TRY(ReadData(in, dict_type, dict.size(), zone, dict));
  uint64_t count = TRY(in.Fixed<uint64_t>());
  if (count != rows) return Fail("clickhouse: malformed LowCardinality column");
  if ((flags & 0xff) > 3) return Fail("clickhouse: malformed LowCardinality index");
  // The low byte of flags picks the index width: 0, 1, 2 and 3 give 1, 2, 4 and 8 bytes, and
  // anything larger is refused.
  const int width = 1 << (flags & 0xff);
  std::string_view data = TRY(in.Bytes(rows * static_cast<size_t>(width)));
  auto key = [&](size_t i) {
    uint64_t k = 0;
    std::memcpy(&k, data.data() + i * static_cast<size_t>(width), static_cast<size_t>(width));
    return k;
  };
  // Each row gets a copy of its entry: a long entry named by many rows is counted each time.
  uint64_t copied = 0;
  // The first pass checks indexes and totals the string bytes that copying will duplicate,
  // stopping once the sum passes kMaxPacketBytes. The total is charged before any copy is made.
  for (size_t i = 0; i < rows; ++i) {
    const uint64_t k = key(i);
    if (k >= dict.size()) return Fail("clickhouse: malformed LowCardinality index");
    const Value& v = dict[k];
    if (v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kBytes) {
      copied += v.AsString().size();
      if (copied > Reader::kMaxPacketBytes) break;
    }
  }
  TRY(in.AllotBytes(1, copied));
  for (size_t i = 0; i < rows; ++i) {
    const uint64_t k = key(i);
    // With a Nullable inner type, index 0 gives null whatever dictionary entry 0 holds.
    if (nullable && k == 0) {
      out[i] = Value();
    } else {
      out[i] = dict[k];
    }
  }
  return {};
}

// What one value of the type holds outside its Value (strings longer than fit in place, lists).
uint64_t HeapWidth(const Type& t) {
  // Estimated heap bytes per value, charged in ReadData through AllotBytes: size + 1 for a
  // FixedString longer than 15 bytes, 37 for a UUID's 36 characters plus one, 24 or 80 for a big
  // number's text, and 64 for each list or map. Other kinds count 0.
  constexpr uint64_t kInPlace = 15;
  switch (t.kind) {
    case Kind::kFixedString:
      return t.size > kInPlace ? t.size + 1 : 0;
    case Kind::kUuid:
      return 37;
    case Kind::kBigInt:
    case Kind::kDecimal:
      return t.bits > 64 ? 80 : 24;
    case Kind::kArray:
    case Kind::kTuple:
    case Kind::kMap:
      return 64;
    default:
      return 0;
  }
}

// Types whose values of a column follow one another with nothing shared: any run of them reads
// like a column of its own.
bool Flat(const Type& t) {
  // Array uses this to read a flat element type row by row straight into each row's list. Other
  // element types need the whole child column at once, since their null masks, offsets or
  // dictionaries span all of it.
  switch (t.kind) {
    case Kind::kNullable:
    case Kind::kLowCardinality:
    case Kind::kArray:
    case Kind::kTuple:
    case Kind::kMap:
      return false;
    default:
      return true;
  }
}

// Dispatches on kind; nested kinds call back into ReadData for their children, so the recursion is
// no deeper than the type tree, which Parse bounds by kMaxTypeDepth. On success out holds exactly
// rows values.
Status ReadData(Reader& in, const Type& t, size_t rows, const Zone& server_zone,
                std::vector<Value>& out) {
  // The count came from the server: the values it makes are counted against the packet's bound,
  // and must have arrived before they are made room for.
  TRY(in.Allot(rows > out.size() ? rows - out.size() : 0, sizeof(Value)));
  TRY(in.AllotBytes(rows, HeapWidth(t)));
  TRY(in.Holds(rows, MinWidth(t)));
  out.resize(rows);
  switch (t.kind) {
    case Kind::kInt:
      switch (t.bits) {
        case 8:
          return ReadFixed<int8_t>(in, rows, out, [](int8_t v) { return Value::Int(v, 8); });
        case 16:
          return ReadFixed<int16_t>(in, rows, out, [](int16_t v) { return Value::Int(v, 16); });
        case 32:
          return ReadFixed<int32_t>(in, rows, out, [](int32_t v) { return Value::Int(v, 32); });
        default:
          return ReadFixed<int64_t>(in, rows, out, [](int64_t v) { return Value::Int(v, 64); });
      }
    case Kind::kUint:
      switch (t.bits) {
        case 8:
          return ReadFixed<uint8_t>(in, rows, out, [](uint8_t v) { return Value::Uint(v, 8); });
        case 16:
          return ReadFixed<uint16_t>(in, rows, out, [](uint16_t v) { return Value::Uint(v, 16); });
        case 32:
          return ReadFixed<uint32_t>(in, rows, out, [](uint32_t v) { return Value::Uint(v, 32); });
        default:
          return ReadFixed<uint64_t>(in, rows, out, [](uint64_t v) { return Value::Uint(v, 64); });
      }
    case Kind::kBool:
      return ReadFixed<uint8_t>(in, rows, out, [](uint8_t v) { return Value::Bool(v != 0); });
    case Kind::kFloat32:
      return ReadFixed<float>(in, rows, out, [](float v) { return Value::Float32(v); });
    case Kind::kFloat64:
      return ReadFixed<double>(in, rows, out, [](double v) { return Value::Float64(v); });
    case Kind::kBigInt:
    case Kind::kDecimal: {
      // Decimal32 and Decimal64 fit in int64 and print with to_string, a 4-byte value widening
      // with its sign, while wider values go through IntegerText. Decimals are always signed. For
      // example, Decimal(9, 2) with a raw 12345 gives "123.45".
      const size_t width = t.bits == 255 ? 32 : t.bits / 8;
      std::string_view data = TRY(in.Bytes(rows * width));
      const bool is_signed = t.kind == Kind::kDecimal || t.is_signed;
      for (size_t i = 0; i < rows; ++i) {
        std::string_view b = data.substr(i * width, width);
        std::string digits;
        if (width <= 8) {
          int64_t v = 0;
          if (width == 4) {
            int32_t v32;
            std::memcpy(&v32, b.data(), 4);
            v = v32;
          } else {
            std::memcpy(&v, b.data(), 8);
          }
          digits = std::to_string(v);
        } else {
          digits = IntegerText(b, is_signed);
        }
        // The scale comes from the type; ScaledText leaves the digits as they are when it is 0 or
        // below.
        out[i] = Value::NumberText(ScaledText(std::move(digits), t.scale));
      }
      return {};
    }
    case Kind::kString:
      for (size_t i = 0; i < rows; ++i) {
        // Bytes that are not UTF-8 stay bytes, so that they are shown, matched and written back
        // as they are stored.
        std::string_view value = TRY(in.StringView());
        out[i].AssignString(IsValidUtf8(value) ? Value::Kind::kText : Value::Kind::kBytes, value);
      }
      return {};
    case Kind::kFixedString: {
      std::string_view data = TRY(in.Bytes(rows * t.size));
      for (size_t i = 0; i < rows; ++i) {
        // Text where the bytes read as UTF-8 (the padding NULs kept), bytes otherwise.
        std::string_view value = data.substr(i * t.size, t.size);
        out[i].AssignString(IsValidUtf8(value) ? Value::Kind::kText : Value::Kind::kBytes, value);
      }
      return {};
    }
    case Kind::kUuid: {
      std::string_view data = TRY(in.Bytes(rows * 16));
      // Each UUID becomes its 36-character text.
      for (size_t i = 0; i < rows; ++i) out[i] = Value::Text(UuidText(data.substr(i * 16, 16)));
      return {};
    }
    case Kind::kDate:
      return ReadFixed<uint16_t>(in, rows, out, [](uint16_t d) { return DayValue(d); });
    case Kind::kDate32:
      return ReadFixed<int32_t>(in, rows, out, [](int32_t d) { return DayValue(d); });
    case Kind::kDateTime: {
      // A DateTime without its own zone uses the server zone the caller passes in.
      const Zone& zone = t.zone ? *t.zone : server_zone;
      return ReadFixed<uint32_t>(
          in, rows, out, [&](uint32_t s) { return TimeAt(UnixTime::FromParts(s, 0), zone); });
    }
    case Kind::kDateTime64: {
      const Zone& zone = t.zone ? *t.zone : server_zone;
      // unit is 10^scale ticks per second, so scale 3 with 1500 ticks is 1.5 seconds.
      int64_t unit = 1;
      for (int i = 0; i < t.scale; ++i) unit *= 10;
      return ReadFixed<int64_t>(in, rows, out, [&](int64_t ticks) {
        return TimeAt(UnixTime::FromCount(ticks, unit), zone);
      });
    }
    case Kind::kEnum: {
      // Binary search in the sorted names; a value with no label is shown as its number, so 7 read
      // for Enum8('a' = 1) gives "7".
      auto name_of = [&](int16_t v) {
        auto it = std::lower_bound(t.names.begin(), t.names.end(),
                                   std::pair<int16_t, std::string>(v, ""));
        if (it != t.names.end() && it->first == v) return Value::Text(it->second);
        return Value::Text(std::to_string(v));
      };
      if (t.bits == 8) {
        return ReadFixed<int8_t>(in, rows, out, [&](int8_t v) { return name_of(v); });
      }
      return ReadFixed<int16_t>(in, rows, out, [&](int16_t v) { return name_of(v); });
    }
    case Kind::kNullable: {
      // One byte per row, where nonzero means null. The inner column is read for every row, nulls
      // included, and those rows are then overwritten with null Values.
      std::string_view nulls_view = TRY(in.Bytes(rows));
      std::string nulls(nulls_view);
      TRY(ReadData(in, t.children[0], rows, server_zone, out));
      for (size_t i = 0; i < rows; ++i) {
        if (nulls[i]) out[i] = Value();
      }
      return {};
    }
    case Kind::kLowCardinality:
      return ReadLowCardinality(in, t, rows, server_zone, out);
    case Kind::kArray: {
      std::vector<uint64_t> offsets;
      TRY(ReadOffsets(in, rows, offsets));
      // total is the last cumulative offset, the item count of the whole column, or 0 when there
      // are no rows.
      const size_t total = rows ? static_cast<size_t>(offsets.back()) : 0;
      if (Flat(t.children[0])) {
        // Read straight into each row's list: the values are made once, never moved.
        uint64_t start = 0;
        std::vector<Value> items;
        for (size_t i = 0; i < rows; ++i) {
          items.clear();
          // Each row reads offsets[i] - start items, so offsets [2, 5] read 2 items, then 3.
          TRY(ReadData(in, t.children[0], static_cast<size_t>(offsets[i] - start), server_zone,
                       items));
          out[i] = Value::List(std::move(items));
          start = offsets[i];
        }
        return {};
      }
      std::vector<Value> items;
      // The elements are read as one column, and each row's slice from start to offsets[i] is
      // moved into its list; the AllotBytes call counts the new list storage those moves fill.
      TRY(ReadData(in, t.children[0], total, server_zone, items));
      TRY(in.AllotBytes(total, sizeof(Value)));  // moved into the rows' lists
      uint64_t start = 0;
      for (size_t i = 0; i < rows; ++i) {
        out[i] = Value::List(ValueList(std::make_move_iterator(items.begin() + start),
                                       std::make_move_iterator(items.begin() + offsets[i])));
        start = offsets[i];
      }
      return {};
    }
    case Kind::kTuple: {
      // Each element type is a column of rows values of its own, read in order. Row i's tuple is
      // then built by moving out the i-th value of each.
      std::vector<std::vector<Value>> elements(t.children.size());
      for (size_t k = 0; k < t.children.size(); ++k) {
        TRY(ReadData(in, t.children[k], rows, server_zone, elements[k]));
      }
      TRY(in.AllotBytes(rows, t.children.size() * sizeof(Value)));  // moved into the tuples
      for (size_t i = 0; i < rows; ++i) {
        ValueList tuple;
        tuple.reserve(elements.size());
        for (auto& e : elements) tuple.push_back(std::move(e[i]));
        out[i] = Value::List(std::move(tuple));
      }
      return {};
    }
    case Kind::kMap: {
      std::vector<uint64_t> offsets;
      TRY(ReadOffsets(in, rows, offsets));
      size_t total = rows ? static_cast<size_t>(offsets.back()) : 0;
      std::vector<Value> keys, values;
      // Keys for all rows come as one column, then values as another; both are total long, and row
      // i owns entries start to offsets[i].
      TRY(ReadData(in, t.children[0], total, server_zone, keys));
      TRY(ReadData(in, t.children[1], total, server_zone, values));
      // Each entry becomes a node of its row's map: its key's text and the value moved in.
      TRY(in.AllotBytes(total, sizeof(ValueMap::value_type) + 32));
      uint64_t start = 0;
      for (size_t i = 0; i < rows; ++i) {
        ValueMap m;
        for (uint64_t k = start; k < offsets[i]; ++k) {
          // A key repeated within a row keeps its last value, as insert_or_assign replaces the
          // earlier one.
          m.insert_or_assign(KeyText(keys[k]), std::move(values[k]));
        }
        out[i] = Value::Map(std::move(m));
        start = offsets[i];
      }
      return {};
    }
    case Kind::kNothing:
      // Nothing takes one byte per row, and every row reads as null.
      TRY(in.Bytes(rows));
      for (size_t i = 0; i < rows; ++i) out[i] = Value();
      return {};
  }
  return {};
}

}  // namespace

// Top-level parse starting at depth 0.
Result<Type> ParseType(std::string_view text) { return Parse(text, 0); }

bool UsesServerZone(const Type& type) {
  // True when any DateTime or DateTime64 in the tree, at any depth, has no zone of its own and so
  // reads in the server's zone.
  if ((type.kind == Kind::kDateTime || type.kind == Kind::kDateTime64) && !type.zone) return true;
  return std::any_of(type.children.begin(), type.children.end(), UsesServerZone);
}

Status ReadColumn(Reader& in, const Type& type, size_t rows, const Zone& server_zone,
                  std::vector<Value>& out) {
  // The prefixes for the whole tree come before any data, so ReadPrefix must finish before
  // ReadData starts.
  TRY(ReadPrefix(in, type));
  return ReadData(in, type, rows, server_zone, out);
}

}  // namespace tessary::platform::clickhouse

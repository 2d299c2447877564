/*
 * Converts row values to their wire JSON and back. WireValue turns integers outside ±(2^53−1) and
 * all times into text. ValueToJson and RowToJson build JSON values, while AppendValueJson and
 * AppendRowJson write the same bytes straight into a string; AppendRowJson first tries a fast
 * writer for plain rows and falls back to the general one. ValueFromJson reverses the mapping,
 * turning a lone $tessaryBytes object back into bytes, and ReadFieldJson uses it for Row fields of
 * records.
 */
#include "internal/driver/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/base/ids.h"

namespace tessary::driver {

namespace {

// 2^53−1 is 9007199254740991, the largest integer a double holds exactly together with every
// smaller one; the range is symmetric, so -9007199254740992 also goes out as text.
constexpr int64_t kMaxSafeInteger = (int64_t{1} << 53) - 1;
constexpr std::string_view kBytesKey = "$tessaryBytes";

// NaN and the infinities have no JSON number, so they cross as their text.
template <typename F>
const char* NonFiniteText(F f) {
  // Returning nullptr for finite values lets callers test for the text and use it in a single if.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-Infinity" : "Infinity";
  return nullptr;
}

template <typename F>
OrderedJson FloatJson(F f) {
  if (const char* text = NonFiniteText(f)) return text;
  // Widened to double, 0.1f would print as 0.10000000149011612, so float32 is formatted in its own
  // shortest form and kept as number text.
  if constexpr (std::is_same_v<F, float>) {
    return MakeNumberText(FormatJsonNumber(f));
  } else {
    return f;
  }
}

template <typename F>
void AppendFloatJson(std::string& out, F f) {
  if (const char* text = NonFiniteText(f)) return AppendJsonString(out, text);
  AppendJsonNumber(out, f);
}

// An integer that JSON numbers carry exactly; the wire writes others as text.
bool SafeInteger(const Value& v) {
  // Any kind other than int is read as unsigned; callers pass only the two integer kinds.
  if (v.kind() == Value::Kind::kInt) {
    return v.AsInt() <= kMaxSafeInteger && v.AsInt() >= -kMaxSafeInteger;
  }
  return v.AsUint() <= static_cast<uint64_t>(kMaxSafeInteger);
}

// An integer value's wire form written at t (at most kIntegerMost bytes): its digits, as a
// string when JSON numbers cannot carry it exactly (digits need no escaping); its end.
constexpr std::size_t kIntegerMost = 22;  // a sign, 20 digits or two quotes
char* WriteIntegerJson(char* t, const Value& v) {
  const bool quoted = !SafeInteger(v);
  // For example, 9007199254740992 is written with quotes and 42 without. The 20-byte limit fits
  // the longest int64, "-9223372036854775808", and the longest uint64.
  if (quoted) *t++ = '"';
  t = v.kind() == Value::Kind::kInt ? std::to_chars(t, t + 20, v.AsInt()).ptr
                                    : std::to_chars(t, t + 20, v.AsUint()).ptr;
  if (quoted) *t++ = '"';
  return t;
}

}  // namespace

Value WireValue(Value v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return SafeInteger(v) ? v : Value::Text(std::to_string(v.AsInt()));
    case Value::Kind::kUint:
      return SafeInteger(v) ? v : Value::Text(std::to_string(v.AsUint()));
    case Value::Kind::kTime:
      return Value::Text(FormatRFC3339(v.AsTime()));
    default:
      return v;
  }
}

OrderedJson ValueToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return v.AsBool();
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    // Going through WireValue keeps one rule for both writers: the kind of its result picks number
    // or string.
    case Value::Kind::kTime: {
      const Value wire = WireValue(v);
      if (wire.kind() == Value::Kind::kInt) return wire.AsInt();
      if (wire.kind() == Value::Kind::kUint) return wire.AsUint();
      return wire.AsString();
    }
    case Value::Kind::kFloat32:
      return FloatJson(v.AsFloat32());
    case Value::Kind::kFloat64:
      return FloatJson(v.AsFloat64());
    // Bytes are wrapped in an object so they are not mistaken for text; BytesFromJson recognises
    // the same shape.
    case Value::Kind::kBytes: {
      OrderedJson out = OrderedJson::object();
      out[kBytesKey] = HexEncode(v.AsString());
      return out;
    }
    case Value::Kind::kText:
    case Value::Kind::kRendered:
      return v.AsString();
    case Value::Kind::kNumberText:
      // Number text keeps its digits through MakeNumberText instead of being parsed into a double.
      return MakeNumberText(v.AsString());
    case Value::Kind::kList: {
      OrderedJson out = OrderedJson::array();
      for (const auto& item : v.AsList()) out.push_back(ValueToJson(item));
      return out;
    }
    case Value::Kind::kMap: {
      OrderedJson out = OrderedJson::object();
      for (const auto& [key, item] : v.AsMap()) out[key] = ValueToJson(item);
      return out;
    }
  }
  return nullptr;
}

OrderedJson RowToJson(const Row& row) {
  OrderedJson out = OrderedJson::array();
  // A null row is an empty list, matching the "[]" that AppendRowJson writes.
  if (!row) return out;
  out.get_ref<OrderedJson::array_t&>().reserve(row->size());
  for (const auto& v : *row) out.push_back(ValueToJson(v));
  return out;
}

OrderedJson ResultJsonWithRowTexts(const Result& r) {
  // The head copies every field except rows, so ToJson writes an empty "rows" and no cell is
  // converted twice; assigning "rows" later replaces that value in place, which keeps the declared
  // key order.
  Result head{.columns = r.columns,
              .total = r.total,
              .has_more = r.has_more,
              .duration = r.duration,
              .affected = r.affected};
  OrderedJson out = head.ToJson();
  std::string text = "[";
  for (const auto& row : r.rows) {
    // A size of 1 means only "[" has been written, so no comma goes before the first row.
    if (text.size() > 1) text += ',';
    AppendRowJson(text, row);
  }
  text += ']';
  out["rows"] = MakeJsonText(text);
  return out;
}

void AppendValueJson(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.append("null", 4);
      return;
    case Value::Kind::kBool:
      if (v.AsBool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Value::Kind::kInt:
    case Value::Kind::kUint: {
      char text[kIntegerMost];
      // The stack buffer of kIntegerMost bytes holds any integer along with its quotes.
      out.append(text, static_cast<std::size_t>(WriteIntegerJson(text, v) - text));
      return;
    }
    case Value::Kind::kTime:
      return AppendJsonString(out, WireValue(v).AsString());
    case Value::Kind::kFloat32:
      return AppendFloatJson(out, v.AsFloat32());
    case Value::Kind::kFloat64:
      return AppendFloatJson(out, v.AsFloat64());
    case Value::Kind::kBytes:
      out += '{';
      AppendJsonString(out, kBytesKey);
      out += ':';
      AppendJsonString(out, HexEncode(v.AsString()));
      out += '}';
      return;
    case Value::Kind::kText:
    case Value::Kind::kRendered:
      return AppendJsonString(out, v.AsString());
    case Value::Kind::kNumberText:
      out += v.AsString();
      return;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& item : v.AsList()) {
        if (!first) out += ',';
        first = false;
        AppendValueJson(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.AsMap()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, key);
        out += ':';
        AppendValueJson(out, item);
      }
      out += '}';
      return;
    }
  }
  // This is the fallback for a kind outside the cases above, matching ValueToJson's null.
  out += "null";
}

namespace {

// A row of the usual values (null, booleans, integers, short decimals, text with nothing to
// escape) written straight into out's spare room, the bytes AppendValueJson gives; false, with
// out as it was, when a value needs the general writer.
bool AppendPlainRowJson(std::string& out, const ValueList& row) {
  // Room for the row at its longest: brackets, separators, any number, texts with their quotes.
  std::size_t most = 2;
  // A text counts its length plus two quotes, every other value is budgeted at kShortDecimalMost,
  // and each value adds one byte for its comma.
  for (const Value& v : row) {
    const bool text = v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kRendered;
    most += 1 + (text ? v.AsString().size() + 2 : kShortDecimalMost);
  }
  const std::size_t from = out.size();
  bool plain = false;
  // resize_and_overwrite grows out without zero-filling, and the callback's return value becomes
  // the final length. Returning from therefore truncates out back to its old content.
  out.resize_and_overwrite(from + most, [&](char* base, std::size_t) -> std::size_t {
    char* t = base + from;
    *t++ = '[';
    for (const Value& v : row) {
      // Anything written after "[" means a value came before, so a comma is due.
      if (t != base + from + 1) *t++ = ',';
      switch (v.kind()) {
        case Value::Kind::kNull:
          t = std::copy_n("null", 4, t);
          break;
        case Value::Kind::kBool:
          t = v.AsBool() ? std::copy_n("true", 4, t) : std::copy_n("false", 5, t);
          break;
        case Value::Kind::kInt:
        case Value::Kind::kUint:
          t = WriteIntegerJson(t, v);
          break;
        case Value::Kind::kFloat64: {
          const double d = v.AsFloat64();
          // Zero is written directly, keeping the sign of -0.0 as "-0".
          if (d == 0) {
            t = std::signbit(d) ? std::copy_n("-0", 2, t) : std::copy_n("0", 1, t);
            break;
          }
          // A null result means the number has no short decimal form, so the whole row goes to the
          // general writer.
          t = WriteJsonShortDecimal(t, d);
          if (!t) return from;
          break;
        }
        case Value::Kind::kText:
        case Value::Kind::kRendered:
          t = WritePlainJsonText(t, v.AsString());
          // A null result means the text needs escaping.
          if (!t) return from;
          break;
        // Float32, times, bytes, number text, lists and maps all need the general writer.
        default:
          return from;
      }
    }
    *t++ = ']';
    // This is set only after the closing bracket, so every early return leaves it false.
    plain = true;
    return static_cast<std::size_t>(t - base);
  });
  return plain;
}

}  // namespace

void AppendRowJson(std::string& out, const Row& row) {
  // When the fast path declines, out is as it was, so the general writer starts the row afresh; a
  // null row becomes "[]".
  if (row && AppendPlainRowJson(out, *row)) return;
  out += '[';
  if (row) {
    bool first = true;
    for (const auto& v : *row) {
      if (!first) out += ',';
      first = false;
      AppendValueJson(out, v);
    }
  }
  out += ']';
}

std::optional<std::string> BytesFromJson(const OrderedJson& j) {
  // Only an object with exactly one key counts as bytes, so {"$tessaryBytes":"ff","x":1} stays a
  // map.
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  auto it = j.find(kBytesKey);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return HexDecode(it->get_ref<const std::string&>());
}

Value ValueFromJson(const OrderedJson& j) {
  // Number text and the bytes object are checked before the type switch, so they take precedence
  // over the plain number and object cases.
  if (IsNumberText(j)) return Value::NumberText(NumberText(j));
  if (auto bytes = BytesFromJson(j)) return Value::Bytes(std::move(*bytes));
  switch (j.type()) {
    case nlohmann::detail::value_t::boolean:
      return Value::Bool(j.get<bool>());
    case nlohmann::detail::value_t::number_integer:
      return Value::Int(j.get<int64_t>());
    case nlohmann::detail::value_t::number_unsigned:
      return Value::Uint(j.get<uint64_t>());
    case nlohmann::detail::value_t::number_float:
      return Value::Float64(j.get<double>());
    case nlohmann::detail::value_t::string:
      return Value::Text(j.get<std::string>());
    case nlohmann::detail::value_t::array: {
      ValueList items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(ValueFromJson(item));
      return Value::List(std::move(items));
    }
    case nlohmann::detail::value_t::object: {
      ValueMap items;
      for (auto it = j.begin(); it != j.end(); ++it) items[it.key()] = ValueFromJson(it.value());
      return Value::Map(std::move(items));
    }
    default:
      // JSON null, and any type not listed above, becomes a null value.
      return Value::Null();
  }
}

}  // namespace tessary::driver

namespace tessary {

OrderedJson FieldJson(const Row& row) { return driver::RowToJson(row); }

void ReadFieldJson(JsonFields& fields, std::string_view key, const OrderedJson& j, Row& row) {
  // On a non-list the kind error is recorded and row keeps its old value.
  if (!j.is_array()) return fields.KindError(key, "array of rows");
  ValueList values;
  values.reserve(j.size());
  for (const auto& cell : j) values.push_back(driver::ValueFromJson(cell));
  row = std::make_shared<const ValueList>(std::move(values));
}

}  // namespace tessary

#include "internal/driver/records.h"

#include <cmath>

namespace tessary::driver {

namespace {

constexpr int64_t kMaxSafeInteger = (int64_t{1} << 53) - 1;

}  // namespace

Value WireValue(Value v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      if (v.AsInt() > kMaxSafeInteger || v.AsInt() < -kMaxSafeInteger) {
        return Value::Text(std::to_string(v.AsInt()));
      }
      return v;
    case Value::Kind::kUint:
      if (v.AsUint() > static_cast<uint64_t>(kMaxSafeInteger)) {
        return Value::Text(std::to_string(v.AsUint()));
      }
      return v;
    case Value::Kind::kTime:
      return Value::Text(FormatRFC3339(v.AsTime()));
    case Value::Kind::kBytes:
      return Value::Text(v.AsString());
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
    case Value::Kind::kTime:
    case Value::Kind::kBytes: {
      const Value wire = WireValue(v);
      if (wire.kind() == Value::Kind::kInt) return wire.AsInt();
      if (wire.kind() == Value::Kind::kUint) return wire.AsUint();
      return wire.AsString();
    }
    case Value::Kind::kFloat32: {
      float f = v.AsFloat32();
      if (!std::isfinite(f)) return nullptr;
      return MakeNumberText(FormatJsonNumber(f));
    }
    case Value::Kind::kFloat64:
      return v.AsFloat64();
    case Value::Kind::kText:
    case Value::Kind::kRendered:
      return v.AsString();
    case Value::Kind::kNumberText:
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
  if (!row) return out;
  for (const auto& v : *row) out.push_back(ValueToJson(v));
  return out;
}

Value ValueFromJson(const OrderedJson& j) {
  if (IsNumberText(j)) return Value::NumberText(NumberText(j));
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
      return Value::Null();
  }
}

}  // namespace tessary::driver

namespace tessary {

OrderedJson FieldJson(const Row& row) { return driver::RowToJson(row); }

void ReadFieldJson(JsonFields& fields, std::string_view key, const OrderedJson& j, Row& row) {
  if (!j.is_array()) return fields.KindError(key, "array of rows");
  ValueList values;
  values.reserve(j.size());
  for (const auto& cell : j) values.push_back(driver::ValueFromJson(cell));
  row = std::make_shared<const ValueList>(std::move(values));
}

}  // namespace tessary

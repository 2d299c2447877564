// The row value shared by every layer: SQL client rows, streaming, exports and the stash.
// It keeps integer width and signedness, float32 vs float64, text vs bytes vs number text,
// times with their zone, and nested document values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/timetext.h"

namespace tessary {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;  // keys sorted by their bytes

class Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kInt,   // signed integer; bits() is 8, 16, 32, 64 or 0 for the platform word size
    kUint,  // unsigned integer; bits() as above
    kFloat32,
    kFloat64,
    kText,
    kBytes,
    kNumberText,  // an exact decimal number carried as its text
    kTime,
    kList,
    kMap,
    kRendered,  // an engine-specific value that renders itself as text
  };

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b) { return Value(Kind::kBool, b); }
  static Value Int(int64_t v, uint8_t bits = 64) { return Value(Kind::kInt, v, bits); }
  static Value Uint(uint64_t v, uint8_t bits = 64) { return Value(Kind::kUint, v, bits); }
  static Value Float32(float v) { return Value(Kind::kFloat32, v); }
  static Value Float64(double v) { return Value(Kind::kFloat64, v); }
  static Value Text(std::string s) { return Value(Kind::kText, std::move(s)); }
  static Value Bytes(std::string s) { return Value(Kind::kBytes, std::move(s)); }
  // Text whose bytes are not UTF-8, kept as bytes but apart from a blob: an engine whose values
  // carry their own storage class (SQLite) writes it back as text.
  static Value TextBytes(std::string s) { return Value(Kind::kBytes, std::move(s), kTextBytes); }
  static Value NumberText(std::string s) { return Value(Kind::kNumberText, std::move(s)); }
  static Value Rendered(std::string s) { return Value(Kind::kRendered, std::move(s)); }
  static Value Time(ZonedTime t) { return Value(Kind::kTime, t); }
  static Value List(ValueList l) {
    return Value(Kind::kList, std::make_shared<const ValueList>(std::move(l)));
  }
  static Value Map(ValueMap m) {
    return Value(Kind::kMap, std::make_shared<const MapEntries>(MapEntries{std::move(m), {}}));
  }
  // A map whose engine keeps and compares its keys in the order stored (order: every key once).
  static Value Map(ValueMap m, std::vector<std::string> order) {
    return Value(Kind::kMap,
                 std::make_shared<const MapEntries>(MapEntries{std::move(m), std::move(order)}));
  }

  Kind kind() const { return kind_; }
  uint8_t bits() const { return bits_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  // Bytes of text that is not UTF-8 (TextBytes), as apart from a blob.
  bool IsTextBytes() const { return kind_ == Kind::kBytes && bits_ == kTextBytes; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  float AsFloat32() const { return std::get<float>(v_); }
  double AsFloat64() const { return std::get<double>(v_); }
  // Text, bytes, number text and rendered text.
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const ZonedTime& AsTime() const { return std::get<ZonedTime>(v_); }
  const ValueList& AsList() const { return *std::get<std::shared_ptr<const ValueList>>(v_); }
  const ValueMap& AsMap() const { return std::get<std::shared_ptr<const MapEntries>>(v_)->map; }
  // The keys in their stored order, or none where the order is that of the map.
  const std::vector<std::string>* KeyOrder() const {
    const auto& order = std::get<std::shared_ptr<const MapEntries>>(v_)->order;
    return order.empty() ? nullptr : &order;
  }

  // Makes this a text, bytes, number-text or rendered value holding s, reusing the string
  // storage it already has: a row list refilled row after row then allocates nothing.
  void AssignString(Kind kind, std::string_view s) {
    if (auto* str = std::get_if<std::string>(&v_)) {
      str->assign(s);
    } else {
      v_ = std::string(s);
    }
    kind_ = kind;
    bits_ = 0;
  }
  void AssignTextBytes(std::string_view s) {
    AssignString(Kind::kBytes, s);
    bits_ = kTextBytes;
  }

  // The same for the scalar kinds: a value that already holds the kind is overwritten in place,
  // with no temporary made and none destroyed.
  void AssignNull() {
    if (v_.index() != 0) v_.emplace<std::monostate>();
    kind_ = Kind::kNull;
    bits_ = 0;
  }
  void AssignBool(bool b) { Put(Kind::kBool, b, 0); }
  void AssignInt(int64_t v, uint8_t bits = 64) { Put(Kind::kInt, v, bits); }
  void AssignUint(uint64_t v, uint8_t bits = 64) { Put(Kind::kUint, v, bits); }
  void AssignFloat32(float v) { Put(Kind::kFloat32, v, 0); }
  void AssignFloat64(double v) { Put(Kind::kFloat64, v, 0); }
  void AssignTime(const ZonedTime& t) { Put(Kind::kTime, t, 0); }

  bool operator==(const Value& o) const;

 private:
  static constexpr uint8_t kTextBytes = 1;  // bits() of TextBytes
  struct MapEntries {
    ValueMap map;
    std::vector<std::string> order;
  };
  using Storage =
      std::variant<std::monostate, bool, int64_t, uint64_t, float, double, std::string, ZonedTime,
                   std::shared_ptr<const ValueList>, std::shared_ptr<const MapEntries>>;
  template <typename T>
  Value(Kind k, T v, uint8_t bits = 0) : v_(std::move(v)), kind_(k), bits_(bits) {}

  template <typename T>
  void Put(Kind k, const T& v, uint8_t bits) {
    if (auto* p = std::get_if<T>(&v_)) {
      *p = v;
    } else {
      v_.template emplace<T>(v);
    }
    kind_ = k;
    bits_ = bits;
  }

  Storage v_;
  Kind kind_ = Kind::kNull;
  uint8_t bits_ = 0;
};

// A row is made once and then shared read-only (a poll copies the pointer, not the values).
using Row = std::shared_ptr<const ValueList>;

}  // namespace tessary

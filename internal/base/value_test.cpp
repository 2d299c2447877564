/*
 * Checks that each in-place Assign method leaves a value equal to the one its factory makes,
 * whatever kind, width or storage the value held before.
 */
#include "internal/base/value.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessary {
namespace {

// A value refilled in place ends up equal to the one made afresh, whatever it held before.
TEST(Value, AssignedInPlaceEqualsTheValueMadeAfresh) {
  const ZonedTime noon{UnixNanos(std::chrono::seconds(1'700'000'000)), 0};
  // The starting values hold different stored alternatives, so each assign meets both the
  // overwrite-in-place branch and the replacing one; the long text is a heap string that a scalar
  // must replace.
  const Value before[] = {Value(),
                          Value::Int(-5, 16),
                          Value::Uint(7, 32),
                          Value::Float64(0.25),
                          Value::Text("a string long enough to live on the heap"),
                          Value::Time(noon),
                          Value::List({Value::Int(1)})};
  struct Case {
    const char* name;
    Value want;
    std::function<void(Value&)> assign;
  };
  const Case cases[] = {
      {"null", Value(), [](Value& v) { v.AssignNull(); }},
      {"bool", Value::Bool(true), [](Value& v) { v.AssignBool(true); }},
      {"int8", Value::Int(-8, 8), [](Value& v) { v.AssignInt(-8, 8); }},
      {"int64", Value::Int(INT64_MIN), [](Value& v) { v.AssignInt(INT64_MIN); }},
      {"uint16", Value::Uint(65535, 16), [](Value& v) { v.AssignUint(65535, 16); }},
      {"float32", Value::Float32(1.5f), [](Value& v) { v.AssignFloat32(1.5f); }},
      {"float64", Value::Float64(-2.5), [](Value& v) { v.AssignFloat64(-2.5); }},
      {"time", Value::Time(noon), [&](Value& v) { v.AssignTime(noon); }},
      {"text", Value::Text("x"), [](Value& v) { v.AssignString(Value::Kind::kText, "x"); }},
      {"bytes", Value::Bytes(std::string("\x00\x01", 2)),
       [](Value& v) { v.AssignString(Value::Kind::kBytes, std::string_view("\x00\x01", 2)); }},
  };
  // Seven starting values under ten cases give seventy checks.
  for (const auto& c : cases) {
    for (const auto& old : before) {
      SCOPED_TRACE(c.name);
      // A copy, so every case starts from the untouched value and the array stays const.
      Value v = old;
      c.assign(v);
      EXPECT_EQ(v, c.want);  // kind, width and stored alternative alike
    }
  }
}

}  // namespace
}  // namespace tessary

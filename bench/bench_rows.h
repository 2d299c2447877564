// Shared by the stream benchmarks: reads every value of a row the way an export would, so the
// compiler cannot drop the conversion work.
#pragma once

#include <cstdint>

#include "internal/base/value.h"

namespace tessary::bench {

inline int64_t Touch(const ValueList& row) {
  int64_t sum = 0;
  for (const Value& v : row) {
    switch (v.kind()) {
      case Value::Kind::kInt:
        sum += v.AsInt();
        break;
      case Value::Kind::kUint:
        sum += static_cast<int64_t>(v.AsUint());
        break;
      case Value::Kind::kFloat64:
        sum += static_cast<int64_t>(v.AsFloat64());
        break;
      case Value::Kind::kText:
      case Value::Kind::kNumberText:
        sum += static_cast<int64_t>(v.AsString().size());
        break;
      case Value::Kind::kTime:
        sum += v.AsTime().instant.nanos() & 1;
        break;
      default:
        ++sum;
        break;
    }
  }
  return sum;
}

}  // namespace tessary::bench

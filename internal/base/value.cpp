/*
 * Values are equal only with the same kind and bits, so TextBytes never equals a blob; lists
 * compare elementwise, maps by entries and key order, the rest by stored alternative.
 */
#include "internal/base/value.h"

namespace tessary {

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_ || bits_ != o.bits_) return false;
  switch (kind_) {
    case Kind::kList:
      return AsList() == o.AsList();
    case Kind::kMap:
      return AsMap() == o.AsMap() && (KeyOrder() == nullptr) == (o.KeyOrder() == nullptr) &&
             (!KeyOrder() || *KeyOrder() == *o.KeyOrder());
    default:
      return v_ == o.v_;
  }
}

}  // namespace tessary

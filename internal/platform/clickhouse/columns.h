// Column types and the Native block encoding of their values (private to the package).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/platform/clickhouse/wire.h"
#include "internal/platform/clickhouse/zone.h"

namespace tessary::platform::clickhouse {

struct Type {
  enum class Kind : uint8_t {
    kInt,
    kUint,
    kBigInt,  // (U)Int128/256: bits, is_signed
    kFloat32,
    kFloat64,
    kBool,
    kDecimal,  // bits of storage, scale
    kString,
    kFixedString,  // size
    kUuid,
    kDate,
    kDate32,
    kDateTime,        // zone
    kDateTime64,      // scale, zone
    kEnum,            // bits, names
    kNullable,        // children[0]
    kLowCardinality,  // children[0]
    kArray,           // children[0]
    kTuple,           // children
    kMap,             // children[0] keys, children[1] values
    kNothing,
  };
  Kind kind = Kind::kNothing;
  uint8_t bits = 0;
  bool is_signed = false;
  int scale = 0;
  size_t size = 0;
  std::shared_ptr<const Zone> zone;  // null: the server's
  std::vector<std::pair<int16_t, std::string>> names;
  std::vector<Type> children;
};

// Reads a type as the server writes it ("Nullable(DateTime('Asia/Tokyo'))").
Result<Type> ParseType(std::string_view text);

// True when values of the type are read in the server's zone (a date-time without its own).
bool UsesServerZone(const Type& type);

// Reads the values of one column of rows rows (the state prefix, then the data) into out.
// server_zone serves date-times without a zone of their own.
Status ReadColumn(Reader& in, const Type& type, size_t rows, const Zone& server_zone,
                  std::vector<Value>& out);

}  // namespace tessary::platform::clickhouse

// SQL literals of exported values, shared by the SQL format and the stash's restoring
// statements.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/driver/records.h"

namespace tessary::database {

// How a column's byte values are written as SQL, from its engine and type name.
enum class BytesAs {
  kText,     // as text where they are UTF-8, else as the engine's byte literal
  kBlob,     // as the engine's byte literal
  kUuid,     // 16 bytes as UUID text, others as kText
  kStorage,  // as the storage class they were read with: text of those bytes, or a blob
};

BytesAs BytesOf(std::string_view engine, const driver::Column& column);

// The literal of v in column, its bytes written as bytes says; non_finite writes NaN and the
// infinities as the engine's own literals instead of failing.
Status AppendSQLLiteral(std::string& out, std::string_view engine, const Value& v,
                        const driver::Column& column, BytesAs bytes, bool non_finite);

}  // namespace tessary::database

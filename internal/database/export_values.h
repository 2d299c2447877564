// The value conversions that the export formats share: the export conversion of large
// integers, times and bytes to text, a converted value's text form and its compact JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/value.h"

namespace tessary::database {

inline constexpr int64_t kMaxSafeInteger = (int64_t{1} << 53) - 1;

// True when text is exactly one JSON number.
bool IsJsonNumber(std::string_view s);
// A 64-bit integer that the export conversion turns into text.
bool UnsafeInteger(const Value& v);
// The digits of an integer value, signed or not.
void AppendInteger(std::string& out, const Value& v);
// The compact JSON of a value after the export conversion (NormalizedExportValue), at every
// depth; fails on numbers JSON cannot carry.
Status AppendExportJson(std::string& out, const Value& v);
// The text form (ExportText) of a value after the export conversion: a view of the value's own
// string where it holds one, else text written into scratch. text tells whether the converted
// value is text, the kind the formula guard applies to.
Result<std::string_view> ConvertedText(const Value& v, std::string& scratch, bool& text);

}  // namespace tessary::database

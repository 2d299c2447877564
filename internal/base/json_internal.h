// Private helpers shared by the JSON reader, writer and number formatting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessary::json_internal {

// The binary subtype that marks a number-text value.
inline constexpr std::uint8_t kNumberTextSubtype = 0x4e;  // 'N'
// The binary subtype that marks JSON text spliced in as it is.
inline constexpr std::uint8_t kJsonTextSubtype = 0x4a;  // 'J'

}  // namespace tessary::json_internal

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

// U+FFFD in UTF-8, put in place of invalid bytes.
inline constexpr const char* kReplacement = "\xef\xbf\xbd";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

}  // namespace tessary::json_internal

// UTF-8 for the whole program: decoding one sequence, encoding one code point, the validity
// check and the U+FFFD replacement of invalid bytes. Overlong forms, surrogates and values past
// U+10FFFF are invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessary {

// U+FFFD in UTF-8, put in place of invalid bytes.
inline constexpr std::string_view kUtf8Replacement = "\xef\xbf\xbd";

// One decoded sequence: its code point and its length in bytes (0 when invalid).
struct Utf8Rune {
  char32_t code = 0;
  std::size_t length = 0;
};

// Decodes the sequence that starts at s[i] (i < s.size()).
inline Utf8Rune DecodeUtf8(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t len;
  char32_t cp;
  if ((c & 0xe0) == 0xc0) {
    len = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return {};
  }
  if (i + len > s.size()) return {};
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return {};
    cp = (cp << 6) | (cc & 0x3f);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return {};
  }
  return {cp, len};
}

// The length of the valid sequence at s[i], or 0.
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  return DecodeUtf8(s, i).length;
}

// Appends code point cp (at most U+10FFFF) as UTF-8.
inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// s with every invalid sequence replaced by U+FFFD, byte by byte.
std::string ToValidUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

}  // namespace tessary

/*
 * Checks and repairs UTF-8 byte strings with the header's single-sequence decoder.
 */
#include "internal/base/utf8.h"

#include <cstring>

namespace tessary {

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      // One replacement per bad byte, then one step forward, so a cut-short sequence of two bytes
      // yields two replacements.
      out += kUtf8Replacement;
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // Any byte with its high bit set stops the word scan and goes to the byte-by-byte path.
      if (word & 0x8080808080808080u) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = Utf8SequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace tessary

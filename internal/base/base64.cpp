// OpenSSL's EVP_DecodeBlock and libb64 were considered: the first strips white space and pads
// its output, the second skips bytes it does not know; neither names the illegal byte.
#include "internal/base/base64.h"

#include <array>
#include <cstdint>

namespace tessary {

namespace {

// A character's index here is the 6-bit value it encodes.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, '=' included, maps to -1; 'A' maps to 0 and '/' to 63.
constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
  return t;
}
constexpr auto kDecode = DecodeTable();

Error Illegal(std::size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

// Each 3 bytes become 24 bits read as four 6-bit indices: "foo" is 0x666f6f, giving 25, 38, 61,
// 47, which is "Zm9v".
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                 uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two bytes give three characters and "=": "f"
  // becomes "Zg==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Quanta of four characters; a padded one ends the text.
  uint32_t value = 0;
  int have = 0;
  int padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Line breaks are skipped anywhere and count toward no quantum, though error positions still
    // index the whole text.
    if (c == '\r' || c == '\n') continue;
    // After the first '=', only more '=' may follow, and only until the quantum has four: "Zg=a"
    // fails at byte 3.
    if (padding > 0) {
      if (c != '=' || have + padding >= 4) return Fail(Illegal(i));
      ++padding;
      continue;
    }
    if (c == '=') {
      // Padding needs at least two data characters in its quantum: "Z===" fails at byte 1.
      if (have < 2) return Fail(Illegal(i));
      ++padding;
      continue;
    }
    int8_t d = kDecode[static_cast<unsigned char>(c)];
    if (d < 0) return Fail(Illegal(i));
    value = value << 6 | uint32_t(d);
    if (++have == 4) {
      out += char(value >> 16);
      out += char(value >> 8);
      out += char(value);
      value = 0;
      have = 0;
    }
  }
  // The data bits are shifted to the top of 24: "Zg==" holds 25 × 64 + 32 = 0x660, shifted by 12
  // gives 0x660000, one byte 'f'.
  if (padding > 0) {
    if (have + padding != 4) return Fail(Illegal(text.size()));
    value <<= 6 * padding;
    out += char(value >> 16);
    if (have == 3) out += char(value >> 8);
    return out;
  }
  // Data left without padding is an incomplete quantum: "Zg" fails at byte 2, the text's length.
  if (have != 0) return Fail(Illegal(text.size()));
  return out;
}

}  // namespace tessary

/*
 * Renders a user-given string as a double-quoted literal for messages, so invisible or malformed
 * characters show up as escapes. QuoteString walks the input one character at a time, decoding
 * bytes from 0x80 up with DecodeUtf8. Printable decides which decoded characters stay literal.
 */
#include "internal/base/quote.h"

#include <fmt/format.h>
#include <locale.h>

#include <cwctype>

#include "internal/base/utf8.h"

namespace tessary {

namespace {

bool Printable(char32_t r) {
  // C0 controls, DEL, the range 0x80 through U+00A0 and the soft hyphen are treated as not
  // printable.
  if (r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0xa0) || r == 0xad) return false;
  if (r < 0x80) return true;
  // Separators, format characters, private use and noncharacters.
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
      (r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb) ||
      (r >= 0xe000 && r <= 0xf8ff) || r >= 0xf0000 || (r & 0xfffe) == 0xfffe ||
      (r >= 0xfdd0 && r <= 0xfdef)) {
    return false;
  }
  // The locale is created once, on the first call; if it cannot be made, every character past the
  // lists above counts as printable.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return !utf8 || iswgraph_l(wint_t(r), utf8);
}

}  // namespace

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    std::size_t n = 1;
    bool valid = true;
    if (c >= 0x80) {
      const Utf8Rune rune = DecodeUtf8(s, i);
      r = rune.code;
      n = rune.length;
      // An invalid byte is shown as \xNN and only that byte is skipped, so "a\xffb" keeps a and b
      // as they are.
      if (n == 0) {
        valid = false;
        n = 1;
      }
    }
    if (!valid) {
      out += fmt::format("\\x{:02x}", c);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
    } else if (Printable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7f) {
            out += fmt::format("\\x{:02x}", uint32_t(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", uint32_t(r));
          } else {
            out += fmt::format("\\U{:08x}", uint32_t(r));
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace tessary

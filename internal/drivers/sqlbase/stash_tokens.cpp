// The stash grammar's tokens: their decoded values, the escapes of backslash strings, and the
// token list of one statement.
#include <fmt/format.h>

#include <string>

#include "internal/base/ids.h"
#include "internal/base/utf8.h"
#include "internal/drivers/sqlbase/stash.h"
#include "internal/drivers/sqlbase/stash_lexer.h"

namespace tessary::sqlbase {

// Bytes that have their own C escape print as that escape, printable ASCII prints as itself, and
// other ASCII prints as \x with two hex digits.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  if (c < 0x80) return fmt::format("'\\x{:02x}'", c);
  // A byte above ASCII stands for the code point of its value; the C1 controls, the no-break
  // space and the soft hyphen do not print.
  if (c < 0xa1 || c == 0xad) return fmt::format("'\\u{:04x}'", c);
  // Any other byte above 0xa0 prints as the character of that code point, so the byte 0xe9 is
  // written as the two UTF-8 bytes of U+00E9.
  std::string out = "'";
  AppendUtf8(out, c);
  return out + "'";
}

// Drops a leading "+", puts "0" before a leading point and between a point and its exponent, and
// removes a trailing point: "+.5" gives "0.5", "1.e5" gives "1.0e5", and "-5." gives "-5".
std::string NormalNumber(std::string_view raw) {
  std::string sign;
  if (raw.starts_with('+')) {
    raw.remove_prefix(1);
  } else if (raw.starts_with('-')) {
    sign = "-";
    raw.remove_prefix(1);
  }
  std::string rest(raw);
  if (rest.starts_with('.')) rest.insert(0, "0");
  for (const char* dot_e : {".e", ".E"}) {
    if (auto p = rest.find(dot_e); p != std::string::npos) {
      rest.insert(p + 1, "0");
      break;
    }
  }
  if (rest.ends_with('.')) rest.pop_back();
  return sign + rest;
}

// Turns each escape that KnownEscape lists into its byte, with \0 giving a NUL. A trailing lone
// backslash, or any other escaped character, fails.
tessary::Result<std::string> StashUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i >= text.size()) return Fail("unterminated SQL escape");
    switch (const char c = text[i]) {
      case '"':
      case '\'':
      case '\\':
        out += c;
        break;
      case '0':
        out += '\0';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        return Fail(fmt::format("stash SQL does not support the escape \\{}", c));
    }
  }
  return out;
}

// Decodes lazily and caches the result in decoded on the first call, so later calls return the
// same view. Numbers go through NormalNumber, and quoted text is unquoted and, for kEscapes, also
// unescaped.
std::string_view StashToken::Value() const {
  if (decode == StashDecode::kNone) return plain;
  if (!decoded_set) {
    decoded_set = true;
    if (decode == StashDecode::kNumber) {
      decoded = NormalNumber(plain);
      return decoded;
    }
    // Inside the quotes a quote character stands only doubled.
    const char quote = raw.back();
    const bool escapes = decode == StashDecode::kEscapes;
    std::string text;
    text.reserve(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      // One pass handles both forms, since the lexer marks a string kEscapes even when it also has
      // doubled quotes. An escape pair is copied whole for StashUnescape, and a quote keeps one
      // copy and skips its twin, so it''s gives it's.
      if (escapes && plain[i] == '\\' && i + 1 < plain.size()) {
        text += plain.substr(i++, 2);
      } else {
        text += plain[i];
        if (plain[i] == quote) ++i;
      }
    }
    // The lexer has checked every escape.
    decoded = escapes ? StashUnescape(text).value_or(std::string()) : std::move(text);
  }
  return decoded;
}

// A text that fails hex decoding gives an empty string rather than an error.
std::string StashToken::Bytes() const { return HexDecode(Value()).value_or(std::string()); }

// Next refills the one token and resets its decode state each round. A false return means either
// the end or a refusal, and error() tells them apart. The tokens view sql, which must outlive
// them.
tessary::Result<std::vector<StashToken>> StashTokens(std::string_view sql,
                                                     std::string_view dialect) {
  StashLexer lexer(sql, dialect);
  std::vector<StashToken> tokens;
  StashToken tok;
  while (lexer.Next(tok)) tokens.push_back(std::move(tok));
  if (lexer.error()) return Fail(*lexer.error());
  return tokens;
}

}  // namespace tessary::sqlbase

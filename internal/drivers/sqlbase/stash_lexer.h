// The stash grammar's tokenizer, read by the parser one token at a time. Kept in a header so
// that the parser's loop and the tokenizer's compile together.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/drivers/sqlbase/dialects.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/drivers/sqlbase/stash.h"

namespace tessary::sqlbase {

// The stash grammar's white space: space, tab, CR and LF only.
inline bool IsStashSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
inline char LowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerChar(x) == LowerChar(y);
         });
}

// One byte as a quoted character literal, escaped the way messages show characters.
std::string QuoteChar(unsigned char c);
// The number's meaning: no "+", a "0" before a bare fraction, no trailing point.
std::string NormalNumber(std::string_view raw);

// True when NormalNumber changes raw.
inline bool NumberRewritten(std::string_view raw) {
  if (raw.starts_with('+')) return true;
  if (raw.starts_with('-')) raw.remove_prefix(1);
  if (raw.starts_with('.') || raw.ends_with('.')) return true;
  for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
    if (raw[i] == '.') return raw[i + 1] == 'e' || raw[i + 1] == 'E';
  }
  return false;
}

// The escapes StashUnescape reads.
inline bool KnownEscape(char c) {
  switch (c) {
    case '"':
    case '\'':
    case '\\':
    case '0':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    default:
      return false;
  }
}

inline bool HexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsDigitChar(c) || (LowerChar(c) >= 'a' && LowerChar(c) <= 'f');
  });
}

// Reads the tokens of one statement one at a time; the texts of a token are views into the
// statement.
class StashLexer {
 public:
  StashLexer(std::string_view sql, std::string_view dialect)
      : sql_(sql), dialect_(dialect), rules_(RulesOf(dialect)) {}

  // The next token into tok; false at the end of the text and at a bad token, whose error is
  // then kept in error().
  bool Next(StashToken& tok) {
    // The text as a pointer and a length in registers: the token's stores could alias a view.
    const char* const sql = sql_.data();
    const std::size_t n = sql_.size();
    // The position is kept in a register while the token is read, and stored once it is.
    std::size_t i = i_;
    tok.decode = StashDecode::kNone;
    tok.decoded_set = false;
    while (i < n) {
      const char c = sql[i];
      if (IsStashSpace(c)) {
        ++i;
        continue;
      }
      if (c == '-' && i + 1 < n && sql[i + 1] == '-' && (i + 2 == n || IsStashSpace(sql[i + 2]))) {
        const void* end = std::memchr(sql + i, '\n', n - i);
        i = end ? static_cast<std::size_t>(static_cast<const char*>(end) - sql) + 1 : n;
        continue;
      }

      char prefix = 0;
      const char folded = LowerChar(c);
      if (i + 1 < n && sql[i + 1] == '\'' && (folded == 'x' || folded == 'e' || folded == 'n')) {
        if (rules_.stash_prefixes.find(LowerChar(c)) == std::string_view::npos) {
          return Bad(
              fmt::format("stash SQL does not support {}'' string literals on {}", c, dialect_));
        }
        prefix = LowerChar(c);
      }
      const std::size_t start = i;
      const char quote = prefix ? '\'' : c;
      if (quote == '\'' || quote == '"' || quote == '`') {
        // Backslashes escape in E strings, in every single-quoted string where the engine reads
        // them so, and in quoted names where quoting doubles them: a name reads back as written.
        const bool escapes = quote == '\'' ? prefix == 'e' || rules_.stash_backslash_strings
                                           : rules_.identifier_backslashes;
        i += prefix ? 2 : 1;
        const std::size_t inner = i;
        bool doubled = false;
        bool escaped = false;
        char bad_escape = 0;
        std::size_t inner_end = 0;
        bool closed = false;
        while (i < n) {
          if (!escapes) {
            // Straight to the next quote.
            const void* q = std::memchr(sql + i, quote, n - i);
            if (!q) {
              i = n;
              break;
            }
            i = static_cast<std::size_t>(static_cast<const char*>(q) - sql);
          }
          const char d = sql[i];
          if (escapes && d == '\\') {
            if (i + 1 >= n) break;
            if (!bad_escape && !KnownEscape(sql[i + 1])) bad_escape = sql[i + 1];
            escaped = true;
            i += 2;
            continue;
          }
          if (d == quote) {
            if (i + 1 < n && sql[i + 1] == quote) {
              doubled = true;
              i += 2;
              continue;
            }
            inner_end = i;
            ++i;
            closed = true;
            break;
          }
          ++i;
        }
        if (!closed) return Bad("unterminated SQL quote");
        if (bad_escape) {
          return Bad(fmt::format("stash SQL does not support the escape \\{}", bad_escape));
        }
        tok.raw = std::string_view(sql + start, i - start);
        tok.plain = std::string_view(sql + inner, inner_end - inner);
        tok.decode = escaped   ? StashDecode::kEscapes
                     : doubled ? StashDecode::kQuotes
                               : StashDecode::kNone;
        tok.kind = quote == '\'' ? StashTokenKind::kString : StashTokenKind::kIdentifier;
        if (prefix == 'x') {
          // Quotes and escapes leave no hexadecimal digits.
          if (tok.decode != StashDecode::kNone || !HexDigits(tok.plain) ||
              tok.plain.size() % 2 != 0) {
            return Bad("invalid hexadecimal string literal");
          }
          tok.kind = StashTokenKind::kHexString;
        }
        i_ = i;
        return true;
      }

      const bool number_start = IsDigitChar(c) || c == '+' || c == '-' || c == '.';
      if (std::size_t len =
              number_start ? NumericLiteralPrefix(std::string_view(sql + i, n - i)) : 0;
          len > 0) {
        tok.raw = tok.plain = std::string_view(sql + i, len);
        if (NumberRewritten(tok.raw)) tok.decode = StashDecode::kNumber;
        tok.kind = StashTokenKind::kNumber;
        i += len;
        i_ = i;
        return true;
      }
      if (IsAsciiLetter(c) || c == '_') {
        std::size_t end = i + 1;
        while (end < n && (IsAsciiLetter(sql[end]) || IsDigitChar(sql[end]) || sql[end] == '_' ||
                           sql[end] == '$')) {
          ++end;
        }
        tok.raw = tok.plain = std::string_view(sql + i, end - i);
        tok.kind = StashTokenKind::kIdentifier;
        i = end;
        i_ = i;
        return true;
      }
      if (c == '.' || c == ',' || c == '=' || c == '<' || c == '>' || c == '!' || c == '(' ||
          c == ')' ||
          (rules_.stash_map_literals &&
           (c == '{' || c == '}' || c == ':' || c == '[' || c == ']'))) {
        std::size_t len = 1;
        if (i + 1 < n && ((c == '<' || c == '>' || c == '!') && sql[i + 1] == '=')) len = 2;
        if (i + 1 < n && c == '<' && sql[i + 1] == '>') len = 2;
        tok.raw = tok.plain = std::string_view(sql + i, len);
        tok.kind = StashTokenKind::kPunct;
        i += len;
        i_ = i;
        return true;
      }
      return Bad(fmt::format("unsupported stash SQL token {}", QuoteChar(c)));
    }
    i_ = i;
    return false;
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  template <class E>
  bool Bad(E&& e) {
    error_ = Error(std::forward<E>(e));
    return false;
  }

  std::optional<Error> error_;
  std::string_view sql_;
  std::string_view dialect_;
  const DialectRules& rules_;
  std::size_t i_ = 0;
};

}  // namespace tessary::sqlbase

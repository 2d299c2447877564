// Capture for the stash: the rows a write is about to replace or remove, handed to the recorder
// that the request's context carries. Without a recorder nothing here runs.
//
// Executed SQL is captured only when it belongs to a small grammar whose effect can be read back
// beforehand: the rows the statement's WHERE selects are the rows it changes.
#include "internal/drivers/sqlbase/stash.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "internal/base/ids.h"
#include "internal/base/quote.h"
#include "internal/drivers/sqlbase/dialects.h"
#include "internal/drivers/sqlbase/frame.h"
#include "internal/drivers/sqlbase/session.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/drivers/sqlbase/statements.h"
#include "internal/platform/sql/driver.h"

namespace tessary::sqlbase {

namespace sql = platform::sql;

namespace {

constexpr std::size_t kCaptureBatch = 100;

constexpr char kGrammar[] =
    "stash supports single-table UPDATE/DELETE with literal SET values and a WHERE clause of "
    "column comparisons joined by AND, or INSERT with literal VALUES; use grid edits for other "
    "changes";

// The stash grammar's white space: space, tab, CR and LF only.
bool IsStashSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerChar(x) == LowerChar(y);
         });
}

// One byte as a quoted character literal, escaped the way messages show characters.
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
  std::string out = "'";
  out += static_cast<char>(0xc0 | (c >> 6));
  out += static_cast<char>(0x80 | (c & 0x3f));
  return out + "'";
}

// The number's meaning: no "+", a "0" before a bare fraction, no trailing point.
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

// True when NormalNumber changes raw.
bool NumberRewritten(std::string_view raw) {
  if (raw.starts_with('+')) return true;
  if (raw.starts_with('-')) raw.remove_prefix(1);
  if (raw.starts_with('.') || raw.ends_with('.')) return true;
  for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
    if (raw[i] == '.') return raw[i + 1] == 'e' || raw[i + 1] == 'E';
  }
  return false;
}

// The escapes StashUnescape reads.
bool KnownEscape(char c) {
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

bool HexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsDigitChar(c) || (LowerChar(c) >= 'a' && LowerChar(c) <= 'f');
  });
}

// Reads the tokens of one statement one at a time; the texts of a token are views into the
// statement.
class Lexer {
 public:
  Lexer(std::string_view sql, std::string_view dialect)
      : sql_(sql), dialect_(dialect), rules_(RulesOf(dialect)) {}

  // The next token into tok; false at the end of the text and at a bad token, whose error is
  // then kept in error().
  bool Next(StashToken& tok) {
    // The text as a pointer and a length in registers: the token's stores could alias a view.
    const char* const sql = sql_.data();
    const std::size_t n = sql_.size();
    // The position is kept in a register while the token is read, and stored once it is.
    std::size_t i = i_;
    tok.decode = 0;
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
        tok.decode = escaped ? 'e' : doubled ? 'q' : 0;
        tok.kind = quote == '\'' ? 'v' : 'i';
        if (prefix == 'x') {
          // Quotes and escapes leave no hexadecimal digits.
          if (tok.decode || !HexDigits(tok.plain) || tok.plain.size() % 2 != 0) {
            return Bad("invalid hexadecimal string literal");
          }
          tok.kind = 'x';
        }
        i_ = i;
        return true;
      }

      const bool number_start = IsDigitChar(c) || c == '+' || c == '-' || c == '.';
      if (std::size_t len =
              number_start ? NumericLiteralPrefix(std::string_view(sql + i, n - i)) : 0;
          len > 0) {
        tok.raw = tok.plain = std::string_view(sql + i, len);
        if (NumberRewritten(tok.raw)) tok.decode = 'n';
        tok.kind = 'n';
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
        tok.kind = 'i';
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
        tok.kind = 'p';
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

// Reads the grammar over the tokens of one statement as the lexer hands them over, rebuilding
// the statement's text from the tokens it takes.
class Parser {
 public:
  Parser(std::string_view sql, std::string_view dialect)
      : lex_(sql, dialect), dialect_(dialect), rules_(RulesOf(dialect)) {
    // One allocation for the rebuilt text, which adds a space between tokens: growing a large
    // statement's text step by step copies it again at every step.
    Room(sql.size() + sql.size() / 2 + 64);
  }

  Status Parse(std::string_view default_schema, StashStatement& out) {
    Status st = Grammar(default_schema, out);
    // The text's first bad token is the error, also where the grammar stopped before it.
    if (!st && !lex_.error()) Drain();
    if (lex_.error()) return Fail(*lex_.error());
    if (st) {
      text_.resize(length_);
      out.sql = std::move(text_);
    }
    return st;
  }

 private:
  Status Grammar(std::string_view default_schema, StashStatement& out) {
    if (Keyword("UPDATE")) {
      out.kind = "update";
    } else if (Keyword("DELETE") && Keyword("FROM")) {
      out.kind = "delete";
    } else if (Keyword("INSERT") && Keyword("INTO")) {
      out.kind = "insert";
    } else {
      return Fail(kGrammar);
    }
    const std::size_t table_mark = length_;
    auto first = Name();
    if (!first) return Fail(kGrammar);
    out.schema = std::string(default_schema);
    out.table = *first;
    if (Punct(".")) {
      auto second = Name();
      if (!second) return Fail(kGrammar);
      out.schema = *first;
      out.table = *second;
    }
    if (out.schema.empty()) {
      if (rules_.stash_default_schema.empty()) return Fail(kGrammar);
      out.schema = std::string(rules_.stash_default_schema);
    }
    length_ = table_mark;
    Append(Qualified(dialect_, out.schema, out.table));

    if (out.kind == "update") {
      if (!Keyword("SET")) return Fail(kGrammar);
      do {
        auto column = Name();
        if (!column || !Punct("=")) return Fail(kGrammar);
        OrderedJson value;
        if (!Literal(&value) || out.values.contains(*column)) return Fail(kGrammar);
        out.values[*column] = std::move(value);
      } while (Punct(","));
    }
    if (out.kind == "insert") {
      TRY(Insert());
    } else {
      TRY(Where(out));
    }

    return {};
  }

  // The token ahead of the next one, lexed when first asked for; null at the end of the text
  // and after a bad token (kept in the lexer's error()).
  const StashToken* Peek(std::size_t ahead = 0) {
    if (count_ > ahead) [[likely]] {
      return &ahead_[(head_ + ahead) % ahead_.size()];
    }
    return Lex(ahead);
  }
  const StashToken* Lex(std::size_t ahead) {
    while (count_ <= ahead) {
      if (ended_) return nullptr;
      StashToken& slot = ahead_[(head_ + count_) % ahead_.size()];
      if (!lex_.Next(slot)) {
        ended_ = true;
        return nullptr;
      }
      ++count_;
    }
    return &ahead_[(head_ + ahead) % ahead_.size()];
  }
  // Takes n tokens that Peek has seen, adding them to the statement's text.
  void Take(std::size_t n = 1) {
    for (; n > 0; --n) {
      Append(ahead_[head_].raw);
      head_ = (head_ + 1) % ahead_.size();
      --count_;
    }
  }
  void Append(std::string_view piece) {
    if (length_ + piece.size() + 1 > text_.size()) [[unlikely]] {
      Room(std::max(2 * text_.size(), length_ + piece.size() + 1));
    }
    char* at = text_.data() + length_;
    if (length_ > 0) *at++ = ' ';
    if (piece.size() == 1) {
      *at++ = piece[0];
    } else {
      std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    }
    length_ = static_cast<std::size_t>(at - text_.data());
  }
  // Makes text_ hold size bytes, keeping the text written so far; the rest is not initialised.
  void Room(std::size_t size) {
    text_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  }
  bool Done() { return !Peek(); }
  void Drain() {
    StashToken tok;
    while (lex_.Next(tok)) {
    }
  }

  // Keywords are matched on the raw text, so a quoted word is never one.
  static bool IsKeyword(const StashToken* tok, std::string_view word) {
    return tok && tok->kind == 'i' && EqualFold(tok->raw, word);
  }
  bool Keyword(std::string_view word) {
    if (!IsKeyword(Peek(), word)) return false;
    Take();
    return true;
  }
  bool Punct(std::string_view p) {
    const StashToken* tok = Peek();
    if (!tok || tok->kind != 'p' || tok->raw.size() != p.size() || tok->raw[0] != p[0] ||
        (p.size() > 1 && tok->raw[1] != p[1])) {
      return false;
    }
    Take();
    return true;
  }
  std::optional<std::string> Name() {
    const StashToken* tok = Peek();
    if (!tok || tok->kind != 'i') return std::nullopt;
    std::string name = rules_.stash_fold_names && tok->raw == tok->Value()
                           ? Lower(tok->Value())
                           : std::string(tok->Value());
    Take();
    return name;
  }

  // f(S) or f(S, 'hex'), the dialect's byte literal of a string of hex digits; its value goes to
  // out when one is given.
  bool HexCall(OrderedJson* out) {
    if (rules_.stash_hex_function.empty() || !IsKeyword(Peek(), rules_.stash_hex_function)) {
      return false;
    }
    const std::size_t n = rules_.stash_hex_format ? 6 : 4;
    if (!Peek(n - 1)) return false;
    auto is_punct = [&](std::size_t k, std::string_view p) {
      const StashToken* tok = Peek(k);
      return tok->kind == 'p' && tok->raw == p;
    };
    const StashToken& digits = *Peek(2);
    if (!is_punct(1, "(") || digits.kind != 'v' || !digits.raw.starts_with('\'') ||
        !HexDigits(digits.Value()) || digits.Value().size() % 2 != 0) {
      return false;
    }
    if (rules_.stash_hex_format) {
      const StashToken& format = *Peek(4);
      if (!is_punct(3, ",") || format.kind != 'v' || !EqualFold(format.Value(), "hex") ||
          !is_punct(5, ")")) {
        return false;
      }
    } else if (!is_punct(3, ")")) {
      return false;
    }
    if (out) *out = OrderedJson{{"$tessaryBytes", Lower(digits.Value())}};
    Take(n);
    return true;
  }

  // The dialect's form of text holding NUL (CAST(X'hex' AS TEXT), decode(from_hex('hex'))):
  // its text goes to out when one is given.
  bool NulText(OrderedJson* out) {
    if (rules_.nul_text_open.empty()) return false;
    // The form's tokens: its words and punctuation, then the hex string, then the rest.
    std::vector<std::string_view> before, after;
    auto split = [](std::string_view form, std::vector<std::string_view>& into) {
      for (std::size_t i = 0; i < form.size();) {
        if (form[i] == ' ' || form[i] == '\'') {
          ++i;
        } else if (IsAsciiLetter(form[i]) || form[i] == '_') {
          std::size_t end = i;
          while (end < form.size() && (IsAsciiLetter(form[end]) || form[end] == '_')) ++end;
          into.push_back(form.substr(i, end - i));
          i = end;
        } else {
          into.push_back(form.substr(i++, 1));
        }
      }
    };
    std::string_view open = rules_.nul_text_open;
    const bool x_prefix = open.ends_with("X'");
    split(x_prefix ? open.substr(0, open.size() - 2) : open, before);
    split(rules_.nul_text_close, after);
    const std::size_t n = before.size() + 1 + after.size();
    if (!Peek(n - 1)) return false;
    auto matches = [&](std::size_t k, std::string_view word) {
      const StashToken* tok = Peek(k);
      return (tok->kind == 'i' || tok->kind == 'p') && EqualFold(tok->raw, word);
    };
    for (std::size_t k = 0; k < before.size(); ++k) {
      if (!matches(k, before[k])) return false;
    }
    const StashToken& digits = *Peek(before.size());
    if (x_prefix ? digits.kind != 'x'
                 : digits.kind != 'v' || !digits.raw.starts_with('\'') ||
                       !HexDigits(digits.Value()) || digits.Value().size() % 2 != 0) {
      return false;
    }
    for (std::size_t k = 0; k < after.size(); ++k) {
      if (!matches(before.size() + 1 + k, after[k])) return false;
    }
    if (out) *out = x_prefix ? digits.Bytes() : HexDecode(digits.Value()).value_or("");
    Take(n);
    return true;
  }

  bool IsPunct(std::size_t ahead, std::string_view p) {
    const StashToken* tok = Peek(ahead);
    return tok && tok->kind == 'p' && tok->raw == p;
  }

  // MAP {key: value, ...}, {'field': value, ...} and [value, ...] of literals (DuckDB's map,
  // struct and list literals, which its SQL exports write); its value, an object keyed by the
  // keys' text or an array, goes to out when one is given.
  bool NestedLiteral(OrderedJson* out) {
    if (!rules_.stash_map_literals) return false;
    const bool map = IsKeyword(Peek(), "MAP") && IsPunct(1, "{");
    const bool list = IsPunct(0, "[");
    if (!map && !list && !IsPunct(0, "{")) return false;
    Take(map ? 2 : 1);
    const std::string_view close = list ? "]" : "}";
    OrderedJson value = list ? OrderedJson::array() : OrderedJson::object();
    if (IsPunct(0, close)) {
      Take();
    } else {
      for (;;) {
        OrderedJson key, item;
        if (!list) {
          // Struct fields are named by text; map keys by text or numbers.
          const StashToken* tok = Peek();
          if (!tok || (tok->kind != 'v' && (!map || tok->kind != 'n')) || !Literal(&key)) {
            return false;
          }
          if (!IsPunct(0, ":")) return false;
          Take();
        }
        if (!Literal(&item)) return false;
        if (list) {
          value.push_back(std::move(item));
        } else {
          value[TextOf(&key)] = std::move(item);
        }
        if (IsPunct(0, close)) {
          Take();
          break;
        }
        if (!IsPunct(0, ",")) return false;
        Take();
      }
    }
    if (out) *out = std::move(value);
    return true;
  }

  // One literal; its value goes to out when one is given.
  bool Literal(OrderedJson* out = nullptr) {
    if (HexCall(out) || NulText(out) || NestedLiteral(out)) return true;
    const StashToken* tok = Peek();
    if (!tok) return false;
    switch (tok->kind) {
      case 'n':
        if (out) *out = MakeNumberText(std::string(tok->Value()));
        break;
      case 'v':
        if (out) *out = std::string(tok->Value());
        break;
      case 'x':
        if (out) *out = OrderedJson{{"$tessaryBytes", Lower(tok->Value())}};
        break;
      case 'i':
        if (EqualFold(tok->raw, "NULL")) {
          if (out) *out = nullptr;
        } else if (EqualFold(tok->raw, "TRUE")) {
          if (out) *out = true;
        } else if (EqualFold(tok->raw, "FALSE")) {
          if (out) *out = false;
        } else {
          return false;
        }
        break;
      default:
        return false;
    }
    Take();
    return true;
  }

  Status Where(StashStatement& out) {
    if (!Keyword("WHERE")) return Fail(kGrammar);
    const std::size_t where_mark = length_ + 1;  // after the space that follows WHERE
    do {
      auto column = Name();
      if (!column) return Fail(kGrammar);
      out.where_columns.push_back(*column);
      if (Keyword("IS")) {
        (void)Keyword("NOT");  // optional
        if (!Keyword("NULL")) return Fail(kGrammar);
        continue;
      }
      bool op = false;
      for (std::string_view p : {"=", "<>", "!=", "<", ">", "<=", ">="}) op = op || Punct(p);
      if (!op || !Literal()) return Fail(kGrammar);
    } while (Keyword("AND"));
    if (!Done()) return Fail(kGrammar);
    out.where = text_.substr(where_mark, length_ - where_mark);
    return {};
  }

  Status Insert() {
    std::size_t columns = 0;
    if (Punct("(")) {
      do {
        if (!Name()) return Fail(kGrammar);
        ++columns;
      } while (Punct(","));
      if (!Punct(")")) return Fail(kGrammar);
    }
    if (Keyword("OVERRIDING")) {
      if (!Keyword("SYSTEM") && !Keyword("USER")) return Fail(kGrammar);
      if (!Keyword("VALUE")) return Fail(kGrammar);
    }
    if (!Keyword("VALUES")) return Fail(kGrammar);
    do {
      if (!Punct("(")) return Fail(kGrammar);
      std::size_t values = 0;
      do {
        if (!Literal()) return Fail(kGrammar);
        ++values;
      } while (Punct(","));
      if (!Punct(")") || (columns > 0 && values != columns)) return Fail(kGrammar);
    } while (Punct(","));
    if (!Done()) return Fail(kGrammar);
    return {};
  }

  Lexer lex_;
  std::string_view dialect_;
  const DialectRules& rules_;
  std::array<StashToken, 8> ahead_;  // a ring of the tokens seen but not taken
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool ended_ = false;
  std::string text_;  // the taken tokens joined by single spaces, in its first length_ bytes
  std::size_t length_ = 0;
};

bool HiddenRowId(const DialectRules& rules, std::string_view name) {
  return HoldsWord(rules.stash_row_ids, Lower(name));
}

}  // namespace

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

std::string_view StashToken::Value() const {
  if (!decode) return plain;
  if (!decoded_set) {
    decoded_set = true;
    if (decode == 'n') {
      decoded = NormalNumber(plain);
      return decoded;
    }
    // Inside the quotes a quote character stands only doubled.
    const char quote = raw.back();
    const bool escapes = decode == 'e';
    std::string text;
    text.reserve(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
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

std::string StashToken::Bytes() const { return HexDecode(Value()).value_or(std::string()); }

tessary::Result<std::vector<StashToken>> StashTokens(std::string_view sql,
                                                     std::string_view dialect) {
  Lexer lexer(sql, dialect);
  std::vector<StashToken> tokens;
  StashToken tok;
  while (lexer.Next(tok)) tokens.push_back(std::move(tok));
  if (lexer.error()) return Fail(*lexer.error());
  return tokens;
}

Status ParseStashSQL(std::string_view sql, std::string_view dialect,
                     std::string_view default_schema, StashStatement& out) {
  out = StashStatement{};
  // Text the engine's client cannot carry (its literals write NUL as hex) is refused as the
  // client refuses it, before the grammar reads it.
  if (!RulesOf(dialect).nul_text_open.empty()) TRY(platform::sql::RefuseNul(sql, ""));
  StashStatement parsed;
  TRY(Parser(sql, dialect).Parse(default_schema, parsed));
  out = std::move(parsed);
  return {};
}

std::optional<std::string> CatalogName(std::string_view dialect, std::string_view name,
                                       const std::vector<driver::Column>& columns) {
  const bool exact = RulesOf(dialect).stash_exact_names;
  for (const auto& c : columns) {
    if (c.name == name || (!exact && EqualFold(c.name, name))) return c.name;
  }
  return std::nullopt;
}

bool StashOffered(std::string_view dialect) { return RulesOf(dialect).stash; }

std::string_view StashInsertOverride(std::string_view dialect) {
  return RulesOf(dialect).stash_insert_override;
}

Status Session::CaptureStaged(const Context& ctx, sql::Tx& tx,
                              const std::vector<driver::Column>& columns,
                              const driver::Change& change) {
  auto recorder = driver::Stash(ctx);
  if (!recorder || (change.kind != "update" && change.kind != "delete")) return {};

  driver::Change as_delete = change;
  as_delete.kind = "delete";
  as_delete.values = OrderedJson::object();
  auto del = TRY(BuildChangeSQL(Dialect(), columns, false, as_delete));
  std::string_view rest = del.sql;
  if (rest.starts_with("DELETE FROM ")) rest.remove_prefix(12);
  std::string select = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) {
    select += (i ? ", " : "") + Quote(Dialect(), columns[i].name);
  }
  select += " FROM ";
  select += rest;
  select += RulesOf(Dialect()).lock_captured_rows;

  ValueList args;
  for (const auto& a : del.args) args.push_back(ArgValue(a));
  auto rows = TRY(tx.Query(ctx, select, args));
  ValueList row, first;
  size_t found = 0;
  while (TRY(rows.Next(row))) {
    if (++found > 1) return Fail("stash: row identity is ambiguous");
    first = row;  // byte values are copied with it
  }
  if (found == 0) return Fail("stash: expected one row to capture, found 0");

  driver::StashCapture capture;
  capture.schema = change.schema;
  capture.table = change.table;
  capture.kind = change.kind;
  capture.columns = columns;
  capture.rows.push_back(std::make_shared<const ValueList>(std::move(first)));
  capture.changes = change.values;
  return recorder(capture);
}

Status Session::StashModeError(const Context& ctx, sql::Conn& conn) {
  auto read = [&](std::string_view text) -> tessary::Result<std::string> {
    auto rows = TRY(conn.Query(ctx, text));
    ValueList row;
    std::string out;
    if (TRY(rows.Next(row)) && !row.empty()) out = CellText(row[0]);
    while (TRY(rows.Next(row))) {
    }
    return out;
  };
  switch (RulesOf(Dialect()).stash_mode_check) {
    case StashModeCheck::kNone:
      return {};
    case StashModeCheck::kSqlMode: {
      std::string mode = TRY(read("SELECT @@SESSION.sql_mode"));
      std::transform(mode.begin(), mode.end(), mode.begin(),
                     [](char c) { return static_cast<char>(std::toupper(c)); });
      if (mode.find("NO_BACKSLASH_ESCAPES") != std::string::npos ||
          mode.find("ANSI") != std::string::npos) {
        return Fail(
            "stash cannot validate SQL with the NO_BACKSLASH_ESCAPES or ANSI_QUOTES sql_mode; use "
            "grid edits or disable stash in Settings");
      }
      return {};
    }
    case StashModeCheck::kStandardStrings:
      if (TRY(read("SHOW standard_conforming_strings")) != "on") {
        return Fail(
            "stash cannot validate SQL while standard_conforming_strings is off; use grid edits "
            "or disable stash in Settings");
      }
      return {};
  }
  return {};
}

StashPlan Session::PlanStash(const Context& ctx, std::string_view statement,
                             std::string_view schema) {
  StashPlan plan;
  if (auto parsed = ParseStashSQL(statement, Dialect(), schema, plan.statement); !parsed) {
    plan.refused = parsed.error();
    return plan;
  }
  if (plan.statement.kind == "insert") return plan;
  driver::Request req;
  req.id = connection.id;
  req.schema = plan.statement.schema;
  req.table = plan.statement.table;
  plan.columns = catalog->Columns(ctx, req);
  return plan;
}

tessary::Result<int64_t> Session::StashSQL(const Context& ctx, sql::Conn& conn,
                                           const StashPlan& plan) {
  if (plan.refused) return Fail(*plan.refused);
  const StashStatement& st = plan.statement;
  TRY(StashModeError(ctx, conn));
  if (st.kind == "insert") return std::max<int64_t>(TRY(conn.Exec(ctx, st.sql)), 0);

  if (!plan.columns) return Fail(plan.columns.error());
  const auto& columns = *plan.columns;
  if (columns.empty()) return Fail(fmt::format("stash: table {} has no columns", st.table));
  OrderedJson set = OrderedJson::object();
  for (auto it = st.values.begin(); it != st.values.end(); ++it) {
    auto name = CatalogName(Dialect(), it.key(), columns);
    if (!name) return Fail(fmt::format("stash: unknown column {} in SET", QuoteString(it.key())));
    set[*name] = it.value();
  }
  const DialectRules& rules = RulesOf(Dialect());
  for (const auto& column : st.where_columns) {
    if (!CatalogName(Dialect(), column, columns) && !HiddenRowId(rules, column)) {
      return Fail(fmt::format("stash: unknown column {} in WHERE", QuoteString(column)));
    }
  }

  auto tx = TRY(conn.Begin(ctx));
  std::string select = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    select += (i ? ", " : "") + Quote(Dialect(), columns[i].name);
  }
  select += " FROM " + Qualified(Dialect(), st.schema, st.table) + " WHERE " + st.where;
  select += rules.lock_captured_rows;

  auto recorder = driver::Stash(ctx);
  driver::StashCapture batch;
  batch.schema = st.schema;
  batch.table = st.table;
  batch.kind = st.kind;
  batch.columns = columns;
  batch.changes = set;
  auto hand_over = [&]() -> Status {
    Status st = recorder(batch);
    batch.rows.clear();
    return st;
  };
  int64_t captured = 0;
  {
    auto rows = TRY(tx.Query(ctx, select));
    ValueList row;
    while (TRY(rows.Next(row))) {
      batch.rows.push_back(std::make_shared<const ValueList>(row));  // bytes copied with it
      ++captured;
      if (batch.rows.size() == kCaptureBatch) TRY(hand_over());
    }
  }
  if (!batch.rows.empty()) TRY(hand_over());

  const int64_t affected = TRY(tx.Exec(ctx, st.sql));
  if (affected > captured) {
    return Fail(
        fmt::format("stash: the statement affected {} rows but only {} were captured; rolled back",
                    affected, captured));
  }
  if (auto committed = tx.Commit(ctx); !committed) return Fail(committed.error());
  return std::max<int64_t>(affected, 0);
}

}  // namespace tessary::sqlbase

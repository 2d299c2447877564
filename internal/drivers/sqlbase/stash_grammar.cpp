// The stash grammar: single-table UPDATE and DELETE with literal SET values and a WHERE of
// column comparisons joined by AND, or INSERT with literal VALUES; the statement's text is
// rebuilt from the tokens it takes.
#include <array>
#include <optional>
#include <string>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/drivers/sqlbase/dialects.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/drivers/sqlbase/stash.h"
#include "internal/drivers/sqlbase/stash_lexer.h"
#include "internal/drivers/sqlbase/statements.h"
#include "internal/platform/sql/driver.h"

namespace tessary::sqlbase {

namespace {

constexpr char kGrammar[] =
    "stash supports single-table UPDATE/DELETE with literal SET values and a WHERE clause of "
    "column comparisons joined by AND, or INSERT with literal VALUES; use grid edits for other "
    "changes";

// Reads the grammar over the tokens of one statement as the lexer hands them over, rebuilding
// the statement's text from the tokens it takes.
class StashParser {
 public:
  StashParser(std::string_view sql, std::string_view dialect)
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
    return tok && tok->kind == StashTokenKind::kIdentifier && EqualFold(tok->raw, word);
  }
  bool Keyword(std::string_view word) {
    if (!IsKeyword(Peek(), word)) return false;
    Take();
    return true;
  }
  bool Punct(std::string_view p) {
    const StashToken* tok = Peek();
    if (!tok || tok->kind != StashTokenKind::kPunct || tok->raw.size() != p.size() ||
        tok->raw[0] != p[0] || (p.size() > 1 && tok->raw[1] != p[1])) {
      return false;
    }
    Take();
    return true;
  }
  std::optional<std::string> Name() {
    const StashToken* tok = Peek();
    if (!tok || tok->kind != StashTokenKind::kIdentifier) return std::nullopt;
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
      return tok->kind == StashTokenKind::kPunct && tok->raw == p;
    };
    const StashToken& digits = *Peek(2);
    if (!is_punct(1, "(") || digits.kind != StashTokenKind::kString ||
        !digits.raw.starts_with('\'') || !HexDigits(digits.Value()) ||
        digits.Value().size() % 2 != 0) {
      return false;
    }
    if (rules_.stash_hex_format) {
      const StashToken& format = *Peek(4);
      if (!is_punct(3, ",") || format.kind != StashTokenKind::kString ||
          !EqualFold(format.Value(), "hex") || !is_punct(5, ")")) {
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
      return (tok->kind == StashTokenKind::kIdentifier || tok->kind == StashTokenKind::kPunct) &&
             EqualFold(tok->raw, word);
    };
    for (std::size_t k = 0; k < before.size(); ++k) {
      if (!matches(k, before[k])) return false;
    }
    const StashToken& digits = *Peek(before.size());
    if (x_prefix ? digits.kind != StashTokenKind::kHexString
                 : digits.kind != StashTokenKind::kString || !digits.raw.starts_with('\'') ||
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
    return tok && tok->kind == StashTokenKind::kPunct && tok->raw == p;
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
          if (!tok ||
              (tok->kind != StashTokenKind::kString &&
               (!map || tok->kind != StashTokenKind::kNumber)) ||
              !Literal(&key)) {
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
      case StashTokenKind::kNumber:
        if (out) *out = MakeNumberText(std::string(tok->Value()));
        break;
      case StashTokenKind::kString:
        if (out) *out = std::string(tok->Value());
        break;
      case StashTokenKind::kHexString:
        if (out) *out = OrderedJson{{"$tessaryBytes", Lower(tok->Value())}};
        break;
      case StashTokenKind::kIdentifier:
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

  StashLexer lex_;
  std::string_view dialect_;
  const DialectRules& rules_;
  std::array<StashToken, 8> ahead_;  // a ring of the tokens seen but not taken
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool ended_ = false;
  std::string text_;  // the taken tokens joined by single spaces, in its first length_ bytes
  std::size_t length_ = 0;
};

}  // namespace

Status ParseStashSQL(std::string_view sql, std::string_view dialect,
                     std::string_view default_schema, StashStatement& out) {
  out = StashStatement{};
  // Text the engine's client cannot carry (its literals write NUL as hex) is refused as the
  // client refuses it, before the grammar reads it.
  if (!RulesOf(dialect).nul_text_open.empty()) TRY(platform::sql::RefuseNul(sql, ""));
  StashStatement parsed;
  TRY(StashParser(sql, dialect).Parse(default_schema, parsed));
  out = std::move(parsed);
  return {};
}

}  // namespace tessary::sqlbase

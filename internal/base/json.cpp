/*
 * Parses JSON text into an insertion-ordered nlohmann value with a recursive-descent Parser, and
 * writes values back out with a Writer template. The parser limits nesting depth and replaces
 * invalid UTF-8 and lone surrogates with U+FFFD. On request it keeps each number as its original
 * text, stored as a binary value with a private subtype that the writer copies out verbatim. Float
 * formatting lays out the shortest round-trip digits from to_chars in plain or exponent form.
 * JsonFields reads typed fields from an object and records only the first error; every later read
 * becomes a no-op, so callers can chain reads and check the status once.
 */
#include "internal/base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tessary {

// Every parse and field error wraps this sentinel, so callers can test any of them with
// Is(kInvalidJson).
const Error kInvalidJson = Error::Sentinel("invalid JSON");

namespace {

// This subtype marks a binary value as number text. Binary values with any other subtype, or none,
// are written as null.
constexpr std::uint8_t kNumberTextSubtype = 0x4e;  // 'N'

// offset is a byte index into the text being parsed.
Error SyntaxError(std::string_view what, std::size_t offset) {
  return Error::WrapWithMessage(
      kInvalidJson, fmt::format("invalid JSON: {} at offset {}", what, offset));
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  // ASCII bytes take one byte. A continuation byte (10xxxxxx) or a byte from 0xf8 up cannot start
  // a sequence and gives 0.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  uint32_t cp;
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
    return 0;
  }
  // A sequence cut off by the end of s gives 0 instead of reading past the end.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return len;
}

// Callers pass only scalar values: Hex4 yields at most 0xFFFF, surrogates are handled before the
// call, and a combined pair is at most 0x10FFFF. For example, 0xE9 becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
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

// U+FFFD encoded in UTF-8. It stands in for each invalid byte and for each unpaired surrogate
// escape.
constexpr const char* kReplacement = "\xef\xbf\xbd";

class Parser {
 public:
  // The parser keeps only a view, so text must stay alive until Run returns.
  Parser(std::string_view text, JsonReadOptions opts) : s_(text), opts_(opts) {}

  // Whitespace-only input fails as an unexpected end. With first_value_only, any text after the
  // first value is left unread and not checked.
  Result<OrderedJson> Run() {
    SkipSpace();
    if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
    OrderedJson out;
    TRY(Value(out, 0));
    if (!opts_.first_value_only) {
      SkipSpace();
      if (pos_ < s_.size()) return Fail(SyntaxError("unexpected text after the value", pos_));
    }
    return out;
  }

 private:
  // The top-level value is depth 0, and each object or array adds one level for its members. Any
  // value reached at depth 1001, scalar or container, fails, which bounds the recursion.
  static constexpr int kMaxDepth = 1000;

  // Only the four JSON whitespace bytes are skipped; any other byte, such as a form feed, stops
  // the skip.
  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // A literal cut short by the end, such as "tr", reports the end of input. A wrong literal, such
  // as "trux", reports an invalid literal at its start. Text after a correct literal, as in
  // "truex", is left for the caller to refuse.
  Status Expect(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      if (pos_ + word.size() > s_.size() && word.starts_with(s_.substr(pos_))) {
        return Fail(SyntaxError("unexpected end of input", s_.size()));
      }
      return Fail(SyntaxError("invalid literal", pos_));
    }
    pos_ += word.size();
    return {};
  }

  Status Value(OrderedJson& out, int depth) {
    if (depth > kMaxDepth) return Fail(SyntaxError("nesting too deep", pos_));
    SkipSpace();
    if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
    // The first byte alone picks the kind of value. A leading '+' or '.' is never a number here
    // and falls into the invalid-character error.
    char c = s_[pos_];
    switch (c) {
      case '{':
        return Object(out, depth);
      case '[':
        return Array(out, depth);
      case '"': {
        std::string str;
        TRY(String(str));
        out = std::move(str);
        return {};
      }
      case 't':
        TRY(Expect("true"));
        out = true;
        return {};
      case 'f':
        TRY(Expect("false"));
        out = false;
        return {};
      case 'n':
        TRY(Expect("null"));
        out = nullptr;
        return {};
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
        return Fail(SyntaxError(fmt::format("invalid character '{}'", Printable(c)), pos_));
    }
  }

  // Control and non-ASCII bytes are shown as \xNN, so the error message stays printable ASCII.
  static std::string Printable(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return fmt::format("\\x{:02x}", u);
    return std::string(1, c);
  }

  Status Object(OrderedJson& out, int depth) {
    ++pos_;  // {
    // out is set to an empty object before any member is read, so "{}" gives an object, not null.
    out = OrderedJson::object();
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
      // After a comma a key must follow, so a trailing comma as in {"a":1,} fails here.
      if (s_[pos_] != '"') return Fail(SyntaxError("object key must be a string", pos_));
      std::string key;
      TRY(String(key));
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
      if (s_[pos_] != ':') return Fail(SyntaxError("expected ':' after object key", pos_));
      ++pos_;
      OrderedJson v;
      TRY(Value(v, depth + 1));
      // A repeated key keeps its last value, in the place of its first.
      out[key] = std::move(v);
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return Fail(SyntaxError("expected ',' or '}' in object", pos_));
    }
  }

  Status Array(OrderedJson& out, int depth) {
    ++pos_;  // [
    out = OrderedJson::array();
    SkipSpace();
    // A trailing comma as in [1,] fails in Value, which meets ']' as an invalid character.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      OrderedJson v;
      TRY(Value(v, depth + 1));
      out.push_back(std::move(v));
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return Fail(SyntaxError("expected ',' or ']' in array", pos_));
    }
  }

  // Hex4 reads exactly four digits of either case. It advances pos_ only on success, so an error
  // offset points at the first of the four digits.
  Result<uint32_t> Hex4() {
    if (pos_ + 4 > s_.size()) return Fail(SyntaxError("unexpected end of input", s_.size()));
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return Fail(SyntaxError("invalid \\u escape", pos_));
      }
    }
    pos_ += 4;
    return v;
  }

  Status String(std::string& out) {
    ++pos_;  // "
    for (;;) {
      if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // Raw bytes below 0x20, a literal tab included, must be written as escapes inside a string.
      if (c < 0x20) return Fail(SyntaxError("control character in string", pos_));
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
        // pos_ moves past the escape letter here, which is why the invalid-escape error reports
        // pos_ - 1, the letter itself.
        char e = s_[pos_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            uint32_t cp = TRY(Hex4());
            if (cp >= 0xd800 && cp <= 0xdbff) {
              // A high surrogate pairs with a following low one; alone it is U+FFFD.
              if (s_.substr(pos_, 2) == "\\u") {
                std::size_t save = pos_;
                pos_ += 2;
                uint32_t lo = TRY(Hex4());
                if (lo >= 0xdc00 && lo <= 0xdfff) {
                  AppendUtf8(out, 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00));
                  break;
                }
                pos_ = save;
              }
              out += kReplacement;
            } else if (cp >= 0xdc00 && cp <= 0xdfff) {
              out += kReplacement;
            } else {
              AppendUtf8(out, cp);
            }
            break;
          }
          default:
            return Fail(SyntaxError("invalid escape in string", pos_ - 1));
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      // Each byte that does not start a valid sequence becomes one U+FFFD, and decoding starts
      // again at the next byte.
      std::size_t len = Utf8SequenceLength(s_, pos_);
      if (len == 0) {
        out += kReplacement;
        ++pos_;
      } else {
        out.append(s_.substr(pos_, len));
        pos_ += len;
      }
    }
  }

  Status Number(OrderedJson& out) {
    // The grammar is an optional minus, then either a single 0 or digits not starting with 0, then
    // an optional fraction and an optional exponent. In "01" only "0" is taken, and the caller
    // fails on the "1" that follows.
    std::size_t start = pos_;
    bool is_float = false;
    if (s_[pos_] == '-') ++pos_;
    // A lone "-" at the end of the input fails here.
    if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    } else {
      return Fail(SyntaxError("invalid number", pos_));
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
      if (!std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
        return Fail(SyntaxError("invalid number", pos_));
      }
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
      if (!std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
        return Fail(SyntaxError("invalid number", pos_));
      }
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    // With keep_number_text, the exact spelling ("1.50", or integers beyond 64 bits) is stored
    // unchanged, without any range check.
    if (opts_.keep_number_text) {
      out = MakeNumberText(std::string(text));
      return {};
    }
    // Negative integers parse as int64. Others parse as uint64 and are stored signed when they
    // fit, so only values above INT64_MAX stay unsigned. Integers that fit neither, such as
    // -9223372036854775809, fall through and become doubles.
    if (!is_float) {
      if (text[0] == '-') {
        int64_t v;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          out = v;
          return {};
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          if (v <= static_cast<uint64_t>(INT64_MAX)) {
            out = static_cast<int64_t>(v);
          } else {
            out = v;
          }
          return {};
        }
      }
    }
    double d;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // Text like 1e400 that does not fit a double is refused instead of becoming infinity.
    if (r.ec == std::errc::result_out_of_range) {
      return Fail(Error::WrapWithMessage(
          kInvalidJson, fmt::format("invalid JSON: number {} out of range", text)));
    }
    if (r.ec != std::errc()) return Fail(SyntaxError("invalid number", start));
    out = d;
    return {};
  }

  std::string_view s_;
  JsonReadOptions opts_;
  // pos_ is the index of the next unread byte, and most syntax errors report it as their offset.
  std::size_t pos_ = 0;
};

// Writer serves both the ordered and the plain JSON types. Object members come out in the
// container's own iteration order.
template <typename J>
class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}

  void Write(const J& j, int level) {
    switch (j.type()) {
      case nlohmann::detail::value_t::null:
      case nlohmann::detail::value_t::discarded:
        out_ += "null";
        break;
      case nlohmann::detail::value_t::boolean:
        out_ += j.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::detail::value_t::number_integer:
        out_ += std::to_string(j.template get<int64_t>());
        break;
      case nlohmann::detail::value_t::number_unsigned:
        out_ += std::to_string(j.template get<uint64_t>());
        break;
      case nlohmann::detail::value_t::number_float: {
        double d = j.template get<double>();
        // JSON has no NaN or infinity, so those doubles are written as null.
        if (std::isfinite(d)) {
          out_ += FormatJsonNumber(d);
        } else {
          out_ += "null";
        }
        break;
      }
      case nlohmann::detail::value_t::string:
        AppendJsonString(out_, j.template get_ref<const std::string&>());
        break;
      case nlohmann::detail::value_t::binary: {
        const auto& bin = j.get_binary();
        // Number text is copied out verbatim, without checking that it is still a valid number.
        if (bin.has_subtype() && bin.subtype() == kNumberTextSubtype) {
          out_.append(reinterpret_cast<const char*>(bin.data()), bin.size());
        } else {
          out_ += "null";
        }
        break;
      }
      case nlohmann::detail::value_t::array: {
        // Empty containers are written as [] and {} with no newline, even in indented mode.
        if (j.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        for (const auto& v : j) {
          if (!first) out_ += ',';
          first = false;
          // In indented mode each element goes on its own line, indented two spaces per level. For
          // example, {"a":[1]} becomes {, then  "a": [, then    1, then  ], then }.
          Newline(level + 1);
          Write(v, level + 1);
        }
        Newline(level);
        out_ += ']';
        break;
      }
      case nlohmann::detail::value_t::object: {
        if (j.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          Newline(level + 1);
          AppendJsonString(out_, it.key());
          out_ += indent_ ? ": " : ":";
          Write(it.value(), level + 1);
        }
        Newline(level);
        out_ += '}';
        break;
      }
    }
  }

  // Take moves the buffer out, so the writer holds an empty string afterwards.
  std::string Take() { return std::move(out_); }

 private:
  void Newline(int level) {
    if (!indent_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  bool indent_;
  std::string out_;
};

const char* TypeWord(const OrderedJson& j) {
  // Number text is checked first because it is stored as binary and would otherwise fall to
  // "value".
  if (IsNumberText(j)) return "number";
  switch (j.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::boolean: return "boolean";
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float: return "number";
    case nlohmann::detail::value_t::string: return "string";
    case nlohmann::detail::value_t::array: return "array";
    case nlohmann::detail::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace

Result<OrderedJson> ParseJson(std::string_view text, JsonReadOptions options) {
  return Parser(text, options).Run();
}

// The text is not checked, so callers must pass a valid JSON number.
OrderedJson MakeNumberText(std::string text) {
  return OrderedJson::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                             kNumberTextSubtype);
}

bool IsNumberText(const OrderedJson& j) {
  return j.is_binary() && j.get_binary().has_subtype() &&
         j.get_binary().subtype() == kNumberTextSubtype;
}

// Any value that is not number text gives an empty string.
std::string NumberText(const OrderedJson& j) {
  if (!IsNumberText(j)) return {};
  const auto& bin = j.get_binary();
  return std::string(reinterpret_cast<const char*>(bin.data()), bin.size());
}

std::string WriteJson(const OrderedJson& j) {
  Writer<OrderedJson> w(false);
  w.Write(j, 0);
  return w.Take();
}

std::string WriteJson(const Json& j) {
  Writer<Json> w(false);
  w.Write(j, 0);
  return w.Take();
}

std::string WriteJsonIndented(const OrderedJson& j) {
  Writer<OrderedJson> w(true);
  w.Write(j, 0);
  return w.Take();
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      // Both characters are three-byte sequences E2 80 A8 and E2 80 A9, so the third byte tells
      // them apart.
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

namespace {

// Lays out shortest digits (from to_chars scientific form) in the JSON number style.
std::string LayOutShortest(const char* sci, std::size_t n, bool exponent_form) {
  // sci looks like "-1.2345e+06" or "5e-07".
  std::string_view s(sci, n);
  // For example, "-1.2345e+06" gives neg true, digits "12345" and exp 6. Plain form places the
  // point after exp + 1 digits, giving "-1234500"; exponent form gives "-1.2345e+06".
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // A leading '+' is skipped because from_chars for integers does not accept one.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = neg ? "-" : "";
  if (exponent_form) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // The exponent is padded to at least two digits; FormatJsonFloat removes the padding again.
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  // For example, "5e-07" gives point -6, so the result is "0." followed by six zeros and then "5":
  // 0.0000005. "1.5e+00" gives point 1, so the result is "1.5".
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

template <typename F>
std::string FormatJsonFloat(F v) {
  // Zero keeps its sign, giving "-0" or "0".
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Scientific format with no precision gives the shortest digits that read back to the same
  // value.
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  double a = std::fabs(static_cast<double>(v));
  // Magnitudes below 1e-6 or from 1e21 up use exponent form. For example, 123456789 stays plain
  // and 1e21 becomes 1e+21.
  bool exponent_form = a < 1e-6 || a >= 1e21;
  std::string out = LayOutShortest(buf, static_cast<std::size_t>(r.ptr - buf), exponent_form);
  if (exponent_form) {
    // JSON style drops the padding zero of a one-digit exponent: 1e-07, written 1e-7.
    auto e = out.find('e');
    // For example, "1e-07" has four characters from 'e' on and a '0' after the sign, so it becomes
    // "1e-7". "1e+21" is left as it is.
    if (out.size() - e == 4 && out[e + 2] == '0') out.erase(e + 2, 1);
  }
  return out;
}

}  // namespace

std::string FormatJsonNumber(double v) { return FormatJsonFloat(v); }
// The float overload takes the shortest digits for the float itself, so 0.1f is written "0.1"
// rather than with the digits of its widened double.
std::string FormatJsonNumber(float v) { return FormatJsonFloat(v); }

template <typename F>
std::string FormatShortestGImpl(F v) {
  // Exponent form is used when the decimal exponent is below -4 or at least 6, and keeps its
  // two-digit padding. So 0.0001 gives "0.0001", 0.00001 gives "1e-05" and 1234567 gives
  // "1.234567e+06".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  int exp = 0;
  auto e = s.find('e');
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  return LayOutShortest(buf, s.size(), exp < -4 || exp >= 6);
}

std::string FormatShortestG(double v) { return FormatShortestGImpl(v); }
std::string FormatShortestG(float v) { return FormatShortestGImpl(v); }

// Each byte that does not start a valid sequence becomes one U+FFFD; valid sequences are copied
// unchanged.
std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out += kReplacement;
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
    std::size_t len = Utf8SequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The message reads like "cannot read string into R.k of kind integer", naming the kind found,
// then the record and key, then the kind wanted.
Error JsonKindError(std::string_view record, std::string_view key, const OrderedJson& got,
                    std::string_view want) {
  return Error::WrapWithMessage(
      kInvalidJson, fmt::format("invalid JSON: cannot read {} into {}.{} of kind {}",
                                TypeWord(got), record, key, want));
}

// A null j is accepted: obj_ stays null, so every read finds nothing and leaves its output
// untouched. Any other value that is not an object sets the error at once.
JsonFields::JsonFields(const OrderedJson& j, std::string_view record) : record_(record) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    status_ = Fail(Error::WrapWithMessage(
        kInvalidJson,
        fmt::format("invalid JSON: cannot read {} into {} of kind object", TypeWord(j), record)));
  }
}

// An explicit null counts as missing, so it also leaves the output untouched.
const OrderedJson* JsonFields::Raw(std::string_view key) const {
  if (!obj_) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Only the first error is kept. The kind found is read again through Raw so that the message can
// name it.
void JsonFields::KindError(std::string_view key, std::string_view want) {
  if (!ok()) return;
  const OrderedJson* v = Raw(key);
  status_ = Fail(JsonKindError(record_, key, v ? *v : OrderedJson(), want));
}

// SetError lets callers record their own check failure under the same first-error-wins rule.
void JsonFields::SetError(Error err) {
  if (ok()) status_ = Fail(std::move(err));
}

// A missing or null key leaves out as it was, so callers preset defaults before reading.
JsonFields& JsonFields::Str(std::string_view key, std::string& out) {
  if (!ok()) return *this;
  if (const OrderedJson* v = Raw(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      KindError(key, "string");
    }
  }
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view key, bool& out) {
  if (!ok()) return *this;
  if (const OrderedJson* v = Raw(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      KindError(key, "boolean");
    }
  }
  return *this;
}

// A missing key does not reset out to nullopt; out changes only when a boolean is present.
JsonFields& JsonFields::OptBool(std::string_view key, std::optional<bool>& out) {
  if (!ok()) return *this;
  if (const OrderedJson* v = Raw(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      KindError(key, "boolean");
    }
  }
  return *this;
}

namespace {

// Reads a number-text value as T; false when the text is not a whole T.
template <typename T>
bool FromNumberText(const OrderedJson& v, T& out) {
  // The whole text must parse as T: "1.0" fails for an integer because from_chars stops at the
  // '.'. out is written only on success.
  std::string t = NumberText(v);
  T n;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  out = n;
  return true;
}

}  // namespace

JsonFields& JsonFields::Int(std::string_view key, int64_t& out) {
  if (!ok()) return *this;
  if (const OrderedJson* v = Raw(key)) {
    // Unsigned values also count as integers here, so those above INT64_MAX are refused. Floats
    // such as 1.0 are refused too, while number text is accepted when it parses as an int64.
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
      out = v->get<int64_t>();
    } else if (!IsNumberText(*v) || !FromNumberText(*v, out)) {
      KindError(key, "integer");
    }
  }
  return *this;
}

JsonFields& JsonFields::Int(std::string_view key, int& out) {
  // v starts from out, so a missing key keeps out's old value, and that value passes the range
  // check. A value such as 3000000000 fails with a "32-bit integer" error.
  int64_t v = out;
  Int(key, v);
  if (ok()) {
    if (v < INT32_MIN || v > INT32_MAX) {
      KindError(key, "32-bit integer");
    } else {
      out = static_cast<int>(v);
    }
  }
  return *this;
}

JsonFields& JsonFields::Double(std::string_view key, double& out) {
  if (!ok()) return *this;
  if (const OrderedJson* v = Raw(key)) {
    // Any stored number, integer or float, is converted to double. Number text goes through
    // from_chars, and text out of range for a double gives a kind error.
    if (v->is_number()) {
      out = v->get<double>();
    } else if (!IsNumberText(*v) || !FromNumberText(*v, out)) {
      KindError(key, "number");
    }
  }
  return *this;
}

}  // namespace tessary

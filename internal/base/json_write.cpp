/*
 * Turns JSON values into text, either compact or indented two spaces per level. A Writer walks the
 * value recursively and appends everything to one string owned by the caller. Strings go through
 * AppendJsonString, which escapes the quote, the backslash, control bytes, <, > and &, and lines
 * U+2028/U+2029. Binary values tagged with the number-text or JSON-text subtype hold prebuilt text
 * that is spliced in unchanged. MakeNumberText and MakeJsonText build such values, so callers can
 * embed text that is never re-rendered.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"
#include "internal/base/utf8.h"

namespace tessary {

using json_internal::kJsonTextSubtype;
using json_internal::kNumberTextSubtype;

namespace {

// Holds a reference to the output string, so that string must outlive the Writer; the template
// serves both the ordered and the plain JSON type.
template <typename J>
class Writer {
 public:
  Writer(std::string& out, bool indent) : indent_(indent), out_(out) {}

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
        AppendDecimal(j.template get<int64_t>());
        break;
      case nlohmann::detail::value_t::number_unsigned:
        AppendDecimal(j.template get<uint64_t>());
        break;
      case nlohmann::detail::value_t::number_float: {
        double d = j.template get<double>();
        // NaN and infinities have no JSON form and come out as null; 1.0/0.0, for example, is
        // written as null.
        if (std::isfinite(d)) {
          AppendJsonNumber(out_, d);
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
        // Only the two text subtypes carry prebuilt text, and those bytes are appended without any
        // check. Every other binary value is written as null.
        if (bin.has_subtype() &&
            (bin.subtype() == kNumberTextSubtype || bin.subtype() == kJsonTextSubtype)) {
          out_.append(reinterpret_cast<const char*>(bin.data()), bin.size());
        } else {
          out_ += "null";
        }
        break;
      }
      case nlohmann::detail::value_t::array: {
        // An empty container stays on one line even when indenting, so the output is [] rather
        // than a bracket pair split across lines.
        if (j.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        // A comma goes before every element but the first. With indentation each element starts a
        // line one level deeper and the closing bracket returns to the parent's level, so [1,2] at
        // level 0 becomes "[\n  1,\n  2\n]".
        for (const auto& v : j) {
          if (!first) out_ += ',';
          first = false;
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
        // Members come out in the order the JSON type iterates them, which is insertion order for
        // OrderedJson; keys get the same escaping as string values.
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

 private:
  // A 24-byte buffer holds any 64-bit integer, since the longest, -9223372036854775808, has 20
  // characters; to_chars therefore always fits.
  void AppendDecimal(auto n) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    out_.append(digits, r.ptr);
  }

  void Newline(int level) {
    // Compact output gets no whitespace at all; indented output puts two spaces per level, so
    // level 3 starts with six spaces.
    if (!indent_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  bool indent_;
  std::string& out_;
};

}  // namespace

// Keeps the exact digits as binary under the number-text subtype, so the writer emits them
// unquoted and never passes them through a double.
OrderedJson MakeNumberText(std::string text) {
  return OrderedJson::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                             kNumberTextSubtype);
}

bool IsNumberText(const OrderedJson& j) {
  return j.is_binary() && j.get_binary().has_subtype() &&
         j.get_binary().subtype() == kNumberTextSubtype;
}

OrderedJson MakeJsonText(std::string_view text) {
  return OrderedJson::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kJsonTextSubtype);
}

OrderedJson MakeJsonText(std::vector<std::uint8_t> text) {
  return OrderedJson::binary(std::move(text), kJsonTextSubtype);
}

bool IsJsonText(const OrderedJson& j) {
  return j.is_binary() && j.get_binary().has_subtype() &&
         j.get_binary().subtype() == kJsonTextSubtype;
}

std::string NumberText(const OrderedJson& j) {
  // Any value that is not number text gives an empty string.
  if (!IsNumberText(j)) return {};
  const auto& bin = j.get_binary();
  return std::string(reinterpret_cast<const char*>(bin.data()), bin.size());
}

std::string WriteJson(const OrderedJson& j) {
  std::string out;
  AppendJson(out, j);
  return out;
}

std::string WriteJson(const Json& j) {
  std::string out;
  Writer<Json>(out, false).Write(j, 0);
  return out;
}

// Appends to whatever out already holds; nothing is cleared first.
void AppendJson(std::string& out, const OrderedJson& j) {
  Writer<OrderedJson>(out, false).Write(j, 0);
}

std::string WriteJsonIndented(const OrderedJson& j) {
  std::string out;
  Writer<OrderedJson>(out, true).Write(j, 0);
  return out;
}

namespace {
// ASCII that a JSON string literal carries as it is, by byte.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    // Marks printable ASCII except the quote, backslash, <, > and &. Every byte below 0x20 and
    // every byte from 0x80 up stays false, so control bytes and all UTF-8 sequences take the
    // escaping path.
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();
bool NeedsNoEscape(unsigned char c) { return kPlainByte[c]; }
}  // namespace

// Writes s between quotes at t and returns the position after the closing quote. It returns
// nullptr as soon as a byte needs escaping, leaving t partly written; t needs room for s.size() +
// 2 bytes.
char* WritePlainJsonText(char* t, std::string_view s) {
  // Checked while copied: one pass over the text.
  *t++ = '"';
  for (char c : s) {
    if (!NeedsNoEscape(static_cast<unsigned char>(c))) return nullptr;
    *t++ = c;
  }
  *t++ = '"';
  return t;
}

// Scans the leading run of plain bytes first. Past that run, the prefix is appended as is and the
// rest alternates between plain runs and single escaped characters.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size() && NeedsNoEscape(static_cast<unsigned char>(s[i]))) ++i;
  // Example: a 62-byte plain string needs 64 bytes with its quotes, exactly the buffer, while a
  // 63-byte one goes the long way.
  if (i == s.size() && s.size() <= 62) {
    // The usual string, short and with nothing to escape: appended in one go.
    char text[64];
    text[0] = '"';
    std::memcpy(text + 1, s.data(), s.size());
    text[s.size() + 1] = '"';
    out.append(text, s.size() + 2);
    return;
  }
  // Reserves room for the unescaped size only; escapes grow the string further as needed.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  out.append(s.data(), i);
  while (i < s.size()) {
    // Plain characters go over in runs.
    std::size_t run = i;
    while (run < s.size() && NeedsNoEscape(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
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
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace tessary

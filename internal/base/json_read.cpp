// The JSON reader. nlohmann's and RapidJSON's readers were considered: neither keeps a number's
// text while reading invalid UTF-8 and lone surrogates as U+FFFD (they refuse them), so it stays.
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"
#include "internal/base/utf8.h"

namespace tessary {

// Every reader failure and kind error below wraps this one sentinel, so callers can test with
// Is(kInvalidJson) whatever the message says.
const Error kInvalidJson = Error::Sentinel("invalid JSON");

namespace {

// The offset is the zero-based byte position in the input where the problem was found, as in
// "invalid JSON: invalid literal at offset 3".
Error SyntaxError(std::string_view what, std::size_t offset) {
  return Error::WrapWithMessage(kInvalidJson,
                                fmt::format("invalid JSON: {} at offset {}", what, offset));
}

using Member = std::pair<std::string, OrderedJson>;

// Moves members into the object out; a repeated key keeps its last value, in the place of its
// first. Linear in the number of members.
void PlaceMembers(std::vector<Member>& members, OrderedJson& out) {
  // Up to this many members, comparing each key with every earlier one costs less than building a
  // hash map.
  constexpr std::size_t kLinearSearchLimit = 8;
  // One flag per member. It is allocated only when the first repeat turns up, so an object with
  // distinct keys never allocates it; empty means nothing is dropped.
  std::vector<char> dropped;
  // Moves the later value into the slot of the first occurrence and marks the later member
  // dropped. For {"a":1,"b":2,"a":3}, index 2 matches index 0, value 3 moves to index 0 and index
  // 2 is dropped, giving {"a":3,"b":2}.
  auto keep_later = [&](std::size_t first, std::size_t later) {
    members[first].second = std::move(members[later].second);
    if (dropped.empty()) dropped.resize(members.size());
    dropped[later] = 1;
  };
  if (members.size() <= kLinearSearchLimit) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        // The break stops at the earliest match, and that member is never dropped. With three "a"
        // keys, both later ones fold into index 0, and the last move leaves 3 there.
        if (members[j].first == members[i].first) {
          keep_later(j, i);
          break;
        }
      }
    }
  } else {
    // Maps each key to the index of its first occurrence. The views point into the members' key
    // strings, which stay in place until the loop below moves them out after the map is done.
    std::unordered_map<std::string_view, std::size_t> first_of;
    first_of.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      // try_emplace keeps the earliest index, so every repeat is folded into the same first slot.
      auto [it, fresh] = first_of.try_emplace(members[i].first, i);
      if (!fresh) keep_later(it->second, i);
    }
  }
  // The ordered object is a vector of its members underneath; append to it directly.
  auto& placed =
      static_cast<OrderedJson::object_t::Container&>(out.get_ref<OrderedJson::object_t&>());
  // Emplacing straight into the container skips the per-insert key search. This depends on the
  // keys already being unique, which the pass above ensures.
  placed.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (dropped.empty() || !dropped[i]) {
      placed.emplace_back(std::move(members[i].first), std::move(members[i].second));
    }
  }
}

// A recursive-descent reader over a view it does not own. pos_ is the one cursor every method
// advances: each method starts on the first byte of its construct and leaves pos_ just past it. A
// failure returns at once and may leave out partly filled.
class Parser {
 public:
  Parser(std::string_view text, JsonReadOptions opts) : s_(text), opts_(opts) {}

  // Only the first value is read. Unless first_value_only is set, anything but whitespace after it
  // fails, so "01" reads 0 and then fails at offset 1 as unexpected text.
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
  // Each array or object level adds a Value call plus an Object or Array call, so this bounds
  // recursion. 5000 opening brackets fail at offset 1001 with "nesting too deep" instead of
  // exhausting the stack.
  static constexpr int kMaxDepth = 1000;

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

  Status Expect(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      // Input that stops part way through a keyword, as "tru", is reported as an unexpected end at
      // the text's length. "trux" is an invalid literal at the keyword's start.
      if (pos_ + word.size() > s_.size() && word.starts_with(s_.substr(pos_))) {
        return Fail(SyntaxError("unexpected end of input", s_.size()));
      }
      return Fail(SyntaxError("invalid literal", pos_));
    }
    pos_ += word.size();
    return {};
  }

  // Dispatches on the first non-space byte; depth counts the arrays and objects that enclose this
  // value.
  Status Value(OrderedJson& out, int depth) {
    if (depth > kMaxDepth) return Fail(SyntaxError("nesting too deep", pos_));
    SkipSpace();
    if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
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

  // A printable ASCII byte is shown as itself; any other byte is shown as \x and two hex digits,
  // so raw control or UTF-8 bytes never land in the message.
  static std::string Printable(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return fmt::format("\\x{:02x}", u);
    return std::string(1, c);
  }

  Status Object(OrderedJson& out, int depth) {
    ++pos_;  // {
    out = OrderedJson::object();
    SkipSpace();
    // Only a '}' right after '{' is accepted here. A trailing comma, as {"a":1,}, loops back and
    // fails with "object key must be a string".
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    // Members are collected first and placed once: inserting each key into the ordered object
    // searches it, which is quadratic in the number of keys.
    std::vector<Member> members;
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
      if (s_[pos_] != '"') return Fail(SyntaxError("object key must be a string", pos_));
      std::string key;
      TRY(String(key));
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
      if (s_[pos_] != ':') return Fail(SyntaxError("expected ':' after object key", pos_));
      ++pos_;
      OrderedJson v;
      TRY(Value(v, depth + 1));
      members.emplace_back(std::move(key), std::move(v));
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        // Members are placed only once the object closes correctly; on any failure the object
        // stays empty.
        PlaceMembers(members, out);
        return {};
      }
      return Fail(SyntaxError("expected ',' or '}' in object", pos_));
    }
  }

  // Elements are pushed as they are read, because arrays have no key search to batch. "[1,]" fails
  // when Value meets the ']' as an invalid character.
  Status Array(OrderedJson& out, int depth) {
    ++pos_;  // [
    out = OrderedJson::array();
    SkipSpace();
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

  // Reads exactly four hex digits of either case and advances only on success. Fewer than four
  // bytes left is an unexpected end; a bad digit is reported at the start of the four digits.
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

  // Called with pos_ on the opening quote. It appends the decoded content to out without clearing
  // it and leaves pos_ past the closing quote. Raw bytes below 0x20 must arrive escaped; valid
  // UTF-8 is copied byte for byte.
  Status String(std::string& out) {
    ++pos_;  // "
    for (;;) {
      if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return Fail(SyntaxError("control character in string", pos_));
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
        char e = s_[pos_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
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
                // When the next escape is not a low surrogate, the cursor goes back to its
                // backslash. That escape is then decoded on its own in the next pass, after the
                // U+FFFD written for the lone high half.
                pos_ = save;
              }
              out += kUtf8Replacement;
            } else if (cp >= 0xdc00 && cp <= 0xdfff) {
              out += kUtf8Replacement;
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
      // A zero length marks a byte that does not start valid UTF-8. The replacement covers just
      // that one byte, so "\xff\xfe" yields two U+FFFD and the scan resumes at the next byte.
      std::size_t len = Utf8SequenceLength(s_, pos_);
      if (len == 0) {
        out += kUtf8Replacement;
        ++pos_;
      } else {
        out.append(s_.substr(pos_, len));
        pos_ += len;
      }
    }
  }

  // The grammar is walked by hand to fix the number's extent before any conversion, so leading
  // zeros, a bare point and a bare sign are rejected. Only the matched text reaches from_chars.
  Status Number(OrderedJson& out) {
    std::size_t start = pos_;
    bool is_float = false;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return Fail(SyntaxError("unexpected end of input", pos_));
    // A leading 0 is the whole integer part, so "01" ends the number after the 0, and the caller
    // meets the 1 as stray text.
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
      // "1." or "1e" at the end of input is an unexpected end; a non-digit after the point or
      // exponent is an invalid number.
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
    // With keep_number_text, the exact source text, as "0.10" or "1e400", is stored and no
    // conversion happens, so range never matters here.
    if (opts_.keep_number_text) {
      out = MakeNumberText(std::string(text));
      return {};
    }
    // Whole numbers stay exact: negatives as int64_t, non-negatives as int64_t while they fit and
    // as uint64_t up to 18446744073709551615. A whole number too large for either falls through to
    // double.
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
    // A magnitude beyond double range, as 1e400, fails with its own out-of-range message rather
    // than becoming infinity.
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
  std::size_t pos_ = 0;
};

// Names a value's kind for messages. Number text is a binary value underneath, so it is checked
// first to read as "number"; JSON text and other binary values fall through to "value".
const char* TypeWord(const OrderedJson& j) {
  if (IsNumberText(j)) return "number";
  switch (j.type()) {
    case nlohmann::detail::value_t::null:
      return "null";
    case nlohmann::detail::value_t::boolean:
      return "boolean";
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float:
      return "number";
    case nlohmann::detail::value_t::string:
      return "string";
    case nlohmann::detail::value_t::array:
      return "array";
    case nlohmann::detail::value_t::object:
      return "object";
    default:
      return "value";
  }
}

}  // namespace

Result<OrderedJson> ParseJson(std::string_view text, JsonReadOptions options) {
  return Parser(text, options).Run();
}

Error JsonKindError(std::string_view record, std::string_view key, const OrderedJson& got,
                    std::string_view want) {
  return Error::WrapWithMessage(
      kInvalidJson, fmt::format("invalid JSON: cannot read {} into {}.{} of kind {}", TypeWord(got),
                                record, key, want));
}

// Keeps a pointer to j, so j must outlive this reader. A null j leaves obj_ unset, and every key
// then reads as absent. Any other non-object fails at once, as an array for Request gives "cannot
// read array into Request of kind object", and all later reads do nothing.
JsonFields::JsonFields(const OrderedJson& j, std::string_view record) : record_(record) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    status_ = Fail(Error::WrapWithMessage(
        kInvalidJson,
        fmt::format("invalid JSON: cannot read {} into {} of kind object", TypeWord(j), record)));
  }
}

// A null value and a missing key both give nullptr, which is why a null leaves the caller's field
// unchanged.
const OrderedJson* JsonFields::Raw(std::string_view key) const {
  if (!obj_) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Only the first error is kept. The value is looked up again only to name its kind, which reads
// "null" when the key is absent.
void JsonFields::KindError(std::string_view key, std::string_view want) {
  if (!ok()) return;
  const OrderedJson* v = Raw(key);
  status_ = Fail(JsonKindError(record_, key, v ? *v : OrderedJson(), want));
}

// Ignored once an error is stored, so the first failure from any source wins.
void JsonFields::SetError(Error err) {
  if (ok()) status_ = Fail(std::move(err));
}

// Each reader returns at once after an earlier error. A chain like Str().Int().Bool() therefore
// stops changing fields after the first failure but stays valid to call.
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
  // The whole text must be consumed: "5.0" read as an integer stops at the point and fails, and
  // "1e400" read as a double fails on range.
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
    // nlohmann counts both signed and unsigned values as integers, so unsigned values above
    // INT64_MAX are excluded here. Binary floats, even 5.0, are refused; number text passes only
    // as a plain whole number.
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
      out = v->get<int64_t>();
    } else if (!IsNumberText(*v) || !FromNumberText(*v, out)) {
      KindError(key, "integer");
    }
  }
  return *this;
}

// Reads through the 64-bit reader, starting from the current value, so an absent key leaves out as
// it was. A value outside 32 bits, as 3000000000, reports "32-bit integer" and leaves out
// unchanged.
JsonFields& JsonFields::Int(std::string_view key, int& out) {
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
    // Any binary number is converted, so a large unsigned integer rounds to the nearest double;
    // number text must parse fully as a double.
    if (v->is_number()) {
      out = v->get<double>();
    } else if (!IsNumberText(*v) || !FromNumberText(*v, out)) {
      KindError(key, "number");
    }
  }
  return *this;
}

}  // namespace tessary

/*
 * Turns BSON values and documents into grid cells equal to canonical Extended JSON parsed back as
 * JSON, and reads and writes Extended JSON text. Cell and DocumentCell first try Walker, which
 * builds the cell straight from the BSON; when the walk clears ok they fall back to ThroughText,
 * which has libbson write canonical text, shortens its doubles and parses it. A single value goes
 * through text wrapped as {"v": value} and is taken back out from under the key "v". Text libbson
 * cannot write becomes relaxed text with repaired UTF-8, or the document's bytes in hex.
 */
#include "internal/drivers/mongodb/bson_cells.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/driver/driver.h"

namespace tessary::drivers::mongodb {

namespace {

// Releases the Extended JSON strings libbson allocates, so each BsonText frees its buffer with
// bson_free.
struct CharFree {
  void operator()(char* p) const { bson_free(p); }
};
using BsonText = std::unique_ptr<char, CharFree>;

// Builds the one-key map that each Extended JSON wrapper such as {"$oid": ...} needs.
Value One(std::string key, Value v) { return Value::Map(ValueMap{{std::move(key), std::move(v)}}); }

// The text of a double inside {"$numberDouble": ...}: the shortest that reads back to the same
// double (libbson writes 20 digits, 1.1 as 1.1000000000000000888), ".0" after a whole number.
std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // fmt's default form is the shortest text that reads back to the same double, so 1.1 prints
  // "1.1".
  std::string out = fmt::format("{}", d);
  // Only digits and a minus sign means nothing marks the text as a double: 1.0 prints "1" and
  // becomes "1.0", -0.0 becomes "-0.0", while "1e+300" holds 'e' and '+' and stays as it is.
  if (std::strspn(out.c_str(), "0123456789-") == out.size()) out += ".0";
  return out;
}

// libbson's text read back: every {"$numberDouble": ...} gets the shortest text.
void ShortenDoubles(OrderedJson& j) {
  if (j.is_object()) {
    // Only a one-key object whose value is a string is a double wrapper; it returns without
    // recursing, and any other object or array falls through to the loop below.
    if (j.size() == 1 && j.begin().key() == "$numberDouble" && j.begin()->is_string()) {
      const std::string& text = j.begin()->get_ref<const std::string&>();
      char* end = nullptr;
      const double d = std::strtod(text.c_str(), &end);
      // Rewrites only text that parses completely as a finite double; "NaN", "Infinity" and
      // "-Infinity" stay as libbson wrote them, the same words DoubleText uses.
      if (end && *end == '\0' && !text.empty() && std::isfinite(d)) *j.begin() = DoubleText(d);
      return;
    }
  }
  if (j.is_structured()) {
    for (auto& value : j) ShortenDoubles(value);
  }
}

// Walks BSON straight into the cell that canonical Extended JSON read back as JSON would give.
// Anything unusual (invalid UTF-8, a repeated key, a type seldom stored) clears ok, and the caller
// takes the long way through libbson's text instead.
class Walker {
 public:
  // Cleared by Bail and never set again, so one bad value anywhere spoils the whole walk; Map and
  // List stop their loops as soon as it is false.
  bool ok = true;

  Value Of(const bson_iter_t& it) {
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_DOUBLE:
        return One("$numberDouble", Value::Text(DoubleText(bson_iter_double(&it))));
      case BSON_TYPE_UTF8: {
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&it, &len);
        // allow_null is true because the length is given: a string holding a NUL byte, such as
        // "a\0b", stays on the fast path.
        if (!bson_utf8_validate(s, len, true)) return Bail();
        return Value::Text(std::string(s, len));
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (!bson_iter_recurse(&it, &child)) return Bail();
        // Nested documents go through Map as well, so keys are sorted and repeats checked at every
        // level.
        return bson_iter_type(&it) == BSON_TYPE_ARRAY ? List(child) : Map(child);
      }
      case BSON_TYPE_BINARY: {
        bson_subtype_t subtype;
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_binary(&it, &subtype, &len, &data);
        char sub[8];
        // The subtype as two lowercase hex digits, e.g. subtype 4 gives "04", the form canonical
        // Extended JSON uses.
        std::snprintf(sub, sizeof sub, "%02x", static_cast<unsigned>(subtype));
        return One("$binary",
                   Value::Map(ValueMap{{"base64", Value::Text(Base64Encode(std::string_view(
                                                      reinterpret_cast<const char*>(data), len)))},
                                       {"subType", Value::Text(sub)}}));
      }
      case BSON_TYPE_OID: {
        // 24 hex digits and the terminating NUL.
        char hex[25];
        bson_oid_to_string(bson_iter_oid(&it), hex);
        return One("$oid", Value::Text(hex));
      }
      case BSON_TYPE_BOOL:
        return Value::Bool(bson_iter_bool(&it));
      case BSON_TYPE_DATE_TIME:
        return One("$date",
                   One("$numberLong", Value::Text(std::to_string(bson_iter_date_time(&it)))));
      case BSON_TYPE_NULL:
        return Value::Null();
      case BSON_TYPE_INT32:
        return One("$numberInt", Value::Text(std::to_string(bson_iter_int32(&it))));
      case BSON_TYPE_INT64:
        return One("$numberLong", Value::Text(std::to_string(bson_iter_int64(&it))));
      case BSON_TYPE_TIMESTAMP: {
        uint32_t t = 0, i = 0;
        bson_iter_timestamp(&it, &t, &i);
        // Unlike the other wrappers, the timestamp's t and i stay numbers rather than text.
        return One("$timestamp", Value::Map(ValueMap{{"i", Value::Int(i)}, {"t", Value::Int(t)}}));
      }
      case BSON_TYPE_DECIMAL128: {
        bson_decimal128_t d;
        if (!bson_iter_decimal128(&it, &d)) return Bail();
        char text[BSON_DECIMAL128_STRING];
        bson_decimal128_to_string(&d, text);
        return One("$numberDecimal", Value::Text(text));
      }
      case BSON_TYPE_MINKEY:
        // MinKey and MaxKey carry nothing but the number 1.
        return One("$minKey", Value::Int(1));
      case BSON_TYPE_MAXKEY:
        return One("$maxKey", Value::Int(1));
      // Regex, code, symbol, undefined and every other type not listed above go the text way.
      default:
        return Bail();
    }
  }

  Value Map(bson_iter_t& it) {
    ValueMap m;
    while (ok && bson_iter_next(&it)) {
      const uint32_t len = bson_iter_key_len(&it);
      const char* key = bson_iter_key(&it);
      // Keys are validated with NUL disallowed, unlike string values.
      if (!bson_utf8_validate(key, len, false)) return Bail();
      // emplace fails on a repeated key, e.g. {"a":1,"a":2}; bailing leaves the choice of value to
      // the text path, so both paths give the same cell.
      if (!m.emplace(std::string(key, len), Of(it)).second) return Bail();
    }
    // A lone "$tessaryBytes" key is how the page marks bytes; libbson's text would read as bytes.
    if (m.size() == 1 && m.begin()->first == "$tessaryBytes") return Bail();
    return Value::Map(std::move(m));
  }

  // Array elements are kept in iteration order; their index keys are not read.
  Value List(bson_iter_t& it) {
    ValueList l;
    while (ok && bson_iter_next(&it)) l.push_back(Of(it));
    return Value::List(std::move(l));
  }

 private:
  // The Null returned here is a placeholder: callers check ok and discard the walked value.
  Value Bail() {
    ok = false;
    return Value::Null();
  }
};

// Text that does not parse is shown as it is; a single value is looked up under "v", the key Wrap
// puts it under, and a missing "v" gives null.
Value CellOfText(const char* text, size_t len, bool whole_document) {
  auto parsed = ParseJson(std::string_view(text, len));
  if (!parsed) return Value::Text(std::string(text, len));
  ShortenDoubles(*parsed);
  if (whole_document) return driver::ValueFromJson(*parsed);
  const auto it = parsed->find("v");
  return it == parsed->end() ? Value::Null() : driver::ValueFromJson(*it);
}

// The plain text form of a value that has no Extended JSON: its relaxed JSON with invalid UTF-8
// replaced, or the document's bytes in hex when even that is not to be had.
Value Unwritable(const bson_t& doc) {
  size_t len = 0;
  // Tried first for a document canonical text could not be written from.
  BsonText text(bson_as_relaxed_extended_json(&doc, &len));
  if (text) return Value::Text(ToValidUtf8(std::string_view(text.get(), len)));
  std::string hex;
  const uint8_t* data = bson_get_data(&doc);
  // Two lowercase hex digits per byte: an empty document's five bytes give "0500000000".
  for (uint32_t i = 0; i < doc.len; ++i) hex += fmt::format("{:02x}", data[i]);
  return Value::Text(hex);
}

Value ThroughText(const bson_t& doc, bool whole_document) {
  size_t len = 0;
  BsonText text(bson_as_canonical_extended_json(&doc, &len));
  // Invalid UTF-8: libbson writes nothing, and the cell shows the repaired text instead.
  if (!text) return Unwritable(doc);
  return CellOfText(text.get(), len, whole_document);
}

}  // namespace

// The key's length is passed, so the key need not end in a NUL; the caller owns the new document
// through BsonPtr.
BsonPtr Wrap(std::string_view key, const bson_value_t& value) {
  BsonPtr doc(bson_new());
  bson_append_value(doc.get(), key.data(), static_cast<int>(key.size()), &value);
  return doc;
}

// True with out positioned on the key when doc holds it, false when it does not.
bool Find(const bson_t& doc, std::string_view key, bson_iter_t& out) {
  return bson_iter_init_find_w_len(&out, &doc, key.data(), static_cast<int>(key.size()));
}

Value CellThroughText(const bson_iter_t& iter) {
  // bson_iter_value takes a non-const iterator, hence the cast; the iterator is only read.
  auto doc = Wrap("v", *bson_iter_value(const_cast<bson_iter_t*>(&iter)));
  return ThroughText(*doc, false);
}

Value DocumentCellThroughText(const bson_t& doc) { return ThroughText(doc, true); }

// The walk first, and libbson's text only when the walk bailed.
Value Cell(const bson_iter_t& iter) {
  Walker w;
  Value v = w.Of(iter);
  return w.ok ? v : CellThroughText(iter);
}

Value DocumentCell(const bson_t& doc) {
  bson_iter_t it;
  // bson_iter_init fails on a malformed document, which then goes straight to the text path.
  if (bson_iter_init(&it, &doc)) {
    Walker w;
    Value v = w.Map(it);
    if (w.ok) return v;
  }
  return DocumentCellThroughText(doc);
}

Row DocumentRow(const bson_t& doc) {
  Value whole = DocumentCell(doc);
  Value id;
  // A map cell already holds the converted _id, so it is taken from there.
  if (whole.kind() == Value::Kind::kMap) {
    const auto& m = whole.AsMap();
    if (auto it = m.find("_id"); it != m.end()) id = it->second;
  } else if (bson_iter_t it; Find(doc, "_id", it)) {
    // When the whole document ended up as text, the _id is converted on its own; a document
    // without _id leaves id as a default Value.
    id = Cell(it);
  }
  return std::make_shared<const ValueList>(ValueList{std::move(id), std::move(whole)});
}

Result<BsonPtr> ReadExtendedJson(std::string_view text) {
  bson_error_t error;
  BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<ssize_t>(text.size()), &error));
  // libbson's own parse message becomes the error text.
  if (!doc) return Fail(std::string(error.message));
  return doc;
}

std::string RelaxedJson(const bson_t& doc) {
  size_t len = 0;
  BsonText text(bson_as_relaxed_extended_json(&doc, &len));
  // Same fallback as the cells: repaired relaxed text, else hex.
  if (!text) return Unwritable(doc).AsString();
  return std::string(text.get(), len);
}

std::string PlainText(const bson_iter_t& iter) {
  switch (bson_iter_type(&iter)) {
    case BSON_TYPE_INT32:
      return std::to_string(bson_iter_int32(&iter));
    case BSON_TYPE_INT64:
      return std::to_string(bson_iter_int64(&iter));
    case BSON_TYPE_DOUBLE:
      // Doubles through FormatJsonNumber, so a whole double has no fraction.
      return FormatJsonNumber(bson_iter_double(&iter));
    case BSON_TYPE_UTF8:
      return bson_iter_utf8(&iter, nullptr);
    default: {
      auto doc = Wrap("v", *bson_iter_value(const_cast<bson_iter_t*>(&iter)));
      return RelaxedJson(*doc);
    }
  }
}

}  // namespace tessary::drivers::mongodb

// JSON reading and writing shared by every layer.
//
// OrderedJson keeps insertion order (records, in their declared key order); Json keeps keys sorted
// by their bytes (objects built from maps). The writer escapes <, > and & as \u003c, \u003e and
// \u0026, replaces invalid UTF-8 with U+FFFD, and writes number-text values unquoted.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/utf8.h"

namespace tessary {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Every JSON read or kind failure wraps this sentinel (an expected failure for telemetry).
extern const Error kInvalidJson;

struct JsonReadOptions {
  // Keep every number as its exact decimal text (a number-text value) instead of a binary number.
  bool keep_number_text = false;
  // Read the first value and ignore whatever follows it.
  bool first_value_only = false;
};

// Parses JSON text. Fails on an empty text, malformed input or trailing text (unless
// first_value_only). Strings with invalid UTF-8 are kept with U+FFFD in place of bad bytes.
Result<OrderedJson> ParseJson(std::string_view text, JsonReadOptions options = {});

// Number text: an exact decimal number kept as text, written unquoted.
OrderedJson MakeNumberText(std::string text);
bool IsNumberText(const OrderedJson& j);
// The text of a number-text value (empty when j is not one).
std::string NumberText(const OrderedJson& j);

// JSON text: a value already written as JSON (text must be one valid JSON value), spliced into the
// output as it is. Lets text written once be reused in later answers; readers see a binary value.
OrderedJson MakeJsonText(std::string_view text);
OrderedJson MakeJsonText(std::vector<std::uint8_t> text);
bool IsJsonText(const OrderedJson& j);

// Compact JSON. Object keys keep the value's own order (OrderedJson) or sorted order (Json).
std::string WriteJson(const OrderedJson& j);
std::string WriteJson(const Json& j);
// The same appended to out, whose room is reused.
void AppendJson(std::string& out, const OrderedJson& j);
// Two-space indented form for the data folder's files.
std::string WriteJsonIndented(const OrderedJson& j);
// Appends a JSON string literal of s (with the escaping rules above).
void AppendJsonString(std::string& out, std::string_view s);

// Shortest decimal text that reads back as the same double; plain notation unless the magnitude is
// below 1e-6 or at least 1e21. NaN and infinities are not JSON: callers decide (the writer uses
// null).
std::string FormatJsonNumber(double v);
// The same for a 32-bit float, shortened as a 32-bit value.
std::string FormatJsonNumber(float v);
// The same appended to out.
void AppendJsonNumber(std::string& out, double v);
void AppendJsonNumber(std::string& out, float v);
// The text FormatJsonNumber gives a finite, non-zero v that is a decimal of few digits (as
// 1234.25), written at t (at most kShortDecimalMost bytes); its end, or nullptr for other values.
inline constexpr std::size_t kShortDecimalMost = 40;
char* WriteJsonShortDecimal(char* t, double v);
// The string literal of s written at t (s.size() + 2 bytes) when it carries s as it is
// (printable ASCII that needs no escape); its end, or nullptr, with t's bytes undefined, for
// other texts.
char* WritePlainJsonText(char* t, std::string_view s);

// Shortest text that reads back, in the general style: plain when the decimal exponent lies
// between -4 and 5, else one digit, optional fraction, "e", a sign and at least two exponent
// digits (1e+06, 1e-05, 123456). NaN gives "NaN", infinities "+Inf" and "-Inf".
std::string FormatShortestG(double v);
std::string FormatShortestG(float v);

// Reads the fields of one JSON object into a record, keeping the first kind error.
// A missing key or a null value leaves the field as it is.
class JsonFields {
 public:
  // j must be an object (or null, which reads as an empty object).
  JsonFields(const OrderedJson& j, std::string_view record);

  JsonFields& Str(std::string_view key, std::string& out);
  JsonFields& Bool(std::string_view key, bool& out);
  JsonFields& Int(std::string_view key, int64_t& out);
  JsonFields& Int(std::string_view key, int& out);
  JsonFields& Double(std::string_view key, double& out);
  // Optional boolean: stays nullopt when the key is absent or null.
  JsonFields& OptBool(std::string_view key, std::optional<bool>& out);
  // The raw value of a key, or nullptr when absent or null.
  const OrderedJson* Raw(std::string_view key) const;
  // Reports a kind error found by the caller for key.
  void KindError(std::string_view key, std::string_view want);
  // Reports a failure found by the caller (a nested record's error); the first one is kept.
  void SetError(Error err);

  const Status& status() const { return status_; }
  bool ok() const { return status_.has_value(); }
  const std::string& record() const { return record_; }

 private:
  const OrderedJson* obj_ = nullptr;
  std::string record_;
  Status status_;
};

// "cannot read <got> into <record>.<key> of kind <want>"
Error JsonKindError(std::string_view record, std::string_view key, const OrderedJson& got,
                    std::string_view want);

}  // namespace tessary

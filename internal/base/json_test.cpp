/*
 * Tests the reader, the writer, number formatting and JsonFields through the functions of json.h
 * alone. Most tests feed literal texts or built values and compare the written text byte for byte,
 * which pins the exact output format. A seeded random sweep checks that every plain-range double
 * is written with the shortest digits that read back.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string_view>

namespace tessary {
namespace {

// Each value here would change under ordinary reading: 1e400 is out of double range,
// 9007199254740993 is 2^53 + 1, "0.10" keeps a trailing zero and the last value exceeds 64 bits.
// Writing still returns the input byte for byte.
TEST(Json, NumberTextSurvivesReadAndWrite) {
  const char* kText =
      R"({"a":1e400,"b":9007199254740993,"c":0.10,"d":-0,"e":[12345678901234567890123]})";
  auto j = ParseJson(kText, {.keep_number_text = true});
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_TRUE(IsNumberText((*j)["a"]));
  EXPECT_EQ(NumberText((*j)["a"]), "1e400");
  EXPECT_EQ(NumberText((*j)["b"]), "9007199254740993");
  EXPECT_EQ(NumberText((*j)["c"]), "0.10");
  EXPECT_EQ(NumberText((*j)["d"]), "-0");
  EXPECT_EQ(WriteJson(*j), kText);
}

// Without number text, whole numbers stay exact in int64_t or uint64_t, and 1e400 fails instead of
// turning into infinity.
TEST(Json, OrdinaryReaderKeepsIntegersExact) {
  auto j = ParseJson(R"([9007199254740993, 18446744073709551615, -9223372036854775808, 0.5])");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)[0].get<int64_t>(), 9007199254740993);
  EXPECT_EQ((*j)[1].get<uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ((*j)[2].get<int64_t>(), INT64_MIN);
  EXPECT_EQ((*j)[3].get<double>(), 0.5);
  EXPECT_FALSE(ParseJson("[1e400]"));
}

TEST(Json, KeyOrderIsKeptForRecordsAndSortedForMaps) {
  OrderedJson rec;
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  Json map;
  map["b"] = 1;
  map["B"] = 2;
  map["a"] = Json{{"y", 1}, {"x", 2}};
  rec["map"] = map;
  // Json sorts keys by their bytes, so "B" (0x42) precedes "a" and "b", nested maps included,
  // while OrderedJson keeps insertion order.
  EXPECT_EQ(WriteJson(rec), R"({"zeta":1,"alpha":2,"map":{"B":2,"a":{"x":2,"y":1},"b":1}})");
  auto parsed = ParseJson(R"({"z":1,"a":2})");
  EXPECT_EQ(WriteJson(*parsed), R"({"z":1,"a":2})");
}

TEST(Json, RepeatedKeyKeepsItsLastValueInThePlaceOfItsFirst) {
  // Small objects and objects past the hashed-lookup size take different paths.
  std::string wide = "{";
  // Twenty distinct keys plus three repeats exceed the linear-search limit of eight, so this case
  // reaches the hashed branch.
  for (int i = 0; i < 20; ++i) wide += fmt::format("\"k{}\":{},", i, i);
  wide += R"("k3":"x","k0":"y","k3":"z"})";
  std::string wide_out = "{";
  for (int i = 0; i < 20; ++i) {
    wide_out += fmt::format("\"k{}\":{},", i,
                            i == 0   ? "\"y\""
                            : i == 3 ? "\"z\""
                                     : fmt::format("{}", i));
  }
  // Turns the last trailing comma into the closing brace.
  wide_out.back() = '}';
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {R"({"":1,"x":{"y":1,"y":[2]},"":0})", R"({"":0,"x":{"y":[2]}})"},
      {wide, wide_out},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.in);
    ASSERT_TRUE(j) << c.in;
    EXPECT_EQ(WriteJson(*j), c.out) << c.in;
  }
}

TEST(Json, LargeObjectDecodesWholeAndInOrder) {
  // 200,000 keys: the decode used to search the object for every key (tens of seconds).
  constexpr int kKeys = 200000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += fmt::format("\"key{}\":{},", i, i);
  text += R"("key7":"again"})";
  auto j = ParseJson(text);
  ASSERT_TRUE(j) << j.error().Message();
  // The repeat of key7 must replace its value without adding a member, so the size stays at the
  // number of distinct keys and the order is unchanged.
  ASSERT_EQ(j->size(), static_cast<std::size_t>(kKeys));
  auto it = j->begin();
  for (int i = 0; i < kKeys; ++i, ++it) {
    ASSERT_EQ(it.key(), fmt::format("key{}", i));
  }
  EXPECT_EQ((*j)["key7"], "again");
  EXPECT_EQ((*j)["key199999"], 199999);
}

TEST(Json, JsonTextIsSplicedAsItIs) {
  OrderedJson j = OrderedJson::object();
  j["rows"] = MakeJsonText(R"([[1,"a\u003c"],[2.5,null]])");
  j["n"] = MakeNumberText("1e400");
  EXPECT_TRUE(IsJsonText(j["rows"]));
  EXPECT_FALSE(IsNumberText(j["rows"]));
  EXPECT_FALSE(IsJsonText(j["n"]));
  EXPECT_EQ(WriteJson(j), R"({"rows":[[1,"a\u003c"],[2.5,null]],"n":1e400})");
}

TEST(Json, EscapingAndInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\nnul" + std::string(1, '\0'), R"("tab\tnl\nnul\u0000")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff\xfe end", R"("bad\ufffd\ufffd end")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"sep\xe2\x80\xa8", R"("sep\u2028")"},
      {"emoji\xf0\x9f\x98\x80", "\"emoji\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJson(OrderedJson(c.in)), c.out) << c.in;
  }
  // The reader replaces bad bytes and lone surrogates too, and reads pairs.
  EXPECT_EQ(ParseJson("\"a\xff\"")->get<std::string>(), "a\xef\xbf\xbd");
  EXPECT_EQ(ParseJson(R"("\ud83d\ude00")")->get<std::string>(), "\xf0\x9f\x98\x80");
  // A high surrogate with nothing after it becomes one U+FFFD.
  EXPECT_EQ(ParseJson(R"("\ud83d")")->get<std::string>(), "\xef\xbf\xbd");
}

// The two styles switch to exponent form at different points. 1e6 stays plain in JSON style but is
// 1e+06 in the general style; 0.00001 is plain only in JSON style; and JSON style drops the
// padding zero (1e-7 against 1e-07).
TEST(Json, Floats) {
  struct Case {
    double v;
    const char* json;
    const char* g;
  } cases[] = {
      {0.1, "0.1", "0.1"},          {1e6, "1000000", "1e+06"},         {123456, "123456", "123456"},
      {0.0001, "0.0001", "0.0001"}, {0.00001, "0.00001", "1e-05"},     {1e-7, "1e-7", "1e-07"},
      {1e21, "1e+21", "1e+21"},     {1.5e300, "1.5e+300", "1.5e+300"}, {-2.5, "-2.5", "-2.5"},
      {744.0, "744", "744"},        {100000, "100000", "100000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJsonNumber(c.v), c.json) << c.v;
    EXPECT_EQ(FormatShortestG(c.v), c.g) << c.v;
  }
  // The float overloads shorten as 32-bit values, so 0.1f prints as 0.1 rather than as the longer
  // text of its widened double.
  EXPECT_EQ(FormatJsonNumber(0.1f), "0.1");
  EXPECT_EQ(FormatShortestG(0.1f), "0.1");
  EXPECT_EQ(FormatShortestG(std::nan("")), "NaN");
  EXPECT_EQ(WriteJson(OrderedJson(std::nan(""))), "null");
}

// Short decimals take a quicker way than the shortest-digits search; both must give the text that
// reads back as the same double with as few digits as the search finds, in the plain style.
TEST(Json, FloatsAreShortestAndReadBack) {
  // A fixed seed gives the same values on every run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  auto check = [](double v) {
    const std::string text = FormatJsonNumber(v);
    char shortest[64];
    // The digit count in the mantissa of to_chars scientific form is the shortest round-trip
    // count, used as the reference.
    auto r = std::to_chars(shortest, shortest + sizeof shortest, v, std::chars_format::scientific);
    std::string_view sci(shortest, static_cast<std::size_t>(r.ptr - shortest));
    std::string_view mantissa = sci.substr(0, sci.find('e'));
    std::size_t want_digits = 0;
    for (char c : mantissa) want_digits += std::isdigit(static_cast<unsigned char>(c)) ? 1 : 0;
    // The significant digits: those of the text without sign, point, and zeros that lead.
    std::string digits;
    for (char c : text) {
      if (std::isdigit(static_cast<unsigned char>(c)) && !(digits.empty() && c == '0')) digits += c;
    }
    // For 1e15, the text is 1000000000000000 while the reference 1e+15 has one digit, so the
    // trailing zeros are stripped down to 1.
    while (text.find('.') == std::string::npos && digits.size() > want_digits &&
           digits.back() == '0') {
      digits.pop_back();  // an integer's trailing zeros pad the shortest digits
    }
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    ASSERT_EQ(digits.size(), want_digits) << text << " vs " << sci;
    // Only plain-range values are checked, so no exponent may appear and a fraction may not end in
    // 0.
    ASSERT_EQ(text.find('e'), std::string::npos) << text;
    ASSERT_FALSE(text.find('.') != std::string::npos && text.back() == '0') << text;
  };
  for (int i = 0; i < 200000; ++i) {
    // Decimals of up to 12 places, some with many digits, and doubles of any bits in range.
    const int places = static_cast<int>(rng() % 13);
    // Shifting by a random amount spreads n from one digit to about twenty, so both the
    // short-decimal path and the general search get exercised.
    const uint64_t n = rng() >> (rng() % 64);
    double v = static_cast<double>(n) / std::pow(10.0, places);
    if (i % 4 == 3) {
      uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof v);
    }
    v = (i % 2) ? -v : v;
    const double a = std::fabs(v);
    // Values outside [1e-6, 1e21) use exponent form, and zero and non-finite values take other
    // paths, so all of these are skipped.
    if (!std::isfinite(v) || a < 1e-6 || a >= 1e21 || v == 0) continue;
    check(v);
  }
  // 2^50 - 0.5 and 2^50 straddle the short path's limit, 0.1 + 0.2 has a long shortest form, and
  // 9007199254740991 is 2^53 - 1.
  for (double v : {0.000001, 0.1 + 0.2, 1125899906842623.5, 1125899906842624.0, 0.3, 2.675, 1e15,
                   123456.789, 9007199254740991.0}) {
    check(v);
  }
}

TEST(Json, Malformed) {
  // Each text breaks a different rule: an unterminated value, a missing ':' or ',', a truncated
  // literal, a leading zero, a bare point or sign, trailing text, a raw control byte or a
  // non-string key.
  const char* bad[] = {"",   "   ", "{", "[1,",   "{\"a\" 1}",  "[1 2]", "tru",      "nul",
                       "01", "1.",  "-", "\"abc", "{\"a\":1}x", "[1]]",  "\"\x01\"", "{1:2}"};
  for (const char* b : bad) {
    auto r = ParseJson(b);
    ASSERT_FALSE(r) << b;
    EXPECT_TRUE(r.error().Is(kInvalidJson)) << b;
  }
  // An empty text fails as an unexpected end of input, not as an invalid character.
  EXPECT_NE(ParseJson("").error().Message().find("unexpected end of input"), std::string::npos);
  // first_value_only ignores what follows.
  auto first = ParseJson("{\"a\":1} trailing garbage", {.first_value_only = true});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
  // Five thousand brackets pass the nesting limit of 1000 and must fail rather than recurse to the
  // end.
  std::string deep(5000, '[');
  EXPECT_FALSE(ParseJson(deep));
}

TEST(Json, IndentedForm) {
  OrderedJson j;
  j["a"] = OrderedJson::array({1, 2});
  j["b"] = OrderedJson::object();
  EXPECT_EQ(WriteJsonIndented(j), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
}

TEST(Json, FieldsReportKindErrors) {
  auto j = ParseJson(R"({"id":"x","port":5432,"readOnly":true,"name":7,"gone":null})");
  std::string id, name;
  int port = 0;
  bool ro = false;
  JsonFields f(*j, "Connection");
  // The chain reads a string, a 32-bit integer through int& and a boolean. "gone" is null and
  // never read, and the later read of "name" meets a number, so the first kind error is stored
  // with its message.
  f.Str("id", id).Int("port", port).Bool("readOnly", ro);
  EXPECT_TRUE(f.ok());
  EXPECT_EQ(id, "x");
  EXPECT_EQ(port, 5432);
  EXPECT_TRUE(ro);
  f.Str("name", name);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.status().error().Is(kInvalidJson));
  EXPECT_EQ(f.status().error().Message(),
            "invalid JSON: cannot read number into Connection.name of kind string");
  // An array where an object is wanted fails in the constructor already.
  JsonFields arr(OrderedJson::array(), "Request");
  EXPECT_FALSE(arr.ok());
}

}  // namespace
}  // namespace tessary

// Cells walked from BSON against libbson's own Extended JSON read back.
#include "internal/drivers/mongodb/bson_cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "internal/drivers/mongodb/mongodb_testing.h"

namespace tessary::drivers::mongodb {
namespace {

// One document with every BSON type, including regex, undefined, code, symbol and code with scope,
// which the walk hands to the text path.
TEST(MongoCells, WalkedCellsEqualLibbsonTextReadBack) {
  BsonPtr doc(bson_new());
  bson_t* d = doc.get();
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  BSON_APPEND_OID(d, "_id", &oid);
  // Edge doubles: negative zero, the smallest subnormal, a whole number past 2^53, NaN and both
  // infinities.
  for (double x : {1.0, -0.0, 0.1, 1e300, 5e-324, 123456789012345678.0, -2.5, double(NAN),
                   double(INFINITY), -double(INFINITY)}) {
    // Keys are numbered by the current key count; _id is already present, so the doubles are d1 to
    // d10.
    BSON_APPEND_DOUBLE(d, fmt::format("d{}", bson_count_keys(d)).c_str(), x);
  }
  BSON_APPEND_INT32(d, "i32", -7);
  BSON_APPEND_INT64(d, "i64", INT64_MIN);
  BSON_APPEND_UTF8(d, "text", "caf\xc3\xa9 <&> \"q\" \\ \n");
  // A string with an embedded NUL, still valid UTF-8, three bytes long.
  bson_append_utf8(d, "nul", -1, "a\0b", 3);
  BSON_APPEND_BOOL(d, "yes", true);
  BSON_APPEND_NULL(d, "none");
  BSON_APPEND_DATE_TIME(d, "when", -1234567);
  // Dates far from 1970 keep their milliseconds: 0001-01-01, 9999-12-31T23:59:59.999, the least.
  BSON_APPEND_DATE_TIME(d, "first", -62135596800000);
  BSON_APPEND_DATE_TIME(d, "last", 253402300799999);
  BSON_APPEND_DATE_TIME(d, "least", INT64_MIN);
  const uint8_t bytes[] = {0, 1, 2, 250, 255};
  BSON_APPEND_BINARY(d, "bin", BSON_SUBTYPE_BINARY, bytes, sizeof bytes);
  BSON_APPEND_BINARY(d, "uuid", BSON_SUBTYPE_UUID, bytes, sizeof bytes);
  BSON_APPEND_REGEX(d, "re", "^a.*b$", "xmi");
  BSON_APPEND_TIMESTAMP(d, "ts", 4000000000u, 7);
  bson_decimal128_t dec;
  bson_decimal128_from_string("-12.340E+5", &dec);
  BSON_APPEND_DECIMAL128(d, "dec", &dec);
  BSON_APPEND_MINKEY(d, "min");
  BSON_APPEND_MAXKEY(d, "max");
  BSON_APPEND_UNDEFINED(d, "undef");
  BSON_APPEND_CODE(d, "code", "function() {}");
  BSON_APPEND_SYMBOL(d, "sym", "s");
  BsonPtr scope(BCON_NEW("x", BCON_INT32(1)));
  BSON_APPEND_CODE_WITH_SCOPE(d, "cws", "x", scope.get());
  BsonPtr nested(
      BCON_NEW("z", BCON_INT32(1), "a", "[", BCON_INT64(2), "{", "k", BCON_NULL, "}", "]"));
  BSON_APPEND_DOCUMENT(d, "nested", nested.get());

  // Any type the walk does not handle makes the whole-document walk bail, so this compares text
  // with text; the loop below is where walked cells meet libbson's.
  EXPECT_EQ(CellJson(DocumentCell(*doc)), CellJson(DocumentCellThroughText(*doc)));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, doc.get()));
  while (bson_iter_next(&it)) {
    SCOPED_TRACE(bson_iter_key(&it));
    EXPECT_EQ(CellJson(Cell(it)), CellJson(CellThroughText(it)));
  }
  Row row = DocumentRow(*doc);
  // The row's first cell is the _id in its Extended JSON form.
  EXPECT_EQ(CellJson((*row)[0]), R"({"$oid":"0123456789abcdef01234567"})");
  ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "first"));
  EXPECT_EQ(CellJson(Cell(it)), R"({"$date":{"$numberLong":"-62135596800000"}})");
  ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "least"));
  EXPECT_EQ(CellJson(Cell(it)), R"({"$date":{"$numberLong":"-9223372036854775808"}})");
  // Keys sorted at every level; values as canonical Extended JSON read back.
  EXPECT_EQ(CellJson(DocumentCell(*nested)),
            R"({"a":[{"$numberLong":"2"},{"k":null}],"z":{"$numberInt":"1"}})");
}

// Each double goes through both paths and must come out as the shortest text.
TEST(MongoCells, DoublesShowTheShortestTextThatReadsBack) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{1.1, "1.1"},
               {0.1 + 0.2, "0.30000000000000004"},
               {1.0, "1.0"},
               {-0.0, "-0.0"},
               {1e300, "1e+300"},
               {5e-324, "5e-324"},
               {1.7976931348623157e308, "1.7976931348623157e+308"},
               {123456789012345678.0, "1.2345678901234568e+17"},
               {double(NAN), "NaN"},
               {-double(INFINITY), "-Infinity"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BsonPtr doc(BCON_NEW("d", BCON_DOUBLE(c.d)));
    const std::string want = fmt::format(R"({{"d":{{"$numberDouble":"{}"}}}})", c.text);
    EXPECT_EQ(CellJson(DocumentCell(*doc)), want);
    EXPECT_EQ(CellJson(DocumentCellThroughText(*doc)), want);
    if (std::isfinite(c.d)) {
      // Finite texts must also parse back to exactly the same double.
      EXPECT_EQ(std::strtod(c.text, nullptr), c.d);
    }
  }
}

TEST(MongoCells, ValuesWithoutExtendedJsonStillShow) {
  // Invalid UTF-8 and repeated keys take the long way; the cell is some text, never a crash.
  BsonPtr bad(bson_new());
  bson_append_utf8(bad.get(), "s", -1, "\xff\xfe", 2);
  // Invalid UTF-8 still yields a text cell rather than a failure.
  EXPECT_EQ(DocumentCell(*bad).kind(), Value::Kind::kText);
  BsonPtr twice(BCON_NEW("a", BCON_INT32(1), "a", BCON_INT32(2)));
  // A repeated key makes the walk bail, so the fast cell equals the text cell.
  EXPECT_EQ(CellJson(DocumentCell(*twice)), CellJson(DocumentCellThroughText(*twice)));
  // A document without _id gets a null first cell.
  EXPECT_EQ((*DocumentRow(*BsonPtr(BCON_NEW("x", BCON_INT32(1)))))[0].kind(), Value::Kind::kNull);
}

}  // namespace
}  // namespace tessary::drivers::mongodb

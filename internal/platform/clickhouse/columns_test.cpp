// Columns decoded from recorded bytes: the types a newer server sends, and the bounds that keep a
// short packet from sizing more than it carried.
#include "internal/platform/clickhouse/columns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/clickhouse/clickhouse_testing.h"
#include "internal/platform/clickhouse/wire.h"

namespace tessary::platform::clickhouse {
namespace {

using namespace std::string_literals;

// One column of rows values of the type, decoded from bytes.
struct Decoded {
  Status status;
  std::vector<Value> values;
  bool all_read = false;  // no byte left over
};
Decoded Decode(const std::string& type, size_t rows, const std::string& bytes) {
  Decoded d;
  auto parsed = ParseType(type);
  if (!parsed) {
    d.status = Fail(parsed.error());
    return d;
  }
  Reader in(Recorded(bytes));
  d.status = ReadColumn(in, *parsed, rows, *Zone::Utc(), d.values);
  d.all_read = !in.Need(1);
  return d;
}

TEST(ClickHouseColumns, NewerTypesDecodeFromTheirEncoding) {
  const std::string lc_prefix = Le<uint64_t>(1);
  const std::string minus_one_128(16, '\xff');
  std::string big_256(32, '\0');
  big_256[0] = '\x01';
  big_256[31] = '\x80';  // -2^255 + 1
  struct Case {
    std::string type;
    size_t rows;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"Int128", 2, minus_one_128 + Le<uint64_t>(0) + Le<uint64_t>(1), "n-1 n18446744073709551616"},
      {"UInt256", 1, std::string(32, '\xff'),
       "n115792089237316195423570985008687907853269984665640564039457584007913129639935"},
      {"Int256", 1, big_256,
       "n-57896044618658097711785492504343953926634992332820282019728792003956564819967"},
      {"Decimal(38, 3)", 2, minus_one_128 + Le<uint64_t>(12345) + Le<uint64_t>(0),
       "n-0.001 n12.345"},
      {"Decimal256(2)", 1, std::string(32, '\xff'), "n-0.01"},
      {"Bool", 2, "\x01\x00"s, "true false"},
      {"Date32", 2, Le<int32_t>(-1) + Le<int32_t>(19000),
       "1969-12-31T00:00:00Z 2022-01-08T00:00:00Z"},
      {"DateTime64(3, 'Asia/Tokyo')", 2, Le<int64_t>(1500) + Le<int64_t>(-1),
       "1970-01-01T09:00:01.5+09:00 1970-01-01T08:59:59.999+09:00"},
      {"DateTime64(9)", 1, Le<int64_t>(1700000000123456789), "2023-11-14T22:13:20.123456789Z"},
      // Far times keep their date and clock; past the years 1 to 9999 they come as text.
      {"DateTime64(0)", 3,
       Le<int64_t>(253402300799) + Le<int64_t>(-62135596800) + Le<int64_t>(INT64_MAX),
       "9999-12-31T23:59:59Z 0001-01-01T00:00:00Z '292277026596-12-04T15:30:07Z'"},
      {"DateTime64(6, 'Asia/Tokyo')", 1, Le<int64_t>(253402268399999999),
       "9999-12-31T23:59:59.999999+09:00"},
      {"DateTime64(6)", 1, Le<int64_t>(INT64_MIN), "'-290308-12-21T19:59:05.224192Z'"},
      {"DateTime64(9)", 2, Le<int64_t>(INT64_MIN) + Le<int64_t>(INT64_MAX),
       "1677-09-21T00:12:43.145224192Z 2262-04-11T23:47:16.854775807Z"},
      {"DateTime", 1, Le<uint32_t>(UINT32_MAX), "2106-02-07T06:28:15Z"},
      {"Map(String, UInt8)", 2,
       Le<uint64_t>(2) + Le<uint64_t>(2) + Str("b") + Str("a") + "\x07\x09"s, "{a:9u,b:7u} {}"},
      {"Tuple(a UInt8, b Nullable(String))", 2, "\x01\x02"s + "\x00\x01"s + Str("x") + Str(""),
       "[1u,'x'] [2u,null]"},
      {"LowCardinality(Nullable(String))", 3,
       lc_prefix + Le<uint64_t>(1u << 9) + Le<uint64_t>(2) + Str("") + Str("v") + Le<uint64_t>(3) +
           "\x01\x00\x01"s,
       "'v' null 'v'"},
      {"Array(LowCardinality(String))", 2,
       lc_prefix + Le<uint64_t>(1) + Le<uint64_t>(3) + Le<uint64_t>(1u << 9 | 1) + Le<uint64_t>(1) +
           Str("k") + Le<uint64_t>(3) + Le<uint16_t>(0) + Le<uint16_t>(0) + Le<uint16_t>(0),
       "['k'] ['k','k']"},
      {"Enum8('a' = 1, 'b\\'c' = -2)", 2, "\x01\xfe"s, "'a' 'b'c'"},
      {"Nullable(Nothing)", 2, "\x01\x01"s + "00", "null null"},
      {"FixedString(2)", 2, "a\0\xff\0"s, std::string("'a\0' b'\xff\0'", 10)},
      {"UUID", 1, Le<uint64_t>(0x61f0c4045cb311e7) + Le<uint64_t>(0x907ba6006ad3dba0),
       "'61f0c404-5cb3-11e7-907b-a6006ad3dba0'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto d = Decode(c.type, c.rows, c.bytes);
    ASSERT_TRUE(d.status) << d.status.error().Message();
    std::string got;
    for (const auto& v : d.values) got += (got.empty() ? "" : " ") + Show(v);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(d.all_read);
  }
}

// Counts and lengths read from the server are checked against the bytes that came before
// anything is sized by them: a short packet claiming billions of values fails at once.
TEST(ClickHouseColumns, CountsBeyondTheBytesReceivedFailBeforeAllocating) {
  const std::string lc_prefix = Le<uint64_t>(1);
  struct Case {
    std::string type;
    size_t rows;
    std::string bytes;
  } cases[] = {
      {"String", size_t{1} << 32, "\x01a"s},
      {"DateTime('Asia/Tokyo')", size_t{1} << 32, "\x01\x02"s},
      {"Array(UInt8)", 1, Le<uint64_t>(uint64_t{1} << 40)},
      {"Map(String, String)", 1, Le<uint64_t>(uint64_t{1} << 39)},
      {"LowCardinality(String)", 1, lc_prefix + Le<uint64_t>(1u << 9) + Le<uint64_t>(1u << 31)},
      {"LowCardinality(String)", 1, lc_prefix + Le<uint64_t>(1u << 9 | 200) + Le<uint64_t>(0)},
      {"Array(Array(String))", 1, Le<uint64_t>(3) + Le<uint64_t>(1) + Le<uint64_t>(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto d = Decode(c.type, c.rows, c.bytes);
    EXPECT_FALSE(d.status);
    EXPECT_LE(d.values.capacity(), 16u);
  }
  std::string deep = "String";
  for (int i = 0; i < 100; ++i) deep = "Array(" + deep + ")";
  EXPECT_FALSE(ParseType(deep));
  for (const char* t : {"FixedString(0)", "FixedString(-1)", "Decimal(10, 11)", "Decimal32(10)"}) {
    EXPECT_FALSE(ParseType(t)) << t;
  }
}

// A packet can make only so many values, however few bytes it took: past the bound it fails
// before the values are made (or before the bytes that would make them are waited for).
TEST(ClickHouseColumns, ValuesBeyondThePacketsBoundFailBeforeTheyAreMade) {
  const std::string lc_prefix = Le<uint64_t>(1);
  const std::string long_entry(1 << 20, 'x');
  std::string every_row_names_it;
  for (int i = 0; i < 2000; ++i) every_row_names_it += '\0';
  struct Case {
    std::string type;
    size_t rows;
    std::string bytes;
  } cases[] = {
      // One cell of 2^24 + 1 elements, its data not even sent.
      {"Array(Int8)", 1, Le<uint64_t>((uint64_t{1} << 24) + 1)},
      {"Array(Nullable(Int8))", 1, Le<uint64_t>((uint64_t{1} << 24) + 1)},
      {"Map(UInt8, UInt8)", 1, Le<uint64_t>(uint64_t{1} << 24)},
      // A 1 MiB entry named by 2000 rows: 2 GB of copies from 1 MiB sent.
      {"LowCardinality(String)", 2000,
       lc_prefix + Le<uint64_t>(1u << 9) + Le<uint64_t>(1) + Str(long_entry) + Le<uint64_t>(2000) +
           every_row_names_it},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto d = Decode(c.type, c.rows, c.bytes);
    ASSERT_FALSE(d.status);
    EXPECT_TRUE(d.status.error().Message().starts_with(
        "clickhouse: a block of the answer holds more than 16777216 values or 1024 MiB"))
        << d.status.error().Message();
  }
  // Within the bound, one cell of a million elements and a column of long strings read whole.
  std::string strings;
  for (int i = 0; i < 100; ++i) strings += Str(long_entry.substr(0, 100000));
  struct Within {
    std::string type;
    size_t rows;
    std::string bytes;
    size_t values;
  } within[] = {
      {"Array(Int8)", 1, Le<uint64_t>(1000000) + std::string(1000000, '\7'), 1000000},
      {"String", 100, strings, 100},
  };
  for (const auto& c : within) {
    SCOPED_TRACE(c.type);
    auto d = Decode(c.type, c.rows, c.bytes);
    ASSERT_TRUE(d.status) << d.status.error().Message();
    ASSERT_EQ(d.values.size(), c.rows);
    const Value& first = d.values[0];
    EXPECT_EQ(first.kind() == Value::Kind::kList ? first.AsList().size() : d.values.size(),
              c.values);
    EXPECT_TRUE(d.all_read);
  }
}

TEST(ClickHouseColumns, UnknownTypesAreRefusedByName) {
  for (const char* t :
       {"AggregateFunction(sum, UInt64)", "IPv6", "Decimal(10)", "Nested(a UInt8)"}) {
    auto type = ParseType(t);
    ASSERT_FALSE(type) << t;
    EXPECT_TRUE(type.error().Message().starts_with("clickhouse: ")) << type.error().Message();
  }
}

}  // namespace
}  // namespace tessary::platform::clickhouse

// Against the test server: the values of every type it sends, as a second client reads them,
// their kinds and zones, and the bound on what one block may make.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/platform/clickhouse/clickhouse.h"
#include "internal/platform/clickhouse/clickhouse_testing.h"
#include "internal/platform/sql/sql.h"

namespace tessary::platform::clickhouse {
namespace {

using sql::DB;

// The canonical JSON of decode.py for one value.
OrderedJson Canonical(const Value& v) {
  // Each byte becomes two lowercase hex digits, high nibble first, so "\xe2" gives "e2". Comparing
  // hex keeps non-UTF-8 bytes and zero padding exact: toFixedString('0', 3) gives "300000".
  auto hex = [](const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
    return out;
  };
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kUint:
      return v.AsUint();
    case Value::Kind::kFloat32:
      return static_cast<double>(v.AsFloat32());
    case Value::Kind::kFloat64:
      return v.AsFloat64();
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      return hex(v.AsString());
    // Trailing fraction zeros are dropped, then a bare point: "-1.2500" becomes "-1.25" and
    // "2.000" becomes "2". The '.' check keeps a value such as "100" from losing its zeros.
    case Value::Kind::kNumberText: {
      std::string s = v.AsString();
      if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
      }
      return {{"decimal", s}};
    }
    case Value::Kind::kTime: {
      // Dates and midnight date-times read alike; decode.py tells them apart by type.
      const UnixTime at = v.AsTime().instant;
      // Microseconds since the epoch: 1700000000 s gives 1700000000000000. The zone is not part of
      // the result, so only the instant is compared.
      return {{"us", at.seconds() * 1000000 + at.nanos() / 1000}};
    }
    case Value::Kind::kList: {
      OrderedJson out = OrderedJson::array();
      for (const auto& x : v.AsList()) out.push_back(Canonical(x));
      return out;
    }
    default:
      // Any other kind turns into a string that no decoded value matches, so the comparison fails.
      return "unexpected kind";
  }
}

TEST_F(ClickHouseServer, EveryTypeOfTheServerDecodesLikeASecondClient) {
  // Each expression over three rows, so that nulls, offsets and dictionaries span rows.
  const std::vector<std::string> expressions = {
      "toInt8(number) - 1",
      "toInt16(number) * -300",
      "toInt32(number) * -2147483647",
      "toInt64(number) * -4611686018427387904",
      "toUInt8(255 - number)",
      "toUInt16(65535 - number)",
      "toUInt32(4294967295 - number)",
      "toUInt64(18446744073709551615 - number)",
      "toFloat32(number / 3)",
      "toFloat64(number / 7)",
      "CAST(number - 1.25 AS Decimal(9, 2))",
      "CAST(number - 1.25 AS Decimal(18, 4))",
      "CAST(number - 1.25 AS Decimal(38, 10))",
      "concat('s', toString(number), '\\xe2\\x82\\xac')",
      "toFixedString(toString(number), 3)",
      "toUUID('61f0c404-5cb3-11e7-907b-a6006ad3dba0')",
      "toDateTime(1711845000 + number * 3600, 'Europe/Berlin')",
      "toDateTime(1700000000 + number)",
      "CAST(number % 2 + 1 AS Enum8('a' = 1, 'b' = 2))",
      "CAST(toInt16(number) - 1 AS Enum16('x' = -1, 'y' = 0, 'z' = 1))",
      "if(number = 1, NULL, number)",
      "if(number = 0, NULL, concat('n', toString(number)))",
      "toLowCardinality(toString(number % 2))",
      "CAST(if(number = 1, NULL, 'x') AS LowCardinality(Nullable(String)))",
      "range(number)",
      "[toNullable(number), NULL]",
      "[[number], []]",
      "tuple(number, toString(number), NULL)",
      "NULL",
      "[]",
  };
  const Options o = ServerOptions();
  // Host, port, user, password and then every query in quotes go to decode.py as arguments; it
  // must print one JSON line per query, in the same order.
  std::string command = "/usr/bin/python3 " TESSARY_CLICKHOUSE_DECODE " " + o.host + " " +
                        std::to_string(o.port) + " " + o.user + " " + o.password;
  auto query = [](const std::string& e) { return "SELECT " + e + " FROM numbers(3)"; };
  for (const auto& e : expressions) command += " \"" + query(e) + "\"";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_TRUE(p);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // A nonzero status means the script failed; its output is shown to tell why.
  ASSERT_EQ(::pclose(p), 0) << output;

  DB db = Open(o);
  // line_start walks through the output in step with expressions; a missing newline means the
  // script printed fewer lines than there are queries.
  size_t line_start = 0;
  for (const auto& e : expressions) {
    SCOPED_TRACE(e);
    size_t end = output.find('\n', line_start);
    ASSERT_NE(end, std::string::npos);
    auto want = ParseJson(output.substr(line_start, end - line_start));
    line_start = end + 1;
    ASSERT_TRUE(want);
    // Dates are compared through the date-time of their midnight.
    auto rows = All(db, query(e));
    ASSERT_TRUE(rows) << rows.error().Message();
    OrderedJson got = OrderedJson::array();
    // Both sides are arrays of rows, each row an array of canonical values, and both are
    // serialised by WriteJson so that their spelling compares alike.
    for (const auto& row : *rows) {
      OrderedJson r = OrderedJson::array();
      for (const auto& v : row) r.push_back(Canonical(v));
      got.push_back(r);
    }
    EXPECT_EQ(WriteJson(got), WriteJson(*want));
  }
}

TEST_F(ClickHouseServer, ValuesKeepTheirKindsAndZones) {
  DB db = Open(ServerOptions());
  auto rows = All(db,
                  "SELECT toDate('2024-02-29'), toDateTime('2024-07-01 12:00:00', 'Asia/Tokyo'), "
                  "toFixedString('ab', 2), 'ab', toDecimal32(2, 3), toUInt64(1), toInt8(-1), "
                  "toNullable('x'), toDateTime('2105-12-31 23:59:59', 'UTC'), "
                  "toDate('2105-12-31')");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const ValueList& r = rows->front();
  // A Date shows as UTC midnight, while a DateTime keeps the offset of its zone: +09:00 for Tokyo.
  EXPECT_EQ(Show(r[0]), "2024-02-29T00:00:00Z");
  EXPECT_EQ(Show(r[1]), "2024-07-01T12:00:00+09:00");
  // FixedString and String show alike, quoted.
  EXPECT_EQ(Show(r[2]), "'ab'");
  EXPECT_EQ(Show(r[3]), "'ab'");
  // Decimal32 with scale 3 shows as n followed by all three fraction digits.
  EXPECT_EQ(Show(r[4]), "n2.000");
  // Integer kinds keep their width and sign: UInt64 is an unsigned kind of 64 bits, Int8 a signed
  // kind of 8.
  EXPECT_EQ(r[5].kind(), Value::Kind::kUint);
  EXPECT_EQ(r[5].bits(), 64);
  EXPECT_EQ(r[6].kind(), Value::Kind::kInt);
  EXPECT_EQ(r[6].bits(), 8);
  // The last second and day that the server's calendar holds.
  EXPECT_EQ(Show(r[8]), "2105-12-31T23:59:59Z");
  EXPECT_EQ(Show(r[9]), "2105-12-31T00:00:00Z");
  // Columns gives each column's name, the server's type name and whether it can be null.
  auto result = db.Query(bg_, "SELECT toNullable('x') AS n, 1 AS one");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->Columns().size(), 2u);
  EXPECT_EQ(result->Columns()[0], (sql::Column{"n", "Nullable(String)", true}));
  EXPECT_EQ(result->Columns()[1], (sql::Column{"one", "UInt8", false}));
}

// Past 2037 (where zone files stop listing changes) summer time still holds, as the server
// itself reads the same clock time.
TEST_F(ClickHouseServer, ZonedTimesAfter2037KeepSummerTime) {
  DB db = Open(ServerOptions());
  struct Case {
    const char* local;
    const char* zone;
    const char* want;
  } cases[] = {
      {"2040-07-01 12:00:00", "America/New_York", "2040-07-01T12:00:00-04:00"},
      {"2040-01-01 12:00:00", "America/New_York", "2040-01-01T12:00:00-05:00"},
      {"2040-03-11 03:00:00", "America/New_York", "2040-03-11T03:00:00-04:00"},
      {"2040-03-11 01:59:59", "America/New_York", "2040-03-11T01:59:59-05:00"},
      {"2040-01-01 12:00:00", "Australia/Sydney", "2040-01-01T12:00:00+11:00"},
      {"2040-07-01 12:00:00", "Australia/Sydney", "2040-07-01T12:00:00+10:00"},
      {"2100-07-01 12:00:00", "Europe/Berlin", "2100-07-01T12:00:00+02:00"},
      {"2040-07-01 12:00:00", "Asia/Tokyo", "2040-07-01T12:00:00+09:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.local);
    // Both the local time and the zone are bound; toUnixTimestamp(t) gives the instant the server
    // itself computed. New York's 01:59:59 on 2040-03-11 is still -05:00 and 03:00:00 already
    // -04:00, and Sydney has summer in January.
    auto rows = All(db, "SELECT toDateTime(?, ?) AS t, toUnixTimestamp(t)",
                    {Value::Text(c.local), Value::Text(c.zone)});
    ASSERT_TRUE(rows) << rows.error().Message();
    const ValueList& r = rows->front();
    EXPECT_EQ(Show(r[0]), c.want);
    // The instant is the one the server holds.
    EXPECT_EQ(r[0].AsTime().instant.seconds(), static_cast<int64_t>(r[1].AsUint()));
  }
}

// One block that would make more values than the bound fails with a clear message, before its
// bytes are even buffered; the pool goes on with a new connection, and large answers in many
// blocks, or one cell of a million elements, still read whole.
TEST_F(ClickHouseServer, AnswersPastTheDecodingBoundFailAndLargeOnesRead) {
  // With a pool of one, the connection the failing block left must be replaced before the next
  // query can run.
  DB db = Open(ServerOptions(), nullptr, 1);
  // 30000000 Int8 values in one array pass the bound of 16777216 values, though each takes one
  // byte on the wire.
  auto big = All(db, "SELECT arrayMap(x -> toInt8(x % 100), range(30000000))");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Message().starts_with(
      "clickhouse: a block of the answer holds more than 16777216 values"))
      << big.error().Message();
  // ru_maxrss is in kilobytes on Linux; a peak below 1 GiB for the whole process shows the block
  // was refused before it was held.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  EXPECT_LT(usage.ru_maxrss, 1024 * 1024) << "peak kB";

  // The 3000000 rows arrive in many blocks, each below the bound; the count and the last number
  // show that every row was read in order.
  auto rows = db.Query(bg_, "SELECT number, toString(number) FROM numbers(3000000)");
  ASSERT_TRUE(rows) << rows.error().Message();
  ValueList row;
  uint64_t count = 0, last = 0;
  for (;;) {
    auto more = rows->Next(row);
    ASSERT_TRUE(more) << more.error().Message();
    if (!*more) break;
    ++count;
    last = row[0].AsUint();
  }
  EXPECT_EQ(count, 3000000u);
  EXPECT_EQ(last, 2999999u);
  // One cell of 1000000 elements stays under the bound of 16777216 values, so it reads whole.
  auto cell = All(db, "SELECT range(1000000)");
  ASSERT_TRUE(cell) << cell.error().Message();
  const ValueList& list = cell->front()[0].AsList();
  ASSERT_EQ(list.size(), 1000000u);
  EXPECT_EQ(list.back().AsUint(), 999999u);
}

}  // namespace
}  // namespace tessary::platform::clickhouse

/*
 * Tests the ClickHouse client at three levels: binding and INSERT rewriting as plain text
 * functions; column types, zone offsets and whole packets decoded from bytes built by hand or
 * recorded, fed through a source that fails once they are used up; and, when a test server's
 * variables are set, whole statements through the sql::DB pool. Server tests reach the server
 * directly or through relays that garble or cut its connections, and a second pool or a Python
 * decoder acts as the independent observer. Show and Canonical turn decoded values into text or
 * JSON, so a whole column compares as one string.
 */
#include "internal/platform/clickhouse/clickhouse.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/json.h"
#include "internal/platform/clickhouse/columns.h"
#include "internal/platform/clickhouse/packets.h"
#include "internal/platform/clickhouse/wire.h"
#include "internal/platform/net/relay_testing.h"
#include "internal/platform/sql/sql.h"

namespace tessary::platform::clickhouse {
namespace {

using namespace std::chrono_literals;
using sql::DB;
using namespace std::string_literals;

// An unset variable reads as the empty string, so callers need only test for emptiness.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- binding

TEST(ClickHouseBind, MarkersOutsideQuotesAndCommentsTakeTheValues) {
  // The same binding cases as the binding test: each bare ? takes the next value's literal, and a
  // quoted or commented one stays.
  const Value one = Value::Int(1), text = Value::Text("it's \\ here");
  struct Case {
    std::string sql;
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {"SELECT ?", {one}, "SELECT 1"},
      {"SELECT ?, ?", {text, Value()}, "SELECT 'it\\'s \\\\ here', NULL"},
      {"SELECT '?', ?", {one}, "SELECT '?', 1"},
      {"SELECT 'a\\'?', ?", {one}, "SELECT 'a\\'?', 1"},
      {"SELECT 'a''?', ?", {one}, "SELECT 'a''?', 1"},
      {"SELECT \"?\", `?`, ?", {one}, "SELECT \"?\", `?`, 1"},
      {"SELECT ? -- why?\n, ?", {one, one}, "SELECT 1 -- why?\n, 1"},
      {"SELECT /* ? */ ?", {one}, "SELECT /* ? */ 1"},
      {"SELECT ?, ?, ?",
       {Value::Bool(true), Value::Bool(false), Value::NumberText("1.50")},
       "SELECT 1, 0, 1.50"},
      {"SELECT ?", {Value::Bytes(std::string("a\0'", 3))}, "SELECT 'a\\x00\\''"},
      {"SELECT ?", {Value::Float64(0.1)}, "SELECT 0.1"},
      {"SELECT ?", {Value::List({one, Value::Text("x")})}, "SELECT [1, 'x']"},
  };
  // A failed bind stops at once with its message, before its result is read.
  for (const auto& c : cases) {
    auto got = Bind(c.sql, c.args);
    ASSERT_TRUE(got) << c.sql << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.sql;
  }
  // Too few values: the error counts the values bound, not the markers.
  auto few = Bind("SELECT ?, ?", std::vector<Value>{one});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().Message(),
            "clickhouse: the statement has more ? markers than the 1 bound values");
  // The only ? is quoted, so there are no markers, and the one value is too many.
  auto many = Bind("SELECT '?'", std::vector<Value>{one});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "clickhouse: 1 values bound to a statement with 0 ? markers");
}

// A, B and the zoned type are the target columns' types; a row with fewer values than types is
// written as it stands, and forms other than VALUES give none.
TEST(ClickHouseBind, InlineRowsBecomeOneInsertSelect) {
  struct Case {
    std::string sql;
    std::optional<std::string> want;
  } cases[] = {
      {"INSERT INTO t (a, b) VALUES (1, 'x'), ( 2 , '(y)')",
       "INSERT INTO t (a, b) SELECT CAST(1 AS A), CAST('x' AS B) UNION ALL SELECT CAST(2 AS A), "
       "CAST('(y)' AS B)"},
      {"insert into `values` values (now(), [1, 2])",
       "insert into `values` SELECT CAST(now() AS A), CAST([1, 2] AS B)"},
      {"INSERT INTO t VALUES ('it\\'s), (', 3)",
       "INSERT INTO t SELECT CAST('it\\'s), (' AS A), CAST(3 AS B)"},
      {"INSERT INTO t VALUES (1)", "INSERT INTO t SELECT 1"},
      {"INSERT INTO t VALUES ('2024-07-01 12:00:00', 1)",
       "INSERT INTO t SELECT toDateTime('2024-07-01 12:00:00', 'Asia/Tokyo'), CAST(1 AS B)"},
      {"INSERT INTO t SELECT 1", std::nullopt},
      {"INSERT INTO t FORMAT CSV 1,2", std::nullopt},
      {"INSERT INTO t VALUES (1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the date-time case gets a zoned first column, so its value reads through toDateTime
    // with the zone rather than a CAST.
    const bool zoned = c.sql.find("2024") != std::string::npos;
    EXPECT_EQ(ValuesAsSelect(c.sql, {zoned ? "DateTime('Asia/Tokyo')" : "A", "B"}), c.want)
        << c.sql;
  }
  // Leading comments and spaces are skipped; a quoted INSERT or a longer word is no INSERT.
  EXPECT_TRUE(IsInsert(" -- note\n/* a */ insert INTO t VALUES (1)"));
  EXPECT_FALSE(IsInsert("SELECT 'INSERT'"));
  EXPECT_FALSE(IsInsert("INSERTED"));
}

// ---- recorded blocks of the types a newer server sends

// The canonical text of decoded values, for comparing.
std::string Show(const Value& v) {
  // Each kind gets its own mark, so right digits of the wrong kind still fail a comparison:
  // unsigned integers end in u, floats start with f, number text with n, bytes with b'. For
  // example Uint 5 shows as 5u and Int 5 as 5.
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kUint:
      return std::to_string(v.AsUint()) + "u";
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64:
      return "f" + Literal(v);
    case Value::Kind::kText:
      return "'" + v.AsString() + "'";
    case Value::Kind::kBytes:
      return "b'" + v.AsString() + "'";
    case Value::Kind::kNumberText:
      return "n" + v.AsString();
    case Value::Kind::kTime:
      return FormatRFC3339(v.AsTime());
    case Value::Kind::kList: {
      std::string out = "[";
      // The comma goes in only once out holds more than its opening bracket, so the first element
      // gets none.
      for (const auto& x : v.AsList()) out += (out.size() > 1 ? "," : "") + Show(x);
      return out + "]";
    }
    case Value::Kind::kMap: {
      std::string out = "{";
      for (const auto& [k, x] : v.AsMap()) out += (out.size() > 1 ? "," : "") + k + ":" + Show(x);
      return out + "}";
    }
    // A kind with no case shows as ?, which no expected text holds, so it fails the comparison.
    default:
      return "?";
  }
}

// A byte source that gives bytes once and then fails, as a closed connection would.
Reader::Fill Recorded(std::string bytes) {
  // The first call appends all the recorded bytes to the reader's buffer and every later call
  // fails, so a decoder that wants more than was recorded gets an error instead of waiting.
  return [bytes = std::move(bytes), fed = false](std::string& buf) mutable -> Status {
    if (fed) return Fail("end of the recorded bytes");
    fed = true;
    buf += bytes;
    return {};
  };
}

// The raw bytes of an object, in the machine's own byte order.
std::string Le(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
template <typename T>
std::string Le(T v) {
  return Le(&v, sizeof v);
}
// A string in the form Writer::String gives it, for building column data by hand.
std::string Str(std::string_view s) {
  Writer w;
  w.String(s);
  return w.data();
}

// One column of rows values of the type, decoded from bytes.
struct Decoded {
  Status status;
  std::vector<Value> values;
  bool all_read = false;  // no byte left over
};
// A type that fails to parse becomes the status with no values; otherwise ReadColumn decodes rows
// values, with UTC as the server's zone for zoneless date-times.
Decoded Decode(const std::string& type, size_t rows, const std::string& bytes) {
  Decoded d;
  auto parsed = ParseType(type);
  if (!parsed) {
    d.status = Fail(parsed.error());
    return d;
  }
  Reader in(Recorded(bytes));
  d.status = ReadColumn(in, *parsed, rows, *Zone::Utc(), d.values);
  // The source gives nothing after its first fill, so asking for one more byte fails exactly when
  // every recorded byte was consumed.
  d.all_read = !in.Need(1);
  return d;
}

// Each case names a type, a row count and bytes, and the decoded values joined by spaces must
// match. For Int128, sixteen 0xff bytes read as -1, and a low word of 0 with a high word of 1
// reads as 2^64 = 18446744073709551616. Decimal(38, 3) scales the same -1 to -0.001 and 12345 to
// 12.345.
TEST(ClickHouseColumns, NewerTypesDecodeFromTheirEncoding) {
  // The eight bytes that every LowCardinality case below starts with.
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
    // In the Map case the offsets 2 and 2 give the first row both entries and the second row none.
    // In the Tuple case column a reads 1 and 2, and column b's null mask 0, 1 makes the second row
    // null, though an empty string still follows for it.
    auto d = Decode(c.type, c.rows, c.bytes);
    ASSERT_TRUE(d.status) << d.status.error().Message();
    std::string got;
    for (const auto& v : d.values) got += (got.empty() ? "" : " ") + Show(v);
    // For DateTime64(3, 'Asia/Tokyo'), 1500 ticks of a millisecond are 1.5 s past the epoch, shown
    // at +09:00 as 09:00:01.5; -1 is one millisecond before it.
    EXPECT_EQ(got, c.want);
    // Leftover bytes would mean the decoder read a column's layout short.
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
  // Each packet claims far more than it carries, such as 2^32 String rows from two bytes or an
  // array of 2^40 elements from its count alone. Decoding must fail instead of waiting for or
  // sizing by that count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto d = Decode(c.type, c.rows, c.bytes);
    EXPECT_FALSE(d.status);
    // A capacity of at most 16 shows that the claimed count was never used to reserve the vector.
    EXPECT_LE(d.values.capacity(), 16u);
  }
  // One hundred nested Arrays are refused while the type parses, before any data is read.
  std::string deep = "String";
  for (int i = 0; i < 100; ++i) deep = "Array(" + deep + ")";
  EXPECT_FALSE(ParseType(deep));
  // A FixedString needs a positive width, and a Decimal's scale may not exceed its precision.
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
  // Two thousand zero bytes, one for each of the 2000 rows that name the long entry.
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
  // Each case must fail with the bound's message; 16777216 is 2^24, and the Array cases claim 2^24
  // + 1 elements in one cell.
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
  // One hundred strings of 100000 bytes, 10 MB in all, well under the 1024 MiB bound.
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
    // For the array case the million counts inside its one cell; for the strings it is the number
    // of row values.
    EXPECT_EQ(first.kind() == Value::Kind::kList ? first.AsList().size() : d.values.size(),
              c.values);
    EXPECT_TRUE(d.all_read);
  }
}

// ---- time zones

int64_t At(const char* utc) { return ParseRFC3339(utc)->instant.seconds(); }

// Past the transitions that a zone file lists (up to 2037), its closing rule gives the offsets.
TEST(ClickHouseZones, OffsetsFollowTheZonesRuleAfterItsListedChanges) {
  struct Case {
    const char* zone;
    const char* utc;
    int offset;
  } cases[] = {
      {"America/New_York", "2040-07-01T16:00:00Z", -4 * 3600},
      {"America/New_York", "2040-01-15T12:00:00Z", -5 * 3600},
      // The changes themselves: the second before and the second of each.
      {"America/New_York", "2040-03-11T06:59:59Z", -5 * 3600},
      {"America/New_York", "2040-03-11T07:00:00Z", -4 * 3600},
      {"America/New_York", "2040-11-04T05:59:59Z", -4 * 3600},
      {"America/New_York", "2040-11-04T06:00:00Z", -5 * 3600},
      // A southern zone: summer time spans the new year.
      {"Australia/Sydney", "2040-01-01T00:00:00Z", 11 * 3600},
      {"Australia/Sydney", "2040-07-01T00:00:00Z", 10 * 3600},
      {"Australia/Sydney", "2040-03-31T15:59:59Z", 11 * 3600},
      {"Australia/Sydney", "2040-03-31T16:00:00Z", 10 * 3600},
      {"Australia/Sydney", "2040-10-06T15:59:59Z", 10 * 3600},
      {"Australia/Sydney", "2040-10-06T16:00:00Z", 11 * 3600},
      // No summer time; summer time in winter (a negative saving); quarter hours.
      {"Asia/Tokyo", "2040-07-01T00:00:00Z", 9 * 3600},
      {"Europe/Dublin", "2040-01-15T12:00:00Z", 0},
      {"Europe/Dublin", "2040-07-01T12:00:00Z", 3600},
      {"Pacific/Chatham", "2040-01-15T12:00:00Z", 13 * 3600 + 2700},
      {"Pacific/Chatham", "2040-07-01T12:00:00Z", 12 * 3600 + 2700},
      {"Asia/Tehran", "2040-07-01T12:00:00Z", 3 * 3600 + 1800},
      // Changes at a negative hour, past midnight (26:00) and at 24:00 of the local day.
      {"America/Nuuk", "2040-03-25T00:59:59Z", -2 * 3600},
      {"America/Nuuk", "2040-03-25T01:00:00Z", -1 * 3600},
      {"Asia/Jerusalem", "2040-03-22T23:59:59Z", 2 * 3600},
      {"Asia/Jerusalem", "2040-03-23T00:00:00Z", 3 * 3600},
      {"America/Santiago", "2040-04-08T02:59:59Z", -3 * 3600},
      {"America/Santiago", "2040-04-08T03:00:00Z", -4 * 3600},
      // Far future.
      {"America/New_York", "2300-07-01T12:00:00Z", -4 * 3600},
      {"America/New_York", "9999-07-01T12:00:00Z", -4 * 3600},
      {"Australia/Sydney", "9999-12-31T12:00:00Z", 11 * 3600},
      // Before the rule, the listed changes still serve.
      {"America/New_York", "2006-04-01T12:00:00Z", -5 * 3600},
      {"America/New_York", "2007-03-12T12:00:00Z", -4 * 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.utc);
    auto zone = Zone::Find(c.zone);
    ASSERT_TRUE(zone) << zone.error().Message();
    // Offsets are seconds east of UTC; Chatham's summer case, for example, is 13 * 3600 + 2700 =
    // 49500.
    EXPECT_EQ((*zone)->OffsetAt(At(c.utc)), c.offset);
  }
}

// An unknown zone is an error, never UTC: in a column's type, and in the server's own zone for
// the date-times that have none (other columns still read).
TEST(ClickHouseZones, UnknownZonesAreErrors) {
  // A made-up name, the empty name, an upward path, a region with no city and an absolute path all
  // fail, each with the client's own prefix.
  for (const char* name : {"Mars/Olympus", "", "../../etc/passwd", "America", "/etc/localtime"}) {
    auto zone = Zone::Find(name);
    ASSERT_FALSE(zone) << name;
    EXPECT_TRUE(zone.error().Message().starts_with("clickhouse: ")) << zone.error().Message();
  }
  auto type = ParseType("Nullable(DateTime('Mars/Olympus'))");
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().Message(), "clickhouse: unknown time zone \"Mars/Olympus\"");
  // A fixed-offset Etc name is a known zone and parses.
  EXPECT_TRUE(ParseType("DateTime('Etc/GMT+5')"));

  // A Data packet whose one column c has the given type, with its raw data appended.
  auto block = [](const char* type, std::string data) {
    Writer w;
    w.VarUInt(server_packet::kData).String("").VarUInt(0).VarUInt(1).VarUInt(1);
    w.String("c").String(type);
    return w.data() + data;
  };
  // The Hello names an unknown zone as the server's own; it still succeeds, since the zone is
  // needed only when a zoneless date-time arrives.
  Writer hello;
  hello.VarUInt(server_packet::kHello).String("ClickHouse").VarUInt(18).VarUInt(16);
  hello.VarUInt(54406).String("Mars/Olympus").String("server").VarUInt(1);
  PacketReader reader(
      Recorded(hello.data() + block("UInt8", "\x05") + block("DateTime", Le<uint32_t>(0))));
  ASSERT_TRUE(reader.Hello());
  std::vector<std::vector<Value>> columns;
  // The UInt8 block reads despite the zone; the DateTime block after it is the one that fails.
  auto packet = reader.Next(columns, true);
  ASSERT_TRUE(packet) << packet.error().Message();
  EXPECT_EQ(Show(columns[0][0]), "5u");
  packet = reader.Next(columns, true);
  ASSERT_FALSE(packet);
  EXPECT_EQ(packet.error().Message(),
            "clickhouse: the server's time zone \"Mars/Olympus\" is unknown on this machine");
}

// The answers recorded from the 18.16 server (the fuzz targets' seeds) decode to their end: rows
// and totals up to EndOfStream, a failed statement up to its Exception.
TEST(ClickHousePackets, RecordedAnswersDecodeToTheirEnd) {
  int files = 0;
  // The directory comes from the build as a macro, one file per recorded answer, its stem naming
  // the case.
  for (const auto& entry : std::filesystem::directory_iterator(TESSARY_CLICKHOUSE_PACKETS)) {
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    ++files;
    std::ifstream file(entry.path(), std::ios::binary);
    // The whole file, read as bytes, is the answer from the server's Hello on.
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    PacketReader reader(Recorded(bytes));
    auto hello = reader.Hello();
    ASSERT_TRUE(hello) << hello.error().Message();
    EXPECT_EQ(hello->major, 18u);
    std::vector<std::vector<Value>> columns;
    size_t rows = 0;
    std::optional<Packet> last;
    // Packets are read until EndOfStream or Exception, summing the rows of Data packets; a decode
    // error fails the case at once.
    for (;;) {
      auto packet = reader.Next(columns, true);
      ASSERT_TRUE(packet) << packet.error().Message();
      if (packet->kind == server_packet::kData) rows += packet->rows;
      last = std::move(*packet);
      if (last->kind == server_packet::kEndOfStream || last->kind == server_packet::kException) {
        break;
      }
    }
    // These three recordings are of statements that failed on the server.
    const bool failed = name == "typo" || name == "unknown_table" || name == "nested_error";
    EXPECT_EQ(last->kind, failed ? server_packet::kException : server_packet::kEndOfStream);
    if (name == "typo") {
      EXPECT_EQ(last->exception->Codes().code, 62);
    }
    if (name == "blocks") {
      EXPECT_EQ(rows, 10u);
    }
  }
  // More than 20 files guards against an empty or wrong directory passing with nothing checked.
  EXPECT_GT(files, 20);
}

// Types the client does not read fail when parsed, each by name with the client's prefix; a
// Decimal with no scale is among them.
TEST(ClickHouseColumns, UnknownTypesAreRefusedByName) {
  for (const char* t :
       {"AggregateFunction(sum, UInt64)", "IPv6", "Decimal(10)", "Nested(a UInt8)"}) {
    auto type = ParseType(t);
    ASSERT_FALSE(type) << t;
    EXPECT_TRUE(type.error().Message().starts_with("clickhouse: ")) << type.error().Message();
  }
}

// ---- against the test server

class ClickHouseServer : public ::testing::Test {
 protected:
  // With no port set the server was not started: under CI that is a failure, elsewhere the test is
  // skipped.
  void SetUp() override {
    if (Env("TESSARY_TEST_CLICKHOUSE_PORT").empty()) {
      if (std::getenv("CI")) FAIL() << "the ClickHouse test server is not running";
      GTEST_SKIP() << "start tests/servers/clickhouse.sh and export its variables";
    }
  }
  // port_var lets the TLS test reach the secure port; a missing or malformed value gives port 0
  // through atoi.
  Options ServerOptions(const char* port_var = "TESSARY_TEST_CLICKHOUSE_PORT") {
    Options o;
    o.host = Env("TESSARY_TEST_CLICKHOUSE_HOST");
    o.port = std::atoi(Env(port_var).c_str());
    o.user = Env("TESSARY_TEST_CLICKHOUSE_USER");
    o.password = Env("TESSARY_TEST_CLICKHOUSE_PASSWORD");
    o.database = Env("TESSARY_TEST_CLICKHOUSE_DATABASE");
    return o;
  }
  // A pool over a fresh driver, at most max_open connections; facts, when given, receives each
  // Hello.
  DB Open(Options o, std::shared_ptr<ServerFacts> facts = nullptr, int max_open = 4) {
    return DB(NewDriver(std::move(o), std::move(facts)), sql::Options{.max_open = max_open});
  }
  // Every row of the answer, copied out; TRY returns the first error of Query or Next.
  Result<std::vector<ValueList>> All(DB& db, std::string_view q, const ValueList& args = {}) {
    auto rows = TRY(db.Query(bg_, q, args));
    std::vector<ValueList> out;
    ValueList row;
    while (TRY(rows.Next(row))) out.push_back(row);
    return out;
  }
  const Context bg_ = Context::Background();
};

// The canonical JSON of decode.py for one value.
OrderedJson Canonical(const Value& v) {
  // Text and bytes are compared as lowercase hex, so any byte, valid UTF-8 or not, compares
  // exactly.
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
    case Value::Kind::kNumberText: {
      std::string s = v.AsString();
      // Trailing zeros go only when there is a point: "-1.2500000000" becomes "-1.25" and "-1.00"
      // becomes "-1", while "100" stays.
      if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
      }
      return {{"decimal", s}};
    }
    case Value::Kind::kTime: {
      // Dates and midnight date-times read alike; decode.py tells them apart by type.
      const UnixTime at = v.AsTime().instant;
      // The instant as whole microseconds since the epoch, nanoseconds truncated.
      return {{"us", at.seconds() * 1000000 + at.nanos() / 1000}};
    }
    case Value::Kind::kList: {
      OrderedJson out = OrderedJson::array();
      for (const auto& x : v.AsList()) out.push_back(Canonical(x));
      return out;
    }
    default:
      // A kind with no case becomes this string, which no decoded value matches.
      return "unexpected kind";
  }
}

// Each expression runs over numbers(3) both here and in a Python client, and the two decodings
// must give the same JSON, row by row.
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
  // One process decodes every query, each passed as a quoted argument, and prints one JSON line
  // per query in the same order.
  std::string command = "/usr/bin/python3 " TESSARY_CLICKHOUSE_DECODE " " + o.host + " " +
                        std::to_string(o.port) + " " + o.user + " " + o.password;
  auto query = [](const std::string& e) { return "SELECT " + e + " FROM numbers(3)"; };
  for (const auto& e : expressions) command += " \"" + query(e) + "\"";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_TRUE(p);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // A non-zero exit fails the test and shows what the script printed.
  ASSERT_EQ(::pclose(p), 0) << output;

  DB db = Open(o);
  size_t line_start = 0;
  for (const auto& e : expressions) {
    SCOPED_TRACE(e);
    // line_start walks the output, one line per expression in order; a missing line fails.
    size_t end = output.find('\n', line_start);
    ASSERT_NE(end, std::string::npos);
    auto want = ParseJson(output.substr(line_start, end - line_start));
    line_start = end + 1;
    ASSERT_TRUE(want);
    // Dates are compared through the date-time of their midnight.
    auto rows = All(db, query(e));
    ASSERT_TRUE(rows) << rows.error().Message();
    OrderedJson got = OrderedJson::array();
    for (const auto& row : *rows) {
      OrderedJson r = OrderedJson::array();
      for (const auto& v : row) r.push_back(Canonical(v));
      got.push_back(r);
    }
    // Comparing the written JSON text makes order and number form count, not just equal values.
    EXPECT_EQ(WriteJson(got), WriteJson(*want));
  }
}

// One row of varied types checks kind, width and zone, not only the value.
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
  EXPECT_EQ(Show(r[0]), "2024-02-29T00:00:00Z");
  EXPECT_EQ(Show(r[1]), "2024-07-01T12:00:00+09:00");
  EXPECT_EQ(Show(r[2]), "'ab'");
  EXPECT_EQ(Show(r[3]), "'ab'");
  EXPECT_EQ(Show(r[4]), "n2.000");
  EXPECT_EQ(r[5].kind(), Value::Kind::kUint);
  // bits() keeps the column's width, 64 for UInt64 and 8 for Int8.
  EXPECT_EQ(r[5].bits(), 64);
  EXPECT_EQ(r[6].kind(), Value::Kind::kInt);
  EXPECT_EQ(r[6].bits(), 8);
  // The last second and day that the server's calendar holds.
  EXPECT_EQ(Show(r[8]), "2105-12-31T23:59:59Z");
  EXPECT_EQ(Show(r[9]), "2105-12-31T00:00:00Z");
  // A column reports its name, the server's type text and whether it can hold null.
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
    // Both the local time and the zone are bound as text literals; toUnixTimestamp gives the
    // instant the server itself holds.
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
  // With a pool of one, the statements after the failure run on a connection opened after it.
  DB db = Open(ServerOptions(), nullptr, 1);
  // Thirty million elements in one cell pass the bound of 2^24 = 16777216 values.
  auto big = All(db, "SELECT arrayMap(x -> toInt8(x % 100), range(30000000))");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Message().starts_with(
      "clickhouse: a block of the answer holds more than 16777216 values"))
      << big.error().Message();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss counts kB, so the peak stays under 1 GiB: the block failed before its bytes
  // were buffered.
  EXPECT_LT(usage.ru_maxrss, 1024 * 1024) << "peak kB";

  // Three million rows arrive in many blocks, each under the bound, and must all read in order.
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
  auto cell = All(db, "SELECT range(1000000)");
  ASSERT_TRUE(cell) << cell.error().Message();
  const ValueList& list = cell->front()[0].AsList();
  ASSERT_EQ(list.size(), 1000000u);
  EXPECT_EQ(list.back().AsUint(), 999999u);
}

TEST_F(ClickHouseServer, StatementsBindWriteAndReportTheServersErrors) {
  auto facts = std::make_shared<ServerFacts>();
  DB db = Open(ServerOptions(), facts);
  ASSERT_TRUE(db.Exec(bg_, "DROP TABLE IF EXISTS bound"));
  ASSERT_TRUE(
      db.Exec(bg_, "CREATE TABLE bound (id UInt32, name String) ENGINE = MergeTree ORDER BY id"));
  // The bound texts hold a quote, a ? and --, which must arrive as data and not be read as markers
  // or comments.
  for (int id : {1, 2}) {
    auto inserted = db.Exec(bg_, "INSERT INTO bound VALUES (?, ?)",
                            {Value::Int(id), Value::Text(id == 1 ? "o'ne?" : "-- two")});
    ASSERT_TRUE(inserted) << inserted.error().Message();
    // Inserts report no count of affected rows.
    EXPECT_EQ(*inserted, sql::kAffectedUnknown);
  }
  // Only the VALUES form of INSERT is accepted, and the refusal points to it.
  auto csv = db.Exec(bg_, "INSERT INTO bound FORMAT CSV 3,x");
  ASSERT_FALSE(csv);
  EXPECT_NE(csv.error().Message().find("INSERT … VALUES"), std::string::npos);
  auto rows = All(db, "SELECT name FROM bound WHERE id >= ? ORDER BY id", {Value::Int(1)});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][0].AsString(), "o'ne?");
  EXPECT_EQ((*rows)[1][0].AsString(), "-- two");
  // Rows from a SELECT go in as the server reads them, on the same connection as before.
  auto copied = db.Exec(bg_, "INSERT INTO bound SELECT id + 10, concat(name, '!') FROM bound");
  ASSERT_TRUE(copied) << copied.error().Message();
  rows = All(db, "SELECT name FROM bound WHERE id > 10 ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1][0].AsString(), "-- two!");

  // The facts were filled by the Hello of the connections used above.
  auto info = facts->Get();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "ClickHouse");
  EXPECT_EQ(info->major, 18u);
  EXPECT_TRUE(info->AtLeast(18, 16));
  EXPECT_FALSE(info->AtLeast(20, 1));

  // The server's error keeps its type and code, and its message names the missing table.
  auto missing = db.Query(bg_, "SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Type(), "clickhouse.Exception");
  EXPECT_EQ(missing.error().Codes().code, 60);
  EXPECT_NE(missing.error().Message().find("no_such_table"), std::string::npos)
      << missing.error().Message();
  // The connection serves the next statement after an exception.
  auto after = All(db, "SELECT 1");
  ASSERT_TRUE(after) << after.error().Message();

  // A wrong password fails on Ping with the server's own exception, which carries a code.
  Options wrong = ServerOptions();
  wrong.password = "wrong";
  DB denied = Open(wrong);
  auto refused = denied.Ping(bg_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Type(), "clickhouse.Exception");
  EXPECT_TRUE(refused.error().Codes().code.has_value());
}

TEST_F(ClickHouseServer, RowsLeftUnreadAndCancelledStatementsLeaveTheConnectionUsable) {
  // With one connection at most, each statement after an early close or a cancel needs that
  // connection back in working order or a new one.
  DB db = Open(ServerOptions(), nullptr, 1);
  {
    // An endless statement; leaving the scope after one row closes the rows early.
    auto rows = db.Query(bg_, "SELECT number FROM system.numbers");
    ASSERT_TRUE(rows) << rows.error().Message();
    ValueList row;
    ASSERT_TRUE(rows->Next(row).value_or(false));
  }  // closed after one row of an endless statement
  auto after = All(db, "SELECT 42");
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ((*after)[0][0].AsUint(), 42u);

  auto [ctx, cancel] = bg_.WithCancel();
  // The canceller polls a second pool until the statement shows in system.processes, so the cancel
  // hits a running statement; after 30 s it cancels anyway.
  std::thread canceller([&, cancel = cancel] {
    DB observer = Open(ServerOptions());
    for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
         SteadyClock::now() < until;) {
      auto n = All(observer,
                   "SELECT count() FROM system.processes WHERE query LIKE '%9999999999999%' "
                   "AND query NOT LIKE '%system.processes%'");
      if (n && !n->empty() && (*n)[0][0].AsUint() > 0) break;
      std::this_thread::sleep_for(5ms);
    }
    cancel();
  });
  // Exec blocks until the cancel ends it, and the error must read as a cancellation.
  auto endless = db.Exec(ctx, "SELECT count() FROM numbers(9999999999999)");
  canceller.join();
  ASSERT_FALSE(endless);
  EXPECT_TRUE(IsCanceled(endless.error())) << endless.error().Message();
  auto again = All(db, "SELECT 7");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)[0][0].AsUint(), 7u);
}

// 18.16 fails a statement it cannot parse before it reads the rest of the request; the next
// statements on the pool's one connection get their own answers.
TEST_F(ClickHouseServer, AnUnparsableStatementLeavesNothingForTheNext) {
  DB db = Open(ServerOptions(), nullptr, 1);
  // Each round pairs a typo with a bound SELECT of i, so an answer left over from an earlier round
  // would show as the wrong number.
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    auto typo = db.Query(bg_, "selec 1");
    ASSERT_FALSE(typo);
    EXPECT_EQ(typo.error().Codes().code, 62) << typo.error().Message();
    auto rows = All(db, "SELECT ? AS n", {Value::Int(i)});
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][0].AsUint(), static_cast<uint64_t>(i));
  }
}

TEST_F(ClickHouseServer, ReadOnlyStatementsKeepTheirSettingsButCannotWrite) {
  DB db = Open(ServerOptions(), nullptr, 1);
  ASSERT_TRUE(db.Exec(bg_, "DROP TABLE IF EXISTS guarded"));
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE guarded (id UInt32) ENGINE = MergeTree ORDER BY id"));
  {
    auto conn = db.Acquire(bg_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->SetReadOnly(true));
    // A read-only connection still runs a statement with its own SETTINGS clause and reads all
    // three rows.
    auto rows = conn->Query(bg_, "SELECT number FROM numbers(3) SETTINGS max_block_size = 1");
    ASSERT_TRUE(rows) << rows.error().Message();
    ValueList row;
    int n = 0;
    while (rows->Next(row).value_or(false)) ++n;
    EXPECT_EQ(n, 3);
  }
  // Each write form, including attempts to lift readonly, is refused with the same code on a
  // freshly acquired read-only connection.
  for (const char* write : {"INSERT INTO guarded VALUES (1)", "SET readonly = 0",
                            "SELECT 1 SETTINGS readonly = 0", "DROP TABLE guarded"}) {
    auto conn = db.Acquire(bg_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->SetReadOnly(true));
    auto refused = conn->Exec(bg_, write);
    ASSERT_FALSE(refused) << write;
    EXPECT_EQ(refused.error().Codes().code, 164) << write << ": " << refused.error().Message();
  }
  // Back in the pool the connection writes again.
  ASSERT_TRUE(db.Exec(bg_, "INSERT INTO guarded VALUES (1)"));
  auto count = All(db, "SELECT count() FROM guarded");
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ((*count)[0][0].AsUint(), 1u);
}

TEST_F(ClickHouseServer, ABlankUserIsTheServersDefaultUser) {
  Options o = ServerOptions();
  o.user = "";
  o.password = "";
  DB db = Open(o);
  // The query id lets the statement find itself in system.processes while it runs.
  QueryIdScope scope("tessary-blank-user");
  auto rows = All(db, "SELECT user FROM system.processes WHERE query_id = 'tessary-blank-user'");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0].AsString(), "default");
}

// Relays one connection to the server; once the client's bytes have carried marker, the next
// bytes of the server are replaced by a packet of no known kind (the client's later bytes still
// reach the server).
class GarblingRelay {
 public:
  GarblingRelay(int server_port, std::string marker) : marker_(std::move(marker)) {
    // The listener binds loopback with port 0, so the system picks a free port, which getsockname
    // reads back.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The relay serves one connection on its own thread.
    thread_ = std::thread([this, server_port] { Run(server_port); });
  }
  // Shutting down and closing the listener ends a wait in accept, if there is one, before the
  // join.
  ~GarblingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Run(int server_port) {
    int client = ::accept(listener_, nullptr, nullptr);
    // A failed accept, such as after the destructor shut the listener, ends the relay with nothing
    // to close.
    if (client < 0) return;
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server_port));
    ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Shared by the two directions: the upstream thread sets it, the loop below reads it.
    std::atomic<bool> armed{false};
    // Client to server: bytes are kept in seen, so a marker split across reads still arms the
    // relay; at the client's end the server's write side is shut.
    std::thread upstream([&] {
      std::string seen;
      char buf[4096];
      for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) {
        seen.append(buf, static_cast<size_t>(n));
        if (seen.find(marker_) != std::string::npos) armed = true;
        if (::write(server, buf, static_cast<size_t>(n)) != n) break;
      }
      ::shutdown(server, SHUT_WR);
    });
    char buf[4096];
    bool garbled = false;
    // Server to client: bytes pass until armed, then one byte is written once and the rest are
    // dropped, while reading goes on so the server is not held up.
    for (ssize_t n; (n = ::read(server, buf, sizeof buf)) > 0;) {
      if (!armed) {
        if (::write(client, buf, static_cast<size_t>(n)) != n) break;
      } else if (!garbled) {
        garbled = true;
        (void)!::write(client, "\x63", 1);
      }
    }
    ::shutdown(client, SHUT_RDWR);
    upstream.join();
    ::close(server);
    ::close(client);
  }

  std::string marker_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ClickHouseServer, AGarbledAnswerEndsTheQueryOnTheServer) {
  // A number unique to this process, valid in the WHERE clause; it arms the relay when the query
  // carries it and picks out this query in system.processes.
  const std::string marker = "8" + std::to_string(::getpid()) + "37";
  GarblingRelay relay(std::atoi(Env("TESSARY_TEST_CLICKHOUSE_PORT").c_str()), marker);
  Options o = ServerOptions();
  o.port = relay.port();
  DB db = Open(o, nullptr, 1);
  // The answer is replaced by one byte, which the client reports as an unexpected packet and so
  // ends the statement.
  auto r = db.Exec(bg_, "SELECT count() FROM numbers(99999999999999) WHERE number != " + marker);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "clickhouse: unexpected packet 99");
  DB observer = Open(ServerOptions());
  bool gone = false;
  // For up to 30 s, waits until the server no longer lists the query; the client's cancel still
  // reaches the server through the relay.
  for (const auto until = SteadyClock::now() + 30s; SteadyClock::now() < until && !gone;) {
    auto n = All(observer, "SELECT count() FROM system.processes WHERE query LIKE '%" + marker +
                               "%' AND query NOT LIKE '%system.processes%'");
    ASSERT_TRUE(n) << n.error().Message();
    gone = (*n)[0][0].AsUint() == 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the query still runs on the server";
}

// Connections whose far end closed while they sat in the pool (a restart, a dropped path) are
// never handed out: the next requests all succeed, on as few new connections as they need.
TEST_F(ClickHouseServer, ConnectionsTheServerEndedAreReplacedUnseen) {
  // Carried() counts the connections the relay is carrying.
  net::testing::CuttableRelay relay(std::atoi(Env("TESSARY_TEST_CLICKHOUSE_PORT").c_str()));
  Options o = ServerOptions();
  o.port = relay.port();
  DB db = Open(o);
  {
    std::vector<sql::Conn> held;  // four at once, so that the pool keeps four idle
    for (int i = 0; i < 4; ++i) {
      auto conn = db.Acquire(bg_);
      ASSERT_TRUE(conn) << conn.error().Message();
      ASSERT_TRUE(conn->Exec(bg_, "SELECT 1"));
      held.push_back(std::move(*conn));
    }
  }
  ASSERT_EQ(relay.Carried(), 4u);
  // CutAll ends every relayed connection; the wait lasts until the relay reports none.
  relay.CutAll();
  for (auto until = SteadyClock::now() + 30s; relay.Carried() > 0 && SteadyClock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(relay.Carried(), 0u);
  // Alternating plain queries with acquired connections tests both ways of getting a connection;
  // each must succeed at its first try.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      auto one = All(db, "SELECT 1");
      ASSERT_TRUE(one) << one.error().Message();
    } else {
      auto conn = db.Acquire(bg_);
      ASSERT_TRUE(conn) << conn.error().Message();
      auto r = conn->Exec(bg_, "SELECT 1");
      ASSERT_TRUE(r) << r.error().Message();
    }
  }
  // One new connection served all ten: the dead idle ones were dropped, not handed out.
  EXPECT_EQ(relay.Carried(), 1u);
}

TEST_F(ClickHouseServer, QueryIdScopeNamesTheStatement) {
  DB db = Open(ServerOptions());
  QueryIdScope scope("tessary-test-query-id");
  auto rows = All(db, "SELECT query_id FROM system.processes WHERE query_id = ?",
                  {Value::Text("tessary-test-query-id")});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
}

TEST_F(ClickHouseServer, TlsChecksTheCertificateUnlessOnlyRequired) {
  ::setenv("SSL_CERT_FILE", Env("TESSARY_TEST_CLICKHOUSE_CA").c_str(), 1);
  struct Case {
    std::string name;
    bool verify;
    std::string want_error;  // "" for success
  } cases[] = {
      {"localhost", true, ""},
      {"clickhouse.test", true, ""},
      {"other.test", true, "tls: failed to verify certificate"},
      {"other.test", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = ServerOptions("TESSARY_TEST_CLICKHOUSE_TLS_PORT");
    o.tls = net::TlsOptions{.server_name = c.name, .verify = c.verify};
    DB db = Open(o);
    auto rows = All(db, "SELECT 1");
    if (c.want_error.empty()) {
      ASSERT_TRUE(rows) << rows.error().Message();
    } else {
      ASSERT_FALSE(rows);
      EXPECT_TRUE(rows.error().Message().starts_with(c.want_error)) << rows.error().Message();
    }
  }
  // A plain client on the secure port is refused, not served in clear.
  DB plain = Open(ServerOptions("TESSARY_TEST_CLICKHOUSE_TLS_PORT"));
  EXPECT_FALSE(plain.Ping(bg_));
}

}  // namespace
}  // namespace tessary::platform::clickhouse

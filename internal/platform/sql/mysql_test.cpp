/*
 * Exercises the MySQL driver against the server that the MysqlServerTest fixture provides, through
 * DB pools, dedicated Conns and transactions. Most tests run the same check twice: once as plain
 * text with no values, and once with a bound value so that the binary prepared path is taken. Both
 * roads must give equal Values, errors and row counts. The Mysql fixture builds each DB from
 * NewMysqlDriver with the fixture's server options. Run executes setup statements that must
 * succeed, and AwaitRunning polls the server's process list from a second DB until a marked
 * statement is running. Network faults are staged with a silent listener and a relay whose
 * connections can be cut.
 */
#include "internal/platform/sql/mysql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "internal/base/ids.h"
#include "internal/platform/net/relay_testing.h"
#include "internal/platform/net/silent_server_testing.h"
#include "internal/platform/sql/mysql_test_util.h"
#include "internal/platform/sql/sql_test_util.h"

namespace tessary::platform::sql {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The microseconds become the nanosecond field, so 250000us gives 250000000. The offset stays at
// its default, which callers change afterwards when they need another zone.
ZonedTime Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0,
              std::chrono::microseconds us = {}) {
  return FromCivil({y, mo, d, h, mi, s, static_cast<int32_t>(us.count() * 1000)}).value();
}

class Mysql : public MysqlServerTest {
 protected:
  // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function that
  // returns a value.
  DB Open(MysqlOptions options, Options pool = {}) {
    auto driver = NewMysqlDriver(std::move(options));
    EXPECT_TRUE(driver) << driver.error().Message();
    return DB(std::move(*driver), std::move(pool));
  }
  // Defaults to the fixture server's own connection options.
  DB Open(Options pool = {}) { return Open(server_.Options(), std::move(pool)); }

  // Runs statements that must succeed.
  void Run(DB& db, std::initializer_list<std::string_view> statements) {
    for (auto s : statements) {
      auto r = db.Exec(bg_, s);
      ASSERT_TRUE(r) << s << ": " << r.error().Message();
    }
  }

  // Waits until a statement holding marker runs on the server.
  void AwaitRunning(DB& observer, const std::string& marker) {
    // Polls every 5 ms for up to 30 seconds. The observer's own connection is excluded, so that
    // only statements on other connections count.
    for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
         SteadyClock::now() < until;) {
      auto n = ReadOne(observer, bg_,
                       "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND "
                       "ID <> CONNECTION_ID()",
                       {Value::Text("%" + marker + "%")});
      ASSERT_TRUE(n) << n.error().Message();
      // A count above zero means some other connection is running a statement whose text contains
      // the marker.
      if (n->AsInt() > 0) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the statement never started";
  }

  // The background context never ends, so setup and checking calls cannot be cut short by a cancel
  // meant for the statement under test.
  const Context bg_ = Context::Background();
};

// A server that accepts and never sends its greeting: an open in flight ends when its context
// does (a stop or a cancel), not when the connect time-out runs out.
TEST(MysqlSilentServer, OpenInFlightEndsWithItsContext) {
  // A zero port is taken to mean that no listener is up.
  net::testing::SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  // The connect time-out of 600 s is far beyond the test's run, so only the cancel can end the
  // open.
  auto driver = NewMysqlDriver({.host = "127.0.0.1",
                                .port = silent.port(),
                                .user = "u",
                                .connect_timeout = std::chrono::seconds(600)});
  ASSERT_TRUE(driver);
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto open = std::async(std::launch::async, [&, ctx = ctx] { return (*driver)->Open(ctx); });
  // Waiting for the accepted connection before cancelling makes the cancel land during the
  // handshake, not before the dial.
  ASSERT_TRUE(silent.AwaitConnection());
  cancel();
  auto conn = open.get();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(IsCanceled(conn.error())) << conn.error().Message();
}

TEST_F(Mysql, ValuesComeBackByTypeThroughBothProtocols) {
  struct Case {
    const char* type;
    std::string literal;
    Value want;
  };
  // Each case names a column type, the SQL literal inserted and the Value expected back. MEDIUMINT
  // returns with the same second argument as INT. Zero and partial dates have no civil date and
  // come back as Text. TIME comes back as text, even past 24 hours and negative. BIT(12)
  // b'101000000001' reads as 0xA01, which is 2561.
  const Case cases[] = {
      {"TINYINT", "-5", Value::Int(-5, 8)},
      {"SMALLINT UNSIGNED", "65535", Value::Uint(65535, 16)},
      {"MEDIUMINT", "-8388608", Value::Int(-8388608, 32)},
      {"INT", "2147483647", Value::Int(2147483647, 32)},
      {"BIGINT", "-9223372036854775808", Value::Int(std::numeric_limits<int64_t>::min())},
      {"BIGINT UNSIGNED", "18446744073709551615",
       Value::Uint(std::numeric_limits<uint64_t>::max())},
      {"YEAR", "2024", Value::Uint(2024, 16)},
      {"FLOAT", "1.5", Value::Float32(1.5f)},
      {"DOUBLE", "0.1", Value::Float64(0.1)},
      {"DECIMAL(30,10)", "12345678901234567890.0123456789",
       Value::NumberText("12345678901234567890.0123456789")},
      {"BIT(12)", "b'101000000001'", Value::Uint(0xA01)},
      {"DATE", "'2024-02-29'", Value::Time(Utc(2024, 2, 29))},
      {"DATETIME(6)", "'2024-01-31 12:30:00.250000'",
       Value::Time(Utc(2024, 1, 31, 12, 30, 0, 250000us))},
      {"TIMESTAMP(3) NULL", "'2024-01-31 12:30:00.125'",
       Value::Time(Utc(2024, 1, 31, 12, 30, 0, 125000us))},
      {"DATE", "'1000-01-01'", Value::Time(Utc(1000, 1, 1))},
      {"DATE", "'0001-01-01'", Value::Time(Utc(1, 1, 1))},
      {"DATETIME(6)", "'9999-12-31 23:59:59.999999'",
       Value::Time(Utc(9999, 12, 31, 23, 59, 59, 999999us))},
      {"DATETIME", "'0000-00-00 00:00:00'", Value::Text("0000-00-00 00:00:00")},
      {"DATE", "'2024-00-00'", Value::Text("2024-00-00")},
      {"TIME(2)", "'-27:15:00.5'", Value::Text("-27:15:00.50")},
      {"VARCHAR(20)", "'h\xc3\xa9llo'", Value::Text("h\xc3\xa9llo")},
      {"CHAR(3)", "'ab'", Value::Text("ab")},
      {"TEXT", "REPEAT('a', 1000)", Value::Text(std::string(1000, 'a'))},
      {"JSON", "'{\"a\": 1}'", Value::Text("{\"a\": 1}")},
      {"ENUM('x','y')", "'y'", Value::Text("y")},
      {"SET('a','b')", "'a,b'", Value::Text("a,b")},
      {"VARBINARY(8)", "x'00ff'", Value::Bytes("\0\xff"s)},
      {"LONGBLOB", "REPEAT(x'01', 700)", Value::Bytes(std::string(700, '\x01'))},
      {"INT NULL", "NULL", Value()},
  };
  DB db = Open();
  auto conn = db.Acquire(bg_);
  ASSERT_TRUE(conn) << conn.error().Message();
  std::string create = "CREATE TABLE vals (", insert = "INSERT INTO vals VALUES (";
  // Builds one table with a column c0, c1, … per case and a single row holding every literal. For
  // example, case 0 contributes "c0 TINYINT" to the CREATE and "-5" to the INSERT.
  for (size_t i = 0; i < std::size(cases); ++i) {
    create += fmt::format("{}c{} {}", i ? ", " : "", i, cases[i].type);
    insert += fmt::format("{}{}", i ? ", " : "", cases[i].literal);
  }
  Run(db, {"DROP TABLE IF EXISTS vals", create + ")", insert + ")"});
  // EXECUTE cannot itself be prepared: its rows come through the text protocol.
  auto server_prepared = conn->Exec(bg_, "PREPARE all_vals FROM 'SELECT * FROM vals'");
  ASSERT_TRUE(server_prepared) << server_prepared.error().Message();

  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "text");
    // The prepared branch forces the binary protocol through a bound value in a condition that is
    // always true. The text branch reads the server-side prepared statement through conn.
    auto rows = prepared ? ReadAll(db, bg_, "SELECT * FROM vals WHERE 1 = ?", {Value::Int(1)})
                         : ReadAll(*conn, bg_, "EXECUTE all_vals");
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ((*rows)[0][i], cases[i].want) << cases[i].type;
    }
  }
}

// The bound buffer of a text or blob column is short: a longer value is fetched on its own, and
// the rows after it still read their own bytes.
TEST_F(Mysql, ValuesOfAnyLengthReadWholeRowAfterRow) {
  // The sizes straddle 255/256 and reach 70000 and 17 << 20 (17825792 bytes). Each long value is
  // followed by a short one, so a buffer left over from a long value would show in the next row.
  const size_t sizes[] = {0, 255, 256, 5, 257, 300, 3, 70000, 17 << 20, 4, 256};
  DB db = Open();
  // MyISAM: InnoDB refuses blobs beyond a tenth of the test server's redo log in one transaction.
  Run(db,
      {"DROP TABLE IF EXISTS longs",
       "CREATE TABLE longs (id INT PRIMARY KEY, t LONGTEXT, b LONGBLOB, s TEXT) ENGINE=MyISAM"});
  std::vector<std::pair<std::string, std::string>> want;
  // Row i repeats the letter 'A'+i in t and the byte 0xF0+i in b. With eleven rows, b runs from
  // 0xF0 to 0xFA, which are not valid UTF-8 lead bytes on their own.
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const size_t n = sizes[i];
    const char t = static_cast<char>('A' + i), b = static_cast<char>(0xF0 + i);
    // REPEAT builds the long values on the server, so the INSERT carries only one character and a
    // count.
    auto ran =
        db.Exec(bg_, "INSERT INTO longs VALUES (?, REPEAT(?, ?), REPEAT(?, ?), ?)",
                {Value::Int(static_cast<int64_t>(i)), Value::Text(std::string(1, t)),
                 Value::Int(static_cast<int64_t>(n)), Value::Bytes(std::string(1, b)),
                 Value::Int(static_cast<int64_t>(n)), Value::Text(fmt::format("row {}", i))});
    ASSERT_TRUE(ran) << ran.error().Message();
    want.emplace_back(std::string(n, t), std::string(n, b));
  }
  // What the server stored, as bytes; the largest by length and digest.
  auto stored = ReadAll(db, bg_,
                        "SELECT LENGTH(t), LENGTH(b), IF(LENGTH(t) > 70000, SHA2(t, 256), HEX(t)), "
                        "IF(LENGTH(b) > 70000, SHA2(b, 256), HEX(b)) FROM longs ORDER BY id");
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ(stored->size(), std::size(sizes));
  // HEX() on the server gives uppercase digits, so the local encoding is uppercased before
  // comparing.
  auto hex = [](std::string_view bytes) {
    std::string out = HexEncode(bytes);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  for (size_t i = 0; i < std::size(sizes); ++i) {
    ASSERT_EQ((*stored)[i][0].AsInt(), static_cast<int64_t>(sizes[i])) << "row " << i;
    ASSERT_EQ((*stored)[i][1].AsInt(), static_cast<int64_t>(sizes[i])) << "row " << i;
    // Values over 70000 bytes are checked here only by length. The server returned their digest,
    // and the full bytes are compared when the rows are read below.
    if (sizes[i] <= 70000) {
      ASSERT_EQ((*stored)[i][2].AsString(), hex(want[i].first)) << "row " << i;
      ASSERT_EQ((*stored)[i][3].AsString(), hex(want[i].second)) << "row " << i;
    }
  }

  // The bound value takes the prepared road and the other branch takes the text road. Both must
  // stream every value whole.
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "with a value bound" : "without values");
    auto rows = filtered ? db.Query(bg_, "SELECT id, t, b, s FROM longs WHERE id >= ? ORDER BY id",
                                    {Value::Int(0)})
                         : db.Query(bg_, "SELECT id, t, b, s FROM longs ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().Message();
    ValueList row;
    for (size_t i = 0; i < std::size(sizes); ++i) {
      auto more = rows->Next(row);
      ASSERT_TRUE(more && *more) << "row " << i << ": "
                                 << (more ? "no more rows" : more.error().Message());
      EXPECT_EQ(row[0], Value::Int(static_cast<int64_t>(i), 32));
      // EXPECT_TRUE on == rather than EXPECT_EQ keeps a failure from printing values of up to 17
      // MiB.
      EXPECT_TRUE(row[1] == Value::Text(want[i].first)) << "text of row " << i;
      EXPECT_TRUE(row[2] == Value::Bytes(want[i].second)) << "bytes of row " << i;
      EXPECT_EQ(row[3], Value::Text(fmt::format("row {}", i)));
    }
    // After the last row, Next succeeds with false rather than failing.
    auto end = rows->Next(row);
    ASSERT_TRUE(end) << end.error().Message();
    EXPECT_FALSE(*end);
  }
}

// FLOAT values keep every bit on every road; the text protocol would print 6 digits.
TEST_F(Mysql, FloatsArriveExact) {
  // Float max, smallest normal float, 2^24, 0.1 and -(2^24 - 1). The INSERT writes each as the
  // decimal of its exact double value.
  const float cases[] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                         16777216.0f, 0.1f, -16777215.0f};
  DB db = Open();
  Run(db, {"DROP TABLE IF EXISTS floats", "CREATE TABLE floats (id INT PRIMARY KEY, f FLOAT)",
           "INSERT INTO floats VALUES (0, 3.4028234663852886e38), (1, 1.1754943508222875e-38), "
           "(2, 16777216), "
           "(3, 0.1), (4, -16777215)"});
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "with a value bound" : "without values");
    // CAST(f AS DOUBLE) widens on the server. Matching it against the locally widened Float32
    // shows that every bit of the stored float arrived.
    auto rows =
        filtered
            ? ReadAll(db, bg_, "SELECT f, CAST(f AS DOUBLE) FROM floats WHERE id >= ? ORDER BY id",
                      {Value::Int(0)})
            : ReadAll(db, bg_, "SELECT f, CAST(f AS DOUBLE) FROM floats ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ((*rows)[i][0], Value::Float32(cases[i])) << i;
      ASSERT_EQ((*rows)[i][1].kind(), Value::Kind::kFloat64);
      EXPECT_EQ(static_cast<double>((*rows)[i][0].AsFloat32()), (*rows)[i][1].AsFloat64()) << i;
    }
  }
}

TEST_F(Mysql, ColumnsCarryNamesTypesAndNullability) {
  DB db = Open();
  Run(db, {"DROP TABLE IF EXISTS cols",
           "CREATE TABLE cols (id BIGINT UNSIGNED NOT NULL, name VARCHAR(10), data BLOB)"});
  for (bool prepared : {false, true}) {
    auto rows = prepared ? db.Query(bg_, "SELECT * FROM cols WHERE id = ?", {Value::Int(1)})
                         : db.Query(bg_, "SELECT * FROM cols");
    ASSERT_TRUE(rows) << rows.error().Message();
    // Unsigned types are named "UNSIGNED BIGINT", and nullability follows NOT NULL, so id alone
    // reports false.
    EXPECT_EQ(rows->Columns(), (std::vector<Column>{{"id", "UNSIGNED BIGINT", false},
                                                    {"name", "VARCHAR", true},
                                                    {"data", "BLOB", true}}));
  }
}

TEST_F(Mysql, BoundValuesArriveExactly) {
  DB db = Open();
  Run(db, {"DROP TABLE IF EXISTS bound",
           "CREATE TABLE bound (n INT, b TINYINT, u BIGINT UNSIGNED, d DECIMAL(30,10), f FLOAT, "
           "g DOUBLE, t VARCHAR(20), y VARBINARY(4), w DATETIME(6), far DATETIME(6))"});
  ZonedTime at_two = Utc(2024, 1, 31, 10, 0, 0, 123456us);
  at_two.offset_seconds = 7200;  // 12:00:00.123456+02:00
  const ZonedTime far = Utc(9999, 12, 31, 23, 59, 59, 999999us);
  // The bound values cover NULL, a bool into TINYINT, the largest uint64, exact decimal text, both
  // float widths, text with a quote and a backslash, bytes holding a zero, and two times.
  auto inserted = db.Exec(bg_, "INSERT INTO bound VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {Value(), Value::Bool(true), Value::Uint(18446744073709551615u),
                           Value::NumberText("12345678901234567890.0123456789"),
                           Value::Float32(0.5f), Value::Float64(-2.25), Value::Text("it's \\ ok"),
                           Value::Bytes("\0\x01"s), Value::Time(at_two), Value::Time(far)});
  ASSERT_TRUE(inserted) << inserted.error().Message();
  EXPECT_EQ(*inserted, 1);
  auto row = ReadAll(db, bg_, "SELECT * FROM bound");
  ASSERT_TRUE(row) << row.error().Message();
  // The +02:00 time reads back as 12:00:00.123456 at offset zero. The wall-clock reading is stored
  // and the offset is not. The bool comes back as Int(1, 8) from the TINYINT column.
  EXPECT_EQ((*row)[0],
            (ValueList{Value(), Value::Int(1, 8), Value::Uint(18446744073709551615u),
                       Value::NumberText("12345678901234567890.0123456789"), Value::Float32(0.5f),
                       Value::Float64(-2.25), Value::Text("it's \\ ok"), Value::Bytes("\0\x01"s),
                       Value::Time(Utc(2024, 1, 31, 12, 0, 0, 123456us)), Value::Time(far)}));

  // Number text compares as an exact decimal, never through a double.
  for (auto [text, want] : {std::pair{"18446744073709551615", 1}, {"18446744073709551614", 0}}) {
    // Both numbers round to the same double, 18446744073709551616, so counts of 1 and 0 can only
    // come from an exact comparison.
    auto n = ReadOne(db, bg_, "SELECT COUNT(*) FROM bound WHERE u = ?", {Value::NumberText(text)});
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, Value::Int(want)) << text;
  }

  // The empty list is refused before anything reaches the server, and bound values are counted
  // from 1 in the message.
  auto lists = db.Exec(bg_, "SELECT ?", {Value::List({})});
  ASSERT_FALSE(lists);
  EXPECT_EQ(lists.error().Message(), "bound value 1: a list or map cannot be bound");
  // Two markers with one value are refused with both counts named.
  auto count = db.Exec(bg_, "SELECT ?, ?", {Value::Int(1)});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Message(), "the statement has 2 markers but 1 values were given");
}

TEST_F(Mysql, UpdatesCountMatchedRows) {
  DB db = Open();
  Run(db, {"DROP TABLE IF EXISTS matched", "CREATE TABLE matched (i INT)",
           "INSERT INTO matched VALUES (1), (2), (2)"});
  // Writing the value a row already has still counts it.
  auto text = db.Exec(bg_, "UPDATE matched SET i = i WHERE i = 1");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, 1);
  // After the first update two rows hold 2. Setting them to 2 changes nothing, yet both are
  // matched, so the count is 2.
  auto bound = db.Exec(bg_, "UPDATE matched SET i = ? WHERE i = ?", {Value::Int(2), Value::Int(2)});
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(*bound, 2);
  // A statement that returns rows has no affected count, so Exec reports kAffectedUnknown.
  auto selected = db.Exec(bg_, "SELECT * FROM matched");
  ASSERT_TRUE(selected) << selected.error().Message();
  EXPECT_EQ(*selected, kAffectedUnknown);
}

TEST_F(Mysql, TextWithoutValuesRunsWhatCannotBePrepared) {
  // A single connection makes every later call reuse the one that ran CALL, so undrained results
  // would break the next statement.
  DB db = Open({.max_open = 1});
  Run(db,
      {"DROP PROCEDURE IF EXISTS two_results",
       "CREATE PROCEDURE two_results() BEGIN SELECT 1 AS a; SELECT 2 AS b; END", "USE tessary"});
  // A procedure's results: the first is read, the rest are drained.
  auto first = ReadAll(db, bg_, "CALL two_results()");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, (std::vector<ValueList>{{Value::Int(1, 32)}}));
  // Exec on a call with two results must also drain them, as the SELECT that follows on the same
  // connection shows.
  auto called = db.Exec(bg_, "CALL two_results()");
  ASSERT_TRUE(called) << called.error().Message();
  auto next = ReadOne(db, bg_, "SELECT 'next'");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, Value::Text("next"));

  // Never more than one statement per call.
  auto two = db.Exec(bg_, "SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Codes().number, 1064);
}

TEST_F(Mysql, ErrorsCarryTheServersNumberAndState) {
  DB db = Open();
  auto missing = db.Query(bg_, "SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  // The message is built as "Error number (SQLSTATE): server text".
  EXPECT_EQ(missing.error().Message(),
            "Error 1146 (42S02): Table 'tessary.no_such_table' doesn't exist");
  EXPECT_EQ(missing.error().Type(), "mysql.Error");
  EXPECT_EQ(missing.error().Codes().number, 1146);
  EXPECT_EQ(missing.error().Codes().sqlstate, "42S02");
  auto prepared = db.Query(bg_, "SELECT * FROM no_such_table WHERE a = ?", {Value::Int(1)});
  ASSERT_FALSE(prepared);
  // The prepared road reports the very same message as the text road.
  EXPECT_EQ(prepared.error().Message(), missing.error().Message());

  // The bad password contains the real one, so the find below checks that neither appears in the
  // error.
  auto login = Open({.host = server_.host,
                     .port = server_.port,
                     .user = server_.user,
                     .password = "wrong " + server_.password});
  // The login failure surfaces at the first use of the pool, here Ping, with the server's 1045.
  auto refused = login.Ping(bg_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Codes().number, 1045);
  EXPECT_EQ(refused.error().Message().find(server_.password), std::string::npos);

  // An unknown sslmode is refused when the driver is built, before any connection.
  auto unknown = NewMysqlDriver({.host = "127.0.0.1", .sslmode = "prefer"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "invalid sslmode value: \"prefer\"");
}

// An error that ends a result after some of its rows keeps the server's number, SQLSTATE and
// text, and so does a connection lost half-way through the rows.
TEST_F(Mysql, ErrorsAfterTheFirstRowsKeepTheServersWords) {
  struct Case {
    const char* name;
    const char* sql;
    ValueList args;
  } cases[] = {
      {"prepared",
       "SELECT seq, (SELECT 1 UNION SELECT 2 FROM DUAL WHERE seq = 9) FROM seq_1_to_20",
       {}},
      {"bound",
       "SELECT seq, (SELECT 1 UNION SELECT 2 FROM DUAL WHERE seq = ?) FROM seq_1_to_20",
       {Value::Int(9)}},
  };
  DB db = Open({.max_open = 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = db.Query(bg_, c.sql, c.args);
    ASSERT_TRUE(rows) << rows.error().Message();
    ValueList row;
    int read = 0;
    Result<bool> more = true;
    while ((more = rows->Next(row)) && *more) ++read;
    EXPECT_EQ(read, 8);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().Message(), "Error 1242 (21000): Subquery returns more than 1 row");
    EXPECT_EQ(more.error().Codes().number, 1242);
    EXPECT_EQ(more.error().Codes().sqlstate, "21000");
    // The connection goes on serving.
    auto one = ReadOne(db, bg_, "SELECT 1");
    ASSERT_TRUE(one) << one.error().Message();
  }

  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "lost, prepared" : "lost, text");
    // The relay forwards to the real server until CutAll drops every connection it carries. The
    // ten-billion-row sequence keeps the server sending when the cut comes.
    net::testing::CuttableRelay relay(server_.port);
    MysqlOptions options = server_.Options();
    options.port = relay.port();
    DB cut = Open(options, {.max_open = 1});
    auto rows = prepared ? cut.Query(bg_, "SELECT seq FROM seq_1_to_10000000000 WHERE seq > ?",
                                     {Value::Int(0)})
                         : cut.Query(bg_, "SELECT seq FROM seq_1_to_10000000000");
    ASSERT_TRUE(rows) << rows.error().Message();
    ValueList row;
    // One row is read before the cut, so the loss happens among the rows rather than at the query.
    ASSERT_TRUE(rows->Next(row));
    relay.CutAll();
    Result<bool> more = true;
    while ((more = rows->Next(row)) && *more) {
    }
    ASSERT_FALSE(more);
    // The loss is reported as client error 2013 with its text.
    EXPECT_EQ(more.error().Message(), "Lost connection to server during query");
    EXPECT_EQ(more.error().Codes().number, 2013);
  }
}

TEST_F(Mysql, TlsModesNeverFallBackAndCheckTheRightName) {
  struct Case {
    const char* name;
    std::string sslmode, host, server_name, ca;
    bool plain_server;
    const char* tls;    // "off", "on", or nullptr when connecting must fail
    const char* error;  // part of the failure's message ("" for any failure)
  };
  const std::string ca = server_.ca;
  const Case cases[] = {
      {"disable", "disable", "127.0.0.1", "", "", false, "off", nullptr},
      {"blank is disable", "", "127.0.0.1", "", "", false, "off", nullptr},
      {"require skips the certificate checks", "require", "127.0.0.1", "", "", false, "on",
       nullptr},
      {"require refuses a server without TLS", "require", "127.0.0.1", "", "", true, nullptr,
       "did not start TLS"},
      {"verify-full refuses a server without TLS", "verify-full", "127.0.0.1", "mariadb.test", ca,
       true, nullptr, ""},
      {"verify-full by the dialled name", "verify-full", "localhost", "", ca, false, "on", nullptr},
      {"verify-full refuses an address the certificate lacks", "verify-full", "127.0.0.1", "", ca,
       false, nullptr, ""},
      // A tunnel: dialled at 127.0.0.1, the certificate checked against the server's name.
      {"verify-full checks the server name, not the dialled address", "verify-full", "127.0.0.1",
       "mariadb.test", ca, false, "on", nullptr},
      {"verify-full refuses a server name the certificate lacks", "verify-full", "127.0.0.1",
       "db.invalid", ca, false, nullptr, "x509: certificate is not valid for db.invalid"},
      {"verify-full refuses a CA it does not trust", "verify-full", "127.0.0.1", "mariadb.test",
       "/etc/ssl/certs/ca-certificates.crt", false, nullptr, "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MysqlOptions options = server_.Options();
    options.sslmode = c.sslmode;
    options.host = c.host;
    options.server_name = c.server_name;
    options.ssl_ca = c.ca;
    if (c.plain_server) options.port = server_.plain_port;
    DB db = Open(options);
    // Ssl_cipher is empty on a session without TLS, and its value is the second column of the one
    // row.
    auto status = ReadAll(db, bg_, "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    if (!c.tls) {
      ASSERT_FALSE(status);
      // An empty error part matches any message, because find("") returns 0.
      EXPECT_NE(status.error().Message().find(c.error), std::string::npos)
          << status.error().Message();
      continue;
    }
    ASSERT_TRUE(status) << status.error().Message();
    ASSERT_EQ(status->size(), 1u);
    std::string cipher = (*status)[0][1].AsString();
    EXPECT_EQ(cipher.empty(), std::string_view(c.tls) == "off") << cipher;
  }
}

TEST_F(Mysql, EndedContextKillsTheRunningStatementAndKeepsTheConnection) {
  using Runner = std::function<Status(DB&, const Context&)>;
  struct Case {
    const char* name;
    Runner run;
  };
  const Case runs[] = {
      {"exec",
       [](DB& db, const Context& ctx) -> Status {
         TRY(db.Exec(ctx, "SELECT SLEEP(30) /*cancel-me*/"));
         return {};
       }},
      {"bound exec",
       [](DB& db, const Context& ctx) -> Status {
         TRY(db.Exec(ctx, "DO SLEEP(?) /*cancel-me*/", {Value::Int(30)}));
         return {};
       }},
      {"query",
       [](DB& db, const Context& ctx) -> Status {
         TRY(ReadAll(db, ctx, "SELECT SLEEP(30) /*cancel-me*/"));
         return {};
       }},
      {"streamed rows",
       [](DB& db, const Context& ctx) -> Status {
         TRY(ReadAll(db, ctx, "SELECT seq, SLEEP(0.01) /*cancel-me*/ FROM seq_1_to_100000"));
         return {};
       }},
      {"inside a transaction",
       [](DB& db, const Context& ctx) -> Status {
         // The insert comes before the sleep, so a leftover row in cancelled would show that the
         // transaction was not rolled back.
         auto tx = TRY(db.Begin(ctx));
         TRY(tx.Exec(ctx, "INSERT INTO cancelled VALUES (1)"));
         TRY(tx.Exec(ctx, "SELECT SLEEP(30) /*cancel-me*/"));
         return tx.Commit(ctx);
       }},
  };
  DB setup = Open();
  Run(setup, {"DROP TABLE IF EXISTS cancelled", "CREATE TABLE cancelled (i INT)"});
  for (bool by_deadline : {false, true}) {
    for (const auto& c : runs) {
      SCOPED_TRACE(std::string(c.name) + (by_deadline ? " / deadline" : " / cancel"));
      // A single connection makes the CONNECTION_ID compared below necessarily the one that ran
      // the cancelled statement.
      DB db = Open({.max_open = 1});
      auto id = ReadOne(db, bg_, "SELECT CONNECTION_ID()");
      ASSERT_TRUE(id) << id.error().Message();
      // Under the cancel runs, the 60 s deadline lies far beyond the moment of cancel, so the
      // error must be kCanceled. Under the deadline runs, 300 ms ends the call.
      auto [ctx, cancel] = bg_.WithTimeoutAndCancel(by_deadline ? 300ms : 60s);
      // For deadline runs the thread returns at once. Otherwise it cancels only once the statement
      // shows in the process list.
      std::jthread canceller([&, cancel = cancel] {
        if (by_deadline) return;
        AwaitRunning(setup, "cancel-me");
        cancel();
      });
      Status st = c.run(db, ctx);
      canceller.join();
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().SameAs(by_deadline ? kDeadlineExceeded : kCanceled))
          << st.error().Message();
      // The same connection serves the next statement, and nothing of the transaction stayed.
      auto again = ReadOne(db, bg_, "SELECT CONNECTION_ID()");
      ASSERT_TRUE(again) << again.error().Message();
      // An equal id shows that the statement was killed on the server while the connection itself
      // was kept.
      EXPECT_EQ(*again, *id);
      auto left = ReadOne(db, bg_, "SELECT COUNT(*) FROM cancelled");
      ASSERT_TRUE(left) << left.error().Message();
      // No row left means that the cancelled transaction's insert was rolled back as well.
      EXPECT_EQ(*left, Value::Int(0));
    }
  }
}

TEST_F(Mysql, RowsStreamAndStopEarly) {
  DB db = Open({.max_open = 1});
  auto id = ReadOne(db, bg_, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(id) << id.error().Message();
  // Far more rows than could be held: each arrives as the server sends it.
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "text");
    // Ten billion rows could never be buffered, so three rows arriving shows that rows stream.
    auto rows = prepared ? db.Query(bg_, "SELECT seq FROM seq_1_to_10000000000 WHERE seq > ?",
                                    {Value::Int(0)})
                         : db.Query(bg_, "SELECT seq FROM seq_1_to_10000000000");
    ASSERT_TRUE(rows) << rows.error().Message();
    ValueList row;
    for (uint64_t want = 1; want <= 3; ++want) {
      auto more = rows->Next(row);
      ASSERT_TRUE(more && *more);
      EXPECT_EQ(row, ValueList{Value::Uint(want)});
    }
    // Closing after three of ten billion rows must leave the connection usable, as the same id on
    // the next call proves.
    rows->Close();
    auto again = ReadOne(db, bg_, "SELECT CONNECTION_ID()");
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, *id);
  }
}

TEST_F(Mysql, TransactionsCommitOrLeaveNothing) {
  // With one connection, each block below reuses the connection the block before it gave back.
  DB db = Open({.max_open = 1});
  Run(db, {"DROP TABLE IF EXISTS txs", "CREATE TABLE txs (i INT) ENGINE=InnoDB"});
  {
    auto tx = db.Begin(bg_);
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO txs VALUES (?)", {Value::Int(1)}));
    // Rolled back explicitly, so value 1 never lands.
    ASSERT_TRUE(tx->Rollback());
  }
  {
    // Given back to the pool still open: rolled back there.
    auto conn = db.Acquire(bg_);
    ASSERT_TRUE(conn);
    // START TRANSACTION through plain Exec leaves an open transaction that the pool itself must
    // end when conn goes back.
    ASSERT_TRUE(conn->Exec(bg_, "START TRANSACTION"));
    ASSERT_TRUE(conn->Exec(bg_, "INSERT INTO txs VALUES (2)"));
  }
  {
    auto tx = db.Begin(bg_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO txs VALUES (3)"));
    ASSERT_TRUE(tx->Commit(bg_));
  }
  auto all = ReadAll(db, bg_, "SELECT i FROM txs");
  ASSERT_TRUE(all) << all.error().Message();
  // Only 3 remains: 1 was rolled back by hand and 2 by the pool.
  EXPECT_EQ(*all, (std::vector<ValueList>{{Value::Int(3, 32)}}));

  // A read-only transaction refuses writes with the server's 1792.
  auto read_only = db.Begin(bg_, {.read_only = true});
  ASSERT_TRUE(read_only);
  auto refused = read_only->Exec(bg_, "INSERT INTO txs VALUES (4)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Codes().number, 1792);  // cannot execute in a read-only transaction
}

// Connections the server ends while they sit in the pool (KILL CONNECTION, the session's
// wait_timeout) are never handed out, over TLS as in plain text: the next requests all succeed,
// on as few new connections as they need.
TEST_F(Mysql, ConnectionsTheServerEndedAreReplacedUnseen) {
  struct Case {
    const char* name;
    bool kill;  // else the session's wait_timeout ends it
    const char* sslmode;
  } cases[] = {
      {"KILL CONNECTION", true, "disable"},
      {"KILL CONNECTION over TLS", true, "require"},
      {"wait_timeout", false, "disable"},
  };
  // CONNECTION_ID may come back as either an unsigned or a signed kind, so both are turned into
  // the same decimal text.
  auto text = [](const Value& id) {
    return id.kind() == Value::Kind::kUint ? std::to_string(id.AsUint())
                                           : std::to_string(id.AsInt());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts on_connect calls, one per new connection, to prove how many connections the pool
    // opened.
    std::atomic<int> opened = 0;
    MysqlOptions options = server_.Options();
    options.sslmode = c.sslmode;
    DB db = Open(options, {.max_open = 4, .on_connect = [&](const Context&, Conn&) -> Status {
                             ++opened;
                             return {};
                           }});
    DB side = Open({.max_open = 1});
    std::vector<std::string> ids;
    {
      std::vector<Conn> held;  // four at once, so that the pool keeps four idle
      for (int i = 0; i < 4; ++i) {
        auto conn = db.Acquire(bg_);
        ASSERT_TRUE(conn) << conn.error().Message();
        auto id = ReadOne(*conn, bg_, "SELECT CONNECTION_ID()");
        ASSERT_TRUE(id) << id.error().Message();
        ids.push_back(text(*id));
        if (!c.kill) {
          // A one-second wait_timeout makes the server end the session once it sits idle in the
          // pool.
          ASSERT_TRUE(conn->Exec(bg_, "SET SESSION wait_timeout = 1"));
        }
        held.push_back(std::move(*conn));
      }
    }
    for (const auto& id : ids) {
      if (c.kill) {
        ASSERT_TRUE(side.Exec(bg_, "KILL CONNECTION " + id));
      }
      bool gone = false;
      // Waits up to 30 s for each id to leave the process list, so every pooled connection is
      // truly ended before the requests start.
      for (auto until = SteadyClock::now() + 30s; !gone && SteadyClock::now() < until;) {
        auto n =
            ReadOne(side, bg_, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                    {Value::Text(id)});
        ASSERT_TRUE(n) << n.error().Message();
        gone = n->AsInt() == 0;
        if (!gone) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(gone);
    }
    // Ten requests, half pooled and half on a dedicated connection, must all succeed.
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      // Pooled statements, and a dedicated connection's first statement, alike.
      if (i % 2 == 0) {
        auto one = ReadOne(db, bg_, "SELECT 1");
        ASSERT_TRUE(one) << one.error().Message();
      } else {
        auto conn = db.Acquire(bg_);
        ASSERT_TRUE(conn) << conn.error().Message();
        auto id = ReadOne(*conn, bg_, "SELECT CONNECTION_ID()");
        ASSERT_TRUE(id) << id.error().Message();
        // A dedicated connection never carries the id of one of the ended connections.
        EXPECT_EQ(std::ranges::count(ids, text(*id)), 0);
      }
    }
    // Five means the four original connections plus one replacement. Requests run one at a time,
    // so one new connection serves all ten.
    EXPECT_EQ(opened.load(), 5);
  }
}

// A session reset ends what statements left on the session and keeps the connection.
TEST_F(Mysql, SessionResetClearsTheSessionAndKeepsTheConnection) {
  DB db = Open({.max_open = 1});
  DB side = Open({.max_open = 1});
  auto conn = db.Acquire(bg_);
  ASSERT_TRUE(conn);
  auto id = ReadOne(*conn, bg_, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(id);
  // The session is loaded with a user variable, a named lock, a temporary table and an open
  // transaction, all of which the reset must end.
  ASSERT_TRUE(conn->Exec(bg_, "SET @left = 5"));
  ASSERT_TRUE(ReadOne(*conn, bg_, "SELECT GET_LOCK('tessary_reset_test', 0)"));
  ASSERT_TRUE(conn->Exec(bg_, "CREATE TEMPORARY TABLE left_behind (a INT)"));
  ASSERT_TRUE(conn->Exec(bg_, "START TRANSACTION"));
  ASSERT_TRUE(conn->ResetSession(bg_));
  auto after = FirstCells(*conn, bg_,
                          "SELECT CONCAT_WS(',', CONNECTION_ID(), @left IS NULL, @@in_transaction, "
                          "@@character_set_client, DATABASE())");
  ASSERT_TRUE(after) << after.error().Message();
  // The id is turned into decimal text, whether it came back signed or unsigned, to compare with
  // CONCAT_WS output.
  const std::string same_id =
      id->kind() == Value::Kind::kUint ? std::to_string(id->AsUint()) : std::to_string(id->AsInt());
  // The same id, @left gone (1), no transaction (0), utf8mb4 as the client character set, and the
  // configured database still selected.
  EXPECT_EQ(*after, std::vector<std::string>{same_id + ",1,0,utf8mb4," + server_.database});
  auto free = FirstCells(side, bg_, "SELECT CAST(IS_FREE_LOCK('tessary_reset_test') AS CHAR)");
  ASSERT_TRUE(free) << free.error().Message();
  // Another connection sees the named lock free, so the reset released it.
  EXPECT_EQ(*free, std::vector<std::string>{"1"});
  // The temporary table is gone after the reset.
  EXPECT_FALSE(conn->Exec(bg_, "SELECT * FROM left_behind"));
}

}  // namespace
}  // namespace tessary::platform::sql

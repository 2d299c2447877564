/*
 * Exercises the DuckDB driver through the DB layer, with each test on its own database file opened
 * through the Duckdb fixture. The tests cover how each SQL type reads into a Value and how bound
 * values are cast or refused. They check streaming over many chunks with an error that surfaces
 * part way, and transactions committed, rolled back or left open by statement text on a pooled
 * connection. They also cover deadline cancellation, one engine instance per file with its
 * read-only rules, and statements kept prepared across catalog changes.
 */
#include "internal/platform/sql/duckdb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/platform/sql/sql_test_util.h"

namespace tessary::platform::sql {
namespace {

using namespace std::string_literals;

// Path(name), reached through SqliteFiles, gives each test's file location. OpenDb hands open
// errors back to the caller, while MustOpen is for tests that need the database open.
class Duckdb : public SqliteFiles {
 protected:
  Result<DB> OpenDb(const std::string& name, bool read_only = false) {
    auto driver = TRY(OpenDuckdb({.path = Path(name), .read_only = read_only}));
    return DB(std::move(driver));
  }
  DB MustOpen(const std::string& name) {
    auto db = OpenDb(name);
    EXPECT_TRUE(db) << db.error().Message();
    return std::move(*db);
  }
  // A context with no deadline, shared by every call that is not testing cancellation.
  const Context bg_ = Context::Background();
};

Value ListOf(ValueList l) { return Value::List(std::move(l)); }
Value UtcTime(const char* text) { return Value::Time(ParseRFC3339(text).value()); }

TEST_F(Duckdb, ValuesReadAsTheirKinds) {
  DB db = MustOpen("values.duckdb");
  // Each case gives a SQL expression, the Value it must read as, and the type name the column must
  // report.
  struct Case {
    const char* expr;
    Value read;
    const char* type;
  };
  // The cases reach both sides of each reader path. "héllo" fits within 12 bytes, while
  // repeat('x', 40) is longer. DECIMAL(4,2), (18,1) and (38,3) are stored as SMALLINT, BIGINT and
  // HUGEINT. Dates that are infinite or outside the years 1 to 9999 come back as text.
  const Case cases[] = {
      {"NULL::INTEGER", Value(), "INTEGER"},
      {"true", Value::Bool(true), "BOOLEAN"},
      {"(-7)::TINYINT", Value::Int(-7, 8), "TINYINT"},
      {"300::SMALLINT", Value::Int(300, 16), "SMALLINT"},
      {"(-2147483648)::INTEGER", Value::Int(INT32_MIN, 32), "INTEGER"},
      {"9223372036854775807::BIGINT", Value::Int(INT64_MAX), "BIGINT"},
      {"18446744073709551615::UBIGINT", Value::Uint(UINT64_MAX), "UBIGINT"},
      {"0.5::FLOAT", Value::Float32(0.5f), "FLOAT"},
      {"(-1.25e300)::DOUBLE", Value::Float64(-1.25e300), "DOUBLE"},
      {"(-170141183460469231731687303715884105728)::HUGEINT",
       Value::NumberText("-170141183460469231731687303715884105728"), "HUGEINT"},
      {"340282366920938463463374607431768211455::UHUGEINT",
       Value::NumberText("340282366920938463463374607431768211455"), "UHUGEINT"},
      {"(-0.05)::DECIMAL(4,2)", Value::NumberText("-0.05"), "DECIMAL(4,2)"},
      {"123456789012345678901234567.125::DECIMAL(38,3)",
       Value::NumberText("123456789012345678901234567.125"), "DECIMAL(38,3)"},
      {"12.5::DECIMAL(18,1)", Value::NumberText("12.5"), "DECIMAL(18,1)"},
      {"'h\xc3\xa9llo'", Value::Text("h\xc3\xa9llo"), "VARCHAR"},
      {"repeat('x', 40)", Value::Text(std::string(40, 'x')), "VARCHAR"},
      {"'\\x00\\xFF'::BLOB", Value::Bytes("\x00\xff"s), "BLOB"},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::UUID",
       Value::Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), "UUID"},
      {"'00000000-0000-0000-0000-000000000001'::UUID",
       Value::Text("00000000-0000-0000-0000-000000000001"), "UUID"},
      {"DATE '2024-01-31'",
       Value::Time({UnixNanos(std::chrono::sys_days(std::chrono::year(2024) / 1 / 31)), 0}),
       "DATE"},
      {"TIMESTAMP '1969-12-31 23:59:59.5'",
       Value::Time({UnixNanos(std::chrono::milliseconds(-500)), 0}), "TIMESTAMP"},
      {"TIMESTAMPTZ '2023-11-14 22:13:20+00'",
       Value::Time({UnixNanos(std::chrono::seconds(1'700'000'000)), 0}),
       "TIMESTAMP WITH TIME ZONE"},
      {"'infinity'::TIMESTAMP", Value::Text("infinity"), "TIMESTAMP"},
      {"'-infinity'::DATE", Value::Text("-infinity"), "DATE"},
      // Far from 1970, down to the nanosecond; outside the years 1 to 9999, DuckDB's own text.
      {"TIMESTAMP '2262-04-11 23:47:16.854776'", UtcTime("2262-04-11T23:47:16.854776Z"),
       "TIMESTAMP"},
      {"TIMESTAMP '1500-06-30 08:15:30.125'", UtcTime("1500-06-30T08:15:30.125Z"), "TIMESTAMP"},
      {"TIMESTAMPTZ '9999-12-31 23:59:59.999999+00'", UtcTime("9999-12-31T23:59:59.999999Z"),
       "TIMESTAMP WITH TIME ZONE"},
      {"TIMESTAMP_MS '1600-02-29 23:59:59.999'", UtcTime("1600-02-29T23:59:59.999Z"),
       "TIMESTAMP_MS"},
      {"TIMESTAMP_S '3000-03-01 00:00:01'", UtcTime("3000-03-01T00:00:01Z"), "TIMESTAMP_S"},
      {"TIMESTAMP_NS '1677-09-22 00:00:00.000000001'", UtcTime("1677-09-22T00:00:00.000000001Z"),
       "TIMESTAMP_NS"},
      {"DATE '0001-01-01'", UtcTime("0001-01-01T00:00:00Z"), "DATE"},
      {"DATE '2300-01-01'", UtcTime("2300-01-01T00:00:00Z"), "DATE"},
      {"DATE '0044-03-15 (BC)'", Value::Text("0044-03-15 (BC)"), "DATE"},
      {"TIMESTAMP '0001-12-31 (BC) 23:59:59'", Value::Text("0001-12-31 (BC) 23:59:59"),
       "TIMESTAMP"},
      {"DATE '5881580-07-10'", Value::Text("5881580-07-10"), "DATE"},
      {"TIMESTAMP '10000-01-01 00:00:00'", Value::Text("10000-01-01 00:00:00"), "TIMESTAMP"},
      {"TIME '12:30:00.25'", Value::Text("12:30:00.25"), "TIME"},
      {"TIME '00:00:00'", Value::Text("00:00:00"), "TIME"},
      {"TIME '23:59:59.999999'", Value::Text("23:59:59.999999"), "TIME"},
      {"TIMETZ '12:30:00.5-05:30'", Value::Text("12:30:00.5-05:30"), "TIME WITH TIME ZONE"},
      {"TIMETZ '23:59:59+15:59'", Value::Text("23:59:59+15:59"), "TIME WITH TIME ZONE"},
      {"TIMETZ '00:00:00.000001+00'", Value::Text("00:00:00.000001+00"), "TIME WITH TIME ZONE"},
      {"TIME_NS '01:02:03.000000007'", Value::Text("01:02:03.000000007"), "TIME_NS"},
      {"INTERVAL 14 MONTH + INTERVAL 3 DAY + INTERVAL 61 SECOND",
       Value::Text("1 year 2 months 3 days 00:01:01"), "INTERVAL"},
      {"[1, NULL, 3]", ListOf({Value::Int(1, 32), Value(), Value::Int(3, 32)}), "INTEGER[]"},
      {"[[1], []]", ListOf({ListOf({Value::Int(1, 32)}), ListOf({})}), "INTEGER[][]"},
      {"{'a': 1, 'b': 'x'}", Value::Map({{"a", Value::Int(1, 32)}, {"b", Value::Text("x")}}),
       "STRUCT(a INTEGER, b VARCHAR)"},
      // A map keeps its entries in the order stored, which the engine compares maps in.
      {"MAP {2: 'two', 1: NULL}",
       Value::Map({{"1", Value()}, {"2", Value::Text("two")}}, {"2", "1"}),
       "MAP(INTEGER, VARCHAR)"},
      {"[1.5, 2]::DOUBLE[2]", ListOf({Value::Float64(1.5), Value::Float64(2)}), "DOUBLE[2]"},
  };
  // Each expression is selected alone as column v, so Columns()[0] holds its type name and row[0]
  // its value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto rows = db.Query(bg_, std::string("SELECT ") + c.expr + " AS v");
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(rows->Columns()[0].type, c.type);
    ValueList row;
    auto next = rows->Next(row);
    ASSERT_TRUE(next) << next.error().Message();
    ASSERT_TRUE(*next);
    EXPECT_EQ(row[0], c.read);
  }
}

// The bound values are passed as text, number text, time and bytes into INTEGER, DECIMAL,
// TIMESTAMP and BLOB columns.
TEST_F(Duckdb, BoundTextIsCastToTheInferredType) {
  DB db = MustOpen("bind.duckdb");
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t(i INTEGER, d DECIMAL(10,2), ts TIMESTAMP, b BLOB)"));
  auto n = db.Exec(
      bg_, "INSERT INTO t VALUES (?, ?, ?, ?)",
      {Value::Text("42"), Value::NumberText("10.25"),
       Value::Time({UnixNanos(std::chrono::seconds(86400)), 0}), Value::Bytes("\x00\x01"s)});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  // Reading back shows that each value took its column's type: the text "42" becomes a 32-bit Int.
  auto rows = ReadAll(db, bg_, "SELECT * FROM t");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], Value::Int(42, 32));
  EXPECT_EQ((*rows)[0][1], Value::NumberText("10.25"));
  EXPECT_EQ((*rows)[0][2], Value::Time({UnixNanos(std::chrono::seconds(86400)), 0}));
  EXPECT_EQ((*rows)[0][3], Value::Bytes("\x00\x01"s));

  struct Case {
    const char* sql;
    ValueList args;
    const char* message;
  };
  // Each call must fail with a message containing the given text: a wrong count of bound values,
  // two statements in one text, and a list bound as a value.
  const Case bad[] = {
      {"SELECT ?", {}, "the statement takes 1 bound values, 0 were given"},
      {"SELECT 1; SELECT 2", {}, "only one statement can be run at a time"},
      {"SELECT ?", {ListOf({})}, "a list or map cannot be bound"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.sql);
    auto r = db.Exec(bg_, c.sql, c.args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << r.error().Message();
  }
  // After the failures the connection still runs statements, and the single row, where i is 42,
  // matches.
  auto updated = db.Exec(bg_, "UPDATE t SET i = i + 1 WHERE i > ?", {Value::Int(0)});
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 1);
}

// The 100000 rows span many result chunks. count and sum show that no row was skipped or repeated:
// 0 + 1 + ... + 99999 = 99999 * 100000 / 2 = 4999950000.
TEST_F(Duckdb, StreamsManyChunksAndReportsLateErrors) {
  DB db = MustOpen("stream.duckdb");
  auto rows = db.Query(bg_, "SELECT i, 'v' || i FROM range(100000) r(i)");
  ASSERT_TRUE(rows);
  ValueList row;
  int64_t count = 0, sum = 0;
  while (true) {
    auto next = rows->Next(row);
    ASSERT_TRUE(next) << next.error().Message();
    if (!*next) break;
    sum += row[0].AsInt();
    ++count;
  }
  EXPECT_EQ(count, 100000);
  EXPECT_EQ(sum, int64_t{99999} * 100000 / 2);
  rows->Close();

  // The cast fails only for rows from 50000 onward, so the error may come from Query itself or
  // from a later Next. Either way it is gathered into failed.
  auto bad = db.Query(bg_,
                      "SELECT CAST(CASE WHEN i < 50000 THEN '1' ELSE 'x' END AS INTEGER) "
                      "FROM range(100000) r(i)");
  Status failed;
  if (bad) {
    while (true) {
      auto next = bad->Next(row);
      if (!next) {
        failed = std::unexpected(next.error());
        break;
      }
      // Rows must keep arriving until the failure, and reaching the end without an error fails the
      // test.
      ASSERT_TRUE(*next) << "the rows ended without the conversion error";
    }
  } else {
    failed = std::unexpected(bad.error());
  }
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("Could not convert"), std::string::npos)
      << failed.error().Message();
}

// The first transaction leaves scope without Commit, so the later read finds only the committed
// value 2.
TEST_F(Duckdb, TransactionsCommitAndRollBack) {
  DB db = MustOpen("tx.duckdb");
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t(i INTEGER)"));
  {
    auto tx = db.Begin(bg_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO t VALUES (1)"));
  }  // rolled back
  auto tx = db.Begin(bg_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(tx->Commit(bg_));
  auto all = ReadAll(db, bg_, "SELECT i FROM t");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0][0], Value::Int(2, 32));

  // A transaction begun read-only must refuse an INSERT.
  auto ro = db.Begin(bg_, {.read_only = true});
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_FALSE(ro->Exec(bg_, "INSERT INTO t VALUES (3)"));
}

// A transaction that statement text leaves open, however the text ran, is rolled back before
// the one pooled connection serves anyone else.
TEST_F(Duckdb, TransactionsLeftOpenByTextEndWithTheirRelease) {
  auto driver = OpenDuckdb({.path = Path("txtext.duckdb")});
  ASSERT_TRUE(driver) << driver.error().Message();
  // max_open 1 puts every call on the same connection, so a transaction left open by one call
  // would carry into the next.
  DB db(std::move(*driver), Options{.max_open = 1});
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t(i INTEGER)"));
  // Three ways to start a transaction from statement text: Exec, a Query with a lower-case begin,
  // and QueryPrepared, each closed straight away.
  const std::function<Status()> ways[] = {
      [&]() -> Status {
        TRY(db.Exec(bg_, "BEGIN TRANSACTION"));
        return {};
      },
      [&]() -> Status {
        auto rows = TRY(db.Query(bg_, "begin"));
        rows.Close();
        return {};
      },
      [&]() -> Status {
        auto rows = TRY(db.QueryPrepared(bg_, "BEGIN TRANSACTION"));
        rows.Close();
        return {};
      },
  };
  // Each round adds one row, so the count after round i is i + 1 only if every INSERT so far was
  // committed.
  for (size_t i = 0; i < std::size(ways); ++i) {
    SCOPED_TRACE(i);
    auto st = ways[i]();
    ASSERT_TRUE(st) << st.error().Message();
    // Committed on its own: a ROLLBACK now finds no transaction to undo it with.
    ASSERT_TRUE(db.Exec(bg_, "INSERT INTO t VALUES (1)"));
    (void)db.Exec(bg_, "ROLLBACK");
    auto n = ReadOne(db, bg_, "SELECT count(*) FROM t");
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, Value::Int(static_cast<int64_t>(i + 1)));
    // Begin is expected to succeed, which requires the connection to be outside any transaction
    // when it is handed out again.
    auto tx = db.Begin(bg_);
    ASSERT_TRUE(tx) << tx.error().Message();
  }
}

// Neither query returns a row within 200 ms. The first aggregates over the whole range before
// answering, and in the second no product of the non-negative i and j is below zero.
TEST_F(Duckdb, DeadlineInterruptsALongQuery) {
  auto opened = OpenDb("cancel.duckdb");
  ASSERT_TRUE(opened);
  DB db(std::move(*opened));
  for (const char* sql : {"SELECT sum(i * j) FROM range(100000000000) a(i), range(10) b(j)",
                          "SELECT i * j FROM range(100000000000) a(i), range(10) b(j) "
                          "WHERE i * j < 0"}) {
    SCOPED_TRACE(sql);
    // The deadline is 200 ms from now, and cancel is kept in scope for the duration of the round.
    auto [ctx, cancel] = Context::Background().WithTimeoutAndCancel(std::chrono::milliseconds(200));
    auto r = ReadAll(db, ctx, sql);
    ASSERT_FALSE(r);
    // The failure must be reported as kDeadlineExceeded, not as an engine error.
    EXPECT_TRUE(r.error().SameAs(kDeadlineExceeded)) << r.error().Message();
    // The connection serves the next call.
    auto one = ReadOne(db, bg_, "SELECT 1");
    ASSERT_TRUE(one) << one.error().Message();
    EXPECT_EQ(*one, Value::Int(1, 32));
  }
}

// Two read-write opens of one file share an instance. A read-only open is refused while that
// instance is open, and succeeds after both are closed.
TEST_F(Duckdb, OneInstancePerFileAndReadOnlyRules) {
  {
    // Two drivers on one file share one instance: both tables survive reopening.
    auto a = OpenDb("shared.duckdb");
    auto b = OpenDb("shared.duckdb");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->Exec(bg_, "CREATE TABLE one(i INTEGER)"));
    ASSERT_TRUE(b->Exec(bg_, "CREATE TABLE two(i INTEGER)"));
    // Each driver checkpoints, so both tables are in the file when it is reopened read-only.
    ASSERT_TRUE(a->Exec(bg_, "CHECKPOINT"));
    ASSERT_TRUE(b->Exec(bg_, "CHECKPOINT"));
    // A read-only open while the read-write instance is open is refused by DuckDB.
    auto ro = OpenDb("shared.duckdb", true);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().Type(), "duckdb.Error");
    a->Close();
    b->Close();
  }
  // Once both are closed, a read-only open sees the two tables and refuses a CREATE.
  auto ro = OpenDb("shared.duckdb", true);
  ASSERT_TRUE(ro) << ro.error().Message();
  auto names = ReadAll(*ro, bg_, "SELECT table_name FROM duckdb_tables() ORDER BY 1");
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0][0], Value::Text("one"));
  EXPECT_EQ((*names)[1][0], Value::Text("two"));
  EXPECT_FALSE(ro->Exec(bg_, "CREATE TABLE three(i INTEGER)"));
  ro->Close();

  // A read-only open of a file that does not exist fails and leaves no file behind.
  auto missing = OpenDb("missing.duckdb", true);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(Path("missing.duckdb")));

  // A "?" in the path is part of the file name.
  auto odd = OpenDb("odd?access_mode=read_only.duckdb");
  ASSERT_TRUE(odd) << odd.error().Message();
  EXPECT_TRUE(odd->Exec(bg_, "CREATE TABLE t(i INTEGER)"));
  odd->Close();
  EXPECT_TRUE(std::filesystem::exists(Path("odd?access_mode=read_only.duckdb")));
}

// A statement kept prepared on a pooled connection answers as its text would now, whatever was
// done to the catalog meanwhile on another connection: also one without bound values over a
// catalog function, which DuckDB does not plan again.
TEST_F(Duckdb, KeptStatementsAnswerAsTheirTextWouldNow) {
  // kept runs its queries on reader, a second DB on the same file, while db changes the catalog
  // from another connection.
  DB db = MustOpen("kept.duckdb");
  auto reader = OpenDb("kept.duckdb");
  ASSERT_TRUE(reader) << reader.error().Message();
  KeptRunner kept{*reader};
  const std::string columns =
      "SELECT column_name FROM information_schema.columns WHERE table_name = ? ORDER BY "
      "ordinal_position";
  const std::string unbound =
      "SELECT column_name FROM duckdb_columns() WHERE table_name = 'kept' ORDER BY column_index";
  // Each step runs the queries twice, and both runs must match. The information_schema query takes
  // the table name as a bound value, and the duckdb_columns() query has none.
  auto check = [&](const char* step, const std::vector<std::string>& want_columns) {
    SCOPED_TRACE(step);
    for (int run = 0; run < 2; ++run) {
      auto names = FirstCells(kept, bg_, columns, {Value::Text("kept")});
      ASSERT_TRUE(names) << names.error().Message();
      EXPECT_EQ(*names, want_columns);
      auto listed = FirstCells(kept, bg_, unbound, {});
      ASSERT_TRUE(listed) << listed.error().Message();
      EXPECT_EQ(*listed, want_columns);
      // With no table, SELECT * would fail, so it is skipped.
      if (want_columns.empty()) continue;
      auto rows = ReadAll(kept, bg_, "SELECT * FROM kept");
      ASSERT_TRUE(rows) << rows.error().Message();
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].size(), want_columns.size());
    }
  };
  // The steps create the table, add a column, then drop the table and make it again with other
  // columns. Every change must show in both queries.
  check("before the table exists", {});
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE kept(a INTEGER)"));
  ASSERT_TRUE(db.Exec(bg_, "INSERT INTO kept VALUES (1)"));
  check("after it was made", {"a"});
  ASSERT_TRUE(db.Exec(bg_, "ALTER TABLE kept ADD COLUMN b VARCHAR"));
  check("after a column was added", {"a", "b"});
  ASSERT_TRUE(db.Exec(bg_, "DROP TABLE kept"));
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE kept(c INTEGER, d INTEGER, e INTEGER)"));
  ASSERT_TRUE(db.Exec(bg_, "INSERT INTO kept VALUES (1, 2, 3)"));
  check("after it was made again with other columns", {"c", "d", "e"});
  // More texts than a connection keeps: the least recently used make room, every answer right.
  for (int i = 0; i < 80; ++i) {
    auto one = ReadOne(kept, bg_, "SELECT " + std::to_string(i) + " + ?", {Value::Int(1)});
    ASSERT_TRUE(one) << one.error().Message();
    EXPECT_EQ(one->AsInt(), i + 1);
    if (i % 16 == 0) check("between other texts", {"c", "d", "e"});
  }
  check("after more texts than a connection keeps", {"c", "d", "e"});
}

}  // namespace
}  // namespace tessary::platform::sql

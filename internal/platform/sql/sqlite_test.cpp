/*
 * Tests for the SQLite backend of the SQL client, each opening its own database file through the
 * fixture and comparing what DB, Query, Exec and the ReadAll and ReadOne helpers give with
 * table-driven cases. They cover how bound values are stored and read back, refusal of bad
 * bindings and of several statements, column metadata, affected-row counts, engine error codes
 * (including one that only surfaces while stepping), file URIs built from any path, read-only and
 * damaged files, reuse of one row list, and statements kept prepared while another connection
 * changes the schema.
 */
#include "internal/platform/sql/sqlite.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/platform/sql/sql_test_util.h"

namespace tessary::platform::sql {
namespace {

using namespace std::string_literals;

// Open, Path and dir_ used below come from SqliteFiles; this fixture adds one context that every
// call here is given.
class Sqlite : public SqliteFiles {
 protected:
  const Context bg_ = Context::Background();
};

TEST_F(Sqlite, BoundValuesComeBackAsSqliteStoresThem) {
  DB db = Open("values.db");
  // Read back as text, the 5 extra nanoseconds show as the nine-digit fraction .000000005 and the
  // 2 * 3600 second offset as +02:00, so neither is lost in formatting.
  ZonedTime noon{UnixNanos(std::chrono::seconds(1'700'000'000)) + std::chrono::nanoseconds(5),
                 2 * 3600};
  // bound is what is bound, read is what comes back, and storage is the name typeof gives for it.
  struct Case {
    Value bound;
    Value read;
    const char* storage;
  };
  // Uint(INT64_MAX) still fits a signed integer and so reads back as Int; Float32(0.5) reads back
  // as Float64 because 0.5 is exact in both; the "s" literals keep their embedded NUL bytes, which
  // a plain char pointer would cut off.
  const Case cases[] = {
      {Value(), Value(), "null"},
      {Value::Bool(true), Value::Int(1), "integer"},
      {Value::Int(INT64_MIN), Value::Int(INT64_MIN), "integer"},
      {Value::Int(-7, 8), Value::Int(-7), "integer"},
      {Value::Uint(INT64_MAX), Value::Int(INT64_MAX), "integer"},
      {Value::Float32(0.5f), Value::Float64(0.5), "real"},
      {Value::Float64(-1.25e300), Value::Float64(-1.25e300), "real"},
      {Value::Text(""), Value::Text(""), "text"},
      {Value::Text("h\xc3\xa9llo\0 after nul"s), Value::Text("h\xc3\xa9llo\0 after nul"s), "text"},
      {Value::Text(std::string(300, 'x')), Value::Text(std::string(300, 'x')), "text"},
      {Value::Bytes(""), Value::Bytes(""), "blob"},
      {Value::Bytes("\x00\xff\x01"s), Value::Bytes("\x00\xff\x01"s), "blob"},
      // Text that is not UTF-8 keeps its bytes, read apart from a blob.
      {Value::Text("\xff"
                   "A"),
       Value::TextBytes("\xff"
                        "A"),
       "text"},
      {Value::TextBytes("\xfe"), Value::TextBytes("\xfe"), "text"},
      {Value::NumberText("12345678901234567890.5"), Value::Text("12345678901234567890.5"), "text"},
      {Value::Rendered("POINT(1 2)"), Value::Text("POINT(1 2)"), "text"},
      {Value::Time(noon), Value::Text("2023-11-15T00:13:20.000000005+02:00"), "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage);
    // Binding ?1 twice lets one row carry both the value and the storage class the engine chose
    // for it.
    auto rows = ReadAll(db, bg_, "SELECT ?1, typeof(?1)", {c.bound});
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][0], c.read);
    EXPECT_EQ((*rows)[0][1], Value::Text(c.storage));
  }
}

TEST_F(Sqlite, UnbindableValuesAndWrongCountsAreRefused) {
  DB db = Open("bind.db");
  struct Case {
    const char* sql;
    ValueList args;
    const char* message;
  };
  // 1 << 63 is 9223372036854775808, one past INT64_MAX, so it is refused; bound values are
  // numbered from 1 in the messages, and "garbage" after a semicolon gets the several-statements
  // message rather than a syntax error.
  const Case cases[] = {
      {"SELECT ?",
       {Value::Uint(uint64_t{1} << 63)},
       "bound value 1: 9223372036854775808 does not fit a 64-bit signed integer"},
      {"SELECT ?, ?",
       {Value::Int(1), Value::List({Value::Int(1)})},
       "bound value 2: a list or map cannot be bound"},
      {"SELECT ?, ?", {Value::Int(1)}, "the statement takes 2 bound values, 1 were given"},
      {"SELECT 1", {Value::Int(1)}, "the statement takes 0 bound values, 1 were given"},
      {"SELECT 1; SELECT 2", {}, "only one statement can be run at a time"},
      {"SELECT 1; garbage", {}, "only one statement can be run at a time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Query and Exec must refuse each case alike and with the same message.
    auto q = db.Query(bg_, c.sql, c.args);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Message(), c.message);
    auto e = db.Exec(bg_, c.sql, c.args);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), c.message);
  }
  // A trailing semicolon or comment is no second statement.
  for (const char* sql : {"SELECT 1;", "SELECT 1; -- done", "SELECT 1 /* a */ ; \n"}) {
    // ReadOne gives the single value of the single row, here the 1 selected.
    auto one = ReadOne(db, bg_, sql);
    ASSERT_TRUE(one) << sql << ": " << one.error().Message();
    EXPECT_EQ(*one, Value::Int(1));
  }
}

TEST_F(Sqlite, ColumnsCarryNamesDeclaredTypesAndNullability) {
  DB db = Open("columns.db");
  ASSERT_TRUE(db.Exec(bg_,
                      "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                      "note varchar(20), amount DECIMAL(10,2), untyped)"));
  ASSERT_TRUE(db.Exec(bg_, "CREATE VIEW v AS SELECT id, note FROM t"));
  ASSERT_TRUE(db.Exec(bg_,
                      "CREATE TABLE k(a TEXT, b INT NOT NULL, PRIMARY KEY (a, b)) "
                      "WITHOUT ROWID"));
  struct Case {
    const char* sql;
    std::vector<Column> columns;
  };
  // Declared types pass through aliases and views; expressions and aggregates get an empty type
  // and a false flag; the key columns of the WITHOUT ROWID table are reported not null, as the
  // engine makes such key columns NOT NULL.
  const Case cases[] = {
      {"SELECT id, name, note AS remark, amount, untyped, 1 + 1 AS two FROM t",
       {{"id", "INTEGER", false},
        {"name", "TEXT", false},
        {"remark", "varchar(20)", true},
        {"amount", "DECIMAL(10,2)", true},
        {"untyped", "", true},
        {"two", "", false}}},
      {"SELECT * FROM v", {{"id", "INTEGER", false}, {"note", "varchar(20)", true}}},
      {"SELECT * FROM k", {{"a", "TEXT", false}, {"b", "INT", false}}},
      {"SELECT count(*) AS n, max(note) FROM t", {{"n", "", false}, {"max(note)", "", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto rows = db.Query(bg_, c.sql);
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(rows->Columns(), c.columns);
    // The columns stay readable once the rows are done and the connection went back.
    ValueList row;
    // Drains the rows until Next reports no more, so the second check runs after the statement has
    // finished.
    while (*rows->Next(row)) {
    }
    EXPECT_EQ(rows->Columns(), c.columns);
  }
}

TEST_F(Sqlite, AffectedRowsCountOnlyWhatTheStatementChanged) {
  DB db = Open("affected.db");
  struct Case {
    const char* sql;
    int64_t affected;
  };
  // In order: each count must not be the previous statement's left over.
  const Case cases[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, x)", 0},
      {"INSERT INTO t(x) VALUES (1), (2), (3)", 3},
      {"CREATE INDEX t_x ON t(x)", 0},
      {"UPDATE t SET x = x WHERE id <= 2", 2},  // rows matched, even when unchanged
      {"UPDATE t SET x = 9 WHERE id = 99", 0},
      {"SELECT * FROM t", 0},
      {"INSERT INTO t(x) SELECT x FROM t", 3},
      {"DELETE FROM t WHERE id > 4", 2},
      {"DROP INDEX t_x", 0},
      {"", 0},
  };
  // Worked through: the first insert makes ids 1 to 3; INSERT ... SELECT copies those 3 rows to
  // ids 4 to 6; DELETE then removes ids 5 and 6, giving 2. Schema statements, the SELECT and the
  // empty text report 0 even right after a statement that changed rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto n = db.Exec(bg_, c.sql);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.affected);
  }
}

TEST_F(Sqlite, ErrorsCarryTheEngineCodesAndAreSeenAfterTheLastRow) {
  DB db = Open("errors.db");
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t(id INTEGER PRIMARY KEY, u UNIQUE, n NOT NULL)"));
  ASSERT_TRUE(db.Exec(bg_, "INSERT INTO t VALUES (1, 'a', 0)"));
  struct Case {
    const char* sql;
    int64_t code;
    int64_t extended;
    const char* message;
  };
  // The first two cases share one code, and the three constraint failures share another while
  // their extended codes tell which constraint failed.
  const Case cases[] = {
      {"SELEC 1", 1, 1, "near \"SELEC\": syntax error"},
      {"SELECT * FROM missing", 1, 1, "no such table: missing"},
      {"INSERT INTO t VALUES (1, 'b', 0)", 19, 1555, "UNIQUE constraint failed: t.id"},
      {"INSERT INTO t VALUES (2, 'a', 0)", 19, 2067, "UNIQUE constraint failed: t.u"},
      {"INSERT INTO t VALUES (3, 'c', NULL)", 19, 1299, "NOT NULL constraint failed: t.n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = db.Exec(bg_, c.sql);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(r.error().Type(), "sqlite.Error");
    EXPECT_EQ(r.error().Codes().code, c.code);
    EXPECT_EQ(r.error().Codes().extended, c.extended);
  }

  // Two good rows, then a failure while stepping to the third.
  auto rows = db.Query(bg_,
                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                       "WHERE x < 5) SELECT CASE WHEN x < 3 THEN x "
                       "ELSE abs(-9223372036854775807 - 1) END FROM c");
  // Preparing and starting succeed: x counts 1 to 5, rows with x below 3 give x, and at x = 3 abs
  // of INT64_MIN overflows, so the error appears only on the third Next.
  ASSERT_TRUE(rows) << rows.error().Message();
  ValueList row;
  for (int64_t want : {1, 2}) {
    auto more = rows->Next(row);
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(row, ValueList{Value::Int(want)});
  }
  auto failed = rows->Next(row);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "integer overflow");
  EXPECT_EQ(failed.error().Type(), "sqlite.Error");
  // Once failed the rows are done, and the connection serves the next statement.
  auto after = rows->Next(row);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  // Every failing insert above left the table with its one row, and the same connection still
  // answers.
  EXPECT_EQ(*ReadOne(db, bg_, "SELECT count(*) FROM t"), Value::Int(1));
}

TEST_F(Sqlite, URIEscapesThePathSoAnyFileNameOpens) {
  struct Case {
    std::string path;
    bool read_only;
    std::string uri;
  };
  const Case cases[] = {
      {"/tmp/plain.db", false, "file:///tmp/plain.db"},
      {"/tmp/a b/c%d?e#f.db", false, "file:///tmp/a%20b/c%25d%3Fe%23f.db"},
      {"/tmp/\xc3\xa9t\xc3\xa9.db", true, "file:///tmp/%C3%A9t%C3%A9.db?mode=ro"},
      {"//host/x.db", false, "file:////host/x.db"},
      {"relative.db", false, "file:relative.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(SqliteURI(c.path, c.read_only), c.uri) << c.path;

  // The file made is the one named, not a name cut at "?" or "#" or left percent-decoded.
  for (const char* name : {"a b.db", "100%25.db", "what?mode=ro.db", "x#y.db"}) {
    SCOPED_TRACE(name);
    DB db = Open(name);
    ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t(x)"));
    db.Close();
    EXPECT_TRUE(std::filesystem::is_regular_file(Path(name)));
  }
  // Exactly four entries, one per name, so no file under a cut or decoded name was made beside
  // them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 4);
}

TEST_F(Sqlite, ReadOnlyFileRefusesWritesAndIsNeverCreated) {
  {
    // Made in its own scope so that this writing connection is closed before the read-only one
    // opens.
    DB db = Open("ro.db");
    ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t(x)"));
    ASSERT_TRUE(db.Exec(bg_, "INSERT INTO t VALUES (1)"));
  }
  // The third argument opens the file read-only.
  DB ro = Open("ro.db", Settings(), true);
  EXPECT_EQ(*ReadOne(ro, bg_, "SELECT count(*) FROM t"), Value::Int(1));
  auto write = ro.Exec(bg_, "INSERT INTO t VALUES (2)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().Codes().code, 8);  // SQLITE_READONLY
  // A transaction opens (for reading) and reads.
  auto tx = ro.Begin(bg_);
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_EQ(*ReadOne(*tx, bg_, "SELECT count(*) FROM t"), Value::Int(1));
  EXPECT_TRUE(tx->Commit(bg_));

  // Opening succeeds; the missing file is only found on the first statement, and read-only mode
  // must not create it.
  DB missing = Open("missing.db", Settings(), true);
  auto r = missing.Exec(bg_, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Codes().code, 14);  // SQLITE_CANTOPEN
  EXPECT_FALSE(std::filesystem::exists(Path("missing.db")));
}

TEST_F(Sqlite, ConnectionThatMeetsADamagedFileIsDropped) {
  std::atomic<int> opened = 0;
  // With max_open 1 every call goes through one pooled connection, and Counting counts each time
  // one is opened.
  DB db = Open("damaged.db", Counting(opened, {.max_open = 1}));
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t(x)"));
  ASSERT_TRUE(db.Exec(bg_, "INSERT INTO t VALUES (1)"));
  {
    // Overwrites the first 100 bytes of the file in place.
    std::fstream f(Path("damaged.db"), std::ios::in | std::ios::out | std::ios::binary);
    // Over the header, file change counter included, so the cached pages are dropped.
    std::string junk(100, 'x');
    f.write(junk.data(), junk.size());
  }
  auto r = ReadOne(db, bg_, "SELECT count(*) FROM t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Codes().code, 26);  // SQLITE_NOTADB
  // Opened 1 served the create, insert and first read and was dropped on the failure; the second
  // read had to open connection 2 instead of reusing it.
  ASSERT_FALSE(ReadOne(db, bg_, "SELECT count(*) FROM t"));
  EXPECT_EQ(opened.load(), 2);
}

TEST_F(Sqlite, ReusedRowListTakesEachRowsKinds) {
  DB db = Open("reuse.db");
  ASSERT_TRUE(db.Exec(bg_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v)"));
  // Kinds and sizes alternate (long text, blob with a NUL, short text, integer, null, long blob,
  // empty text, float), so each refill must replace the previous row's kind and length.
  const Value values[] = {Value::Text(std::string(40, 'a')),
                          Value::Bytes("\x00\x01"s),
                          Value::Text("b"),
                          Value::Int(7),
                          Value(),
                          Value::Bytes(std::string(50, 'z')),
                          Value::Text(""),
                          Value::Float64(2.5)};
  for (const auto& v : values) ASSERT_TRUE(db.Exec(bg_, "INSERT INTO t(v) VALUES (?)", {v}));
  auto rows = db.Query(bg_, "SELECT v FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  ValueList row;  // one list for every row, refilled in place
  for (const auto& want : values) {
    ASSERT_TRUE(*rows->Next(row));
    EXPECT_EQ(row[0], want);
  }
  EXPECT_FALSE(*rows->Next(row));
}

// A statement kept prepared on a pooled connection answers as its text would now, whatever
// another connection did to the schema meanwhile, and however many other texts came between.
TEST_F(Sqlite, KeptStatementsAnswerAsTheirTextWouldNow) {
  // With max_open 1 every call through kept lands on the same connection and its kept statements,
  // while writer changes the schema from another connection.
  DB reader = Open("kept.db", Settings({.max_open = 1}));
  DB writer = Open("kept.db");
  KeptRunner kept{reader};
  // Each step runs twice so the second run uses the statements kept by the first; row[1] of
  // table_info is the column name, and with no table the SELECT is skipped.
  auto check = [&](const char* step, const std::vector<std::string>& want_columns) {
    SCOPED_TRACE(step);
    for (int run = 0; run < 2; ++run) {
      auto info = ReadAll(kept, bg_, "PRAGMA main.table_info(kept)");
      ASSERT_TRUE(info) << info.error().Message();
      std::vector<std::string> names;
      for (const auto& row : *info) names.push_back(row[1].AsString());
      EXPECT_EQ(names, want_columns);
      if (want_columns.empty()) continue;
      // The column count must follow the table as it is now, not as it was when the text was first
      // prepared.
      auto rows = ReadAll(kept, bg_, "SELECT * FROM kept WHERE 1 = ?", {Value::Int(1)});
      ASSERT_TRUE(rows) << rows.error().Message();
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].size(), want_columns.size());
    }
  };
  check("before the table exists", {});
  ASSERT_TRUE(writer.Exec(bg_, "CREATE TABLE kept(a)"));
  ASSERT_TRUE(writer.Exec(bg_, "INSERT INTO kept VALUES (1)"));
  check("after it was made elsewhere", {"a"});
  ASSERT_TRUE(writer.Exec(bg_, "ALTER TABLE kept ADD COLUMN b"));
  check("after a column was added elsewhere", {"a", "b"});
  ASSERT_TRUE(writer.Exec(bg_, "DROP TABLE kept"));
  ASSERT_TRUE(writer.Exec(bg_, "CREATE TABLE kept(c, d, e)"));
  ASSERT_TRUE(writer.Exec(bg_, "INSERT INTO kept VALUES (1, 2, 3)"));
  check("after it was made again with other columns", {"c", "d", "e"});

  // More texts than a connection keeps: the oldest make room, and every answer stays right.
  for (int i = 0; i < 80; ++i) {
    // Eighty distinct texts, each answering i + 1 for its own i.
    auto one = ReadOne(kept, bg_, "SELECT " + std::to_string(i) + " + ?", {Value::Int(1)});
    ASSERT_TRUE(one) << one.error().Message();
    EXPECT_EQ(one->AsInt(), i + 1);
  }
  check("after many other texts", {"c", "d", "e"});

  // Wrong arguments fail and leave the kept statement usable.
  auto wrong = ReadAll(kept, bg_, "SELECT * FROM kept WHERE 1 = ?");
  // No argument is given for the one placeholder.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "the statement takes 1 bound values, 0 were given");
  check("after a call with wrong arguments", {"c", "d", "e"});
}

}  // namespace
}  // namespace tessary::platform::sql

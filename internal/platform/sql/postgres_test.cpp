/*
 * Runs the PostgreSQL backend against the test server of PgServerTest and checks what postgres.h
 * promises: connection set-up and its TLS checks, value conversion in both directions, refusals
 * and server errors, cancellation, row streaming and the pool's handling of ended sessions and
 * kept prepared statements. Most tests open a pool of one connection. That way every statement,
 * temporary object and session setting lands on the same backend, and a backend pid read early
 * identifies that connection later.
 */
#include "internal/platform/sql/postgres.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "internal/platform/net/loopback_testing.h"
#include "internal/platform/sql/postgres_test_util.h"
#include "internal/platform/sql/sql_test_util.h"

namespace tessary::platform::sql {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Fixture that adds pool constructors over the test server's options and a probe of a connection's
// TLS state.
class Postgres : public PgServerTest {
 protected:
  // NewPostgresDriver contacts no server, so a failure here can only come from the options;
  // connection errors surface at the first statement.
  DB Open(PostgresOptions options, Options pool = {}) {
    auto driver = NewPostgresDriver(std::move(options));
    EXPECT_TRUE(driver) << driver.error().Message();
    return DB(std::move(*driver), std::move(pool));
  }
  DB Open(Options pool = {}) { return Open(server_.Options(), std::move(pool)); }

  // The TLS state of the connection that runs the statement: "off" or the protocol version.
  static Result<std::string> TlsOf(DB& db, const Context& ctx) {
    // pg_stat_ssl holds one row per backend; filtering on pg_backend_pid() picks the row of the
    // connection that ran this statement.
    auto v = TRY(ReadOne(db, ctx,
                         "SELECT CASE WHEN ssl THEN version ELSE 'off' END FROM pg_stat_ssl "
                         "WHERE pid = pg_backend_pid()"));
    return v.AsString();
  }

  const Context bg_ = Context::Background();
};

// A TCP port on 127.0.0.1 that takes connections into its queue and never answers them.
class SilentListener {
 public:
  // The kernel completes the TCP handshake into the listen queue, so the client's connect succeeds
  // and it then waits for a server greeting that never comes.
  SilentListener() {
    fd_ = net::testing::ListenOnLoopback(8, &port_);
    // A port of 0 is how the listener reports failure; the test is marked failed but still runs.
    if (port_ == 0) ADD_FAILURE() << "cannot listen on 127.0.0.1";
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(Postgres, TlsModesConnectOrFailAsTheyShould) {
  struct Case {
    const char* name;
    std::string sslmode, host, hostaddr, sslrootcert, cert_file_env;
    const char* tls;    // "off", "on", or nullptr when connecting must fail
    const char* error;  // part of the failure's message
  };
  // The test server's CA file, trusted either through sslrootcert or through SSL_CERT_FILE when
  // sslrootcert is blank.
  const std::string ca = server_.ca;
  // The by-name and by-address cases together expect the test certificate to match both localhost
  // and 127.0.0.1. In the last case the system bundle is a file that lacks the test CA, so
  // verification must fail.
  const Case cases[] = {
      {"disable", "disable", "127.0.0.1", "", "", "", "off", nullptr},
      {"blank is disable", "", "127.0.0.1", "", "", "", "off", nullptr},
      {"require skips the certificate checks", "require", "127.0.0.1", "", "", "", "on", nullptr},
      {"verify-full by name", "verify-full", "localhost", "", ca, "", "on", nullptr},
      {"verify-full by address", "verify-full", "127.0.0.1", "", ca, "", "on", nullptr},
      // A tunnel: dialled at 127.0.0.1, the certificate checked against the server's name.
      {"verify-full through a tunnel", "verify-full", "localhost", "127.0.0.1", ca, "", "on",
       nullptr},
      {"verify-full through a tunnel to a name the certificate lacks", "verify-full", "db.invalid",
       "127.0.0.1", ca, "", nullptr, "does not match host name \"db.invalid\""},
      {"verify-full trusts the system bundle", "verify-full", "localhost", "", "", ca, "on",
       nullptr},
      {"verify-full refuses a CA outside the bundle", "verify-full", "localhost", "", "",
       "/etc/ssl/certs/ca-certificates.crt", nullptr, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set only for the length of one case, because SystemRootCerts reads it when sslrootcert is
    // blank.
    ScopedEnv cert_file("SSL_CERT_FILE", c.cert_file_env);
    PostgresOptions options = server_.Options();
    options.sslmode = c.sslmode;
    options.host = c.host;
    options.hostaddr = c.hostaddr;
    options.sslrootcert = c.sslrootcert;
    // Opening contacts nothing, so a TLS failure shows up as the error of the first statement that
    // TlsOf runs.
    DB db = Open(options);
    auto tls = TlsOf(db, bg_);
    if (!c.tls) {
      ASSERT_FALSE(tls);
      EXPECT_NE(tls.error().Message().find(c.error), std::string::npos) << tls.error().Message();
      continue;
    }
    ASSERT_TRUE(tls) << tls.error().Message();
    if (std::string_view(c.tls) == "off") {
      EXPECT_EQ(*tls, "off");
    } else {
      // Only the prefix is checked, so any TLS 1.x version the server negotiates passes.
      EXPECT_TRUE(tls->starts_with("TLSv1.")) << *tls;
    }
  }

  // An sslmode outside the three supported ones is refused when the driver is built, before any
  // server is contacted.
  auto unknown = NewPostgresDriver({.host = "127.0.0.1", .sslmode = "prefer"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "invalid sslmode value: \"prefer\"");
}

TEST_F(Postgres, ConnectingIsLazyBoundedAndNeverShowsThePassword) {
  // Nothing is contacted before the first statement: a pool over a dead port opens fine.
  SilentListener silent;
  struct Case {
    const char* name;
    PostgresOptions options;
    std::chrono::milliseconds deadline;
    std::optional<Error> sentinel;
    const char* error;
  };
  PostgresOptions wrong_password = server_.Options();
  // A distinctive password, so that finding it anywhere in an error message would be noticed by
  // the last check of the loop.
  wrong_password.password = "not-the-Secret-0123456789";
  PostgresOptions silent_server = server_.Options();
  // Pointed at the silent listener, so the connect hangs after the TCP handshake.
  silent_server.port = silent.port();
  PostgresOptions short_timeout = silent_server;
  // With a 1 s connect time-out and a 10 s context deadline, the time-out is the earlier limit, so
  // Connect reports its own "timeout expired" text. The 300 ms case has the context's deadline
  // come first, so it reports kDeadlineExceeded instead.
  short_timeout.connect_timeout = 1s;
  // A database name is only a name: it is never read as connection settings.
  PostgresOptions settings_as_name = server_.Options();
  // Because the driver keeps the database a plain name, the server receives this text literally
  // and answers that no such database exists.
  settings_as_name.database = "host=127.0.0.2 port=1";
  const Case cases[] = {
      {"wrong password", wrong_password, 10s, std::nullopt, "password authentication failed"},
      {"deadline while the server stays silent", silent_server, 300ms, kDeadlineExceeded, ""},
      {"connect time-out", short_timeout, 10s, std::nullopt, "timeout expired"},
      {"settings in the database name", settings_as_name, 10s, std::nullopt,
       "database \"host=127.0.0.2 port=1\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DB db = Open(c.options);
    auto ctx = bg_.WithTimeout(c.deadline);
    // Ping is the first statement, so it is what makes the pool dial.
    auto st = db.Ping(ctx);
    ASSERT_FALSE(st);
    if (c.sentinel) {
      // Sentinel cases compare error identity, not text, since the deadline error carries no
      // server message.
      EXPECT_TRUE(st.error().SameAs(*c.sentinel)) << st.error().Message();
    } else {
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    }
    // Checked in every case, including the ones where the password was right.
    EXPECT_EQ(st.error().Message().find(c.options.password), std::string::npos);
  }
}

TEST_F(Postgres, SessionSpeaksUtf8WhateverTheEnvironmentAsks) {
  // libpq would take the client encoding from this variable; the driver's explicit client_encoding
  // parameter must win over it.
  ScopedEnv encoding("PGCLIENTENCODING", "LATIN1");
  DB db = Open();
  auto enc = ReadOne(db, bg_, "SHOW client_encoding");
  ASSERT_TRUE(enc) << enc.error().Message();
  EXPECT_EQ(*enc, Value::Text("UTF8"));
  // A UTF-8 parameter joined with a non-ASCII literal must come back as the same UTF-8 bytes,
  // which would not happen under LATIN1.
  auto text = ReadOne(db, bg_, "SELECT $1::text || 'ß'", {Value::Text("h\xc3\xa9llo ")});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, Value::Text("h\xc3\xa9llo \xc3\x9f"));
}

TEST_F(Postgres, BoundValuesTravelUntypedAndComeBackByType) {
  // One connection, because the temporary domain and the session settings below must be seen by
  // every statement.
  DB db = Open({.max_open = 1});
  // An instant 1,700,000,000 s plus 250 µs after the epoch, with an offset of 5*3600+1800 = 19,800
  // s (+05:30). The Kolkata read below writes this instant as 2023-11-14 22:13:20.00025+00.
  ZonedTime t{UnixNanos(std::chrono::seconds(1'700'000'000)) + std::chrono::microseconds(250),
              5 * 3600 + 1800};
  struct Case {
    const char* sql;
    Value bound;
    Value read;
  };
  // An untyped lone parameter is typed text by the server, so Int(42) reads back as Text("42"). A
  // time bound with +05:30 reads back with offset 0 after AT TIME ZONE 'UTC', because a timestamp
  // is read as UTC. Values outside the calendar (infinity, BC) and types without a mapping come
  // back as Text in the server's output form: for example jsonb with its keys reordered, 90
  // minutes as 01:30:00, and the uuid in lower case.
  const Case cases[] = {
      // An untyped parameter the server sees alone is text.
      {"SELECT $1", Value::Int(42), Value::Text("42")},
      {"SELECT $1", Value(), Value()},
      {"SELECT $1::bool", Value::Bool(true), Value::Bool(true)},
      {"SELECT $1::bool", Value::Bool(false), Value::Bool(false)},
      {"SELECT $1::int2", Value::Int(-32768, 16), Value::Int(-32768, 16)},
      {"SELECT $1::int4", Value::Int(INT32_MAX, 32), Value::Int(INT32_MAX, 32)},
      {"SELECT $1::int8", Value::Int(INT64_MIN), Value::Int(INT64_MIN)},
      {"SELECT $1::numeric", Value::Uint(UINT64_MAX), Value::NumberText("18446744073709551615")},
      {"SELECT $1::oid", Value::Uint(4000000000u, 32), Value::Uint(4000000000u, 32)},
      {"SELECT $1::float4", Value::Float32(0.1f), Value::Float32(0.1f)},
      {"SELECT $1::float8", Value::Float64(-1.25e300), Value::Float64(-1.25e300)},
      {"SELECT $1::float8", Value::Float64(0.1), Value::Float64(0.1)},
      {"SELECT $1::float8", Value::Float64(-INFINITY), Value::Float64(-INFINITY)},
      {"SELECT $1::numeric", Value::NumberText("12345678901234567890.000000001"),
       Value::NumberText("12345678901234567890.000000001")},
      {"SELECT $1::numeric", Value::NumberText("-0.5"), Value::NumberText("-0.5")},
      {"SELECT $1::numeric", Value::Text("NaN"), Value::Text("NaN")},
      {"SELECT $1::numeric", Value::Text("-Infinity"), Value::Text("-Infinity")},
      {"SELECT $1::text", Value::Text(""), Value::Text("")},
      {"SELECT $1::text", Value::Text("quote ' and \\ and \xe2\x82\xac"),
       Value::Text("quote ' and \\ and \xe2\x82\xac")},
      {"SELECT $1::bytea", Value::Bytes("\x00\xff\\x"s), Value::Bytes("\x00\xff\\x"s)},
      {"SELECT $1::bytea", Value::Bytes(""), Value::Bytes("")},
      {"SELECT $1::timestamptz AT TIME ZONE 'UTC'", Value::Time(t), Value::Time({t.instant, 0})},
      {"SELECT $1::date", Value::Text("2024-02-29"),
       Value::Time(
           {UnixNanos(std::chrono::sys_days(std::chrono::year(2024) / std::chrono::February / 29)),
            0})},
      {"SELECT $1::date", Value::Text("0001-01-01"),
       Value::Time(ParseRFC3339("0001-01-01T00:00:00Z").value())},
      {"SELECT $1::timestamp", Value::Time(ParseRFC3339("9999-12-31T23:59:59.999999Z").value()),
       Value::Time(ParseRFC3339("9999-12-31T23:59:59.999999Z").value())},
      {"SELECT $1::timestamptz AT TIME ZONE 'UTC'",
       Value::Time(ParseRFC3339("1000-01-01T05:00:00.5+05:00").value()),
       Value::Time(ParseRFC3339("1000-01-01T00:00:00.5Z").value())},
      {"SELECT $1::timestamp", Value::Text("infinity"), Value::Text("infinity")},
      {"SELECT $1::date", Value::Text("0044-03-15 BC"), Value::Text("0044-03-15 BC")},
      {"SELECT $1::jsonb", Value::Text(R"({"b": 1, "a": [true]})"),
       Value::Text(R"({"a": [true], "b": 1})")},
      {"SELECT $1::int4[]", Value::Text("{1,2,NULL}"), Value::Text("{1,2,NULL}")},
      {"SELECT $1::interval", Value::Text("90 minutes"), Value::Text("01:30:00")},
      {"SELECT $1::uuid", Value::Text("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"),
       Value::Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
      {"SELECT $1::rendered_point", Value::Rendered("(1,2)"), Value::Text("(1,2)")},
  };
  // A domain over point in the session's temporary schema, used to show that a Rendered value is
  // sent as its text.
  ASSERT_TRUE(db.Exec(bg_, "CREATE DOMAIN pg_temp.rendered_point AS point"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string sql = c.sql;
    // The temporary schema must be named in the cast, so the readable case text is swapped for the
    // qualified statement here.
    if (sql.find("rendered_point") != std::string::npos) {
      sql = "SELECT $1::pg_temp.rendered_point::text";
    }
    auto one = ReadOne(db, bg_, sql, {c.bound});
    ASSERT_TRUE(one) << one.error().Message();
    EXPECT_EQ(*one, c.read);
  }

  // The session's zone is kept in a timestamptz read; other DateStyles give the text.
  auto conn = db.Acquire(bg_);
  ASSERT_TRUE(conn);
  // Kolkata is +05:30, the same 19,800 s offset as t, so the Time that is read equals t including
  // its zone.
  ASSERT_TRUE(conn->Exec(bg_, "SET TIME ZONE 'Asia/Kolkata'"));
  auto zoned = ReadOne(*conn, bg_, "SELECT '2023-11-14 22:13:20.00025+00'::timestamptz");
  ASSERT_TRUE(zoned) << zoned.error().Message();
  EXPECT_EQ(*zoned, Value::Time(t));
  // Tokyo is +09, so the same instant reads back with an offset of 9*3600 = 32,400 s.
  ASSERT_TRUE(conn->Exec(bg_, "SET TIME ZONE 'Asia/Tokyo'"));
  struct Zoned {
    const char* sql;
    Value read;
  };
  // The zone shows as "+09" alone and is still parsed. A five-digit year and an offset with
  // seconds (+09:18:59, before standard time) cannot be written as RFC 3339, so those values stay
  // Text.
  const Zoned zoned_cases[] = {
      // The zone shows as "+09" alone.
      {"SELECT '2023-11-14 22:13:20.00025+00'::timestamptz", Value::Time({t.instant, 9 * 3600})},
      // Outside RFC 3339: a five-digit year, a zone offset with seconds.
      {"SELECT '12345-01-01 00:00:00+00'::timestamptz", Value::Text("12345-01-01 09:00:00+09")},
      {"SELECT '1850-01-01 00:00:00+00'::timestamptz", Value::Text("1850-01-01 09:18:59+09:18:59")},
  };
  for (const auto& c : zoned_cases) {
    SCOPED_TRACE(c.sql);
    auto v = ReadOne(*conn, bg_, c.sql);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, c.read);
  }
  // With the escape output form, the reader must still turn the server's bytea text into the
  // original bytes.
  ASSERT_TRUE(conn->Exec(bg_, "SET bytea_output = escape"));
  auto escaped = ReadOne(*conn, bg_, "SELECT $1::bytea", {Value::Bytes("a\\\x01\xfe'"s)});
  ASSERT_TRUE(escaped) << escaped.error().Message();
  EXPECT_EQ(*escaped, Value::Bytes("a\\\x01\xfe'"s));
  // A DateStyle other than ISO makes dates come back as the server's text, here day-first.
  ASSERT_TRUE(conn->Exec(bg_, "SET DateStyle = 'SQL, DMY'"));
  auto sql_style = ReadOne(*conn, bg_, "SELECT DATE '2024-02-29'");
  ASSERT_TRUE(sql_style) << sql_style.error().Message();
  EXPECT_EQ(*sql_style, Value::Text("29/02/2024"));
}

TEST_F(Postgres, UnsendableValuesAndStatementsAreRefused) {
  DB db = Open({.max_open = 1});
  struct Case {
    const char* sql;
    ValueList args;
    const char* message;
  };
  ASSERT_TRUE(db.Exec(bg_, "CREATE TEMP TABLE c(x int)"));
  // The first two are refused by the client before sending, numbered from 1. The multi-statement,
  // parameter-count and COPY cases are refused by the server or by the driver after sending,
  // because each call is one extended-protocol statement.
  const Case cases[] = {
      {"SELECT $1::text",
       {Value::Text("cut\0here"s)},
       "bound value 1: text holding a NUL character cannot be sent"},
      {"SELECT $1, $2",
       {Value::Int(1), Value::List({Value::Int(1)})},
       "bound value 2: a list or map cannot be bound"},
      {"SELECT 1; SELECT 2",
       {},
       "ERROR: cannot insert multiple commands into a prepared statement"},
      {"SELECT $1, $2",
       {Value::Int(1)},
       "ERROR: bind message supplies 1 parameters, but prepared "
       "statement \"\" requires 2"},
      {"COPY (SELECT 1) TO STDOUT", {}, "COPY to or from the client is not supported"},
      {"COPY c FROM STDIN", {}, "COPY to or from the client is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto q = db.Query(bg_, c.sql, c.args);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Message(), c.message);
    // Exec must refuse the same way as Query, with the same message.
    auto e = db.Exec(bg_, c.sql, c.args);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), c.message);
    // The connection is in a clean state afterwards.
    auto one = ReadOne(db, bg_, "SELECT 1");
    ASSERT_TRUE(one) << one.error().Message();
    EXPECT_EQ(*one, Value::Int(1, 32));
  }
}

TEST_F(Postgres, ColumnsCarryTheServersTypeNames) {
  DB db = Open({.max_open = 1});
  auto conn = db.Acquire(bg_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Exec(bg_,
                         "CREATE TEMP TABLE t(id int8 PRIMARY KEY, name varchar(20) NOT NULL, "
                         "tags text[], price numeric(10,2), at timestamptz)"));
  auto rows =
      conn->Query(bg_, "SELECT id, name, tags, price, at, 1 AS one, NULL AS nothing FROM t");
  ASSERT_TRUE(rows) << rows.error().Message();
  // Every column reports not-nullable, even the primary key and the NOT NULL one, because the row
  // description does not carry nullability. The untyped NULL is resolved by the server to text.
  const std::vector<Column> want = {{"id", "int8", false},        {"name", "varchar", false},
                                    {"tags", "_text", false},     {"price", "numeric", false},
                                    {"at", "timestamptz", false}, {"one", "int4", false},
                                    {"nothing", "text", false}};
  EXPECT_EQ(rows->Columns(), want);
  // Closed before the next statement on the same connection.
  rows->Close();

  // A type made after the names were read is named once they were read again.
  ASSERT_TRUE(conn->Exec(bg_, "CREATE TYPE pg_temp.mood AS ENUM ('calm', 'cross')"));
  std::string named;
  // Only the name from the second run is kept and checked, so a first run that still uses the
  // names read before the type existed does not fail the test.
  for (int i = 0; i < 2; ++i) {
    auto mood = conn->Query(bg_, "SELECT 'calm'::pg_temp.mood AS m");
    ASSERT_TRUE(mood) << mood.error().Message();
    named = mood->Columns()[0].type;
  }
  EXPECT_EQ(named, "mood");
}

TEST_F(Postgres, AffectedRowsAndTransactions) {
  // One connection: the temporary table lives on it.
  DB db = Open({.max_open = 1});
  struct Case {
    const char* sql;
    int64_t affected;
  };
  // A CREATE reports no count (kAffectedUnknown). An UPDATE counts the rows it matched even when
  // their values are unchanged. An empty statement affects 0 rows.
  const Case cases[] = {
      {"CREATE TEMP TABLE affected_rows(id int PRIMARY KEY, x int)", kAffectedUnknown},
      {"INSERT INTO affected_rows VALUES (1, 1), (2, 2), (3, 3)", 3},
      {"UPDATE affected_rows SET x = x WHERE id <= 2", 2},  // matched, though unchanged
      {"UPDATE affected_rows SET x = 9 WHERE id = 99", 0},
      {"DELETE FROM affected_rows WHERE id = 3", 1},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto n = db.Exec(bg_, c.sql);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.affected);
  }

  {
    auto tx = db.Begin(bg_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg_, "DELETE FROM affected_rows"));
    // Rolled back, so the three rows left by the cases (ids 1 and 2) are kept.
    ASSERT_TRUE(tx->Rollback());
  }
  {
    auto tx = db.Begin(bg_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO affected_rows VALUES (4, 4)"));
    // Committed, so the table holds ids 1, 2 and 4.
    ASSERT_TRUE(tx->Commit(bg_));
  }
  {
    // A commit after a failed statement is the server's rollback, never a success.
    auto tx = db.Begin(bg_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO affected_rows VALUES (5, 5)"));
    // A duplicate of primary key 1 fails and puts the server transaction into its failed state.
    EXPECT_FALSE(tx->Exec(bg_, "INSERT INTO affected_rows VALUES (1, 1)"));
    auto commit = tx->Commit(bg_);
    ASSERT_FALSE(commit);
    // The row with id 5 went with the rollback, so it does not count below.
    EXPECT_EQ(commit.error().Message(), "the transaction failed and was rolled back");
  }
  {
    // Only the transaction is read-only: the temporary table created earlier would stay writable,
    // so the probe creates a database table instead.
    auto tx = db.Begin(bg_, {.read_only = true});
    ASSERT_TRUE(tx);
    // Temporary tables stay writable there: a table of the database is not.
    auto write = tx->Exec(bg_, "CREATE TABLE read_only_probe(x int)");
    ASSERT_FALSE(write);
    // 25006 is the SQLSTATE the server gives for a write in a read-only transaction.
    EXPECT_EQ(write.error().Codes().sqlstate, "25006");
  }
  auto count = ReadOne(db, bg_, "SELECT count(*) FROM affected_rows");
  ASSERT_TRUE(count) << count.error().Message();
  // Ids 1, 2 and 4 make 3; count(*) is int8, so it reads as a 64-bit Int.
  EXPECT_EQ(*count, Value::Int(3));
}

TEST_F(Postgres, ErrorsCarryTheSqlstate) {
  DB db = Open({.max_open = 1});
  struct Case {
    const char* sql;
    const char* sqlstate;
    const char* message;
  };
  const Case cases[] = {
      {"SELEC 1", "42601", "ERROR: syntax error at or near \"SELEC\""},
      {"SELECT * FROM missing_table", "42P01", "ERROR: relation \"missing_table\" does not exist"},
      {"SELECT 1 / 0", "22012", "ERROR: division by zero"},
      {"SELECT 'x'::int", "22P02", "ERROR: invalid input syntax for type integer: \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = ReadAll(db, bg_, c.sql);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    // Every server error carries the backend's error type as well as its SQLSTATE.
    EXPECT_EQ(r.error().Type(), "postgres.Error");
    EXPECT_EQ(r.error().Codes().sqlstate, c.sqlstate);
  }
  // A failure after the first rows ends the rows with the server's error.
  auto rows = db.Query(bg_, "SELECT 10 / (3 - x) FROM generate_series(1, 5) x");
  ASSERT_TRUE(rows) << rows.error().Message();
  ValueList row;
  ASSERT_TRUE(*rows->Next(row));
  ASSERT_TRUE(*rows->Next(row));
  auto failed = rows->Next(row);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Codes().sqlstate, "22012");
  // The same single connection runs the next statement normally after the mid-stream failure.
  EXPECT_EQ(*ReadOne(db, bg_, "SELECT 2"), Value::Int(2, 32));
}

TEST_F(Postgres, EndedContextCancelsTheRunningStatement) {
  using Run = std::function<Status(DB&, const Context&)>;
  struct Case {
    const char* name;
    Run run;
  };
  // The streamed case would need about 100,000 × 10 ms of server time, so it can only end by
  // cancellation, like the 30 s sleeps.
  const Case runs[] = {
      {"exec",
       [](DB& db, const Context& ctx) -> Status {
         TRY(db.Exec(ctx, "SELECT pg_sleep(30)"));
         return {};
       }},
      {"query",
       [](DB& db, const Context& ctx) -> Status {
         TRY(ReadAll(db, ctx, "SELECT pg_sleep(30)"));
         return {};
       }},
      {"streamed rows",
       [](DB& db, const Context& ctx) -> Status {
         TRY(ReadAll(db, ctx, "SELECT x, pg_sleep(0.01) FROM generate_series(1, 100000) x"));
         return {};
       }},
      {"inside a transaction",
       [](DB& db, const Context& ctx) -> Status {
         auto tx = TRY(db.Begin(ctx));
         TRY(tx.Exec(ctx, "CREATE TEMP TABLE cancelled_tx(x int)"));
         TRY(tx.Exec(ctx, "SELECT pg_sleep(30)"));
         return tx.Commit(ctx);
       }},
  };
  // The deadline mode ends by a 300 ms timeout. The cancel mode waits until the sleep is running
  // and then cancels, with 30 s kept only as a backstop.
  for (bool by_deadline : {false, true}) {
    for (const auto& c : runs) {
      SCOPED_TRACE(std::string(c.name) + (by_deadline ? " / deadline" : " / cancel"));
      DB db = Open({.max_open = 1});
      // The pid of the pool's only connection, which the watcher looks for in pg_stat_activity.
      auto pid = ReadOne(db, bg_, "SELECT pg_backend_pid()");
      ASSERT_TRUE(pid) << pid.error().Message();
      auto [ctx, cancel] = bg_.WithTimeoutAndCancel(by_deadline ? 300ms : 30s);
      // jthread joins at the end of the iteration, so the watcher never outlives the pool it
      // reads.
      std::jthread canceller([&, cancel = cancel] {
        if (by_deadline) return;
        // Cancelled once the server runs the sleep on that one connection.
        DB watcher = Open({.max_open = 1});
        for (auto until = SteadyClock::now() + 20s; SteadyClock::now() < until;) {
          auto running = ReadOne(watcher, bg_,
                                 "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND "
                                 "state = 'active' AND query LIKE '%pg_sleep%'",
                                 {*pid});
          if (running && *running == Value::Int(1)) break;
          std::this_thread::yield();
        }
        // Cancels even if the 20 s search ran out, so the run never waits the full 30 s.
        cancel();
      });
      Status st = c.run(db, ctx);
      ASSERT_FALSE(st);
      // The error is the context's own sentinel, not the server's cancellation error.
      EXPECT_TRUE(st.error().SameAs(by_deadline ? kDeadlineExceeded : kCanceled))
          << st.error().Message();
      // The same connection serves the next statement, and nothing of the transaction stayed.
      auto left = ReadOne(db, bg_, "SELECT to_regclass('pg_temp.cancelled_tx') IS NULL");
      ASSERT_TRUE(left) << left.error().Message();
      EXPECT_EQ(*left, Value::Bool(true));
    }
  }
}

TEST_F(Postgres, RowsStreamAndStopEarly) {
  DB db = Open({.max_open = 1});
  // Far more rows than could be read in the test's time, made one by one as they are sent (a
  // set-returning function in the select list is not stored first): each arrives as it is sent.
  auto rows = db.Query(bg_, "SELECT generate_series(1::int8, 10000000000)");
  ASSERT_TRUE(rows) << rows.error().Message();
  ValueList row;
  for (int64_t want = 1; want <= 3; ++want) {
    auto more = rows->Next(row);
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(row, ValueList{Value::Int(want)});
  }
  // If Close had to read the rest, the next statement could not run in time, so a prompt success
  // below means closing stops the stream.
  rows->Close();
  auto one = ReadOne(db, bg_, "SELECT 'after'");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, Value::Text("after"));
}

// One row list refilled row after row keeps no trace of the row before: lengths shrink and grow,
// NULLs come and go.
TEST_F(Postgres, RefilledRowsHoldOnlyTheirOwnValues) {
  DB db = Open({.max_open = 1});
  auto rows =
      db.Query(bg_,
               "SELECT t, b FROM (VALUES (1, 'a much longer text than the next one', "
               "'\\x00112233445566778899aabbccddeeff00'::bytea), (2, 'b', '\\x01'::bytea), "
               "(3, NULL, NULL), (4, '', ''::bytea), (5, 'last', '\\xfffe'::bytea)) v(n, t, b) "
               "ORDER BY n");
  ASSERT_TRUE(rows) << rows.error().Message();
  // The lengths first shrink, then hit NULL, then an empty string and empty bytes, which must stay
  // distinct from NULL, and then grow again.
  const ValueList want[] = {
      {Value::Text("a much longer text than the next one"),
       Value::Bytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x00"s)},
      {Value::Text("b"), Value::Bytes("\x01"s)},
      {Value(), Value()},
      {Value::Text(""), Value::Bytes("")},
      {Value::Text("last"), Value::Bytes("\xff\xfe"s)},
  };
  ValueList row;
  for (const auto& w : want) {
    auto more = rows->Next(row);
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(row, w);
  }
  // The end of the rows is a success holding false, not an error.
  auto more = rows->Next(row);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
}

// Connections the server ends while they sit in the pool (a terminated backend, an idle
// time-out) are never handed out: the next requests all succeed, on as few new connections as
// they need.
TEST_F(Postgres, ConnectionsTheServerEndedAreReplacedUnseen) {
  struct Case {
    const char* name;
    bool terminate;  // else the session's idle time-out ends it
  } cases[] = {{"pg_terminate_backend", true}, {"idle_session_timeout", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> opened = 0;
    // max_open 4, with on_connect counting every connection the pool opens, the replacements
    // included.
    DB db = Open({.max_open = 4, .on_connect = [&](const Context&, Conn&) -> Status {
                    ++opened;
                    return {};
                  }});
    // A separate pool for the administrative queries, so they never take or replace a connection
    // of db.
    DB side = Open({.max_open = 1});
    std::vector<Value> pids;
    {
      // Held together so the pool must open four distinct backends, and all four go back idle when
      // the vector is destroyed.
      std::vector<Conn> held;  // four at once, so that the pool keeps four idle
      for (int i = 0; i < 4; ++i) {
        auto conn = db.Acquire(bg_);
        ASSERT_TRUE(conn) << conn.error().Message();
        auto pid = ReadOne(*conn, bg_, "SELECT pg_backend_pid()");
        ASSERT_TRUE(pid) << pid.error().Message();
        pids.push_back(*pid);
        if (!c.terminate) {
          // 100 ms of idleness ends the session, so all four end on their own once they are back
          // in the pool.
          ASSERT_TRUE(conn->Exec(bg_, "SET idle_session_timeout = 100"));
        }
        held.push_back(std::move(*conn));
      }
    }
    for (const auto& pid : pids) {
      if (c.terminate) {
        ASSERT_TRUE(ReadOne(side, bg_, "SELECT pg_terminate_backend($1)", {pid}));
      }
      // A backend leaves the list once it has told its client why and is closing.
      bool gone = false;
      // Polled every 10 ms for up to 30 s until the backend has left pg_stat_activity, so each old
      // session is surely gone before the requests below.
      for (auto until = SteadyClock::now() + 30s; !gone && SteadyClock::now() < until;) {
        auto n = ReadOne(side, bg_, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid});
        ASSERT_TRUE(n) << n.error().Message();
        gone = n->AsInt() == 0;
        if (!gone) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(gone);
    }
    // Ten requests, one at a time, that cycle through the three kinds by i % 3.
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      // Pooled statements, framed queries, and a dedicated connection's first statement, alike.
      if (i % 3 == 0) {
        auto one = ReadOne(db, bg_, "SELECT 1");
        ASSERT_TRUE(one) << one.error().Message();
      } else if (i % 3 == 1) {
        auto rows = db.QueryFramed(
            bg_, Frame{.before = {{.sql = "BEGIN READ ONLY"}}, .after = {{.sql = "ROLLBACK"}}},
            "SELECT 1");
        ASSERT_TRUE(rows) << rows.error().Message();
        ValueList row;
        ASSERT_TRUE(rows->Next(row).value_or(false));
      } else {
        auto conn = db.Acquire(bg_);
        ASSERT_TRUE(conn) << conn.error().Message();
        auto pid = ReadOne(*conn, bg_, "SELECT pg_backend_pid()");
        ASSERT_TRUE(pid) << pid.error().Message();
        // An acquired connection must be a new backend, never one of the four ended ones.
        EXPECT_EQ(std::ranges::count(pids, *pid), 0);
      }
    }
    // 4 original connections + 1 replacement = 5: the requests run one at a time, so a single new
    // connection serves them all.
    EXPECT_EQ(opened.load(), 5);
  }
}

// A session reset drops the statements kept on it: they are prepared again when next used, never
// run by a name that the session may since have given to a statement of its own.
TEST_F(Postgres, KeptStatementsAreForgottenWhenTheSessionIsReset) {
  DB db = Open({.max_open = 1});
  // KeptRunner runs its statements through the pool's kept prepared statements.
  KeptRunner kept{db};
  const std::string text = "SELECT $1::text";
  for (const char* reset : {"DISCARD ALL", "DEALLOCATE ALL"}) {
    SCOPED_TRACE(reset);
    ASSERT_TRUE(ReadOne(kept, bg_, text, {Value::Text("a")}));
    // NOT from_sql selects statements prepared through the protocol, which here is the kept one,
    // giving the name it was kept under.
    auto name = ReadOne(db, bg_,
                        "SELECT name FROM pg_prepared_statements WHERE statement = $1 AND NOT "
                        "from_sql",
                        {Value::Text(text)});
    ASSERT_TRUE(name) << name.error().Message();
    ASSERT_TRUE(db.Exec(bg_, reset));
    // After the reset, the session's own statement takes that same name, so a driver still running
    // by the name would get 'other' or a duplicate-name error.
    ASSERT_TRUE(db.Exec(bg_, "PREPARE " + name->AsString() + " AS SELECT 'other'"));
    auto again = ReadOne(kept, bg_, text, {Value::Text("b")});
    ASSERT_TRUE(again) << again.error().Message();
    // The kept text was prepared again, so the parameter comes back instead of 'other'.
    EXPECT_EQ(*again, Value::Text("b"));
    auto own =
        ReadOne(db, bg_, "SELECT count(*) FROM pg_prepared_statements WHERE name = $1", {*name});
    ASSERT_TRUE(own) << own.error().Message();
    EXPECT_EQ(own->AsInt(), 1) << "the session's own statement stays";
    // Removed so that the next reset's PREPARE of the same name does not collide.
    ASSERT_TRUE(db.Exec(bg_, "DEALLOCATE " + name->AsString()));
  }
}

// A statement kept prepared on a pooled connection answers as its text would now: after the
// table it reads changed its columns, after the server dropped every prepared statement, and on
// the connection that replaced a discarded one.
TEST_F(Postgres, KeptStatementsAnswerAsTheirTextWouldNow) {
  DB db = Open({.max_open = 1});
  KeptRunner kept{db};
  ASSERT_TRUE(db.Exec(bg_, "CREATE TEMP TABLE kept(a text)"));
  ASSERT_TRUE(db.Exec(bg_, "INSERT INTO kept VALUES ('x')"));
  const std::string columns =
      "SELECT column_name::text FROM information_schema.columns WHERE table_name = $1 ORDER BY "
      "ordinal_position";
  const std::string star = "SELECT * FROM kept";
  using Names = std::vector<std::string>;
  // Each check runs twice, so that both the first, preparing run and the run on the kept statement
  // must match the table's current shape.
  auto check = [&](const char* step, const Names& want_columns, size_t want_width) {
    SCOPED_TRACE(step);
    // Twice: once as prepared now, once as kept.
    for (int run = 0; run < 2; ++run) {
      auto names = FirstCells(kept, bg_, columns, {Value::Text("kept")});
      ASSERT_TRUE(names) << names.error().Message();
      EXPECT_EQ(*names, want_columns);
      auto rows = ReadAll(kept, bg_, star);
      ASSERT_TRUE(rows) << rows.error().Message();
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].size(), want_width);
    }
  };
  check("first use", {"a"}, 1);
  auto listed = ReadOne(db, bg_,
                        "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1 AND NOT "
                        "from_sql",
                        {Value::Text(columns)});
  ASSERT_TRUE(listed) << listed.error().Message();
  // After two runs only one protocol-prepared copy of the text exists, so the second run reused
  // the kept statement.
  EXPECT_EQ(listed->AsInt(), 1) << "the text is prepared once on the connection";

  // Adding a column changes the width of SELECT *; the kept statement must answer with the new
  // shape.
  ASSERT_TRUE(db.Exec(bg_, "ALTER TABLE kept ADD COLUMN b int"));
  check("after a column was added", {"a", "b"}, 2);
  ASSERT_TRUE(db.Exec(bg_, "ALTER TABLE kept DROP COLUMN a"));
  check("after a column was dropped", {"b"}, 1);

  // The server drops every prepared statement, and the kept ones must be prepared again.
  ASSERT_TRUE(db.Exec(bg_, "DEALLOCATE ALL"));
  check("after the server dropped them", {"b"}, 1);

  // DISCARD ALL also drops the temporary table: make it again on the same connection.
  ASSERT_TRUE(db.Exec(bg_, "DISCARD ALL"));
  ASSERT_TRUE(db.Exec(bg_, "CREATE TEMP TABLE kept(c text, d text, e text)"));
  ASSERT_TRUE(db.Exec(bg_, "INSERT INTO kept VALUES ('x', 'y', 'z')"));
  check("after DISCARD ALL and a new table", {"c", "d", "e"}, 3);

  {
    auto conn = db.Acquire(bg_);
    ASSERT_TRUE(conn);
    // Discarding closes this connection instead of returning it, so the next statement runs on a
    // new session where the temporary table must be made again.
    conn->Discard();
  }
  ASSERT_TRUE(db.Exec(bg_, "CREATE TEMP TABLE kept(f text)"));
  ASSERT_TRUE(db.Exec(bg_, "INSERT INTO kept VALUES ('x')"));
  check("on the connection that replaced the discarded one", {"f"}, 1);

  // A statement that cannot be prepared fails with the server's error and keeps nothing.
  auto bad = db.QueryPrepared(bg_, "SELECT * FROM no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Codes().sqlstate, "42P01");
  // The later checks still pass, so the failed prepare left no broken entry in the kept
  // statements.
  check("after a failed statement", {"f"}, 1);
}

}  // namespace
}  // namespace tessary::platform::sql

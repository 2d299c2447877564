// The service over the real PostgreSQL engine and the test server: saved connections with their
// password in the vault, reuse of a saved password only for the same server and user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/ids.h"
#include "internal/database/far_times_engine_test.h"
#include "internal/database/hostile_values_test.h"
#include "internal/database/stash_engine_test.h"
#include "internal/database/testing_test.h"
#include "internal/drivers/postgres/postgres.h"
#include "internal/platform/sql/postgres_test_util.h"

namespace tessary::database {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test needs a PostgreSQL test server described by the environment. Only the postgres driver
// is registered, so the services made here can open only this engine.
class PostgresEngineTest : public ServiceTest {
 public:
  void SetUp() override {
    ServiceTest::SetUp();
    auto pg = platform::sql::PgTestServer::FromEnv();
    // With CI set, a missing server fails the test instead of skipping it, so a CI run cannot pass
    // without having exercised the engine.
    if (!pg) {
      if (std::getenv("CI")) FAIL() << "the PostgreSQL test server is not running";
      GTEST_SKIP() << "start tests/servers/postgres.sh and export its variables";
    }
    pg_ = *pg;
    engines = std::make_unique<driver::Registry>();
    engines->Register(drivers::postgres::MakeSpec());
  }
  // Builds the JSON payload that "save" and "test" take for the test server, with ssl set to
  // require. When with_password is false the "password" key is left out entirely, which is how the
  // tests ask the service to fall back on the secret stored for the connection's id.
  OrderedJson Conn(const std::string& host, bool with_password) const {
    OrderedJson c{{"name", "pg"},     {"driver", "postgres"},     {"host", host},
                  {"port", pg_.port}, {"database", pg_.database}, {"username", pg_.user},
                  {"ssl", "require"}};
    if (with_password) c["password"] = pg_.password;
    return c;
  }
  // Serialises the payload and sends it through the service's method dispatch with a background
  // context. The Outcome carries either an error, read through ErrorText, or a JSON result.
  telemetry::Outcome Do(Service& s, std::string_view method, const OrderedJson& payload) {
    return s.Call(Context::Background(), method, WriteJson(payload));
  }

  platform::sql::PgTestServer pg_;
};

TEST_F(PostgresEngineTest, SavedPasswordLivesInTheVaultAndStaysWithItsConnection) {
  auto s = Make();
  ASSERT_TRUE(s);
  auto saved = Do(*s, "save", Conn(pg_.host, true));
  ASSERT_FALSE(saved.error) << ErrorText(saved);
  std::string id = (*saved.result)["id"].get<std::string>();
  EXPECT_EQ((*saved.result)["savedPassword"], true);

  // The password is in the vault under the id, never in the file.
  EXPECT_EQ(vault->Entries()[id], pg_.password);
  auto file = ReadFile(dir.Join("connections.json"));
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, Not(HasSubstr(pg_.password)));

  // Testing the saved connection without a password reuses the saved one.
  OrderedJson same = Conn(pg_.host, false);
  // The payload has the saved id and no password, so the test can connect only if the service
  // looks up the stored secret by that id.
  same["id"] = id;
  auto tested = Do(*s, "test", same);
  EXPECT_FALSE(tested.error) << ErrorText(tested);

  // The saved connection edited to name its host otherwise keeps its password.
  OrderedJson moved = Conn(pg_.host == "localhost" ? "127.0.0.1" : "localhost", false);
  moved["id"] = id;
  auto moved_test = Do(*s, "test", moved);
  EXPECT_FALSE(moved_test.error) << ErrorText(moved_test);

  // Catalog and queries through the saved connection.
  std::string schema = "svc_" + RandomHex(4);
  auto exec = Do(*s, "query",
                 OrderedJson{{"id", id},
                             {"sql", "CREATE SCHEMA " + schema + "; CREATE TABLE " + schema +
                                         ".items(id int primary key, name text)"},
                             {"execute", true},
                             {"pageSize", 100}});
  ASSERT_FALSE(exec.error) << ErrorText(exec);
  auto tables = Do(*s, "tables", OrderedJson{{"id", id}, {"schema", schema}});
  ASSERT_FALSE(tables.error) << ErrorText(tables);
  EXPECT_EQ(WriteJson(*tables.result), R"([{"name":"items","type":"BASE TABLE"}])");
  auto drop = Do(*s, "query",
                 OrderedJson{{"id", id},
                             {"sql", "DROP SCHEMA " + schema + " CASCADE"},
                             {"execute", true},
                             {"pageSize", 100}});
  EXPECT_FALSE(drop.error) << ErrorText(drop);

  // Deleting the connection removes its secret.
  auto deleted = Do(*s, "delete", OrderedJson{{"id", id}});
  EXPECT_FALSE(deleted.error) << ErrorText(deleted);
  // The copy indexed earlier did not insert id into the vault, so a count of 0 here means the
  // delete removed the entry.
  EXPECT_EQ(vault->Entries().count(id), 0u);
}

// Read mode changes nothing whatever the SQL text calls, on every kind of connection, and leaves
// nothing behind on the pooled connections; execute mode keeps its own rules.
TEST_F(PostgresEngineTest, ReadModeChangesNothingAndLeavesThePoolClean) {
  auto s = Make();
  ASSERT_TRUE(s);
  // On failure this returns an empty id rather than stopping, and later calls made with that id
  // then fail visibly.
  auto save = [&](OrderedJson conn) {
    auto saved = Do(*s, "save", conn);
    EXPECT_FALSE(saved.error) << ErrorText(saved);
    return saved.result ? (*saved.result)["id"].get<std::string>() : "";
  };
  auto query = [&](const std::string& id, const std::string& sql, bool execute = false) {
    return Do(*s, "query",
              OrderedJson{{"id", id}, {"sql", sql}, {"execute", execute}, {"pageSize", 100}});
  };
  // Gives the first cell of the first row, or a null JSON value when the query failed. Comparisons
  // then fail with the server's error already printed.
  auto first = [&](const std::string& id, const std::string& sql) -> OrderedJson {
    auto out = query(id, sql);
    EXPECT_FALSE(out.error) << sql << ": " << ErrorText(out);
    return out.result ? (*out.result)["rows"][0][0] : OrderedJson();
  };

  const std::string admin = save(Conn(pg_.host, true));
  const std::string schema = "canary_" + RandomHex(4);
  // The function's body inserts a row, so even a plain SELECT that calls it is a write. Read mode
  // has to refuse it.
  const std::string canary = schema + ".canary_write()";
  auto setup = query(admin,
                     "CREATE SCHEMA " + schema + "; CREATE TABLE " + schema +
                         ".written(n int); CREATE SEQUENCE " + schema + ".s; CREATE FUNCTION " +
                         canary + " RETURNS int LANGUAGE sql AS " + "'INSERT INTO " + schema +
                         ".written VALUES (1) RETURNING n'",
                     true);
  ASSERT_FALSE(setup.error) << ErrorText(setup);
  const std::string count = "SELECT count(*) FROM " + schema + ".written";
  // A fresh sequence reports last_value 1 until nextval or setval moves it. A refused setval(42)
  // therefore leaves the 1 that the check below expects.
  const std::string sequence = "SELECT last_value FROM " + schema + ".s";

  OrderedJson read_only = Conn(pg_.host, true);
  read_only["name"] = "pg read-only";
  read_only["readOnly"] = true;
  OrderedJson locked = Conn(pg_.host, true);
  locked["name"] = "pg production";
  locked["environment"] = "production";
  // Each kind of connection gets the same read-mode checks. execute_error is the refusal expected
  // when the same canary call runs in execute mode.
  struct Kind {
    const char* name;
    std::string id;
    const char* execute_error;  // "" when execute mode may write
  } kinds[] = {
      {"ordinary", admin, ""},
      // Read-only connections start locked.
      {"readOnly", save(read_only), "connection is locked (No-Edit)"},
      {"locked", save(locked), "connection is locked (No-Edit)"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    struct Write {
      std::string sql;
      std::string error;
    } writes[] = {
        {"SELECT " + canary, "cannot execute INSERT in a read-only transaction"},
        {"SELECT setval('" + schema + ".s', 42)",
         "cannot execute setval() in a read-only transaction"},
        // Refused in a later statement: the usual statement prefix.
        {"SELECT 1; SELECT " + canary + "; SELECT 2",
         "statement 2: ERROR: cannot execute INSERT in a read-only transaction"},
    };
    for (const auto& w : writes) {
      auto out = query(k.id, w.sql);
      EXPECT_THAT(ErrorText(out), HasSubstr(w.error)) << w.sql;
    }
    // Settings and session locks that a read takes do not outlive it.
    EXPECT_EQ(first(k.id, "SELECT set_config('statement_timeout', '1', false)"), "1ms");
    // pg_advisory_lock returns void, and cast to text that reads as an empty string.
    EXPECT_EQ(first(k.id, "SELECT pg_advisory_lock(4242)::text"), "");
    for (int i = 0; i < 8; ++i) {
      // pg_sleep(0.01) takes 10 ms. If the 1 ms timeout had outlived its read, these calls would
      // fail instead of returning "".
      EXPECT_EQ(first(k.id, "SELECT current_setting('statement_timeout')"), "0");
      EXPECT_EQ(first(k.id, "SELECT pg_sleep(0.01)::text"), "");
    }
    // Admin can take lock 4242 only if the read that took it released it. Admin's own lock must be
    // released after this read too, or the next kind's pg_advisory_lock(4242) would wait.
    EXPECT_EQ(first(admin, "SELECT pg_try_advisory_lock(4242)"), true);
    // Zero rows written means none of the refused canary calls left an insert behind.
    EXPECT_EQ(first(k.id, count), 0);
    EXPECT_EQ(first(k.id, sequence), 1);

    // Execute mode is what it was: it writes where writing is allowed, and is refused elsewhere.
    auto executed = query(k.id, "SELECT " + canary, true);
    // An empty execute_error string marks a kind on which execute mode may write.
    if (*k.execute_error) {
      EXPECT_THAT(ErrorText(executed), HasSubstr(k.execute_error));
      EXPECT_EQ(first(admin, count), 0);
    } else {
      EXPECT_FALSE(executed.error) << ErrorText(executed);
      EXPECT_EQ(first(admin, count), 1);
      // Emptying the table again lets the next kind start from the count of 0 its checks expect.
      ASSERT_FALSE(query(admin, "TRUNCATE " + schema + ".written", true).error);
    }
  }
  EXPECT_FALSE(query(admin, "DROP SCHEMA " + schema + " CASCADE", true).error);
}

TEST_F(PostgresEngineTest, TheStashRestoresWhatWritesReplaced) {
  // The fake clock is handed to both the service and StashCases, so stash times move only when the
  // cases advance it.
  FakeClock clock;
  auto made = Service::New(dir.path(), vault, ServiceOptions{engines.get(), &clock});
  ASSERT_TRUE(made) << made.error().Message();
  auto& s = **made;
  auto saved = Do(s, "save", Conn(pg_.host, true));
  ASSERT_FALSE(saved.error) << ErrorText(saved);
  const std::string id = (*saved.result)["id"].get<std::string>();
  const std::string schema = "stash_" + RandomHex(4);
  // StashCases takes the table's DDL, the prefix that restoring INSERTs must start with, and a
  // second, keyless table for bulk cases. It then runs its writes and restores against them.
  testing::StashCases(
      s, clock, id,
      {.schema = schema,
       .table = schema + ".items",
       // seq takes its old values back only with OVERRIDING SYSTEM VALUE; twice is never written.
       .create = fmt::format(
           "CREATE SCHEMA {0}; CREATE TABLE {0}.items(id int PRIMARY KEY, name text NOT NULL, "
           "data bytea, amount numeric(12,4), at timestamptz, note text, flag boolean, seq int "
           "GENERATED ALWAYS AS IDENTITY, twice int GENERATED ALWAYS AS (id * 2) STORED); "
           "INSERT INTO {0}.items(id, name, data, amount, at, note, flag) VALUES (1, 'one', "
           "decode('00ff275c', 'hex'), 12.5, '2024-01-02T03:04:05.123456Z', 'n1', false), (2, "
           "'two', decode('00ff275c', 'hex'), -3, '2024-02-03 04:05:06+02', NULL, true), (3, "
           "'three', '', 0.25, NULL, 'n3', NULL)",
           schema),
       .insert_columns = R"(("id", "name", "data", "amount", "at", "note", "flag", "seq") )"
                         "OVERRIDING SYSTEM VALUE VALUES (",
       .bulk = schema + ".bulk",
       .create_bulk = fmt::format("CREATE TABLE {}.bulk(n int, label text)", schema)})
      .Run();
}

// Executed SQL keeps its pooled connection, and nothing it leaves on the session reaches the
// next call on that connection: settings, the search path, session locks, temporary tables and
// an open transaction are all gone. Statements that refuse to run inside a transaction run.
TEST_F(PostgresEngineTest, ExecutedSQLLeavesNothingOnItsPooledConnection) {
  auto s = Make();
  ASSERT_TRUE(s);
  auto saved = Do(*s, "save", Conn(pg_.host, true));
  ASSERT_FALSE(saved.error) << ErrorText(saved);
  const std::string id = (*saved.result)["id"].get<std::string>();
  const std::string schema = "executed_" + RandomHex(4);
  // in is sent as the request's schema. An empty string sends an empty schema, as the reads below
  // do, so unqualified names resolve through the session's own search path.
  auto call = [&](const std::string& sql, bool execute, const std::string& in = "") {
    return Do(*s, "query",
              {{"id", id}, {"schema", in}, {"sql", sql}, {"execute", execute}, {"pageSize", 100}});
  };
  // The first cell of a read, as text.
  auto read = [&](const std::string& sql) -> std::string {
    auto out = call("SELECT (" + sql + ")::text", false);
    EXPECT_FALSE(out.error) << sql << ": " << ErrorText(out);
    return out.result ? (*out.result)["rows"][0][0].get<std::string>() : "";
  };
  ASSERT_FALSE(
      call(fmt::format("CREATE SCHEMA {0}; CREATE TABLE {0}.t(n int)", schema), true).error);
  // The backend pid is taken once. Each case compares against it, so every executed statement and
  // read must be served by this same pooled session.
  const std::string pid = read("pg_backend_pid()");
  const std::string search_path = read("current_setting('search_path')");
  // Each case runs executed in execute mode and then reads check without a schema, expecting want.
  // The open transaction must be rolled back, giving count 0. CREATE INDEX CONCURRENTLY and VACUUM
  // refuse to run inside a transaction block, so their success shows that executed SQL is not
  // wrapped in one.
  struct Case {
    std::string executed;
    std::string in;     // the request's schema
    std::string check;  // read afterwards
    std::string want;
  } cases[] = {
      {"SET statement_timeout = '1ms'", "", "current_setting('statement_timeout')", "0"},
      {"SET search_path TO pg_catalog", schema, "current_setting('search_path')", search_path},
      {"SELECT pg_advisory_lock(4343)", "",
       "(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid())",
       "0"},
      {"CREATE TEMP TABLE scratch(n int)", "", "to_regclass('pg_temp.scratch') IS NULL", "true"},
      {"BEGIN; INSERT INTO t VALUES (1)", schema, "(SELECT count(*) FROM " + schema + ".t)", "0"},
      {"CREATE INDEX CONCURRENTLY t_n ON t(n)", schema,
       "to_regclass('" + schema + ".t_n') IS NOT NULL", "true"},
      {"VACUUM t", schema, "true", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executed);
    auto out = call(c.executed, true, c.in);
    EXPECT_FALSE(out.error) << ErrorText(out);
    EXPECT_EQ(read(c.check), c.want);
    EXPECT_EQ(read("pg_backend_pid()"), pid);
  }
  EXPECT_FALSE(call("DROP SCHEMA " + schema + " CASCADE", true).error);
}

// A stash entry of 2,000 rows runs again with the stash on, statement by statement on pooled
// connections, inside the call's deadline; a statement-by-statement run that is stopped says how
// far it got.
TEST_F(PostgresEngineTest, ALongStashRunFinishesAndAStoppedOneSaysHowFarItGot) {
  auto s = Make();
  ASSERT_TRUE(s);
  auto saved = Do(*s, "save", Conn(pg_.host, true));
  ASSERT_FALSE(saved.error) << ErrorText(saved);
  const std::string id = (*saved.result)["id"].get<std::string>();
  ASSERT_FALSE(Do(*s, "editMode", {{"id", id}, {"enabled", true}}).error);
  const std::string schema = "stash_long_" + RandomHex(4);
  auto exec = [&](const std::string& sql, const std::string& request_id = "") {
    OrderedJson payload{{"id", id}, {"sql", sql}, {"execute", true}, {"pageSize", 100}};
    if (!request_id.empty()) payload["requestId"] = request_id;
    return Do(*s, "query", payload);
  };
  // A single count row fits in a page of 1. The count is -1 when the query fails.
  auto count = [&] {
    auto out =
        Do(*s, "query",
           {{"id", id}, {"sql", "SELECT count(*) FROM " + schema + ".bulk"}, {"pageSize", 1}});
    EXPECT_FALSE(out.error) << ErrorText(out);
    return out.result ? (*out.result)["rows"][0][0].get<int64_t>() : -1;
  };
  // n runs from 1 to 2000, so the UPDATE below with WHERE n > 0 touches all 2000 rows and the
  // stash captures each one.
  ASSERT_FALSE(exec(fmt::format("CREATE SCHEMA {0}; CREATE TABLE {0}.bulk(n int, label text); "
                                "CREATE TABLE {0}.locked(n int); INSERT INTO {0}.bulk SELECT n, "
                                "'row ' || n FROM generate_series(1, 2000) n",
                                schema))
                   .error);
  ASSERT_FALSE(Do(*s, "saveSettings", {{"stashEnabled", true}, {"stashMinutes", 5}}).error);

  auto changed = exec("UPDATE " + schema + ".bulk SET label = 'changed' WHERE n > 0");
  ASSERT_FALSE(changed.error) << ErrorText(changed);
  auto entries = Do(*s, "stash", {{"id", id}});
  ASSERT_FALSE(entries.error) << ErrorText(entries);
  ASSERT_EQ(entries.result->size(), 1u);
  EXPECT_EQ((*entries.result)[0]["rows"], 2000);
  // bulk has no key, so restoring re-inserts the 2000 captured rows beside the changed ones. That
  // gives 2000 + 2000 = 4000.
  auto restored = exec((*entries.result)[0]["sql"].get<std::string>());
  ASSERT_FALSE(restored.error) << ErrorText(restored);
  EXPECT_EQ((*restored.result)["affected"], 2000);
  EXPECT_EQ(count(), 4000);

  // The third statement waits for a lock that another session holds until the run is cancelled.
  auto holder = platform::sql::NewPostgresDriver(pg_.Options());
  ASSERT_TRUE(holder);
  platform::sql::DB other(std::move(*holder));
  auto lock = other.Begin(Context::Background());
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->Exec(Context::Background(), "LOCK TABLE " + schema + ".locked"));
  telemetry::Outcome stopped;
  // The run blocks until its third statement is cancelled, so it goes on its own thread while this
  // one watches the server and sends the cancel.
  std::thread run([&] {
    stopped = exec(fmt::format("INSERT INTO {0}.bulk VALUES (1, 'a'); INSERT INTO {0}.bulk VALUES "
                               "(2, 'b'); INSERT INTO {0}.locked VALUES (3)",
                               schema),
                   "long-run");
  });
  // Polls every 10 ms, up to about 10 s, until pg_stat_activity shows an insert into locked
  // waiting on a lock. If none is seen, the cancel is sent anyway and the checks below report it.
  for (int i = 0; i < 1000; ++i) {
    auto waiting = other.Query(Context::Background(),
                               "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                               "'Lock' AND query LIKE 'INSERT INTO %locked%'");
    ValueList row;
    // A failed query or fetch counts as no row seen yet.
    if (waiting && waiting->Next(row).value_or(false) && row[0].AsInt() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The cancel names the same requestId that the run was started with.
  ASSERT_FALSE(Do(*s, "cancel", {{"requestId", "long-run"}}).error);
  run.join();
  EXPECT_THAT(ErrorText(stopped), HasSubstr("statement 3 failed (2 earlier statements completed)"));
  // Rolling back the holder's transaction releases the table lock so later statements can proceed.
  ASSERT_TRUE(lock->Rollback());
  // The two inserts that finished before the cancel stay: 4000 + 2 = 4002.
  EXPECT_EQ(count(), 4002);

  ASSERT_FALSE(Do(*s, "saveSettings", {{"stashEnabled", false}, {"stashMinutes", 5}}).error);
  EXPECT_FALSE(exec("DROP SCHEMA " + schema + " CASCADE").error);
}

// What the stash cannot capture whole is refused or undone on the real server: a database whose
// sessions read backslashes in strings (standard_conforming_strings off, set on a database of
// this test only), and a statement that changes more rows than its WHERE reads (a view whose
// rule rewrites the UPDATE to every row of its table).
TEST_F(PostgresEngineTest, TheStashRefusesWhatItCannotCaptureWhole) {
  auto s = Make();
  ASSERT_TRUE(s);
  auto saved = Do(*s, "save", Conn(pg_.host, true));
  ASSERT_FALSE(saved.error) << ErrorText(saved);
  const std::string id = (*saved.result)["id"].get<std::string>();
  auto run = [&](const std::string& conn, const std::string& sql, bool execute) {
    return Do(*s, "query", {{"id", conn}, {"sql", sql}, {"execute", execute}, {"pageSize", 100}});
  };
  // An ASSERT failure inside this lambda ends only the lambda, and the test goes on.
  auto stash = [&](bool on) {
    auto out = Do(*s, "saveSettings", {{"stashEnabled", on}, {"stashMinutes", 5}});
    ASSERT_FALSE(out.error) << ErrorText(out);
  };
  const std::string suffix = RandomHex(4);
  const std::string db = "stash_scs_" + suffix;
  const std::string schema = "stash_rule_" + suffix;
  ASSERT_FALSE(run(id, "CREATE DATABASE " + db, true).error);
  // The setting is stored on the database, so every new session on it, including the connection
  // saved below, starts with standard_conforming_strings off.
  ASSERT_FALSE(
      run(id, "ALTER DATABASE " + db + " SET standard_conforming_strings = off", true).error);
  // View v shows only ids 1 and 2, but its rule rewrites any UPDATE on it into an UPDATE of every
  // base row, with no WHERE. That lets one statement change more rows than the stash reads through
  // the view.
  ASSERT_FALSE(run(id,
                   fmt::format("CREATE SCHEMA {0}; CREATE TABLE {0}.base(id int PRIMARY KEY, "
                               "name text); INSERT INTO {0}.base VALUES (1, 'a'), (2, 'b'), "
                               "(3, 'c'), (4, 'd'); CREATE VIEW {0}.v AS SELECT * FROM {0}.base "
                               "WHERE id <= 2; CREATE RULE widen AS ON UPDATE TO {0}.v DO INSTEAD "
                               "UPDATE {0}.base SET name = NEW.name",
                               schema),
                   true)
                   .error);
  OrderedJson other = Conn(pg_.host, true);
  other["database"] = db;
  other["name"] = "pg scs";
  auto saved_other = Do(*s, "save", other);
  ASSERT_FALSE(saved_other.error) << ErrorText(saved_other);
  const std::string off_id = (*saved_other.result)["id"].get<std::string>();
  ASSERT_FALSE(run(off_id,
                   "CREATE TABLE items(id int PRIMARY KEY, name text); INSERT INTO items "
                   "VALUES (1, 'one')",
                   true)
                   .error);
  for (const std::string& conn : {id, off_id}) {
    ASSERT_FALSE(Do(*s, "editMode", {{"id", conn}, {"enabled", true}}).error);
  }
  stash(true);
  auto rows = [&](const std::string& conn, const std::string& table) {
    auto out = run(conn, "SELECT * FROM " + table + " ORDER BY id", false);
    EXPECT_FALSE(out.error) << ErrorText(out);
    return out.result ? WriteJson((*out.result)["rows"]) : std::string();
  };

  {
    SCOPED_TRACE("standard_conforming_strings off");
    auto refused = run(off_id, "UPDATE public.items SET name = 'x' WHERE id = 1", true);
    EXPECT_THAT(ErrorText(refused),
                HasSubstr("stash cannot validate SQL while standard_conforming_strings is off; "
                          "use grid edits or disable stash in Settings"));
    EXPECT_EQ(rows(off_id, "items"), R"([[1,"one"]])");
    // Nothing was filed for the refused statement.
    auto stashed = Do(*s, "stash", {{"id", off_id}});
    ASSERT_FALSE(stashed.error);
    EXPECT_EQ(stashed.result->size(), 0u);
  }
  {
    SCOPED_TRACE("more rows changed than captured");
    const std::string before = rows(id, schema + ".base");
    // WHERE id >= 1 reads the view's two rows. The rule updates all four base rows, hence
    // "affected 4 rows but only 2 were captured".
    auto refused = run(id, "UPDATE " + schema + ".v SET name = 'x' WHERE id >= 1", true);
    EXPECT_THAT(ErrorText(refused),
                HasSubstr("stash: the statement affected 4 rows but only 2 were captured; "
                          "rolled back"));
    EXPECT_EQ(rows(id, schema + ".base"), before);
    auto stashed = Do(*s, "stash", {{"id", id}});
    ASSERT_FALSE(stashed.error);
    // Whatever entries exist, none may be marked committed for the rolled-back statement.
    for (const auto& entry : *stashed.result) EXPECT_NE(entry["status"], "committed");
  }
  stash(false);
  EXPECT_FALSE(run(id, "DROP SCHEMA " + schema + " CASCADE", true).error);
  EXPECT_FALSE(Do(*s, "delete", {{"id", off_id}}).error);
  // WITH (FORCE) ends sessions still connected to db, so the drop does not wait on one left open.
  EXPECT_FALSE(run(id, "DROP DATABASE " + db + " WITH (FORCE)", true).error);
}

TEST_F(PostgresEngineTest, FarDatesShowAsPsqlShowsThemAndTheirRowsStayEditable) {
  // psql and the session's connections show zoned times in one zone.
  ScopedEnv zone("PGTZ", "UTC");
  auto s = Make();
  ASSERT_TRUE(s);
  auto saved = s->Save(Context::Background(), PgConnection(pg_));
  ASSERT_TRUE(saved) << saved.error().Message();
  const std::string schema = "far_" + RandomHex(4);
  // -X skips the user's psqlrc and -q quiets notices. -At prints unaligned rows without headers,
  // values joined by '|'. ON_ERROR_STOP makes a failing statement end the run.
  const std::string psql =
      "PGPASSWORD='" + pg_.password + "' PGSSLMODE=require psql -X -q -At -v ON_ERROR_STOP=1 -h " +
      pg_.host + " -p " + std::to_string(pg_.port) + " -U " + pg_.user + " -d " + pg_.database;
  RunCommand(psql + " -c 'CREATE SCHEMA " + schema + "'");
  testing::RunFarTimeCases(*s, saved->id, "postgres", schema, [&](const std::string& sql) {
    std::string out = RunCommand(psql + " -c '" + sql + "'");
    // The trailing newline psql prints is dropped, so callers compare just the value text.
    if (out.ends_with('\n')) out.pop_back();
    return out;
  });
  RunCommand(psql + " -c 'DROP SCHEMA " + schema + " CASCADE'");
}

// Export jobs over the real PostgreSQL engine: the SQL script runs again through psql and gives
// back the same rows (numeric NaN, which the client reads as text, included); JSON and CSV keep
// numeric text exactly; non-finite floats fail the formats that cannot hold them.
class PostgresExportTest : public PostgresEngineTest {
 public:
  // When the base setup skipped or failed, service stays null and TearDown does nothing.
  void SetUp() override {
    PostgresEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    service = Make();
    ASSERT_TRUE(service);
    auto saved = service->Save(Context::Background(), PgConnection(pg_));
    ASSERT_TRUE(saved) << saved.error().Message();
    id = saved->id;
    // The schema name carries the process id, and the leading DROP IF EXISTS clears a schema left
    // under that same name.
    schema = "export_" + std::to_string(::getpid());
    Psql("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema + ";");
    // Three rows of edge values. Row 1 holds 9007199254740993, which is 2^53 + 1 and cannot be
    // held exactly by a double, plus a 40-digit numeric and a jsonb integer beyond 64 bits. Row 2
    // holds numeric NaN and -2.5e300. Row 3 holds 5e-324, the smallest positive double. twice is
    // computed by the server as (big % 1000) * 2.
    Psql("CREATE TABLE " + schema +
         ".t (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, n numeric(40,20), nn numeric, "
         "big bigint, f float8, b bytea, s text, ts timestamptz, j jsonb, "
         "twice bigint GENERATED ALWAYS AS ((big % 1000) * 2) STORED);"
         "INSERT INTO " +
         schema +
         ".t (n, nn, big, f, b, s, ts, j) VALUES "
         "(12345678901234567890.12345678901234567890, -0.5, 9007199254740993, 0.1, "
         "'\\x00ff27'::bytea, E'it''s\\nsecond line', '2024-01-31 12:30:00.123456+00', "
         "'{\"n\": 12345678901234567890123}'),"
         "(NULL, 'NaN', -1, -2.5e300, NULL, NULL, NULL, NULL),"
         "(0, 1e-20, 3, 5e-324, '', '', '1999-12-31 23:59:59+00', '[]');");
  }
  // The schema is dropped while the service is still open, and then the service is closed.
  void TearDown() override {
    if (service) {
      if (!schema.empty()) Psql("DROP SCHEMA IF EXISTS " + schema + " CASCADE;");
      service->Close();
    }
  }
  // Runs a script through psql; gives its unaligned output.
  std::string Psql(const std::string& script) {
    dir.Write("script.sql", script);
    return RunCommand("PGPASSWORD='" + pg_.password +
                      "' PGSSLMODE=require psql -X -q -At -v ON_ERROR_STOP=1 -h " + pg_.host +
                      " -p " + std::to_string(pg_.port) + " -U " + pg_.user + " -d " +
                      pg_.database + " -f " + dir.Join("script.sql"));
  }
  // Every column as psql prints it, with bytea as hex, in id order. Comparing this text before and
  // after a replay compares every value.
  std::string Rows() {
    return Psql("SELECT id, n, nn, big, f, encode(b, 'hex'), s, ts, j::text, twice FROM " + schema +
                ".t ORDER BY id;");
  }
  // A table export of schema.t in the given format. Callers set the data and structure flags, or
  // clear table and supply sql.
  ExportRequest Req(std::string format) {
    ExportRequest r;
    r.req.id = id;
    r.req.schema = schema;
    r.req.table = "t";
    r.format = std::move(format);
    return r;
  }

  std::unique_ptr<Service> service;
  std::string id, schema;
};

TEST_F(PostgresExportTest, SqlScriptRunsAgainThroughPsqlToTheSameRows) {
  const std::string before = Rows();
  ExportRequest r = Req("sql");
  // With drop, structure and data all set, the script removes the table, recreates it and inserts
  // the rows, so replaying it stands on its own.
  r.drop = r.structure = r.data = true;
  auto job = RunExport(*service, r);
  ASSERT_EQ(job.state, "completed") << job.error;
  EXPECT_EQ(job.rows, 3);
  const std::string script = SavedExport(*service, job.id);
  // Identity and generated values are left to the server.
  EXPECT_THAT(script, Not(HasSubstr("\"twice\") OVERRIDING")));
  EXPECT_THAT(script, HasSubstr("decode('00ff27','hex')"));
  Psql(script);
  // The text matches, ids included, so the recreated table numbered the rows 1 to 3 again and the
  // server recomputed twice.
  EXPECT_EQ(Rows(), before);
  // Checks that the baseline itself carries the full-precision values, so the equality above is
  // not made over truncated text.
  EXPECT_THAT(before, HasSubstr("12345678901234567890.12345678901234567890|-0.5|9007199254740993"));
}

TEST_F(PostgresExportTest, JsonAndCsvKeepNumberText) {
  auto json = RunExport(*service, Req("json"));
  ASSERT_EQ(json.state, "completed") << json.error;
  const std::string text = SavedExport(*service, json.id);
  for (const char* part : {"12345678901234567890.12345678901234567890", "9007199254740993",
                           "-2.5e+300", "5e-324", "12345678901234567890123"}) {
    EXPECT_THAT(text, HasSubstr(part)) << text;
  }
  dir.Write("out.json", text);
  // A real reader takes the file and finds three rows.
  EXPECT_EQ(RunCommand("/usr/bin/python3 -c 'import json,sys; "
                       "print(len(json.load(open(sys.argv[1]))))' " +
                       dir.Join("out.json")),
            "3\n");

  auto csv = RunExport(*service, Req("csv"));
  ASSERT_EQ(csv.state, "completed") << csv.error;
  dir.Write("out.csv", SavedExport(*service, csv.id));
  // Row 0 is the header. In row 1, columns 1, 3 and 7 are n, big and ts. errors="replace" lets the
  // bytea bytes through the text decoder.
  EXPECT_EQ(RunCommand("/usr/bin/python3 -c 'import csv,sys; r=list(csv.reader(open(sys.argv[1], "
                       "newline=\"\", errors=\"replace\"))); print(r[1][1], r[1][3], r[1][7])' " +
                       dir.Join("out.csv")),
            "12345678901234567890.12345678901234567890 9007199254740993 "
            "2024-01-31T12:30:00.123456Z\n");
}

// Values that the formats cannot carry fail the job, which leaves no file behind.
// Saving the connection ends its running export only when the save changes what the session
// uses: a new name or colour leaves the export running to its end, another host, database or
// read-only flag ends it. A stopped export says in words what stopped it, and a user's cancel is
// no fault to report.
TEST_F(PostgresExportTest, ARunningExportEndsOnlyForACauseItNames) {
  const std::string resaved =
      "stopped: the connection was saved with new settings, which closed "
      "its session";
  // Makes a case action that edits the first listed connection and saves it. The job id it is
  // handed is not used.
  auto saved = [&](std::function<void(driver::Connection&)> edit) {
    return [this, edit](const std::string&) {
      auto conn = service->Connections().at(0);
      edit(conn);
      ASSERT_TRUE(service->Save(Context::Background(), conn));
    };
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& job)> act;
    std::string state, error;
  };
  // Edits persist, so later cases run on the connection as earlier ones left it, for example on
  // template1 with read-only flipped. The export's SQL names no table, so it runs there too.
  const Case cases[] = {
      {"colour", saved([](auto& c) { c.color = "#123456"; }), "completed", ""},
      {"name", saved([](auto& c) { c.name = "renamed"; }), "completed", ""},
      {"host", saved([](auto& c) { c.host = c.host == "localhost" ? "127.0.0.1" : "localhost"; }),
       "failed", resaved},
      {"read-only", saved([](auto& c) { c.read_only = !c.read_only; }), "failed", resaved},
      {"database", saved([](auto& c) { c.database = "template1"; }), "failed", resaved},
      {"cancelExport",
       [&](const std::string& job) {
         service->Call(Context::Background(), "cancelExport",
                       OrderedJson{{"requestId", job}}.dump());
       },
       "failed", "the export was cancelled"},
      {"cancelProcess",
       [&](const std::string& job) {
         auto out =
             service->Call(Context::Background(), "cancelProcess",
                           OrderedJson{{"id", id}, {"scope", "app"}, {"requestId", job}}.dump());
         EXPECT_FALSE(out.error) << ErrorText(out);
       },
       "failed", "the export was cancelled"},
  };
  // The random alias lets the process listing pick out this export's own statement and no other.
  const std::string marker = "slept_" + RandomHex(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportRequest r = Req("csv");
    r.req.table.clear();
    // pg_sleep(5) keeps the statement running on the server for five seconds, which is the window
    // in which each action must land.
    r.req.sql = "SELECT pg_sleep(5) AS " + marker;
    auto started = service->StartExport(r);
    ASSERT_TRUE(started) << started.error().Message();
    // Acted on while the export's statement sleeps on the server, as the server lists it.
    auto sleeping = [&] {
      driver::Request req;
      req.id = id;
      req.scope = "database";
      auto listed = service->Processes(Context::Background(), req);
      if (!listed) return false;
      return std::any_of(listed->begin(), listed->end(), [&](const driver::Process& p) {
        return p.query.find(marker) != std::string::npos && p.state == "active";
      });
    };
    // Waits up to 3000 × 10 ms, about 30 s, for the statement to show as active.
    for (int i = 0; i < 3000 && !sleeping(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(sleeping());
    c.act(started->id);
    auto job = WaitExport(*service, started->id);
    EXPECT_EQ(job.state, c.state);
    EXPECT_EQ(job.error, c.error);
    // The expected error is the only report: neither a save nor a cancel may surface as an
    // exception.
    EXPECT_FALSE(job.exception);
  }
}

TEST_F(PostgresExportTest, NonFiniteValuesFailTheFormatsThatCannotHoldThem) {
  struct Case {
    std::string insert, format, message;
  } cases[] = {
      {"(f) VALUES ('NaN')", "json", "json: unsupported value: NaN"},
      {"(f) VALUES ('Infinity')", "sql", "non-finite number cannot be exported as portable SQL"},
      {"(f) VALUES ('NaN')", "xlsx", "Excel does not support non-finite numbers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insert + " as " + c.format);
    // Only f is given, so the single remaining row is null in every other column that has no
    // default.
    Psql("DELETE FROM " + schema + ".t; INSERT INTO " + schema + ".t " + c.insert + ";");
    ExportRequest r = Req(c.format);
    r.data = true;
    auto job = RunExport(*service, r);
    EXPECT_EQ(job.state, "failed");
    EXPECT_THAT(job.error, HasSubstr(c.message));
    // Export files start with "export-" in the service folder. Finding none shows the failed job
    // removed its partial output.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("export-")) << e.path();
    }
  }
}

TEST_F(PostgresExportTest, HostileValuesSurviveBrowseEditsExportsAndTheStash) {
  auto psql = [&](const std::string& script) {
    // Adds a closing semicolon to the script when it lacks one, then splits psql's output into
    // rows on '|'.
    return SplitCliRows(Psql(script + (script.ends_with(";") ? "" : ";")), '|');
  };
  // prefix qualifies table names with the test schema. replay runs the exported script and reads
  // the result back with sql.
  RunHostileValues(*service, {.engine = "postgres",
                              .id = id,
                              .schema = schema,
                              .prefix = schema + ".",
                              .cli = psql,
                              .replay =
                                  [&](const std::string& script, const std::string& sql) {
                                    Psql(script);
                                    return psql(sql);
                                  },
                              .run = [&](const std::string& script) { Psql(script); }});
}

}  // namespace
}  // namespace tessary::database

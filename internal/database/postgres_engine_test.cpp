// The service over the real PostgreSQL engine and the test server: saved connections with their
// password in the vault, reuse of a saved password only for the same server and user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/ids.h"
#include "internal/database/stash_engine_test.h"
#include "internal/database/testing_test.h"
#include "internal/drivers/postgres/postgres.h"
#include "internal/platform/sql/postgres_test_util.h"

namespace tessary::database {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

class PostgresEngineTest : public ServiceTest {
 public:
  void SetUp() override {
    ServiceTest::SetUp();
    auto pg = platform::sql::PgTestServer::FromEnv();
    if (!pg) {
      if (std::getenv("CI")) FAIL() << "the PostgreSQL test server is not running";
      GTEST_SKIP() << "start tests/servers/postgres.sh and export its variables";
    }
    pg_ = *pg;
    engines = std::make_unique<driver::Registry>();
    engines->Register(drivers::postgres::MakeSpec());
  }
  OrderedJson Conn(const std::string& host, bool with_password) const {
    OrderedJson c{{"name", "pg"},     {"driver", "postgres"},     {"host", host},
                  {"port", pg_.port}, {"database", pg_.database}, {"username", pg_.user},
                  {"ssl", "require"}};
    if (with_password) c["password"] = pg_.password;
    return c;
  }
  telemetry::Outcome Do(Service& s, std::string_view method, const OrderedJson& payload) {
    return s.Call(Context::Background(), method, WriteJson(payload));
  }

  platform::sql::PgTestServer pg_;
};

TEST_F(PostgresEngineTest, SavedPasswordLivesInTheVaultAndServesOnlyItsOwnServer) {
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
  same["id"] = id;
  auto tested = Do(*s, "test", same);
  EXPECT_FALSE(tested.error) << ErrorText(tested);

  // Another host with the same id must not be sent the saved password.
  OrderedJson moved = Conn(pg_.host == "localhost" ? "127.0.0.1" : "localhost", false);
  moved["id"] = id;
  auto refused = Do(*s, "test", moved);
  EXPECT_TRUE(refused.error) << "a saved password was sent to another host";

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
  EXPECT_EQ(vault->Entries().count(id), 0u);
}

// Read mode changes nothing whatever the SQL text calls, on every kind of connection, and leaves
// nothing behind on the pooled connections; execute mode keeps its own rules.
TEST_F(PostgresEngineTest, ReadModeChangesNothingAndLeavesThePoolClean) {
  auto s = Make();
  ASSERT_TRUE(s);
  auto save = [&](OrderedJson conn) {
    auto saved = Do(*s, "save", conn);
    EXPECT_FALSE(saved.error) << ErrorText(saved);
    return saved.result ? (*saved.result)["id"].get<std::string>() : "";
  };
  auto query = [&](const std::string& id, const std::string& sql, bool execute = false) {
    return Do(*s, "query",
              OrderedJson{{"id", id}, {"sql", sql}, {"execute", execute}, {"pageSize", 100}});
  };
  auto first = [&](const std::string& id, const std::string& sql) -> OrderedJson {
    auto out = query(id, sql);
    EXPECT_FALSE(out.error) << sql << ": " << ErrorText(out);
    return out.result ? (*out.result)["rows"][0][0] : OrderedJson();
  };

  const std::string admin = save(Conn(pg_.host, true));
  const std::string schema = "canary_" + RandomHex(4);
  const std::string canary = schema + ".canary_write()";
  auto setup = query(admin,
                     "CREATE SCHEMA " + schema + "; CREATE TABLE " + schema +
                         ".written(n int); CREATE SEQUENCE " + schema + ".s; CREATE FUNCTION " +
                         canary + " RETURNS int LANGUAGE sql AS " + "'INSERT INTO " + schema +
                         ".written VALUES (1) RETURNING n'",
                     true);
  ASSERT_FALSE(setup.error) << ErrorText(setup);
  const std::string count = "SELECT count(*) FROM " + schema + ".written";
  const std::string sequence = "SELECT last_value FROM " + schema + ".s";

  OrderedJson read_only = Conn(pg_.host, true);
  read_only["name"] = "pg read-only";
  read_only["readOnly"] = true;
  OrderedJson locked = Conn(pg_.host, true);
  locked["name"] = "pg production";
  locked["environment"] = "production";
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
    EXPECT_EQ(first(k.id, "SELECT pg_advisory_lock(4242)::text"), "");
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(first(k.id, "SELECT current_setting('statement_timeout')"), "0");
      EXPECT_EQ(first(k.id, "SELECT pg_sleep(0.01)::text"), "");
    }
    EXPECT_EQ(first(admin, "SELECT pg_try_advisory_lock(4242)"), true);
    EXPECT_EQ(first(k.id, count), 0);
    EXPECT_EQ(first(k.id, sequence), 1);

    // Execute mode is what it was: it writes where writing is allowed, and is refused elsewhere.
    auto executed = query(k.id, "SELECT " + canary, true);
    if (*k.execute_error) {
      EXPECT_THAT(ErrorText(executed), HasSubstr(k.execute_error));
      EXPECT_EQ(first(admin, count), 0);
    } else {
      EXPECT_FALSE(executed.error) << ErrorText(executed);
      EXPECT_EQ(first(admin, count), 1);
      ASSERT_FALSE(query(admin, "TRUNCATE " + schema + ".written", true).error);
    }
  }
  EXPECT_FALSE(query(admin, "DROP SCHEMA " + schema + " CASCADE", true).error);
}

TEST_F(PostgresEngineTest, TheStashRestoresWhatWritesReplaced) {
  FakeClock clock;
  auto made = Service::New(dir.path(), vault, ServiceOptions{engines.get(), &clock});
  ASSERT_TRUE(made) << made.error().Message();
  auto& s = **made;
  auto saved = Do(s, "save", Conn(pg_.host, true));
  ASSERT_FALSE(saved.error) << ErrorText(saved);
  const std::string id = (*saved.result)["id"].get<std::string>();
  const std::string schema = "stash_" + RandomHex(4);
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

}  // namespace
}  // namespace tessary::database

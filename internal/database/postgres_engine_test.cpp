// The service over the real PostgreSQL engine and the test server: saved connections with their
// password in the vault, reuse of a saved password only for the same server and user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/ids.h"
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
    OrderedJson c{{"name", "pg"},          {"driver", "postgres"}, {"host", host},
                  {"port", pg_.port},      {"database", pg_.database},
                  {"username", pg_.user},  {"ssl", "require"}};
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

}  // namespace
}  // namespace tessary::database

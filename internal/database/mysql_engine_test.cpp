// The service over the real MySQL engine and the MariaDB test server.
#include <gtest/gtest.h>

#include "internal/base/ids.h"
#include "internal/database/hostile_values_test.h"
#include "internal/database/stash_engine_test.h"
#include "internal/database/testing_test.h"
#include "internal/drivers/mysql/mysql.h"
#include "internal/platform/sql/mysql_test_util.h"

namespace tessary::database {
namespace {

using namespace testing;

class MysqlEngineTest : public ServiceTest {
 public:
  void SetUp() override {
    ServiceTest::SetUp();
    auto server = platform::sql::MysqlTestServer::FromEnv();
    if (!server) {
      if (std::getenv("CI")) FAIL() << "the MariaDB test server is not running";
      GTEST_SKIP() << "start tests/servers/mariadb.sh and export its variables";
    }
    server_ = *server;
    engines = std::make_unique<driver::Registry>();
    engines->Register(drivers::mysql::MakeSpec());
  }

  platform::sql::MysqlTestServer server_;
  FakeClock clock;
};

TEST_F(MysqlEngineTest, TheStashRestoresWhatWritesReplaced) {
  auto made = Service::New(dir.path(), vault, ServiceOptions{engines.get(), &clock});
  ASSERT_TRUE(made) << made.error().Message();
  auto& s = **made;
  OrderedJson conn{{"name", "maria"},
                   {"driver", "mysql"},
                   {"host", server_.host},
                   {"port", server_.plain_port},
                   {"database", server_.database},
                   {"username", server_.user},
                   {"password", server_.password}};
  auto saved = s.Call(Context::Background(), "save", WriteJson(conn));
  ASSERT_FALSE(saved.error) << ErrorText(saved);
  const std::string id = (*saved.result)["id"].get<std::string>();
  const std::string suffix = RandomHex(4);
  const std::string items = "items_" + suffix;
  testing::StashCases(
      s, clock, id,
      {.schema = server_.database,
       .table = items,
       .create = fmt::format(
           "CREATE TABLE {0}(id INT PRIMARY KEY, name VARCHAR(50) NOT NULL, data VARBINARY(20), "
           "amount DECIMAL(12,4), at DATETIME(6), note TEXT, flag TINYINT(1), twice INT AS (id "
           "* 2) STORED); INSERT INTO {0}(id, name, data, amount, at, note, flag) VALUES (1, "
           "'one', X'00ff275c', 12.5, '2024-01-02 03:04:05.123456', 'n1', 0), (2, 'two', "
           "X'00ff275c', -3, '2024-02-03 04:05:06', NULL, 1), (3, 'three', X'', 0.25, NULL, "
           "'n3', NULL)",
           items),
       .insert_columns = "(`id`, `name`, `data`, `amount`, `at`, `note`, `flag`) VALUES (",
       .bulk = "bulk_" + suffix,
       .create_bulk = fmt::format("CREATE TABLE bulk_{}(n INT, label TEXT)", suffix)})
      .Run();
}

// The export replays with the mariadb client, without --binary-mode, into another database; the
// source table stays as it was.
TEST_F(MysqlEngineTest, HostileValuesSurviveBrowseEditsExportsAndTheStash) {
  auto made = Service::New(dir.path(), vault, ServiceOptions{engines.get(), &clock});
  ASSERT_TRUE(made) << made.error().Message();
  auto& s = **made;
  const std::string source = "hostile_" + RandomHex(4), other = source + "_copy";
  auto mariadb = [&](const std::string& database, const std::string& script) {
    dir.Write("cli.sql", script);
    return RunCommand("MYSQL_PWD='" + server_.password +
                      "' mariadb --skip-ssl --default-character-set=utf8mb4 -N -B -h " +
                      server_.host + " -P " + std::to_string(server_.plain_port) + " -u " +
                      server_.user + " " + database + " < '" + dir.Join("cli.sql") + "'");
  };
  mariadb(server_.database, "CREATE DATABASE " + source +
                                " CHARACTER SET utf8mb4; CREATE DATABASE " + other +
                                " CHARACTER SET utf8mb4");
  OrderedJson conn{{"name", "maria"},
                   {"driver", "mysql"},
                   {"host", server_.host},
                   {"port", server_.plain_port},
                   {"database", source},
                   {"username", server_.user},
                   {"password", server_.password}};
  auto saved = s.Call(Context::Background(), "save", WriteJson(conn));
  ASSERT_FALSE(saved.error) << ErrorText(saved);
  RunHostileValues(
      s, {.engine = "mysql",
          .id = (*saved.result)["id"].get<std::string>(),
          .schema = source,
          .cli = [&](const std::string& sql) { return SplitCliRows(mariadb(source, sql), '\t'); },
          .replay =
              [&](const std::string& script, const std::string& sql) {
                mariadb(other, script);
                return SplitCliRows(mariadb(other, sql), '\t');
              }});
  mariadb(server_.database, "DROP DATABASE " + source + "; DROP DATABASE " + other);
}

}  // namespace
}  // namespace tessary::database

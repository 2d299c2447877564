// The service over the real MySQL engine and the MariaDB test server, and saved connections with
// their secrets in the real keyring opened against it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/base64.h"
#include "internal/base/ids.h"
#include "internal/database/archive.h"
#include "internal/database/far_times_engine_test.h"
#include "internal/database/hostile_values_test.h"
#include "internal/database/stash_engine_test.h"
#include "internal/database/testing_test.h"
#include "internal/drivers/mysql/mysql.h"
#include "internal/platform/sql/mysql_test_util.h"

namespace tessary::database {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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

  // The saved-connection record for the test server on port, in database.
  driver::Connection Maria(int port, const std::string& database) const {
    driver::Connection c;
    c.name = "maria";
    c.driver = "mysql";
    c.host = server_.host;
    c.port = port;
    c.username = server_.user;
    c.password = server_.password;
    c.database = database;
    return c;
  }

  // Runs script with the mariadb client on the plain server (in database, when given) and gives
  // what it prints.
  std::string Mariadb(const std::string& database, const std::string& script,
                      const std::string& charset = "utf8mb4") {
    dir.Write("cli.sql", script);
    return RunCommand("MYSQL_PWD='" + server_.password +
                      "' mariadb --skip-ssl --default-character-set=" + charset + " -N -B -h " +
                      server_.host + " -P " + std::to_string(server_.plain_port) + " -u " +
                      server_.user + " " + database + " < '" + dir.Join("cli.sql") + "'");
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

// A server error that ends a result after its first rows, and a connection lost half-way, reach
// the user in the server's words on every path that reads rows.
TEST_F(MysqlEngineTest, ErrorsAfterTheFirstRowsReachTheUserInTheServersWords) {
  auto made = Service::New(dir.path(), vault, ServiceOptions{engines.get(), &clock});
  ASSERT_TRUE(made) << made.error().Message();
  auto& s = **made;
  auto saved = s.Save(Context::Background(), Maria(server_.plain_port, server_.database));
  ASSERT_TRUE(saved) << saved.error().Message();
  const std::string id = saved->id;
  auto call = [&](std::string_view method, const OrderedJson& payload) {
    return s.Call(Context::Background(), method, WriteJson(payload));
  };
  using Path = std::function<std::string(const std::string& sql)>;
  const std::pair<const char*, Path> paths[] = {
      {"query page",
       [&](const std::string& sql) {
         return ErrorText(call("query", {{"id", id}, {"sql", sql}, {"pageSize", 100}}));
       }},
      {"query stream",
       [&](const std::string& sql) -> std::string {
         auto started =
             call("query", {{"id", id}, {"sql", sql}, {"pageSize", 100}, {"stream", true}});
         if (started.error) return ErrorText(started);
         const std::string stream = (*started.result)["queryStream"].get<std::string>();
         for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
              SteadyClock::now() < until;) {
           auto polled = call("queryStream", {{"requestId", stream}});
           if (polled.error) return ErrorText(polled);
           OrderedJson j = *ParseJson(WriteJson(*polled.result));
           if (j["done"].get<bool>()) return j.value("error", "");
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         return "the stream did not end";
       }},
      {"export",
       [&](const std::string& sql) {
         ExportRequest r;
         r.req.id = id;
         r.req.sql = sql;
         r.format = "csv";
         return RunExport(s, r).error;
       }},
  };
  const std::string subquery =
      "SELECT seq, (SELECT 1 UNION SELECT 2 FROM DUAL WHERE seq = 9) AS x FROM seq_1_to_20";
  for (const auto& [name, run] : paths) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(subquery), "Error 1242 (21000): Subquery returns more than 1 row");
  }

  // The stash's capture of the rows an UPDATE replaces meets a row that another transaction
  // holds after reading the first ones, and the user's statement time limit ends it.
  const std::string suffix = RandomHex(4);
  const std::string user = "limited_" + suffix, table = "held_" + suffix;
  Mariadb(server_.database,
          fmt::format("CREATE USER '{0}'@'127.0.0.1' IDENTIFIED BY '{1}' WITH "
                      "MAX_STATEMENT_TIME 1; GRANT ALL ON {2}.* TO '{0}'@'127.0.0.1'; "
                      "CREATE TABLE {3} (id INT PRIMARY KEY, n INT) ENGINE=InnoDB; "
                      "INSERT INTO {3} SELECT seq, 1 FROM seq_1_to_20",
                      user, server_.password, server_.database, table));
  auto limited = Maria(server_.plain_port, server_.database);
  limited.username = user;
  auto limited_saved = s.Save(Context::Background(), limited);
  ASSERT_TRUE(limited_saved) << limited_saved.error().Message();
  ASSERT_FALSE(call("saveSettings", {{"stashEnabled", true}, {"stashMinutes", 15}}).error);
  {
    auto options = server_.Options();
    options.port = server_.plain_port;
    auto holder = platform::sql::NewMysqlDriver(options);
    ASSERT_TRUE(holder) << holder.error().Message();
    platform::sql::DB db(std::move(*holder), {.max_open = 1});
    auto tx = db.Begin(Context::Background());
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Exec(Context::Background(), "SELECT * FROM " + server_.database + "." + table +
                                                    " WHERE id = 9 FOR UPDATE"));
    auto out = call("query", {{"id", limited_saved->id},
                              {"schema", server_.database},
                              {"sql", "UPDATE " + table + " SET n = 2 WHERE n = 1"},
                              {"pageSize", 100},
                              {"execute", true}});
    EXPECT_EQ(ErrorText(out),
              "statement 1 failed (0 earlier statements completed): Error 1969 (70100): Query "
              "execution was interrupted (max_statement_time exceeded)");
  }
  Mariadb(server_.database, fmt::format("DROP TABLE {}; DROP USER '{}'@'127.0.0.1'", table, user));
}

// The secret stored for a key, as the Secret Service's own client finds it ("" for none).
std::string Lookup(const std::string& key) {
  std::string out;
  FILE* p = ::popen(("secret-tool lookup service Tessary username '" + key + "'").c_str(), "r");
  if (!p) return out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The same with the real keyring (the test D-Bus session) as the secret store.
class KeyringConnectionsTest : public MysqlEngineTest {
 protected:
  void SetUp() override {
    MysqlEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::getenv("TESSARY_TEST_KEYRING") == nullptr) {
      if (std::getenv("CI")) FAIL() << "the test keyring session is missing";
      GTEST_SKIP() << "no test keyring: start tests/servers/keyring.sh";
    }
  }
  void TearDown() override {
    for (const auto& id : ids_) {
      for (const char* suffix : {"", ":ssh", ":keypass", ":s3-backup"}) {
        (void)Keychain().Delete(Context::Background(), id + suffix);
      }
    }
  }
  std::unique_ptr<Service> Start(std::shared_ptr<Vault> store) {
    auto s = Service::New(dir.path(), std::move(store), ServiceOptions{engines.get()});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  driver::Connection Maria() const {
    driver::Connection c = MysqlEngineTest::Maria(server_.port, server_.database);
    c.ssl = "disable";
    return c;
  }
  std::string Saved(Service& s, driver::Connection c) {
    auto saved = s.Save(Context::Background(), std::move(c));
    EXPECT_TRUE(saved) << saved.error().Message();
    if (!saved) return "";
    ids_.push_back(saved->id);
    return saved->id;
  }

  std::vector<std::string> ids_;
};

// An edit that does not type the password again keeps it: the flag, the keyring entry, and the
// session that the edited connection opens.
TEST_F(KeyringConnectionsTest, EditsWithoutThePasswordKeepItSaved) {
  auto s = Start(std::make_shared<Keychain>());
  ASSERT_TRUE(s);
  auto first = Maria();
  first.ssh = {.host = "bastion", .port = 22, .username = "u", .password = "ssh-pw"};
  const std::string id = Saved(*s, first);
  ASSERT_FALSE(id.empty());

  struct Case {
    const char* name;
    std::function<void(driver::Connection&)> edit;
    std::string error;  // what opening the edited connection answers ("" when it opens)
  };
  // The server was sent a password for the other user.
  const std::string denied = "(using password: YES)";
  const Case cases[] = {
      {"other server", [&](auto& c) { c.port = server_.plain_port; }, ""},
      {"port back", [&](auto& c) { c.port = server_.port; }, ""},
      {"other user", [](auto& c) { c.username = "nobody"; }, denied},
      {"user back", [&](auto& c) { c.username = server_.user; }, ""},
      {"host by name", [](auto& c) { c.host = "localhost"; }, ""},
      {"ssh server", [](auto& c) { c.ssh.host = "bastion2"; }, ""},
      {"ssh user", [](auto& c) { c.ssh.username = "v"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = s->Connections();
    ASSERT_EQ(listed.size(), 1u);
    auto edit = listed[0];
    c.edit(edit);
    // The page sends no password and may send no flags.
    edit.saved_password = edit.ssh.saved_password = false;
    auto saved = s->Save(Context::Background(), edit);
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_TRUE(saved->saved_password);
    EXPECT_TRUE(saved->ssh.saved_password);
    EXPECT_EQ(Lookup(id), server_.password);
    EXPECT_EQ(Lookup(id + ":ssh"), "ssh-pw");

    auto opened = s->Call(Context::Background(), "schemas", WriteJson(OrderedJson{{"id", id}}));
    if (c.error.empty()) {
      EXPECT_FALSE(opened.error) << ErrorText(opened);
    } else {
      EXPECT_THAT(ErrorText(opened), HasSubstr(c.error));
    }
    // A test of the edited connection as the page sends it reads the password too.
    auto tested = s->Test(Context::Background(), edit);
    if (c.error.empty()) {
      EXPECT_TRUE(tested) << tested.error().Message();
    } else {
      EXPECT_THAT(tested.error().Message(), HasSubstr(c.error));
    }
  }
  // The saved flags outlive the service.
  s.reset();
  auto again = Start(std::make_shared<Keychain>());
  ASSERT_TRUE(again);
  auto opened = again->Call(Context::Background(), "schemas", WriteJson(OrderedJson{{"id", id}}));
  EXPECT_FALSE(opened.error) << ErrorText(opened);
}

// Deletes with the Secret Service out of reach, in a process that never reached it (a process
// keeps its bus connection); exits 0 when the delete failed and kept the connection.
[[noreturn]] void DeleteWithoutTheKeyring(const std::string& folder, const std::string& id,
                                          const driver::Registry& engines) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessary-bus", 1);
  bool ok = false;
  {
    auto s = Service::New(folder, std::make_shared<Keychain>(std::chrono::seconds(5)),
                          ServiceOptions{&engines});
    if (s) {
      auto deleted =
          (*s)->Call(Context::Background(), "delete", WriteJson(OrderedJson{{"id", id}}));
      auto listed = (*s)->Connections();
      std::fprintf(stderr, "delete answered: %s\n", ErrorText(deleted).c_str());
      ok = ErrorText(deleted).starts_with("OS keychain: ") && listed.size() == 1 &&
           listed[0].id == id;
    }
  }
  std::exit(ok ? 0 : 1);
}

// With the keyring out of reach, deleting fails at once and keeps the connection, in the list and
// in the file, and its secrets; once the keyring answers again, deleting removes both.
TEST_F(KeyringConnectionsTest, DeleteWithTheKeyringUnreachableKeepsTheConnection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The out-of-reach part runs in a fresh run of this test, which is handed the folder and id.
  constexpr char kHanded[] = "TESSARY_TEST_DELETE_HANDED";
  if (const char* handed = std::getenv(kHanded)) {
    std::string text = handed;
    auto cut = text.find('\n');
    DeleteWithoutTheKeyring(text.substr(0, cut), text.substr(cut + 1), *engines);
  }
  std::string id;
  {
    auto s = Start(std::make_shared<Keychain>());
    ASSERT_TRUE(s);
    auto c = Maria();
    c.ssh.password = "ssh-pw";
    id = Saved(*s, c);
  }
  ASSERT_FALSE(id.empty());
  const std::string file = dir.Read("connections.json");
  ASSERT_THAT(file, HasSubstr(id));
  {
    ScopedEnv hand(kHanded, (dir.path() + "\n" + id).c_str());
    EXPECT_EXIT(DeleteWithoutTheKeyring(dir.path(), id, *engines), ::testing::ExitedWithCode(0),
                "");
  }
  EXPECT_EQ(dir.Read("connections.json"), file);
  EXPECT_EQ(Lookup(id), server_.password);
  EXPECT_EQ(Lookup(id + ":ssh"), "ssh-pw");

  auto s = Start(std::make_shared<Keychain>());
  ASSERT_TRUE(s);
  auto opened = s->Call(Context::Background(), "schemas", WriteJson(OrderedJson{{"id", id}}));
  EXPECT_FALSE(opened.error) << ErrorText(opened);
  auto deleted = s->Call(Context::Background(), "delete", WriteJson(OrderedJson{{"id", id}}));
  EXPECT_FALSE(deleted.error) << ErrorText(deleted);
  EXPECT_TRUE(s->Connections().empty());
  EXPECT_EQ(dir.Read("connections.json"), "[]");
  EXPECT_EQ(Lookup(id), "");
  EXPECT_EQ(Lookup(id + ":ssh"), "");
}

// A delete whose file cannot be written (a folder in the way of its temporary file) keeps the
// connection with its secrets: it stays listed, in the file, and opens with its password.
TEST_F(KeyringConnectionsTest, DeleteThatCannotWriteTheFileKeepsTheSecrets) {
  auto s = Start(std::make_shared<Keychain>());
  ASSERT_TRUE(s);
  auto c = Maria();
  c.ssh.password = "ssh-pw";
  const std::string id = Saved(*s, c);
  ASSERT_FALSE(id.empty());
  const std::string file = dir.Read("connections.json");
  std::filesystem::create_directory(dir.Join("connections.json.tmp"));

  auto refused = s->Call(Context::Background(), "delete", WriteJson(OrderedJson{{"id", id}}));
  EXPECT_TRUE(refused.error);
  ASSERT_EQ(s->Connections().size(), 1u);
  EXPECT_EQ(dir.Read("connections.json"), file);
  EXPECT_EQ(Lookup(id), server_.password);
  EXPECT_EQ(Lookup(id + ":ssh"), "ssh-pw");
  auto opened = s->Call(Context::Background(), "schemas", WriteJson(OrderedJson{{"id", id}}));
  EXPECT_FALSE(opened.error) << ErrorText(opened);

  std::filesystem::remove(dir.Join("connections.json.tmp"));
  auto deleted = s->Call(Context::Background(), "delete", WriteJson(OrderedJson{{"id", id}}));
  EXPECT_FALSE(deleted.error) << ErrorText(deleted);
  EXPECT_TRUE(s->Connections().empty());
  EXPECT_EQ(Lookup(id), "");
  EXPECT_EQ(Lookup(id + ":ssh"), "");
}

// Imports, with the Secret Service out of reach, an archive whose first connection carries no
// password and whose second does, in a process that never reached the keyring; exits 0 when the
// commit failed and left nothing of the import, in the list or in the file.
[[noreturn]] void ImportWithoutTheKeyring(const std::string& folder,
                                          const driver::Registry& engines,
                                          const driver::Connection& plain,
                                          const driver::Connection& with_password) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessary-bus", 1);
  bool ok = false;
  {
    auto s = Service::New(folder, std::make_shared<Keychain>(std::chrono::seconds(5)),
                          ServiceOptions{&engines});
    if (s) {
      const std::string records = "[" + WriteJson(TablePlusRecord(engines, plain)) + "," +
                                  WriteJson(TablePlusRecord(engines, with_password)) + "]";
      OrderedJson req{{"data", Base64Encode(*EncryptConnections(records, "archive pw"))},
                      {"password", "archive pw"},
                      {"commit", true}};
      for (int attempt = 1; attempt <= 2; ++attempt) {
        auto out = (*s)->Call(Context::Background(), "importConnections", WriteJson(req));
        auto file = ReadFile(folder + "/connections.json");
        std::fprintf(stderr, "import %d answered: %s; file: %s\n", attempt, ErrorText(out).c_str(),
                     file ? file->c_str() : "none");
        ok = (attempt == 1 || ok) &&
             ErrorText(out).starts_with("could not save password in OS keychain: ") &&
             (*s)->Connections().empty() && (!file || *file == "[]");
      }
    }
  }
  std::exit(ok ? 0 : 1);
}

TEST_F(KeyringConnectionsTest, ImportWithTheKeyringUnreachableLeavesNothingBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto plain = Maria();
  plain.name = "no secret";
  plain.password.clear();
  auto with_password = Maria();
  EXPECT_EXIT(ImportWithoutTheKeyring(dir.path(), *engines, plain, with_password),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(MysqlEngineTest, FarDatesShowAsTheClientShowsThemAndTheirRowsStayEditable) {
  auto made = Service::New(dir.path(), vault, ServiceOptions{engines.get(), &clock});
  ASSERT_TRUE(made) << made.error().Message();
  auto& s = **made;
  auto saved = s.Save(Context::Background(), Maria(server_.plain_port, server_.database));
  ASSERT_TRUE(saved) << saved.error().Message();
  const std::string schema = "far_" + RandomHex(4);
  Mariadb("", "CREATE DATABASE " + schema);
  testing::RunFarTimeCases(s, saved->id, "mysql", schema, [&](const std::string& sql) {
    std::string out = Mariadb("", sql);
    if (out.ends_with('\n')) out.pop_back();
    return out;
  });
  Mariadb("", "DROP DATABASE " + schema);
}

// The export replays with the mariadb client, without --binary-mode and with the character set
// latin1, into another database; the source table stays as it was.
TEST_F(MysqlEngineTest, HostileValuesSurviveBrowseEditsExportsAndTheStash) {
  auto made = Service::New(dir.path(), vault, ServiceOptions{engines.get(), &clock});
  ASSERT_TRUE(made) << made.error().Message();
  auto& s = **made;
  const std::string source = "hostile_" + RandomHex(4), other = source + "_copy";
  Mariadb(server_.database, "CREATE DATABASE " + source +
                                " CHARACTER SET utf8mb4; CREATE DATABASE " + other +
                                " CHARACTER SET utf8mb4");
  auto saved = s.Save(Context::Background(), Maria(server_.plain_port, source));
  ASSERT_TRUE(saved) << saved.error().Message();
  RunHostileValues(
      s, {.engine = "mysql",
          .id = saved->id,
          .schema = source,
          .cli = [&](const std::string& sql) { return SplitCliRows(Mariadb(source, sql), '\t'); },
          .replay =
              [&](const std::string& script, const std::string& sql) {
                // With a narrower character set: the script sets its own.
                Mariadb(other, script, "latin1");
                return SplitCliRows(Mariadb(other, sql), '\t');
              },
          .run = [&](const std::string& script) { Mariadb(source, script); }});
  Mariadb(server_.database, "DROP DATABASE " + source + "; DROP DATABASE " + other);
}

}  // namespace
}  // namespace tessary::database

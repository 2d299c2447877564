// Running queries: listed and cancelled from the process list, and cut by a stop, as is a connect
// still waiting; over PostgreSQL, cancelled on the server, and changing nothing without execute.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/database/database.h"
#include "internal/database/testing_test.h"
#include "internal/driver/driver.h"
#include "internal/mcpserver/mcpserver.h"
#include "internal/mcpserver/mcpserver_testing.h"
#include "internal/platform/net/silent_server_testing.h"
#include "internal/platform/sql/postgres_test_util.h"

namespace tessary::mcpserver {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kEndless[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Waits until the application lists a running MCP query on the connection; gives its request id.
std::string AwaitMcpProcess(database::Service& s, const std::string& connection = "sample") {
  for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
       SteadyClock::now() < until;) {
    driver::Request req;
    req.id = connection;
    req.scope = "app";
    auto procs = s.Processes(Context::Background(), req);
    if (procs) {
      for (const auto& p : *procs) {
        if (p.id.rfind("mcp-", 0) == 0) return p.id;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

TEST_F(McpTest, RunningQueryIsListedAndCancelledFromTheProcessList) {
  Status st = Started();
  auto answer = std::async(std::launch::async, [&] {
    return Call(st, "run_query", {{"connectionId", "sample"}, {"query", kEndless}});
  });
  std::string id = AwaitMcpProcess(*service);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(std::regex_match(id, std::regex("mcp-[A-Z2-7]{26}")));
  service->Cancel(id);
  OrderedJson out = answer.get();
  EXPECT_EQ(out.value("isError", false), true);
  EXPECT_THAT(out["content"][0]["text"].get<std::string>(), HasSubstr("cancel"));
}

// A tool call sent on a connection of its own, in the background, so that a stop can cut it.
std::future<Reply> CallInBackground(const Status& st, const std::string& tool,
                                    const OrderedJson& arguments) {
  std::string body = OrderedJson{{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "tools/call"},
                                 {"params", {{"name", tool}, {"arguments", arguments}}}}
                         .dump();
  return std::async(std::launch::async, [port = st.port, token = st.token, body] {
    return Send(
        port, Request("POST", "/mcp", fmt::format("127.0.0.1:{}", port),
                      {"Authorization: Bearer " + token, "Content-Type: application/json"}, body));
  });
}

std::future<Reply> RunQueryInBackground(const Status& st, const std::string& connection,
                                        const std::string& query) {
  return CallInBackground(st, "run_query", {{"connectionId", connection}, {"query", query}});
}

// A connect that waits on a server which accepts and never answers: the stop cuts the open in
// flight, and the host answers its status at once afterwards.
TEST_F(McpTest, StopCutsAConnectWaitingOnASilentServer) {
  for (std::string engine : {"mysql", "mongodb"}) {
    SCOPED_TRACE(engine);
    platform::net::testing::SilentServer silent;
    driver::Connection conn;
    conn.name = "silent " + engine;
    conn.driver = engine;
    conn.host = "127.0.0.1";
    conn.port = silent.port();
    conn.username = "u";
    conn.environment = "local";
    auto saved = service->Save(Context::Background(), conn);
    ASSERT_TRUE(saved) << saved.error().Message();
    Status st = Started();
    auto answer = CallInBackground(st, "connect", {{"connectionId", saved->id}});
    ASSERT_TRUE(silent.AwaitConnection());
    EXPECT_TRUE(host->Stop());  // returns once the request's handler, and so the open, ended
    EXPECT_EQ(host->Status(), Status{});
    EXPECT_EQ(answer.get().status, 0);
  }
}

TEST_F(McpTest, StopDuringARunningQueryEndsItAndJoins) {
  Status st = Started();
  auto answer = RunQueryInBackground(st, "sample", kEndless);
  ASSERT_FALSE(AwaitMcpProcess(*service).empty());
  EXPECT_TRUE(host->Stop());  // returns only once the request's handler has ended
  Reply r = answer.get();     // the connection was cut: no answer
  EXPECT_EQ(r.status, 0);
  driver::Request req;
  req.id = "sample";
  req.scope = "app";
  EXPECT_TRUE(service->Processes(Context::Background(), req)->empty());
}

// MCP over the PostgreSQL test server: queries without execute change nothing, whatever they call.
class McpPostgresTest : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    auto pg = platform::sql::PgTestServer::FromEnv();
    if (!pg) {
      if (std::getenv("CI")) FAIL() << "the PostgreSQL test server is not running";
      GTEST_SKIP() << "start tests/servers/postgres.sh and export its variables";
    }
    auto saved = service->Save(Context::Background(), database::testing::PgConnection(*pg));
    ASSERT_TRUE(saved) << saved.error().Message();
    id = saved->id;
    schema = "mcp_" + std::to_string(::getpid());
    for (const std::string& sql : std::vector<std::string>{
             "DROP SCHEMA IF EXISTS " + schema + " CASCADE", "CREATE SCHEMA " + schema,
             "CREATE TABLE " + schema + ".hits(n int)", "CREATE SEQUENCE " + schema + ".s",
             "CREATE FUNCTION " + schema + ".canary() RETURNS int LANGUAGE sql AS 'INSERT INTO " +
                 schema + ".hits VALUES (1) RETURNING 1'"}) {
      Exec(sql);
    }
  }
  void TearDown() override {
    if (!id.empty()) Exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    McpTest::TearDown();
  }
  void Exec(const std::string& sql) {
    driver::Request req;
    req.id = id;
    req.sql = sql;
    req.execute = true;
    req.page_size = 10;
    auto r = service->Query(Context::Background(), req);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  std::string One(const std::string& sql) {
    driver::Request req;
    req.id = id;
    req.sql = sql;
    req.page_size = 10;
    auto r = service->Query(Context::Background(), req);
    if (!r || r->rows.empty()) return "";
    return WriteJson(driver::RowToJson(r->rows[0]));
  }
  std::string id, schema;
};

TEST_F(McpPostgresTest, StopDuringARunningQueryCancelsItOnTheServer) {
  Status st = Started();
  auto answer = RunQueryInBackground(st, id, "SELECT pg_sleep(60)");
  ASSERT_FALSE(AwaitMcpProcess(*service, id).empty());
  EXPECT_TRUE(host->Stop());
  EXPECT_EQ(answer.get().status, 0);  // cut off, no answer
  // The statement ended on the server too, and the engine session stays usable.
  EXPECT_EQ(One("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)' AND "
                "state = 'active'"),
            "[0]");
  EXPECT_EQ(One("SELECT 1"), "[1]");
}

TEST_F(McpPostgresTest, QueriesWithoutExecuteChangeNothing) {
  Status st = Started();
  for (const std::string& sql : std::vector<std::string>{
           "SELECT " + schema + ".canary()", "SELECT nextval('" + schema + ".s')",
           "SELECT set_config('statement_timeout', '1', false)"}) {
    SCOPED_TRACE(sql);
    OrderedJson out = Call(st, "run_query", {{"connectionId", id}, {"query", sql}});
    if (sql.find("set_config") == std::string::npos) {
      EXPECT_EQ(out.value("isError", false), true) << out.dump();
      EXPECT_THAT(out["content"][0]["text"].get<std::string>(), HasSubstr("read-only"));
    }
  }
  EXPECT_EQ(One("SELECT count(*) FROM " + schema + ".hits"), "[0]");
  EXPECT_EQ(One("SELECT last_value, is_called FROM " + schema + ".s"), "[1,false]");
  // The setting did not stay behind on a pooled connection.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(One("SELECT current_setting('statement_timeout')"), R"(["0"])");

  // The official client over the same connection.
  OrderedJson calls = OrderedJson::array({
      {{"name", "connect"}, {"arguments", {{"connectionId", id}}}},
      {{"name", "list_tables"}, {"arguments", {{"connectionId", id}, {"schema", schema}}}},
      {{"name", "describe_table"},
       {"arguments", {{"connectionId", id}, {"schema", schema}, {"table", "hits"}}}},
      {{"name", "run_query"},
       {"arguments",
        {{"connectionId", id}, {"query", "SELECT 1::numeric(40,20) AS n, now() AS t"}}}},
  });
  OrderedJson s = OfficialClient(st, calls);
  ASSERT_FALSE(s.is_null());
  for (const auto& r : s["results"]) EXPECT_FALSE(r["isError"].get<bool>()) << r.dump();
  EXPECT_EQ(s["results"][1]["structured"]["tables"][0]["name"], "hits");
}

}  // namespace
}  // namespace tessary::mcpserver

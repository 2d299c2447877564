// Start, stop and status; the protocol's answers; the five tools through the service, the edit
// lock, and the official client calling every tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/database/database.h"
#include "internal/database/testing_test.h"
#include "internal/driver/driver.h"
#include "internal/mcpserver/mcpserver.h"
#include "internal/mcpserver/mcpserver_testing.h"

namespace tessary::mcpserver {
namespace {

using database::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Walks the host lifecycle. Ports out of range fail before anything listens, a second Start on a
// running host changes nothing, Stop may be repeated, and a restart on the same port gets a fresh
// token.
TEST_F(McpTest, StartStopAndStatus) {
  EXPECT_EQ(host->Status(), Status{});
  // Values just outside 0–65535 on both sides are refused, and the empty status shows that no
  // listener or token was created.
  for (int64_t bad : {-1LL, 65536LL}) {
    auto [st, err] = host->Start(bad);
    // err is false when Start failed, and its error carries the message checked next.
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(), "port must be between 0 and 65535");
    EXPECT_EQ(st, Status{});
  }
  Status first = Started();
  EXPECT_TRUE(first.running);
  // The bearer token is exactly 64 lowercase hexadecimal digits.
  EXPECT_TRUE(std::regex_match(first.token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(first.endpoint, fmt::format("http://127.0.0.1:{}/mcp", first.port));
  // Pins the JSON key order as running, endpoint, token, port; the doubled braces are fmt escapes
  // for literal braces.
  EXPECT_EQ(WriteJson(first.ToJson()),
            fmt::format(R"({{"running":true,"endpoint":"{}","token":"{}","port":{}}})",
                        first.endpoint, first.token, first.port));
  // A running host keeps its port and token whatever is asked.
  auto [again, err] = host->Start(first.port == 43171 ? 43172 : 43171);
  // A repeated Start is not an error; it just reports the existing status, which shows the
  // differing port request was ignored.
  EXPECT_TRUE(err);
  EXPECT_EQ(again, first);

  EXPECT_TRUE(host->Stop());
  EXPECT_EQ(host->Status(), Status{});
  EXPECT_TRUE(host->Stop());  // stopped: nothing to do

  // The same port again (the listener reuses the address), with a new token.
  auto [second, err2] = host->Start(first.port);
  // ASSERT, because the lines below would read the port of a failed start.
  ASSERT_TRUE(err2) << err2.error().Message();
  EXPECT_EQ(second.port, first.port);
  EXPECT_NE(second.token, first.token);

  // A port held by another listener: the listening error, and the host stays stopped.
  auto other = Host::New(*service);
  auto [st, busy] = other->Start(second.port);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            fmt::format("could not listen on 127.0.0.1:{}: address already in use", second.port));
  // The failed start returns the empty status, and the second host reports itself stopped.
  EXPECT_EQ(st, Status{});
  EXPECT_EQ(other->Status(), Status{});
}

// Talks JSON-RPC to the running host directly: the initialize handshake, tools/list metadata,
// notifications, unknown methods and malformed envelopes.
TEST_F(McpTest, ProtocolAnswers) {
  Status st = Started();
  // A supported protocol version is echoed back, along with the name, version and instructions
  // given to the server in ToolsServer.
  OrderedJson init = Rpc(st, "initialize",
                         {{"protocolVersion", "2025-03-26"},
                          {"capabilities", OrderedJson::object()},
                          {"clientInfo", {{"name", "t"}, {"version", "1"}}}})["result"];
  EXPECT_EQ(init["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["serverInfo"], (OrderedJson{{"name", "Tessary"}, {"version", "1.0.0"}}));
  EXPECT_THAT(init["instructions"].get<std::string>(),
              StartsWith("Use list_databases to discover saved connections"));
  // An unsupported requested version is not an error; the answer names 2025-11-25 instead.
  EXPECT_EQ(Rpc(st, "initialize", {{"protocolVersion", "1999-01-01"}})["result"]["protocolVersion"],
            "2025-11-25");

  OrderedJson tools = Rpc(st, "tools/list", OrderedJson::object())["result"]["tools"];
  std::vector<std::string> names;
  // Tools come back in registration order.
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_databases", "connect", "list_tables",
                                             "describe_table", "run_query"}));
  const OrderedJson hints = {{"readOnlyHint", true}, {"idempotentHint", true}};
  // Only the four catalog tools carry the read-only hints; run_query has no annotations key at
  // all.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tools[i]["annotations"], hints) << names[i];
  EXPECT_FALSE(tools[4].contains("annotations"));
  // Only connectionId and query are required, in the order the schema builder added them.
  EXPECT_EQ(tools[4]["inputSchema"]["required"], (OrderedJson{"connectionId", "query"}));
  EXPECT_EQ(tools[4]["inputSchema"]["properties"]["page"]["description"], "Zero-based result page");

  // A notification is accepted without an answer.
  auto r =
      Send(st.port, Request("POST", "/mcp", fmt::format("127.0.0.1:{}", st.port),
                            {"Authorization: Bearer " + st.token, "Content-Type: application/json"},
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  // A message without an id gets HTTP 202 and an empty body rather than a JSON-RPC answer.
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  // -32601 is JSON-RPC's "method not found"; resources/list is not served.
  EXPECT_EQ(Rpc(st, "resources/list", OrderedJson::object())["error"]["code"], -32601);

  // Ids as sent, whatever their size; envelopes of the wrong types get Invalid Request.
  struct Case {
    std::string message, answer;
  };
  // Ids beyond the 64-bit range, e.g. 18446744073709551616 (2^64), must come back digit for digit.
  // A schema failure inside tools/call is a tool result with isError, not a JSON-RPC error. A
  // non-string jsonrpc or method gives -32600 with the id echoed. An object id cannot be echoed,
  // so the answer's id is null. In a batch each element is answered on its own, in order.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-18446744073709551617,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-18446744073709551617,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"tools/call","params":{"name":"list_tables","arguments":{"connectionId":"sample","page":1}}})",
       R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{"content":[{"type":"text","text":"invalid arguments for tool \"list_tables\": value: unexpected additional property \"page\""}],"isError":true}})"},
      {R"({"jsonrpc":2,"id":"x","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":"x","method":5})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"([{"jsonrpc":null,"id":7,"method":"ping"},{"jsonrpc":"2.0","id":8,"method":"ping"}])",
       R"([{"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request"}},{"jsonrpc":"2.0","id":8,"result":{}}])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    auto answer = Send(
        st.port, Request("POST", "/mcp", fmt::format("127.0.0.1:{}", st.port),
                         {"Authorization: Bearer " + st.token, "Content-Type: application/json"},
                         tc.message));
    // Even error envelopes come back as HTTP 200, with the error carried in the body.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, tc.answer);
  }
}

// Calls each tool against the sample workspace through the real service, then drives run_query and
// the other tools through failing inputs and a paged read.
TEST_F(McpTest, ToolsAnswerThroughTheService) {
  Status st = Started();
  OrderedJson dbs = Call(st, "list_databases", OrderedJson::object());
  ASSERT_FALSE(dbs.value("isError", false)) << dbs.dump();
  // Fields follow the list_databases handler's key order; the sample connection starts editable.
  EXPECT_EQ(dbs["structuredContent"], (OrderedJson{{"databases",
                                                    {{{"id", "sample"},
                                                      {"name", "Sample workspace"},
                                                      {"driver", "sqlite"},
                                                      {"database", "sample.db"},
                                                      {"environment", "demo"},
                                                      {"editable", true}}}}}));
  // The text content is the same JSON as the structured content.
  EXPECT_EQ(ParseJson(dbs["content"][0]["text"].get<std::string>()).value(),
            dbs["structuredContent"]);

  OrderedJson connected = Call(st, "connect", {{"connectionId", "sample"}})["structuredContent"];
  EXPECT_EQ(connected["connectionId"], "sample");
  // A SQLite connection reports the single schema "main".
  EXPECT_EQ(connected["schemas"], (OrderedJson{"main"}));
  EXPECT_EQ(connected["editable"], true);

  OrderedJson tables = Call(st, "list_tables", {{"connectionId", "sample"}, {"schema", "main"}});
  // The text content is compact JSON, so each table appears as a spaceless name/type object.
  EXPECT_THAT(tables["content"][0]["text"].get<std::string>(),
              HasSubstr(R"({"name":"customers","type":"table"})"));
  // Without the optional schema: the engine's default one.
  OrderedJson unnamed = Call(st, "list_tables", {{"connectionId", "sample"}});
  EXPECT_EQ(unnamed["structuredContent"], tables["structuredContent"]) << unnamed.dump();

  OrderedJson columns =
      Call(st, "describe_table",
           {{"connectionId", "sample"}, {"schema", "main"}, {"table", "products"}});
  EXPECT_EQ(columns["structuredContent"]["columns"][0]["name"], "id");
  // describe_table of products lists id first, marked as the primary key.
  EXPECT_EQ(columns["structuredContent"]["columns"][0]["primary"], true);

  struct Case {
    std::string name;
    std::string tool;
    OrderedJson args;
    std::string error;  // a tool error containing this, or "" for success
  };
  // Schema violations (an unknown key, page as text, a missing connectionId) and handler checks
  // (an empty query, the page range) all come back as isError results without structuredContent.
  // The NUL case is built by appending '\0' as a char so the NUL stays inside the string.
  const std::vector<Case> cases = {
      {"table is required", "describe_table", {{"connectionId", "sample"}}, "table is required"},
      {"query is required",
       "run_query",
       {{"connectionId", "sample"}, {"query", ""}},
       "query is required"},
      {"negative page",
       "run_query",
       {{"connectionId", "sample"}, {"query", "SELECT 1"}, {"page", -1}},
       "page must be non-negative and pageSize must be 1–1000"},
      {"page size over 1000",
       "run_query",
       {{"connectionId", "sample"}, {"query", "SELECT 1"}, {"pageSize", 1001}},
       "page must be non-negative and pageSize must be 1–1000"},
      {"unknown key",
       "run_query",
       {{"connectionId", "sample"}, {"query", "SELECT 1"}, {"x", 1}},
       "unexpected additional property \"x\""},
      {"page as text",
       "run_query",
       {{"connectionId", "sample"}, {"query", "SELECT 1"}, {"page", "2"}},
       "page"},
      {"missing connection id", "run_query", {{"query", "SELECT 1"}}, "connectionId"},
      {"unknown connection",
       "run_query",
       {{"connectionId", "nope"}, {"query", "SELECT 1"}},
       "connection not found"},
      {"a NUL inside the query runs none of it",
       "run_query",
       {{"connectionId", "sample"}, {"query", std::string("SELECT 1 ") + '\0' + "+ 1"}},
       "statement text holding a NUL character cannot be sent"},
      {"a query of spaces passes the empty check",
       "run_query",
       {{"connectionId", "sample"}, {"query", "   "}},
       "select a table or enter SQL"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OrderedJson out = Call(st, tc.tool, tc.args);
    // Every case must fail as a tool error, never as a JSON-RPC error.
    EXPECT_EQ(out.value("isError", false), true) << out.dump();
    EXPECT_THAT(out["content"][0]["text"].get<std::string>(), HasSubstr(tc.error));
    // Failures carry text only, with no structuredContent.
    EXPECT_FALSE(out.contains("structuredContent"));
  }

  // Page size 0 reads 100 rows; the second page follows.
  OrderedJson page = Call(st, "run_query",
                          {{"connectionId", "sample"},
                           {"query", "SELECT id FROM customers ORDER BY id"},
                           {"pageSize", 0},
                           {"page", 1}})["structuredContent"];
  // pageSize 0 becomes 100, so page 1 holds the second hundred rows: the first id is 101, and
  // hasMore shows that more than 200 customers exist.
  EXPECT_EQ(page["rows"].size(), 100u);
  EXPECT_EQ(page["rows"][0][0], 101);
  EXPECT_EQ(page["hasMore"], true);
}

// Saves a production connection and checks that run_query with execute=true is refused until the
// service unlocks it, and that list_databases reflects the change.
TEST_F(McpTest, ExecuteObeysTheEditLock) {
  Status st = Started();
  // Holds the new SQLite file for this test only.
  TempDir files;
  driver::Connection conn;
  conn.name = "prod";
  conn.driver = "sqlite";
  conn.database = files.Join("prod.db");
  conn.environment = "production";
  auto saved = service->Save(Context::Background(), conn);
  ASSERT_TRUE(saved) << saved.error().Message();

  OrderedJson dbs = Call(st, "list_databases", OrderedJson::object())["structuredContent"];
  // The saved connection lists after sample, at index 1.
  ASSERT_EQ(dbs["databases"].size(), 2u);
  EXPECT_EQ(dbs["databases"][1]["editable"], false);  // production starts locked

  // MCP cannot unlock, so the write fails with the lock message as the whole text.
  OrderedJson out =
      Call(st, "run_query",
           {{"connectionId", saved->id}, {"query", "CREATE TABLE t(x)"}, {"execute", true}});
  EXPECT_EQ(out.value("isError", false), true);
  EXPECT_EQ(out["content"][0]["text"],
            "connection is locked (No-Edit); unlock it before executing changes");
  // Unlocking through the service, as the user would in the application, lets the same write run.
  ASSERT_TRUE(service->EditMode(saved->id, true));
  out = Call(st, "run_query",
             {{"connectionId", saved->id}, {"query", "CREATE TABLE t(x)"}, {"execute", true}});
  EXPECT_FALSE(out.value("isError", false)) << out.dump();
  // The listing reads the edit mode on each call, so the unlock shows at once.
  EXPECT_EQ(Call(st, "list_databases",
                 OrderedJson::object())["structuredContent"]["databases"][1]["editable"],
            true);
}

// The official MCP client: it negotiates, lists the tools and checks every structured answer
// against the tool's output schema.
TEST_F(McpTest, OfficialClientUsesEveryTool) {
  Status st = Started();
  // Six calls: one per tool, with run_query limited to 3 rows, plus describe_table without a table
  // to exercise an error path.
  OrderedJson calls = OrderedJson::array({
      {{"name", "list_databases"}},
      {{"name", "connect"}, {"arguments", {{"connectionId", "sample"}}}},
      {{"name", "list_tables"}, {"arguments", {{"connectionId", "sample"}, {"schema", "main"}}}},
      {{"name", "describe_table"},
       {"arguments", {{"connectionId", "sample"}, {"schema", "main"}, {"table", "customers"}}}},
      {{"name", "run_query"},
       {"arguments",
        {{"connectionId", "sample"},
         {"query", "SELECT id, name, revenue, NULL AS missing FROM customers ORDER BY id"},
         {"pageSize", 3}}}},
      {{"name", "describe_table"}, {"arguments", {{"connectionId", "sample"}}}},
  });
  OrderedJson s = OfficialClient(st, calls);
  // A null summary means the client produced nothing to check, so the test stops here.
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(s["server"]["name"], "Tessary");
  EXPECT_EQ(s["server"]["version"], "1.0.0");
  EXPECT_EQ(s["tools"].size(), 5u);
  auto& results = s["results"];
  ASSERT_EQ(results.size(), 6u);
  // The first five calls succeed; their structured answers passed the client's output-schema
  // check.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(results[i]["isError"].get<bool>()) << results[i].dump();
  EXPECT_EQ(results[1]["structured"]["schemas"], (OrderedJson{"main"}));
  // pageSize 3 yields exactly 3 rows and reports more to follow.
  EXPECT_EQ(results[4]["structured"]["rows"].size(), 3u);
  EXPECT_EQ(results[4]["structured"]["hasMore"], true);
  EXPECT_EQ(results[5]["isError"], true);
  // The text is the handler's message exactly, with no prefix added.
  EXPECT_EQ(results[5]["text"], "table is required");
}

}  // namespace
}  // namespace tessary::mcpserver

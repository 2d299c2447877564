// Schema checks and the JSON-RPC answers of the MCP server, without a network.
#include "internal/platform/mcp/mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessary::platform::mcp {
namespace {

using ::testing::HasSubstr;

// The schema shared by both schema tests and used as the echo tool's input: a required string
// "id", an optional integer "page", and an optional "rows" that is null or a list whose items are
// null or lists of any values; any other key is rejected.
OrderedJson Record() {
  return schema::Object()
      .Required("id", schema::Of("string"))
      .Optional("page", schema::Of("integer"))
      .Optional("rows", schema::ListOf(schema::ListOf(schema::Any())))
      .Build();
}

// Each case parses its text and checks it against Record(). A case passes when error is null;
// otherwise the message must contain error. 2.0 passes as an integer while 2.5 fails as "number",
// so a whole-valued float counts as an integer.
TEST(Schema, ChecksKindsKeysAndNesting) {
  struct Case {
    const char* value;
    const char* error;  // nullptr when the value passes
  };
  const Case cases[] = {
      {R"({"id":"a"})", nullptr},
      {R"({"id":"a","page":2})", nullptr},
      {R"({"id":"a","page":2.0})", nullptr},
      {R"({"id":"a","rows":null})", nullptr},
      {R"({"id":"a","rows":[[1,"x",null,{"k":1}],null]})", nullptr},
      {R"({})", "missing required property \"id\""},
      {R"({"id":1})", "value.id: has type integer, want string"},
      {R"({"id":"a","page":"2"})", "value.page: has type string, want integer"},
      {R"({"id":"a","page":2.5})", "value.page: has type number, want integer"},
      {R"({"id":"a","extra":true})", "unexpected additional property \"extra\""},
      {R"({"id":"a","rows":[1]})", "value.rows[0]: has type integer, want null or array"},
      {R"([])", "value: has type array, want object"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    auto checked = schema::Check(Record(), *ParseJson(tc.value));
    if (!tc.error) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is never
      // read from a passing result.
      EXPECT_TRUE(checked) << checked.error().Message();
    } else {
      // ASSERT ends the whole test here, not just this case, so Message() is never read from a
      // passing result.
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error().Message(), HasSubstr(tc.error));
    }
  }
}

// Same checks, but parts of the value are MakeJsonText texts. The cases cover a leading space, an
// empty "[ ]", and strings holding brackets that must not upset the nesting. Text that is not
// valid JSON, such as "[[1] [2]]", fails with an error naming value.rows.
TEST(Schema, ChecksValuesWrittenAheadAsJsonText) {
  // Builds {"id":"a","rows":[...]} with each row stored as its own text, so each row is checked
  // through that text.
  auto rows = [](std::vector<const char*> texts) {
    OrderedJson v = {{"id", "a"}, {"rows", OrderedJson::array()}};
    for (const char* t : texts) v["rows"].push_back(MakeJsonText(t));
    return v;
  };
  struct Case {
    OrderedJson value;
    const char* error;  // nullptr when the value passes
  };
  const Case cases[] = {
      {rows({"[1,\"x\"]", "null", " []"}), nullptr},
      {rows({"[]", "5"}), "value.rows[1]: has type integer, want null or array"},
      {rows({"{\"k\":1}"}), "value.rows[0]: has type object, want null or array"},
      // A schema that looks inside reads the text back.
      {MakeJsonText(R"({"id":"a","rows":[[1]]})"), nullptr},
      {MakeJsonText(R"({"id":1})"), "value.id: has type integer, want string"},
      {MakeJsonText(R"({"id":"a","rows":[2.5]})"),
       "value.rows[0]: has type number, want null or array"},
      // A whole list as one text: its items are checked through the text, strings, nesting and
      // spaces included.
      {{{"id", "a"}, {"rows", MakeJsonText(R"([[1,"],[{"],null , [["x"]],[{"k":[1]}]])")}},
       nullptr},
      {{{"id", "a"}, {"rows", MakeJsonText("[ ]")}}, nullptr},
      {{{"id", "a"}, {"rows", MakeJsonText(R"([[],"[]",[]])")}},
       "value.rows[1]: has type string, want null or array"},
      {{{"id", "a"}, {"rows", MakeJsonText(R"([[1],{"a":[]}])")}},
       "value.rows[1]: has type object, want null or array"},
      {{{"id", "a"}, {"rows", MakeJsonText(R"({"a":1})")}},
       "value.rows: has type object, want null or array"},
      {{{"id", "a"}, {"rows", MakeJsonText(R"([[1] [2]])")}}, "value.rows"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(WriteJson(tc.value));
    auto checked = schema::Check(Record(), tc.value);
    if (!tc.error) {
      EXPECT_TRUE(checked) << checked.error().Message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error().Message(), HasSubstr(tc.error));
    }
  }
}

// One server with a single tool, "echo". Its output schema requires a string "id". The handler
// counts its runs, so a case can show whether checking stopped a call before the handler.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.AddTool(
        Tool{.name = "echo",
             .description = "Echoes",
             .annotations = {{"readOnlyHint", true}},
             .input_schema = Record(),
             .output_schema = schema::Object().Required("id", schema::Of("string")).Build(),
             .handler = [this](const Context&, const OrderedJson& args) -> Result<OrderedJson> {
               ++runs;
               std::string id = args["id"];
               // "fail" gives a handler error; "bad" gives an output whose integer id breaks the
               // output schema.
               if (id == "fail") return Fail("it failed");
               if (id == "bad") return OrderedJson{{"id", 5}};
               return OrderedJson{{"id", id}};
             }});
  }
  // Wraps args in a tools/call request with id "c1" and returns the parsed JSON-RPC response.
  OrderedJson Call(OrderedJson args) {
    return server.Handle(Context::Background(),
                         {{"jsonrpc", "2.0"},
                          {"id", "c1"},
                          {"method", "tools/call"},
                          {"params", {{"name", "echo"}, {"arguments", std::move(args)}}}});
  }
  Server server{"Name", "9.9", "Be careful."};
  int runs = 0;
};

// On success the text content is the structured output written as JSON, and it also appears as
// structuredContent.
TEST_F(ServerTest, ToolResultsAndErrors) {
  OrderedJson ok = Call({{"id", "x"}});
  EXPECT_EQ(
      WriteJson(ok),
      R"({"jsonrpc":"2.0","id":"c1","result":{"content":[{"type":"text","text":"{\"id\":\"x\"}"}],"structuredContent":{"id":"x"}}})");
  struct Case {
    OrderedJson args;
    const char* text;
    int runs;
  };
  // Bad arguments and handler or output failures all come back as results with isError set, not as
  // JSON-RPC errors. A runs count of 0 shows the arguments were checked before the handler; 1
  // shows the output was checked after it ran.
  const Case cases[] = {
      {{{"id", 3}}, "invalid arguments for tool \"echo\": value.id", 0},
      {{{"id", "x"}, {"y", 1}}, "unexpected additional property \"y\"", 0},
      {{{"id", "fail"}}, "it failed", 1},
      {{{"id", "bad"}}, "tool \"echo\" gave an invalid result", 1},
  };
  for (const auto& tc : cases) {
    runs = 0;
    OrderedJson out = Call(tc.args)["result"];
    EXPECT_EQ(out["isError"], true);
    EXPECT_THAT(out["content"][0]["text"].get<std::string>(), HasSubstr(tc.text));
    EXPECT_EQ(runs, tc.runs);
  }
  // An unknown tool name, unlike a failing tool, is a JSON-RPC error (-32602) that echoes the
  // request's id.
  OrderedJson unknown = server.Handle(
      Context::Background(),
      {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", "nope"}}}});
  EXPECT_EQ(unknown["error"]["code"], -32602);
  EXPECT_EQ(unknown["id"], 7);
}

TEST_F(ServerTest, HttpTransportIsStatelessJson) {
  auto post = [&](std::string body, std::string type = "application/json") {
    HttpRequest r{.method = "POST",
                  .target = "/mcp",
                  .headers = {{"content-type", type}},
                  .body = std::move(body)};
    return server.ServeHttp(Context::Background(), r);
  };
  // tools/* work without initialize.
  auto listed = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(listed.status, 200);
  EXPECT_THAT(listed.body, HasSubstr(R"("annotations":{"readOnlyHint":true})"));
  // Neither a notification nor a client's response needs an answer, so both get 202.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"result":{}})").status, 202);
  // A body that is not JSON gets 400, with the JSON-RPC parse error code in the body.
  auto parse = post("{oops");
  EXPECT_EQ(parse.status, 400);
  EXPECT_THAT(parse.body, HasSubstr("-32700"));
  // Any content type other than JSON is refused with 415 before the body is read as a message.
  EXPECT_EQ(post("{}", "text/plain").status, 415);
  // In a batch only requests with an id get answers. The notification "x" is left out, so the
  // array holds one entry.
  auto batch = post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"x"}])");
  EXPECT_EQ(batch.body, R"([{"jsonrpc":"2.0","id":1,"result":{}}])");
  HttpRequest get{.method = "GET", .target = "/mcp"};
  auto got = server.ServeHttp(Context::Background(), get);
  EXPECT_EQ(got.status, 405);
  // These header names are capitalized, unlike post's. Expecting 400 rather than 415 relies on
  // Content-Type being matched regardless of case, and on the unsupported protocol version being
  // refused.
  HttpRequest old{
      .method = "POST",
      .target = "/mcp",
      .headers = {{"Content-Type", "application/json"}, {"MCP-Protocol-Version", "2000-01-01"}},
      .body = "{}"};
  EXPECT_EQ(server.ServeHttp(Context::Background(), old).status, 400);
}

}  // namespace
}  // namespace tessary::platform::mcp

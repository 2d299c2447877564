// The Redis engine against the real test server (tests/servers/redis.sh).
#include "internal/drivers/redis/redis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "internal/drivers/redis/client.h"
#include "internal/drivers/redis/server_testing.h"
#include "internal/drivers/redis/session.h"

namespace tessary::drivers::redis {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Each case pairs a script with the JSON of its commands, or with the expected error message. The
// cases cover quotes, escapes, blank lines, CRLF, the array form and unfinished input.
TEST(RedisScript, SplitsCommands) {
  struct Case {
    const char* script;
    const char* commands;  // JSON of the commands, or the error
  };
  // In C++ source "a\\;b" is a\;b, which keeps the semicolon inside one argument. "GET a\\" ends
  // with a lone backslash.
  const Case cases[] = {
      {"GET a; SET b 1", R"([["GET","a"],["SET","b","1"]])"},
      {"SET k \"a b\" 'c d'", R"([["SET","k","a b","c d"]])"},
      {"SET k a\\;b", R"([["SET","k","a;b"]])"},
      {"SET k \"\"", R"([["SET","k",""]])"},
      {"SET k \"x\\ny\"", R"([["SET","k","x\ny"]])"},
      {"GET a\n\n  \nGET b\r\n", R"([["GET","a"],["GET","b"]])"},
      {R"( ["SET","k",1.5])", R"([["SET","k",1.5]])"},
      {"SET k \"open", "unterminated Redis command quote"},
      {"GET a\\", "unterminated Redis command quote"},
      {" ; \n ", "enter a Redis command"},
  };
  // A successful split is serialized with WriteJson and compared as text; a failure compares only
  // the message.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    auto split = SplitCommands(tc.script);
    if (!split) {
      EXPECT_EQ(split.error().Message(), tc.commands);
      continue;
    }
    OrderedJson j = OrderedJson::array();
    for (const auto& c : *split) j.push_back(c);
    EXPECT_EQ(WriteJson(j), tc.commands);
  }
  // Every glob character, including the backslash itself, gets its own backslash.
  EXPECT_EQ(EscapeGlob(R"(user:*a?[b]\)"), R"(user:\*a\?\[b\]\\)");
}

TEST(RedisPlan, ValuesAndRefusals) {
  // Original and values are parsed with number texts kept, as they arrive from the page.
  auto change = [](const char* kind, const char* original, const char* values) {
    driver::Change c;
    c.kind = kind;
    c.original = *ParseJson(original, {.keep_number_text = true});
    c.values = *ParseJson(values, {.keep_number_text = true});
    return c;
  };
  struct Case {
    driver::Change c;
    const char* plan;  // JSON, or the error
  };
  // Value edits rewrite the whole key as DEL, then the write, then EXPIRE when the original TTL is
  // positive. Edits of the TTL alone give EXPIRE or PERSIST without touching the value, for
  // strings. A hash's TTL edit rewrites the hash. Number texts are written in shortest form, and
  // quoted JSON text loses its quotes. Stream IDs "*" are passed through for the server to assign.
  const std::vector<Case> cases = {
      {change("update", R"({"key":"s","type":"string","ttl":30,"value":"a"})", R"({"value":"b"})"),
       R"([["DEL","s"],["SET","s","b"],["EXPIRE","s",30]])"},
      {change("update", R"({"key":"s","type":"string","ttl":-1,"value":"a"})",
              R"({"value":"1.50"})"),
       R"([["DEL","s"],["SET","s","1.5"]])"},
      {change("update", R"({"key":"s","type":"string","ttl":-1,"value":"a"})",
              R"({"value":"\"quoted\""})"),
       R"([["DEL","s"],["SET","s","quoted"]])"},
      {change("update", R"({"key":"s","type":"string","ttl":-1,"value":"a"})",
              R"({"value":"{\"b\":\"<&>\"}"})"),
       R"([["DEL","s"],["SET","s","{\"b\":\"\u003c\u0026\u003e\"}"]])"},
      {change("update", R"({"key":"s","type":"string","ttl":-1,"value":"x"})", R"({"ttl":60})"),
       R"([["EXPIRE","s",60]])"},
      {change("update", R"({"key":"s","type":"string","ttl":60,"value":"x"})", R"({"ttl":-1})"),
       R"([["PERSIST","s"]])"},
      {change("update", R"({"key":"h","type":"hash","ttl":-1,"value":{"f":"v"}})", R"({"ttl":60})"),
       R"([["DEL","h"],["HSET","h","f","v"],["EXPIRE","h",60]])"},
      {change("update", R"({"key":"l","type":"list","ttl":-1,"value":["a"]})", R"({"value":"[]"})"),
       R"([["DEL","l"]])"},
      {change("insert", "{}", R"({"key":"z","type":"zset","value":[{"score":"2","member":"m"}]})"),
       R"([["DEL","z"],["ZADD","z","2","m"]])"},
      {change("delete", R"({"key":"d","type":"set"})", "{}"), R"([["DEL","d"]])"},
      {change("insert", "{}", R"({"type":"string","value":"x"})"), "a Redis key is required"},
      {change("update", R"({"key":"a","type":"string"})", R"({"key":"b"})"),
       "use RENAME in the command editor to rename keys"},
      {change("insert", "{}", R"({"key":"l","type":"list","value":"x"})"),
       "list/set value must be a JSON array"},
      {change("insert", "{}", R"({"key":"h","type":"hash","value":[1]})"),
       "hash value must be a JSON object"},
      {change("insert", "{}",
              R"({"key":"z","type":"zset","value":[{"Score":"NaN","Member":"m"}]})"),
       "invalid sorted-set score"},
      {change(
           "insert", "{}",
           R"({"key":"x","type":"stream","value":[{"ID":"5-1","Values":{"a":"1"}},{"ID":"5-1","Values":{"a":"2"}}]})"),
       "stream IDs must be strictly increasing and greater than 0-0"},
      {change("insert", "{}",
              R"({"key":"x","type":"stream","value":[{"ID":"0-0","Values":{"a":"1"}}]})"),
       "stream IDs must be strictly increasing and greater than 0-0"},
      {change("insert", "{}",
              R"({"key":"x","type":"stream","value":[{"ID":"5","Values":{"a":"1"}}]})"),
       "stream IDs must be milliseconds-sequence"},
      {change("insert", "{}", R"({"key":"x","type":"stream","value":[{"Values":{}}]})"),
       "stream entries require fields"},
      {change(
           "insert", "{}",
           R"({"key":"x","type":"stream","value":[{"ID":"*","Values":{"a":"1"}},{"ID":"*","Values":{"a":"2"}}]})"),
       R"([["DEL","x"],["XADD","x","*","a","1"],["XADD","x","*","a","2"]])"},
      {change("insert", "{}", R"({"key":"x","type":"ReJSON-RL","value":{}})"),
       "edit ReJSON-RL values with native Redis commands"},
      {change("insert", "{}", R"({"key":"x","value":"v","ttl":"soon"})"),
       "TTL must be an integer number of seconds"},
      // Its milliseconds would not fit beside the server's clock: the server would refuse it
      // inside the transaction, after the batch's other commands ran.
      {change("insert", "{}", R"({"key":"x","value":"v","ttl":9300000000000000})"),
       "TTL must be at most 9223118634553975 seconds"},
      {change("insert", "{}", R"({"key":"x","value":"v","ttl":9223118634553975})"),
       R"([["DEL","x"],["SET","x","v"],["EXPIRE","x",9223118634553975]])"},
      // A key that is not UTF-8 comes from the page as its bytes and stays bytes in the plan.
      {change("update", R"({"key":{"$tessaryBytes":"6f6464fffe"},"type":"string","ttl":5})",
              R"({"value":"v"})"),
       R"([["DEL",{"$tessaryBytes":"6f6464fffe"}],["SET",{"$tessaryBytes":"6f6464fffe"},"v"],["EXPIRE",{"$tessaryBytes":"6f6464fffe"},5]])"},
      {change("update", R"({"key":{"$tessaryBytes":"6f6464fffe"},"type":"string"})",
              R"({"key":"odd"})"),
       "use RENAME in the command editor to rename keys"},
      // Text that reads as the bytes marker is text; the page's own bytes value is bytes.
      {change("update", R"({"key":"s","type":"string","ttl":-1,"value":"a"})",
              R"({"value":"{\"$tessaryBytes\":\"41\"}"})"),
       R"([["DEL","s"],["SET","s","{\"$tessaryBytes\":\"41\"}"]])"},
      {change("update", R"({"key":"s","type":"string","ttl":-1,"value":"a"})",
              R"({"value":{"$tessaryBytes":"41"}})"),
       R"([["DEL","s"],["SET","s",{"$tessaryBytes":"41"}]])"},
      // Fields that object keys cannot carry come as [field, value] pairs, names as bytes.
      {change(
           "insert", "{}",
           R"({"key":"h","type":"hash","value":[[{"$tessaryBytes":"66ff"},"one"],["$tessaryBytes","41"]]})"),
       R"([["DEL","h"],["HSET","h",{"$tessaryBytes":"66ff"},"one","$tessaryBytes","41"]])"},
      {change("insert", "{}", R"({"key":"h","type":"hash","value":[]})"), R"([["DEL","h"]])"},
      {change("insert", "{}", R"({"key":"h","type":"hash","value":[["a"]]})"),
       "hash value must be a JSON object"},
      {change("insert", "{}", R"({"key":"h","type":"hash","value":[[1,"v"]]})"),
       "hash value must be a JSON object"},
      {change(
           "insert", "{}",
           R"({"key":"x","type":"stream","value":[{"ID":"1-1","Values":[[{"$tessaryBytes":"66fe"},"a"],["f","b"]]}]})"),
       R"([["DEL","x"],["XADD","x","1-1",{"$tessaryBytes":"66fe"},"a","f","b"]])"},
      {change("insert", "{}", R"({"key":"x","type":"stream","value":[{"Values":[]}]})"),
       "stream entries require fields"},
      {change("insert", "{}", R"({"key":"x","type":"stream","value":[{"Values":"f"}]})"),
       "invalid stream fields"},
  };
  // The plan's command lists are joined into one JSON array so that each case is a single text
  // comparison.
  for (const auto& tc : cases) {
    SCOPED_TRACE(WriteJson(tc.c.values));
    auto plan = Plan(tc.c);
    if (!plan) {
      EXPECT_EQ(plan.error().Message(), tc.plan);
      continue;
    }
    OrderedJson j = OrderedJson::array();
    for (const auto& c : *plan) j.push_back(c);
    EXPECT_EQ(WriteJson(j), tc.plan);
  }
}

// Uses a database other than the default so that browsing is shown to honour the schema selector.
TEST_F(RedisTest, BrowsesEveryTypeInItsLogicalDatabase) {
  ASSERT_TRUE(RawIn(other, "FLUSHDB"));
  ASSERT_TRUE(RawIn(other, "SET", "s", "<text>"));
  ASSERT_TRUE(RawIn(other, "HSET", "h", "b", "2", "a", "1"));
  ASSERT_TRUE(RawIn(other, "RPUSH", "l", "z", "a"));
  ASSERT_TRUE(RawIn(other, "SADD", "set", "b", "a"));
  ASSERT_TRUE(RawIn(other, "ZADD", "z", "2", "two", "1.5", "one", "+inf", "top"));
  ASSERT_TRUE(RawIn(other, "XADD", "x", "1-1", "f", "v"));
  // Only s gets an expiry; every other key reports a TTL of -1.
  ASSERT_TRUE(RawIn(other, "EXPIRE", "s", "100"));
  driver::Request r;
  r.schema = std::to_string(other);
  r.page_size = 100;
  auto page = session->Query(ctx, r);
  ASSERT_TRUE(page) << page.error().Message();
  // The page is unfiltered, so total comes from DBSIZE: six keys.
  EXPECT_EQ(page->total, 6);
  std::map<std::string, std::string> rows;
  for (const auto& row : page->rows) rows[(*row)[0].AsString()] = WriteJson(driver::RowToJson(row));
  // Only the prefix is fixed, because the remaining TTL depends on timing.
  EXPECT_EQ(rows["s"].substr(0, 15), R"(["s","string",1)");
  EXPECT_THAT(rows["s"], HasSubstr(R"("\u003ctext\u003e"])"));
  EXPECT_EQ(rows["h"], R"(["h","hash",-1,{"a":"1","b":"2"}])");
  EXPECT_EQ(rows["l"], R"(["l","list",-1,["z","a"]])");
  // Members added as b, a come back sorted.
  EXPECT_EQ(rows["set"], R"(["set","set",-1,["a","b"]])");
  // Members are in score order. The +inf score serializes as "Infinity".
  EXPECT_EQ(
      rows["z"],
      R"(["z","zset",-1,[{"Member":"one","Score":1.5},{"Member":"two","Score":2},{"Member":"top","Score":"Infinity"}]])");
  EXPECT_EQ(
      rows["x"],
      R"(["x","stream",-1,[{"DeliveredCount":0,"ID":"1-1","MillisElapsedFromDelivery":0,"Values":{"f":"v"}}]])");

  // Filters: a second replaces the first; glob characters match only themselves.
  ASSERT_TRUE(RawIn(other, "SET", "user:*x", "1"));
  ASSERT_TRUE(RawIn(other, "SET", "user:ab", "1"));
  // The second filter replaces the first. Its pattern "*user:\**" matches user:*x but not user:ab.
  r.filters = {{.column = "key", .op = "starts with", .value = "nope"},
               {.column = "key", .op = "contains", .value = "user:*"}};
  page = session->Query(ctx, r);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ((*page->rows[0])[0].AsString(), "user:*x");
  // A filtered page has no count.
  EXPECT_EQ(page->total, -1);
  for (auto [filter, error] :
       {std::pair{driver::Filter{.column = "value", .op = "=", .value = "x"},
                  "key browsing filters match key names; use commands for value queries"},
        std::pair{driver::Filter{.column = "key", .op = "<", .value = "x"},
                  "unsupported key filter"}}) {
    r.filters = {filter};
    EXPECT_EQ(session->Query(ctx, r).error().Message(), error);
  }
  // Negative and non-numeric schemas are refused before any command is sent.
  for (std::string bad : {"-1", "x"}) {
    r.schema = bad;
    r.filters.clear();
    EXPECT_EQ(session->Query(ctx, r).error().Message(),
              "Redis database must be a nonnegative number");
  }
  r.schema = std::to_string(other);
  r.page_size = 0;
  EXPECT_EQ(session->Query(ctx, r).error().Message(), "invalid pagination");
  auto schemas = session->Schemas(ctx);
  ASSERT_TRUE(schemas);
  // Sixteen, whether it came from CONFIG GET databases or from the fallback.
  EXPECT_EQ(schemas->size(), 16u);
}

// 25 keys in pages of 10. The first two pages report more; across all three pages every key
// appears.
TEST_F(RedisTest, PagesCountPastEarlierKeys) {
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(Raw("SET", "k" + std::to_string(i), "v"));
  driver::Request r;
  r.schema = Db();
  r.page_size = 10;
  std::set<std::string> seen;
  for (int page = 0; page < 3; ++page) {
    r.page = page;
    auto p = session->Query(ctx, r);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->has_more, page < 2);
    for (const auto& row : p->rows) seen.insert((*row)[0].AsString());
  }
  EXPECT_EQ(seen.size(), 25u);
}

TEST_F(RedisTest, ScriptsObeyExecuteModeAndRefuseSessionCommands) {
  ASSERT_TRUE(Raw("SET", "a", "1"));
  // GET runs, but SET is refused before it is sent, so b stays unset.
  auto r = Query("GET a; SET b 1");
  EXPECT_EQ(r.error().Message(), "SET requires Execute command mode");
  EXPECT_TRUE(Raw("GET", "b")->IsNil());
  r = Query("GET a; SET b 1", true);
  ASSERT_TRUE(r) << r.error().Message();
  // The last command's reply, OK, is the single row.
  EXPECT_EQ(WriteJson(driver::RowToJson(r->rows[0])), R"(["OK"])");
  EXPECT_EQ(r->columns[0].name, "result");
  EXPECT_EQ(r->total, -1);
  // Case does not matter, and the CLIENT subcommands are refused along with SELECT, RESET and
  // MULTI.
  for (std::string cmd : {"select 1", "RESET", "CLIENT REPLY OFF", "client tracking on", "MULTI"}) {
    EXPECT_EQ(Query(cmd, true).error().Message(),
              "session-changing commands are not supported; choose the database in the schema "
              "selector")
        << cmd;
  }
  // The pool still answers in database 0 afterwards.
  ASSERT_TRUE(Query("SET c 1", true));
  EXPECT_EQ(Raw("GET", "c")->str, "1");
  // SET d runs, then HSET fails against a string key. The error names the failing command, and d
  // stays set.
  r = Query("SET d 1\nHSET a f v", true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("command 2 failed (1 earlier commands completed): WRONGTYPE"));
  EXPECT_EQ(Raw("GET", "d")->str, "1");
  // The array form needs no execute mode, because GET is read-only.
  r = Query(R"(["GET","a"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(WriteJson(driver::RowToJson(r->rows[0])), R"(["1"])");

  // A separate session on a read-only connection refuses writes even in execute mode.
  conn.read_only = true;
  auto ro = std::make_shared<Session>(conn);
  driver::Request req;
  req.schema = Db();
  req.sql = "SET e 1";
  req.execute = true;
  req.page_size = 10;
  EXPECT_EQ(ro->Query(ctx, req).error().Message(), "connection is read-only");
  (void)ro->Close(ctx);
}

TEST_F(RedisTest, ListsClientsAndUnblocksABlockedOne) {
  // A separate client blocks forever on BLPOP from another thread, so it shows up in CLIENT LIST
  // as blocked.
  ClientOptions o{.address = "x", .host = "127.0.0.1", .port = static_cast<int>(conn.port)};
  auto blocker = std::make_shared<Client>(o);
  auto blocked = std::async(std::launch::async, [&] {
    return blocker->Do(ctx, {"BLPOP", "q", "0"});
  });
  std::string id;
  // Polls for up to 30 seconds. Every listed process must be cancellable exactly when its command
  // is blpop.
  for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
       SteadyClock::now() < until && id.empty();) {
    driver::Request req;
    req.id = "c";
    req.schema = Db();
    auto procs = session->Processes(ctx, req);
    ASSERT_TRUE(procs) << procs.error().Message();
    for (const auto& p : *procs) {
      if (p.can_cancel) id = p.id;
      EXPECT_EQ(p.can_cancel, p.query == "blpop") << p.query;
    }
    if (id.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(id.empty());
  driver::Request cancel;
  cancel.request_id = id;
  // Cancelling makes the pending BLPOP fail with an UNBLOCKED error.
  ASSERT_TRUE(session->CancelProcess(ctx, cancel));
  auto out = blocked.get();
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), HasSubstr("UNBLOCKED"));
  // A non-numeric id fails before reaching the server.
  cancel.request_id = "x";
  EXPECT_FALSE(session->CancelProcess(ctx, cancel));
}

TEST_F(RedisTest, CommitsRewriteKeysWholeAndKeepTheirLifetime) {
  ASSERT_TRUE(Raw("SET", "s", "old"));
  ASSERT_TRUE(Raw("EXPIRE", "s", "1000"));
  // Rewriting the value keeps the lifetime: PTTL is still above 900000 ms afterwards.
  auto applied = Apply({Change("update", R"({"key":"s","type":"string","ttl":1000,"value":"old"})",
                               R"({"value":"new"})")});
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(*applied, 1);
  EXPECT_EQ(Raw("GET", "s")->str, "new");
  EXPECT_GT(Raw("PTTL", "s")->integer, 900000);

  // A TTL-only edit keeps a string's bytes exactly.
  const std::string stored = "{ \"b\" : 1.50, \"a\": \"<&>\" }";
  ASSERT_TRUE(Raw("SET", "j", stored));
  applied = Apply({Change(
      "update",
      R"({"key":"j","type":"string","ttl":-1,"value":)" + WriteJson(OrderedJson(stored)) + "}",
      R"({"ttl":60})")});
  ASSERT_TRUE(applied) << applied.error().Message();
  // The exact bytes survive, including the spacing and the 1.50.
  EXPECT_EQ(Raw("GET", "j")->str, stored);
  EXPECT_GT(Raw("TTL", "j")->integer, 50);

  ASSERT_TRUE(Raw("HSET", "h", "f", "v"));
  applied = Apply({Change("update", R"({"key":"h","type":"hash","ttl":-1,"value":{"f":"v"}})",
                          R"({"ttl":60})")});
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(Raw("HGET", "h", "f")->str, "v");
  EXPECT_GT(Raw("PTTL", "h")->integer, 50000);

  ASSERT_TRUE(Raw("RPUSH", "l", "a"));
  // An empty list as the new value leaves no key at all.
  applied = Apply(
      {Change("update", R"({"key":"l","type":"list","ttl":-1,"value":["a"]})", R"({"value":[]})")});
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(Raw("EXISTS", "l")->integer, 0);

  // An insert and a delete commit together in one batch.
  applied = Apply({Change("insert", "{}", R"({"key":"n","type":"set","ttl":-1,"value":["x","y"]})"),
                   Change("delete", R"({"key":"s","type":"string","value":"new"})", "{}")});
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(Raw("SCARD", "n")->integer, 2);
  EXPECT_EQ(Raw("EXISTS", "s")->integer, 0);
  // No staging keys are left behind after a commit.
  EXPECT_TRUE(StagingKeys().empty());

  // A key whose name is not UTF-8 is listed as its bytes and edited and deleted by them.
  const std::string odd("odd\xff\xfekey");
  ASSERT_TRUE(Raw("SET", odd, "v"));
  const std::string row = Loaded(odd);
  // The loaded row names the key as a bytes object.
  ASSERT_EQ(row, R"([{"$tessaryBytes":"6f6464fffe6b6579"},"string",-1,"v"])");
  const std::string original = R"({"key":{"$tessaryBytes":"6f6464fffe6b6579"},"type":"string",)"
                               R"("ttl":-1,"value":"v"})";
  // The edit names the key by those bytes, and both the value and the TTL apply.
  applied = Apply({Change("update", original, R"({"value":"w","ttl":90})")});
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(Raw("GET", odd)->str, "w");
  EXPECT_GT(Raw("TTL", odd)->integer, 80);
  applied = Apply({Change("delete",
                          R"({"key":{"$tessaryBytes":"6f6464fffe6b6579"},"type":"string",)"
                          R"("ttl":90,"value":"w"})",
                          "{}")});
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(Raw("EXISTS", odd)->integer, 0);
  EXPECT_TRUE(StagingKeys().empty());
}

TEST_F(RedisTest, ConflictsFailTheWholeBatchAndLeaveNothingBehind) {
  ASSERT_TRUE(Raw("SET", "a", "1"));
  ASSERT_TRUE(Raw("SET", "b", "1"));
  ASSERT_TRUE(Raw("SET", "exists", "1"));
  ASSERT_TRUE(Raw("SET", "raw", "a\xff\x62"));
  // The row as the grid loaded it.
  auto raw = ParseJson(Loaded("raw"), {.keep_number_text = true});
  ASSERT_TRUE(raw && raw->size() == 4u);
  const std::string raw_original =
      WriteJson(OrderedJson{{"key", (*raw)[0]}, {"type", (*raw)[1]}, {"value", (*raw)[3]}});
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    std::vector<driver::Change> changes;
    std::string error;
  };
  // In every case the meanwhile action runs first. The whole batch then fails, a keeps its value
  // 1, and no staging keys remain.
  std::vector<Case> cases = {
      {"a TTL whose milliseconds do not fit",
       nullptr,
       {Change("update", R"({"key":"a","type":"string","value":"1"})", R"({"value":"2"})"),
        Change("update", R"({"key":"b","type":"string","ttl":-1,"value":"1"})",
               R"({"value":"2","ttl":9300000000000000})")},
       "TTL must be at most 9223118634553975 seconds"},
      {"insert of a key another client made",
       nullptr,
       {Change("update", R"({"key":"a","type":"string","value":"1"})", R"({"value":"2"})"),
        Change("insert", "{}", R"({"key":"exists","type":"string","value":"x"})")},
       "key already exists"},
      {"value changed after loading",
       [&] { (void)Raw("SET", "b", "other"); },
       {Change("update", R"({"key":"a","type":"string","value":"1"})", R"({"value":"2"})"),
        Change("update", R"({"key":"b","type":"string","value":"1"})", R"({"value":"2"})")},
       "key changed; refresh before committing"},
      {"bytes changed to other bytes that are not UTF-8 either",
       [&] { (void)Raw("SET", "raw", "a\xfe\x62"); },
       {Change("update", R"({"key":"a","type":"string","value":"1"})", R"({"value":"2"})"),
        Change("delete", raw_original, "{}")},
       "key changed; refresh before committing"},
      {"key gone",
       [&] { (void)Raw("DEL", "b"); },
       {Change("delete", R"({"key":"b","type":"string","value":"other"})", "{}")},
       "key no longer exists"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.meanwhile) tc.meanwhile();
    auto applied = Apply(tc.changes);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Message(), tc.error);
    EXPECT_EQ(Raw("GET", "a")->str, "1");
    EXPECT_TRUE(StagingKeys().empty());
  }
  // The last write made by a meanwhile action stays in place.
  EXPECT_EQ(Raw("GET", "raw")->str, "a\xfe\x62");
  // The failed batches left a without any expiry.
  EXPECT_EQ(Raw("TTL", "a")->integer, -1);

  // A writer between WATCH and EXEC makes the server discard the block.
  session->before_exec_for_test = [&] { (void)Raw("SET", "a", "sneaky"); };
  auto applied =
      Apply({Change("update", R"({"key":"a","type":"string","value":"1"})", R"({"value":"2"})")});
  session->before_exec_for_test = nullptr;
  ASSERT_FALSE(applied);
  // The watch aborts the EXEC, and the writer's value stays.
  EXPECT_EQ(applied.error().Message(), "redis: transaction failed");
  EXPECT_EQ(Raw("GET", "a")->str, "sneaky");
  EXPECT_TRUE(StagingKeys().empty());

  // Batches the preview refuses.
  EXPECT_EQ(Apply({Change("delete", R"({"key":"a","type":"string"})", "{}"),
                   Change("insert", "{}", R"({"key":"a","value":"x"})")})
                .error()
                .Message(),
            "a batch cannot change the same Redis key twice");
  EXPECT_EQ(Apply({}).error().Message(), "no changes");
}

TEST_F(RedisTest, EditsThatWouldLoseDataAreRefused) {
  // A stream with a consumer group: rewriting it whole would lose the group.
  ASSERT_TRUE(Raw("XADD", "st", "1-1", "f", "v"));
  ASSERT_TRUE(Raw("XGROUP", "CREATE", "st", "g", "0"));
  auto applied = Apply({Change(
      "update",
      R"({"key":"st","type":"stream","value":[{"DeliveredCount":0,"ID":"1-1","MillisElapsedFromDelivery":0,"Values":{"f":"v"}}]})",
      R"({"value":[{"ID":"1-1","Values":{"f":"w"}}]})")});
  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error().Message(), HasSubstr("consumer groups"));
  // The refused edit leaves the stream in place.
  EXPECT_EQ(Raw("XINFO", "STREAM", "st")->elements.size() > 0, true);
}

// Field names that are not UTF-8, given twice or named as the bytes marker come as [field, value]
// pairs with names as bytes: each field is listed apart, and an edit writes every field back.
TEST_F(RedisTest, FieldNamesTravelAsBytes) {
  // h has two field names that are not UTF-8. m has only the marker name, so it comes as pairs.
  // plain has the marker plus another field, so it stays an object.
  ASSERT_TRUE(Raw("HSET", "h", "f\xff", "one", "f\xfe", "two"));
  ASSERT_TRUE(Raw("HSET", "m", "$tessaryBytes", "41"));
  ASSERT_TRUE(Raw("HSET", "plain", "$tessaryBytes", "41", "b", "c"));
  ASSERT_TRUE(Raw("XADD", "st", "1-1", "f\xff", "a", "g", "b"));
  // The second entry repeats field x and also uses the marker name.
  ASSERT_TRUE(Raw("XADD", "st", "1-2", "$tessaryBytes", "41", "x", "1", "x", "2"));
  // The expected renderings as loaded. h's pairs are sorted by bytes, so the fe name comes before
  // the ff name.
  const std::vector<std::pair<std::string, std::string>> loaded = {
      {"h", R"([[{"$tessaryBytes":"66fe"},"two"],[{"$tessaryBytes":"66ff"},"one"]])"},
      {"m", R"([["$tessaryBytes","41"]])"},
      {"plain", R"({"$tessaryBytes":"41","b":"c"})"},
      {"st",
       R"([{"DeliveredCount":0,"ID":"1-1","MillisElapsedFromDelivery":0,"Values":[[{"$tessaryBytes":"66ff"},"a"],["g","b"]]},)"
       R"({"DeliveredCount":0,"ID":"1-2","MillisElapsedFromDelivery":0,"Values":[["$tessaryBytes","41"],["x","1"],["x","2"]]}])"},
  };
  // One TTL edit for each loaded key, built from its loaded rendering.
  std::vector<driver::Change> changes = TtlEdits(loaded);
  ASSERT_EQ(changes.size(), std::size(loaded));
  // One field of h changes; the others are written back as they were.
  changes[0].values = *ParseJson(
      R"({"ttl":600,"value":[[{"$tessaryBytes":"66fe"},"two"],[{"$tessaryBytes":"66ff"},"uno"]]})");
  auto applied = Apply(changes);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(Raw("HLEN", "h")->integer, 2);
  EXPECT_EQ(Raw("HGET", "h", "f\xff")->str, "uno");
  EXPECT_EQ(Raw("HGET", "h", "f\xfe")->str, "two");
  EXPECT_EQ(Raw("HGET", "m", "$tessaryBytes")->str, "41");
  EXPECT_EQ(Raw("HLEN", "plain")->integer, 2);
  auto entries = Raw("XRANGE", "st", "-", "+");
  ASSERT_EQ(entries->elements.size(), 2u);
  std::vector<std::string> fields;
  for (const auto& e : entries->elements) {
    for (const auto& f : e.elements[1].elements) fields.push_back(f.str);
  }
  // The stream is written back entry by entry, with its fields in their original order and both
  // copies of x.
  EXPECT_EQ(fields, (std::vector<std::string>{"f\xff", "a", "g", "b", "$tessaryBytes", "41", "x",
                                              "1", "x", "2"}));
  EXPECT_GT(Raw("TTL", "h")->integer, 500);

  // A string typed as the text of the bytes marker is stored as that text.
  ASSERT_TRUE(Raw("SET", "s", "x"));
  applied = Apply({Change("update", R"({"key":"s","type":"string","ttl":-1,"value":"x"})",
                          R"({"value":"{\"$tessaryBytes\":\"41\"}"})")});
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(Raw("GET", "s")->str, R"({"$tessaryBytes":"41"})");
  EXPECT_TRUE(StagingKeys().empty());
}

// Values that are not UTF-8 come as their bytes, and edits are checked against and write back
// those bytes.
TEST_F(RedisTest, ValuesThatAreNotUtf8KeepTheirBytes) {
  // The length-taking constructor keeps the NUL byte inside the value.
  ASSERT_TRUE(Raw("SET", "bin", std::string("\xff\x00\x01", 3)));
  ASSERT_TRUE(Raw("RPUSH", "binl", "a\xff", "ok"));
  ASSERT_TRUE(Raw("HSET", "binh", "f", "\xfe"));
  // The member ends with a lone lead byte, which is not UTF-8.
  ASSERT_TRUE(Raw("ZADD", "binz", "1", "m\xc3"));
  const std::vector<std::pair<std::string, std::string>> loaded = {
      {"bin", R"({"$tessaryBytes":"ff0001"})"},
      {"binl", R"([{"$tessaryBytes":"61ff"},"ok"])"},
      {"binh", R"({"f":{"$tessaryBytes":"fe"}})"},
      {"binz", R"([{"Member":{"$tessaryBytes":"6dc3"},"Score":1}])"},
  };
  std::vector<driver::Change> changes = TtlEdits(loaded);
  ASSERT_EQ(changes.size(), std::size(loaded));
  // bin gets new bytes, and binl gets a new second element.
  changes[0].values = *ParseJson(R"({"value":{"$tessaryBytes":"00fe"}})");
  changes[1].values = *ParseJson(R"({"value":[{"$tessaryBytes":"61ff"},"new"]})");
  auto applied = Apply(changes);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(Raw("GET", "bin")->str, std::string("\x00\xfe", 2));
  auto list = Raw("LRANGE", "binl", "0", "-1");
  ASSERT_EQ(list->elements.size(), 2u);
  EXPECT_EQ(list->elements[0].str, "a\xff");
  EXPECT_EQ(list->elements[1].str, "new");
  // Values that were not edited keep their bytes. The TTL edit still applies to binh.
  EXPECT_EQ(Raw("HGET", "binh", "f")->str, "\xfe");
  EXPECT_EQ(Raw("ZSCORE", "binz", "m\xc3")->str, "1");
  EXPECT_GT(Raw("TTL", "binh")->integer, 500);
  EXPECT_TRUE(StagingKeys().empty());
}

TEST_F(RedisTest, TlsAndAclLogin) {
  const char* tls_port = std::getenv("TESSARY_TEST_REDIS_TLS_PORT");
  const char* ca = std::getenv("TESSARY_TEST_REDIS_CA");
  ASSERT_TRUE(tls_port && ca);
  ::setenv("SSL_CERT_FILE", ca, 1);
  driver::Connection c = conn;
  c.port = std::atoi(tls_port);
  c.username = std::getenv("TESSARY_TEST_REDIS_USER");
  c.password = std::getenv("TESSARY_TEST_REDIS_PASSWORD");
  // Both TLS modes log in with the ACL user over the TLS port.
  for (std::string mode : {"require", "verify-full"}) {
    c.ssl = mode;
    Session s(c);
    EXPECT_TRUE(s.Ping(ctx)) << mode;
  }
  // A server name that does not match the certificate fails verification.
  c.server_name = "not-the-server";
  Session wrong_name(c);
  auto p = wrong_name.Ping(ctx);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), HasSubstr("certificate"));
  c.server_name.clear();
  c.password = "wrong";
  Session bad(c);
  p = bad.Ping(ctx);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), HasSubstr("WRONGPASS"));
  // WRONGPASS is reported, and the password text itself does not appear in the message.
  EXPECT_THAT(p.error().Message(), ::testing::Not(HasSubstr("wrong ")));
  c.ssl = "disable";
  c.port = conn.port;
  Session plain(c);
  EXPECT_FALSE(plain.Ping(ctx));  // plain text to the plain port with the wrong password
}

// A client's connections that the server ended while they sat idle: they are never handed
// out, so the next commands all succeed. Only logical database 0 is read, nothing written.
class RedisPool : public ::testing::Test {
 protected:
  // Without a test port, options keeps only its host.
  void SetUp() override {
    const char* port = RedisTestPort();
    if (!port) return;
    options.port = std::atoi(port);
    options.address = "127.0.0.1:" + std::string(port);
  }
  ClientOptions options{.host = "127.0.0.1"};
  Context ctx = Context::Background();
};

TEST_F(RedisPool, ConnectionsTheServerEndedAreReplacedUnseen) {
  struct Case {
    const char* name;
    bool kill;  // else the server's idle time-out ends them
  } cases[] = {{"CLIENT KILL", true}, {"timeout", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<Client>(options);
    auto side = std::make_shared<Client>(options);
    std::vector<std::string> ids;
    {
      std::vector<Client::Lease> held;  // eight at once, so that the pool keeps eight idle
      for (int i = 0; i < 8; ++i) {
        auto lease = client->Dedicated(ctx);
        ASSERT_TRUE(lease) << lease.error().Message();
        auto id = lease->Do(ctx, {"CLIENT", "ID"});
        ASSERT_TRUE(id) << id.error().Message();
        ids.push_back(std::to_string(id->integer));
        held.push_back(std::move(*lease));
      }
    }
    if (c.kill) {
      for (const auto& id : ids) ASSERT_TRUE(side->Do(ctx, {"CLIENT", "KILL", "ID", id}));
    } else {
      // A 1-second idle time-out makes the server close the idle pooled connections.
      ASSERT_TRUE(side->Do(ctx, {"CONFIG", "SET", "timeout", "1"}));
    }
    // The server lists none of them once it has closed them all.
    bool gone = false;
    for (auto until = SteadyClock::now() + 30s; !gone && SteadyClock::now() < until;) {
      auto list = side->Do(ctx, {"CLIENT", "LIST", "ID", ids[0], ids[1], ids[2], ids[3], ids[4],
                                 ids[5], ids[6], ids[7]});
      ASSERT_TRUE(list) << list.error().Message();
      gone = list->str.empty();
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    if (!c.kill) {
      // The time-out is put back before asserting, so that a failure does not leave it set for
      // later tests.
      ASSERT_TRUE(side->Do(ctx, {"CONFIG", "SET", "timeout", "0"}));
    }
    ASSERT_TRUE(gone);
    // Every ping must succeed, with no dead connection handed out.
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      auto pong = client->Do(ctx, {"PING"});
      ASSERT_TRUE(pong) << pong.error().Message();
      EXPECT_EQ(pong->str, "PONG");
    }
    // Ten commands in a row need one connection.
    auto all = side->Do(ctx, {"CLIENT", "LIST"});
    ASSERT_TRUE(all);
    // The space after the id stops id=1 from matching id=12.
    for (const auto& id : ids) EXPECT_THAT(all->str, Not(HasSubstr("id=" + id + " ")));
  }
}

// Schemas fall back to sixteen databases only when the server refuses CONFIG; a connection
// that fails says nothing of the count and is reported.
TEST_F(RedisPool, SchemasReportAFailedConnection) {
  driver::Connection conn;
  conn.driver = "redis";
  conn.host = "127.0.0.1";
  // The error names the address it failed to reach.
  conn.port = 1;  // nothing listens there
  conn.database = "0";
  Session unreachable(conn);
  auto schemas = unreachable.Schemas(ctx);
  ASSERT_FALSE(schemas);
  EXPECT_THAT(schemas.error().Message(), HasSubstr("127.0.0.1:1"));
  (void)unreachable.Close(ctx);  // nothing was opened
}

}  // namespace
}  // namespace tessary::drivers::redis

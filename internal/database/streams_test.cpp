#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "internal/database/testing_test.h"
#include "internal/telemetry/telemetry.h"

namespace tessary::database {
namespace {

using namespace testing;
using ::testing::ElementsAre;

constexpr char kTraceparent[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
constexpr char kTraceId[] = "4bf92f3577b34da6a3ce929d0e0e4736";

const std::vector<driver::Column>& Columns() {
  static const std::vector<driver::Column> columns = {{"id", "INTEGER"}, {"name", "TEXT"}};
  return columns;
}

Row MakeRow(int64_t n) {
  return std::make_shared<const ValueList>(
      ValueList{Value::Int(n), Value::Text("row " + std::to_string(n))});
}

std::vector<int64_t> RowIds(const OrderedJson& stream) {
  std::vector<int64_t> ids;
  for (const auto& row : stream["result"]["rows"]) ids.push_back(row[0].get<int64_t>());
  return ids;
}

class StreamsTest : public CallTest {
 public:
  telemetry::Outcome Call(std::string_view method, const std::string& payload) {
    return f->service->Call(Context::Background(), method, payload);
  }
  // Starts a stream inside a traced call; gives its id.
  std::string Start(int page_size = 10, const std::string& request_id = "r1",
                    const std::string& connection = "") {
    std::string payload = fmt::format(
        R"({{"id":"{}","sql":"select * from t","stream":true,"pageSize":{},"requestId":"{}"}})",
        connection.empty() ? id : connection, page_size, request_id);
    auto resp =
        telemetry::Run(Context::Background(), "query", kTraceparent,
                       [&](const Context& ctx) { return f->service->Call(ctx, "query", payload); });
    EXPECT_EQ(resp.error, "");
    if (!resp.result) return "";
    return (*resp.result)["queryStream"].get<std::string>();
  }
  OrderedJson Poll(const std::string& stream) {
    auto out = Call("queryStream", fmt::format(R"({{"requestId":"{}"}})", stream));
    if (out.error) return OrderedJson(out.error->Message());
    return *out.result;
  }
  // Polls as the page does until the stream is done; gives the last answer.
  OrderedJson PollUntilDone(const std::string& stream) {
    for (int i = 0; i < 5000; ++i) {
      OrderedJson j = Poll(stream);
      if (!j.is_object() || j["done"].get<bool>()) return j;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "stream " << stream << " did not end";
    return nullptr;
  }
  // The application operations listed for the connection, as id and label.
  std::vector<std::pair<std::string, std::string>> Running() {
    auto out = Call("processes", fmt::format(R"({{"id":"{}","scope":"app"}})", id));
    std::vector<std::pair<std::string, std::string>> running;
    for (const auto& p : *out.result) running.emplace_back(p["id"], p["query"]);
    return running;
  }
  // Waits until the stream's task has ended, without polling it away.
  void AwaitEnded() {
    for (int i = 0; i < 5000 && !Running().empty(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_THAT(Running(), ::testing::IsEmpty());
  }
  void Script(StreamPageFunc fn) {
    std::lock_guard l(f->backend.mu);
    f->backend.stream_page = std::move(fn);
  }
};

TEST_F(StreamsTest, VersionsCountTheColumnsEachRowAndTheEnd) {
  Steps steps;
  Script([&](const Context& ctx, const driver::Request& req,
             const driver::Emit& emit) -> Result<driver::Result> {
    for (int i = 0; i <= 3; ++i) {
      TRY(steps.Take(ctx));
      auto st = emit(Columns(), i == 0 ? nullptr : MakeRow(i));
      steps.Done();
      TRY(st);
    }
    TRY(steps.Take(ctx));
    driver::Result r;
    r.columns = Columns();
    r.rows = {MakeRow(1), MakeRow(2), MakeRow(3)};
    r.total = 3;
    r.duration = 4;
    return r;
  });
  std::string stream = Start();
  ASSERT_THAT(stream, ::testing::StartsWith("query-"));
  EXPECT_THAT(Running(), ElementsAre(std::pair<std::string, std::string>("r1", "select * from t")));

  EXPECT_EQ(WriteJson(Poll(stream)),
            R"({"result":{"columns":[],"rows":[],"total":-1,"hasMore":false,"duration":0,)"
            R"("affected":0},"done":false,"version":0})");
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    steps.Allow();
    ASSERT_TRUE(steps.AwaitDone(step));
    OrderedJson j = Poll(stream);
    EXPECT_EQ(j["version"], step);
    EXPECT_EQ(j["done"], false);
    EXPECT_EQ(j["result"]["columns"].size(), 2u);
    EXPECT_EQ(j["result"]["rows"].size(), static_cast<std::size_t>(step - 1));
    EXPECT_EQ(j["result"]["total"], -1);
  }
  steps.Allow();
  OrderedJson last = PollUntilDone(stream);
  EXPECT_EQ(last["version"], 5);
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["result"]["total"], 3);
  EXPECT_EQ(last["result"]["duration"], 4);
  EXPECT_THAT(RowIds(last), ElementsAre(1, 2, 3));
  EXPECT_FALSE(last.contains("error"));
  EXPECT_FALSE(last.contains("traceId"));
  EXPECT_EQ(Poll(stream), "query stream expired");
  AwaitEnded();
}

TEST_F(StreamsTest, AFinishedStreamWaitsSixtySecondsForItsLastPoll) {
  struct Case {
    std::chrono::seconds after;
    bool kept;
  };
  for (const Case& tc : {Case{59s, true}, Case{60s, false}}) {
    SCOPED_TRACE(tc.after.count());
    Restart();
    std::string stream = Start();
    AwaitEnded();
    f->clock.Advance(tc.after);
    OrderedJson j = Poll(stream);
    if (tc.kept) {
      EXPECT_EQ(j["done"], true);
      EXPECT_EQ(j["version"], 1);
    } else {
      EXPECT_EQ(j, "query stream expired");
    }
  }
}

// However a stream ends early, it is done with its error and keeps the rows that arrived.
TEST_F(StreamsTest, AStreamEndsWithItsFailure) {
  struct Case {
    const char* name;
    int page_size;
    int rows;                                                    // emitted before the ending
    std::function<Result<driver::Result>(const Context&)> then;  // the engine's end
    std::function<void(StreamsTest&)> meanwhile;                 // once the rows are in
    const char* error;
    bool exception;
    int kept_rows;
  };
  auto wait = [](const Context& ctx) -> Result<driver::Result> {
    ctx.WaitFor(10s);
    return Fail(ctx.Err().value_or(Error("not ended")));
  };
  auto nothing = [](StreamsTest&) {};
  const Case cases[] = {
      {"cancel", 10, 2, wait, [](StreamsTest& t) { t.Call("cancel", R"({"requestId":"r1"})"); },
       "the query was cancelled", false, 2},
      {"cancelProcess", 10, 2, wait,
       [](StreamsTest& t) {
         t.Call("cancelProcess",
                fmt::format(R"({{"id":"{}","scope":"app","requestId":"r1"}})", t.id));
       },
       "the query was cancelled", false, 2},
      {"disconnect", 10, 2, wait,
       [](StreamsTest& t) { t.Call("disconnect", fmt::format(R"({{"id":"{}"}})", t.id)); },
       "the query was cancelled", false, 2},
      {"30 seconds pass", 10, 2, wait, [](StreamsTest& t) { t.f->clock.Advance(30s); },
       "the query took longer than 30 seconds and was stopped", true, 2},
      {"engine failure", 10, 2,
       [](const Context&) -> Result<driver::Result> { return Fail("boom"); }, nothing, "boom", true,
       2},
      {"more rows than the page", 2, 3, nullptr, nothing, "adapter exceeded requested page size",
       true, 2},
      {"fault", 10, 1,
       [](const Context&) -> Result<driver::Result> { throw std::runtime_error("bad"); }, nothing,
       "An unexpected error interrupted the query", true, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Restart();
    Steps steps;
    Script([&](const Context& ctx, const driver::Request&,
               const driver::Emit& emit) -> Result<driver::Result> {
      TRY(emit(Columns(), nullptr));
      for (int i = 1; i <= tc.rows; ++i) TRY(emit(Columns(), MakeRow(i)));
      steps.Done();
      return tc.then(ctx);
    });
    std::string stream = Start(tc.page_size);
    if (tc.then) {
      ASSERT_TRUE(steps.AwaitDone(1));
    }
    tc.meanwhile(*this);
    OrderedJson j = PollUntilDone(stream);
    EXPECT_EQ(j["done"], true);
    EXPECT_EQ(j["error"], tc.error);
    EXPECT_EQ(j.contains("exception"), tc.exception);
    EXPECT_EQ(j["traceId"], kTraceId);
    EXPECT_EQ(j["result"]["rows"].size(), static_cast<std::size_t>(tc.kept_rows));
    EXPECT_EQ(j["result"]["total"], -1);
    AwaitEnded();
  }
}

TEST_F(StreamsTest, AnEngineWithoutPageStreamingAnswersAtTheEnd) {
  auto mongo = Postgres("docs");
  mongo.driver = "mongodb";
  mongo.port = 27017;
  std::string mongo_id = f->service->Save(Context::Background(), mongo)->id;
  f->backend.query_gate.Close();
  std::string stream = Start(10, "r1", mongo_id);
  ASSERT_TRUE(f->backend.query_gate.AwaitWaiting(1));
  OrderedJson j = Poll(stream);
  EXPECT_EQ(j["version"], 0);
  EXPECT_EQ(j["done"], false);
  f->backend.query_gate.Open();
  j = PollUntilDone(stream);
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["result"]["affected"], 2);
}

// Streams started at the same moment get ids of their own and each sees only its rows.
TEST_F(StreamsTest, StreamsStartedTogetherKeepApart) {
  Script([](const Context&, const driver::Request& req,
            const driver::Emit& emit) -> Result<driver::Result> {
    TRY(emit(Columns(), nullptr));
    TRY(emit(Columns(), MakeRow(std::stoll(req.request_id))));
    driver::Result r;
    r.rows = {MakeRow(std::stoll(req.request_id))};
    return r;
  });
  constexpr int kStreams = 32;
  std::vector<std::future<std::string>> started;
  for (int i = 0; i < kStreams; ++i) {
    started.push_back(
        std::async(std::launch::async, [this, i] { return Start(10, std::to_string(i)); }));
  }
  std::set<std::string> ids;
  for (int i = 0; i < kStreams; ++i) {
    std::string stream = started[i].get();
    ids.insert(stream);
    EXPECT_THAT(RowIds(PollUntilDone(stream)), ElementsAre(i));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kStreams));
}

TEST_F(StreamsTest, ClosingTheServiceEndsItsStreams) {
  Steps steps;
  Script([&](const Context& ctx, const driver::Request&,
             const driver::Emit& emit) -> Result<driver::Result> {
    steps.Done();
    TRY(steps.Take(ctx));
    return driver::Result{};
  });
  std::string stream = Start();
  ASSERT_TRUE(steps.AwaitDone(1));
  auto start = SteadyClock::now();
  f->service->Close();  // returns once the task has ended
  EXPECT_LT(SteadyClock::now() - start, 2s);
  OrderedJson j = Poll(stream);
  EXPECT_EQ(j["done"], true);
  EXPECT_EQ(j["error"], "the query was cancelled");
}

}  // namespace
}  // namespace tessary::database

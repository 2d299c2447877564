/*
 * Tests query streams end to end through the service's Call entry, with a scripted backend in
 * place of a database engine. Start sends a traced "query" call with the stream flag and returns
 * the stream's id. The script set by Script then emits columns and rows through the Emit callback.
 * Poll and PollUntilDone read answers back through "queryStream" the way the page does. Since a
 * done stream is removed by the poll that first sees it done, AwaitEnded watches the "processes"
 * list instead, so it can wait for the task to end without using up the last poll.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "internal/database/testing_test.h"
#include "internal/telemetry/telemetry.h"

namespace tessary::database {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// The W3C traceparent that starts each stream; kTraceId is its trace-id field, which a failed
// stream must report because the stream keeps the trace of the call that started it.
constexpr char kTraceparent[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
constexpr char kTraceId[] = "4bf92f3577b34da6a3ce929d0e0e4736";

// The vector is static, so every emit passes the same address; EmitStreamRow copies the columns
// only when that address changes, so after the first emit the copy is skipped.
const std::vector<driver::Column>& Columns() {
  static const std::vector<driver::Column> columns = {{"id", "INTEGER"}, {"name", "TEXT"}};
  return columns;
}

// The first value is n and the second is text built from n, so RowIds on an answer gives back the
// n of each row in order.
Row MakeRow(int64_t n) {
  return std::make_shared<const ValueList>(
      ValueList{Value::Int(n), Value::Text("row " + std::to_string(n))});
}

// Reads the first value of each row in the answer, e.g. rows made by MakeRow(1) and MakeRow(2)
// give {1, 2}.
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
    // An empty connection falls back to the fixture's own connection id; the doubled braces are
    // literal braces in the fmt pattern.
    std::string payload = fmt::format(
        R"({{"id":"{}","sql":"select * from t","stream":true,"pageSize":{},"requestId":"{}"}})",
        connection.empty() ? id : connection, page_size, request_id);
    // Running the call under kTraceparent lets later tests check that the stream's span, and so
    // its traceId, carries the caller's trace.
    auto resp =
        telemetry::Run(Context::Background(), "query", kTraceparent,
                       [&](const Context& ctx) { return f->service->Call(ctx, "query", payload); });
    EXPECT_EQ(resp.error, "");
    if (!resp.result) return "";
    return (*resp.result)["queryStream"].get<std::string>();
  }
  OrderedJson Poll(const std::string& stream) {
    auto out = Call("queryStream", fmt::format(R"({{"requestId":"{}"}})", stream));
    // A failed call comes back as a bare JSON string, so tests can compare it with a message such
    // as "query stream expired".
    if (out.error) return OrderedJson(out.error->Message());
    // What the page reads: the answer's text (the rows are spliced in as text).
    return *ParseJson(WriteJson(*out.result));
  }
  // Polls as the page does until the stream is done; gives the last answer.
  OrderedJson PollUntilDone(const std::string& stream) {
    for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
         SteadyClock::now() < until;) {
      OrderedJson j = Poll(stream);
      // A string answer is an error and a done answer is the last one; either ends the loop, since
      // a further poll of a done stream only finds it expired.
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
    // Each entry's id is the request id given to Start, and its label is the query's SQL.
    for (const auto& p : *out.result) running.emplace_back(p["id"], p["query"]);
    return running;
  }
  // Waits until the stream's task has ended, without polling it away.
  void AwaitEnded() {
    for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
         SteadyClock::now() < until && !Running().empty();)
      std::this_thread::sleep_for(1ms);
    // Rechecked after the loop so that a timeout fails the test instead of passing silently.
    ASSERT_THAT(Running(), ::testing::IsEmpty());
  }
  void Script(StreamPageFunc fn) {
    // The backend reads stream_page under the same mutex, so a script can be swapped between cases
    // without a race.
    std::lock_guard l(f->backend.mu);
    f->backend.stream_page = std::move(fn);
  }
};

// Versions are traced step by step. Before any emit the answer is version 0. The first emit
// carries only the columns, giving version 1 with no rows. Each row then adds one, so step 4 shows
// version 4 with 3 rows. The end adds one more, making 5.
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

  // Nothing has been emitted yet, so the columns' text is written from an empty list and total
  // keeps its default of -1.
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
  // The done answer from PollUntilDone already removed the stream from the registry.
  EXPECT_EQ(Poll(stream), "query stream expired");
  AwaitEnded();
}

// Each row's text is written once, by the poll that first needs it or at the end of the page;
// every answer splices that text, and the page gets the bytes the result itself writes.
TEST_F(StreamsTest, AnswersSpliceEachRowsTextWrittenOnce) {
  // The first row holds values whose written text is easy to get wrong: 2^53+1, which a double
  // cannot hold exactly, markup characters, a float32, a null and a raw byte. The check is byte
  // for byte against what page.ToJson writes.
  driver::Result page;
  page.columns = Columns();
  page.rows = {std::make_shared<const ValueList>(
                   ValueList{Value::Int(9007199254740993), Value::Text("<a & b>"),
                             Value::Float32(0.1f), Value::Null(), Value::Bytes("\xff")}),
               MakeRow(2), MakeRow(3)};
  page.total = 3;
  struct Case {
    const char* name;
    bool same_rows;     // the final result holds the emitted row objects
    bool poll_between;  // a poll comes after the first row, another after the second
    bool new_columns;   // the final result's columns differ from the emitted ones
  };
  // What an engine may know of the columns only once the page has ended.
  const std::vector<driver::Column> final_columns = {{"id", "BIGINT"}, {"name", "TEXT"}};
  // If the final rows are the emitted objects, Holds succeeds and the stream's own rows are
  // released. Rows made anew fail Holds, so StreamRows::Of builds a fresh set that replaces them.
  // Changed final columns reset the columns' text, so the last answer shows final_columns.
  for (const Case& tc :
       {Case{"emitted rows", true, false, false}, Case{"emitted rows", true, true, false},
        Case{"rows made anew", false, true, false},
        Case{"columns known at the end", true, true, true}}) {
    SCOPED_TRACE(std::string(tc.name) + (tc.poll_between ? ", polled between rows" : ""));
    Restart();
    Steps steps;
    Script([&](const Context& ctx, const driver::Request&,
               const driver::Emit& emit) -> Result<driver::Result> {
      for (const auto& row : page.rows) {
        TRY(steps.Take(ctx));
        TRY(emit(Columns(), row));
        steps.Done();
      }
      driver::Result r = page;
      if (tc.new_columns) r.columns = final_columns;
      if (!tc.same_rows) {
        for (auto& row : r.rows) row = std::make_shared<const ValueList>(*row);
      }
      return r;
    });
    std::string stream = Start();
    if (tc.poll_between) {
      for (int seen = 1; seen <= 2; ++seen) {
        steps.Allow();
        ASSERT_TRUE(steps.AwaitDone(seen));
        // Calls the service directly rather than through Poll, so the rows compared are the
        // spliced text as the service returns it, without a parse round trip.
        auto out = Call("queryStream", fmt::format(R"({{"requestId":"{}"}})", stream));
        ASSERT_FALSE(out.error) << out.error->Message();
        driver::Result head = page;
        head.rows.resize(static_cast<std::size_t>(seen));
        EXPECT_EQ(WriteJson((*out.result)["result"]["rows"]), WriteJson(head.ToJson()["rows"]));
      }
      steps.Allow();
    } else {
      // All three rows are let through at once, so no poll writes any row text and the whole page
      // is written when the page ends.
      steps.Allow(3);
    }
    // The answer's bytes, as the page receives them.
    const std::string poll = fmt::format(R"({{"requestId":"{}"}})", stream);
    std::string text;
    for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
         SteadyClock::now() < until;) {
      auto out = Call("queryStream", poll);
      ASSERT_FALSE(out.error) << out.error->Message();
      text = WriteJson(*out.result);
      if ((*out.result)["done"].get<bool>()) break;
      std::this_thread::sleep_for(1ms);
    }
    OrderedJson want = OrderedJson::object();
    want["result"] = page.ToJson();
    if (tc.new_columns) want["result"]["columns"] = JsonOf(final_columns);
    want["done"] = true;
    // Three emits plus the end make version 4; this script sends no columns-only emit.
    want["version"] = 4;
    // Compares the whole answer as text, which checks the spliced row and column texts against a
    // normally built result.
    EXPECT_EQ(text, WriteJson(want));
    AwaitEnded();
  }
}

// The number of the system call a thread of this process is blocked in, or -1.
long BlockedIn(pid_t tid) {
  // The first field of this proc file is the number of the system call the thread is blocked in;
  // if the read fails, the stream's fail state turns the result into -1.
  std::ifstream in(fmt::format("/proc/self/task/{}/syscall", tid));
  long number = -1;
  in >> number;
  return in ? number : -1;
}

// A save writes "connections.json" without the service lock: rows and polls go on meanwhile.
TEST_F(StreamsTest, AStreamKeepsDeliveringWhileASaveWritesTheFile) {
  // A FIFO in place of the temporary file holds the save inside its write until it is read.
  const std::string tmp = f->dir.Join("connections.json.tmp");
  // Opening a FIFO for writing blocks until a reader opens it, so the save stops inside its openat
  // and stays there.
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  std::atomic<pid_t> save_tid{0};
  auto saving = std::async(std::launch::async, [&] {
    save_tid = ::gettid();
    driver::Connection conn = Postgres();
    conn.name = "second";
    return f->service->Save(Context::Background(), conn);
  });
  bool blocked = false;
  for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
       SteadyClock::now() < until && !blocked;) {
    pid_t tid = save_tid;
    // The saving thread stores its own tid first, so zero means it has not started yet.
    blocked = tid != 0 && BlockedIn(tid) == SYS_openat;
    if (!blocked) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(blocked) << "the save never reached the file";

  Script([&](const Context&, const driver::Request&,
             const driver::Emit& emit) -> Result<driver::Result> {
    driver::Result r;
    r.columns = Columns();
    for (int i = 1; i <= 3; ++i) {
      r.rows.push_back(MakeRow(i));
      TRY(emit(Columns(), r.rows.back()));
    }
    return r;
  });
  // The whole stream, from start to done, must finish while the save is still blocked, which shows
  // that saving does not hold anything the stream needs.
  auto streaming = std::async(std::launch::async, [&] { return PollUntilDone(Start()); });
  bool delivered = streaming.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(delivered) << "the stream waited for the save";
  EXPECT_EQ(saving.wait_for(0s), std::future_status::timeout) << "the save was not held";

  // Let the save go on: writing to a FIFO fails at its fsync, which leaves the list as it was.
  int reader = ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Opening a non-blocking reader releases the writer's open, so the save can run on to its
  // outcome.
  auto saved = saving.get();
  ::close(reader);
  // The save fails and the list keeps only the fixture's connection.
  EXPECT_FALSE(saved);
  EXPECT_EQ(f->service->Connections().size(), 1u);
  if (delivered) {
    EXPECT_THAT(RowIds(streaming.get()), ElementsAre(1, 2, 3));
  }
  AwaitEnded();
}

// The fake clock drives the removal timer that EndStreamLocked sets. At 59s the stream can still
// be polled; at 60s the timer has removed it. Version 1 means the end was the only change, with no
// emits.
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
  // Blocks until the stream's context ends, or for at most 10s, then fails with the context's
  // error, so each case's ending comes from outside the engine.
  auto wait = [](const Context& ctx) -> Result<driver::Result> {
    ctx.WaitFor(10s);
    return Fail(ctx.Err().value_or(Error("not ended")));
  };
  auto nothing = [](StreamsTest&) {};
  // Cancel, cancelProcess and disconnect all end the context with the cancel sentinel, which
  // StreamFailureText turns into the cancellation message. Advancing the fake clock 30s fires the
  // stream's deadline timer. With page size 2, the third Publish fails. A throw reaches the catch
  // in RunQueryStream, which writes kStreamFault.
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
      // In the page-size case the third emit fails, so TRY returns before steps.Done and before
      // tc.then, which is null there.
      for (int i = 1; i <= tc.rows; ++i) TRY(emit(Columns(), MakeRow(i)));
      steps.Done();
      return tc.then(ctx);
    });
    std::string stream = Start(tc.page_size);
    // Only cases with an engine end reach steps.Done; waiting for it makes sure every row has been
    // emitted before meanwhile acts.
    if (tc.then) {
      ASSERT_TRUE(steps.AwaitDone(1));
    }
    tc.meanwhile(*this);
    OrderedJson j = PollUntilDone(stream);
    EXPECT_EQ(j["done"], true);
    EXPECT_EQ(j["error"], tc.error);
    EXPECT_EQ(j.contains("exception"), tc.exception);
    EXPECT_EQ(j["traceId"], kTraceId);
    // Rows published before the ending stay visible, because a failed stream keeps its StreamRows
    // and the poll counts them from the emits.
    EXPECT_EQ(j["result"]["rows"].size(), static_cast<std::size_t>(tc.kept_rows));
    // A failed stream never replaces its result, so total keeps -1.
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
  // The gate holds the engine's single Query call, so the poll below sees a stream that has
  // emitted nothing.
  ASSERT_TRUE(f->backend.query_gate.AwaitWaiting(1));
  OrderedJson j = Poll(stream);
  // Without page streaming nothing is emitted, so the only version step is the end: 0 while
  // running, 1 when done.
  EXPECT_EQ(j["version"], 0);
  EXPECT_EQ(j["done"], false);
  f->backend.query_gate.Open();
  j = PollUntilDone(stream);
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["result"]["affected"], 2);
}

// Streams started at the same moment get ids of their own and each sees only its rows.
// Rows are published without the service lock: polls racing a full page each see a prefix of
// it, never fewer rows than before, and a new version whenever they see more.
TEST_F(StreamsTest, PollsRacingTheRowsSeePrefixesWithTheirVersions) {
  // A full page, which the static_assert keeps below one emit's unit, so the row count never
  // spills into the emit count.
  constexpr int kRows = static_cast<int>(driver::kMaxPageSize);
  Script([](const Context&, const driver::Request&,
            const driver::Emit& emit) -> Result<driver::Result> {
    driver::Result r;
    r.columns = Columns();
    TRY(emit(Columns(), nullptr));
    for (int i = 1; i <= kRows; ++i) {
      r.rows.push_back(MakeRow(i));
      TRY(emit(Columns(), r.rows.back()));
    }
    return r;
  });
  const std::string stream = Start(kRows);
  std::size_t seen = 0;
  int64_t version = -1;
  // Each answer must be the prefix 1..n of the page, must never shrink, and must carry a higher
  // version whenever it shows more rows.
  for (OrderedJson j = Poll(stream);; j = Poll(stream)) {
    ASSERT_TRUE(j.is_object()) << j;
    const std::vector<int64_t> ids = RowIds(j);
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<int64_t>(i + 1));
    ASSERT_GE(ids.size(), seen);
    ASSERT_GE(j["version"].get<int64_t>(), version);
    if (ids.size() > seen) {
      ASSERT_GT(j["version"].get<int64_t>(), version);
    }
    seen = ids.size();
    version = j["version"].get<int64_t>();
    if (j["done"].get<bool>()) break;
  }
  EXPECT_EQ(seen, static_cast<std::size_t>(kRows));
  // One emit for the columns, one for each row, and one for the end.
  EXPECT_EQ(version, kRows + 2);  // the columns, each row, the end
}

TEST_F(StreamsTest, StreamsStartedTogetherKeepApart) {
  Script([](const Context&, const driver::Request& req,
            const driver::Emit& emit) -> Result<driver::Result> {
    TRY(emit(Columns(), nullptr));
    // Each stream's only row is its own request number, so a row that leaks between streams would
    // show up in the wrong answer.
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
  // Starting at the same moment must still give distinct ids, or two streams would share one
  // registry entry.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kStreams));
}

TEST_F(StreamsTest, ClosingTheServiceEndsItsStreams) {
  Steps steps;
  Script([&](const Context& ctx, const driver::Request&,
             const driver::Emit& emit) -> Result<driver::Result> {
    steps.Done();
    // Take waits on the stream's context, which Close ends.
    TRY(steps.Take(ctx));
    return driver::Result{};
  });
  std::string stream = Start();
  ASSERT_TRUE(steps.AwaitDone(1));
  f->service->Close();  // returns once the task has ended
  OrderedJson j = Poll(stream);
  EXPECT_EQ(j["done"], true);
  // The stream ends with the cancel sentinel, which the poll shows as the cancellation message.
  EXPECT_EQ(j["error"], "the query was cancelled");
}

}  // namespace
}  // namespace tessary::database

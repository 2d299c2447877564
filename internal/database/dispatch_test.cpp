/*
 * These tests drive Service::Call through the CallTest fixture, whose fake backend records the
 * remaining deadline per session call, captures change batches, injects apply errors and can hold
 * queries at a gate. Table-driven cases check each method's result and error text, the deadline
 * each row hands the session, that change batches keep exact number text, and how partial commits
 * are answered. Other tests check that cancel paths never deadlock against the service lock and
 * that random or truncated payloads never throw. Each case calls Restart first, so no state
 * carries between cases, and "$ID" in payloads stands for the fixture's saved connection id.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "internal/database/testing_test.h"
#include "internal/telemetry/telemetry.h"

namespace tessary::database {
namespace {

using namespace testing;
using telemetry::Outcome;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The answer's result as JSON text ("" when absent).
std::string ResultText(const Outcome& out) { return out.result ? WriteJson(*out.result) : ""; }

// Replaces every occurrence. The search resumes after the inserted text, so a replacement that
// contains from is not rescanned; Replace("a$IDb$ID", "$ID", "x") gives "axbx".
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs fn on a thread of its own and stops the whole run when it does not finish in time: a
// deadlock would otherwise hang the suite.
void FinishesWithin(std::chrono::seconds limit, std::string_view what, std::function<void()> fn) {
  // The promise is shared with the thread, so it stays alive when the thread outlives this
  // function after a timeout.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  // A detached thread cannot be joined or stopped, so a timeout ends the whole process instead of
  // returning.
  if (finished.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish: deadlock";
    // _Exit skips normal shutdown, so the failure text is flushed first or it could be lost.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

// Every call uses a background context, so only the deadlines Call adds itself reach the backend.
class DispatchTest : public CallTest {
 public:
  Outcome Call(std::string_view method, std::string_view payload) {
    return f->service->Call(Context::Background(), method,
                            Replace(std::string(payload), "$ID", id));
  }
};

// Each row with a payload, what it answers and what it fails with.
TEST_F(DispatchTest, MethodsAnswerTheirPayloads) {
  struct Case {
    const char* method;
    const char* payload;  // $ID is the saved connection's id
    const char* result;   // JSON text; "" for no result
    const char* error;    // "" for none
  };
  // Offset 42 in the trailing-text case is the x after a 32-character id: 7 characters before the
  // id, the closing quote and brace, then a space. "nope" with bad JSON shows that parsing
  // precedes method lookup.
  const Case cases[] = {
      {"appInfo", "", R"({"version":"0.1.3","build":"3"})", ""},
      {"appInfo", "{not json", R"({"version":"0.1.3","build":"3"})", ""},
      {"nope", "{not json", "", "invalid JSON: object key must be a string at offset 1"},
      {"nope", "", "", "unknown operation"},
      {"nope", R"({"id":"$ID"})", "", "unknown operation"},
      {"Query", R"({"id":"$ID","sql":"select 1"})", "", "unknown operation"},
      {"", "", "", "unknown operation"},
      {"save", "", "", "invalid JSON: unexpected end of input at offset 0"},
      {"test", "", "", "invalid JSON: unexpected end of input at offset 0"},
      {"saveRoutine", "", "", "invalid JSON: unexpected end of input at offset 0"},
      {"previewChanges", "", "", "invalid JSON: unexpected end of input at offset 0"},
      {"applyChanges", "", "", "invalid JSON: unexpected end of input at offset 0"},
      {"editMode", "", "", "invalid JSON: unexpected end of input at offset 0"},
      {"tables", "", "", "connection not found"},
      {"tables", "null", "", "connection not found"},
      {"tables", "  ", "", "invalid JSON: unexpected end of input at offset 2"},
      {"tables", R"({"id":"$ID"} x)", "",
       "invalid JSON: unexpected text after the value at offset 42"},
      {"tables", R"({"id":5})", "",
       "invalid JSON: cannot read number into Request.id of kind string"},
      {"tables", "[1]", "", "invalid JSON: cannot read array into Request of kind object"},
      {"schemas", R"({"id":"$ID","page":1.5})", "",
       "invalid JSON: cannot read number into Request.page of kind integer"},
      {"schemas", R"({"id":"$ID","page":12345678901234567890})", "",
       "invalid JSON: cannot read number into Request.page of kind integer"},
      // Keys a Request lacks are not read, whatever numbers they hold.
      {"schemas", R"({"id":"$ID","changes":[{"values":{"n":1e400}}]})", R"(["main"])", ""},
      {"schemas", R"({"id":"$ID"})", R"(["main"])", ""},
      {"tables", R"({"id":"$ID","schema":"main"})", R"([{"name":"t","type":"table"}])", ""},
      {"columns", R"({"id":"$ID","table":"t"})", "[]", ""},
      {"tableInfo", R"({"id":"$ID","table":"t"})",
       R"({"columns":[],"creation":"","references":[]})", ""},
      {"query", R"({"id":"$ID","sql":"select 1"})",
       R"({"columns":[],"rows":[],"total":-1,"hasMore":false,"duration":0,"affected":2})", ""},
      // With execute set a stream request is a plain query.
      {"query", R"({"id":"$ID","sql":"delete from t","stream":true,"execute":true})",
       R"({"columns":[],"rows":[],"total":-1,"hasMore":false,"duration":0,"affected":2})", ""},
      {"query", R"({"id":"$ID","stream":true,"pageSize":0})", "", "invalid query page"},
      {"query", R"({"id":"$ID","stream":true,"pageSize":10,"page":-1})", "", "invalid query page"},
      {"query", R"({"id":"$ID","stream":true,"pageSize":1001})", "", "invalid query page"},
      {"query", R"({"id":"missing","stream":true,"pageSize":10})", "", "connection not found"},
      {"queryStream", R"({"requestId":"query-1"})", "", "query stream expired"},
      {"queryStream", "", "", "query stream expired"},
      {"cancel", R"({"requestId":"not-running"})", "", ""},
      {"cancel", "", "", ""},
      {"previewChanges", R"({"id":"$ID","changes":[{"key":"a","kind":"update"}]})", "[]", ""},
      {"applyChanges", R"({"id":"$ID","changes":[{"key":"a"},{"key":"b"}]})", "2", ""},
      {"applyChanges", R"({"id":"$ID","changes":{}})", "",
       "invalid JSON: cannot read object into ChangeRequest.changes of kind array"},
      {"processes", R"({"id":"$ID","scope":"app"})", "[]", ""},
      {"cancelProcess", R"({"id":"$ID","scope":"app","requestId":"zz"})", "", ""},
      {"indexes", R"({"id":"$ID","table":"t"})", R"({"indexes":[],"canCreate":true,"note":""})",
       ""},
      {"routines", R"({"id":"$ID"})",
       R"([{"id":"","name":"f","kind":"","arguments":"","definition":"","complete":false}])", ""},
      {"saveRoutine", R"({"id":"$ID","routineId":"f","definition":"x"})", "", ""},
      {"editMode", R"({"id":"$ID"})", "true", ""},
      {"editMode", R"({"id":"$ID","enabled":false})", "false", ""},
      {"editMode", R"({"id":"$ID","enabled":"no"})", "",
       "invalid JSON: cannot read string into editModeRequest.enabled of kind boolean"},
      {"editMode", R"({"id":"missing"})", "", "connection not found"},
      {"connectionStatus", R"({"id":"$ID"})", "", ""},
      {"connectionStatus", R"({"id":"missing"})", "", "connection not found"},
      {"disconnect", R"({"id":"$ID"})", "", ""},
      {"reconnect", R"({"id":"$ID"})", "", ""},
      {"delete", R"({"id":"missing"})", "", "connection not found"},
      {"delete", R"({"id":"$ID"})", "", ""},
      {"test",
       R"({"name":"n","driver":"postgres","host":"127.0.0.1","port":5432,"database":"app","username":"u"})",
       "", ""},
      {"settings", "", R"({"stashEnabled":false,"stashMinutes":15})", ""},
      {"sshFingerprint", R"({"ssh":{"enabled":true,"host":"","port":22}})", "",
       "SSH host and valid port are required"},
      {"sshFingerprint", R"({"ssh":{"enabled":true,"host":"h","port":70000}})", "",
       "SSH host and valid port are required"},
      {"exportConnections", "{}", "", "select at least one connection"},
      {"exportConnections", "", "", "invalid JSON: unexpected end of input at offset 0"},
      {"importConnections", "{}", "", "unsupported or damaged connection archive"},
      {"saveSettings", R"({"stashEnabled":true})", R"({"stashEnabled":true,"stashMinutes":15})",
       ""},
      {"saveSettings", R"({"stashMinutes":0})", "",
       "stash retention must be between 1 and 1440 minutes"},
      {"saveSettings", R"({"stashMinutes":"5"})", "",
       "invalid JSON: cannot read string into Settings.stashMinutes of kind integer"},
      {"saveSettings", "", "", "invalid JSON: unexpected end of input at offset 0"},
      {"stash", R"({"id":"$ID"})", "[]", ""},
      {"stash", R"({"id":"missing"})", "[]", ""},
      {"clearStash", R"({"id":"$ID"})", "true", ""},
      // Backup calls decode their own payloads, before the request decoding.
      {"startBackup", R"({"id":"$ID"})", "", "S3 bucket and region are required"},
      {"startBackup", R"({"id":"$ID","localOnly":true})", "",
       "this adapter does not yet provide a complete database backup"},
      {"retryBackup", R"({"requestId":"x"})", "", "connection not found"},
      {"backupStatus", R"({"requestId":"x"})", "", "backup job not found"},
      {"cancelBackup", R"({"requestId":"x"})", "", "backup job not found"},
      {"backupStatus", R"({"requestId":5})", "",
       "invalid JSON: cannot read number into Request.requestId of kind string"},
      {"backupSettings", R"({"id":"missing"})", "", "connection not found"},
      {"forgetBackupSettings", R"({"id":"$ID"})", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.payload);
    // Each case starts from a fresh service and backend, so a delete or saved setting cannot leak
    // into the next row.
    Restart();
    auto out = Call(tc.method, tc.payload);
    EXPECT_EQ(ResultText(out), tc.result);
    EXPECT_EQ(ErrorText(out), tc.error);
    // Every decode failure must carry kInvalidJson and count as expected in telemetry, not only
    // show the message text.
    if (out.error && ErrorText(out).starts_with("invalid JSON")) {
      EXPECT_TRUE(Is(*out.error, kInvalidJson));
      EXPECT_TRUE(telemetry::Expected(out.error));
    }
  }
}

TEST_F(DispatchTest, ListsAreTheServicesRecords) {
  auto saved = Call(
      "save", R"({"name":"two","driver":"mysql","host":"127.0.0.1","port":3306,"username":"u"})");
  ASSERT_FALSE(saved.error) << ErrorText(saved);
  std::string second = (*saved.result)["id"].get<std::string>();
  EXPECT_EQ(second.size(), 32u);
  EXPECT_EQ((*saved.result)["color"], "#008438");

  auto listed = Call("connections", "");
  ASSERT_TRUE(listed.result);
  OrderedJson want = OrderedJson::array();
  for (const auto& c : f->service->Connections()) want.push_back(c.ToJson());
  // The list must match the service's own records serialized in the same order, not merely the
  // same set.
  EXPECT_EQ(WriteJson(*listed.result), WriteJson(want));
  std::vector<std::string> ids;
  for (const auto& c : *listed.result) ids.push_back(c["id"].get<std::string>());
  EXPECT_THAT(ids, UnorderedElementsAre(id, second));

  auto drivers = Call("drivers", "");
  ASSERT_TRUE(drivers.result);
  std::vector<std::string> engines;
  for (const auto& s : *drivers.result) engines.push_back(s["id"].get<std::string>());
  // ElementsAre checks order as well, so the engine list must come back sorted in exactly this
  // sequence.
  EXPECT_THAT(engines, ElementsAre("duckdb", "mongodb", "mysql", "postgres", "redis", "sqlite"));
}

// Each row's context reaches the session with its own deadline.
TEST_F(DispatchTest, RowsGiveTheirDeadlines) {
  struct Case {
    const char* method;
    const char* payload;
    const char* call;  // the session call that sees the deadline
    int seconds;
  };
  const Case cases[] = {
      {"schemas", R"({"id":"$ID"})", "Schemas", 35},
      {"tables", R"({"id":"$ID"})", "Tables", 35},
      {"columns", R"({"id":"$ID"})", "Columns", 35},
      {"tableInfo", R"({"id":"$ID"})", "TableInfo", 35},
      {"query", R"({"id":"$ID","sql":"select 1"})", "Query", 30},
      {"previewChanges", R"({"id":"$ID","changes":[]})", "PrepareChanges", 35},
      {"applyChanges", R"({"id":"$ID","changes":[]})", "ApplyChanges", 30},
      {"processes", R"({"id":"$ID","scope":"database"})", "Processes", 35},
      {"cancelProcess", R"({"id":"$ID","scope":"database","requestId":"7"})", "CancelProcess", 35},
      {"indexes", R"({"id":"$ID"})", "Indexes", 30},
      {"routines", R"({"id":"$ID"})", "Routines", 30},
      {"saveRoutine", R"({"id":"$ID"})", "SaveRoutine", 30},
      {"connectionStatus", R"({"id":"$ID"})", "Ping", 5},
      {"reconnect", R"({"id":"$ID"})", "Ping", 5},
      {"test",
       R"({"name":"n","driver":"postgres","host":"127.0.0.1","port":5432,"database":"app","username":"u"})",
       "Ping", 15},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    Restart();
    auto out = Call(tc.method, tc.payload);
    ASSERT_FALSE(out.error) << ErrorText(out);
    // The backend writes remaining under mu, possibly from other threads.
    std::lock_guard l(f->backend.mu);
    auto left = f->backend.remaining[tc.call];
    ASSERT_TRUE(left.has_value());
    // The row's seconds are an upper bound; 35 comes from Call, and 30, 15 and 5 are shorter
    // deadlines set further in.
    EXPECT_LE(*left, std::chrono::seconds(tc.seconds));
    // Under the next shorter deadline of the table (30 s against 35 s) even on a loaded machine.
    EXPECT_GT(*left, std::chrono::seconds(tc.seconds) - 4s);
  }
}

TEST_F(DispatchTest, AStreamGetsItsOwnDeadlineAfterTheCallReturns) {
  Steps steps;
  // The page blocks in steps.Take until Allow, so it runs only after Call has returned.
  f->backend.stream_page = [&](const Context& ctx, const driver::Request&,
                               const driver::Emit&) -> Result<driver::Result> {
    TRY(steps.Take(ctx));
    f->backend.Saw("after the call", ctx);
    steps.Done();
    return driver::Result{};
  };
  auto out = Call("query", R"({"id":"$ID","stream":true,"pageSize":5})");
  ASSERT_FALSE(out.error) << ErrorText(out);
  // Released after Call returned, so the page's remaining time shows whether the call's end
  // cancelled or shortened it.
  steps.Allow();
  ASSERT_TRUE(steps.AwaitDone(1));
  std::lock_guard l(f->backend.mu);
  // The stream's pages carry their own 30 s deadline, not what was left of the call's 35 s.
  EXPECT_LE(*f->backend.remaining["StreamPage"], 30s);
  EXPECT_GT(*f->backend.remaining["StreamPage"], 28s);
  EXPECT_GT(*f->backend.remaining["after the call"], 28s);  // the call's end did not cancel it
}

// Numbers anywhere in a change batch reach the session as their exact decimal text.
TEST_F(DispatchTest, ChangeBatchesKeepNumbersAsText) {
  // Both rows decode a ChangeRequest from the same kept-text body, so both must preserve the
  // digits.
  for (const char* method : {"previewChanges", "applyChanges"}) {
    SCOPED_TRACE(method);
    Restart();
    auto out = Call(method, R"({"id":"$ID","changes":[{"key":"k","kind":"update","table":"t",
        "original":{"id":12345678901234567890},
        "values":{"n":-98765432109876543210,"d":0.1000000000000000055511151231257827,
                  "e":1e400,"list":[1.50,{"x":2E-3}],"s":"9"}}]})");
    ASSERT_FALSE(out.error) << ErrorText(out);
    std::lock_guard l(f->backend.mu);
    ASSERT_EQ(f->backend.batches.size(), 1u);
    const auto& change = f->backend.batches[0].changes.at(0);
    EXPECT_EQ(NumberText(change.original["id"]), "12345678901234567890");
    EXPECT_EQ(NumberText(change.values["n"]), "-98765432109876543210");
    EXPECT_EQ(NumberText(change.values["d"]), "0.1000000000000000055511151231257827");
    EXPECT_EQ(NumberText(change.values["e"]), "1e400");
    EXPECT_EQ(NumberText(change.values["list"][0]), "1.50");
    EXPECT_EQ(NumberText(change.values["list"][1]["x"]), "2E-3");
    // A quoted "9" stays a string rather than becoming a number.
    EXPECT_EQ(change.values["s"], "9");
    // Writing the values back reproduces the input text byte for byte, including key order.
    EXPECT_EQ(WriteJson(change.values),
              R"({"n":-98765432109876543210,"d":0.1000000000000000055511151231257827,)"
              R"("e":1e400,"list":[1.50,{"x":2E-3}],"s":"9"})");
  }
}

TEST_F(DispatchTest, ApplyChangesAnswersAPartialCommitAsAnObject) {
  const Error cause("UNIQUE constraint failed: t.id");
  // Records 2 affected rows and keys a and b as committed before cause stopped the batch.
  const Error partial = driver::MakePartialCommitError(2, {"a", "b"}, cause);
  struct Case {
    const char* name;
    std::optional<Error> failure;
    const char* result;
    const char* error;
  };
  const Case cases[] = {
      {"committed", std::nullopt, "3", ""},
      {"partial", partial,
       R"({"affected":2,"completedKeys":["a","b"],"error":"UNIQUE constraint failed: t.id"})", ""},
      {"partial, wrapped", Error::Wrap(partial, "apply"),
       R"({"affected":2,"completedKeys":["a","b"],"error":"UNIQUE constraint failed: t.id"})", ""},
      {"partial, nothing committed", driver::MakePartialCommitError(0, {}, cause),
       R"({"affected":0,"completedKeys":[],"error":"UNIQUE constraint failed: t.id"})", ""},
      {"other failure", cause, "0", "UNIQUE constraint failed: t.id"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Restart();
    // The injected failure replaces the backend's normal apply result; nullopt lets all three
    // changes commit, hence "3".
    f->backend.apply_error = tc.failure;
    auto out =
        Call("applyChanges", R"({"id":"$ID","changes":[{"key":"a"},{"key":"b"},{"key":"c"}]})");
    EXPECT_EQ(ResultText(out), tc.result);
    EXPECT_EQ(ErrorText(out), tc.error);
  }
}

// A cancel may interrupt a database call whose interrupt takes the service lock; no path holds
// that lock while it calls a cancel function.
TEST_F(DispatchTest, CancellingNeverHoldsTheServiceLock) {
  struct Case {
    const char* name;
    std::function<void(DispatchTest&)> cancel;
  };
  const Case cases[] = {
      {"cancel", [](DispatchTest& t) { t.Call("cancel", R"({"requestId":"r1"})"); }},
      {"cancelProcess",
       [](DispatchTest& t) {
         t.Call("cancelProcess", R"({"id":"$ID","scope":"app","requestId":"r1"})");
       }},
      {"disconnect", [](DispatchTest& t) { t.Call("disconnect", R"({"id":"$ID"})"); }},
      {"close", [](DispatchTest& t) { t.f->service->Close(); }},
  };
  for (const auto& tc : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (stream ? " stream" : " query"));
      Restart();
      Steps steps;
      Service* service = f->service.get();
      // The interrupt calls into the service, so any cancel path that still held the service lock
      // here would deadlock.
      f->backend.on_interrupt = [service] { (void)service->Connections(); };
      // With the gate closed, plain queries block inside the backend until it is opened.
      f->backend.query_gate.Close();
      f->backend.stream_page = [&](const Context& ctx, const driver::Request&,
                                   const driver::Emit&) -> Result<driver::Result> {
        // Done signals that the stream page has started; Take then holds it until the cancel
        // context ends it.
        steps.Done();
        TRY(steps.Take(ctx));
        return driver::Result{};
      };
      std::future<Outcome> query;
      if (stream) {
        auto started = Call("query", R"({"id":"$ID","stream":true,"pageSize":5,"requestId":"r1"})");
        ASSERT_FALSE(started.error) << ErrorText(started);
        ASSERT_TRUE(steps.AwaitDone(1));
      } else {
        query = std::async(std::launch::async, [this] {
          return Call("query", R"({"id":"$ID","sql":"select 1","requestId":"r1"})");
        });
        // The cancel must not run before the plain query is actually waiting at the gate.
        ASSERT_TRUE(f->backend.query_gate.AwaitWaiting(1));
      }
      // Cancelling runs on its own thread under a 30 s limit, so a deadlock fails the run instead
      // of hanging it.
      FinishesWithin(30s, tc.name, [&] { tc.cancel(*this); });
      if (!stream) {
        // Each of the four cancel paths must end the blocked plain query with a cancellation
        // error.
        EXPECT_TRUE(IsCanceled(*query.get().error));
      }
      // Opening the gate releases anything still blocked before the next case restarts.
      f->backend.query_gate.Open();
      f->service->Close();  // the stream's task is done with steps
    }
  }
}

// Random and cut-off payloads for every method answer something, never a fault.
TEST_F(DispatchTest, MalformedPayloadsAreAnsweredWithoutAFault) {
  const char* methods[] = {
      "appInfo",   "connections",      "save",       "test",           "delete",
      "drivers",   "schemas",          "tables",     "columns",        "tableInfo",
      "query",     "queryStream",      "cancel",     "previewChanges", "applyChanges",
      "processes", "cancelProcess",    "indexes",    "routines",       "saveRoutine",
      "editMode",  "connectionStatus", "disconnect", "reconnect",      "settings",
      "nope"};
  const std::string valid[] = {
      R"({"id":"$ID","schema":"main","table":"t","sql":"select 1","page":0,"pageSize":5,)"
      R"("filters":[{"column":"a","operator":"=","value":"1"}],"stream":true,"requestId":"r"})",
      R"({"id":"$ID","changes":[{"key":"k","kind":"insert","values":{"a":1e400,"b":[1,{"c":null}]}}]})",
      R"({"name":"n","driver":"sqlite","database":"x.db","ssh":{"enabled":false,"port":22}})",
      R"j({"id":"$ID","enabled":true,"routineId":"r","definition":"create function f()"})j",
  };
  // A fixed seed makes the generated payloads and method choices repeat on every run.
  std::mt19937 rng(20240611);
  const std::string alphabet =
      "{}[]\":,0123456789.eE+-truefalsn \\u\x01\xff\xc3\xa9"
      "ab";
  std::vector<std::string> payloads;
  for (const auto& v : valid) {
    std::string text = Replace(v, "$ID", id);
    // Every prefix is tried, from the empty payload to the full text, so parsing fails at each
    // possible offset.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) payloads.push_back(text.substr(0, cut));
    for (int i = 0; i < 40; ++i) {
      std::string mutated = text;
      // Forty single-byte mutations per valid payload, drawn from JSON punctuation, digits,
      // escapes and non-ASCII bytes.
      mutated[rng() % mutated.size()] = alphabet[rng() % alphabet.size()];
      payloads.push_back(mutated);
    }
  }
  for (int i = 0; i < 300; ++i) {
    // Noise payloads are 0 to 39 bytes long.
    std::string noise(rng() % 40, ' ');
    for (auto& c : noise) c = alphabet[rng() % alphabet.size()];
    payloads.push_back(noise);
  }
  // Ten thousand brackets test deeply nested input.
  payloads.push_back(std::string(5000, '[') + std::string(5000, ']'));
  for (const auto& payload : payloads) {
    const char* method = methods[rng() % std::size(methods)];
    Outcome out;
    // Only throwing counts as a fault; any error answer passes.
    ASSERT_NO_THROW(out = f->service->Call(Context::Background(), method, payload))
        << method << " " << payload;
    // Serializing the result checks that whatever was answered can still be written as JSON.
    if (out.result) (void)WriteJson(*out.result);
  }
}

}  // namespace
}  // namespace tessary::database

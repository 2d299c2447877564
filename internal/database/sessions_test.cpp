/*
 * Exercises the service's session handling against the ServiceTest fixture's backend: one session
 * per connection, the opening lock and its deadlines, the checks made before a new session is
 * kept, dropping sessions under running work, disconnect and reconnect, edit mode, tracked
 * operations and cancelling them, and stash runs statement by statement. The backend's gates block
 * open, query or close calls until opened and report how many callers wait, letting a test hold a
 * call mid-flight while it acts. Its counters of opens, closes and live sessions show the outcome.
 * The sample tests check the seeded SQLite sample connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/database/internal.h"
#include "internal/database/testing_test.h"

namespace tessary::database {
namespace {

using namespace testing;
using ::testing::ElementsAre;

class SessionsTest : public ServiceTest {
 protected:
  // Each test starts with a service holding one saved Postgres connection whose password "pw" goes
  // through the vault.
  void SetUp() override {
    ServiceTest::SetUp();
    service = Make();
    auto pg = Postgres();
    pg.password = "pw";
    id = service->Save(Context::Background(), pg)->id;
  }
  // Builds a request for the fixture's connection; an empty sql gives a browse, and an empty
  // request id leaves the call untracked.
  driver::Request Req(std::string sql = "", std::string request_id = "") {
    driver::Request r;
    r.id = id;
    r.sql = std::move(sql);
    r.request_id = std::move(request_id);
    return r;
  }
  // Runs fn on a thread of its own.
  template <typename F>
  auto Async(F fn) {
    return std::async(std::launch::async, std::move(fn));
  }

  std::unique_ptr<Service> service;
  std::string id;
};

// Both callers block in the backend's open until the gate opens. Only one open happens, and the
// second caller gets the same session, as does the later Tables call. The opened config carries
// the password read back from the vault.
TEST_F(SessionsTest, OneSessionPerConnectionOpenedOnceWithItsSecrets) {
  backend.open_gate.Close();
  auto a = Async([&] { return service->Schemas(Context::Background(), id); });
  auto b = Async([&] { return service->Schemas(Context::Background(), id); });
  ASSERT_TRUE(backend.open_gate.AwaitWaiting(1));
  backend.open_gate.Open();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(service->Tables(Context::Background(), Req()));
  EXPECT_EQ(backend.opens, 1);
  EXPECT_EQ(backend.live, 1);
  std::lock_guard l(backend.mu);
  EXPECT_EQ(backend.opened[0].password, "pw");
}

// The first caller holds the opening lock inside the blocked open. The second waits on the lock
// and ends at its own 100ms deadline, and the third ends on its cancel. Neither disturbs the
// first, which still opens the only session.
TEST_F(SessionsTest, WaitingForAnOpeningEndsAtTheCallersDeadline) {
  backend.open_gate.Close();
  auto first = Async([&] { return service->Schemas(Context::Background(), id); });
  ASSERT_TRUE(backend.open_gate.AwaitWaiting(1));
  auto second = service->Schemas(Context::Background().WithTimeout(100ms), id);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsDeadlineExceeded(second.error()));
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto third = Async([&, c = ctx] { return service->Schemas(c, id); });
  // The first caller holds the opening; the third waits behind it.
  detail::ServiceProbe::AwaitOpeningWaiters(*service, id, 1);
  // The cancel comes only after the third thread is inside the opening lock, so it ends the lock's
  // wait rather than an earlier step.
  cancel();
  EXPECT_TRUE(IsCanceled(third.get().error()));
  backend.open_gate.Open();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(backend.opens, 1);
}

// What happens to the connection while its session is being opened decides whether it is kept.
TEST_F(SessionsTest, AnOpeningIsReCheckedBeforeItIsKept) {
  // Each case acts while the open is blocked, after the service took its snapshot and before the
  // final check. An empty want means the session is kept; otherwise the call fails with that
  // message and the opened session is closed.
  struct Case {
    const char* name;
    std::function<void(Service&, const std::string&)> meanwhile;
    std::string want;  // "" keeps the session
  };
  const Case cases[] = {
      {"saved unchanged",
       [](Service& s, const std::string& id) {
         auto c = s.Connections()[0];
         ASSERT_TRUE(s.Save(Context::Background(), c));
       },
       ""},
      {"saved with a new host",
       [](Service& s, const std::string& id) {
         auto c = s.Connections()[0];
         c.host = "db2.internal";
         ASSERT_TRUE(s.Save(Context::Background(), c));
       },
       "the connection was edited while connecting; retry"},
      {"disconnected", [](Service& s, const std::string& id) { ASSERT_TRUE(s.Disconnect(id)); },
       "connection is disconnected; reconnect to continue"},
      {"deleted",
       [](Service& s, const std::string& id) { ASSERT_TRUE(s.Delete(Context::Background(), id)); },
       "connection not found"},
      {"service closed", [](Service& s, const std::string&) { s.Close(); },
       "application is shutting down"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Fresh gives every case its own service and backend, so each case's counts start at zero.
    Fresh f;
    auto& b = f.backend;
    auto& s = f.service;
    auto conn_id = s->Save(Context::Background(), Postgres())->id;
    b.open_gate.Close();
    auto opening = Async([&] { return s->Schemas(Context::Background(), conn_id); });
    ASSERT_TRUE(b.open_gate.AwaitWaiting(1));
    tc.meanwhile(*s, conn_id);
    b.open_gate.Open();
    auto r = opening.get();
    if (tc.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      EXPECT_EQ(b.live, 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), tc.want);
      EXPECT_EQ(b.live, 0);  // what was opened is closed
      EXPECT_EQ(b.opens, 1);
    }
  }
}

// A failing ping leaves no session, so the next call opens again, giving two opens. Then, with the
// password gone from the vault, a reconnect fails with the vault's own message and error kind.
TEST_F(SessionsTest, AFailedOpeningKeepsNothingAndTheNextCallTriesAgain) {
  {
    std::lock_guard l(backend.mu);
    backend.ping_error = Error("no route");
  }
  EXPECT_EQ(service->Schemas(Context::Background(), id).error().Message(), "no route");
  EXPECT_EQ(backend.live, 0);
  {
    std::lock_guard l(backend.mu);
    backend.ping_error.reset();
  }
  EXPECT_TRUE(service->Schemas(Context::Background(), id));
  EXPECT_EQ(backend.opens, 2);

  // A saved password missing from the keyring is the keyring's failure.
  ASSERT_TRUE(vault->Delete(Context::Background(), id));
  ASSERT_TRUE(service->Disconnect(id));
  auto r = service->Reconnect(Context::Background(), id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "OS keychain: credential not found");
  EXPECT_TRUE(Is(r.error(), kCredentialNotFound));
}

// Sessions are dropped under running work: the work ends cleanly, the session closes once when
// the last of it is done, and nothing uses it after that.
TEST_F(SessionsTest, DroppingASessionEndsItsWorkAndClosesItOnce) {
  // Each case drops the session while four calls wait in the backend's query gate. All four must
  // end cancelled before the gate opens, the session must close exactly once, and the backend must
  // see no use after close. next_error is the next call's message; after a save with a new port
  // the next call opens a second session.
  struct Case {
    const char* name;
    std::function<void(Service&, const std::string&)> drop;
    std::string next_error;  // of the next call on the connection; "" when it opens again
  };
  const Case cases[] = {
      {"disconnect", [](Service& s, const std::string& id) { ASSERT_TRUE(s.Disconnect(id)); },
       "connection is disconnected; reconnect to continue"},
      {"save with another target",
       [](Service& s, const std::string&) {
         auto moved = s.Connections()[0];
         ++moved.port;
         ASSERT_TRUE(s.Save(Context::Background(), moved));
       },
       ""},
      {"delete",
       [](Service& s, const std::string& id) { ASSERT_TRUE(s.Delete(Context::Background(), id)); },
       "connection not found"},
      {"close", [](Service& s, const std::string&) { s.Close(); }, "application is shutting down"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fresh f;
    auto& b = f.backend;
    auto& s = f.service;
    auto conn_id = s->Save(Context::Background(), Postgres())->id;
    ASSERT_TRUE(s->Schemas(Context::Background(), conn_id));
    b.query_gate.Close();
    std::vector<std::future<Status>> running;
    // Even indexes run queries, index 0 with a request id and index 2 without, and odd indexes
    // list tables, so tracked, untracked and plain leased calls are all covered.
    for (int i = 0; i < 4; ++i) {
      running.push_back(Async([&, i]() -> Status {
        driver::Request r;
        r.id = conn_id;
        if (i % 2 == 0) {
          r.sql = "select " + std::to_string(i);
          r.request_id = i == 0 ? "tracked" : "";
          auto q = s->Query(Context::Background(), r);
          if (!q) return Fail(q.error());
          return {};
        }
        auto t = s->Tables(Context::Background(), r);
        if (!t) return Fail(t.error());
        return {};
      }));
    }
    // All four calls hold leases inside the backend when the drop happens.
    ASSERT_TRUE(b.query_gate.AwaitWaiting(4));
    tc.drop(*s, conn_id);
    for (auto& f : running) {
      auto st = f.get();
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), kCanceled)) << st.error().Message();
    }
    b.query_gate.Open();
    // One close in total, made when the last lease let go of the kept session.
    EXPECT_EQ(b.closes, 1);
    EXPECT_EQ(b.live, 0);
    EXPECT_FALSE(b.misused);
    auto next = s->Schemas(Context::Background(), conn_id);
    if (tc.next_error.empty()) {
      EXPECT_TRUE(next);
      EXPECT_EQ(b.opens, 2);
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().Message(), tc.next_error);
    }
  }
}

// Disconnect blocks inside the old session's close. A call made meanwhile is refused as
// disconnected rather than opening a second session.
TEST_F(SessionsTest, NoSessionOpensWhileADisconnectIsClosingTheOldOne) {
  ASSERT_TRUE(service->Schemas(Context::Background(), id));
  backend.close_gate.Close();
  auto disconnect = Async([&] { return service->Disconnect(id); });
  ASSERT_TRUE(backend.close_gate.AwaitWaiting(1));
  auto during = service->Schemas(Context::Background(), id);
  backend.close_gate.Open();
  EXPECT_TRUE(disconnect.get());
  ASSERT_FALSE(during);
  EXPECT_TRUE(Is(during.error(), kConnectionDisconnected));
  EXPECT_EQ(backend.opens, 1);
  EXPECT_EQ(backend.live, 0);
}

// Disconnecting a connection with no session still marks it, and marked calls fail before any
// open. A failed reconnect still removes the mark, as the Tables call after it shows. The three
// opens are the failed reconnect, that Tables call and the final reconnect. Disconnecting an
// unknown id fails as not found.
TEST_F(SessionsTest, DisconnectAndReconnect) {
  ASSERT_TRUE(service->Disconnect(id));  // no session yet
  EXPECT_EQ(service->Tables(Context::Background(), Req()).error().Message(),
            "connection is disconnected; reconnect to continue");
  EXPECT_TRUE(Is(service->Schemas(Context::Background(), id).error(), kConnectionDisconnected));
  EXPECT_EQ(backend.opens, 0);

  {
    std::lock_guard l(backend.mu);
    backend.ping_error = Error("refused");
  }
  EXPECT_EQ(service->Reconnect(Context::Background(), id).error().Message(), "refused");
  {
    std::lock_guard l(backend.mu);
    backend.ping_error.reset();
  }
  EXPECT_TRUE(service->Tables(Context::Background(), Req()));  // the mark is gone

  ASSERT_TRUE(service->Reconnect(Context::Background(), id));
  EXPECT_EQ(backend.opens, 3);
  EXPECT_EQ(backend.live, 1);
  EXPECT_TRUE(service->ConnectionStatus(Context::Background(), id));
  EXPECT_EQ(service->Disconnect("nope").error().Message(), "connection not found");
}

// With the open blocked, the status check fails by deadline after about five seconds. The deadline
// the backend's Open saw was at most five seconds, so the check sets its own limit.
TEST_F(SessionsTest, ConnectionStatusGivesUpAfterFiveSeconds) {
  backend.open_gate.Close();
  auto start = SteadyClock::now();
  auto r = service->ConnectionStatus(Context::Background(), id);
  auto took = SteadyClock::now() - start;
  backend.open_gate.Open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDeadlineExceeded(r.error()));
  EXPECT_GE(took, 4900ms);
  // The status check's own five seconds, not a longer deadline of the call around it.
  std::lock_guard lock(backend.mu);
  ASSERT_TRUE(backend.remaining["Open"]);
  EXPECT_LE(*backend.remaining["Open"], 5s);
}

// Each case gives a connection's environment, its read-only flag and its expected starting edit
// mode: production and read-only connections start locked, the others unlocked. Turning edit mode
// on is refused for read-only ones. For the rest, a mode set while disconnected survives
// reconnecting, and re-saving the connection returns it to the starting value.
TEST_F(SessionsTest, EditModeByEnvironmentReadOnlyAndSaving) {
  auto add = [&](std::string env, bool read_only) {
    auto c = Postgres("env " + env);
    c.environment = env;
    c.read_only = read_only;
    return service->Save(Context::Background(), c)->id;
  };
  struct Case {
    std::string env;
    bool read_only;
    bool initial;
  };
  const Case cases[] = {
      {"production", false, false}, {"staging", false, true},
      {"local", false, true},       {"", false, true},
      {"staging", true, false},
  };
  for (const auto& tc : cases) {
    auto conn_id = add(tc.env, tc.read_only);
    SCOPED_TRACE(tc.env + (tc.read_only ? " read-only" : ""));
    EXPECT_EQ(*service->EditMode(conn_id, std::nullopt), tc.initial);
    EXPECT_EQ(*service->EditMode(conn_id, false), false);
    auto on = service->EditMode(conn_id, true);
    if (tc.read_only) {
      ASSERT_FALSE(on);
      EXPECT_EQ(on.error().Message(), "this connection was opened read-only");
      EXPECT_FALSE(*service->EditMode(conn_id, std::nullopt));
      continue;
    }
    EXPECT_TRUE(*on);
    // Saving returns it to its default; disconnecting leaves it alone.
    ASSERT_TRUE(service->Disconnect(conn_id));
    ASSERT_TRUE(service->EditMode(conn_id, !tc.initial));
    ASSERT_TRUE(service->Reconnect(Context::Background(), conn_id));
    EXPECT_EQ(*service->EditMode(conn_id, std::nullopt), !tc.initial);
    // The connection just added is last in the list.
    auto conn = service->Connections().back();
    ASSERT_TRUE(service->Save(Context::Background(), conn));
    EXPECT_EQ(*service->EditMode(conn_id, std::nullopt), tc.initial);
  }
  EXPECT_EQ(service->EditMode("missing", std::nullopt).error().Message(), "connection not found");
}

// With edit mode off, executing queries, applying changes and saving routines are refused before
// any session opens, while plain queries and previews still work. With it on, the same three
// succeed, and the apply returns the backend's count of one.
TEST_F(SessionsTest, ChangingOperationsNeedEditMode) {
  const std::string locked = "connection is locked (No-Edit); unlock it before executing changes";
  ASSERT_TRUE(service->EditMode(id, false));
  auto exec = Req("delete from t", "r1");
  exec.execute = true;
  EXPECT_EQ(service->Query(Context::Background(), exec).error().Message(), locked);
  driver::ChangeRequest batch{.id = id, .changes = {driver::Change{}}, .request_id = "r2"};
  EXPECT_EQ(service->ApplyChanges(Context::Background(), batch).error().Message(), locked);
  EXPECT_EQ(
      service->SaveRoutine(Context::Background(), driver::RoutineSave{.id = id}).error().Message(),
      locked);
  EXPECT_EQ(backend.opens, 0);  // refused before anything opens
  // Reading and previewing need no edit mode.
  EXPECT_TRUE(service->Query(Context::Background(), Req("select 1")));
  EXPECT_TRUE(service->PrepareChanges(Context::Background(), batch));

  ASSERT_TRUE(service->EditMode(id, true));
  EXPECT_TRUE(service->Query(Context::Background(), exec));
  EXPECT_EQ(*service->ApplyChanges(Context::Background(), batch), 1);
  EXPECT_TRUE(service->SaveRoutine(Context::Background(), driver::RoutineSave{.id = id}));
}

// Four operations wait in the query gate, three with request ids and one without. The app list
// shows only the tracked three, in start order, with the browse labelled from its empty schema and
// its table. The database scope adds the server's entry after them.
TEST_F(SessionsTest, TrackedOperationsAreListedAndCancelled) {
  auto other = service->Save(Context::Background(), Postgres("other"))->id;
  backend.query_gate.Close();
  auto browse = Req("", "b1");
  browse.table = "users";
  auto a = Async([&] { return service->Query(Context::Background(), browse); });
  ASSERT_TRUE(backend.query_gate.AwaitWaiting(1));
  auto b = Async([&] { return service->Query(Context::Background(), Req("select 2", "q2")); });
  ASSERT_TRUE(backend.query_gate.AwaitWaiting(2));
  // An empty batch is still tracked and still reaches the gate.
  driver::ChangeRequest batch{.id = id, .changes = {}, .request_id = "c3"};
  auto c = Async([&] { return service->ApplyChanges(Context::Background(), batch); });
  ASSERT_TRUE(backend.query_gate.AwaitWaiting(3));
  auto untracked = Async([&] { return service->Query(Context::Background(), Req("select 4")); });
  ASSERT_TRUE(backend.query_gate.AwaitWaiting(4));

  driver::Request list;
  list.id = id;
  list.scope = "app";
  auto procs = service->Processes(Context::Background(), list);
  ASSERT_TRUE(procs);
  std::vector<std::string> labels;
  for (const auto& p : *procs) {
    labels.push_back(p.id + " " + p.query);
    EXPECT_EQ(p.connection_id, id);
    EXPECT_EQ(p.source, "app");
    EXPECT_EQ(p.state, "running");
    EXPECT_TRUE(p.can_cancel);
  }
  EXPECT_THAT(labels, ElementsAre("b1 Browse .users", "q2 select 2", "c3 Apply staged changes"));

  list.scope = "database";
  procs = service->Processes(Context::Background(), list);
  ASSERT_TRUE(procs);
  ASSERT_EQ(procs->size(), 4u);
  EXPECT_EQ(procs->back().id, "server-1");

  // Another connection's list is its own, and needs no session.
  driver::Request other_list;
  other_list.id = other;
  EXPECT_TRUE(service->Processes(Context::Background(), other_list)->empty());

  // A foreign connection's id is refused, an unknown id succeeds doing nothing, and the right
  // pairing cancels q2. Cancel by request id alone ends b1 and ignores an unknown id. The
  // untracked query and the batch finish once the gate opens, leaving the app list empty.
  driver::Request cancel;
  cancel.id = other;
  cancel.request_id = "q2";
  EXPECT_EQ(service->CancelProcess(Context::Background(), cancel).error().Message(),
            "query belongs to a different connection");
  cancel.request_id = "unknown";
  EXPECT_TRUE(service->CancelProcess(Context::Background(), cancel));
  cancel.id = id;
  cancel.request_id = "q2";
  ASSERT_TRUE(service->CancelProcess(Context::Background(), cancel));
  EXPECT_TRUE(IsCanceled(b.get().error()));
  service->Cancel("b1");
  EXPECT_TRUE(IsCanceled(a.get().error()));
  service->Cancel("not-tracked");
  backend.query_gate.Open();
  EXPECT_TRUE(c.get());
  EXPECT_TRUE(untracked.get());
  list.scope = "app";
  EXPECT_TRUE(service->Processes(Context::Background(), list)->empty());
}

// The second query with the reused id replaces the first in the listing, so Cancel reaches only
// the second. When the second ends, its Untrack removes the entry, and the still-running first is
// no longer listed.
TEST_F(SessionsTest, TheSameRequestIdReplacesAndTheFirstToEndRemoves) {
  backend.query_gate.Close();
  auto first = Async([&] { return service->Query(Context::Background(), Req("first", "same")); });
  ASSERT_TRUE(backend.query_gate.AwaitWaiting(1));
  auto second = Async([&] { return service->Query(Context::Background(), Req("second", "same")); });
  ASSERT_TRUE(backend.query_gate.AwaitWaiting(2));
  driver::Request list;
  list.id = id;
  auto procs = *service->Processes(Context::Background(), list);
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].query, "second");
  service->Cancel("same");  // reaches the second
  EXPECT_TRUE(IsCanceled(second.get().error()));
  EXPECT_TRUE(service->Processes(Context::Background(), list)->empty());
  backend.query_gate.Open();
  EXPECT_TRUE(first.get());
}

// The fixture's Postgres session has the index and routine abilities and the mongodb one has
// neither. So for mongodb, indexes and routine saving fail with their messages while routines come
// back empty.
TEST_F(SessionsTest, AbilitiesArePassedThroughWhereTheSessionHasThem) {
  driver::Request req = Req();
  EXPECT_TRUE(service->Indexes(Context::Background(), req)->can_create);
  EXPECT_EQ(service->Routines(Context::Background(), req)->size(), 1u);

  auto mongo = Postgres("docs");
  mongo.driver = "mongodb";
  auto mongo_id = service->Save(Context::Background(), mongo)->id;
  req.id = mongo_id;
  EXPECT_EQ(service->Indexes(Context::Background(), req).error().Message(),
            "indexes are available only for SQL databases");
  auto routines = service->Routines(Context::Background(), req);
  ASSERT_TRUE(routines);
  EXPECT_TRUE(routines->empty());
  EXPECT_EQ(service->SaveRoutine(Context::Background(), driver::RoutineSave{.id = mongo_id})
                .error()
                .Message(),
            "routine editing is not supported by this database");
}

// Settings are written before a new service starts, since New is where settings.json is read. The
// three-statement script runs one statement at a time. Making the second one fail stops the run
// with a message counting the statements done, keeps the backend error as the cause, and never
// sends the third.
TEST_F(SessionsTest, WithTheStashOnAScriptRunsStatementByStatement) {
  service.reset();
  dir.Write("settings.json", R"({"stashEnabled":true})");
  service = Make();
  auto req =
      Req("update s.t set a = 1 where id = 1; update s.t set a = 2 where id = 2; update s.t set a "
          "= 3 where "
          "id = 3",
          "s1");
  req.execute = true;
  auto all = service->Query(Context::Background(), req);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->affected, 6);

  {
    std::lock_guard l(backend.mu);
    backend.queries.clear();
    backend.fail_sql = "update s.t set a = 2 where id = 2";
  }
  auto failed = service->Query(Context::Background(), req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "statement 2 failed (1 earlier statements completed): boom");
  EXPECT_EQ(failed.error().Cause()->Message(), "boom");
  {
    std::lock_guard l(backend.mu);
    EXPECT_THAT(backend.queries, ElementsAre("update s.t set a = 1 where id = 1",
                                             "update s.t set a = 2 where id = 2"));
    backend.queries.clear();
  }

  // Reading queries take the plain path.
  req.execute = false;
  // Without execute, the same script reaches the backend as one query.
  ASSERT_TRUE(service->Query(Context::Background(), req));
  std::lock_guard l(backend.mu);
  EXPECT_THAT(backend.queries, ElementsAre(req.sql));
}

// After Close, calls fail as shutting down, the kept session is closed, and a second Close returns
// without effect.
TEST_F(SessionsTest, NothingIsHandedOutAfterClose) {
  ASSERT_TRUE(service->Schemas(Context::Background(), id));
  service->Close();
  EXPECT_EQ(service->Schemas(Context::Background(), id).error().Message(),
            "application is shutting down");
  EXPECT_EQ(backend.live, 0);
  service->Close();
}

class SampleTest : public ServiceTest {};

// Runs sql and returns the first column of its first row as an integer, for count queries.
int64_t Count(platform::sql::DB& db, const std::string& sql) {
  auto rows = db.Query(Context::Background(), sql);
  EXPECT_TRUE(rows) << sql;
  ValueList row;
  EXPECT_TRUE(*rows->Next(row));
  return row[0].AsInt();
}

// For each of the two switches, a new service in its own folder creates sample.db with owner-only
// permissions and lists the sample as its sole connection, in edit mode by default. Without a
// switch the id is unknown.
TEST_F(SampleTest, TheSampleIsSeededOnceAndOfferedFirst) {
  for (const char* var : {"TESSARY_SAMPLE", "TESSARY_DEMO_ONLY"}) {
    SCOPED_TRACE(var);
    TempDir own;
    ScopedEnv on(var, "1");
    auto s = Service::New(own.path(), vault, ServiceOptions{engines.get()});
    ASSERT_TRUE(s) << s.error().Message();
    struct stat st {};
    ASSERT_EQ(::stat(own.Join("sample.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);  // not SQLite's 0644
    auto list = (*s)->Connections();
    ASSERT_EQ(list.size(), 1u);
    driver::Connection want{.color = "#008438",
                            .id = "sample",
                            .name = "Sample workspace",
                            .driver = "sqlite",
                            .database = "sample.db",
                            .ssl = "disable",
                            .environment = "demo"};
    EXPECT_EQ(list[0], want);
    EXPECT_TRUE(*(*s)->EditMode("sample", std::nullopt));
    EXPECT_TRUE(std::filesystem::exists(own.Join("sample.db")));
  }

  // Without the switch the sample is not a connection.
  auto plain = Make();
  EXPECT_EQ(plain->EditMode("sample", std::nullopt).error().Message(), "connection not found");
  EXPECT_TRUE(plain->Connections().empty());
}

// The sample is listed ahead of saved connections, and opening it points at the data folder's
// sample.db. The counts and row checks pin the seeded data, and the sample refuses edits and
// deletes.
TEST_F(SampleTest, TheSampleHoldsItsFigures) {
  ScopedEnv on("TESSARY_SAMPLE", "1");
  auto s = Make();
  ASSERT_TRUE(s);
  auto c = Postgres("mine");
  ASSERT_TRUE(s->Save(Context::Background(), c));
  auto list = s->Connections();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "sample");

  // The opened form points at the data folder's file.
  ASSERT_TRUE(s->Schemas(Context::Background(), "sample"));

  platform::sql::DB db(platform::sql::NewSqliteDriver({dir.Join("sample.db"), true}));
  EXPECT_EQ(Count(db, "SELECT count(*) FROM customers"), 12548);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM customers WHERE status='active'"), 7530);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM customers WHERE status='inactive'"), 2509);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM customers WHERE status='trial'"), 2509);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM active_customers"), 7530);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM orders"), 240);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM products"), 2);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM events"), 1);
  EXPECT_EQ(Count(db, "SELECT count(DISTINCT email) FROM customers"), 12548);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM customers WHERE email NOT LIKE '%@example.com'"), 0);

  struct Case {
    const char* sql;
    int64_t want;
  };
  const Case checks[] = {
      {"SELECT id FROM customers WHERE id=1 AND status='active' AND plan='Pro' AND "
       "country='United States' AND created_at='2026-08-01 10:24:00' AND revenue=1.37",
       1},
      {"SELECT id FROM customers WHERE id=4 AND status='inactive' AND plan='Pro' AND "
       "country='Canada'",
       4},
      {"SELECT id FROM customers WHERE id=5 AND status='trial'", 5},
      {"SELECT count(*) FROM customers a JOIN customers b ON b.id=17 WHERE a.id=1 AND "
       "substr(a.name,1,instr(a.name,' '))=substr(b.name,1,instr(b.name,' '))",
       1},
      {"SELECT id FROM customers WHERE id=29 AND substr(created_at,9,2)='01'", 29},
      // NUMERIC affinity keeps 744.0 as the integer 744: compared by value.
      {"SELECT id FROM orders WHERE id=240 AND total=744.0 AND customer_id=240", 240},
      {"SELECT id FROM customers WHERE id=183 AND revenue=0.71", 183},
      {"SELECT count(*) FROM products WHERE (id=1 AND name='Workspace Pro' AND price=29 AND "
       "stock=500) OR (id=2 AND name='Workspace Team' AND price=79 AND stock=200)",
       2},
      {"SELECT id FROM events WHERE id=1 AND customer_id=1 AND event='signed_in' AND "
       "created_at='2026-09-01 09:00:00'",
       1},
  };
  for (const auto& tc : checks) EXPECT_EQ(Count(db, tc.sql), tc.want) << tc.sql;

  const std::string refused_edit = s->Save(Context::Background(), list[0]).error().Message();
  EXPECT_EQ(refused_edit, "sample connection cannot be edited");
  EXPECT_EQ(s->Delete(Context::Background(), "sample").error().Message(),
            "sample connection cannot be deleted");

  // A later start finds the tables and adds nothing, edits included.
  ASSERT_TRUE(s->Query(Context::Background(), driver::Request{.id = "sample", .sql = "x"}));
  // The restart follows a deletion of every event. Seeding again would bring the event back, but
  // the count stays at zero, so a later start leaves the existing tables alone.
  s.reset();
  {
    platform::sql::DB rw(platform::sql::NewSqliteDriver({dir.Join("sample.db"), false}));
    ASSERT_TRUE(rw.Exec(Context::Background(), "DELETE FROM events"));
    rw.Close();
  }
  auto again = Make();
  EXPECT_EQ(Count(db, "SELECT count(*) FROM customers"), 12548);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM events"), 0);
  db.Close();
}

// Every table's rows in id order, each value with its storage class, and the schema's text.
std::string SampleDump(platform::sql::DB& db) {
  const auto ctx = Context::Background();
  std::string out;
  ValueList row;
  auto schema =
      db.Query(ctx, "SELECT type, name, coalesce(sql, '') FROM sqlite_master ORDER BY name");
  EXPECT_TRUE(schema);
  while (*schema->Next(row)) {
    out += row[0].AsString() + " " + row[1].AsString() + " " + row[2].AsString() + "\n";
  }
  for (const char* table : {"customers", "orders", "products", "events"}) {
    std::vector<std::string> columns;
    auto info = db.Query(ctx, fmt::format("SELECT name FROM pragma_table_info('{}')", table));
    EXPECT_TRUE(info);
    while (*info->Next(row)) columns.push_back(row[0].AsString());
    // Each row becomes one line of typeof:quote pairs joined by commas, so 1.37 stored as REAL
    // shows as real:1.37, and integer and real values differ in the dump.
    std::string expr;
    for (const auto& c : columns) {
      expr +=
          fmt::format("{}typeof({}) || ':' || quote({})", expr.empty() ? "" : " || ',' || ", c, c);
    }
    auto rows = db.Query(ctx, fmt::format("SELECT {} FROM {} ORDER BY id", expr, table));
    EXPECT_TRUE(rows);
    while (*rows->Next(row)) out += row[0].AsString() + "\n";
  }
  return out;
}

// The 64-bit FNV-1a hash: each byte is XORed in, then the hash is multiplied by the FNV prime,
// wrapping modulo 2^64.
uint64_t Fnv1a(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The dump's hash fixes every table, row, value and storage class of the seeded sample at once. On
// a mismatch, the first 2000 characters are printed for comparison.
TEST_F(SampleTest, TheSampleIsTheSameValueForValue) {
  ScopedEnv on("TESSARY_SAMPLE", "1");
  auto s = Make();
  ASSERT_TRUE(s);
  platform::sql::DB db(platform::sql::NewSqliteDriver({dir.Join("sample.db"), true}));
  std::string dump = SampleDump(db);
  db.Close();
  EXPECT_THAT(dump,
              ::testing::HasSubstr(",real:1.37\n"));  // storage classes are part of the figure
  EXPECT_EQ(Fnv1a(dump), 9833972673185975969u) << dump.substr(0, 2000);
}

// A sample.db that already exists but is not a database makes New fail.
TEST_F(SampleTest, AFileThatIsNotADatabaseStopsStartUp) {
  ScopedEnv on("TESSARY_SAMPLE", "1");
  dir.Write("sample.db", std::string(4096, 'x'));
  EXPECT_FALSE(Service::New(dir.path(), vault, ServiceOptions{engines.get()}));
}

}  // namespace
}  // namespace tessary::database

// Routine heads; against a scripted backend, the routine listing and saving that the test servers
// here cannot show (ClickHouse servers with SQL functions, by their statements' text) and the
// routine lock that keeps two saves apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <thread>

#include "internal/drivers/sqlbase/scripted_testing.h"
#include "internal/drivers/sqlbase/session.h"
#include "internal/drivers/sqlbase/statements.h"

namespace tessary::sqlbase {
namespace {

using testing::Answer;
using ::testing::ElementsAre;
using testing::Script;
using testing::ScriptedDriver;

TEST(ParseRoutineHeader, ReadsKindSchemaNameAndParameters) {
  struct Case {
    std::string definition;
    std::string kind, schema, name, params;
    std::string written_name;  // the bytes from name_start to name_end
    bool or_replace;
  } cases[] = {
      {"CREATE FUNCTION f(a int) RETURNS int", "function", "", "f", "(a int)", "f", false},
      {"create  or\nreplace Procedure \"My \"\"P\"\".x\" ()", "procedure", "", "My \"P\".x", "()",
       "\"My \"\"P\"\".x\"", true},
      {"CREATE OR REPLACE FUNCTION public.add(a integer, b integer)", "function", "public", "add",
       "(a integer, b integer)", "public.add", true},
      {"CREATE FUNCTION \"s\" . `n`\t(x)", "function", "s", "n", "(x)", "\"s\" . `n`", false},
      {"CREATE DEFINER=`root`@`%` PROCEDURE `p`(IN a INT) BEGIN END", "procedure", "", "p",
       "(IN a INT)", "`p`", false},
      {"CREATE DEFINER = 'u' @ 'h' FUNCTION f() RETURNS INT RETURN 1", "function", "", "f", "()",
       "f", false},
      // Nested parentheses, and quotes holding parentheses, stay inside the parameter list.
      {"CREATE MACRO m(a, b := (1 + (2)), c := ')''(') AS a", "macro", "", "m",
       "(a, b := (1 + (2)), c := ')''(')", "m", false},
      {"CREATE FUNCTION f AS (x) -> x + 1", "function", "", "f", "", "f", false},
      {"CREATE FUNCTION $f$1", "function", "", "$f$1", "", "$f$1", false},
  };
  // SCOPED_TRACE labels any failed expectation with the definition being parsed, so one failing
  // case is told apart from the others in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    auto h = ParseRoutineHeader(c.definition);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->kind, c.kind);
    EXPECT_EQ(h->schema, c.schema);
    EXPECT_EQ(h->name, c.name);
    EXPECT_EQ(h->params, c.params);
    // name_start and name_end are byte offsets into the definition as written. The span keeps the
    // quotes, doubled quotes and qualifier, for example "\"s\" . `n`" or "public.add", while
    // schema and name hold the unquoted parts, such as My "P".x.
    EXPECT_EQ(c.definition.substr(h->name_start, h->name_end - h->name_start), c.written_name);
    EXPECT_EQ(h->or_replace, c.or_replace);
    // Every case begins with CREATE in some letter case, so the keyword's end is always offset 6.
    EXPECT_EQ(h->create_end, 6u);
  }
}

// Each refusal must match its message exactly. A leading comment is refused like ALTER, so the
// definition has to start with CREATE. A missing name or an unterminated quote gets the same
// message as IF NOT EXISTS.
TEST(ParseRoutineHeader, Refusals) {
  struct Case {
    const char* definition;
    const char* error;
  } cases[] = {
      {"", "save requires a CREATE FUNCTION, PROCEDURE or MACRO definition"},
      {"-- note\nCREATE FUNCTION f()",
       "save requires a CREATE FUNCTION, PROCEDURE or MACRO definition"},
      {"ALTER FUNCTION f()", "save requires a CREATE FUNCTION, PROCEDURE or MACRO definition"},
      {"CREATE OR FUNCTION f()", "expected OR REPLACE"},
      {"CREATE DEFINER root FUNCTION f()", "invalid DEFINER"},
      {"CREATE DEFINER=CURRENT_USER FUNCTION f()", "invalid DEFINER account"},
      {"CREATE DEFINER=CURRENT_USER() PROCEDURE p()", "invalid DEFINER account"},
      {"CREATE TABLE t(a int)", "only routine definitions can be saved here"},
      {"CREATE TEMP MACRO m(a) AS a", "only routine definitions can be saved here"},
      {"CREATE FUNCTION IF NOT EXISTS f()", "use a named definition without IF NOT EXISTS"},
      {"CREATE FUNCTION", "use a named definition without IF NOT EXISTS"},
      {"CREATE FUNCTION \"f(", "use a named definition without IF NOT EXISTS"},
      {"CREATE FUNCTION f(a int", "unclosed parameter list"},
      {"CREATE FUNCTION f(a text default ')", "unclosed parameter list"},
  };
  for (const auto& c : cases) {
    auto h = ParseRoutineHeader(c.definition);
    // ASSERT_FALSE stops the loop at the first definition that parses, since its error() would not
    // exist.
    ASSERT_FALSE(h) << c.definition;
    EXPECT_EQ(h.error().Message(), c.error) << c.definition;
  }
}

// Builds one Session over a ScriptedDriver that shares this fixture's Script. Answers added after
// construction and every statement the session sends go through the same object. No catalog is
// passed.
struct RoutineFixture {
  explicit RoutineFixture(std::string dialect) {
    driver::Connection conn;
    conn.id = "c1";
    conn.driver = std::move(dialect);
    session =
        Session::New(std::make_unique<platform::sql::DB>(std::make_unique<ScriptedDriver>(script)),
                     conn, nullptr);
  }
  // Appends to the answer list; the first prefix that a statement begins with wins, so earlier
  // answers shadow later ones. The lock is needed because session connections read the list from
  // other threads.
  void Answer(std::string prefix, std::vector<ValueList> rows) {
    std::lock_guard lock(script->mu);
    script->answers.push_back({std::move(prefix), testing::Answer{std::move(rows), {}}});
  }
  void Refuse(std::string prefix, std::string error) {
    std::lock_guard lock(script->mu);
    script->answers.push_back({std::move(prefix), testing::Answer{{}, Error(std::move(error))}});
  }
  // Returns and clears the log, so each call shows only the statements sent since the previous
  // call.
  std::vector<std::string> Sent() {
    std::lock_guard lock(script->mu);
    return std::exchange(script->sent, {});
  }
  // The request names schema "default", but the ClickHouse listing is sent without it.
  tessary::Result<std::vector<driver::Routine>> List() {
    driver::Request req;
    req.schema = "default";
    return session->Routines(Context::Background(), req);
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<Session> session;
};

// Used both as an answer prefix and as the expected log entry. It binds no args, so its entry is
// the bare text with no " [..]" suffix.
constexpr const char* kClickHouseListing =
    "SELECT name, name, 'function', '', create_query FROM system.functions WHERE "
    "origin='SQLUserDefined' ORDER BY name";
// Asks whether system.functions has an origin column; the session sends it only after the listing
// fails.
constexpr const char* kClickHouseProbe =
    "SELECT count() FROM system.columns WHERE database='system' AND table='functions' AND "
    "name='origin'";

TEST(ClickHouseRoutines, ListedServerWideAndSavedUnderTheBareName) {
  RoutineFixture f("clickhouse");
  const std::string original = "CREATE FUNCTION linear AS (x, k, b) -> k * x + b";
  f.Answer(kClickHouseListing, {{Value::Text("linear"), Value::Text("linear"),
                                 Value::Text("function"), Value::Text(""), Value::Text(original)}});
  f.Answer("CREATE OR REPLACE FUNCTION", {});
  auto listed = f.List();
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(WriteJson((*listed)[0].ToJson()),
            R"({"id":"linear","name":"linear","kind":"function","arguments":"","definition":)"
            R"("CREATE FUNCTION linear AS (x, k, b) -\u003e k * x + b","complete":true})");
  EXPECT_THAT(f.Sent(), ElementsAre(kClickHouseListing));  // no schema bound

  driver::RoutineSave save{.id = "c1",
                           .schema = "default",
                           .routine_id = "linear",
                           .original = original,
                           .definition = "\n CREATE FUNCTION default.linear AS (x, k) -> k * x\n"};
  // The save lists again before writing (the log shows the listing a second time), which is how
  // original is compared with the stored definition. The written statement is trimmed, becomes OR
  // REPLACE, and drops the "default." qualifier for the backquoted bare name.
  ASSERT_TRUE(f.session->SaveRoutine(Context::Background(), save));
  EXPECT_THAT(f.Sent(), ElementsAre(kClickHouseListing,
                                    "CREATE OR REPLACE FUNCTION `linear` AS (x, k) -> k * x"));
}

// The listing itself fails. A probe count of 0 turns that into an empty list, while a count of 1,
// or a failing probe, lets the listing's error through.
TEST(ClickHouseRoutines, AServerWithoutSqlFunctionsListsNone) {
  struct Case {
    const char* name;
    std::vector<ValueList> probe;  // none: the probe fails too
    std::string result;
  } cases[] = {
      {"no origin column", {{Value::Uint(0)}}, "[]"},
      {"origin column present", {{Value::Uint(1)}}, "error: Missing columns: 'origin'"},
      {"probe fails", {}, "error: Missing columns: 'origin'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutineFixture f("clickhouse");
    f.Refuse(kClickHouseListing, "Missing columns: 'origin'");
    if (c.probe.empty()) {
      f.Refuse(kClickHouseProbe, "no system.columns");
    } else {
      f.Answer(kClickHouseProbe, c.probe);
    }
    auto listed = f.List();
    // got is overwritten when listing succeeds, and names are joined without separators, so "[]"
    // means none.
    std::string got = "error: ";
    if (listed) {
      got = "[";
      for (const auto& r : *listed) got += r.name;
      got += "]";
    } else {
      got += listed.error().Message();
    }
    EXPECT_EQ(got, c.result);
  }
}

// True while a thread waits to take mu (glibc marks a taken mutex with waiters as 2).
bool HasWaiter(std::mutex& mu) {
  // native_handle gives the pthread_mutex_t, and __data.__lock is glibc's own field, so this
  // helper builds only against glibc.
  return __atomic_load_n(&mu.native_handle()->__data.__lock, __ATOMIC_ACQUIRE) > 1;
}

// The first save is parked inside its CREATE, then a second save starts on the same session. If
// routine_mu is held for the whole save, the second cannot even list until the first is released.
TEST(RoutineSaves, TwoSavesThroughOneSessionNeverOverlap) {
  RoutineFixture f("clickhouse");
  const std::string original = "CREATE FUNCTION linear AS (x) -> x";
  f.Answer(kClickHouseListing, {{Value::Text("linear"), Value::Text("linear"),
                                 Value::Text("function"), Value::Text(""), Value::Text(original)}});
  f.Answer("CREATE OR REPLACE FUNCTION", {});
  // The first save's statement is held until the test lets it go.
  std::mutex mu;
  std::condition_variable changed;
  bool holding = false, released = false;
  // Only CREATE statements are held. The first sets holding, wakes the test and blocks until
  // released; any later CREATE sees holding already true and passes. The hook runs without
  // script->mu, so other threads can still record and be answered.
  f.script->on_sent = [&](std::string_view sql) {
    if (!sql.starts_with("CREATE")) return;
    std::unique_lock lock(mu);
    if (holding) return;
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  auto save = [&](std::string body) {
    driver::RoutineSave r{.id = "c1",
                          .schema = "default",
                          .routine_id = "linear",
                          .original = original,
                          .definition = "CREATE FUNCTION linear AS (x) -> " + body};
    // r is copied into the thread, but f is captured by reference and must outlive both threads,
    // which are joined before the test returns.
    return std::thread([&f, r] { EXPECT_TRUE(f.session->SaveRoutine(Context::Background(), r)); });
  };
  std::thread first = save("x + 1");
  {
    std::unique_lock lock(mu);
    // Waits until the first save is blocked inside its CREATE before the second thread starts.
    changed.wait(lock, [&] { return holding; });
  }
  std::thread second = save("x + 2");
  // The second save either waits for the routine lock or, were there none, lists meanwhile.
  auto sent = [&] {
    std::lock_guard lock(f.script->mu);
    return f.script->sent;
  };
  while (!HasWaiter(f.session->routine_mu) && sent().size() < 3) std::this_thread::yield();
  // The poll above ends once the second save waits on routine_mu or, without that lock, once its
  // listing adds a third entry. Only the first save's two statements may be present.
  EXPECT_THAT(sent(), ElementsAre(kClickHouseListing,
                                  "CREATE OR REPLACE FUNCTION `linear` AS (x) -> x + 1"));
  {
    std::lock_guard lock(mu);
    // released is set under mu so the waiting predicate cannot miss it; the notify follows after
    // unlocking.
    released = true;
  }
  changed.notify_all();
  first.join();
  second.join();
  // After the release, the second save runs whole: it lists again, then writes, strictly after the
  // first.
  EXPECT_THAT(
      f.Sent(),
      ElementsAre(kClickHouseListing, "CREATE OR REPLACE FUNCTION `linear` AS (x) -> x + 1",
                  kClickHouseListing, "CREATE OR REPLACE FUNCTION `linear` AS (x) -> x + 2"));
}

// SQLite lists no routines and sends nothing. The save is refused as a vanished routine because
// the fresh list is empty, so no statement reaches the backend.
TEST(SQLiteRoutines, NoneListedAndNoneSaved) {
  RoutineFixture f("sqlite");
  auto listed = f.List();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  driver::RoutineSave save{
      .id = "c1", .routine_id = "f", .original = "x", .definition = "CREATE FUNCTION f()"};
  auto saved = f.session->SaveRoutine(Context::Background(), save);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "routine no longer exists; reload the function list");
  EXPECT_TRUE(f.Sent().empty());
}

}  // namespace
}  // namespace tessary::sqlbase

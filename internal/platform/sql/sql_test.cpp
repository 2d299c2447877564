#include "internal/platform/sql/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/base/thread_waits.h"
#include "internal/platform/sql/sql_test_util.h"

namespace tessary::platform::sql {
namespace {

using namespace std::chrono_literals;

class Pool : public SqliteFiles {};

TEST_F(Pool, FifthCallerWaitsUntilItsDeadlineOrAFreeConnection) {
  struct Case {
    const char* name;
    // What happens once the fifth caller waits; given the held connections and the pool.
    std::function<void(std::vector<Conn>&, DB&, CancelFunc&)> meanwhile;
    std::function<void(const Result<Conn>&)> check;
  };
  const Case cases[] = {
      {"deadline passes", [](auto&, auto&, auto&) {},
       [](const Result<Conn>& r) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(r.error().SameAs(kDeadlineExceeded)) << r.error().Message();
       }},
      {"caller cancels", [](auto&, auto&, CancelFunc& cancel) { cancel(); },
       [](const Result<Conn>& r) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(r.error().SameAs(kCanceled)) << r.error().Message();
       }},
      {"a connection comes back", [](std::vector<Conn>& held, auto&, auto&) { held.pop_back(); },
       [](const Result<Conn>& r) { EXPECT_TRUE(r) << r.error().Message(); }},
      {"pool closes", [](auto&, DB& db, auto&) { db.Close(); },
       [](const Result<Conn>& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Message(), "database is closed");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> opened = 0;
    DB db = Open("wait.db", Counting(opened));
    std::vector<Conn> held;
    for (int i = 0; i < 4; ++i) {
      auto conn = db.Acquire(Context::Background());
      ASSERT_TRUE(conn) << conn.error().Message();
      held.push_back(std::move(*conn));
    }
    auto [ctx, cancel] = Context::Background().WithTimeoutAndCancel(250ms);
    const auto deadline = *ctx.GetDeadline();
    std::optional<Result<Conn>> fifth;
    std::atomic<pid_t> waiter_id = 0;
    std::thread waiter([&, ctx = ctx] {
      waiter_id = waits::ThisThreadId();
      fifth = db.Acquire(ctx);
    });
    while (waiter_id == 0) std::this_thread::yield();
    // Acted on while it waits; a deadline that passed first is a case of its own.
    ASSERT_TRUE(waits::WaitUntilBlocked(waiter_id, waits::Kind::kLock));
    c.meanwhile(held, db, cancel);
    waiter.join();
    c.check(*fifth);
    if (std::string_view(c.name) == "deadline passes") {
      EXPECT_GE(SteadyClock::now(), deadline);
    }
    EXPECT_EQ(opened.load(), 4);
  }
}

TEST_F(Pool, EndedContextInterruptsTheStatementWithItsOwnError) {
  constexpr const char* kEndless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  constexpr const char* kEndlessRows =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c";
  using Run = std::function<Status(DB&, const Context&)>;
  struct Case {
    const char* name;
    Run run;
  };
  const Case runs[] = {
      {"exec",
       [&](DB& db, const Context& ctx) -> Status {
         TRY(db.Exec(ctx, kEndless));
         return {};
       }},
      {"query",
       [&](DB& db, const Context& ctx) -> Status {
         TRY(ReadAll(db, ctx, kEndless));
         return {};
       }},
      {"streamed rows",
       [&](DB& db, const Context& ctx) -> Status {
         TRY(ReadAll(db, ctx, kEndlessRows));
         return {};
       }},
      {"inside a transaction",
       [&](DB& db, const Context& ctx) -> Status {
         auto tx = TRY(db.Begin(ctx));
         TRY(tx.Exec(ctx, "INSERT INTO t VALUES (1)"));
         TRY(tx.Exec(ctx, kEndless));
         return tx.Commit(ctx);
       }},
  };
  for (bool by_deadline : {false, true}) {
    for (const auto& c : runs) {
      SCOPED_TRACE(std::string(c.name) + (by_deadline ? " / deadline" : " / cancel"));
      // One connection, so the check afterwards runs on the interrupted one.
      DB db = Open("cancel.db", Settings({.max_open = 1}));
      ASSERT_TRUE(db.Exec(Context::Background(), "CREATE TABLE IF NOT EXISTS t(x)"));
      auto [ctx, cancel] = Context::Background().WithTimeoutAndCancel(by_deadline ? 150ms : 10s);
      std::jthread canceller([&, cancel = cancel, statement = pthread_self()] {
        if (by_deadline) return;
        // The statement runs on this thread; cancelled once it has been busy in it a while.
        EXPECT_TRUE(waits::WaitUntilBusy(statement, 50ms));
        cancel();
      });
      Status st = c.run(db, ctx);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().SameAs(by_deadline ? kDeadlineExceeded : kCanceled))
          << st.error().Message();
      EXPECT_EQ(st.error().Type(), "");

      // The connection serves the next caller, and the interrupted transaction left nothing.
      auto count = ReadOne(db, Context::Background(), "SELECT count(*) FROM t");
      ASSERT_TRUE(count) << count.error().Message();
      EXPECT_EQ(*count, Value::Int(0));
      // A call under an already ended context fails before it runs.
      auto late = db.Exec(ctx, "INSERT INTO t VALUES (2)");
      ASSERT_FALSE(late);
      EXPECT_TRUE(late.error().SameAs(*ctx.Err()));
      EXPECT_EQ(*ReadOne(db, Context::Background(), "SELECT count(*) FROM t"), Value::Int(0));
    }
  }
}

TEST_F(Pool, TransactionKeepsItsWritesOnlyWhenCommitted) {
  const Context bg = Context::Background();
  struct Case {
    const char* name;
    std::function<Status(Tx&)> end;  // how the transaction ends before it is dropped
    int64_t rows_after;
  };
  const Case cases[] = {
      {"dropped", [](Tx&) -> Status { return {}; }, 0},
      {"rolled back", [](Tx& tx) { return tx.Rollback(); }, 0},
      {"committed", [&](Tx& tx) { return tx.Commit(bg); }, 1},
  };
  for (bool dedicated : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dedicated ? " / dedicated connection" : " / pool"));
      std::filesystem::remove(Path("tx.db"));
      DB db = Open("tx.db");
      ASSERT_TRUE(db.Exec(bg, "CREATE TABLE t(x)"));
      std::optional<Conn> conn;
      if (dedicated) conn.emplace(*db.Acquire(bg));
      {
        auto tx = dedicated ? conn->Begin(bg) : db.Begin(bg);
        ASSERT_TRUE(tx) << tx.error().Message();
        auto n = tx->Exec(bg, "INSERT INTO t VALUES (?)", {Value::Int(7)});
        ASSERT_TRUE(n) << n.error().Message();
        ASSERT_TRUE(c.end(*tx));
        if (std::string(c.name) != "dropped") {
          auto again = tx->Exec(bg, "INSERT INTO t VALUES (8)");
          ASSERT_FALSE(again);
          EXPECT_EQ(again.error().Message(),
                    "transaction has already been committed or rolled back");
        }
      }
      // Seen from another connection of the pool, and on the dedicated one, still in use.
      EXPECT_EQ(*ReadOne(db, bg, "SELECT count(*) FROM t"), Value::Int(c.rows_after));
      if (conn) {
        EXPECT_EQ(*ReadOne(*conn, bg, "SELECT count(*) FROM t"), Value::Int(c.rows_after));
      }
    }
  }
}

TEST_F(Pool, FailedCommitIsRolledBackOnDrop) {
  const Context bg = Context::Background();
  DB db = Open("commit.db");
  ASSERT_TRUE(db.Exec(bg, "CREATE TABLE parent(id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(
      db.Exec(bg, "CREATE TABLE child(p REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  {
    auto tx = db.Begin(bg);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg, "INSERT INTO child VALUES (42)"));
    auto st = tx->Commit(bg);  // the deferred foreign key fails at commit
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Codes().extended, 787);  // SQLITE_CONSTRAINT_FOREIGNKEY
  }
  EXPECT_EQ(*ReadOne(db, bg, "SELECT count(*) FROM child"), Value::Int(0));
  // The write lock went with the rollback: another pool writes at once.
  DB other = Open("commit.db", Options{});
  EXPECT_TRUE(other.Exec(bg, "INSERT INTO parent VALUES (1)"));
}

TEST_F(Pool, ConcurrentWritingTransactionsWaitInsteadOfFailingBusy) {
  const Context bg = Context::Background();
  DB db = Open("writers.db");
  ASSERT_TRUE(db.Exec(bg, "CREATE TABLE t(x)"));
  auto first = db.Begin(bg);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Exec(bg, "INSERT INTO t VALUES (1)"));
  Status second;
  std::atomic<pid_t> other_id = 0;
  std::thread other([&] {
    other_id = waits::ThisThreadId();
    second = [&]() -> Status {
      auto tx = TRY(db.Begin(bg));  // waits for the first writer
      auto n = TRY(ReadOne(tx, bg, "SELECT count(*) FROM t"));
      TRY(tx.Exec(bg, "INSERT INTO t VALUES (?)", {Value::Int(n.AsInt() + 1)}));
      return tx.Commit(bg);
    }();
  });
  while (other_id == 0) std::this_thread::yield();
  // The second writer sits out the busy time-out while the first holds the write lock.
  ASSERT_TRUE(waits::WaitUntilBlocked(other_id, waits::Kind::kSleep));
  ASSERT_TRUE(first->Commit(bg));
  other.join();
  ASSERT_TRUE(second) << second.error().Message();
  auto rows = ReadAll(db, bg, "SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<ValueList>{{Value::Int(1)}, {Value::Int(2)}}));
}

TEST_F(Pool, StateLeftByARequestDoesNotReachTheNextUser) {
  const Context bg = Context::Background();
  struct Case {
    const char* name;
    std::function<void(DB&)> request;
  };
  const Case cases[] = {
      {"transaction opened on a dedicated connection",
       [&](DB& db) {
         auto conn = db.Acquire(bg);
         ASSERT_TRUE(conn->Exec(bg, "BEGIN"));
         ASSERT_TRUE(conn->Exec(bg, "INSERT INTO t VALUES (1)"));
       }},
      {"transaction opened by a single statement",
       [&](DB& db) { ASSERT_TRUE(db.Exec(bg, "BEGIN IMMEDIATE")); }},
      {"rows left unread inside a transaction",
       [&](DB& db) {
         auto conn = db.Acquire(bg);
         ASSERT_TRUE(conn->Exec(bg, "BEGIN"));
         ASSERT_TRUE(conn->Exec(bg, "INSERT INTO t VALUES (1), (2)"));
         auto rows = conn->Query(bg, "SELECT x FROM t");
         ValueList row;
         ASSERT_TRUE(rows->Next(row));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path("leak.db"));
    DB db = Open("leak.db", Settings({.max_open = 1}));
    ASSERT_TRUE(db.Exec(bg, "CREATE TABLE t(x)"));
    c.request(db);
    // The only connection comes back outside any transaction and without the uncommitted rows.
    auto conn = db.Acquire(bg);
    ASSERT_TRUE(conn);
    auto begin = conn->Exec(bg, "BEGIN");
    EXPECT_TRUE(begin) << begin.error().Message();
    EXPECT_EQ(*ReadOne(*conn, bg, "SELECT count(*) FROM t"), Value::Int(0));
    ASSERT_TRUE(conn->Exec(bg, "ROLLBACK"));
    // No lock is left behind for other writers of the file.
    DB other = Open("leak.db", Options{});
    EXPECT_TRUE(other.Exec(bg, "INSERT INTO t VALUES (3)"));
  }
}

// What a test makes the connections of Breakable do.
struct Faults {
  std::atomic<bool> break_next = false;  // the next Exec fails and leaves its connection broken
  std::atomic<bool> ended = false;       // every connection reports the server closed it
  // For statements naming "probe":
  std::atomic<bool> unsent_next = false;  // the next fails before it is sent
  std::atomic<bool> lost_next = false;    // the next runs, then its answer is lost
  std::atomic<int> ran = 0;               // those that reached the engine
};

// Wraps the SQLite backend with connections that a test can break.
class Breakable : public Driver {
 public:
  Breakable(std::unique_ptr<Driver> inner, Faults& faults)
      : inner_(std::move(inner)), faults_(faults) {}

  Result<std::unique_ptr<DriverConn>> Open(const Context& ctx) override {
    auto conn = TRY(inner_->Open(ctx));
    return std::make_unique<Conn>(std::move(conn), faults_);
  }

 private:
  class Conn : public DriverConn {
   public:
    Conn(std::unique_ptr<DriverConn> inner, Faults& faults)
        : inner_(std::move(inner)), faults_(faults) {}
    Result<std::unique_ptr<DriverRows>> Query(std::string_view sql,
                                              std::span<const Value> args) override {
      return inner_->Query(sql, args);
    }
    Result<int64_t> Exec(std::string_view sql, std::span<const Value> args) override {
      if (faults_.break_next.exchange(false)) {
        broken_ = true;
        return Fail("connection lost");
      }
      // The probe statement alone meets the other faults and is counted.
      const bool probe = sql.find("probe") != std::string_view::npos;
      if (!probe) return inner_->Exec(sql, args);
      if (faults_.unsent_next.exchange(false)) {
        broken_ = true;
        return Fail(NotSent(Error("server closed the connection")));
      }
      ++faults_.ran;
      auto r = inner_->Exec(sql, args);
      if (faults_.lost_next.exchange(false)) {
        broken_ = true;
        return Fail("server closed the connection");
      }
      return r;
    }
    Status Begin(const TxOptions& o) override { return inner_->Begin(o); }
    Status Commit() override { return inner_->Commit(); }
    Status Rollback() override { return inner_->Rollback(); }
    Status Reset() override { return inner_->Reset(); }
    bool Broken() const override { return broken_ || inner_->Broken(); }
    bool Ended() const override { return faults_.ended; }
    void Interrupt() override { inner_->Interrupt(); }
    void ClearInterrupt() override { inner_->ClearInterrupt(); }

   private:
    std::unique_ptr<DriverConn> inner_;
    Faults& faults_;
    bool broken_ = false;
  };

  std::unique_ptr<Driver> inner_;
  Faults& faults_;
};

TEST_F(Pool, BrokenOrDiscardedConnectionIsClosedNotReused) {
  const Context bg = Context::Background();
  enum class End { kHealthy, kBroken, kDiscarded, kBrokenInTransaction };
  struct Case {
    const char* name;
    End end;
    bool reused;
  };
  const Case cases[] = {
      {"healthy", End::kHealthy, true},
      {"broken", End::kBroken, false},
      {"broken inside a transaction", End::kBrokenInTransaction, false},
      {"discarded", End::kDiscarded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Faults faults;
    std::atomic<int> opened = 0;
    DB db(std::make_unique<Breakable>(NewSqliteDriver({.path = Path("broken.db")}), faults),
          Counting(opened, {.max_open = 1}));
    {
      auto conn = db.Acquire(bg);
      ASSERT_TRUE(conn);
      // A temporary table lives only on the connection that made it.
      ASSERT_TRUE(conn->Exec(bg, "CREATE TEMP TABLE marker(x)"));
      switch (c.end) {
        case End::kHealthy:
          break;
        case End::kBroken:
          faults.break_next = true;
          EXPECT_FALSE(conn->Exec(bg, "SELECT 1"));
          break;
        case End::kBrokenInTransaction: {
          auto tx = conn->Begin(bg);
          ASSERT_TRUE(tx);
          faults.break_next = true;
          EXPECT_FALSE(tx->Exec(bg, "SELECT 1"));
          break;
        }
        case End::kDiscarded:
          conn->Discard();
          EXPECT_FALSE(conn->Exec(bg, "SELECT 1"));
          break;
      }
    }
    auto marker = ReadOne(db, bg, "SELECT count(*) FROM temp.sqlite_master WHERE name = 'marker'");
    ASSERT_TRUE(marker) << marker.error().Message();
    EXPECT_EQ(*marker, Value::Int(c.reused ? 1 : 0));
    EXPECT_EQ(opened.load(), c.reused ? 1 : 2);
  }
}

TEST_F(Pool, OnlyLiveConnectionsAreHandedOutAndOnlyUnsentStatementsRunAgain) {
  const Context bg = Context::Background();
  enum class Fault { kServerClosedIdle, kUnsent, kUnsentOnNew, kLostAfterRunning, kUnsentLater };
  struct Case {
    const char* name;
    Fault fault;
    bool fails;  // the statement's caller sees an error
    int ran;     // times the statement reached the engine
    int opened;  // connections made, the first one included
  };
  const Case cases[] = {
      // A connection the server closed while idle is never handed out.
      {"closed by the server while idle", Fault::kServerClosedIdle, false, 1, 2},
      // A statement that could not leave a reused connection runs once on a new one.
      {"not sent on a reused connection", Fault::kUnsent, false, 1, 2},
      // A new connection that fails is the server's answer: it is not tried again.
      {"not sent on a new connection", Fault::kUnsentOnNew, true, 0, 1},
      // A statement that may have run is never repeated.
      {"lost after it ran", Fault::kLostAfterRunning, true, 1, 1},
      // Later statements depend on the session the first ones made: none runs elsewhere.
      {"not sent after an earlier statement", Fault::kUnsentLater, true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string("live-") + std::to_string(&c - cases) + ".db";
    Faults faults;
    std::atomic<int> opened = 0;
    DB db(std::make_unique<Breakable>(NewSqliteDriver({.path = Path(file)}), faults),
          Counting(opened, {.max_open = 1}));
    if (c.fault != Fault::kUnsentOnNew) {
      // The first connection, with a mark that only it carries, goes back idle.
      auto conn = db.Acquire(bg);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->Exec(bg, "CREATE TEMP TABLE marker(x)"));
    }
    switch (c.fault) {
      case Fault::kServerClosedIdle:
        faults.ended = true;
        break;
      case Fault::kUnsent:
      case Fault::kUnsentOnNew:
        faults.unsent_next = true;
        break;
      case Fault::kLostAfterRunning:
        faults.lost_next = true;
        break;
      case Fault::kUnsentLater:
        break;
    }
    Result<int64_t> r;
    {
      auto conn = db.Acquire(bg);
      ASSERT_TRUE(conn);
      faults.ended = false;
      if (c.fault == Fault::kUnsentLater) {
        ASSERT_TRUE(conn->Exec(bg, "SELECT 1"));
        faults.unsent_next = true;
      }
      r = conn->Exec(bg, "CREATE TEMP TABLE IF NOT EXISTS probe(x)");
    }
    EXPECT_EQ(!r, c.fails) << (r ? "" : r.error().Message());
    EXPECT_EQ(faults.ran.load(), c.ran);
    EXPECT_EQ(opened.load(), c.opened);
    auto marker = ReadOne(db, bg, "SELECT count(*) FROM temp.sqlite_master WHERE name = 'marker'");
    ASSERT_TRUE(marker) << marker.error().Message();
    // The first connection, closed by the server or broken, never serves again.
    EXPECT_EQ(*marker, Value::Int(0));
  }
}

TEST_F(Pool, NewConnectionsGetTheSessionSettingsOnce) {
  const Context bg = Context::Background();
  std::atomic<int> opened = 0;
  DB db = Open("hook.db", Counting(opened));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*ReadOne(db, bg, "PRAGMA busy_timeout"), Value::Int(5000));
    EXPECT_EQ(*ReadOne(db, bg, "PRAGMA foreign_keys"), Value::Int(1));
  }
  EXPECT_EQ(opened.load(), 1);

  // A failing hook fails the call and keeps no connection: the next call tries again.
  std::atomic<int> tries = 0;
  DB failing =
      Open("hook.db", {.max_open = 1, .on_connect = [&](const Context& ctx, Conn& conn) -> Status {
                         ++tries;
                         TRY(conn.Exec(ctx, "PRAGMA no_such_pragma = "));
                         return Status();
                       }});
  for (int i = 1; i <= 2; ++i) {
    auto r = failing.Exec(bg, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Type(), "sqlite.Error");
    EXPECT_EQ(tries.load(), i);
  }
}

}  // namespace
}  // namespace tessary::platform::sql

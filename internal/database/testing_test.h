// Engines for the service's tests: sessions whose behaviour a test steers, registered under the
// real engine ids in a registry of the test's own, and a SQLite engine over the real SQL client.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/fake_clock.h"
#include "internal/base/files.h"
#include "internal/database/database.h"
#include "internal/database/memory_vault.h"
#include "internal/driver/driver.h"
#include "internal/platform/sql/postgres_test_util.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/sql/sqlite.h"
#include "internal/telemetry/telemetry.h"

namespace tessary::database::testing {

using namespace std::chrono_literals;

// A gate that blocks callers until it is opened or their context ends.
class Gate {
 public:
  void Close() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  Status Wait(const Context& ctx) {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.notify_all();
    while (!open_) {
      if (auto err = ctx.Err()) {
        --waiting_;
        return Fail(*err);
      }
      cv_.wait(l);
    }
    --waiting_;
    return {};
  }
  // Waits until n callers are blocked.
  bool AwaitWaiting(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = true;
  int waiting_ = 0;
};

// Steps of an engine that a test lets through one at a time.
class Steps {
 public:
  void Allow(int n = 1) {
    std::lock_guard l(mu_);
    allowed_ += n;
    cv_.notify_all();
  }
  // Waits for an allowed step, or the context's end.
  Status Take(const Context& ctx) {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    while (allowed_ == 0) {
      if (auto err = ctx.Err()) return Fail(*err);
      cv_.wait(l);
    }
    --allowed_;
    return {};
  }
  void Done() {
    std::lock_guard l(mu_);
    ++done_;
    cv_.notify_all();
  }
  // Waits until n steps are done.
  bool AwaitDone(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return done_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int allowed_ = 0;
  int done_ = 0;
};

using StreamPageFunc = std::function<Result<driver::Result>(const Context&, const driver::Request&,
                                                            const driver::Emit&)>;

// What the fake sessions do and what they saw, shared by every session of one test.
struct Backend {
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> live{0};          // sessions open and not closed
  std::atomic<bool> misused{false};  // used after closing, or closed while in use
  std::mutex mu;
  std::vector<driver::Connection> opened;  // connections as given to Open
  std::vector<std::string> queries;        // sql of every Query, in order
  std::optional<Error> ping_error;
  std::optional<std::string> fail_sql;  // Query of exactly this text fails with "boom"
  Gate open_gate;                       // Open waits here
  Gate query_gate;                      // Query waits here
  Gate close_gate;                      // Close waits here
  // The time left before the deadline of the context that each session call got, by call name.
  std::map<std::string, std::optional<SteadyClock::duration>> remaining;
  std::vector<driver::ChangeRequest> batches;  // of PrepareChanges and ApplyChanges
  std::optional<Error> apply_error;            // ApplyChanges fails with it
  // Handed to the stash recorder of ApplyChanges, when its context carries one, after its gate.
  std::vector<driver::StashCapture> captures;
  StreamPageFunc stream_page;  // StreamPage of the SQL sessions; none emits nothing
  // Runs when the context of a running Query, ApplyChanges or StreamPage ends (an interrupt).
  std::function<void()> on_interrupt;

  void Saw(const char* call, const Context& ctx) {
    std::lock_guard l(mu);
    remaining[call] = ctx.Remaining();
  }
  // The interrupt of one running call, registered for its length.
  CancelRegistration Interrupt(const Context& ctx) {
    std::function<void()> fn;
    {
      std::lock_guard l(mu);
      fn = on_interrupt;
    }
    if (!fn) return {};
    return ctx.OnCancel(std::move(fn));
  }
};

class FakeSession : public driver::Session {
 public:
  FakeSession(Backend& b) : b_(b) { ++b_.live; }
  ~FakeSession() override {
    if (!closed_) --b_.live;
  }

  // Marks one call as running on the session until it returns.
  struct InUse {
    FakeSession* s;
    explicit InUse(FakeSession* session) : s(session) {
      ++s->active_;
      if (s->closed_) s->b_.misused = true;
    }
    ~InUse() { --s->active_; }
  };
  // Notes a use after closing.
  void Use() {
    if (closed_) b_.misused = true;
  }
  Result<int64_t> ApplyChanges(const Context& ctx, const driver::ChangeRequest& req) override {
    InUse running(this);
    b_.Saw("ApplyChanges", ctx);
    auto interrupt = b_.Interrupt(ctx);
    TRY(b_.query_gate.Wait(ctx));
    Use();
    if (auto recorder = driver::Stash(ctx)) {
      std::vector<driver::StashCapture> captures;
      {
        std::lock_guard l(b_.mu);
        captures = b_.captures;
      }
      for (const auto& c : captures) TRY(recorder(c));
    }
    std::lock_guard l(b_.mu);
    b_.batches.push_back(req);
    if (b_.apply_error) return Fail(*b_.apply_error);
    return static_cast<int64_t>(req.changes.size());
  }
  Status CancelProcess(const Context& ctx, const driver::Request&) override {
    b_.Saw("CancelProcess", ctx);
    Use();
    return {};
  }
  Status Close(const Context&) override {
    (void)b_.close_gate.Wait(Context::Background());
    if (active_ > 0) b_.misused = true;
    if (!closed_.exchange(true)) {
      ++b_.closes;
      --b_.live;
    }
    return {};
  }
  Result<std::vector<driver::Column>> Columns(const Context& ctx, const driver::Request&) override {
    b_.Saw("Columns", ctx);
    Use();
    return std::vector<driver::Column>{};
  }
  Status Ping(const Context& ctx) override {
    b_.Saw("Ping", ctx);
    Use();
    std::lock_guard l(b_.mu);
    if (b_.ping_error) return Fail(*b_.ping_error);
    return {};
  }
  Result<std::vector<driver::Statement>> PrepareChanges(const Context& ctx,
                                                        const driver::ChangeRequest& req) override {
    b_.Saw("PrepareChanges", ctx);
    Use();
    std::lock_guard l(b_.mu);
    b_.batches.push_back(req);
    return std::vector<driver::Statement>{};
  }
  Result<std::vector<driver::Process>> Processes(const Context& ctx,
                                                 const driver::Request&) override {
    b_.Saw("Processes", ctx);
    Use();
    driver::Process p;
    p.id = "server-1";
    p.source = "database";
    return std::vector<driver::Process>{p};
  }
  Result<driver::Result> Query(const Context& ctx, const driver::Request& req) override {
    InUse running(this);
    b_.Saw("Query", ctx);
    auto interrupt = b_.Interrupt(ctx);
    {
      std::lock_guard l(b_.mu);
      b_.queries.push_back(req.sql);
      if (b_.fail_sql && *b_.fail_sql == req.sql) return Fail("boom");
    }
    TRY(b_.query_gate.Wait(ctx));
    Use();
    driver::Result r;
    r.affected = 2;
    r.total = -1;
    return r;
  }
  Result<std::vector<std::string>> Schemas(const Context& ctx) override {
    b_.Saw("Schemas", ctx);
    Use();
    return std::vector<std::string>{"main"};
  }
  Status Stream(const Context&, const driver::Request&, const driver::Emit&) override {
    Use();
    return {};
  }
  Result<driver::TableInfo> TableInfo(const Context& ctx, const driver::Request&) override {
    b_.Saw("TableInfo", ctx);
    Use();
    return driver::TableInfo{};
  }
  Result<std::vector<driver::Table>> Tables(const Context& ctx, const driver::Request&) override {
    InUse running(this);
    b_.Saw("Tables", ctx);
    TRY(b_.query_gate.Wait(ctx));
    Use();
    return std::vector<driver::Table>{{"t", "table"}};
  }

 protected:
  Backend& b_;

 private:
  std::atomic<bool> closed_{false};
  std::atomic<int> active_{0};
};

// A session with the SQL abilities.
class FakeSqlSession : public FakeSession,
                       public driver::PageStreamer,
                       public driver::Indexer,
                       public driver::RoutineLister,
                       public driver::RoutineSaver {
 public:
  using FakeSession::FakeSession;
  Result<driver::Result> StreamPage(const Context& ctx, const driver::Request& req,
                                    const driver::Emit& emit) override {
    InUse running(this);
    b_.Saw("StreamPage", ctx);
    auto interrupt = b_.Interrupt(ctx);
    StreamPageFunc fn;
    {
      std::lock_guard l(b_.mu);
      fn = b_.stream_page;
    }
    if (fn) return fn(ctx, req, emit);
    driver::Result r;
    r.total = 0;
    return r;
  }
  Result<driver::IndexCatalog> Indexes(const Context& ctx, const driver::Request&) override {
    b_.Saw("Indexes", ctx);
    driver::IndexCatalog c;
    c.can_create = true;
    return c;
  }
  Result<std::vector<driver::Routine>> Routines(const Context& ctx,
                                                const driver::Request&) override {
    b_.Saw("Routines", ctx);
    driver::Routine r;
    r.name = "f";
    return std::vector<driver::Routine>{r};
  }
  Status SaveRoutine(const Context& ctx, const driver::RoutineSave&) override {
    b_.Saw("SaveRoutine", ctx);
    return {};
  }
};

// A SQLite session over the real SQL client, enough for the sample database.
class SqliteSession : public FakeSession, public driver::SQLDBProvider {
 public:
  SqliteSession(Backend& b, const std::string& path)
      : FakeSession(b), db_(platform::sql::NewSqliteDriver({path, false})) {}
  platform::sql::DB* SQLDB() override { return &db_; }
  Status Close(const Context& ctx) override {
    db_.Close();
    return FakeSession::Close(ctx);
  }

 private:
  platform::sql::DB db_;
};

inline driver::OpenFunc OpenWith(Backend& b, bool sql) {
  return [&b, sql](const Context& ctx,
                   const driver::Connection& conn) -> Result<std::shared_ptr<driver::Session>> {
    b.Saw("Open", ctx);
    TRY(b.open_gate.Wait(ctx));
    ++b.opens;
    {
      std::lock_guard l(b.mu);
      b.opened.push_back(conn);
    }
    if (sql) return std::make_shared<FakeSqlSession>(b);
    return std::make_shared<FakeSession>(b);
  };
}

// Engines under the real ids: postgres, mysql and duckdb with SQL abilities, redis and mongodb
// without, sqlite over a real database file.
inline std::unique_ptr<driver::Registry> Engines(Backend& b) {
  auto r = std::make_unique<driver::Registry>();
  auto add = [&](std::string id, bool local, bool sql, driver::OpenFunc open) {
    driver::Spec s;
    s.id = id;
    s.name = id;
    s.capabilities.local = local;
    s.capabilities.sql = sql;
    s.open = std::move(open);
    r->Register(std::move(s));
  };
  add("postgres", false, true, OpenWith(b, true));
  add("mysql", false, true, OpenWith(b, true));
  add("duckdb", true, true, OpenWith(b, true));
  add("redis", false, false, OpenWith(b, false));
  add("mongodb", false, false, OpenWith(b, false));
  add("sqlite", true, true,
      [&b](const Context&,
           const driver::Connection& conn) -> Result<std::shared_ptr<driver::Session>> {
        ++b.opens;
        return std::make_shared<SqliteSession>(b, conn.database);
      });
  return r;
}

// Runs a shell command (a real reader of an exported file), giving its standard output; a
// non-zero exit fails the test.
inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  return out;
}

// A fresh data folder per test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessary-db-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const {
    return (std::filesystem::path(path_) / name).string();
  }
  std::string Read(std::string_view name) const {
    auto r = ReadFile(Join(name));
    return r ? *r : std::string();
  }
  void Write(std::string_view name, std::string_view text) const {
    std::ofstream(Join(name), std::ios::binary) << text;
  }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline driver::Connection Postgres(std::string name = "db") {
  driver::Connection c;
  c.name = std::move(name);
  c.driver = "postgres";
  c.host = "127.0.0.1";
  c.port = 5432;
  c.database = "app";
  c.username = "alice";
  c.environment = "local";
  return c;
}

// Polls an export job as the page does until it ends.
inline ExportJob WaitExport(Service& service, const std::string& id) {
  for (;;) {
    auto job = service.ExportStatus(id);
    if (!job) {
      ADD_FAILURE() << job.error().Message();
      return {};
    }
    if (job->state != "running") return *job;
    std::this_thread::yield();
  }
}

// Starts an export job and waits for its end.
inline ExportJob RunExport(Service& service, const ExportRequest& r) {
  auto started = service.StartExport(r);
  if (!started) {
    ADD_FAILURE() << started.error().Message();
    return {};
  }
  EXPECT_EQ(started->state, "running");
  return WaitExport(service, started->id);
}

// The finished job's file as the save dialog's copy would get it.
inline std::string SavedExport(Service& service, const std::string& id) {
  struct Out final : driver::ByteWriter {
    std::string text;
    Status Write(std::string_view d) override {
      text.append(d);
      return {};
    }
  } out;
  auto st = service.WriteExport(id, out);
  EXPECT_TRUE(st) << st.error().Message();
  return out.text;
}

// A saved-connection record for the PostgreSQL test server (TLS required, password given).
inline driver::Connection PgConnection(const platform::sql::PgTestServer& pg) {
  driver::Connection c;
  c.name = "pg";
  c.driver = "postgres";
  c.host = pg.host;
  c.port = pg.port;
  c.database = pg.database;
  c.username = pg.user;
  c.password = pg.password;
  c.ssl = "require";
  c.environment = "local";
  return c;
}

// A service of its own, for table cases that each need a fresh start; its timers run on clock.
struct Fresh {
  FakeClock clock;
  Backend backend;
  std::unique_ptr<driver::Registry> engines = Engines(backend);
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  TempDir dir;
  std::unique_ptr<Service> service =
      *Service::New(dir.path(), vault, ServiceOptions{engines.get(), &clock});
};

// The service's test fixture: a data folder, an in-memory vault and the test engines.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample_off_ = std::make_unique<ScopedEnv>("TESSARY_SAMPLE", nullptr);
    demo_off_ = std::make_unique<ScopedEnv>("TESSARY_DEMO_ONLY", nullptr);
  }
  std::unique_ptr<Service> Make() {
    auto s = Service::New(dir.path(), vault, ServiceOptions{engines.get()});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? std::move(*s) : nullptr;
  }

  Backend backend;
  std::unique_ptr<driver::Registry> engines = Engines(backend);
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  TempDir dir;
  std::unique_ptr<ScopedEnv> sample_off_, demo_off_;
};

// The error message of a call's answer ("" when it succeeded).
inline std::string ErrorText(const telemetry::Outcome& out) {
  return out.error ? out.error->Message() : "";
}

// Calls on a service of the test's own with one saved PostgreSQL connection; Restart gives table
// cases that each need a fresh start a new one.
class CallTest : public ServiceTest {
 public:
  void SetUp() override {
    ServiceTest::SetUp();
    Restart();
  }
  void Restart() {
    f.reset();
    f = std::make_unique<Fresh>();
    id = f->service->Save(Context::Background(), Postgres())->id;
  }

  std::unique_ptr<Fresh> f;
  std::string id;
};

}  // namespace tessary::database::testing

/*
 * Exercises the engine registry and the shared helpers. The registry tests register seven engine
 * specs whose open function always fails, then check ordering by name, copies from Get, concurrent
 * reads and the aborting registration faults. The helper tests run table-driven cases through TLS,
 * ExpandHome with HOME pinned by a fixture, ServerAddress, the context-carried stash recorder and
 * partial-commit errors. A fake session shows how optional abilities are found with As.
 */
#include "internal/driver/driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

namespace tessary::driver {
namespace {

// Register refuses a spec without an open function, so every test spec gets this one, which fails
// if it is ever called.
OpenFunc NoSession() {
  return [](const Context&, const Connection&) -> tessary::Result<std::shared_ptr<Session>> {
    return Fail("not opened in tests");
  };
}

// Fields that are not named keep their defaults.
Spec Engine(std::string id, std::string name, int64_t port, Capabilities caps) {
  return Spec{.id = std::move(id),
              .name = std::move(name),
              .default_port = port,
              .capabilities = caps,
              .open = NoSession()};
}

// The seven engines, in an order that is neither by id nor by name.
std::vector<Spec> SevenEngines() {
  return {
      Engine("sqlite", "SQLite", 0,
             {.sql = true, .local = true, .transactions = true, .backup = true}),
      Engine("redis", "Redis", 6379, {.transactions = true, .keys = true}),
      Engine("clickhouse", "ClickHouse", 9000, {.sql = true}),
      Engine("postgres", "PostgreSQL", 5432, {.sql = true, .transactions = true, .backup = true}),
      Engine("mongodb", "MongoDB", 27017, {.documents = true}),
      Engine("duckdb", "DuckDB", 0,
             {.sql = true, .local = true, .transactions = true, .backup = true}),
      Engine("mysql", "MySQL", 3306, {.sql = true, .transactions = true, .backup = true}),
  };
}

TEST(Registry, ListIsSortedByNameWhateverTheRegistrationOrder) {
  // Registering in the given order and in its reverse shows that List's order depends only on
  // name.
  for (bool reversed : {false, true}) {
    Registry reg;
    auto specs = SevenEngines();
    if (reversed) std::reverse(specs.begin(), specs.end());
    for (auto& s : specs) reg.Register(std::move(s));
    std::vector<std::string> names;
    for (const auto& s : reg.List()) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"ClickHouse", "DuckDB", "MongoDB", "MySQL",
                                               "PostgreSQL", "Redis", "SQLite"}));
  }
}

TEST(Registry, GetGivesACopyOrTheUnsupportedError) {
  Registry reg;
  for (auto& s : SevenEngines()) reg.Register(std::move(s));
  auto pg = reg.Get("postgres");
  ASSERT_TRUE(pg);
  // The expected text fixes the key order and camel-case names of Spec::ToJson; open is not in it,
  // but it must survive the copy.
  EXPECT_EQ(WriteJson(pg->ToJson()),
            R"({"id":"postgres","name":"PostgreSQL","defaultPort":5432,"capabilities":)"
            R"({"sql":true,"local":false,"transactions":true,"documents":false,"keys":false,)"
            R"("backup":true}})");
  EXPECT_TRUE(pg->open);
  // Changing the returned copy leaves the registered spec untouched.
  pg->name = "changed";
  EXPECT_EQ(reg.Get("postgres")->name, "PostgreSQL");

  // Lookups are exact: an unknown id, the empty id and a different letter case all give the same
  // error, not a fault.
  for (const char* id : {"oracle", "", "Postgres"}) {
    auto missing = reg.Get(id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().Message(), std::string("unsupported database driver: ") + id);
  }
}

TEST(Registry, ConcurrentReadersSeeWholeEntries) {
  Registry reg;
  for (auto& s : SevenEngines()) reg.Register(std::move(s));
  // The jthreads join when the vector leaves scope, so every reader finishes before reg is
  // destroyed.
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&reg] {
      for (int i = 0; i < 200; ++i) {
        // Each read must see all seven entries and a complete spec.
        EXPECT_EQ(reg.List().size(), 7u);
        EXPECT_EQ(reg.Get("redis")->default_port, 6379);
      }
    });
  }
}

TEST(RegistryDeathTest, FaultsOfTheEngineListStopTheProgram) {
  // With "threadsafe", each death statement runs in a freshly started copy of the test program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Registry reg;
        reg.Register(Engine("", "Nameless", 0, {}));
      },
      "invalid database driver");
  EXPECT_DEATH(
      {
        Registry reg;
        Spec s = Engine("x", "X", 0, {});
        s.open = nullptr;
        reg.Register(std::move(s));
      },
      "invalid database driver");
  // The second spec differs only in name, so the fault comes from the id alone.
  EXPECT_DEATH(
      {
        Registry reg;
        reg.Register(Engine("sqlite", "SQLite", 0, {}));
        reg.Register(Engine("sqlite", "Other", 0, {}));
      },
      "duplicate database driver: sqlite");
}

TEST(Helpers, TLSFollowsTheSSLSetting) {
  struct Case {
    const char* ssl;
    const char* server_name;
    std::optional<TLSSettings> want;
  } cases[] = {
      {"", "", std::nullopt},
      {"disable", "tunnel.example", std::nullopt},
      {"require", "", TLSSettings{.server_name = "db.local", .verify = false}},
      {"require", "engine.host", TLSSettings{.server_name = "engine.host", .verify = false}},
      {"verify-full", "", TLSSettings{.server_name = "db.local", .verify = true}},
      {"verify-full", "engine.host", TLSSettings{.server_name = "engine.host", .verify = true}},
      {"verify-ca", "", TLSSettings{.server_name = "db.local", .verify = true}},
  };
  // host is fixed at db.local, so an empty server_name must fall back to it.
  for (const auto& c : cases) {
    Connection conn;
    conn.host = "db.local";
    conn.ssl = c.ssl;
    conn.server_name = c.server_name;
    auto got = TLS(conn);
    EXPECT_EQ(got, c.want) << c.ssl << " " << c.server_name;
    if (got) {
      // This is checked separately because every expected value takes the same default, so
      // equality alone would not pin 0x0303.
      EXPECT_EQ(got->min_version, 0x0303);
    }
  }
}

// Pins HOME for each test, then restores the old value, or removes HOME when there was none, so
// other tests see the environment unchanged.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied into saved_ first, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* h = std::getenv("HOME")) saved_ = h;
    setenv("HOME", "/home/ana", 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(HomeFixture, ExpandHomeOnlyTouchesTildeSlash) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"~", "~"},
      {"~bob/db.sqlite", "~bob/db.sqlite"},
      {"/var/lib/x.db", "/var/lib/x.db"},
      {"rel/../x.db", "rel/../x.db"},
      {"", ""},
      {"~/", "/home/ana"},
      {"~/data/app.db", "/home/ana/data/app.db"},
      {"~/data//./app.db", "/home/ana/data/app.db"},
      {"~/data/../app.db", "/home/ana/app.db"},
      {"~/../../../etc/x", "/etc/x"},
      {"~/dir/", "/home/ana/dir"},
  };
  // Only "~/" paths are cleaned. "rel/../x.db" stays as given, "~/../../../etc/x" climbs to the
  // root and stops there to give "/etc/x", and "~/" gives the bare home folder. The expected paths
  // assume HomeFolder gives the HOME set above.
  for (const auto& c : cases) EXPECT_EQ(ExpandHome(c.in), c.want) << c.in;
}

TEST(Helpers, ServerAddressBracketsIPv6Hosts) {
  const struct {
    const char* host;
    int64_t port;
    const char* want;
  } cases[] = {
      {"db.example", 27017, "db.example:27017"},
      {"127.0.0.1", 6379, "127.0.0.1:6379"},
      {"::1", 5432, "[::1]:5432"},
      {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
  };
  // Any host with a colon is bracketed, a zone suffix such as %eth0 included; names and IPv4
  // addresses stay bare.
  for (const auto& c : cases) {
    Connection conn;
    conn.host = c.host;
    conn.port = c.port;
    EXPECT_EQ(ServerAddress(conn), c.want);
  }
}

TEST(Helpers, StashTravelsWithTheContext) {
  Context bg = Context::Background();
  // A bare context and one carrying an empty recorder both give an empty recorder.
  EXPECT_FALSE(Stash(bg));
  EXPECT_FALSE(Stash(WithStash(bg, StashRecorder())));

  std::vector<std::string> seen;
  // The recorder logs each table and refuses deletes, so the test sees both a success and an error
  // coming back through Stash.
  Context ctx = WithStash(bg, [&seen](const StashCapture& c) -> Status {
    seen.push_back(c.table);
    if (c.kind == "delete") return Fail("stash is full");
    return {};
  });
  // The recorder must also reach derived contexts: a timed child and a detached copy of it.
  auto [child, cancel] = ctx.WithTimeoutAndCancel(std::chrono::seconds(5));
  for (const Context& c : {ctx, child, child.Detached()}) {
    StashRecorder rec = Stash(c);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec(StashCapture{.table = "t", .kind = "update"}));
  }
  auto refused = Stash(child)(StashCapture{.table = "u", .kind = "delete"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "stash is full");
  // The list holds three updates from the loop plus the refused delete, which is still logged
  // before its error returns.
  EXPECT_EQ(seen, (std::vector<std::string>{"t", "t", "t", "u"}));
  cancel();
}

TEST(Helpers, PartialCommitKeepsTheCauseAndCarriesItsData) {
  // This cause has its own type name and SQLSTATE, so the test can show both stay reachable
  // through the partial-commit error.
  Error engine("duplicate key value violates unique constraint", "postgres.Error");
  engine.SetCodes({.sqlstate = "23505"});
  Error err = MakePartialCommitError(2, {"k1", "k2"}, engine);
  EXPECT_EQ(err.Message(), engine.Message());
  // Is and Codes reach the cause, so callers that check for the engine error still match.
  EXPECT_TRUE(err.Is(engine));
  EXPECT_EQ(err.Codes().sqlstate, "23505");

  // The detail is found on the error itself and through one more Wrap.
  for (const Error& e : {err, Error::Wrap(err, "apply changes")}) {
    auto partial = AsPartialCommit(e);
    ASSERT_TRUE(partial) << e.Message();
    EXPECT_EQ(partial->affected, 2);
    EXPECT_EQ(partial->completed_keys, (std::vector<std::string>{"k1", "k2"}));
  }
  // Neither a plain engine error nor a wrapped cancellation carries the detail.
  EXPECT_FALSE(AsPartialCommit(engine));
  EXPECT_FALSE(AsPartialCommit(Error::Wrap(kCanceled, "apply")));
}

// A session with one extra ability, to show how the service finds abilities.
class FakeSession : public Session, public Indexer {
 public:
  tessary::Result<int64_t> ApplyChanges(const Context&, const ChangeRequest&) override { return 0; }
  Status CancelProcess(const Context&, const Request&) override { return {}; }
  Status Close(const Context&) override { return {}; }
  tessary::Result<std::vector<Column>> Columns(const Context&, const Request&) override {
    return std::vector<Column>{};
  }
  Status Ping(const Context&) override { return {}; }
  tessary::Result<std::vector<Statement>> PrepareChanges(const Context&,
                                                         const ChangeRequest&) override {
    return std::vector<Statement>{};
  }
  tessary::Result<std::vector<Process>> Processes(const Context&, const Request&) override {
    return std::vector<Process>{};
  }
  tessary::Result<driver::Result> Query(const Context&, const Request&) override {
    return driver::Result{};
  }
  tessary::Result<std::vector<std::string>> Schemas(const Context&) override {
    return std::vector<std::string>{};
  }
  Status Stream(const Context&, const Request&, const Emit&) override { return {}; }
  tessary::Result<driver::TableInfo> TableInfo(const Context&, const Request&) override {
    return driver::TableInfo{};
  }
  tessary::Result<std::vector<Table>> Tables(const Context&, const Request&) override {
    return std::vector<Table>{};
  }
  // can_create is true, so the call in the ability test shows that it reached this override.
  tessary::Result<IndexCatalog> Indexes(const Context&, const Request&) override {
    return IndexCatalog{.can_create = true};
  }
};

// As yields an ability only when the session's class derives from it: Indexer here, none of the
// others.
TEST(Session, AbilitiesAreFoundOnlyWhenOffered) {
  FakeSession s;
  Session* session = &s;
  ASSERT_TRUE(As<Indexer>(session));
  EXPECT_TRUE(As<Indexer>(session)->Indexes(Context::Background(), {})->can_create);
  EXPECT_FALSE(As<SQLDBProvider>(session));
  EXPECT_FALSE(As<PageStreamer>(session));
  EXPECT_FALSE(As<Backupper>(session));
  EXPECT_FALSE(As<RoutineLister>(session));
  EXPECT_FALSE(As<RoutineSaver>(session));
  EXPECT_FALSE(As<ExportPlanner>(session));
}

}  // namespace
}  // namespace tessary::driver

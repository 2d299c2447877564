// The Redis test server (tests/servers/redis.sh) as the engine's tests meet it: a session on a
// logical database of each test's own (ctest runs the tests at once), and commands sent beside
// it (private to the package's tests).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/drivers/redis/client.h"
#include "internal/drivers/redis/session.h"

namespace tessary::drivers::redis {

// The test server's port, or null once the case is failed (in CI) or skipped for want of it.
inline const char* RedisTestPort() {
  const char* port = std::getenv("TESSARY_TEST_REDIS_PORT");
  if (port) return port;
  // The assertions return from the lambdas; the case's body does not run after either.
  if (std::getenv("CI")) {
    [] { FAIL() << "the Redis test server is not running"; }();
  } else {
    [] { GTEST_SKIP() << "no Redis test server"; }();
  }
  return nullptr;
}

// The test server's address; the whole suite fails in CI when it is missing.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = RedisTestPort();
    if (!port) return;
    conn.driver = "redis";
    conn.host = "127.0.0.1";
    conn.port = std::atoi(port);
    // ctest runs the cases at once: each has logical databases of its own.
    static const char* const kCases[] = {"BrowsesEveryTypeInItsLogicalDatabase",
                                         "PagesCountPastEarlierKeys",
                                         "ScriptsObeyExecuteModeAndRefuseSessionCommands",
                                         "ListsClientsAndUnblocksABlockedOne",
                                         "CommitsRewriteKeysWholeAndKeepTheirLifetime",
                                         "ConflictsFailTheWholeBatchAndLeaveNothingBehind",
                                         "EditsThatWouldLoseDataAreRefused",
                                         "TlsAndAclLogin",
                                         "FieldNamesTravelAsBytes",
                                         "ValuesThatAreNotUtf8KeepTheirBytes",
                                         "EachReadTakesItsFlights",
                                         "KeysThatChangeBetweenFlightsAreReadAsOneByOne",
                                         "APageGathersItsKeysOverScanStepsBeforeReadingThem"};
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (int i = 0; i < static_cast<int>(std::size(kCases)); ++i) {
      if (name == kCases[i]) db = i;
    }
    conn.database = Db();
    session = std::make_shared<Session>(conn);
    ASSERT_TRUE(Raw("FLUSHDB"));
  }
  void TearDown() override {
    if (session) (void)session->Close(ctx);
  }
  // A command on database db through a client of the test's own.
  template <typename... A>
  Result<Reply> RawIn(int64_t db, A... args) {
    ClientOptions o{.address = "127.0.0.1:" + std::to_string(conn.port),
                    .host = "127.0.0.1",
                    .port = static_cast<int>(conn.port),
                    .database = db};
    auto c = std::make_shared<Client>(o);
    return c->Do(ctx, {std::string(args)...});
  }
  template <typename... A>
  Result<Reply> Raw(A... args) {
    return RawIn(db, args...);
  }
  std::string Db() const { return std::to_string(db); }
  Result<driver::Result> Query(const std::string& sql, bool execute = false,
                               std::string schema = "") {
    if (schema.empty()) schema = Db();
    driver::Request r;
    r.schema = std::move(schema);
    r.sql = sql;
    r.execute = execute;
    r.page_size = 100;
    return session->Query(ctx, r);
  }
  driver::Change Change(const std::string& kind, const std::string& original,
                        const std::string& values) {
    driver::Change c;
    c.key = "k1";
    c.kind = kind;
    c.schema = Db();
    c.table = "keys";
    c.original = *ParseJson(original, {.keep_number_text = true});
    c.values = *ParseJson(values, {.keep_number_text = true});
    return c;
  }
  Result<int64_t> Apply(std::vector<driver::Change> changes) {
    driver::ChangeRequest req;
    req.changes = std::move(changes);
    return session->ApplyChanges(ctx, req);
  }
  // The row of key as browsing shows it (the value column's JSON).
  std::string Loaded(const std::string& key) {
    driver::Request r;
    r.schema = Db();
    r.page_size = 100;
    r.filters = {{.column = "key", .op = "=", .value = key}};
    auto page = session->Query(ctx, r);
    if (!page || page->rows.empty()) return "";
    return WriteJson(driver::RowToJson(page->rows[0]));
  }
  // For each key and the value browsing must show for it: an update of its ttl to 600 from the
  // row as loaded (none for a key whose row is missing).
  std::vector<driver::Change> TtlEdits(
      const std::vector<std::pair<std::string, std::string>>& loaded) {
    std::vector<driver::Change> changes;
    for (const auto& [key, value] : loaded) {
      SCOPED_TRACE(key);
      auto row = ParseJson(Loaded(key), {.keep_number_text = true});
      EXPECT_TRUE(row && row->size() == 4u);
      if (!row || row->size() != 4u) continue;
      EXPECT_EQ(WriteJson((*row)[3]), value);
      OrderedJson original = {
          {"key", (*row)[0]}, {"type", (*row)[1]}, {"ttl", (*row)[2]}, {"value", (*row)[3]}};
      changes.push_back(Change("update", WriteJson(original), R"({"ttl":600})"));
      changes.back().key = key;
    }
    return changes;
  }
  std::vector<std::string> StagingKeys() {
    auto keys = Raw("KEYS", "__tessary_staged_*");
    std::vector<std::string> out;
    for (auto& e : keys->elements) out.push_back(e.str);
    return out;
  }

  Context ctx = Context::Background();
  // The last of the server's 16 databases is the one case's that browses a second one.
  int db = 0, other = 15;
  driver::Connection conn;
  std::shared_ptr<Session> session;
};

}  // namespace tessary::drivers::redis

// Round trips of the Redis engine's reads, counted as client flights through a relay in front of
// the test server, and keys that change between a page's flights.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "internal/drivers/redis/server_testing.h"
#include "internal/platform/net/flight_relay_testing.h"

namespace tessary::drivers::redis {
namespace {

using ::testing::HasSubstr;

// Each read on a warm session, counted as client flights through a relay: a browse page is its
// scan step (with the count), then one flight of the page's TYPEs and one of their values and
// TTLs, whatever the page size; never a round trip per key. The keys fit in one scan step.
TEST_F(RedisTest, EachReadTakesItsFlights) {
  for (int i = 0; i < 150; ++i) {
    const std::string k = "k" + std::to_string(i);
    switch (i % 4) {
      case 0:
        ASSERT_TRUE(Raw("SET", k, "v"));
        break;
      case 1:
        ASSERT_TRUE(Raw("RPUSH", k, "a", "b"));
        break;
      case 2:
        ASSERT_TRUE(Raw("HSET", k, "f", "v"));
        break;
      default:
        ASSERT_TRUE(Raw("ZADD", k, "1", "m"));
    }
  }
  platform::net::testing::FlightRelay relay(static_cast<int>(conn.port));
  driver::Connection relayed = conn;
  relayed.port = relay.port();
  Session s(relayed);
  auto browse = [&](int64_t page, int64_t size, std::vector<driver::Filter> filters = {}) {
    driver::Request r;
    r.schema = Db();
    r.page = page;
    r.page_size = size;
    r.filters = std::move(filters);
    return r;
  };
  struct Case {
    const char* name;
    std::function<Status()> read;
    size_t flights;
  };
  auto page = [&](driver::Request r, size_t rows, int64_t total) {
    return [&s, this, r, rows, total]() -> Status {
      auto p = TRY(s.Query(ctx, r));
      if (p.rows.size() != rows || p.total != total) {
        return Fail(Errorf("{} rows, total {}", p.rows.size(), p.total));
      }
      return {};
    };
  };
  const Case cases[] = {
      {"first page of 100", page(browse(0, 100), 100, 150), 3},
      {"second page of 100", page(browse(1, 100), 50, 150), 3},
      {"page of 1000", page(browse(0, 1000), 150, 150), 3},
      {"filtered page",
       page(browse(0, 10, {{.column = "key", .op = "starts with", .value = "k1"}}), 10, -1), 3},
      {"streamed keys",
       [&]() -> Status {
         size_t rows = 0;
         driver::Request r =
             browse(0, 100, {{.column = "key", .op = "starts with", .value = "k1"}});
         TRY(s.Stream(ctx, r, [&](const std::vector<driver::Column>&, const Row& row) {
           if (row) ++rows;
           return Status();
         }));
         if (rows != 61) return Fail(Errorf("{} rows", rows));
         return {};
       },
       3},
      {"a command",
       [&]() -> Status {
         driver::Request r;
         r.schema = Db();
         r.sql = "GET k0";
         r.page_size = 100;
         TRY(s.Query(ctx, r));
         return {};
       },
       1},
      {"schemas",
       [&]() -> Status {
         TRY(s.Schemas(ctx));
         return {};
       },
       1},
      {"columns",
       [&]() -> Status {
         TRY(s.Columns(ctx, browse(0, 1)));
         return {};
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto warm = c.read();
    ASSERT_TRUE(warm) << warm.error().Message();
    relay.Reset();
    auto st = c.read();
    ASSERT_TRUE(st) << st.error().Message();
    const auto counts = relay.Snapshot();
    EXPECT_EQ(counts.flights, c.flights);
    EXPECT_EQ(counts.connections, 0u);
  }
  (void)s.Close(ctx);
}

// A page past more keys than one scan step gives takes the steps it needs, then reads all its
// keys in two flights.
TEST_F(RedisTest, APageGathersItsKeysOverScanStepsBeforeReadingThem) {
  std::string script;
  for (int i = 0; i < 2500; ++i) script += "SET k" + std::to_string(i) + " v\n";
  ASSERT_TRUE(Query(script, true));
  // The scan steps the second page of 1000 (1000 keys skipped, the page and its look-ahead key)
  // needs, walked here alone. A step stops once it holds 1000 keys, so it takes at least two; the
  // walk is repeated until two agree, as the server may still be rehashing the grown key table.
  size_t steps = 0;
  for (int attempt = 0, last = -1; attempt < 100; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t keys = 0;
    std::string cursor = "0";
    steps = 0;
    do {
      auto step = Raw("SCAN", cursor, "MATCH", "*", "COUNT", "1000");
      ASSERT_TRUE(step) << step.error().Message();
      cursor = step->elements[0].str;
      keys += step->elements[1].elements.size();
      ++steps;
    } while (keys < 2001 && cursor != "0");
    if (static_cast<int>(steps) == last) break;
    last = static_cast<int>(steps);
  }
  ASSERT_GT(steps, 1u);

  platform::net::testing::FlightRelay relay(static_cast<int>(conn.port));
  driver::Connection relayed = conn;
  relayed.port = relay.port();
  Session s(relayed);
  driver::Request r;
  r.schema = Db();
  r.page = 1;
  r.page_size = 1000;
  ASSERT_TRUE(s.Query(ctx, r));
  relay.Reset();
  auto page = s.Query(ctx, r);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->rows.size(), 1000u);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->total, 2500);
  // The count with the first step, the further steps, then the types and the values.
  EXPECT_EQ(relay.Snapshot().flights, steps + 2);
  (void)s.Close(ctx);
}

// Keys read in flights behave as keys read one by one: a key gone after its TYPE leaves no row
// and the page is filled from the keys after it; a key whose type changed fails the page with the
// server's error.
TEST_F(RedisTest, KeysThatChangeBetweenFlightsAreReadAsOneByOne) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(Raw("SET", "k" + std::to_string(i), "v"));
  driver::Request r;
  r.schema = Db();
  r.page_size = 10;
  auto first = session->Query(ctx, r);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->rows.size(), 10u);
  const std::string gone = (*first->rows[2])[0].AsString();
  const std::string changed = (*first->rows[5])[0].AsString();

  session->after_types_for_test = [&] { (void)Raw("DEL", gone); };
  auto page = session->Query(ctx, r);
  session->after_types_for_test = nullptr;
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->rows.size(), 10u);
  EXPECT_TRUE(page->has_more);
  for (const auto& row : page->rows) EXPECT_NE((*row)[0].AsString(), gone);

  session->after_types_for_test = [&] {
    (void)Raw("DEL", changed);
    (void)Raw("RPUSH", changed, "x");
  };
  page = session->Query(ctx, r);
  session->after_types_for_test = nullptr;
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Is(kServerError));
  EXPECT_THAT(page.error().Message(), HasSubstr("WRONGTYPE"));
}

}  // namespace
}  // namespace tessary::drivers::redis

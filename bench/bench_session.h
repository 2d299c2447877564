// Shared by the engine benchmarks: the connection record of a test server, and the session side
// of the two measurements several engines make beside their bare clients (streaming every row
// of a statement; one filtered browse page of a table "people" with a column grp).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench/bench_rows.h"
#include "internal/driver/driver.h"

namespace tessary::bench {

// The browse page: page kPage of kPageSize rows of kBrowseRows, a quarter of which have grp 1.
inline constexpr int kBrowseRows = 100'000;
inline constexpr int kPage = 5;
inline constexpr int kPageSize = 1000;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The engine's connection to the test server whose script exports TESSARY_TEST_<server>_HOST,
// _PORT, _USER, _PASSWORD and _DATABASE; working in database when one is given.
inline driver::Connection ServerConnection(const std::string& engine, const std::string& server,
                                           const std::string& database = "") {
  auto var = [&](const char* key) { return Env(("TESSARY_TEST_" + server + "_" + key).c_str()); };
  driver::Connection conn;
  conn.id = "bench";
  conn.driver = engine;
  conn.host = var("HOST");
  conn.port = std::atoi(var("PORT").c_str());
  conn.username = var("USER");
  conn.password = var("PASSWORD");
  conn.database = database.empty() ? var("DATABASE") : database;
  return conn;
}

// Streams every row of sql through the session per iteration, reading each with touch; fewer or
// more than rows rows is an error. Closes the session.
inline void SessionStream(benchmark::State& state, driver::Session& session, const std::string& sql,
                          int64_t rows, int64_t (*touch)(const ValueList&) = Touch) {
  driver::Request req;
  req.id = "bench";
  req.sql = sql;
  req.page_size = 1000;
  for (auto _ : state) {
    int64_t sum = 0, count = 0;
    auto st = session.Stream(Context::Background(), req,
                             [&](const std::vector<driver::Column>&, const Row& row) {
                               if (row) {
                                 sum += touch(*row);
                                 ++count;
                               }
                               return Status();
                             });
    if (!st) state.SkipWithError(st.error().Message().c_str());
    if (count != rows) state.SkipWithError("short read");
    benchmark::DoNotOptimize(sum);
  }
  (void)session.Close(Context::Background());
  state.SetItemsProcessed(state.iterations() * rows);
}

// The browse page of schema.people filtered on grp = 1.
inline driver::Request BrowseRequest(const std::string& schema) {
  driver::Request req;
  req.id = "bench";
  req.schema = schema;
  req.table = "people";
  req.page = kPage;
  req.page_size = kPageSize;
  req.filters = {{"grp", "=", "1"}};
  return req;
}

// One browse page through the session, checked against the expected count: "" when right,
// else what went wrong.
inline std::string BrowsePage(driver::Session& session, const driver::Request& req) {
  auto r = session.Query(Context::Background(), req);
  if (!r) return r.error().Message();
  benchmark::DoNotOptimize(r->rows.data());
  if (r->total != kBrowseRows / 4 || r->rows.size() != kPageSize || !r->has_more) {
    return "wrong page";
  }
  return "";
}

// The browse page through the session per iteration. Closes the session.
inline void SessionBrowse(benchmark::State& state, driver::Session& session,
                          const std::string& schema) {
  const driver::Request req = BrowseRequest(schema);
  for (auto _ : state) {
    if (std::string err = BrowsePage(session, req); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  (void)session.Close(Context::Background());
}

}  // namespace tessary::bench

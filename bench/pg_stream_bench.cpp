// Streaming 1,000,000 rows of five columns (int8, float8, text, bytea, null) from the PostgreSQL
// test server (TESSARY_TEST_PG_* from tests/servers/postgres.sh): the engine session's Stream
// against a bare libpq single-row-mode loop over the same query, both without TLS.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <string>

#include "bench/bench_session.h"
#include "internal/driver/driver.h"
#include "internal/drivers/postgres/postgres.h"
#include "internal/platform/sql/postgres.h"

namespace {

using namespace tessary;
using namespace tessary::platform::sql;

// One million rows, checked against the bare loop's count and used for the item rate.
constexpr int kRows = 1'000'000;
// Both sides connect alike: without TLS.
constexpr const char* kSslMode = "disable";

using bench::Env;

PostgresOptions Server() {
  return {.host = Env("TESSARY_TEST_PG_HOST"),
          .port = std::atoi(Env("TESSARY_TEST_PG_PORT").c_str()),
          .user = Env("TESSARY_TEST_PG_USER"),
          .password = Env("TESSARY_TEST_PG_PASSWORD"),
          .database = Env("TESSARY_TEST_PG_DATABASE")};
}

// This adds two settings to Server()'s options: TLS turned off through kSslMode, and UTF8 as the
// client encoding.
PGconn* Connect() {
  PostgresOptions s = Server();
  std::string port = std::to_string(s.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "client_encoding",
                        nullptr};
  const char* values[] = {s.host.c_str(),     port.c_str(), s.user.c_str(), s.password.c_str(),
                          s.database.c_str(), kSslMode,     "UTF8",         nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    fprintf(stderr, "connect: %s\n", PQerrorMessage(conn));
    std::exit(1);
  }
  return conn;
}

// The table, made once for the whole run in a schema of its own, dropped at exit.
const std::string& Select() {
  static const std::string sql = [] {
    if (Env("TESSARY_TEST_PG_HOST").empty()) {
      fprintf(stderr, "start tests/servers/postgres.sh and export its variables\n");
      std::exit(1);
    }
    // The name is static so the captureless atexit lambda below can use it.
    static const std::string schema = "bench_" + std::to_string(getpid());
    PGconn* conn = Connect();
    // There is one row per x from 1 to kRows. b holds the md5 as 16 raw bytes, and n is NULL in
    // every row.
    const std::string fill = "CREATE SCHEMA " + schema + "; CREATE TABLE " + schema +
                             ".t(i int8, r float8, t text, b bytea, n text); INSERT INTO " +
                             schema +
                             ".t SELECT x, x * 0.5, 'customer-' || x, "
                             "decode(md5(x::text), 'hex'), NULL FROM generate_series(1, " +
                             std::to_string(kRows) + ") x";
    PGresult* res = PQexec(conn, fill.c_str());
    if (PQresultStatus(res) != PGRES_COMMAND_OK) {
      fprintf(stderr, "fill: %s\n", PQerrorMessage(conn));
      std::exit(1);
    }
    PQclear(res);
    PQfinish(conn);
    std::atexit([] {
      PGconn* c = Connect();
      PQclear(PQexec(c, ("DROP SCHEMA " + schema + " CASCADE").c_str()));
      PQfinish(c);
    });
    // The columns are named in a fixed order, which the bare loop and Touch both read by index 0
    // to 4.
    return "SELECT i, r, t, b, n FROM " + schema + ".t";
  }();
  return sql;
}

void BareSingleRow(benchmark::State& state) {
  const std::string& sql = Select();
  PGconn* conn = Connect();
  for (auto _ : state) {
    // PQsetSingleRowMode must follow the send, before any PQgetResult. With no parameters the
    // query still returns results as text.
    if (!PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) ||
        !PQsetSingleRowMode(conn)) {
      state.SkipWithError(PQerrorMessage(conn));
      break;
    }
    int64_t sum = 0, rows = 0;
    // Single-row mode yields one PGRES_SINGLE_TUPLE result per row, then a zero-row
    // PGRES_TUPLES_OK, then null. Draining to null leaves the connection ready for the next
    // iteration, even after an error.
    while (PGresult* res = PQgetResult(conn)) {
      if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) {
        for (int c = 0; c < 5; ++c) {
          // Each value adds its first byte plus its length, and a NULL adds 1, so every column is
          // read.
          sum += PQgetisnull(res, 0, c) ? 1 : PQgetvalue(res, 0, c)[0] + PQgetlength(res, 0, c);
        }
        ++rows;
      } else if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        state.SkipWithError(PQresultErrorMessage(res));
      }
      PQclear(res);
    }
    // Any row count other than kRows marks the run as failed.
    if (rows != kRows) state.SkipWithError("short read");
    benchmark::DoNotOptimize(sum);
  }
  PQfinish(conn);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// This reads every column the way the bare loop does: the int and float values, the first byte and
// size of the text and the bytea, and 1 for the NULL.
int64_t Touch(const ValueList& row) {
  return row[0].AsInt() + static_cast<int64_t>(row[1].AsFloat64()) + row[2].AsString()[0] +
         static_cast<int64_t>(row[2].AsString().size()) + row[3].AsString()[0] +
         static_cast<int64_t>(row[3].AsString().size()) + row[4].IsNull();
}

void Stream(benchmark::State& state) {
  const std::string& sql = Select();
  driver::Connection conn = bench::ServerConnection("postgres", "PG");
  // This uses the same sslmode as the bare Connect, so neither side pays for TLS.
  conn.ssl = kSslMode;
  auto session = drivers::postgres::Open(Context::Background(), conn);
  if (!session) {
    state.SkipWithError(session.error().Message().c_str());
    return;
  }
  bench::SessionStream(state, **session, sql, kRows, Touch);
}

BENCHMARK(BareSingleRow)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(Stream)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();

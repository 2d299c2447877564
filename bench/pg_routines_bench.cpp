// Listing 500 functions of one schema on the PostgreSQL test server (TESSARY_TEST_PG_* from
// tests/servers/postgres.sh): the engine session's Routines, on an open session and on a fresh one
// per listing, against `psql -Atc` running the same statement with the schema written in.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_session.h"
#include "internal/driver/driver.h"
#include "internal/drivers/postgres/postgres.h"

namespace {

using namespace tessary;

// Schema creates exactly this many functions, and List requires the listing to match.
constexpr int kFunctions = 500;

// The engine's listing statement, with the schema as a literal instead of $1.
constexpr const char* kListing =
    "SELECT p.oid::text, p.proname, CASE WHEN p.prokind='p' THEN 'procedure' ELSE 'function' "
    "END, pg_get_function_identity_arguments(p.oid), pg_get_functiondef(p.oid) FROM pg_proc p "
    "JOIN pg_namespace n ON n.oid=p.pronamespace WHERE n.nspname='%s' AND p.prokind IN "
    "('f','p','w') ORDER BY p.proname, p.oid";

using bench::Env;

// Keys and values are parallel null-terminated arrays. An expand_dbname of 0 takes dbname
// literally.
PGconn* Connect() {
  const std::string port = Env("TESSARY_TEST_PG_PORT"), host = Env("TESSARY_TEST_PG_HOST"),
                    user = Env("TESSARY_TEST_PG_USER"), pass = Env("TESSARY_TEST_PG_PASSWORD"),
                    db = Env("TESSARY_TEST_PG_DATABASE");
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {host.c_str(), port.c_str(), user.c_str(),
                          pass.c_str(), db.c_str(),   nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    fprintf(stderr, "connect: %s\n", PQerrorMessage(conn));
    std::exit(1);
  }
  return conn;
}

// The schema with its functions, made once for the whole run and dropped at exit.
const std::string& Schema() {
  static const std::string schema = [] {
    if (Env("TESSARY_TEST_PG_HOST").empty()) {
      fprintf(stderr, "start tests/servers/postgres.sh and export its variables\n");
      std::exit(1);
    }
    std::string name = "bench_routines_" + std::to_string(getpid());
    // The DO block creates f1 to f500. The %s marks belong to PostgreSQL's format(), not to C, and
    // each takes i. ''x'' is a quoted literal inside that format string, and $b$ quoting lets the
    // body sit inside the $$ block.
    std::string fill = "CREATE SCHEMA " + name + "; DO $$ BEGIN FOR i IN 1.." +
                       std::to_string(kFunctions) + " LOOP EXECUTE format('CREATE FUNCTION " +
                       name +
                       ".f%s(a integer, b text DEFAULT ''x'') RETURNS integer LANGUAGE plpgsql "
                       "AS $b$ BEGIN RETURN a + length(b) + %s; END $b$', i, i); END LOOP; END $$";
    PGconn* conn = Connect();
    PGresult* res = PQexec(conn, fill.c_str());
    // One PQexec runs both statements, and any error ends the run.
    if (PQresultStatus(res) != PGRES_COMMAND_OK) {
      fprintf(stderr, "fill: %s\n", PQerrorMessage(conn));
      std::exit(1);
    }
    PQclear(res);
    PQfinish(conn);
    // atexit needs a lambda with no captures, so the name is kept in a static the lambda can
    // reach.
    static std::string dropped = name;
    std::atexit([] {
      PGconn* c = Connect();
      PQclear(PQexec(c, ("DROP SCHEMA " + dropped + " CASCADE").c_str()));
      PQfinish(c);
    });
    return name;
  }();
  return schema;
}

driver::Connection Conn() { return bench::ServerConnection("postgres", "PG"); }

bool List(benchmark::State& state, driver::Session& session) {
  driver::Request req;
  req.id = "bench";
  req.schema = Schema();
  // A session that is not a RoutineLister throws std::bad_cast here.
  auto list = dynamic_cast<driver::RoutineLister&>(session).Routines(Context::Background(), req);
  if (!list) {
    state.SkipWithError(list.error().Message().c_str());
    return false;
  }
  // Only functions of this one schema are listed, so the size must equal kFunctions.
  if (list->size() != kFunctions) {
    state.SkipWithError("short listing");
    return false;
  }
  // Reading the last definition's size keeps the listing from being discarded.
  benchmark::DoNotOptimize(list->back().definition.size());
  return true;
}

void Psql(benchmark::State& state) {
  char statement[1024];
  // The schema goes into kListing's %s. The listing uses only single quotes, so it can sit inside
  // the command's double quotes.
  std::snprintf(statement, sizeof statement, kListing, Schema().c_str());
  // psql reads the password from PGPASSWORD. Setting it in this process passes it to every child
  // that popen starts.
  setenv("PGPASSWORD", Env("TESSARY_TEST_PG_PASSWORD").c_str(), 1);
  // -X skips psql's startup file, and -At prints unaligned tuples with no headers.
  const std::string command = "psql -X -At -h " + Env("TESSARY_TEST_PG_HOST") + " -p " +
                              Env("TESSARY_TEST_PG_PORT") + " -U " + Env("TESSARY_TEST_PG_USER") +
                              " -d " + Env("TESSARY_TEST_PG_DATABASE") + " -c \"" + statement +
                              "\"";
  for (auto _ : state) {
    FILE* out = popen(command.c_str(), "r");
    char buf[65536];
    size_t bytes = 0;
    while (size_t n = fread(buf, 1, sizeof buf, out)) bytes += n;
    // A nonzero exit status or empty output marks the run failed.
    if (pclose(out) != 0 || bytes == 0) state.SkipWithError("psql failed");
    benchmark::DoNotOptimize(bytes);
  }
}

void OpenSession(benchmark::State& state) {
  // The schema is created here, before the timed loop, so its creation is not measured.
  Schema();
  auto session = drivers::postgres::Open(Context::Background(), Conn());
  if (!session) {
    state.SkipWithError(session.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    if (!List(state, **session)) break;
  }
  (void)(*session)->Close(Context::Background());
}

// Connecting included, as psql connects for every run.
void FreshSession(benchmark::State& state) {
  Schema();
  for (auto _ : state) {
    auto session = drivers::postgres::Open(Context::Background(), Conn());
    if (!session) {
      state.SkipWithError(session.error().Message().c_str());
      break;
    }
    // The session is closed before ok is acted on, so it is closed on failure too.
    bool ok = List(state, **session);
    (void)(*session)->Close(Context::Background());
    if (!ok) break;
  }
}

BENCHMARK(Psql)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(OpenSession)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(FreshSession)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();

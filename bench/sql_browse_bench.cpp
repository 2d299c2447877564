// One 1000-row browse page of a 100,000-row table with a filter and its count, per SQL engine:
// the engine session's Query against the same two statements run bare on the same table.
// SQLite works on a file made for the run; MySQL on the MariaDB test server
// (TESSARY_TEST_MYSQL_* from tests/servers/mariadb.sh) and PostgreSQL on its test server
// (TESSARY_TEST_PG_* from tests/servers/postgres.sh); their rows are skipped without them. The
// session's page also reads the table's columns from the catalog, which the bare side does not.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_session.h"
#include "bench/mysql_server.h"
#include "internal/driver/driver.h"
#include "internal/drivers/mysql/mysql.h"
#include "internal/drivers/postgres/postgres.h"
#include "internal/drivers/sqlbase/dialects.h"
#include "internal/drivers/sqlite/sqlite.h"

namespace {

using namespace tessary;
using bench::Env;
using bench::MysqlConnect;
using bench::MysqlRun;

using bench::kBrowseRows;
using bench::kPage;
using bench::kPageSize;
using bench::SessionBrowse;

// SQLite: the database file, made once for the whole run.
const std::string& File() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "browsebench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    std::string file = dir + "/rows.db";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    const std::string fill =
        "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, city TEXT);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(kBrowseRows) +
        ") INSERT INTO people SELECT x, 'person-' || x, x % 4, 'city-' || (x % 97) FROM c;";
    if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(File()).parent_path()); });
    return file;
  }();
  return path;
}

// The browse page's two statements, as the session writes them.
constexpr const char* kSqliteCount = "SELECT COUNT(*) FROM \"main\".\"people\" WHERE \"grp\" = ?";
constexpr const char* kSqlitePage =
    "SELECT * FROM \"main\".\"people\" WHERE \"grp\" = ? ORDER BY \"id\" LIMIT ? OFFSET ?";

void SqliteBare(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(File().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, kSqliteCount, -1, &count, nullptr);
    sqlite3_bind_text(count, 1, "1", 1, SQLITE_TRANSIENT);
    int64_t total = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
    sqlite3_finalize(count);

    sqlite3_stmt* page = nullptr;
    sqlite3_prepare_v2(db, kSqlitePage, -1, &page, nullptr);
    sqlite3_bind_text(page, 1, "1", 1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(page, 2, kPageSize + 1);
    sqlite3_bind_int64(page, 3, kPage * kPageSize);
    int64_t sum = 0, rows = 0;
    while (sqlite3_step(page) == SQLITE_ROW) {
      sum += sqlite3_column_int64(page, 0) + sqlite3_column_bytes(page, 1) +
             sqlite3_column_int64(page, 2) + sqlite3_column_bytes(page, 3);
      ++rows;
    }
    sqlite3_finalize(page);
    if (total != kBrowseRows / 4 || rows != kPageSize + 1) state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_close(db);
}

void SqliteSession(benchmark::State& state) {
  driver::Connection conn;
  conn.driver = "sqlite";
  conn.database = File();
  auto s = drivers::sqlite::Open(Context::Background(), conn);
  if (!s) std::abort();
  SessionBrowse(state, **s, "main");
}

// MySQL: the table in a database of its own on the test server, made once and dropped at exit.
const std::string& MysqlDatabase() {
  static const std::string name = "browse_" + std::to_string(getpid());
  return name;
}

// False (the benchmark skipped) when no test server was started.
bool MysqlFill(benchmark::State& state) {
  if (Env("TESSARY_TEST_MYSQL_HOST").empty()) {
    state.SkipWithError("start tests/servers/mariadb.sh and export its variables");
    return false;
  }
  static const bool done = [] {
    MYSQL* m = MysqlConnect();
    MysqlRun(m, "CREATE DATABASE " + MysqlDatabase());
    MysqlRun(m, "USE " + MysqlDatabase());
    MysqlRun(m,
             "CREATE TABLE people (id INT PRIMARY KEY, name VARCHAR(40), grp INT, city "
             "VARCHAR(40))");
    MysqlRun(m,
             "INSERT INTO people SELECT seq, CONCAT('person-', seq), seq % 4, CONCAT('city-', "
             "seq % 97) FROM seq_1_to_" +
                 std::to_string(kBrowseRows));
    mysql_close(m);
    std::atexit([] {
      MYSQL* c = MysqlConnect();
      MysqlRun(c, "DROP DATABASE " + MysqlDatabase());
      mysql_close(c);
    });
    return true;
  }();
  return done;
}

// The browse page's two statements as the session writes them, prepared with the filter bound.
void MysqlBare(benchmark::State& state) {
  if (!MysqlFill(state)) return;
  MYSQL* m = MysqlConnect(MysqlDatabase().c_str());
  const std::string table = "`" + MysqlDatabase() + "`.`people`";
  const std::string count_sql = "SELECT COUNT(*) FROM " + table + " WHERE `grp` = ?";
  const std::string page_sql = "SELECT * FROM " + table + " WHERE `grp` = ? ORDER BY `id` LIMIT " +
                               std::to_string(kPageSize + 1) + " OFFSET " +
                               std::to_string(kPage * kPageSize);
  auto run = [&](const std::string& sql) {
    MYSQL_STMT* stmt = mysql_stmt_init(m);
    mysql_stmt_prepare(stmt, sql.data(), sql.size());
    char group[] = "1";
    unsigned long group_len = 1;
    MYSQL_BIND param{};
    param.buffer_type = MYSQL_TYPE_STRING;
    param.buffer = group;
    param.buffer_length = 1;
    param.length = &group_len;
    mysql_stmt_bind_param(stmt, &param);
    mysql_stmt_execute(stmt);
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    unsigned n = mysql_num_fields(meta);
    mysql_free_result(meta);
    std::vector<MYSQL_BIND> out(n);
    std::vector<std::string> bufs(n, std::string(64, '\0'));
    std::vector<unsigned long> lens(n);
    for (unsigned i = 0; i < n; ++i) {
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = bufs[i].data();
      out[i].buffer_length = 64;
      out[i].length = &lens[i];
    }
    mysql_stmt_bind_result(stmt, out.data());
    int64_t rows = 0, sum = 0;
    while (mysql_stmt_fetch(stmt) == 0) {
      for (unsigned i = 0; i < n; ++i) sum += lens[i];
      ++rows;
    }
    mysql_stmt_close(stmt);
    benchmark::DoNotOptimize(sum);
    return rows;
  };
  for (auto _ : state) {
    int64_t counted = run(count_sql);
    int64_t rows = run(page_sql);
    if (counted != 1 || rows != kPageSize + 1) state.SkipWithError("wrong page");
  }
  mysql_close(m);
}

void MysqlSession(benchmark::State& state) {
  if (!MysqlFill(state)) return;
  const driver::Connection conn = bench::MysqlConnection(MysqlDatabase());
  auto s = drivers::mysql::Open(Context::Background(), conn);
  if (!s) std::abort();
  SessionBrowse(state, **s, MysqlDatabase());
}

// PostgreSQL: the table in a schema of its own on the test server, made once and dropped at exit.
const std::string& PgSchema() {
  static const std::string name = "browse_" + std::to_string(getpid());
  return name;
}

PGconn* PgConnect() {
  const std::string port = Env("TESSARY_TEST_PG_PORT");
  const std::string host = Env("TESSARY_TEST_PG_HOST"), user = Env("TESSARY_TEST_PG_USER"),
                    password = Env("TESSARY_TEST_PG_PASSWORD"),
                    database = Env("TESSARY_TEST_PG_DATABASE");
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "client_encoding",
                        nullptr};
  const char* values[] = {host.c_str(),     port.c_str(), user.c_str(), password.c_str(),
                          database.c_str(), "disable",    "UTF8",       nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  if (PQstatus(c) != CONNECTION_OK) {
    fprintf(stderr, "connect: %s\n", PQerrorMessage(c));
    std::exit(1);
  }
  return c;
}

void PgRun(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    fprintf(stderr, "%s: %s\n", sql.c_str(), PQerrorMessage(c));
    std::exit(1);
  }
  PQclear(r);
}

// False (the benchmark skipped) when no test server was started.
bool PgFill(benchmark::State& state) {
  if (Env("TESSARY_TEST_PG_HOST").empty()) {
    state.SkipWithError("start tests/servers/postgres.sh and export its variables");
    return false;
  }
  static const bool done = [] {
    PGconn* c = PgConnect();
    PgRun(c, "CREATE SCHEMA " + PgSchema());
    PgRun(c, "CREATE TABLE " + PgSchema() +
                 ".people (id int PRIMARY KEY, name text, grp int, city text)");
    PgRun(c, "INSERT INTO " + PgSchema() +
                 ".people SELECT i, 'person-' || i, i % 4, 'city-' || (i % 97) FROM "
                 "generate_series(1, " +
                 std::to_string(kBrowseRows) + ") i");
    PgRun(c, "ANALYZE " + PgSchema() + ".people");
    PQfinish(c);
    std::atexit([] {
      PGconn* d = PgConnect();
      PgRun(d, "DROP SCHEMA " + PgSchema() + " CASCADE");
      PQfinish(d);
    });
    return true;
  }();
  return done;
}

// The browse page's two statements as the session writes them, the filter bound as text.
void PgBare(benchmark::State& state) {
  if (!PgFill(state)) return;
  PGconn* c = PgConnect();
  const std::string table = "\"" + PgSchema() + "\".\"people\"";
  const std::string count_sql = "SELECT COUNT(*) FROM " + table + " WHERE \"grp\" = $1";
  const std::string page_sql =
      "SELECT * FROM " + table + " WHERE \"grp\" = $1 ORDER BY \"id\" LIMIT " +
      std::to_string(kPageSize + 1) + " OFFSET " + std::to_string(kPage * kPageSize);
  const char* group[] = {"1"};
  for (auto _ : state) {
    PGresult* count = PQexecParams(c, count_sql.c_str(), 1, nullptr, group, nullptr, nullptr, 0);
    const int64_t total = PQntuples(count) == 1 ? std::atoll(PQgetvalue(count, 0, 0)) : -1;
    PQclear(count);
    PGresult* page = PQexecParams(c, page_sql.c_str(), 1, nullptr, group, nullptr, nullptr, 0);
    int64_t sum = 0;
    const int rows = PQntuples(page);
    for (int r = 0; r < rows; ++r) {
      for (int f = 0; f < PQnfields(page); ++f) sum += PQgetlength(page, r, f);
    }
    PQclear(page);
    if (total != kBrowseRows / 4 || rows != kPageSize + 1) state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(sum);
  }
  PQfinish(c);
}

// The engine's session on the test server, without TLS as the bare side.
std::shared_ptr<driver::Session> PgOpen() {
  driver::Connection conn = bench::ServerConnection("postgres", "PG");
  conn.ssl = "disable";
  auto s = drivers::postgres::Open(Context::Background(), conn);
  if (!s) std::abort();
  return *s;
}

void PgSession(benchmark::State& state) {
  if (!PgFill(state)) return;
  auto s = PgOpen();
  SessionBrowse(state, *s, PgSchema());
}

// The column lookup alone, as each page makes it.
void PgColumns(benchmark::State& state) {
  if (!PgFill(state)) return;
  auto s = PgOpen();
  driver::Request req;
  req.schema = PgSchema();
  req.table = "people";
  for (auto _ : state) {
    auto cols = s->Columns(Context::Background(), req);
    if (!cols || cols->size() != 4) state.SkipWithError("wrong columns");
  }
  (void)s->Close(Context::Background());
}

// The same column statement run through the session's pool, planned by the server on every run
// (Query) or kept prepared on the pooled connection (QueryPrepared, as the catalog runs it).
void PgColumnStatement(benchmark::State& state, bool kept) {
  if (!PgFill(state)) return;
  auto s = PgOpen();
  auto* db = dynamic_cast<driver::SQLDBProvider&>(*s).SQLDB();
  const std::string_view text = sqlbase::RulesOf("postgres").catalog.columns.text;
  const ValueList args = {Value::Text(PgSchema()), Value::Text("people")};
  for (auto _ : state) {
    auto rows = kept ? db->QueryPrepared(Context::Background(), text, args)
                     : db->Query(Context::Background(), text, args);
    if (!rows) {
      state.SkipWithError(rows.error().Message().c_str());
      break;
    }
    ValueList row;
    int n = 0;
    while (rows->Next(row).value_or(false)) ++n;
    if (n != 4) state.SkipWithError("wrong columns");
  }
  (void)s->Close(Context::Background());
}
void PgColumnsPlannedEachTime(benchmark::State& state) { PgColumnStatement(state, false); }
void PgColumnsKept(benchmark::State& state) { PgColumnStatement(state, true); }

BENCHMARK(SqliteBare)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(SqliteSession)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(MysqlBare)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(MysqlSession)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(PgBare)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(PgSession)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(PgColumns)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(PgColumnsPlannedEachTime)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(PgColumnsKept)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();

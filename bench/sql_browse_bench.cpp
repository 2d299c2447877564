// One 1000-row browse page of a 100,000-row table with a filter and its count, per SQL engine:
// the engine session's Query against the same two statements run bare on the same table.
// SQLite works on a file made for the run; MySQL on the MariaDB test server
// (TESSARY_TEST_MYSQL_* from tests/servers/mariadb.sh; its rows are skipped without it).
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/mysql_server.h"
#include "internal/driver/driver.h"
#include "internal/drivers/mysql/mysql.h"
#include "internal/drivers/sqlite/sqlite.h"

namespace {

using namespace tessary;
using bench::Env;
using bench::MysqlConnect;
using bench::MysqlRun;

constexpr int kBrowseRows = 100'000;
constexpr int kPage = 5;
constexpr int kPageSize = 1000;

// The page of the filtered table through the session, checked against the expected count.
void SessionBrowse(benchmark::State& state, driver::Session& session, const std::string& schema) {
  driver::Request req;
  req.id = "bench";
  req.schema = schema;
  req.table = "people";
  req.page = kPage;
  req.page_size = kPageSize;
  req.filters = {{"grp", "=", "1"}};
  for (auto _ : state) {
    auto r = session.Query(Context::Background(), req);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    if (r->total != kBrowseRows / 4 || r->rows.size() != kPageSize || !r->has_more) {
      state.SkipWithError("wrong page");
    }
    benchmark::DoNotOptimize(r->rows.data());
  }
  (void)session.Close(Context::Background());
}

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

BENCHMARK(SqliteBare)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(SqliteSession)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(MysqlBare)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(MysqlSession)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();

// The MySQL engine against the MariaDB test server (TESSARY_TEST_MYSQL_* from
// tests/servers/mariadb.sh), side by side with bare baselines on the same server and tables:
// - streaming 1,000,000 rows of ten columns: the engine session's Stream against a bare
//   libmariadb fetch loop and against the command-line client (--quick -B -N) writing to
//   /dev/null;
// - one 1000-row browse page of a 100,000-row table with a filter and its count: the session's
//   Query against the same two statements run bare.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/bench_rows.h"
#include "internal/driver/driver.h"
#include "internal/drivers/mysql/mysql.h"

namespace {

using namespace tessary;

constexpr int kRows = 1'000'000;
constexpr int kBrowseRows = 100'000;
constexpr int kPage = 5;
constexpr int kPageSize = 1000;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const std::string& Database() {
  static const std::string name = "bench_" + std::to_string(getpid());
  return name;
}

MYSQL* Connect(const char* database = nullptr) {
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, Env("TESSARY_TEST_MYSQL_HOST").c_str(),
                          Env("TESSARY_TEST_MYSQL_USER").c_str(),
                          Env("TESSARY_TEST_MYSQL_PASSWORD").c_str(), database,
                          static_cast<unsigned>(std::atoi(Env("TESSARY_TEST_MYSQL_PORT").c_str())),
                          nullptr, CLIENT_FOUND_ROWS)) {
    fprintf(stderr, "connect: %s\n", mysql_error(m));
    std::exit(1);
  }
  return m;
}

void Run(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size())) {
    fprintf(stderr, "%s: %s\n", sql.c_str(), mysql_error(m));
    std::exit(1);
  }
}

// The tables, made once for the whole run in a database of their own, dropped at exit.
void Fill() {
  static const bool done = [] {
    if (Env("TESSARY_TEST_MYSQL_HOST").empty()) {
      fprintf(stderr, "start tests/servers/mariadb.sh and export its variables\n");
      std::exit(1);
    }
    MYSQL* m = Connect();
    Run(m, "CREATE DATABASE " + Database());
    Run(m, "USE " + Database());
    Run(m,
        "CREATE TABLE t (id BIGINT PRIMARY KEY, a INT, b DOUBLE, c DECIMAL(12,2), d VARCHAR(40), "
        "e VARCHAR(40), f DATETIME, g DATE, h BIGINT, i TEXT)");
    Run(m,
        "INSERT INTO t SELECT seq, seq % 1000, seq * 0.5, seq / 100, CONCAT('customer-', seq), "
        "MD5(seq), '2024-01-31 12:30:00' + INTERVAL seq SECOND, '2024-01-31' + INTERVAL seq % "
        "3650 DAY, seq * 7, IF(seq % 10 = 0, NULL, 'note') FROM seq_1_to_" +
            std::to_string(kRows));
    Run(m, "CREATE TABLE people (id INT PRIMARY KEY, name VARCHAR(40), grp INT, city VARCHAR(40))");
    Run(m,
        "INSERT INTO people SELECT seq, CONCAT('person-', seq), seq % 4, CONCAT('city-', seq % "
        "97) FROM seq_1_to_" +
            std::to_string(kBrowseRows));
    mysql_close(m);
    std::atexit([] {
      MYSQL* c = Connect();
      Run(c, "DROP DATABASE " + Database());
      mysql_close(c);
    });
    return true;
  }();
  (void)done;
}

std::string SelectAll() { return "SELECT * FROM " + Database() + ".t"; }

void BareFetch(benchmark::State& state) {
  Fill();
  MYSQL* m = Connect();
  const std::string sql = SelectAll();
  for (auto _ : state) {
    Run(m, sql);
    MYSQL_RES* res = mysql_use_result(m);
    int64_t sum = 0, rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      for (int c = 0; c < 10; ++c) sum += row[c] ? row[c][0] + len[c] : 1;
      ++rows;
    }
    mysql_free_result(res);
    if (rows != kRows) state.SkipWithError("short read");
    benchmark::DoNotOptimize(sum);
  }
  mysql_close(m);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void CommandLineClient(benchmark::State& state) {
  Fill();
  const std::string command =
      "MYSQL_PWD='" + Env("TESSARY_TEST_MYSQL_PASSWORD") +
      "' mariadb --no-defaults --protocol=tcp -h " + Env("TESSARY_TEST_MYSQL_HOST") + " -P " +
      Env("TESSARY_TEST_MYSQL_PORT") + " -u " + Env("TESSARY_TEST_MYSQL_USER") +
      " --quick -B -N -e '" + SelectAll() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("the client failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

std::shared_ptr<driver::Session> OpenSession() {
  driver::Connection conn;
  conn.id = "bench";
  conn.driver = "mysql";
  conn.host = Env("TESSARY_TEST_MYSQL_HOST");
  conn.port = std::atoi(Env("TESSARY_TEST_MYSQL_PORT").c_str());
  conn.username = Env("TESSARY_TEST_MYSQL_USER");
  conn.password = Env("TESSARY_TEST_MYSQL_PASSWORD");
  conn.database = Database();
  auto s = drivers::mysql::Open(Context::Background(), conn);
  if (!s) std::abort();
  return *s;
}

void Stream(benchmark::State& state) {
  Fill();
  auto session = OpenSession();
  driver::Request req;
  req.id = "bench";
  req.sql = SelectAll();
  req.page_size = 1000;
  for (auto _ : state) {
    int64_t sum = 0, count = 0;
    auto st = session->Stream(Context::Background(), req,
                              [&](const std::vector<driver::Column>&, const Row& row) {
                                if (row) {
                                  sum += bench::Touch(*row);
                                  ++count;
                                }
                                return Status();
                              });
    if (!st) state.SkipWithError(st.error().Message().c_str());
    if (count != kRows) state.SkipWithError("short read");
    benchmark::DoNotOptimize(sum);
  }
  (void)session->Close(Context::Background());
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The browse page's two statements as the session writes them, prepared with the filter bound.
void BareBrowse(benchmark::State& state) {
  Fill();
  MYSQL* m = Connect(Database().c_str());
  const std::string table = "`" + Database() + "`.`people`";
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

void SessionBrowse(benchmark::State& state) {
  Fill();
  auto session = OpenSession();
  driver::Request req;
  req.id = "bench";
  req.schema = Database();
  req.table = "people";
  req.page = kPage;
  req.page_size = kPageSize;
  req.filters = {{"grp", "=", "1"}};
  for (auto _ : state) {
    auto r = session->Query(Context::Background(), req);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    if (r->total != kBrowseRows / 4 || r->rows.size() != kPageSize || !r->has_more) {
      state.SkipWithError("wrong page");
    }
    benchmark::DoNotOptimize(r->rows.data());
  }
  (void)session->Close(Context::Background());
}

BENCHMARK(BareFetch)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(CommandLineClient)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(Stream)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BareBrowse)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(SessionBrowse)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();

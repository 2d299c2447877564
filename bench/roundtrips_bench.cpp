// Round trips of each read over a slow link: a relay that holds every chunk kDelay each way sits
// in front of each test server, and every read runs both through it and directly. Per engine and
// read kind it prints the program's read (the engine session, as the workspace service calls it)
// beside the engine's bare library doing the same read: the median of kCalls warm calls relayed
// less the median direct, in link round trips, and the flights the relay counted for one call
// (with the connections it accepted for it).
//
// An engine adds its rows to kEngines: its name, whether its test server's variables are set,
// the port the relay goes in front of, and the reads of both sides against a port. Servers:
// tests/servers/*.sh (TESSARY_TEST_PG_*, TESSARY_TEST_SSH_*, TESSARY_TEST_MYSQL_*,
// TESSARY_TEST_CLICKHOUSE_*, TESSARY_TEST_REDIS_*).
#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_session.h"
#include "internal/database/internal.h"
#include "internal/database/tunnel.h"
#include "internal/drivers/clickhouse/clickhouse.h"
#include "internal/drivers/mysql/mysql.h"
#include "internal/drivers/postgres/postgres.h"
#include "internal/drivers/redis/session.h"
#include "internal/platform/net/flight_relay_testing.h"

namespace {

using namespace tessary;
using platform::net::testing::FlightRelay;
using Clock = std::chrono::steady_clock;

// The relay holds every chunk this long in each direction, so one link round trip adds 2 × 10 = 20
// ms; Side::RoundTrips divides by that.
constexpr auto kDelay = std::chrono::milliseconds(10);
// Odd, so the median is a single sample: index 7 / 2 = 3 of the sorted timings.
constexpr int kCalls = 7;
// Untimed calls before the timed ones, so first-use costs are kept out of the median.
constexpr int kWarm = 2;
constexpr char kSchema[] = "roundtrips_bench";
constexpr char kTable[] = "items";

// One read kind: one call of each side, false (after printing why) when it failed.
struct Read {
  // The label printed for the row in Run's table.
  std::string kind;
  std::function<bool()> program;
  std::function<bool()> baseline;
};

// Both sides' reads against one port, with what they hold open.
struct Reads {
  // Run pairs entry i of the direct Reads with entry i of the relayed Reads, so both must come
  // from the same open function in the same order.
  std::vector<Read> reads;
  // Type-erased owner of whatever the read closures point at (sessions, connections, tunnels); it
  // is released only when the Reads is destroyed.
  std::shared_ptr<void> held;
};

struct Engine {
  // Printed as the row group's name.
  std::string name;
  std::string baseline;  // the bare library or client that the baseline column runs
  // False makes Run print a skip line instead of opening anything.
  std::function<bool()> available;
  std::function<int()> server_port;  // the relay goes in front of it
  // Called twice by Run: once with the server's own port and once with the relay's, giving two
  // independent sets of reads.
  std::function<Reads(int port)> open;
};

// Prints the failure and always returns false, so callers can write it as the failing branch of a
// boolean expression.
bool Report(const char* what, const Error& err) {
  fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  return false;
}

// What the baseline runs for each read kind, in the order of SessionReads.
struct BaselineTexts {
  // CommonTexts fills only the fields both SQL engines share; columns, indexes and table_info are
  // set per engine after it returns.
  std::string sql_text, browse_100, browse_1000, columns, tables, indexes, schemas, table_info;
};

// A browse page of page_size rows of table: its count and its rows (one more, to see if more
// follow).
std::string BrowseText(const std::string& table, int page_size) {
  // Two statements sent as one text; with page_size 100 the second reads LIMIT 101, one row beyond
  // the page.
  return "SELECT count(*) FROM " + table + "; SELECT * FROM " + table + " ORDER BY id LIMIT " +
         std::to_string(page_size + 1) + " OFFSET 0";
}

// The texts of the reads that both engines' bare clients write alike, on table.
BaselineTexts CommonTexts(const std::string& table) {
  // Designated initializers must follow the declaration order of BaselineTexts, so fields can be
  // skipped here but not reordered.
  return {.sql_text = "SELECT 1",
          .browse_100 = BrowseText(table, 100),
          .browse_1000 = BrowseText(table, 1000),
          .tables = std::string("SELECT table_name, table_type FROM information_schema.tables "
                                "WHERE table_schema='") +
                    kSchema + "'",
          .schemas = "SELECT schema_name FROM information_schema.schemata"};
}

// An empty sql means a browse of kTable; any other sql clears the table, so the session runs the
// text instead.
driver::Request BenchRequest(std::string sql, int64_t page_size = 100) {
  driver::Request r;
  r.id = "bench";
  r.schema = kSchema;
  r.table = sql.empty() ? kTable : "";
  r.sql = std::move(sql);
  r.page_size = page_size;
  return r;
}

// Each read kind of the session (opened on conn by open) beside run doing its text; held is
// kept open with them.
Reads SessionReads(const std::function<Result<std::shared_ptr<driver::Session>>(
                       const Context&, const driver::Connection&)>& open,
                   const driver::Connection& conn,
                   const std::function<bool(const std::string&)>& run, const BaselineTexts& texts,
                   std::shared_ptr<void> held) {
  // Any open failure ends the process, since every row of the engine would fail anyway.
  auto opened = open(Context::Background(), conn);
  if (!opened) {
    Report("open", opened.error());
    std::exit(1);
  }
  std::shared_ptr<driver::Session> session = *opened;
  // Turns a Result into a bool, printing the error when there is one.
  auto ok = [](const auto& r) { return r ? true : Report("read", r.error()); };
  const Context bg = Context::Background();
  // Makes a baseline closure that runs one fixed text through run.
  auto lib = [run](std::string text) { return [run, text] { return run(text); }; };

  Reads out;
  // Keeps the session alive through an aliasing shared_ptr<void> together with the caller's held
  // objects; the read closures below capture only raw pointers, so they are valid only while
  // out.held lives.
  out.held = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
      std::shared_ptr<void>(session, session.get()), std::move(held));
  driver::Session* s = session.get();
  // The indexes read calls Indexes through this cast rather than through driver::Session.
  auto* indexer = dynamic_cast<driver::Indexer*>(s);
  // This order is the one BaselineTexts lists and the one Run prints rows in.
  out.reads = {
      {"SQL text", [=] { return ok(s->Query(bg, BenchRequest("SELECT 1"))); }, lib(texts.sql_text)},
      {"browse page of 100", [=] { return ok(s->Query(bg, BenchRequest(""))); },
       lib(texts.browse_100)},
      {"browse page of 1000", [=] { return ok(s->Query(bg, BenchRequest("", 1000))); },
       lib(texts.browse_1000)},
      {"columns", [=] { return ok(s->Columns(bg, BenchRequest(""))); }, lib(texts.columns)},
      {"tables", [=] { return ok(s->Tables(bg, BenchRequest(""))); }, lib(texts.tables)},
      {"indexes", [=] { return ok(indexer->Indexes(bg, BenchRequest(""))); }, lib(texts.indexes)},
      {"schemas", [=] { return ok(s->Schemas(bg)); }, lib(texts.schemas)},
      {"tableInfo", [=] { return ok(s->TableInfo(bg, BenchRequest(""))); }, lib(texts.table_info)},
      {"executed SQL",
       [=] {
         // Same text as the SQL text read but executed, so the two rows compare the session's two
         // query paths against one baseline text.
         driver::Request r = BenchRequest("SELECT 1");
         r.execute = true;
         return ok(s->Query(bg, r));
       },
       lib(texts.sql_text)},
  };
  return out;
}

// ---- PostgreSQL

driver::Connection PgAt(int port) {
  // Reads the test server's settings from the PG variables; the port is then replaced so the same
  // settings reach the relay or a tunnel.
  driver::Connection c = bench::ServerConnection("postgres", "PG");
  c.port = port;
  return c;
}

PGconn* PgConnect(const driver::Connection& c) {
  const std::string port = std::to_string(c.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {
      c.host.c_str(), port.c_str(), c.username.c_str(), c.password.c_str(), c.database.c_str(),
      "disable",      nullptr};
  // With expand_dbname 0 the dbname value is taken as a plain name, not parsed as a connection
  // string.
  PGconn* pg = PQconnectdbParams(keys, values, 0);
  if (PQstatus(pg) != CONNECTION_OK) {
    fprintf(stderr, "connect: %s\n", PQerrorMessage(pg));
    std::exit(1);
  }
  return pg;
}

// Runs text (one or more statements, one round trip) and reads every result.
bool PgRun(PGconn* pg, const std::string& text) {
  // PQsendQuery sends all statements in one message; the loop must drain PQgetResult to its null
  // result before the connection takes another query, so it keeps reading even after a failed
  // result while ok stays false.
  bool ok = PQsendQuery(pg, text.c_str()) == 1;
  while (PGresult* r = PQgetResult(pg)) {
    const ExecStatusType st = PQresultStatus(r);
    ok = ok && (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK);
    PQclear(r);
  }
  if (!ok) fprintf(stderr, "%s: %s\n", text.c_str(), PQerrorMessage(pg));
  return ok;
}

// Builds the table every PostgreSQL read targets, directly on the server port: items with 2000
// rows, an index on name and a foreign key to parent, so the columns, indexes and tableInfo reads
// have something to return.
void PgPrepareTable() {
  PGconn* pg = PgConnect(PgAt(std::atoi(bench::Env("TESSARY_TEST_PG_PORT").c_str())));
  const std::string s = kSchema;
  if (!PgRun(pg, "DROP SCHEMA IF EXISTS " + s + " CASCADE; CREATE SCHEMA " + s + "; CREATE TABLE " +
                     s + ".parent(id int PRIMARY KEY); CREATE TABLE " + s +
                     ".items(id int PRIMARY KEY, name text, parent int REFERENCES " + s +
                     ".parent(id)); CREATE INDEX items_name ON " + s +
                     ".items(name); INSERT INTO " + s + ".parent VALUES (1); INSERT INTO " + s +
                     ".items SELECT n, 'item ' || n, 1 FROM generate_series(1, 2000) n")) {
    std::exit(1);
  }
  PQfinish(pg);
}

// The program's reads and libpq's, on a session and a connection to the server (or tunnel) at
// the connection's address.
Reads PgReads(const driver::Connection& conn, std::shared_ptr<void> tunnel) {
  // PQfinish runs when the last owner lets go, which is when the Reads' held pair is released.
  std::shared_ptr<PGconn> pg(PgConnect(conn), PQfinish);
  const std::string table = std::string(kSchema) + "." + kTable;
  const std::string where_table =
      std::string(" table_schema='") + kSchema + "' AND table_name='" + kTable + "'";
  // Used only as the third statement of table_info; the indexes read uses its own text with
  // indexname added.
  const std::string indexes = std::string("SELECT indexdef FROM pg_indexes WHERE schemaname='") +
                              kSchema + "' AND tablename='" + kTable + "'";
  BaselineTexts texts = CommonTexts(table);
  texts.columns =
      "SELECT column_name, data_type, is_nullable, column_default FROM "
      "information_schema.columns WHERE" +
      where_table + " ORDER BY ordinal_position";
  texts.indexes = std::string("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname='") +
                  kSchema + "' AND tablename='" + kTable + "'";
  // Three statements in one text, so libpq pays one round trip for columns, constraints and
  // indexes.
  texts.table_info =
      "SELECT column_name, data_type FROM information_schema.columns WHERE" + where_table +
      "; SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid='" + table +
      "'::regclass; " + indexes;
  return SessionReads(
      drivers::postgres::Open, conn,
      [pg](const std::string& text) { return PgRun(pg.get(), text); }, texts,
      std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(pg, tunnel));
}

// The tunnel of the test sshd at port to the PostgreSQL test server, key authentication.
std::shared_ptr<database::TunnelOpened> PgTunnel(int ssh_port) {
  // The tunnel's far end is the PostgreSQL test server itself, while the SSH side goes to
  // ssh_port, which may be the relay.
  driver::Connection target = PgAt(std::atoi(bench::Env("TESSARY_TEST_PG_PORT").c_str()));
  driver::SSHOptions o{.enabled = true,
                       .host = bench::Env("TESSARY_TEST_SSH_HOST"),
                       .port = ssh_port,
                       .username = bench::Env("TESSARY_TEST_SSH_USER"),
                       .auth = "key",
                       .key_path = bench::Env("TESSARY_TEST_SSH_KEY")};
  // The host key is fetched first and set on the options before StartTunnel is called.
  auto fingerprint = database::SSHFingerprint(Context::Background(), o);
  if (!fingerprint) {
    Report("fingerprint", fingerprint.error());
    std::exit(1);
  }
  o.fingerprint = *fingerprint;
  target.ssh = o;
  auto opened = database::StartTunnel(Context::Background(), target);
  if (!opened) {
    Report("tunnel", opened.error());
    std::exit(1);
  }
  // The returned object carries the tunnel and the connection (its conn) that PgReads then uses.
  return std::make_shared<database::TunnelOpened>(std::move(*opened));
}

// ---- MariaDB

driver::Connection MysqlAt(int port, const std::string& database) {
  // As PgAt, with the database chosen by the caller; an empty one connects without a default
  // database.
  driver::Connection c = bench::ServerConnection("mysql", "MYSQL", database);
  c.port = port;
  return c;
}

// A bare libmariadb connection over TLS (as the session's), taking several statements in one text.
MYSQL* MysqlConnect(const driver::Connection& c) {
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  // TLS is enforced but the server certificate is not verified.
  my_bool enforce = 1, verify = 0;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  if (!mysql_real_connect(m, c.host.c_str(), c.username.c_str(), c.password.c_str(),
                          c.database.empty() ? nullptr : c.database.c_str(),
                          static_cast<unsigned>(c.port), nullptr, CLIENT_MULTI_STATEMENTS)) {
    fprintf(stderr, "connect: %s\n", mysql_error(m));
    std::exit(1);
  }
  return m;
}

// Runs text (one or more statements, one round trip) and reads every result.
bool MysqlRun(MYSQL* m, const std::string& text) {
  if (mysql_real_query(m, text.data(), text.size())) {
    fprintf(stderr, "%s: %s\n", text.c_str(), mysql_error(m));
    return false;
  }
  for (;;) {
    // mysql_use_result streams rows, so every row must be fetched before the next result can be
    // read.
    if (MYSQL_RES* res = mysql_use_result(m)) {
      while (mysql_fetch_row(res)) {
      }
      mysql_free_result(res);
    }
    // -1 means no more results (success), 0 means another result follows, above 0 means a
    // statement failed.
    const int next = mysql_next_result(m);
    if (next < 0) return true;
    if (next > 0) {
      fprintf(stderr, "%s: %s\n", text.c_str(), mysql_error(m));
      return false;
    }
  }
}

// Connects without a default database because the statements drop and recreate kSchema; rows come
// from MariaDB's seq_1_to_2000 sequence table, ids 1 to 2000.
void MysqlPrepareTable() {
  driver::Connection c = MysqlAt(std::atoi(bench::Env("TESSARY_TEST_MYSQL_PORT").c_str()), "");
  MYSQL* m = MysqlConnect(c);
  const std::string s = kSchema;
  if (!MysqlRun(m, "DROP DATABASE IF EXISTS " + s + "; CREATE DATABASE " + s + "; CREATE TABLE " +
                       s + ".parent(id int PRIMARY KEY); CREATE TABLE " + s +
                       ".items(id int PRIMARY KEY, name text, parent int, KEY items_name "
                       "(name(20)), FOREIGN KEY (parent) REFERENCES " +
                       s + ".parent(id)); INSERT INTO " + s + ".parent VALUES (1); INSERT INTO " +
                       s + ".items SELECT seq, CONCAT('item ', seq), 1 FROM seq_1_to_2000")) {
    std::exit(1);
  }
  mysql_close(m);
}

// The program's reads and libmariadb's, on a session and a connection to the server at port.
Reads MysqlReads(int port) {
  // kSchema is the default database here, which is why table stays unqualified below.
  const driver::Connection conn = MysqlAt(port, kSchema);
  std::shared_ptr<MYSQL> m(MysqlConnect(conn), mysql_close);
  const std::string where_table =
      std::string(" table_schema='") + kSchema + "' AND table_name='" + kTable + "'";
  const std::string table = kTable;
  BaselineTexts texts = CommonTexts(table);
  texts.columns =
      "SELECT column_name, column_type, is_nullable, column_default FROM "
      "information_schema.columns WHERE" +
      where_table + " ORDER BY ordinal_position";
  texts.indexes =
      "SELECT index_name, column_name, non_unique FROM information_schema.statistics "
      "WHERE" +
      where_table + " ORDER BY index_name, seq_in_index";
  texts.table_info = "SELECT column_name, column_type FROM information_schema.columns WHERE" +
                     where_table + "; SHOW CREATE TABLE " + table +
                     "; SELECT constraint_name, referenced_table_name FROM "
                     "information_schema.referential_constraints WHERE constraint_schema='" +
                     kSchema + "' AND table_name='" + table + "'";
  return SessionReads(
      drivers::mysql::Open, conn, [m](const std::string& text) { return MysqlRun(m.get(), text); },
      texts, m);
}

// ---- ClickHouse: the program beside clickhouse-client, a process per read (its connection and
// login included, as a user of the engine's own client pays them).

driver::Connection ChAt(int port) {
  driver::Connection c = bench::ServerConnection("clickhouse", "CLICKHOUSE");
  c.port = port;
  return c;
}

// Exits the process when the session cannot be opened.
std::shared_ptr<driver::Session> ChOpen(int port) {
  auto opened = drivers::clickhouse::Open(Context::Background(), ChAt(port));
  if (!opened) {
    Report("open", opened.error());
    std::exit(1);
  }
  return *opened;
}

// Runs each statement of queries (";"-separated) as the engine's own client does.
bool ChClient(int port, const std::string& queries) {
  const driver::Connection c = ChAt(port);
  // A new process per call, so its connection and login are counted with every read; -n lets the
  // text hold several ";"-separated statements.
  const std::string cmd = "clickhouse-client --host " + c.host + " --port " + std::to_string(port) +
                          " --user " + c.username + " --password " + c.password + " --database " +
                          kSchema + " -n -q \"" + queries + "\" > /dev/null";
  // Only the exit status is checked; output goes to /dev/null.
  if (std::system(cmd.c_str()) == 0) return true;
  fprintf(stderr, "clickhouse-client: %s\n", queries.c_str());
  return false;
}

// The table is built through the program's own session, on the direct server port; ids are 0 …
// 1999, from system.numbers.
void ChPrepareTable() {
  auto s = ChOpen(std::atoi(bench::Env("TESSARY_TEST_CLICKHOUSE_PORT").c_str()));
  driver::Request r;
  r.id = "bench";
  r.execute = true;
  r.page_size = 1;
  for (const std::string& sql :
       {std::string("DROP DATABASE IF EXISTS ") + kSchema,
        std::string("CREATE DATABASE ") + kSchema,
        std::string("CREATE TABLE ") + kSchema + "." + kTable +
            " ENGINE = MergeTree ORDER BY id AS SELECT toUInt32(number) AS id, concat('item ', "
            "toString(number)) AS name FROM system.numbers LIMIT 2000"}) {
    r.sql = sql;
    if (auto done = s->Query(Context::Background(), r); !done) {
      Report("prepare", done.error());
      std::exit(1);
    }
  }
  (void)s->Close(Context::Background());
}

// Builds eight reads with no indexes row; the clients capture port, so the relayed set runs
// clickhouse-client against the relay and each call's new connection appears as +Nc in Run's
// flights column.
Reads ChReads(int port) {
  std::shared_ptr<driver::Session> session = ChOpen(port);
  auto ok = [](const auto& r) { return r ? true : Report("read", r.error()); };
  const Context bg = Context::Background();
  auto client = [port](std::string queries) {
    return [port, queries] { return ChClient(port, queries); };
  };
  const std::string in_schema = std::string("database='") + kSchema + "'";
  Reads out;
  out.held = session;
  driver::Session* s = session.get();
  out.reads = {
      {"SQL text", [=] { return ok(s->Query(bg, BenchRequest("SELECT 1"))); }, client("SELECT 1")},
      {"browse page of 100", [=] { return ok(s->Query(bg, BenchRequest(""))); },
       client(std::string("SELECT count() FROM ") + kTable + "; SELECT * FROM " + kTable +
              " LIMIT 101 OFFSET 0")},
      {"browse page of 1000", [=] { return ok(s->Query(bg, BenchRequest("", 1000))); },
       client(std::string("SELECT count() FROM ") + kTable + "; SELECT * FROM " + kTable +
              " LIMIT 1001 OFFSET 0")},
      {"columns", [=] { return ok(s->Columns(bg, BenchRequest(""))); },
       client("SELECT name, type, default_expression FROM system.columns WHERE " + in_schema +
              " AND table='" + kTable + "'")},
      {"tables", [=] { return ok(s->Tables(bg, BenchRequest(""))); },
       client("SELECT name, engine FROM system.tables WHERE " + in_schema)},
      {"schemas", [=] { return ok(s->Schemas(bg)); }, client("SHOW DATABASES")},
      {"tableInfo", [=] { return ok(s->TableInfo(bg, BenchRequest(""))); },
       client("SELECT name, type FROM system.columns WHERE " + in_schema + " AND table='" + kTable +
              "'; SHOW CREATE TABLE " + kTable)},
      {"executed SQL",
       [=] {
         driver::Request r = BenchRequest("SELECT 1");
         r.execute = true;
         return ok(s->Query(bg, r));
       },
       client("SELECT 1")},
  };
  return out;
}

// ---- Redis: the program beside bare hiredis on a kept connection, sending the same commands
// pipelined the same way.

constexpr char kRedisDatabase[] = "5";
// Enough keys that a page of 1000 plus its one extra key never exhausts the database.
constexpr int kRedisKeys = 1500;

std::shared_ptr<redisContext> HiredisAt(int port) {
  // The deleter guards against null, since redisConnect can return no context at all.
  std::shared_ptr<redisContext> c(redisConnect("127.0.0.1", port), [](redisContext* r) {
    if (r) redisFree(r);
  });
  if (!c || c->err) {
    fprintf(stderr, "hiredis: cannot connect\n");
    std::exit(1);
  }
  // Every new connection switches to database 5 first, the one the session browses.
  freeReplyObject(redisCommand(c.get(), "SELECT %s", kRedisDatabase));
  return c;
}

// Appends every command, then reads every reply: one flight. Each reply to its callback.
bool Pipelined(redisContext* c, const std::vector<std::vector<std::string>>& commands,
               const std::function<void(size_t, const redisReply&)>& each = nullptr) {
  // Only appends to hiredis's output buffer; the first redisGetReply below writes all of them, so
  // the whole list costs one flight.
  for (const auto& cmd : commands) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
  }
  bool ok = true;
  // Replies come back in command order, so i matches the command's index for the callback.
  for (size_t i = 0; i < commands.size(); ++i) {
    void* r = nullptr;
    // An I/O failure returns at once and leaves later replies unread; an error reply only makes
    // the result false while reading continues.
    if (redisGetReply(c, &r) != REDIS_OK) return false;
    auto* reply = static_cast<redisReply*>(r);
    ok = ok && reply->type != REDIS_REPLY_ERROR;
    if (each) each(i, *reply);
    freeReplyObject(reply);
  }
  return ok;
}

// A browse page as bare hiredis reads it: the count with the scan steps it needs, then the
// page's types, then their values and TTLs.
bool HiredisPage(redisContext* c, size_t page_size) {
  std::vector<std::string> keys;
  std::string cursor = "0";
  // DBSIZE rides in the first flight with the first SCAN; its integer reply fails the array check
  // in the callback and is ignored.
  std::vector<std::vector<std::string>> commands = {{"DBSIZE"}};
  do {
    commands.push_back({"SCAN", cursor, "MATCH", "*", "COUNT", "1000"});
    if (!Pipelined(c, commands, [&](size_t, const redisReply& r) {
          if (r.type != REDIS_REPLY_ARRAY || r.elements < 2) return;
          cursor.assign(r.element[0]->str, r.element[0]->len);
          for (size_t i = 0; i < r.element[1]->elements; ++i) {
            keys.emplace_back(r.element[1]->element[i]->str, r.element[1]->element[i]->len);
          }
        })) {
      return false;
    }
    commands.clear();
  } while (keys.size() <= page_size && cursor != "0");
  // Keeps one key past the page, as the SQL browse texts read one row more.
  if (keys.size() > page_size + 1) keys.resize(page_size + 1);
  for (const auto& k : keys) commands.push_back({"TYPE", k});
  std::vector<std::string> types(keys.size());
  if (!Pipelined(c, commands, [&](size_t i, const redisReply& r) { types[i] = r.str; })) {
    return false;
  }
  commands.clear();
  for (size_t i = 0; i < keys.size(); ++i) {
    auto command = drivers::redis::ValueCommand(types[i], keys[i]);
    // Types with no value command are skipped, and so is their TTL.
    if (!command) continue;
    commands.push_back(std::move(*command));
    commands.push_back({"TTL", keys[i]});
  }
  return Pipelined(c, commands);
}

void RedisPrepareKeys() {
  auto c = HiredisAt(std::atoi(bench::Env("TESSARY_TEST_REDIS_PORT").c_str()));
  std::vector<std::vector<std::string>> commands = {{"FLUSHDB"}};
  const char* const kinds[] = {"SET", "RPUSH", "HSET", "ZADD"};
  for (int i = 0; i < kRedisKeys; ++i) {
    const std::string k = "key:" + std::to_string(i);
    // i % 4 cycles the types: key:0 string, key:1 list, key:2 hash, key:3 sorted set, key:4 string
    // again.
    switch (i % 4) {
      case 0:
        commands.push_back({kinds[0], k, "value"});
        break;
      case 1:
        commands.push_back({kinds[1], k, "a", "b"});
        break;
      case 2:
        commands.push_back({kinds[2], k, "field", "value"});
        break;
      default:
        commands.push_back({kinds[3], k, "1", "member"});
    }
  }
  // The FLUSHDB and all 1500 writes go in one pipeline.
  if (!Pipelined(c.get(), commands)) {
    fprintf(stderr, "redis: preparing the keys failed\n");
    std::exit(1);
  }
}

// Empties the benchmark's database again: the browser tests browse the same one.
void RedisRemoveKeys() {
  auto c = HiredisAt(std::atoi(bench::Env("TESSARY_TEST_REDIS_PORT").c_str()));
  if (!Pipelined(c.get(), {{"FLUSHDB"}})) fprintf(stderr, "redis: removing the keys failed\n");
}

Reads RedisReads(int port) {
  driver::Connection conn;
  conn.id = "bench";
  conn.driver = "redis";
  conn.host = "127.0.0.1";
  conn.port = port;
  conn.database = kRedisDatabase;
  // The session is constructed directly, not through an Open function as the other engines do.
  auto session = std::make_shared<drivers::redis::Session>(conn);
  std::shared_ptr<redisContext> hiredis = HiredisAt(port);
  // Every request names database 5 as its schema; an empty sql asks for a browse page of page_size
  // keys.
  auto request = [](std::string sql, int64_t page_size = 100) {
    driver::Request r;
    r.id = "bench";
    r.schema = kRedisDatabase;
    r.sql = std::move(sql);
    r.page_size = page_size;
    return r;
  };
  auto ok = [](const auto& r) { return r ? true : Report("read", r.error()); };
  const Context bg = Context::Background();
  Reads out;
  // Keeps both the session and the hiredis connection alive, since the closures hold raw pointers
  // to them.
  out.held =
      std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(session, hiredis);
  drivers::redis::Session* s = session.get();
  redisContext* c = hiredis.get();
  out.reads = {
      {"command (GET)", [=] { return ok(s->Query(bg, request("GET key:0"))); },
       [=] {
         return Pipelined(c, {{"GET", "key:0"}});
       }},
      {"browse page of 100", [=] { return ok(s->Query(bg, request(""))); },
       [=] { return HiredisPage(c, 100); }},
      {"browse page of 1000", [=] { return ok(s->Query(bg, request("", 1000))); },
       [=] { return HiredisPage(c, 1000); }},
      {"schemas", [=] { return ok(s->Schemas(bg)); },
       [=] {
         return Pipelined(c, {{"CONFIG", "GET", "databases"}});
       }},
  };
  return out;
}

const std::vector<Engine> kEngines = {
    {"PostgreSQL", "libpq", [] { return !bench::Env("TESSARY_TEST_PG_PORT").empty(); },
     [] { return std::atoi(bench::Env("TESSARY_TEST_PG_PORT").c_str()); },
     [](int port) { return PgReads(PgAt(port), nullptr); }},
    {"PostgreSQL through SSH", "libpq",
     [] {
       return !bench::Env("TESSARY_TEST_PG_PORT").empty() &&
              !bench::Env("TESSARY_TEST_SSH_PORT").empty();
     },
     [] { return std::atoi(bench::Env("TESSARY_TEST_SSH_PORT").c_str()); },
     [](int port) {
       auto tunnel = PgTunnel(port);
       // Aliasing pointer sharing ownership of the tunnel object.
       std::shared_ptr<void> held(tunnel, tunnel.get());
       // Closed once both sides' reads are done with it.
       std::shared_ptr<void> closer(nullptr, [tunnel](void*) { tunnel->tunnel->Close(); });
       return PgReads(
           tunnel->conn,
           std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(held, closer));
     }},
    {"MariaDB", "libmariadb", [] { return !bench::Env("TESSARY_TEST_MYSQL_PORT").empty(); },
     [] { return std::atoi(bench::Env("TESSARY_TEST_MYSQL_PORT").c_str()); },
     [](int port) { return MysqlReads(port); }},
    {"ClickHouse", "client", [] { return !bench::Env("TESSARY_TEST_CLICKHOUSE_PORT").empty(); },
     [] { return std::atoi(bench::Env("TESSARY_TEST_CLICKHOUSE_PORT").c_str()); }, ChReads},
    {"Redis", "hiredis", [] { return !bench::Env("TESSARY_TEST_REDIS_PORT").empty(); },
     [] { return std::atoi(bench::Env("TESSARY_TEST_REDIS_PORT").c_str()); }, RedisReads},
};

// ---- the runner

// The median of kCalls timed calls after kWarm, in milliseconds; negative when a call failed.
double MedianMillis(const std::function<bool()>& call) {
  // Any failing call, warm or timed, returns -1 at once, which Run reads as a failed row.
  for (int i = 0; i < kWarm; ++i) {
    if (!call()) return -1;
  }
  std::vector<double> took;
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    if (!call()) return -1;
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Partial sort is enough: only the middle element needs its sorted place.
  std::nth_element(took.begin(), took.begin() + kCalls / 2, took.end());
  return took[kCalls / 2];
}

struct Side {
  // Medians in milliseconds for the direct and the relayed run of one side.
  double direct = 0, relayed = 0;
  // What the relay counted during one extra relayed call.
  platform::net::testing::FlightCounts counted;
  double RoundTrips() const {
    // The extra time the relay adds, in round trips: relayed 65 ms and direct 5 ms give (65 − 5) /
    // 20 = 3.0.
    return (relayed - direct) / (2.0 * std::chrono::duration<double, std::milli>(kDelay).count());
  }
};

void Run(const Engine& engine) {
  if (!engine.available()) {
    printf("%-24s skipped: its test server's variables are not set\n", engine.name.c_str());
    return;
  }
  // Forwards to the engine's server port (for SSH, the sshd port) with kDelay added each way.
  FlightRelay relay(engine.server_port(), kDelay);
  Reads direct = engine.open(engine.server_port());
  // Opened before any counting, so the connections made here are not counted against a read.
  Reads relayed = engine.open(relay.port());
  printf("%-24s %-26s %9s %9s %9s %9s\n", engine.name.c_str(), "read", "program",
         engine.baseline.c_str(), "flights", engine.baseline.c_str());
  for (size_t i = 0; i < direct.reads.size(); ++i) {
    Side sides[2];
    bool failed = false;
    // b = 0 measures the program's read, b = 1 the baseline's.
    for (int b = 0; b < 2; ++b) {
      const auto& d = b ? direct.reads[i].baseline : direct.reads[i].program;
      const auto& r = b ? relayed.reads[i].baseline : relayed.reads[i].program;
      sides[b].direct = MedianMillis(d);
      sides[b].relayed = MedianMillis(r);
      // Reset after timing and before one more relayed call, so the snapshot covers exactly that
      // call; r() runs only when the timings succeeded.
      relay.Reset();
      failed = failed || sides[b].direct < 0 || sides[b].relayed < 0 || !r();
      sides[b].counted = relay.Snapshot();
    }
    if (failed) {
      printf("%-24s %-26s failed\n", "", direct.reads[i].kind.c_str());
      continue;
    }
    auto flights = [](const Side& s) {
      // For example "3+1c": three flights and one connection opened during the call; the suffix is
      // left out when none were opened.
      return std::to_string(s.counted.flights) +
             (s.counted.connections ? "+" + std::to_string(s.counted.connections) + "c" : "");
    };
    printf("%-24s %-26s %9.1f %9.1f %9s %9s\n", "", direct.reads[i].kind.c_str(),
           sides[0].RoundTrips(), sides[1].RoundTrips(), flights(sides[0]).c_str(),
           flights(sides[1]).c_str());
  }
}

}  // namespace

int main() {
  printf(
      "round trips: median of %d warm calls relayed (%lld ms each way) less direct; flights: "
      "counted for one call (+Nc: connections opened for it)\n\n",
      kCalls, static_cast<long long>(kDelay.count()));
  // Each engine's data is prepared once, directly on its server, before any engine runs.
  if (!bench::Env("TESSARY_TEST_PG_PORT").empty()) PgPrepareTable();
  if (!bench::Env("TESSARY_TEST_MYSQL_PORT").empty()) MysqlPrepareTable();
  if (!bench::Env("TESSARY_TEST_CLICKHOUSE_PORT").empty()) ChPrepareTable();
  if (!bench::Env("TESSARY_TEST_REDIS_PORT").empty()) RedisPrepareKeys();
  for (const Engine& e : kEngines) Run(e);
  // Runs after every engine, so database 5 is left empty for the browser tests.
  if (!bench::Env("TESSARY_TEST_REDIS_PORT").empty()) RedisRemoveKeys();
  return 0;
}

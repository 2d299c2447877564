// Round trips of ClickHouse and Redis reads through a relay that holds every chunk 10 ms each
// way (a round trip of 20 ms): per read, the median of 7 warm calls relayed less the median of 7
// direct ones, in round trips, and the client flights of one call; beside the engine's own client
// (clickhouse-client, a process per call, its connection included) or bare hiredis (a kept
// connection, the same commands pipelined the same way) doing the same read. Needs the servers
// of tests/servers/clickhouse.sh and tests/servers/redis.sh (their variables exported).
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_session.h"
#include "internal/base/ids.h"
#include "internal/drivers/clickhouse/clickhouse.h"
#include "internal/drivers/redis/session.h"
#include "internal/platform/net/flight_relay_testing.h"

namespace {

using namespace tessary;
using platform::net::testing::FlightRelay;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDelay{10};
constexpr int kCalls = 7;

// One read done at a port: true when it gave the expected answer.
using Read = std::function<bool(int port)>;

double MedianMs(const Read& read, int port) {
  std::vector<double> ms;
  if (!read(port)) return -1;  // warm
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    if (!read(port)) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[kCalls / 2];
}

struct Measured {
  double round_trips = -1;
  size_t flights = 0;
};

// Relayed less direct, in round trips, and the flights of one warm relayed call.
Measured Measure(const Read& read, int server_port) {
  FlightRelay relay(server_port, kDelay);
  const double direct = MedianMs(read, server_port);
  const double relayed = MedianMs(read, relay.port());
  Measured m;
  if (direct < 0 || relayed < 0) return m;
  m.round_trips = (relayed - direct) / (2.0 * static_cast<double>(kDelay.count()));
  relay.Reset();
  if (read(relay.port())) m.flights = relay.Snapshot().flights;
  return m;
}

struct ReadRow {
  std::string engine, read;
  // The program's read and the baseline's, each given the port to reach the server at.
  std::function<Read()> program, baseline;
  std::string baseline_name;
};

void Print(const std::vector<ReadRow>& rows, const std::vector<int>& ports) {
  std::printf("%-10s %-28s %10s %8s   %-18s %10s %8s\n", "engine", "read", "round trips", "flights",
              "baseline", "round trips", "flights");
  for (size_t i = 0; i < rows.size(); ++i) {
    const ReadRow& r = rows[i];
    const Measured p = Measure(r.program(), ports[i]);
    const Measured b = Measure(r.baseline(), ports[i]);
    std::printf("%-10s %-28s %10.1f %8zu   %-18s %10.1f %8zu\n", r.engine.c_str(), r.read.c_str(),
                p.round_trips, p.flights, r.baseline_name.c_str(), b.round_trips, b.flights);
  }
}

// ---- ClickHouse

std::string ChVar(const char* key) {
  return bench::Env((std::string("TESSARY_TEST_CLICKHOUSE_") + key).c_str());
}

// A session of the program at port, kept across calls (its pool keeps the connection).
std::shared_ptr<driver::Session> ChSession(int port) {
  static std::map<int, std::shared_ptr<driver::Session>> sessions;
  auto& s = sessions[port];
  if (!s) {
    driver::Connection conn = bench::ServerConnection("clickhouse", "CLICKHOUSE");
    conn.port = port;
    s = *drivers::clickhouse::Open(Context::Background(), conn);
  }
  return s;
}

bool ChClient(int port, const std::string& database, const std::string& queries) {
  const std::string cmd = "clickhouse-client --host 127.0.0.1 --port " + std::to_string(port) +
                          " --user " + ChVar("USER") + " --password " + ChVar("PASSWORD") +
                          " --database " + database + " -n -q \"" + queries + "\" > /dev/null";
  return std::system(cmd.c_str()) == 0;
}

std::vector<ReadRow> ClickHouseRows(const std::string& db) {
  driver::Request browse{.id = "bench", .schema = db, .table = "items", .page_size = 100};
  driver::Request text{
      .id = "bench", .schema = db, .sql = "SELECT count() FROM items", .page_size = 100};
  auto program = [](std::function<bool(driver::Session&)> f) {
    return [f] { return Read([f](int port) { return f(*ChSession(port)); }); };
  };
  auto client = [db](std::string queries) {
    return [db, queries] {
      return Read([db, queries](int port) { return ChClient(port, db, queries); });
    };
  };
  const std::string columns =
      "SELECT name, type FROM system.columns WHERE database='" + db + "' AND table='items'";
  return {
      {"clickhouse", "SQL text (SELECT count())", program([text](driver::Session& s) {
         auto r = s.Query(Context::Background(), text);
         return r && r->rows.size() == 1;
       }),
       client("SELECT count() FROM items"), "clickhouse-client"},
      {"clickhouse", "browse page of 100", program([browse](driver::Session& s) {
         auto r = s.Query(Context::Background(), browse);
         return r && r->rows.size() == 100 && r->total == 1500;
       }),
       client("SELECT count() FROM items; SELECT * FROM items LIMIT 101 OFFSET 0"),
       "clickhouse-client"},
      {"clickhouse", "columns", program([browse](driver::Session& s) {
         auto r = s.Columns(Context::Background(), browse);
         return r && r->size() == 2;
       }),
       client(columns), "clickhouse-client"},
      {"clickhouse", "tables", program([browse](driver::Session& s) {
         auto r = s.Tables(Context::Background(), browse);
         return r && r->size() == 1;
       }),
       client("SELECT name FROM system.tables WHERE database='" + db + "'"), "clickhouse-client"},
      {"clickhouse", "schemas",
       program([](driver::Session& s) { return s.Schemas(Context::Background()).has_value(); }),
       client("SHOW DATABASES"), "clickhouse-client"},
  };
}

// ---- Redis

constexpr const char* kRedisDb = "5";

std::shared_ptr<drivers::redis::Session> RedisSession(int port) {
  static std::map<int, std::shared_ptr<drivers::redis::Session>> sessions;
  auto& s = sessions[port];
  if (!s) {
    driver::Connection conn;
    conn.driver = "redis";
    conn.host = "127.0.0.1";
    conn.port = port;
    conn.database = kRedisDb;
    s = std::make_shared<drivers::redis::Session>(conn);
  }
  return s;
}

// A kept hiredis connection at port on the bench's database.
redisContext* Hiredis(int port) {
  static std::map<int, redisContext*> contexts;
  auto& c = contexts[port];
  if (!c) {
    c = redisConnect("127.0.0.1", port);
    if (!c || c->err) std::abort();
    freeReplyObject(redisCommand(c, "SELECT %s", kRedisDb));
  }
  return c;
}

// Appends every command, then reads every reply: one flight.
std::vector<redisReply*> Pipelined(redisContext* c,
                                   const std::vector<std::vector<std::string>>& commands) {
  for (const auto& cmd : commands) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
  }
  std::vector<redisReply*> out;
  for (size_t i = 0; i < commands.size(); ++i) {
    void* r = nullptr;
    if (redisGetReply(c, &r) != REDIS_OK) std::abort();
    out.push_back(static_cast<redisReply*>(r));
  }
  return out;
}

// A browse page as bare hiredis reads it: the count with the first scan step, then the page's
// types, then their values and TTLs.
bool HiredisPage(int port, size_t page_size) {
  redisContext* c = Hiredis(port);
  auto first = Pipelined(c, {{"DBSIZE"}, {"SCAN", "0", "MATCH", "*", "COUNT", "1000"}});
  std::vector<std::string> keys;
  for (size_t i = 0; i < first[1]->element[1]->elements && keys.size() <= page_size; ++i) {
    keys.emplace_back(first[1]->element[1]->element[i]->str, first[1]->element[1]->element[i]->len);
  }
  for (auto* r : first) freeReplyObject(r);
  std::vector<std::vector<std::string>> commands;
  for (const auto& k : keys) commands.push_back({"TYPE", k});
  auto types = Pipelined(c, commands);
  commands.clear();
  for (size_t i = 0; i < keys.size(); ++i) {
    auto command = drivers::redis::ValueCommand(types[i]->str, keys[i]);
    freeReplyObject(types[i]);
    if (!command) continue;
    commands.push_back(*command);
    commands.push_back({"TTL", keys[i]});
  }
  for (auto* r : Pipelined(c, commands)) freeReplyObject(r);
  return keys.size() == page_size + 1;
}

std::vector<ReadRow> RedisRows() {
  driver::Request browse{.id = "bench", .schema = kRedisDb, .page_size = 100};
  driver::Request command{.id = "bench", .schema = kRedisDb, .sql = "GET k0", .page_size = 100};
  return {
      {"redis", "browse page of 100 keys",
       [browse] {
         return Read([browse](int port) {
           auto r = RedisSession(port)->Query(Context::Background(), browse);
           return r && r->rows.size() == 100;
         });
       },
       [] { return Read([](int port) { return HiredisPage(port, 100); }); }, "hiredis pipelined"},
      {"redis", "a command (GET)",
       [command] {
         return Read([command](int port) {
           return RedisSession(port)->Query(Context::Background(), command).has_value();
         });
       },
       [] {
         return Read([](int port) {
           freeReplyObject(redisCommand(Hiredis(port), "GET k0"));
           return true;
         });
       },
       "hiredis"},
  };
}

}  // namespace

int main() {
  const int ch_port = std::atoi(ChVar("PORT").c_str());
  const int redis_port = std::atoi(bench::Env("TESSARY_TEST_REDIS_PORT").c_str());
  if (ch_port == 0 || redis_port == 0) {
    std::fprintf(stderr,
                 "start tests/servers/clickhouse.sh and redis.sh and export their variables\n");
    return 1;
  }
  // The data: a ClickHouse table of 1500 rows in a database of its own, 150 Redis keys of four
  // types in database 5.
  const std::string db = "rt_" + RandomHex(6);
  driver::Request setup{
      .id = "bench", .sql = "CREATE DATABASE " + db, .page_size = 1, .execute = true};
  auto ch = ChSession(ch_port);
  if (!ch->Query(Context::Background(), setup)) return 1;
  setup.schema = db;
  setup.sql =
      "CREATE TABLE items ENGINE = MergeTree ORDER BY id AS SELECT toUInt32(number) AS id, "
      "toString(number) AS label FROM system.numbers LIMIT 1500";
  if (!ch->Query(Context::Background(), setup)) return 1;
  redisContext* r = Hiredis(redis_port);
  freeReplyObject(redisCommand(r, "FLUSHDB"));
  for (int i = 0; i < 150; ++i) {
    const std::string k = "k" + std::to_string(i);
    const char* kind[] = {"SET %s v", "RPUSH %s a b", "HSET %s f v", "ZADD %s 1 m"};
    freeReplyObject(redisCommand(r, kind[i % 4], k.c_str()));
  }

  std::vector<ReadRow> rows = ClickHouseRows(db);
  std::vector<int> ports(rows.size(), ch_port);
  for (auto& row : RedisRows()) {
    rows.push_back(std::move(row));
    ports.push_back(redis_port);
  }
  Print(rows, ports);

  setup.schema = "";
  setup.sql = "DROP DATABASE " + db;
  (void)ch->Query(Context::Background(), setup);
  return 0;
}

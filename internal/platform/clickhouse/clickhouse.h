// Our own client of the ClickHouse native protocol, served through the generic SQL client
// (platform/sql): a backend whose connections the pool opens on demand.
//
// Handshake: the client advertises protocol revision 54412 and asks for no compression, so
// newer servers fall back to the encoding read here; a blank user logs in as "default". Queries
// carry no settings but readonly = 2 on a connection set read-only. A connection keeps its
// database: a frame's USE goes ahead of the read in its flight (USE has no result stream, so the
// server reads on only once it has answered it), the switch back ahead of the next user's first
// statement (in an exchange of its own before one that may write, since a failed switch leaves
// the statement after it running in the database before), and a frame's count inside its page
// as SELECT (count), * FROM (page). Nothing else is pipelined: the server takes any packet that
// arrives while a statement streams rows for a cancel, and fails on another. Statements run to
// their end over Query, Data, Progress, ProfileInfo, Totals, Extremes, Log, TableColumns, Exception
// and EndOfStream; the rows are the Data blocks' (totals and extremes are read and left out).
// Values are bound on the client: each "?" outside quotes, backticks and comments becomes a
// literal. An interrupt sends Cancel from the reading thread and drains the answer (for at most
// 5 seconds), so the connection stays usable; rows closed early do the same. A connection is
// reused only when its exchange ended in EndOfStream: after the server's Exception (a server may
// not have read all of a request it failed) or a read that failed, timed out (the read time-out
// counts from the last byte received) or made no sense, the statement is cancelled and the
// connection closed.
//
// Values read, by column type: (U)Int8-64 -> Int/Uint of their width; (U)Int128/256 and Decimal
// -> NumberText (decimals with all their scale digits); Float32/64; Bool -> Bool; String -> Text;
// FixedString -> Text when its bytes are valid UTF-8 (padding NULs kept), else Bytes; UUID -> Text;
// Date, Date32 -> Time at midnight UTC; DateTime('tz'), DateTime64(p, 'tz') -> Time in the column's
// zone, else the server's; Enum8/16 -> Text (the name); Nullable -> null or the value;
// LowCardinality -> the value; Array, Tuple -> List; Map
// -> Map (keys as text); Nothing -> null. Other types fail the statement.
// Values bound: null, bool (1/0), integers, floats, text, number text, bytes, times (as their
// RFC 3339 text), lists as arrays. Server errors carry the type "clickhouse.Exception" and the
// server's error code as the code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/platform/net/stream.h"
#include "internal/platform/sql/driver.h"

namespace tessary::platform::clickhouse {

inline constexpr uint64_t kClientRevision = 54412;
// The client's own limit of open connections in a pool.
inline constexpr int kDefaultMaxOpen = 10;

struct Options {
  std::string host;
  int port = 9000;
  std::string address;  // "host:port" (IPv6 hosts in brackets), as messages show it
  std::string database;
  std::string user;
  std::string password;
  std::optional<net::TlsOptions> tls;  // none: plain TCP
  std::chrono::milliseconds dial_timeout{8000};
  std::chrono::milliseconds read_timeout{30000};
};

// What a server said of itself in its Hello.
struct ServerInfo {
  std::string name;
  uint64_t major = 0, minor = 0, patch = 0;
  uint64_t revision = 0;
  std::string timezone;
  std::string display_name;
  // True when the server is at least major.minor.
  bool AtLeast(uint64_t want_major, uint64_t want_minor) const {
    return major > want_major || (major == want_major && minor >= want_minor);
  }
};

// The latest Hello of a driver's connections, for its users (statements that depend on the
// server's version). Thread-safe.
class ServerFacts {
 public:
  std::optional<ServerInfo> Get() const {
    std::lock_guard l(mu_);
    return info_;
  }
  void Set(ServerInfo info) {
    std::lock_guard l(mu_);
    info_ = std::move(info);
  }

 private:
  mutable std::mutex mu_;
  std::optional<ServerInfo> info_;
};

// While it lives, statements sent from this thread carry query_id as their query id (the server
// lists it in system.processes); otherwise the server makes one up.
class QueryIdScope {
 public:
  explicit QueryIdScope(std::string query_id);
  ~QueryIdScope();
  QueryIdScope(const QueryIdScope&) = delete;
  QueryIdScope& operator=(const QueryIdScope&) = delete;

 private:
  std::string previous_;
};

// Contacts no server. facts, when given, receives every connection's Hello.
std::unique_ptr<sql::Driver> NewDriver(Options options,
                                       std::shared_ptr<ServerFacts> facts = nullptr);

// The statement with each "?" outside quotes ('…' and "…" with backslash escapes, `…`) and
// comments (-- to the line's end, /* … */) replaced by the literal of the next value; fails when
// the markers and values differ in number.
Result<std::string> Bind(std::string_view sql, std::span<const Value> args);
// True for an INSERT statement (comments and white space before it skipped).
bool IsInsert(std::string_view sql);
// "INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')" as "INSERT INTO t (a, b) SELECT CAST(1 AS A),
// CAST('x' AS B) UNION ALL SELECT …" with the target columns' types (so that every value reads
// as VALUES would read it, time zones included), for servers that read no rows from the
// statement's text; none for any other form. A row whose values do not match the types in
// number is written as it stands.
std::optional<std::string> ValuesAsSelect(std::string_view sql,
                                          const std::vector<std::string>& types);
// A value as a ClickHouse literal.
std::string Literal(const Value& v);

}  // namespace tessary::platform::clickhouse

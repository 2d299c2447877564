// Against the test server: connections that a garbled answer or the server's end cut, and TLS.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/clickhouse/clickhouse.h"
#include "internal/platform/clickhouse/clickhouse_testing.h"
#include "internal/platform/net/loopback_testing.h"
#include "internal/platform/net/relay_testing.h"
#include "internal/platform/sql/sql.h"

namespace tessary::platform::clickhouse {
namespace {

using namespace std::chrono_literals;
using sql::DB;

// Relays one connection to the server; once the client's bytes have carried marker, the next
// bytes of the server are replaced by a packet of no known kind (the client's later bytes still
// reach the server).
class GarblingRelay {
 public:
  GarblingRelay(int server_port, std::string marker) : marker_(std::move(marker)) {
    listener_ = net::testing::ListenOnLoopback(1, &port_);
    thread_ = std::thread([this, server_port] { Run(server_port); });
  }
  ~GarblingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Run(int server_port) {
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    int server = net::testing::ConnectToLoopback(server_port);
    if (server < 0) {
      ::close(client);
      return;
    }
    std::atomic<bool> armed{false};
    std::thread upstream([&] {
      std::string seen;
      char buf[4096];
      for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) {
        seen.append(buf, static_cast<size_t>(n));
        if (seen.find(marker_) != std::string::npos) armed = true;
        if (::write(server, buf, static_cast<size_t>(n)) != n) break;
      }
      ::shutdown(server, SHUT_WR);
    });
    char buf[4096];
    bool garbled = false;
    for (ssize_t n; (n = ::read(server, buf, sizeof buf)) > 0;) {
      if (!armed) {
        if (::write(client, buf, static_cast<size_t>(n)) != n) break;
      } else if (!garbled) {
        garbled = true;
        (void)!::write(client, "\x63", 1);
      }
    }
    ::shutdown(client, SHUT_RDWR);
    upstream.join();
    ::close(server);
    ::close(client);
  }

  std::string marker_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ClickHouseServer, AGarbledAnswerEndsTheQueryOnTheServer) {
  const std::string marker = "8" + std::to_string(::getpid()) + "37";
  GarblingRelay relay(std::atoi(Env("TESSARY_TEST_CLICKHOUSE_PORT").c_str()), marker);
  Options o = ServerOptions();
  o.port = relay.port();
  DB db = Open(o, nullptr, 1);
  auto r = db.Exec(bg_, "SELECT count() FROM numbers(99999999999999) WHERE number != " + marker);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "clickhouse: unexpected packet 99");
  DB observer = Open(ServerOptions());
  bool gone = false;
  for (const auto until = SteadyClock::now() + 30s; SteadyClock::now() < until && !gone;) {
    auto n = All(observer, "SELECT count() FROM system.processes WHERE query LIKE '%" + marker +
                               "%' AND query NOT LIKE '%system.processes%'");
    ASSERT_TRUE(n) << n.error().Message();
    gone = (*n)[0][0].AsUint() == 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the query still runs on the server";
}

// Connections whose far end closed while they sat in the pool (a restart, a dropped path) are
// never handed out: the next requests all succeed, on as few new connections as they need.
TEST_F(ClickHouseServer, ConnectionsTheServerEndedAreReplacedUnseen) {
  net::testing::CuttableRelay relay(std::atoi(Env("TESSARY_TEST_CLICKHOUSE_PORT").c_str()));
  Options o = ServerOptions();
  o.port = relay.port();
  DB db = Open(o);
  {
    std::vector<sql::Conn> held;  // four at once, so that the pool keeps four idle
    for (int i = 0; i < 4; ++i) {
      auto conn = db.Acquire(bg_);
      ASSERT_TRUE(conn) << conn.error().Message();
      ASSERT_TRUE(conn->Exec(bg_, "SELECT 1"));
      held.push_back(std::move(*conn));
    }
  }
  ASSERT_EQ(relay.Carried(), 4u);
  ASSERT_EQ(relay.CutAllAndAwait(), 0u);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      auto one = All(db, "SELECT 1");
      ASSERT_TRUE(one) << one.error().Message();
    } else {
      auto conn = db.Acquire(bg_);
      ASSERT_TRUE(conn) << conn.error().Message();
      auto r = conn->Exec(bg_, "SELECT 1");
      ASSERT_TRUE(r) << r.error().Message();
    }
  }
  EXPECT_EQ(relay.Carried(), 1u);
}

TEST_F(ClickHouseServer, TlsChecksTheCertificateUnlessOnlyRequired) {
  ::setenv("SSL_CERT_FILE", Env("TESSARY_TEST_CLICKHOUSE_CA").c_str(), 1);
  struct Case {
    std::string name;
    bool verify;
    std::string want_error;  // "" for success
  } cases[] = {
      {"localhost", true, ""},
      {"clickhouse.test", true, ""},
      {"other.test", true, "tls: failed to verify certificate"},
      {"other.test", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = ServerOptions("TESSARY_TEST_CLICKHOUSE_TLS_PORT");
    o.tls = net::TlsOptions{.server_name = c.name, .verify = c.verify};
    DB db = Open(o);
    auto rows = All(db, "SELECT 1");
    if (c.want_error.empty()) {
      ASSERT_TRUE(rows) << rows.error().Message();
    } else {
      ASSERT_FALSE(rows);
      EXPECT_TRUE(rows.error().Message().starts_with(c.want_error)) << rows.error().Message();
    }
  }
  // A plain client on the secure port is refused, not served in clear.
  DB plain = Open(ServerOptions("TESSARY_TEST_CLICKHOUSE_TLS_PORT"));
  EXPECT_FALSE(plain.Ping(bg_));
}

}  // namespace
}  // namespace tessary::platform::clickhouse

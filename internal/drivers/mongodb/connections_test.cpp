// Connecting: a silent server, connections the server ended, TLS and its versions, calls that end
// before the server answers, and hosts that would change the address.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "internal/drivers/mongodb/mongodb.h"
#include "internal/drivers/mongodb/mongodb_testing.h"
#include "internal/platform/net/loopback_testing.h"
#include "internal/platform/net/relay_testing.h"
#include "internal/platform/net/silent_server_testing.h"

namespace tessary::drivers::mongodb {
namespace {

using namespace std::chrono_literals;

// A server that accepts and never answers the client's hello: a ping in flight (the workspace's
// first contact) ends when its context does, not when the connect time-out runs out.
TEST(MongoSilentServer, PingInFlightEndsWithItsContext) {
  platform::net::testing::SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  driver::Connection conn;
  conn.driver = "mongodb";
  conn.host = "127.0.0.1";
  conn.port = silent.port();
  auto s = mongodb::Open(Context::Background(), conn);
  ASSERT_TRUE(s) << s.error().Message();
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto ping = std::async(std::launch::async, [&, ctx = ctx] { return (*s)->Ping(ctx); });
  ASSERT_TRUE(silent.AwaitConnection());
  cancel();
  auto st = ping.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCanceled(st.error())) << st.error().Message();
  (void)(*s)->Close(Context::Background());
}

// A connection whose far end closed while the session sat idle (a restart, a dropped path)
// never carries the next call: the next calls all succeed.
TEST_F(MongoTest, ConnectionsTheServerEndedAreReplacedUnseen) {
  platform::net::testing::CuttableRelay relay(static_cast<int>(conn.port));
  driver::Connection through = conn;
  through.port = relay.port();
  auto session = OpenSession(through);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->Ping(Context::Background()));
  ASSERT_GT(relay.Carried(), 0u);
  ASSERT_EQ(relay.CutAllAndAwait(), 0u);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto st = session->Ping(Context::Background());
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_TRUE(session->Close(Context::Background()));
}

TEST_F(MongoTest, TlsChecksTheSavedName) {
  const char* tls_port = std::getenv("TESSARY_TEST_MONGODB_TLS_PORT");
  const char* ca = std::getenv("TESSARY_TEST_MONGODB_CA");
  ASSERT_TRUE(tls_port && ca);
  ::setenv("SSL_CERT_FILE", ca, 1);
  driver::Connection c = conn;
  c.port = std::atoi(tls_port);
  struct Case {
    const char* ssl;
    const char* server_name;
    bool ok;
  };
  // "localhost" differs from the address dialled: the name is checked by our own initiator, as it
  // is for a tunnel's local port.
  for (const Case& tc :
       {Case{"require", "", true}, Case{"verify-full", "", true},
        Case{"verify-full", "localhost", true}, Case{"verify-full", "not-the-server", false},
        Case{"disable", "", false}}) {
    SCOPED_TRACE(std::string(tc.ssl) + " " + tc.server_name);
    c.ssl = tc.ssl;
    c.server_name = tc.server_name;
    c.ssh.enabled = std::string(tc.server_name) == "localhost";
    auto session = OpenSession(c);
    ASSERT_TRUE(session);
    auto pinged = session->Ping(ctx.WithTimeout(tc.ok ? 20s : 3s));
    EXPECT_EQ(pinged.has_value(), tc.ok) << (pinged ? "" : pinged.error().Message());
  }
}

TEST_F(MongoTest, ACallThatEndsStopsWaitingForTheServer) {
  Seed("held", 1);
  for (bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "deadline");
    // The server holds the find far longer than the call may last (and minds no maxTimeMS).
    FailPoint(R"("mode": {"times": 1}, "data": {"failCommands": ["find"], "namespace": ")" + db +
              R"(.held", "blockConnection": true, "blockTimeMS": 20000})");
    log.Skip();
    auto [call, cancel] = cancelled ? ctx.WithCancel() : ctx.WithTimeoutAndCancel(300ms);
    auto running =
        std::async(std::launch::async, [&, call = call] { return s->Query(call, Browse("held")); });
    if (cancelled) {
      // Once the server holds the find, only the stream's wait can end the call.
      while (log.Of(db, "find").empty()) std::this_thread::sleep_for(5ms);
      cancel();
    }
    auto cut = running.get();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cancelled ? IsCanceled(cut.error()) : IsDeadlineExceeded(cut.error()))
        << cut.error().Message();

    // The session goes on with a fresh connection.
    auto again = Run(Browse("held"));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->rows.size(), 1u);
  }
}

// A TLS listener on loopback offering one protocol version (below 1.2 with a cipher that needs no
// signature, which a client without a floor accepts), counting the handshakes that went through.
class OneVersionTlsServer {
 public:
  OneVersionTlsServer(int version, const std::string& tls_dir) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    if (version < TLS1_2_VERSION) SSL_CTX_set_cipher_list(ctx_, "AES128-SHA:@SECLEVEL=0");
    SSL_CTX_use_certificate_chain_file(ctx_, (tls_dir + "/server.crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (tls_dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
    fd_ = platform::net::testing::ListenOnLoopback(8, &port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        ++attempts;
        if (SSL_accept(ssl) == 1) ++shaken;
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  ~OneVersionTlsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port = 0;
  std::atomic<int> attempts = 0, shaken = 0;

 private:
  SSL_CTX* ctx_;
  int fd_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST_F(MongoTest, TlsBelowVersion12IsRefused) {
  const std::string ca = std::getenv("TESSARY_TEST_MONGODB_CA");
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  const std::string tls_dir = ca.substr(0, ca.rfind('/'));
  for (const char* ssl : {"require", "verify-full"}) {
    for (int version : {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION}) {
      SCOPED_TRACE(fmt::format("{} {:#x}", ssl, version));
      OneVersionTlsServer server(version, tls_dir);
      driver::Connection c = conn;
      c.host = "localhost";
      c.port = server.port;
      c.ssl = ssl;
      auto session = OpenSession(c);
      ASSERT_TRUE(session);
      // The listener speaks no MongoDB: the ping fails either way, after or during the handshake.
      EXPECT_FALSE(session->Ping(ctx.WithTimeout(3s)));
      EXPECT_GT(server.attempts.load(), 0);
      EXPECT_EQ(server.shaken.load() > 0, version == TLS1_2_VERSION);
    }
  }
}

TEST_F(MongoTest, HostsThatWouldChangeTheAddressAreRefused) {
  for (const char* host : {"a,b", "h/x?tls=false", "user:pw@h", ""}) {
    driver::Connection c = conn;
    c.host = host;
    auto opened = mongodb::Open(ctx, c);
    ASSERT_FALSE(opened) << host;
    EXPECT_EQ(opened.error().Message(), "invalid MongoDB host");
  }
}

}  // namespace
}  // namespace tessary::drivers::mongodb

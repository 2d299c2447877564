// A local process without the token floods the endpoint with connections that never send a
// request (idle, one byte at a time, or kept open after a refusal): the token holder's calls are
// still answered, and every flooding connection still gets the gate's answer when it asks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>

#include "internal/database/database.h"
#include "internal/database/memory_vault.h"
#include "internal/database/testing_test.h"
#include "internal/driver/registry.h"
#include "internal/drivers/sqlite/sqlite.h"
#include "internal/mcpserver/mcpserver.h"
#include "internal/platform/net/dial_testing.h"

namespace tessary::mcpserver {
namespace {

using database::testing::TempDir;
using namespace std::chrono_literals;

int DialFlooded(int port) { return platform::net::testing::DialLoopback(port, 20s); }

bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The status code of the answer that the server sends before it closes, 0 for none.
int AnswerStatus(int fd) {
  const std::string all = platform::net::testing::ReadUntilClosed(fd);
  return all.size() > 12 && all.starts_with("HTTP/1.1 ") ? std::stoi(all.substr(9, 3)) : 0;
}

// True when the server has closed fd.
bool ClosedByServer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

enum class Flood {
  kIdle,     // connects and sends nothing
  kTrickle,  // sends a request head one byte every 50 ms
  kRefused,  // sends a whole request without the token and keeps the connection after the 401
};

// Keeps up to `held` connections open from another thread until stopped (at most 60 seconds),
// connecting again as soon as the server ends one.
class Flooder {
 public:
  Flooder(int port, Flood kind, std::size_t held) : port_(port), kind_(kind), held_(held) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Flooder() {
    stop_ = true;
    thread_.join();
  }
  int refusals() const { return refusals_; }
  int connections() const { return connections_; }

 private:
  void Run() {
    // Without a body a refused connection stays open for the next request.
    const std::string head =
        kind_ == Flood::kRefused
            ? fmt::format("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port_)
            : fmt::format(
                  "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                  "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
                  port_);
    std::deque<std::pair<int, std::size_t>> open;  // (socket, bytes of head sent)
    auto until = std::chrono::steady_clock::now() + 60s;
    auto next_byte = std::chrono::steady_clock::now();
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      while (open.size() < held_ && !stop_) {
        int fd = DialFlooded(port_);
        if (fd < 0) break;
        ++connections_;
        if (kind_ == Flood::kRefused && SendAll(fd, head)) {
          char buf[4096];
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n > 12 && std::string_view(buf, 12) == "HTTP/1.1 401") ++refusals_;
        }
        open.emplace_back(fd, 0);
      }
      if (kind_ == Flood::kTrickle && std::chrono::steady_clock::now() >= next_byte) {
        for (auto& [fd, sent] : open) {
          if (sent + 1 < head.size()) sent += ::send(fd, head.data() + sent, 1, MSG_NOSIGNAL) > 0;
        }
        next_byte += 50ms;
      }
      std::erase_if(open, [](const auto& c) {
        if (!ClosedByServer(c.first)) return false;
        ::close(c.first);
        return true;
      });
      std::this_thread::sleep_for(1ms);
    }
    for (auto& [fd, sent] : open) ::close(fd);
  }

  int port_;
  Flood kind_;
  std::size_t held_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> refusals_ = 0, connections_ = 0;
  std::thread thread_;
};

TEST(McpFloodTest, TheTokenHolderIsServedWhileAnotherProcessHoldsEveryPlace) {
  TempDir dir;
  driver::Registry engines;
  engines.Register(drivers::sqlite::MakeSpec());
  auto service = database::Service::New(dir.path(), std::make_shared<database::MemoryVault>(),
                                        database::ServiceOptions{&engines});
  ASSERT_TRUE(service) << service.error().Message();
  auto host = Host::New(**service);
  auto [st, err] = host->Start(0);
  ASSERT_TRUE(err) << err.error().Message();
  const int port = static_cast<int>(st.port);
  const std::string call = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
      "Connection: close\r\nContent-Length: 46\r\n\r\n"
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/list"}})",
      port, st.token);

  struct Case {
    const char* name;
    Flood kind;
  } cases[] = {{"idle", Flood::kIdle}, {"trickle", Flood::kTrickle}, {"refused", Flood::kRefused}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // More connections than the server keeps: every place is taken all the time.
    Flooder flood(port, c.kind, 100);
    while (flood.connections() < 100) std::this_thread::sleep_for(5ms);
    int served = 0;
    for (int k = 0; k < 60; ++k) {
      int fd = DialFlooded(port);
      if (fd < 0) continue;
      if (SendAll(fd, call) && AnswerStatus(fd) == 200) ++served;
      ::close(fd);
    }
    EXPECT_EQ(served, 60);
    if (c.kind == Flood::kRefused) {
      EXPECT_GE(flood.refusals(), 100);
    }
  }
  (*service)->Close();
}

}  // namespace
}  // namespace tessary::mcpserver

// The HTTP server's limits and its close: header size, keep-alive, time limits and handlers
// that are still running when it closes.
#include "internal/platform/mcp/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

namespace tessary::platform::mcp {
namespace {

using namespace std::chrono_literals;

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Write(int fd, std::string_view text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Reads until the peer closes.
std::string ReadAll(int fd) {
  std::string all;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

class HttpTest : public ::testing::Test {
 protected:
  void Start(HttpOptions options = {}) {
    auto s = HttpServer::Listen("127.0.0.1", 0);
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    auto [ctx, c] = Context::Background().WithCancel();
    cancel = c;
    options.always = {{"X-Always", "yes"}};
    server->Serve(ctx, options, nullptr, [this](const Context& ctx, const HttpRequest& r) {
      ++handled;
      if (r.target == "/wait") {
        entered.set_value();
        ctx.WaitFor(60s);
        return HttpResponse::Text(200, "ended");
      }
      return HttpResponse::Text(200, r.method + " " + r.target + " " + r.body);
    });
  }
  std::unique_ptr<HttpServer> server;
  CancelFunc cancel;
  std::atomic<int> handled = 0;
  std::promise<void> entered;
};

TEST_F(HttpTest, AnswersAndKeepsTheConnectionAlive) {
  Start();
  EXPECT_EQ(server->Address(), "127.0.0.1:" + std::to_string(server->Port()));
  int fd = Dial(server->Port());
  Write(fd,
        "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"
        "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = ReadAll(fd);
  ::close(fd);
  EXPECT_NE(all.find("POST /a hi\n"), std::string::npos) << all;
  EXPECT_NE(all.find("GET /b \n"), std::string::npos) << all;
  EXPECT_NE(all.find("X-Always: yes"), std::string::npos);
  EXPECT_EQ(handled, 2);
}

TEST_F(HttpTest, HeadersOverTheLimitAreRefused) {
  Start();
  int fd = Dial(server->Port());
  Write(fd, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n");
  std::string all = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 431");
  EXPECT_NE(all.find("X-Always: yes"), std::string::npos);
  EXPECT_EQ(handled, 0);
}

TEST_F(HttpTest, SlowHeadersAreCutOff) {
  HttpOptions options;
  options.read_header_timeout = 200ms;
  Start(options);
  int fd = Dial(server->Port());
  Write(fd, "GET / HTTP/1.1\r\n");  // never finished
  std::string all = ReadAll(fd);    // returns once the server closes
  ::close(fd);
  EXPECT_EQ(all, "");
  EXPECT_EQ(handled, 0);
}

TEST_F(HttpTest, CloseCutsConnectionsAndJoinsRunningHandlers) {
  Start();
  int fd = Dial(server->Port());
  Write(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  cancel();
  EXPECT_TRUE(server->Close());
  EXPECT_EQ(ReadAll(fd), "");
  ::close(fd);
  EXPECT_EQ(Dial(server->Port()), -1);  // the listener is gone
  EXPECT_TRUE(server->Close());         // a second close does nothing
}

}  // namespace
}  // namespace tessary::platform::mcp

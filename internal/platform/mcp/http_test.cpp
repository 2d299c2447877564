// The HTTP server's limits and its close: header size, keep-alive, time limits and handlers
// that are still running when it closes.
#include "internal/platform/mcp/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "internal/platform/net/dial_testing.h"

namespace tessary::platform::mcp {
namespace {

using namespace std::chrono_literals;

int Dial(uint16_t port) { return net::testing::DialLoopback(port); }

void Write(int fd, std::string_view text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

std::string ReadAll(int fd) { return net::testing::ReadUntilClosed(fd); }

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
      if (r.target == "/hold") {
        ++holding;
        while (!release && !ctx.Done()) std::this_thread::sleep_for(5ms);
        --holding;
        return HttpResponse::Text(200, "held");
      }
      if (r.target == "/wait") {
        entered.set_value();
        if (ctx.WaitFor(60s)) ended_by_cancel = true;
        return HttpResponse::Text(200, "ended");
      }
      auto answer = HttpResponse::Text(200, r.method + " " + r.target + " " + r.body);
      answer.headers.emplace_back("X-Authority", r.authority);
      return answer;
    });
  }
  std::unique_ptr<HttpServer> server;
  CancelFunc cancel;
  std::atomic<int> handled = 0;
  std::atomic<bool> ended_by_cancel = false;
  std::atomic<int> holding = 0;  // requests to /hold running now
  std::atomic<bool> release = false;
  std::promise<void> entered;
};

// Polls cond every 20 ms for up to 30 s.
bool Eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (cond()) return true;
  }
  return cond();
}

// True when the server has closed fd: a read sees the end at once.
bool ClosedByServer(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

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

// A target in absolute form is served by its path; the authority is kept for the gate.
TEST_F(HttpTest, AbsoluteTargetsAreServedByTheirPath) {
  Start();
  struct Case {
    std::string target, path, authority;
  } cases[] = {
      {"http://127.0.0.1:9/a?q=1", "/a?q=1", "127.0.0.1:9"},
      {"HTTP://h:1/mcp", "/mcp", "h:1"},
      {"http://h:1", "/", "h:1"},
      {"http://h:1?x", "/?x", "h:1"},
      {"http://u@h:1/p", "/p", "u@h:1"},
      {"/plain", "/plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    int fd = Dial(server->Port());
    Write(fd, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = ReadAll(fd);
    ::close(fd);
    EXPECT_NE(all.find("\r\n\r\nGET " + c.path + " \n"), std::string::npos) << all;
    EXPECT_NE(all.find("X-Authority: " + c.authority + "\r\n"), std::string::npos) << all;
  }
}

// At the bound a new connection takes the place of the one that has waited longest for a request
// head, unless that head has come meanwhile; running requests keep theirs, so a new connection is
// closed at once when they hold every place.
TEST_F(HttpTest, AtTheBoundTheConnectionWaitingLongestGivesWay) {
  HttpOptions options;
  options.max_connections = 4;
  options.read_header_timeout = 120s;
  options.first_byte_timeout = 120s;
  struct Case {
    const char* name;
    std::string sent;  // by each of the four held connections
    bool extra_served;
  } cases[] = {
      {"nothing sent", "", true},
      {"a head begun", "GET / HTTP/1.1\r\n", true},
      {"running requests", "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(options);  // a server of its own: none of its places is still taken
    std::vector<int> held;
    for (int k = 0; k < 4; ++k) {
      held.push_back(Dial(server->Port()));
      Write(held.back(), c.sent);
      if (c.sent.ends_with("\r\n\r\n")) {
        ASSERT_TRUE(Eventually([&] { return holding == k + 1; }));
      }
    }
    int extra = Dial(server->Port());
    Write(extra, "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = ReadAll(extra);
    ::close(extra);
    EXPECT_EQ(all.find("GET /next") != std::string::npos, c.extra_served) << all;
    if (c.extra_served) {
      EXPECT_TRUE(Eventually([&] { return ClosedByServer(held[0]); }));
      for (std::size_t k = 1; k < held.size(); ++k) EXPECT_FALSE(ClosedByServer(held[k])) << k;
    } else {
      for (int fd : held) EXPECT_FALSE(ClosedByServer(fd));
    }
    release = true;
    for (int fd : held) ::close(fd);
    ASSERT_TRUE(Eventually([&] { return holding == 0; }));
    release = false;
  }
}

// A connection that sends not one byte is closed after the short first-byte time; one that has
// begun its head gets the whole head time.
TEST_F(HttpTest, AConnectionThatSendsNothingIsClosedFirst) {
  HttpOptions options;
  options.first_byte_timeout = 100ms;
  options.read_header_timeout = 120s;
  Start(options);
  int silent = Dial(server->Port());
  int begun = Dial(server->Port());
  Write(begun, "GET / HTTP/1.1\r\n");
  EXPECT_EQ(ReadAll(silent), "");  // returns once the server closes
  ::close(silent);
  EXPECT_FALSE(ClosedByServer(begun));
  Write(begun, "Host: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReadAll(begun).find("GET / "), std::string::npos);
  ::close(begun);
}

// A serving loop that fails (here its wait: more connections than the process may now have
// descriptors) is started again with the connections and the listener it had, and serves once
// the cause is gone.
TEST_F(HttpTest, AServingLoopThatFailsIsStartedAgain) {
  HttpOptions options;
  options.first_byte_timeout = 120s;
  options.read_header_timeout = 120s;
  Start(options);
  // Forty connections, each answered once and kept: all of them are the loop's to wait on.
  std::vector<int> held;
  for (int k = 0; k < 40; ++k) {
    held.push_back(Dial(server->Port()));
    Write(held.back(), "GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string answer;
    char buf[4096];
    ssize_t n;
    while (answer.find("GET /held \n") == std::string::npos &&
           (n = ::recv(held.back(), buf, sizeof buf, 0)) > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(answer.find("GET /held \n"), std::string::npos) << k;
  }
  int poke = ::socket(AF_INET, SOCK_STREAM, 0);  // made now: no descriptor can be had below
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit low = limit;
  low.rlim_cur = 30;  // below the 43 descriptors that the loop waits on
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(poke, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // wakes the loop
  const bool restarted = Eventually([&] { return server->Restarts() > 0; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_TRUE(restarted);
  ::close(poke);
  int served = 0;
  for (int k = 0; k < 3; ++k) {
    int fd = Dial(server->Port());
    Write(fd, "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    served += ReadAll(fd).find("GET /after") != std::string::npos;
    ::close(fd);
  }
  EXPECT_EQ(served, 3);
  for (int fd : held) ::close(fd);
}

// A client that gives up on a running request closes its connection: the request's context
// ends, so the handler's work stops and its thread is free.
TEST_F(HttpTest, APeerThatClosesCancelsItsRequest) {
  Start();
  int fd = Dial(server->Port());
  Write(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return ended_by_cancel.load(); }));
  // The server goes on serving.
  fd = Dial(server->Port());
  Write(fd, "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReadAll(fd).find("GET /after"), std::string::npos);
  ::close(fd);
}

}  // namespace
}  // namespace tessary::platform::mcp

// The request gate: refusals in their order, the limits on heads and bodies, and connections that
// hold no thread and leave the workspace its descriptors.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/database/database.h"
#include "internal/database/memory_vault.h"
#include "internal/database/testing_test.h"
#include "internal/driver/registry.h"
#include "internal/drivers/sqlite/sqlite.h"
#include "internal/mcpserver/mcpserver.h"
#include "internal/mcpserver/mcpserver_testing.h"
#include "internal/platform/net/dial_testing.h"

namespace tessary::mcpserver {
namespace {

using database::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST_F(McpTest, GateRefusesInItsOrderAndEveryAnswerIsNoStore) {
  Status st = Started();
  const std::string host_text = fmt::format("127.0.0.1:{}", st.port);
  const std::string bearer = "Authorization: Bearer " + st.token;
  std::string other_token(64, 'a');
  if (other_token == st.token) other_token[0] = 'b';
  struct Case {
    std::string name, host, path;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"localhost is another spelling",
       fmt::format("localhost:{}", st.port),
       "/mcp",
       {bearer},
       403,
       "forbidden origin or host\n"},
      {"a page's origin",
       host_text,
       "/mcp",
       {bearer, "Origin: http://127.0.0.1"},
       403,
       "forbidden origin or host\n"},
      {"origin wins over a missing token",
       host_text,
       "/mcp",
       {"Origin: https://evil.test"},
       403,
       "forbidden origin or host\n"},
      {"no token", host_text, "/mcp", {}, 401, "authentication required\n"},
      {"another token of the same length",
       host_text,
       "/mcp",
       {"Authorization: Bearer " + other_token},
       401,
       "authentication required\n"},
      {"the token alone",
       host_text,
       "/mcp",
       {"Authorization: " + st.token},
       401,
       "authentication required\n"},
      {"lower-case scheme",
       host_text,
       "/mcp",
       {"Authorization: bearer " + st.token},
       401,
       "authentication required\n"},
      {"token before path", host_text, "/", {}, 401, "authentication required\n"},
      {"a page's origin after an empty one",
       host_text,
       "/mcp",
       {bearer, "Origin:", "Origin: http://evil.test"},
       403,
       "forbidden origin or host\n"},
      {"a second Host",
       host_text,
       "/mcp",
       {bearer, "Host: " + host_text},
       403,
       "forbidden origin or host\n"},
      {"a second Host that differs",
       host_text,
       "/mcp",
       {bearer, "Host: evil.test"},
       403,
       "forbidden origin or host\n"},
      {"empty origins pass",
       host_text,
       "/mcp",
       {bearer, "Origin:", "Origin: "},
       405,
       "method not allowed\n"},
      {"two Authorization lines, both right",
       host_text,
       "/mcp",
       {bearer, bearer},
       401,
       "authentication required\n"},
      {"a right Authorization line, then another",
       host_text,
       "/mcp",
       {bearer, "Authorization: Bearer " + other_token},
       401,
       "authentication required\n"},
      {"absolute target",
       host_text,
       "http://" + host_text + "/mcp",
       {bearer},
       405,
       "method not allowed\n"},
      {"absolute target naming another host",
       host_text,
       fmt::format("http://localhost:{}/mcp", st.port),
       {bearer},
       403,
       "forbidden origin or host\n"},
      {"absolute target with a user",
       host_text,
       "http://u@" + host_text + "/mcp",
       {bearer},
       403,
       "forbidden origin or host\n"},
      {"absolute target, Host of another spelling",
       fmt::format("localhost:{}", st.port),
       "http://" + host_text + "/mcp",
       {bearer},
       403,
       "forbidden origin or host\n"},
      {"absolute target below the path",
       host_text,
       "http://" + host_text + "/mcp/x",
       {bearer},
       404,
       "404 page not found\n"},
      {"trailing slash", host_text, "/mcp/", {bearer}, 404, "404 page not found\n"},
      {"root", host_text, "/", {bearer}, 404, "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Send(st.port, Request("GET", tc.path, tc.host, tc.headers));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_THAT(r.head, HasSubstr("Cache-Control: no-store"));
    EXPECT_THAT(r.head, HasSubstr("Content-Type: text/plain; charset=utf-8"));
    EXPECT_THAT(r.head, HasSubstr("X-Content-Type-Options: nosniff"));
  }
  // Past the gate: the handler answers GET with 405 (no event stream), still no-store.
  auto r = Send(st.port, Request("GET", "/mcp", host_text, {bearer}));
  EXPECT_EQ(r.status, 405);
  EXPECT_THAT(r.head, HasSubstr("Cache-Control: no-store"));
  // A call sent with an absolute target is served as one to "/mcp".
  r = Send(st.port, Request("POST", "http://" + host_text + "/mcp", host_text,
                            {bearer, "Content-Type: application/json",
                             "Accept: application/json, text/event-stream"},
                            R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_THAT(r.body, HasSubstr("list_databases"));
}

TEST_F(McpTest, RefusedRequestWithABodyIsAnsweredAndClosed) {
  Status st = Started();
  // Keep-alive asked for, body unread: the server must close instead of reading it as a request.
  std::string text = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 10\r\n\r\n0123456789", st.port);
  auto r = Send(st.port, text);
  EXPECT_EQ(r.status, 401);
  EXPECT_THAT(r.head, HasSubstr("Connection: close"));
}

TEST_F(McpTest, HeadsAreLimitedToTheirBytes) {
  Status st = Started();
  const std::string host_text = fmt::format("127.0.0.1:{}", st.port);
  // The whole head, request line and blank line included, of exactly n bytes.
  auto head_of = [&](std::size_t n) {
    std::string text = Request("GET", "/mcp", host_text, {"Authorization: Bearer " + st.token});
    const std::string pad = "X-Pad: ";
    const std::size_t fill = n - text.size() - pad.size() - 2;
    text.insert(text.size() - 2, pad + std::string(fill, 'a') + "\r\n");
    EXPECT_EQ(text.size(), n);
    return text;
  };
  auto r = Send(st.port, head_of(16384));
  EXPECT_EQ(r.status, 405) << r.head;  // reached the handler, which serves POST only
  r = Send(st.port, head_of(16385));
  EXPECT_EQ(r.status, 431) << r.head;
  EXPECT_THAT(r.head, HasSubstr("Cache-Control: no-store"));
}

TEST_F(McpTest, BodiesAreLimitedToOneMebibyte) {
  Status st = Started();
  std::string big(1048577, ' ');
  // The refusal comes before the body is read; the client, still sending it, reads the answer
  // (every time, not a reset).
  for (int i = 0; i < 5; ++i) {
    auto r =
        Send(st.port,
             Request("POST", "/mcp", fmt::format("127.0.0.1:{}", st.port),
                     {"Authorization: Bearer " + st.token, "Content-Type: application/json"}, big));
    EXPECT_EQ(r.status, 413) << i;
    EXPECT_THAT(r.head, HasSubstr("Cache-Control: no-store"));
  }
  // A chunked body found too large while it is read.
  std::string chunked = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Type: "
      "application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
      st.port, st.token);
  for (int i = 0; i < 3; ++i) chunked += fmt::format("80000\r\n{}\r\n", std::string(0x80000, ' '));
  chunked += "0\r\n\r\n";
  auto r = Send(st.port, chunked);
  EXPECT_EQ(r.status, 413);
  // Exactly the limit reaches the handler (and fails there as JSON, not as a size).
  std::string exact(1048576, ' ');
  r = Send(st.port,
           Request("POST", "/mcp", fmt::format("127.0.0.1:{}", st.port),
                   {"Authorization: Bearer " + st.token, "Content-Type: application/json"}, exact));
  EXPECT_EQ(r.status, 400);
}

int Dial(int port) { return platform::net::testing::DialLoopback(port); }

// Reads one answer (head and Content-Length body) from a connection that stays open.
Reply ReadOneAnswer(int fd) {
  std::string all;
  char buf[65536];
  Reply r;
  for (;;) {
    auto split = all.find("\r\n\r\n");
    if (split != std::string::npos) {
      std::smatch m;
      std::string head = all.substr(0, split);
      std::size_t length = 0;
      if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) {
        length = std::stoul(m[1]);
      }
      if (all.size() >= split + 4 + length) {
        r.head = head;
        r.body = all.substr(split + 4, length);
        r.status = std::stoi(all.substr(9, 3));
        return r;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return r;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Polls cond every 20 ms for up to 30 s.
bool Eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (cond()) return true;
  }
  return cond();
}

// Connections that wait between requests, or that have sent only part of a head, hold no thread;
// once their clients close them, their descriptors are gone too.
TEST_F(McpTest, IdleConnectionsHoldNoThread) {
  Status st = Started();
  const std::string host_text = fmt::format("127.0.0.1:{}", st.port);
  const std::string call =
      Request("POST", "/mcp", host_text,
              {"Authorization: Bearer " + st.token, "Content-Type: application/json",
               "Accept: application/json, text/event-stream"},
              R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // Without "Connection: close": the connection stays open after the answer.
  const std::string kept = std::regex_replace(call, std::regex("Connection: close\r\n"), "");
  EXPECT_EQ(Rpc(st, "tools/list", OrderedJson::object())["result"]["tools"].size(), 5u);
  const std::size_t threads = CountEntries("/proc/self/task");
  const std::size_t fds = CountEntries("/proc/self/fd");

  std::vector<int> clients;
  for (int k = 0; k < 30; ++k) {
    int fd = Dial(st.port);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_EQ(::send(fd, kept.data(), kept.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kept.size()));
    EXPECT_EQ(ReadOneAnswer(fd).status, 200) << k;
  }
  for (int k = 0; k < 30; ++k) {
    int fd = Dial(st.port);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    const std::string part = kept.substr(0, 40);
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
  }
  // A second request on a kept connection is still served.
  ASSERT_EQ(::send(clients[0], kept.data(), kept.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kept.size()));
  EXPECT_EQ(ReadOneAnswer(clients[0]).status, 200);
  EXPECT_LE(CountEntries("/proc/self/task"), threads + 2);

  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fds; }));
  EXPECT_LE(CountEntries("/proc/self/task"), threads + 2);
  EXPECT_EQ(Rpc(st, "tools/list", OrderedJson::object())["result"]["tools"].size(), 5u);
}

// A process whose descriptor limit is 512 runs the host while another process opens 700
// connections to it and keeps them: no more than the bound stay open, and the workspace can still
// write its files.
TEST(McpDescriptorLimitTest, IdleConnectionsLeaveTheWorkspaceItsDescriptors) {
  ASSERT_TRUE(RaiseOpenFileLimit());
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  ASSERT_GE(limit.rlim_cur, 1024u);

  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  TempDir dir;
  // Forked before this test starts any thread of its own: the child is the server's process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto say = [&](const std::string& line) {
      (void)!::write(from_child[1], line.data(), line.size());
    };
    rlimit low{.rlim_cur = 512, .rlim_max = limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(2);
    driver::Registry engines;
    engines.Register(drivers::sqlite::MakeSpec());
    auto service = database::Service::New(dir.path(), std::make_shared<database::MemoryVault>(),
                                          database::ServiceOptions{&engines});
    if (!service) std::_Exit(3);
    auto host = Host::New(**service);
    auto [status, err] = host->Start(0);
    if (!err) std::_Exit(4);
    say(fmt::format("{} {}\n", status.port, status.token));
    char go;
    if (::read(to_child[0], &go, 1) != 1) std::_Exit(5);
    driver::Connection conn;
    conn.name = "saved under load";
    conn.driver = "sqlite";
    conn.database = dir.path() + "/x.db";
    auto saved = (*service)->Save(Context::Background(), conn);
    say(saved ? "saved\n" : saved.error().Message() + "\n");
    host.reset();
    (*service)->Close();
    std::_Exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  auto read_line = [&] {
    std::string line;
    char c;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  };
  const std::string started = read_line();
  const auto space = started.find(' ');
  ASSERT_NE(space, std::string::npos) << started;
  const int port = std::stoi(started.substr(0, space));
  const std::string token = started.substr(space + 1);
  // Each client makes one call and keeps its connection: served ones wait for the next call.
  const std::string call = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nAccept: application/json, "
      "text/event-stream\r\nContent-Length: 46\r\n\r\n"
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/list"}})",
      port, token);
  std::vector<int> clients;
  for (int k = 0; k < 700; ++k) {
    int fd = Dial(port);
    ASSERT_GE(fd, 0) << k;
    clients.push_back(fd);
    ASSERT_EQ(::send(fd, call.data(), call.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(call.size()));
  }
  // Every client is answered or turned away; none waits unaccepted.
  std::vector<int> outcome(clients.size());  // 0 waiting, 1 answered, 2 closed unanswered
  auto settled = [&] {
    char buf[4096];
    for (std::size_t k = 0; k < clients.size(); ++k) {
      if (outcome[k] != 0) continue;
      ssize_t n = ::recv(clients[k], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) outcome[k] = 1;
      if (n == 0 || (n < 0 && errno != EAGAIN)) outcome[k] = 2;
    }
    return std::count(outcome.begin(), outcome.end(), 0) == 0;
  };
  EXPECT_TRUE(Eventually(settled));
  const auto answered = std::count(outcome.begin(), outcome.end(), 1);
  EXPECT_GE(answered, 1);
  // Served connections gave their places up to newer ones: no more than the bound stay open.
  int open = 0;
  for (int fd : clients) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    if (n < 0 && errno == EAGAIN) ++open;
  }
  EXPECT_LE(open, 64);
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  EXPECT_EQ(read_line(), "saved");
  for (int fd : clients) ::close(fd);
  ::close(to_child[1]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  ::close(from_child[0]);
}

}  // namespace
}  // namespace tessary::mcpserver

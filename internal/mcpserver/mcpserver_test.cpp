// The MCP host over a real workspace service with the sample database: the request gate, start
// and stop, the five tools through HTTP, and the official client against the endpoint.
#include "internal/mcpserver/mcpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "internal/base/files.h"
#include "internal/database/database.h"
#include "internal/database/testing_test.h"
#include "internal/driver/driver.h"
#include "internal/drivers/mongodb/mongodb.h"
#include "internal/drivers/mysql/mysql.h"
#include "internal/drivers/postgres/postgres.h"
#include "internal/drivers/sqlite/sqlite.h"
#include "internal/platform/net/dial_testing.h"
#include "internal/platform/net/silent_server_testing.h"
#include "internal/platform/sql/postgres_test_util.h"

namespace tessary::mcpserver {
namespace {

using database::testing::ScopedEnv;
using database::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Status stays 0 when nothing that looks like a status line came back, as when the connect failed
// or the server closed after at most 12 bytes. Head is everything before the first blank line and
// body everything after it.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends raw request text and reads until the server closes.
Reply Send(int port, const std::string& text) {
  // Opens a fresh loopback connection for each call, so every request is answered on a connection
  // of its own.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply r;
  // A failed connect gives the empty Reply, so callers see status 0, the same as a connection cut
  // without an answer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return r;
  }
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a peer that closed early into an error return instead of SIGPIPE. A
    // failed send only stops sending: the loop below still reads whatever the server answered,
    // which the size-limit tests rely on.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string all;
  char buf[65536];
  // Reads until the server closes its side, which works because Request always adds "Connection:
  // close". A kept-alive connection would block here.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto split = all.find("\r\n\r\n");
  r.head = all.substr(0, split);
  if (split != std::string::npos) r.body = all.substr(split + 4);
  // The status is the three characters after "HTTP/1.1 ". For example "HTTP/1.1 413 Payload..."
  // gives substr(9, 3) = "413". With 12 bytes or fewer the status stays 0.
  if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
  return r;
}

// Builds raw HTTP/1.1 request text with Host and "Connection: close" first, then the given header
// lines in order, a blank line and the body.
std::string Request(std::string_view method, std::string_view path, std::string_view host,
                    const std::vector<std::string>& headers, std::string_view body = {}) {
  std::string text =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", method, path, host);
  for (const auto& h : headers) text += h + "\r\n";
  // Every POST gets a Content-Length, 0 for an empty body, so the server can read a complete
  // request. A GET gets one only when a body is given.
  if (!body.empty() || method == "POST") text += fmt::format("Content-Length: {}\r\n", body.size());
  text += "\r\n";
  text += body;
  return text;
}

// Fixture that builds a workspace service in a temporary directory with an in-memory vault and the
// four engines registered, then a host over that service; most tests call Started() first and talk
// to the host only over loopback HTTP.
class McpTest : public ::testing::Test {
 protected:
  // Registering the engines lets saved connections of these four drivers be opened. A failed
  // Service::New stops SetUp before host is built, and TearDown then skips the Close.
  void SetUp() override {
    engines.Register(drivers::sqlite::MakeSpec());
    engines.Register(drivers::postgres::MakeSpec());
    engines.Register(drivers::mysql::MakeSpec());
    engines.Register(drivers::mongodb::MakeSpec());
    auto s = database::Service::New(dir.path(), std::make_shared<database::MemoryVault>(),
                                    database::ServiceOptions{&engines});
    ASSERT_TRUE(s) << s.error().Message();
    service = std::move(*s);
    host = Host::New(*service);
  }
  void TearDown() override {
    // The host is built over *service, so it is destroyed before the service is closed.
    host.reset();
    if (service) service->Close();
  }

  // Port 0 lets the listener pick a free port, which the returned Status reports. err is true on
  // success, and EXPECT keeps going so the caller still gets the Status.
  Status Started() {
    auto [status, err] = host->Start(0);
    EXPECT_TRUE(err) << err.error().Message();
    return status;
  }

  // One JSON-RPC call through the endpoint, as an authorised client sends it.
  OrderedJson Rpc(const Status& st, const std::string& method, OrderedJson params) {
    // Sends the message with id 1 and both JSON and event-stream accepted, then checks for 200 and
    // parses the whole body as one JSON value.
    OrderedJson msg = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    auto reply = Send(
        st.port, Request("POST", "/mcp", fmt::format("127.0.0.1:{}", st.port),
                         {"Authorization: Bearer " + st.token, "Content-Type: application/json",
                          "Accept: application/json, text/event-stream"},
                         msg.dump()));
    EXPECT_EQ(reply.status, 200) << reply.head << reply.body;
    auto parsed = ParseJson(reply.body, {.keep_number_text = false});
    // A parse failure gives a null OrderedJson, so callers that index into it read nulls and their
    // expectations fail instead of throwing.
    return parsed ? *parsed : OrderedJson();
  }
  OrderedJson Call(const Status& st, const std::string& tool, OrderedJson args) {
    // Gives only the "result" member, so a JSON-RPC error reply comes back as null here; tests
    // that need the error use Rpc directly.
    return Rpc(st, "tools/call", {{"name", tool}, {"arguments", std::move(args)}})["result"];
  }

  // These members are constructed with the fixture, before SetUp runs, so the service is created
  // with both environment settings already in place.
  ScopedEnv sample{"TESSARY_SAMPLE", "1"};
  ScopedEnv demo{"TESSARY_DEMO_ONLY", nullptr};
  TempDir dir;
  driver::Registry engines;
  std::unique_ptr<database::Service> service;
  std::unique_ptr<Host> host;
};

// The Host and Origin check runs before the token check, and the token check runs before path
// routing. Every answer, refused or not, carries no-store, text/plain and nosniff.
TEST_F(McpTest, GateRefusesInItsOrderAndEveryAnswerIsNoStore) {
  Status st = Started();
  const std::string host_text = fmt::format("127.0.0.1:{}", st.port);
  const std::string bearer = "Authorization: Bearer " + st.token;
  // Same length as the real 64-hex-digit token, so only the content differs. The next line makes
  // sure it cannot equal the real one by chance.
  std::string other_token(64, 'a');
  if (other_token == st.token) other_token[0] = 'b';
  struct Case {
    std::string name, host, path;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  // Expectations worth noting: 403 beats a missing token, and a duplicate Host or Authorization
  // line is refused even when both copies are right. Empty Origin lines pass. An absolute-form
  // target must name the same host with no user part.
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
  // Each case is a GET, so a request that gets through the gate reaches the handler and shows up
  // as 405 rather than 200.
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
  // The handler refuses GET on /mcp with 405; the test expects no event stream to be offered
  // there.
  EXPECT_EQ(r.status, 405);
  EXPECT_THAT(r.head, HasSubstr("Cache-Control: no-store"));
  // A call sent with an absolute target is served as one to "/mcp".
  r = Send(st.port, Request("POST", "http://" + host_text + "/mcp", host_text,
                            {bearer, "Content-Type: application/json",
                             "Accept: application/json, text/event-stream"},
                            R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  // The absolute-form target is routed as "/mcp" once its authority matches the Host line, and
  // tools/list answers normally.
  EXPECT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_THAT(r.body, HasSubstr("list_databases"));
}

// No Authorization line, so the request is refused with 401 while its 10-byte body is still
// unread.
TEST_F(McpTest, RefusedRequestWithABodyIsAnsweredAndClosed) {
  Status st = Started();
  // Keep-alive asked for, body unread: the server must close instead of reading it as a request.
  std::string text = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 10\r\n\r\n0123456789", st.port);
  // The request asks for keep-alive by leaving out "Connection: close". The answer must still say
  // "Connection: close", so the unread body cannot be taken as the start of a new request.
  auto r = Send(st.port, text);
  EXPECT_EQ(r.status, 401);
  EXPECT_THAT(r.head, HasSubstr("Connection: close"));
}

// The head limit is 16384 bytes, counting from the request line through the final blank line.
TEST_F(McpTest, HeadsAreLimitedToTheirBytes) {
  Status st = Started();
  const std::string host_text = fmt::format("127.0.0.1:{}", st.port);
  // The whole head, request line and blank line included, of exactly n bytes.
  auto head_of = [&](std::size_t n) {
    std::string text = Request("GET", "/mcp", host_text, {"Authorization: Bearer " + st.token});
    const std::string pad = "X-Pad: ";
    // Fill sized so the padding line "X-Pad: " + fill + "\r\n", inserted before the closing blank
    // line, makes the head exactly n bytes: n = text.size() + 7 + fill + 2.
    const std::size_t fill = n - text.size() - pad.size() - 2;
    text.insert(text.size() - 2, pad + std::string(fill, 'a') + "\r\n");
    EXPECT_EQ(text.size(), n);
    return text;
  };
  // At exactly the limit the head is accepted and the GET reaches the handler, hence 405.
  auto r = Send(st.port, head_of(16384));
  EXPECT_EQ(r.status, 405) << r.head;  // reached the handler, which serves POST only
  // One byte over gives 431, still marked no-store.
  r = Send(st.port, head_of(16385));
  EXPECT_EQ(r.status, 431) << r.head;
  EXPECT_THAT(r.head, HasSubstr("Cache-Control: no-store"));
}

TEST_F(McpTest, BodiesAreLimitedToOneMebibyte) {
  Status st = Started();
  // 1048577 bytes is one byte over 1 MiB. The refusal comes from Content-Length before any of it
  // is read.
  std::string big(1048577, ' ');
  // The refusal comes before the body is read; the client, still sending it, reads the answer
  // (every time, not a reset).
  for (int i = 0; i < 5; ++i) {
    // Repeated five times: each time the client must read the 413 even though the server stopped
    // reading while the client was still sending.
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
  // Each chunk size line is hex: 80000 is 0x80000 = 524288 bytes. Three chunks make 1572864 bytes,
  // which passes 1 MiB partway through the second chunk, so the 413 comes while the body is being
  // read.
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
  // Unlike Send, stops after one answer, so the connection can be reused for another request.
  std::string all;
  char buf[65536];
  Reply r;
  for (;;) {
    auto split = all.find("\r\n\r\n");
    if (split != std::string::npos) {
      std::smatch m;
      std::string head = all.substr(0, split);
      std::size_t length = 0;
      // The Content-Length match ignores case. With no such header the body is taken as empty and
      // the answer ends at the blank line.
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
    // If the peer closes or errors before a whole answer has arrived, the Reply comes back empty
    // with status 0.
    if (n <= 0) return r;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

// Counts the entries in a directory. It is used on /proc/self/task for the number of threads and
// on /proc/self/fd for open descriptors.
std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Polls cond every 20 ms for up to 30 s.
bool Eventually(const std::function<bool()>& cond) {
  // Polls until cond holds or 30 s pass. It checks one last time after the deadline, so a
  // condition that becomes true at the very end still counts.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (cond()) return true;
  }
  return cond();
}

// Connections that wait between requests, or that have sent only part of a head, hold no thread;
// once their clients close them, their descriptors are gone too.
TEST_F(McpTest, IdleConnectionsHoldNoThread) {
  // Passes only if 60 idle or half-sent connections add at most two threads, and descriptors
  // return to the baseline once the clients close.
  Status st = Started();
  const std::string host_text = fmt::format("127.0.0.1:{}", st.port);
  const std::string call =
      Request("POST", "/mcp", host_text,
              {"Authorization: Bearer " + st.token, "Content-Type: application/json",
               "Accept: application/json, text/event-stream"},
              R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // Without "Connection: close": the connection stays open after the answer.
  const std::string kept = std::regex_replace(call, std::regex("Connection: close\r\n"), "");
  // The baselines below are taken after one call has already been served. Later counts are
  // compared against them.
  EXPECT_EQ(Rpc(st, "tools/list", OrderedJson::object())["result"]["tools"].size(), 5u);
  const std::size_t threads = CountEntries("/proc/self/task");
  const std::size_t fds = CountEntries("/proc/self/fd");

  std::vector<int> clients;
  // Thirty connections, each served once and then left open and idle, waiting for a next request.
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
    // The first 40 bytes of the request, a head cut short, which the server must hold without a
    // thread of its own.
    const std::string part = kept.substr(0, 40);
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
  }
  // A second request on a kept connection is still served.
  ASSERT_EQ(::send(clients[0], kept.data(), kept.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kept.size()));
  EXPECT_EQ(ReadOneAnswer(clients[0]).status, 200);
  // The allowance of two threads is the most the 60 open connections may add.
  EXPECT_LE(CountEntries("/proc/self/task"), threads + 2);

  for (int fd : clients) ::close(fd);
  // Descriptors come back only after the server notices the closes, so the count is polled rather
  // than checked once.
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fds; }));
  EXPECT_LE(CountEntries("/proc/self/task"), threads + 2);
  EXPECT_EQ(Rpc(st, "tools/list", OrderedJson::object())["result"]["tools"].size(), 5u);
}

// A process whose descriptor limit is 512 runs the host while another process opens 700
// connections to it and keeps them: no more than the bound stay open, and the workspace can still
// write its files.
TEST(McpDescriptorLimitTest, IdleConnectionsLeaveTheWorkspaceItsDescriptors) {
  // The parent's soft descriptor limit must equal its hard one, and be at least 1024, so it can
  // hold 700 client sockets itself.
  ASSERT_TRUE(RaiseOpenFileLimit());
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  ASSERT_GE(limit.rlim_cur, 1024u);

  // Both pipes are close-on-exec. to_child carries the go byte to the child; from_child carries
  // its lines back.
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  TempDir dir;
  // Forked before this test starts any thread of its own: the child is the server's process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports over the pipe one line at a time. A failed write is ignored because the
    // parent then sees a short or empty line.
    auto say = [&](const std::string& line) {
      (void)!::write(from_child[1], line.data(), line.size());
    };
    // Only the soft limit drops to 512; the hard limit stays as inherited.
    rlimit low{.rlim_cur = 512, .rlim_max = limit.rlim_max};
    // Each setup failure in the child exits with its own code (2 to 5), which the parent's wait
    // check reports as wstatus.
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(2);
    driver::Registry engines;
    engines.Register(drivers::sqlite::MakeSpec());
    auto service = database::Service::New(dir.path(), std::make_shared<database::MemoryVault>(),
                                          database::ServiceOptions{&engines});
    if (!service) std::_Exit(3);
    auto host = Host::New(**service);
    auto [status, err] = host->Start(0);
    if (!err) std::_Exit(4);
    // The line is "<port> <token>\n", which the parent splits at the first space.
    say(fmt::format("{} {}\n", status.port, status.token));
    char go;
    // Blocks until the parent has opened all its connections, so the Save below runs while they
    // are all held.
    if (::read(to_child[0], &go, 1) != 1) std::_Exit(5);
    driver::Connection conn;
    conn.name = "saved under load";
    conn.driver = "sqlite";
    conn.database = dir.path() + "/x.db";
    // The Save must still succeed even though the host holds many connections under the lowered
    // limit.
    auto saved = (*service)->Save(Context::Background(), conn);
    say(saved ? "saved\n" : saved.error().Message() + "\n");
    host.reset();
    (*service)->Close();
    // _Exit ends the child without running atexit handlers or flushing stdio buffers copied from
    // the parent.
    std::_Exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // Reads one byte at a time up to a newline or end of file. A child that died early gives an
  // empty or partial line.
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
  // The call's Content-Length of 46 is the exact byte count of
  // {"jsonrpc":"2.0","id":1,"method":"tools/list"}; the doubled braces are fmt escapes.
  for (int k = 0; k < 700; ++k) {
    int fd = Dial(port);
    ASSERT_GE(fd, 0) << k;
    clients.push_back(fd);
    ASSERT_EQ(::send(fd, call.data(), call.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(call.size()));
  }
  // Every client is answered or turned away; none waits unaccepted.
  std::vector<int> outcome(clients.size());  // 0 waiting, 1 answered, 2 closed unanswered
  // Sorts each waiting client without blocking. Any data means answered; EOF or an error other
  // than EAGAIN means closed unanswered; EAGAIN leaves it waiting for the next poll.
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
  // At least one of the 700 must have been served, not just turned away.
  EXPECT_GE(answered, 1);
  // Served connections gave their places up to newer ones: no more than the bound stay open.
  int open = 0;
  for (int fd : clients) {
    char buf[4096];
    ssize_t n;
    // Drains whatever is pending. A final EAGAIN means the socket is still open on the server
    // side; EOF or an error means it was closed.
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    if (n < 0 && errno == EAGAIN) ++open;
  }
  // The number of connections still open must be at most 64, even with 700 dialled.
  EXPECT_LE(open, 64);
  // Releases the child to save its connection while the parent still holds every socket.
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  EXPECT_EQ(read_line(), "saved");
  for (int fd : clients) ::close(fd);
  ::close(to_child[1]);
  int wstatus = 0;
  // The child exits 0 only if it started, saved and shut down; any other status is printed.
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  ::close(from_child[0]);
}

// Covers the port range check, the fields of a running Status and their JSON form, a second Start
// while running, Stop twice, restarting on the same port, and a port already taken.
TEST_F(McpTest, StartStopAndStatus) {
  EXPECT_EQ(host->Status(), Status{});
  // Both values lie just outside 0 to 65535. They are refused with the message below, and the
  // Status stays empty.
  for (int64_t bad : {-1LL, 65536LL}) {
    auto [st, err] = host->Start(bad);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(), "port must be between 0 and 65535");
    EXPECT_EQ(st, Status{});
  }
  Status first = Started();
  EXPECT_TRUE(first.running);
  // The token is 64 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(first.token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(first.endpoint, fmt::format("http://127.0.0.1:{}/mcp", first.port));
  EXPECT_EQ(WriteJson(first.ToJson()),
            fmt::format(R"({{"running":true,"endpoint":"{}","token":"{}","port":{}}})",
                        first.endpoint, first.token, first.port));
  // A running host keeps its port and token whatever is asked.
  auto [again, err] = host->Start(first.port == 43171 ? 43172 : 43171);
  // Start on a running host succeeds but returns the current Status: the requested port, chosen to
  // differ from first.port, is ignored.
  EXPECT_TRUE(err);
  EXPECT_EQ(again, first);

  EXPECT_TRUE(host->Stop());
  EXPECT_EQ(host->Status(), Status{});
  EXPECT_TRUE(host->Stop());  // stopped: nothing to do

  // The same port again (the listener reuses the address), with a new token.
  auto [second, err2] = host->Start(first.port);
  // Restarting on the same port must succeed, and the new token must differ from the old one.
  ASSERT_TRUE(err2) << err2.error().Message();
  EXPECT_EQ(second.port, first.port);
  EXPECT_NE(second.token, first.token);

  // A port held by another listener: the listening error, and the host stays stopped.
  auto other = Host::New(*service);
  // The port is held by the running host, so the second host's Start fails with the listen error,
  // and that host reports an empty Status.
  auto [st, busy] = other->Start(second.port);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            fmt::format("could not listen on 127.0.0.1:{}: address already in use", second.port));
  EXPECT_EQ(st, Status{});
  EXPECT_EQ(other->Status(), Status{});
}

// The JSON-RPC cases compare raw body text, so large ids must come back exactly as written rather
// than reformatted.
TEST_F(McpTest, ProtocolAnswers) {
  Status st = Started();
  OrderedJson init = Rpc(st, "initialize",
                         {{"protocolVersion", "2025-03-26"},
                          {"capabilities", OrderedJson::object()},
                          {"clientInfo", {{"name", "t"}, {"version", "1"}}}})["result"];
  EXPECT_EQ(init["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["serverInfo"], (OrderedJson{{"name", "Tessary"}, {"version", "1.0.0"}}));
  EXPECT_THAT(init["instructions"].get<std::string>(),
              StartsWith("Use list_databases to discover saved connections"));
  // An unknown protocol version is not refused: the answer names the server's own version instead.
  EXPECT_EQ(Rpc(st, "initialize", {{"protocolVersion", "1999-01-01"}})["result"]["protocolVersion"],
            "2025-11-25");

  OrderedJson tools = Rpc(st, "tools/list", OrderedJson::object())["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_databases", "connect", "list_tables",
                                             "describe_table", "run_query"}));
  const OrderedJson hints = {{"readOnlyHint", true}, {"idempotentHint", true}};
  // The first four tools carry the read-only and idempotent hints; run_query, which can execute,
  // carries none.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tools[i]["annotations"], hints) << names[i];
  EXPECT_FALSE(tools[4].contains("annotations"));
  EXPECT_EQ(tools[4]["inputSchema"]["required"], (OrderedJson{"connectionId", "query"}));
  EXPECT_EQ(tools[4]["inputSchema"]["properties"]["page"]["description"], "Zero-based result page");

  // A notification is accepted without an answer.
  auto r =
      Send(st.port, Request("POST", "/mcp", fmt::format("127.0.0.1:{}", st.port),
                            {"Authorization: Bearer " + st.token, "Content-Type: application/json"},
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  // A message with no id is a notification: it gets 202 and an empty body.
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  // -32601 is JSON-RPC's "method not found": resources are not served.
  EXPECT_EQ(Rpc(st, "resources/list", OrderedJson::object())["error"]["code"], -32601);

  // Ids as sent, whatever their size; envelopes of the wrong types get Invalid Request.
  struct Case {
    std::string message, answer;
  };
  // An id that is an object cannot be echoed, so its error carries a null id. A batch is answered
  // element by element, in order.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-18446744073709551617,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-18446744073709551617,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"tools/call","params":{"name":"list_tables","arguments":{"connectionId":"sample","page":1}}})",
       R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{"content":[{"type":"text","text":"invalid arguments for tool \"list_tables\": value: unexpected additional property \"page\""}],"isError":true}})"},
      {R"({"jsonrpc":2,"id":"x","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":"x","method":5})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"([{"jsonrpc":null,"id":7,"method":"ping"},{"jsonrpc":"2.0","id":8,"method":"ping"}])",
       R"([{"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request"}},{"jsonrpc":"2.0","id":8,"result":{}}])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    auto answer = Send(
        st.port, Request("POST", "/mcp", fmt::format("127.0.0.1:{}", st.port),
                         {"Authorization: Bearer " + st.token, "Content-Type: application/json"},
                         tc.message));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, tc.answer);
  }
}

TEST_F(McpTest, ToolsAnswerThroughTheService) {
  Status st = Started();
  OrderedJson dbs = Call(st, "list_databases", OrderedJson::object());
  ASSERT_FALSE(dbs.value("isError", false)) << dbs.dump();
  // The sample connection is the only one listed, and its fields appear in this order.
  EXPECT_EQ(dbs["structuredContent"], (OrderedJson{{"databases",
                                                    {{{"id", "sample"},
                                                      {"name", "Sample workspace"},
                                                      {"driver", "sqlite"},
                                                      {"database", "sample.db"},
                                                      {"environment", "demo"},
                                                      {"editable", true}}}}}));
  // The text content is the same JSON as the structured content.
  EXPECT_EQ(ParseJson(dbs["content"][0]["text"].get<std::string>()).value(),
            dbs["structuredContent"]);

  OrderedJson connected = Call(st, "connect", {{"connectionId", "sample"}})["structuredContent"];
  EXPECT_EQ(connected["connectionId"], "sample");
  EXPECT_EQ(connected["schemas"], (OrderedJson{"main"}));
  EXPECT_EQ(connected["editable"], true);

  OrderedJson tables = Call(st, "list_tables", {{"connectionId", "sample"}, {"schema", "main"}});
  EXPECT_THAT(tables["content"][0]["text"].get<std::string>(),
              HasSubstr(R"({"name":"customers","type":"table"})"));
  // Without the optional schema: the engine's default one.
  OrderedJson unnamed = Call(st, "list_tables", {{"connectionId", "sample"}});
  // Leaving out schema must give the same tables as naming "main", the sample's default schema.
  EXPECT_EQ(unnamed["structuredContent"], tables["structuredContent"]) << unnamed.dump();

  OrderedJson columns =
      Call(st, "describe_table",
           {{"connectionId", "sample"}, {"schema", "main"}, {"table", "products"}});
  EXPECT_EQ(columns["structuredContent"]["columns"][0]["name"], "id");
  EXPECT_EQ(columns["structuredContent"]["columns"][0]["primary"], true);

  struct Case {
    std::string name;
    std::string tool;
    OrderedJson args;
    std::string error;  // a tool error containing this, or "" for success
  };
  // Every case must be a tool error (isError true, no structuredContent), not a JSON-RPC error.
  // The spaces-only query passes the empty check here and is refused further on.
  const std::vector<Case> cases = {
      {"table is required", "describe_table", {{"connectionId", "sample"}}, "table is required"},
      {"query is required",
       "run_query",
       {{"connectionId", "sample"}, {"query", ""}},
       "query is required"},
      {"negative page",
       "run_query",
       {{"connectionId", "sample"}, {"query", "SELECT 1"}, {"page", -1}},
       "page must be non-negative and pageSize must be 1–1000"},
      {"page size over 1000",
       "run_query",
       {{"connectionId", "sample"}, {"query", "SELECT 1"}, {"pageSize", 1001}},
       "page must be non-negative and pageSize must be 1–1000"},
      {"unknown key",
       "run_query",
       {{"connectionId", "sample"}, {"query", "SELECT 1"}, {"x", 1}},
       "unexpected additional property \"x\""},
      {"page as text",
       "run_query",
       {{"connectionId", "sample"}, {"query", "SELECT 1"}, {"page", "2"}},
       "page"},
      {"missing connection id", "run_query", {{"query", "SELECT 1"}}, "connectionId"},
      {"unknown connection",
       "run_query",
       {{"connectionId", "nope"}, {"query", "SELECT 1"}},
       "connection not found"},
      {"a NUL inside the query runs none of it",
       "run_query",
       {{"connectionId", "sample"}, {"query", std::string("SELECT 1 ") + '\0' + "+ 1"}},
       "statement text holding a NUL character cannot be sent"},
      {"a query of spaces passes the empty check",
       "run_query",
       {{"connectionId", "sample"}, {"query", "   "}},
       "select a table or enter SQL"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OrderedJson out = Call(st, tc.tool, tc.args);
    EXPECT_EQ(out.value("isError", false), true) << out.dump();
    EXPECT_THAT(out["content"][0]["text"].get<std::string>(), HasSubstr(tc.error));
    // Error results carry text content only.
    EXPECT_FALSE(out.contains("structuredContent"));
  }

  // Page size 0 reads 100 rows; the second page follows.
  OrderedJson page = Call(st, "run_query",
                          {{"connectionId", "sample"},
                           {"query", "SELECT id FROM customers ORDER BY id"},
                           {"pageSize", 0},
                           {"page", 1}})["structuredContent"];
  // A pageSize of 0 falls back to 100 rows. Page 1 is zero-based, so it skips the first 100 rows;
  // with ids counting from 1, its first row is id 101, and more rows remain.
  EXPECT_EQ(page["rows"].size(), 100u);
  EXPECT_EQ(page["rows"][0][0], 101);
  EXPECT_EQ(page["hasMore"], true);
}

// A connection saved with environment "production" starts locked, and execute is refused until
// EditMode unlocks it.
TEST_F(McpTest, ExecuteObeysTheEditLock) {
  Status st = Started();
  TempDir files;
  driver::Connection conn;
  conn.name = "prod";
  conn.driver = "sqlite";
  conn.database = files.Join("prod.db");
  conn.environment = "production";
  auto saved = service->Save(Context::Background(), conn);
  ASSERT_TRUE(saved) << saved.error().Message();

  OrderedJson dbs = Call(st, "list_databases", OrderedJson::object())["structuredContent"];
  ASSERT_EQ(dbs["databases"].size(), 2u);
  // Index 1 is the newly saved connection; the sample is listed first.
  EXPECT_EQ(dbs["databases"][1]["editable"], false);  // production starts locked

  OrderedJson out =
      Call(st, "run_query",
           {{"connectionId", saved->id}, {"query", "CREATE TABLE t(x)"}, {"execute", true}});
  EXPECT_EQ(out.value("isError", false), true);
  EXPECT_EQ(out["content"][0]["text"],
            "connection is locked (No-Edit); unlock it before executing changes");
  // Unlocking through the service makes the same execute call succeed, and list_databases then
  // shows the connection as editable.
  ASSERT_TRUE(service->EditMode(saved->id, true));
  out = Call(st, "run_query",
             {{"connectionId", saved->id}, {"query", "CREATE TABLE t(x)"}, {"execute", true}});
  EXPECT_FALSE(out.value("isError", false)) << out.dump();
  EXPECT_EQ(Call(st, "list_databases",
                 OrderedJson::object())["structuredContent"]["databases"][1]["editable"],
            true);
}

// The recursive CTE has no stopping condition and count(*) waits for every row, so this query runs
// until it is cancelled.
constexpr char kEndless[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Waits until the application lists a running MCP query on the connection; gives its request id.
std::string AwaitMcpProcess(database::Service& s, const std::string& connection = "sample") {
  // Polls the application-scope process list every 10 ms for up to 30 s and gives the first id
  // starting "mcp-". An empty string means none appeared in time.
  for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
       SteadyClock::now() < until;) {
    driver::Request req;
    req.id = connection;
    req.scope = "app";
    auto procs = s.Processes(Context::Background(), req);
    if (procs) {
      for (const auto& p : *procs) {
        if (p.id.rfind("mcp-", 0) == 0) return p.id;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

TEST_F(McpTest, RunningQueryIsListedAndCancelledFromTheProcessList) {
  Status st = Started();
  // Call runs on another thread and blocks until the query ends. The lambda captures by reference,
  // so st must outlive answer.get().
  auto answer = std::async(std::launch::async, [&] {
    return Call(st, "run_query", {{"connectionId", "sample"}, {"query", kEndless}});
  });
  std::string id = AwaitMcpProcess(*service);
  ASSERT_FALSE(id.empty());
  // A query started through MCP is listed as "mcp-" followed by 26 characters from A–Z and 2–7.
  EXPECT_TRUE(std::regex_match(id, std::regex("mcp-[A-Z2-7]{26}")));
  // Cancelling through the service, not through MCP, must end the query. The pending tool call
  // then returns a tool error mentioning "cancel".
  service->Cancel(id);
  OrderedJson out = answer.get();
  EXPECT_EQ(out.value("isError", false), true);
  EXPECT_THAT(out["content"][0]["text"].get<std::string>(), HasSubstr("cancel"));
}

// A tool call sent on a connection of its own, in the background, so that a stop can cut it.
std::future<Reply> CallInBackground(const Status& st, const std::string& tool,
                                    const OrderedJson& arguments) {
  // Builds the same envelope as Rpc, but without the Accept line, and sends it through Send on its
  // own connection.
  std::string body = OrderedJson{{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "tools/call"},
                                 {"params", {{"name", tool}, {"arguments", arguments}}}}
                         .dump();
  // Port, token and body are captured by value, so the thread does not depend on st or the
  // caller's strings.
  return std::async(std::launch::async, [port = st.port, token = st.token, body] {
    return Send(
        port, Request("POST", "/mcp", fmt::format("127.0.0.1:{}", port),
                      {"Authorization: Bearer " + token, "Content-Type: application/json"}, body));
  });
}

std::future<Reply> RunQueryInBackground(const Status& st, const std::string& connection,
                                        const std::string& query) {
  return CallInBackground(st, "run_query", {{"connectionId", connection}, {"query", query}});
}

// A connect that waits on a server which accepts and never answers: the stop cuts the open in
// flight, and the host answers its status at once afterwards.
TEST_F(McpTest, StopCutsAConnectWaitingOnASilentServer) {
  // Run for each engine. Every iteration saves a new connection pointing at a fresh silent server
  // and starts the host again, since the previous iteration stopped it.
  for (std::string engine : {"mysql", "mongodb"}) {
    SCOPED_TRACE(engine);
    platform::net::testing::SilentServer silent;
    driver::Connection conn;
    conn.name = "silent " + engine;
    conn.driver = engine;
    conn.host = "127.0.0.1";
    conn.port = silent.port();
    conn.username = "u";
    conn.environment = "local";
    auto saved = service->Save(Context::Background(), conn);
    ASSERT_TRUE(saved) << saved.error().Message();
    // The host is started after the Save, which runs through the service directly.
    Status st = Started();
    auto answer = CallInBackground(st, "connect", {{"connectionId", saved->id}});
    // Waits until the driver's connection has reached the silent server, so the open is in flight
    // when Stop runs.
    ASSERT_TRUE(silent.AwaitConnection());
    EXPECT_TRUE(host->Stop());  // returns once the request's handler, and so the open, ended
    EXPECT_EQ(host->Status(), Status{});
    EXPECT_EQ(answer.get().status, 0);
  }
}

// Stop must end the handler running the endless query, and the service must list no running
// processes afterwards.
TEST_F(McpTest, StopDuringARunningQueryEndsItAndJoins) {
  Status st = Started();
  auto answer = RunQueryInBackground(st, "sample", kEndless);
  ASSERT_FALSE(AwaitMcpProcess(*service).empty());
  EXPECT_TRUE(host->Stop());  // returns only once the request's handler has ended
  Reply r = answer.get();     // the connection was cut: no answer
  EXPECT_EQ(r.status, 0);
  driver::Request req;
  req.id = "sample";
  req.scope = "app";
  // Processes is dereferenced without a check, so its call must succeed here.
  EXPECT_TRUE(service->Processes(Context::Background(), req)->empty());
}

// Runs the official MCP client with the calls; gives its summary (null when it failed).
OrderedJson OfficialClient(const Status& st, const OrderedJson& calls) {
  // The client script and its installed packages live under tests/mcp in the source tree. Without
  // them this adds a failure and gives null.
  const std::string dir_mcp = std::string(TESSARY_SOURCE_DIR) + "/tests/mcp";
  if (!std::filesystem::exists(dir_mcp + "/node_modules/@modelcontextprotocol/sdk")) {
    ADD_FAILURE() << "tests/mcp has no node_modules; run scripts/setup.sh";
    return nullptr;
  }
  // The endpoint, token and JSON list of calls are passed to the script in single quotes. 2>&1
  // puts the client's error output into the text that is printed when it fails.
  std::string cmd = fmt::format("cd '{}' && node sdk_client.mjs '{}' '{}' '{}' 2>&1", dir_mcp,
                                st.endpoint, st.token, calls.dump());
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return nullptr;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The summary counts only if the client exited 0 and its whole output parsed as JSON. Otherwise
  // the result is null.
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << out;
  auto summary = ParseJson(out);
  EXPECT_TRUE(summary) << out;
  return rc == 0 && summary ? *summary : OrderedJson();
}

// The official MCP client: it negotiates, lists the tools and checks every structured answer
// against the tool's output schema.
TEST_F(McpTest, OfficialClientUsesEveryTool) {
  // The sixth call leaves out table on purpose, so one error is seen to pass through the client as
  // well.
  Status st = Started();
  OrderedJson calls = OrderedJson::array({
      {{"name", "list_databases"}},
      {{"name", "connect"}, {"arguments", {{"connectionId", "sample"}}}},
      {{"name", "list_tables"}, {"arguments", {{"connectionId", "sample"}, {"schema", "main"}}}},
      {{"name", "describe_table"},
       {"arguments", {{"connectionId", "sample"}, {"schema", "main"}, {"table", "customers"}}}},
      {{"name", "run_query"},
       {"arguments",
        {{"connectionId", "sample"},
         {"query", "SELECT id, name, revenue, NULL AS missing FROM customers ORDER BY id"},
         {"pageSize", 3}}}},
      {{"name", "describe_table"}, {"arguments", {{"connectionId", "sample"}}}},
  });
  OrderedJson s = OfficialClient(st, calls);
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(s["server"]["name"], "Tessary");
  EXPECT_EQ(s["server"]["version"], "1.0.0");
  EXPECT_EQ(s["tools"].size(), 5u);
  auto& results = s["results"];
  ASSERT_EQ(results.size(), 6u);
  // The first five results are successes and, as the client checks them, match their output
  // schemas.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(results[i]["isError"].get<bool>()) << results[i].dump();
  EXPECT_EQ(results[1]["structured"]["schemas"], (OrderedJson{"main"}));
  EXPECT_EQ(results[4]["structured"]["rows"].size(), 3u);
  EXPECT_EQ(results[4]["structured"]["hasMore"], true);
  // The client reports the tool error's text exactly as the service wrote it.
  EXPECT_EQ(results[5]["isError"], true);
  EXPECT_EQ(results[5]["text"], "table is required");
}

// MCP over the PostgreSQL test server: queries without execute change nothing, whatever they call.
class McpPostgresTest : public McpTest {
 protected:
  // Skips when no PostgreSQL test server is configured, but fails instead when CI is set. It then
  // builds a schema holding a table, a sequence, and a function that writes to that table.
  void SetUp() override {
    McpTest::SetUp();
    auto pg = platform::sql::PgTestServer::FromEnv();
    if (!pg) {
      if (std::getenv("CI")) FAIL() << "the PostgreSQL test server is not running";
      GTEST_SKIP() << "start tests/servers/postgres.sh and export its variables";
    }
    auto saved = service->Save(Context::Background(), database::testing::PgConnection(*pg));
    ASSERT_TRUE(saved) << saved.error().Message();
    id = saved->id;
    // The schema is named after the process id, so test processes running at the same time against
    // one server use separate schemas.
    schema = "mcp_" + std::to_string(::getpid());
    for (const std::string& sql : std::vector<std::string>{
             "DROP SCHEMA IF EXISTS " + schema + " CASCADE", "CREATE SCHEMA " + schema,
             "CREATE TABLE " + schema + ".hits(n int)", "CREATE SEQUENCE " + schema + ".s",
             "CREATE FUNCTION " + schema + ".canary() RETURNS int LANGUAGE sql AS 'INSERT INTO " +
                 schema + ".hits VALUES (1) RETURNING 1'"}) {
      // The DROP runs first, so a schema left behind by an earlier process with the same id is
      // replaced.
      Exec(sql);
    }
  }
  void TearDown() override {
    // An empty id means SetUp stopped before the connection was saved, so there is nothing to
    // drop.
    if (!id.empty()) Exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    McpTest::TearDown();
  }
  // Runs setup statements through the service with execute on, failing the test with the statement
  // and the error.
  void Exec(const std::string& sql) {
    driver::Request req;
    req.id = id;
    req.sql = sql;
    req.execute = true;
    req.page_size = 10;
    auto r = service->Query(Context::Background(), req);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Reads without execute and gives the first row as a JSON array, for example "[1]". It gives ""
  // on error or when no rows come back.
  std::string One(const std::string& sql) {
    driver::Request req;
    req.id = id;
    req.sql = sql;
    req.page_size = 10;
    auto r = service->Query(Context::Background(), req);
    if (!r || r->rows.empty()) return "";
    return WriteJson(driver::RowToJson(r->rows[0]));
  }
  std::string id, schema;
};

// pg_sleep(60) keeps the statement running on the server until it is cancelled.
TEST_F(McpPostgresTest, StopDuringARunningQueryCancelsItOnTheServer) {
  Status st = Started();
  auto answer = RunQueryInBackground(st, id, "SELECT pg_sleep(60)");
  ASSERT_FALSE(AwaitMcpProcess(*service, id).empty());
  EXPECT_TRUE(host->Stop());
  EXPECT_EQ(answer.get().status, 0);  // cut off, no answer
  // The statement ended on the server too, and the engine session stays usable.
  EXPECT_EQ(One("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)' AND "
                "state = 'active'"),
            "[0]");
  // A plain query afterwards must still work, so the cancel left no broken session behind.
  EXPECT_EQ(One("SELECT 1"), "[1]");
}

// The canary and nextval calls would write, and set_config would change a session setting. None
// may leave anything behind when run without execute.
TEST_F(McpPostgresTest, QueriesWithoutExecuteChangeNothing) {
  Status st = Started();
  for (const std::string& sql : std::vector<std::string>{
           "SELECT " + schema + ".canary()", "SELECT nextval('" + schema + ".s')",
           "SELECT set_config('statement_timeout', '1', false)"}) {
    SCOPED_TRACE(sql);
    OrderedJson out = Call(st, "run_query", {{"connectionId", id}, {"query", sql}});
    // Only the two writing calls must be refused as read-only. The set_config call may succeed or
    // fail; the checks below cover it.
    if (sql.find("set_config") == std::string::npos) {
      EXPECT_EQ(out.value("isError", false), true) << out.dump();
      EXPECT_THAT(out["content"][0]["text"].get<std::string>(), HasSubstr("read-only"));
    }
  }
  // No row in hits means the canary never ran its insert.
  EXPECT_EQ(One("SELECT count(*) FROM " + schema + ".hits"), "[0]");
  // A sequence that was never advanced reads last_value 1 with is_called false.
  EXPECT_EQ(One("SELECT last_value, is_called FROM " + schema + ".s"), "[1,false]");
  // The setting did not stay behind on a pooled connection.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(One("SELECT current_setting('statement_timeout')"), R"(["0"])");

  // The official client over the same connection.
  OrderedJson calls = OrderedJson::array({
      {{"name", "connect"}, {"arguments", {{"connectionId", id}}}},
      {{"name", "list_tables"}, {"arguments", {{"connectionId", id}, {"schema", schema}}}},
      {{"name", "describe_table"},
       {"arguments", {{"connectionId", id}, {"schema", schema}, {"table", "hits"}}}},
      {{"name", "run_query"},
       {"arguments",
        {{"connectionId", id}, {"query", "SELECT 1::numeric(40,20) AS n, now() AS t"}}}},
  });
  OrderedJson s = OfficialClient(st, calls);
  ASSERT_FALSE(s.is_null());
  // The official client's calls over the same PostgreSQL connection must all succeed, and
  // list_tables must return hits first.
  for (const auto& r : s["results"]) EXPECT_FALSE(r["isError"].get<bool>()) << r.dump();
  EXPECT_EQ(s["results"][1]["structured"]["tables"][0]["name"], "hits");
}

}  // namespace
}  // namespace tessary::mcpserver

#include "internal/updates/updates.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/platform/net/loopback_testing.h"

namespace tessary::updates {
namespace {

using namespace std::chrono_literals;

// Cases cover zero padding, numeric rather than text order ("1.10" against "1.9"), the 32-bit
// maximum 4294967295 and one past it, and each malformed form ValidVersion refuses.
TEST(Compare, DottedVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
    const char* error;
  } cases[] = {
      {"1.2", "1.2.0.0", 0, ""},
      {"1.10", "1.9", 1, ""},
      {"0.1.3", "0.1.4", -1, ""},
      {"2", "1.99.99.99", 1, ""},
      {"4294967295", "4294967294", 1, ""},
      {"1.2.3.4.5", "1", 0, "invalid version"},
      {"v1.2", "1", 0, "invalid version"},
      {"1..2", "1", 0, "invalid version"},
      {"1.2.", "1", 0, "invalid version"},
      {"", "1", 0, "invalid version"},
      {"1", "", 0, "invalid version"},
      {"1.-2", "1", 0, "invalid version"},
      {"4294967296", "1", 0, "version part \"4294967296\" is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto r = Compare(c.a, c.b);
    // A non-empty error string marks a case expected to fail with exactly that message.
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
      // Each valid pair is also compared reversed, which must give the opposite sign.
      EXPECT_EQ(*Compare(c.b, c.a), -c.want);
    }
  }
}

// The "#top" case shows that the two rules differ: HTTPS refuses a fragment while WebLink allows
// it. The upper-case scheme comes back lowercased from WebLink.
TEST(Addresses, HTTPSAndWebLinks) {
  struct Case {
    const char* address;
    bool https;
    const char* link;  // what OpenURL may open; empty: refused
  } cases[] = {
      {"https://releases.example.com/api/releases/latest", true,
       "https://releases.example.com/api/releases/latest"},
      {"HTTPS://releases.example.com/x?channel=stable", true,
       "https://releases.example.com/x?channel=stable"},
      {"https://releases.example.com:8443/", true, "https://releases.example.com:8443/"},
      {"https://releases.example.com/#top", false, "https://releases.example.com/#top"},
      {"https://user@releases.example.com/", false, ""},
      {"https://user:pw@releases.example.com/", false, ""},
      {"http://releases.example.com/", false, ""},
      {"http://localhost:5173/", false, "http://localhost:5173/"},
      {"http://127.0.0.1/docs", false, "http://127.0.0.1/docs"},
      {"http://10.0.2.2:8080/", false, "http://10.0.2.2:8080/"},
      {"http://127.0.0.2/", false, ""},
      {"mailto:someone@example.com", false, ""},
      {"file:///etc/passwd", false, ""},
      {"javascript:alert(1)", false, ""},
      {"https:///nohost", false, ""},
      {"releases.example.com/x", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(HTTPS(c.address), c.https);
    auto link = WebLink(c.address);
    if (*c.link) {
      ASSERT_TRUE(link);
      EXPECT_EQ(*link, c.link);
    } else {
      // gtest streams the message only when the expectation fails, so *link is read only when link
      // holds a value.
      EXPECT_FALSE(link) << *link;
    }
  }
}

// ---- a local HTTPS server with a certificate from a CA made for the test ----

struct Reply {
  int status = 200;
  std::string body;
  std::string location;
  // How long the server waits before answering, in 10 ms steps, used to trigger time-outs.
  std::chrono::milliseconds delay{0};
};

// Serves one TLS connection at a time on a loopback port from its own thread; routes_ and
// requests_ are shared with the test thread under mu_.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      // A failed load is recorded but the server still starts, so its handshakes then fail.
      ADD_FAILURE() << "server certificate not loaded";
    }
    fd_ = platform::net::testing::ListenOnLoopback(16, &port_);
    // The thread starts last, once ctx_ and fd_ are ready for Loop.
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  ~TlsServer() {
    // The thread is stopped and joined before the socket and TLS context it uses are released.
    thread_.request_stop();
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }

  int Port() const { return port_; }
  std::string At(std::string_view host, std::string_view path) const {
    return fmt::format("https://{}:{}{}", host, port_, path);
  }
  void Route(std::string path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[std::move(path)] = std::move(reply);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller reads it without holding the lock.
    return requests_;
  }

 private:
  void Loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms poll time-out lets the loop notice a stop request soon, even with no clients.
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // A client that connects but sends nothing can block the reads for at most 5 s.
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Serve(c, st);
      close(c);
    }
  }

  void Serve(int c, std::stop_token st) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    // A client that rejects the certificate ends here, and no request is logged.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the headers; request bodies are never read.
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, std::size_t(n));
    }
    // From "GET /path HTTP/1.1" the path is what lies between the first and second space.
    std::string line = head.substr(0, head.find("\r\n"));
    std::string path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    // Paths with no route get a 404.
    Reply reply{.status = 404, .body = "not here"};
    {
      std::lock_guard lock(mu_);
      // " json" marks requests that carried the Accept header Send sets; ManifestEntries checks
      // every logged line for it.
      requests_.push_back(line + (head.find("\r\nAccept: application/json\r\n") != std::string::npos
                                      ? " json"
                                      : ""));
      if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
    }
    // Waits in 10 ms steps and gives up on a stop request, so teardown does not sit through a long
    // delay.
    for (auto waited = 0ms; waited < reply.delay && !st.stop_requested(); waited += 10ms) {
      std::this_thread::sleep_for(10ms);
    }
    // Content-Length and Connection: close let the client see where the body ends; each connection
    // carries one request.
    std::string out =
        fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\nConnection: close\r\n",
                    reply.status, reply.body.size());
    if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
    out += "Content-Type: application/json\r\n\r\n" + reply.body;
    SSL_write(ssl, out.data(), int(out.size()));
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

class UpdateCheck : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before any server starts.
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);  // the server writes to clients that gave up waiting
    // The directory name includes the process id, so concurrent runs of the binary do not share
    // files.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("updates-test-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    std::string d = dir_->string();
    std::string script = fmt::format(
        R"(set -e; cd '{}'
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
  -out ca.pem -days 2 -subj '/CN=Update Test CA' \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
  -out server.csr -subj '/CN=127.0.0.1'
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 2 -extfile ext.cnf
)",
        d);
    // All openssl output is discarded; a non-zero exit fails the suite setup.
    ASSERT_EQ(std::system(("bash -c \"" + script + "\" >/dev/null 2>&1").c_str()), 0)
        << "openssl could not make the test certificates";
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // A fresh server for each test, so routes and the request log start empty; the client trusts the
  // test CA.
  void SetUp() override {
    server_ = std::make_unique<TlsServer>((*dir_ / "server.pem").string(),
                                          (*dir_ / "server.key").string());
    client_.ca_file = (*dir_ / "ca.pem").string();
  }

  std::string Base() const { return server_->At("127.0.0.1", "/downloads/"); }

  // The extra "notes" key checks that unknown manifest keys are ignored. published is inserted
  // raw, so callers pass a quoted string or null.
  static std::string Manifest(const std::string& asset, int schema = 1,
                              const std::string& published = "\"2026-01-02T03:04:05Z\"") {
    return fmt::format(R"({{"schema":{},"publishedAt":{},"notes":"ignored","assets":{{{}}}}})",
                       schema, published, asset);
  }
  // By default the asset is for linux/amd64, downloads from Base() as "tessary-<version>.tar.gz",
  // and has a valid digest and a size of 1000, so each case breaks just the rule it names.
  std::string Asset(const std::string& version, const std::string& url = "",
                    const std::string& digest = std::string(64, 'a'), int64_t size = 1000,
                    const std::string& key = "linux/amd64") const {
    return fmt::format(R"("{}":{{"version":"{}","url":"{}","sha256":"{}","size":{}}})", key,
                       version, url.empty() ? Base() + "tessary-" + version + ".tar.gz" : url,
                       digest, size);
  }

  // current defaults to 0.1.3, the version every ManifestEntries case is compared against.
  std::pair<Result, Status> Check(const Reply& reply, std::string_view current = "0.1.3") {
    server_->Route("/api/releases/latest", reply);
    return Desktop(Context::Background(), client_, current, "linux", "amd64",
                   server_->At("127.0.0.1", "/api/releases/latest"), Base());
  }

  static std::filesystem::path* dir_;
  std::unique_ptr<TlsServer> server_;
  Client client_;
};

std::filesystem::path* UpdateCheck::dir_ = nullptr;

TEST_F(UpdateCheck, ManifestEntries) {
  // One minute ahead, so publishedAt is later than the now Desktop reads.
  std::string future = "\"" + FormatRFC3339(NowUnixNanos() + std::chrono::minutes(1)) + "\"";
  std::string newer_url = Base() + "tessary-0.2.0.tar.gz";
  struct Case {
    std::string name;
    Reply reply;
    bool available;
    std::string latest;
    std::string url;
    std::string error;
  } cases[] = {
      {"newer release", {.body = Manifest(Asset("0.2.0"))}, true, "0.2.0", newer_url, ""},
      {"same version", {.body = Manifest(Asset("0.1.3"))}, false, "", "", ""},
      {"older version", {.body = Manifest(Asset("0.1.2.9"))}, false, "", "", ""},
      {"other schema", {.body = Manifest(Asset("0.2.0"), 2)}, false, "", "", ""},
      {"future manifest", {.body = Manifest(Asset("0.2.0"), 1, future)}, false, "", "", ""},
      {"unpublished", {.body = Manifest(Asset("0.2.0"), 1, "null")}, false, "", "", ""},
      {"no entry for this system",
       {.body = Manifest(Asset("0.2.0", "", std::string(64, 'a'), 1000, "linux/arm64"))},
       false,
       "",
       "",
       ""},
      {"download elsewhere",
       {.body = Manifest(Asset("0.2.0", server_->At("localhost", "/downloads/t.tar.gz")))},
       false,
       "",
       "",
       "untrusted download origin"},
      {"upper-case digest",
       {.body = Manifest(Asset("0.2.0", "", std::string(64, 'A')))},
       false,
       "",
       "",
       "invalid release asset"},
      {"short digest",
       {.body = Manifest(Asset("0.2.0", "", std::string(63, 'a')))},
       false,
       "",
       "",
       "invalid release asset"},
      {"empty size",
       {.body = Manifest(Asset("0.2.0", "", std::string(64, 'a'), 0))},
       false,
       "",
       "",
       "invalid release asset"},
      {"plain http download",
       {.body = Manifest(Asset("0.2.0", "http://127.0.0.1/downloads/t.tar.gz"))},
       false,
       "",
       "",
       "invalid release asset"},
      {"bad version", {.body = Manifest(Asset("v0.2.0"))}, false, "", "", "invalid version"},
      {"service error",
       {.status = 503, .body = "{}"},
       false,
       "",
       "",
       "update service returned 503"},
      {"wrong kind",
       {.body = R"({"schema":"1"})"},
       false,
       "",
       "",
       "invalid JSON: cannot read string into Manifest.schema of kind integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [result, status] = Check(c.reply);
    Result want{.available = c.available,
                .current_version = "0.1.3",
                .latest_version = c.latest,
                .url = c.url,
                .source = "download"};
    // The whole Result is compared, so even failing cases must carry the current version and
    // source.
    EXPECT_EQ(result, want) << WriteJson(result.ToJson());
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().Message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().Message(), c.error);
    }
  }
  // latestVersion and url appear only when set, since they are written with kOmitEmpty.
  EXPECT_EQ(WriteJson(Check({.body = Manifest(Asset("0.2.0"))}).first.ToJson()),
            R"({"available":true,"currentVersion":"0.1.3","latestVersion":"0.2.0","url":")" +
                newer_url + R"(","source":"download"})");
  EXPECT_EQ(WriteJson(Check({.body = Manifest(Asset("0.1.3"))}).first.ToJson()),
            R"({"available":false,"currentVersion":"0.1.3","source":"download"})");
  // Every request made during the test must have carried the JSON Accept header.
  for (const auto& line : server_->Requests()) EXPECT_TRUE(line.ends_with(" json")) << line;
}

TEST_F(UpdateCheck, NothingIsFetchedWithoutAManifestOrForAnotherSystem) {
  server_->Route("/api/releases/latest", {.body = Manifest(Asset("0.2.0"))});
  std::string address = server_->At("127.0.0.1", "/api/releases/latest");
  auto base = Result{.current_version = "0.1.3", .source = "download"};
  // An empty manifest address and an unsupported os must each return before any request; the
  // server's empty log proves nothing was sent.
  for (auto [os, manifest] : {std::pair{"linux", ""}, std::pair{"plan9", address.c_str()}}) {
    auto [result, status] =
        Desktop(Context::Background(), client_, "0.1.3", os, "amd64", manifest, Base());
    EXPECT_EQ(result, base);
    EXPECT_TRUE(status);
  }
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(UpdateCheck, BodyLimit) {
  // Trailing spaces keep the manifest valid JSON at exactly 1048576 bytes, the largest body kept;
  // one more space sets too_large.
  std::string exact = Manifest(Asset("0.2.0"));
  exact.resize(1 << 20, ' ');
  auto [fits, fits_status] = Check({.body = exact});
  EXPECT_TRUE(fits_status) << fits_status.error().Message();
  EXPECT_TRUE(fits.available);

  auto [over, over_status] = Check({.body = exact + " "});
  ASSERT_FALSE(over_status);
  EXPECT_EQ(over_status.error().Message(), "update response too large");
  EXPECT_FALSE(over.available);
}

TEST_F(UpdateCheck, Redirects) {
  std::string manifest = Manifest(Asset("0.2.0"));
  // /hop/N redirects to /hop/N-1; /hop/0 is the manifest.
  server_->Route("/hop/0", {.body = manifest});
  // Odd hops answer 302 and even hops 301, so both codes are followed.
  for (int i = 1; i <= 5; ++i) {
    server_->Route("/hop/" + std::to_string(i),
                   {.status = i % 2 ? 302 : 301, .location = "/hop/" + std::to_string(i - 1)});
  }
  // Same host and port, but http: refused on the scheme.
  server_->Route("/to-http",
                 {.status = 307,
                  .location = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/hop/0"});
  // Same port under localhost: refused on the host.
  server_->Route("/to-other-host", {.status = 308, .location = server_->At("localhost", "/hop/0")});
  // A 301 with no Location is not followed and fails as a plain status.
  server_->Route("/moved-nowhere", {.status = 301});
  struct Case {
    std::string path;
    std::string error;  // empty: the manifest is read
  } cases[] = {
      {"/hop/1", ""},
      {"/hop/4", ""},
      {"/hop/5", "GET \"" + server_->At("127.0.0.1", "/hop/0") + "\": unsafe update redirect"},
      {"/to-http", "GET \"http://127.0.0.1:" + std::to_string(server_->Port()) +
                       "/hop/0\": unsafe update redirect"},
      {"/to-other-host",
       "GET \"" + server_->At("localhost", "/hop/0") + "\": unsafe update redirect"},
      {"/moved-nowhere", "update service returned 301"},
  };
  // "/hop/4" takes four redirects and reads the manifest. "/hop/5" is refused at the fifth, and
  // the error names the absolute address curl resolved from the relative "/hop/0".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    updates::Manifest m;
    auto st = Get(Context::Background(), client_, server_->At("127.0.0.1", c.path), m);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(m.assets.at("linux/amd64").version, "0.2.0");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST_F(UpdateCheck, TransportFailures) {
  // 1500 ms is longer than both 200 ms limits below and well under the default client time-out.
  server_->Route("/slow", {.body = Manifest(Asset("0.2.0")), .delay = 1500ms});
  updates::Manifest m;
  std::string slow = server_->At("127.0.0.1", "/slow");

  // The client's own time-out.
  Client quick = client_;
  // The caller has no deadline, so curl's time-out is the client's own, and the error stays a
  // plain request error with curl's text.
  quick.timeout = 200ms;
  auto st = Get(Context::Background(), quick, slow, m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("GET \"" + slow + "\": ")) << st.error().Message();
  EXPECT_NE(st.error().Message().find("timed out"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(IsDeadlineExceeded(st.error())) << "the client's time-out is not the caller's";

  // The caller's deadline.
  st = Get(Context::Background().WithTimeout(200ms), client_, slow, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "GET \"" + slow + "\": the operation ran out of time");
  EXPECT_TRUE(IsDeadlineExceeded(st.error()));

  // Certificates are checked: without the test CA the server is not trusted.
  server_->Route("/ok", {.body = Manifest(Asset("0.2.0"))});
  // Client{} has no ca_file, so the system's roots are used, and they do not include the CA made
  // for the test. The server handles one connection at a time, so this request may wait for the
  // slow replies above, still within the default 8000 ms.
  st = Get(Context::Background(), Client{}, server_->At("127.0.0.1", "/ok"), m);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("certificate"), std::string::npos) << st.error().Message();

  // Only https is ever asked for.
  st =
      Get(Context::Background(), client_, "http://127.0.0.1:" + std::to_string(server_->Port()), m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "updates require HTTPS");
}

}  // namespace
}  // namespace tessary::updates

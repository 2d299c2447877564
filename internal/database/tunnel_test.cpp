// SSH tunnels against the test sshd (tests/servers/sshd.sh) to the test PostgreSQL server: every
// authentication mode, the host-key rule, fingerprints as OpenSSH's own tools print them,
// cancelling a dial, closing under load, an alias of the user's SSH configuration, and the round
// trips of reads through a tunnel beside those made directly.
#include "internal/database/tunnel.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "internal/base/ids.h"
#include "internal/database/testing_test.h"
#include "internal/drivers/postgres/postgres.h"
#include "internal/platform/net/flight_relay_testing.h"
#include "internal/platform/net/loopback_testing.h"
#include "internal/platform/sql/postgres_test_util.h"

namespace tessary::database {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;
using platform::net::testing::ConnectToLoopback;
using platform::net::testing::ListenOnLoopback;

constexpr char kAlias[] = "tessary-test-alias";

struct SSHTestServer {
  std::string host, user, password, key, key_encrypted, passphrase, agent, host_keys;
  int port = 0, kbd_port = 0;

  static std::optional<SSHTestServer> FromEnv() {
    auto get = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    SSHTestServer s{get("TESSARY_TEST_SSH_HOST"),          get("TESSARY_TEST_SSH_USER"),
                    get("TESSARY_TEST_SSH_PASSWORD"),      get("TESSARY_TEST_SSH_KEY"),
                    get("TESSARY_TEST_SSH_KEY_ENCRYPTED"), get("TESSARY_TEST_SSH_KEY_PASSPHRASE"),
                    get("TESSARY_TEST_SSH_AGENT"),         get("TESSARY_TEST_SSH_HOST_KEYS")};
    if (s.host.empty() || get("TESSARY_TEST_SSH_PORT").empty()) return std::nullopt;
    s.port = std::atoi(get("TESSARY_TEST_SSH_PORT").c_str());
    s.kbd_port = std::atoi(get("TESSARY_TEST_SSH_KBD_PORT").c_str());
    return s;
  }
};

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The fingerprint that `ssh-keyscan | ssh-keygen -lf -` prints for the server's key of type.
std::string KeyscanFingerprint(int port, const std::string& type) {
  std::istringstream lines(Shell("ssh-keyscan -p " + std::to_string(port) +
                                 " 127.0.0.1 2>/dev/null | ssh-keygen -lf -"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.ends_with("(" + type + ")")) {
      std::istringstream words(line);
      std::string bits, fingerprint;
      words >> bits >> fingerprint;
      return fingerprint;
    }
  }
  return {};
}

// One home folder for the whole process, made before the SSH configuration is first read: its
// ".ssh/config" names the alias that the configuration test dials, and is cut after it.
class SSHHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tessary-ssh-home-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    fs::create_directories(path_ + "/.ssh");
    ::setenv("HOME", path_.c_str(), 1);
    if (auto s = SSHTestServer::FromEnv()) {
      // More comment lines follow the alias than the reader reads: the alias still answers.
      std::ofstream config(path_ + "/.ssh/config");
      config << "Host " << kAlias << "\n  HostName " << s->host << "\n  Port " << s->port
             << "\n  User " << s->user << "\n  IdentityFile " << s->key_encrypted << "\n";
      for (int k = 0; k < 100'001; ++k) config << "# comment\n";
    }
  }
  void TearDown() override { fs::remove_all(path_); }
  static std::string KnownHosts() { return std::string(std::getenv("HOME")) + "/.ssh/known_hosts"; }

 private:
  std::string path_;
};
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new SSHHome);

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// A socket listening with backlog on a free port of 127.0.0.1.
struct LoopbackSocket {
  int port = 0;
  int fd;
  explicit LoopbackSocket(int backlog) : fd(ListenOnLoopback(backlog, &port)) {}
  ~LoopbackSocket() { ::close(fd); }
};

// True when a connection to port is refused.
bool Refused(int port) {
  int probe = ConnectToLoopback(port);
  if (probe < 0) return true;
  ::close(probe);
  return false;
}

class TunnelTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto ssh = SSHTestServer::FromEnv();
    auto pg = platform::sql::PgTestServer::FromEnv();
    if (!ssh || !pg) {
      if (std::getenv("CI")) FAIL() << "the SSH or PostgreSQL test server is not running";
      GTEST_SKIP() << "start tests/servers/sshd.sh and postgres.sh and export their variables";
    }
    ssh_ = *ssh;
    pg_ = *pg;
    engines = std::make_unique<driver::Registry>();
    engines->Register(drivers::postgres::MakeSpec());
    fs::remove(SSHHome::KnownHosts());
    fingerprint_ = KeyscanFingerprint(ssh_.port, "ED25519");
    ASSERT_THAT(fingerprint_, StartsWith("SHA256:"));
  }

  // The test database through the main sshd, password authentication, fingerprint pinned.
  driver::Connection Conn() const {
    driver::Connection c = PgConnection(pg_);
    c.ssh = {.enabled = true,
             .host = ssh_.host,
             .port = ssh_.port,
             .username = ssh_.user,
             .auth = "password",
             .password = ssh_.password,
             .fingerprint = fingerprint_};
    return c;
  }
  telemetry::Outcome Do(Service& s, std::string_view method, const driver::Connection& c) {
    return s.Call(Context::Background(), method, WriteJson(c.ToJson()));
  }
  void WriteKnownHosts(const std::string& text) { std::ofstream(SSHHome::KnownHosts()) << text; }
  std::string Keyscan(const std::string& flags) {
    return Shell("ssh-keyscan " + flags + " -p " + std::to_string(ssh_.port) +
                 " 127.0.0.1 2>/dev/null");
  }

  SSHTestServer ssh_;
  platform::sql::PgTestServer pg_;
  std::string fingerprint_;
};

TEST_F(TunnelTest, EveryAuthenticationModeReachesPostgres) {
  auto s = Make();
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::function<void(driver::SSHOptions&)> edit;
    const char* agent;
  } cases[] = {
      {"password", [](auto&) {}, nullptr},
      {"keyboard-interactive only",
       [&](auto& o) {
         o.port = ssh_.kbd_port;
         o.fingerprint = KeyscanFingerprint(ssh_.kbd_port, "ED25519");
       },
       nullptr},
      {"key with passphrase",
       [&](auto& o) {
         o.auth = "key";
         o.password.clear();
         o.key_path = ssh_.key_encrypted;
         o.passphrase = ssh_.passphrase;
       },
       nullptr},
      {"agent",
       [](auto& o) {
         o.auth = "agent";
         o.password.clear();
       },
       ssh_.agent.c_str()},
  };
  for (const auto& c : cases) {
    ScopedEnv agent("SSH_AUTH_SOCK", c.agent);
    auto conn = Conn();
    c.edit(conn.ssh);
    auto out = Do(*s, "test", conn);
    EXPECT_FALSE(out.error) << c.name << ": " << ErrorText(out);
  }
  // Each refusal comes back as the handshake's error; one past the host key also answers the
  // key's fingerprint, as the dial saw it.
  const std::string address = ssh_.host + ":" + std::to_string(ssh_.port);
  struct Refusal {
    const char* name;
    std::function<void(driver::SSHOptions&)> edit;
    std::string message;
    std::string seen;  // the fingerprint answered with the error
  } refusals[] = {
      {"wrong password", [](auto& o) { o.password = "wrong"; },
       "could not open the SSH connection to " + address +
           ": the server refused the login of user \"" + ssh_.user +
           "\" with the password (password and keyboard-interactive) (it accepts: "
           "publickey, password)",
       fingerprint_},
      {"keyboard-interactive, wrong password",
       [&](auto& o) {
         o.port = ssh_.kbd_port;
         o.password = "wrong";
         o.fingerprint = KeyscanFingerprint(ssh_.kbd_port, "ED25519");
       },
       "could not open the SSH connection to " + ssh_.host + ":" + std::to_string(ssh_.kbd_port) +
           ": the server refused the login of user \"" + ssh_.user +
           "\" with the password (password and keyboard-interactive) (it accepts: "
           "keyboard-interactive)",
       KeyscanFingerprint(ssh_.kbd_port, "ED25519")},
      {"key of another account",
       [&](auto& o) {
         o.auth = "key";
         o.username = "nobody";
         o.key_path = ssh_.key;
       },
       "could not open the SSH connection to " + address +
           ": the server refused the login of user \"nobody\" with the private key",
       fingerprint_},
      {"encrypted key without passphrase",
       [&](auto& o) {
         o.auth = "key";
         o.key_path = ssh_.key_encrypted;
       },
       "SSH private key: cannot decode the key", ""},
      {"wrong passphrase",
       [&](auto& o) {
         o.auth = "key";
         o.key_path = ssh_.key_encrypted;
         o.passphrase = "wrong";
       },
       "SSH private key: cannot decode the key", ""},
  };
  for (const auto& c : refusals) {
    auto conn = Conn();
    c.edit(conn.ssh);
    auto out = Do(*s, "test", conn);
    EXPECT_THAT(ErrorText(out), StartsWith(c.message)) << c.name;
    const std::string seen = out.result ? (*out.result)["fingerprint"].get<std::string>() : "";
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

TEST_F(TunnelTest, SavedConnectionQueriesThroughItsTunnel) {
  auto s = Make();
  ASSERT_TRUE(s);
  auto saved = Do(*s, "save", Conn());
  ASSERT_FALSE(saved.error) << ErrorText(saved);
  std::string id = (*saved.result)["id"].get<std::string>();
  auto q = s->Call(
      Context::Background(), "query",
      WriteJson(OrderedJson{{"id", id}, {"sql", "SELECT 6 * 7 AS answer"}, {"pageSize", 10}}));
  ASSERT_FALSE(q.error) << ErrorText(q);
  EXPECT_THAT(WriteJson(*q.result), HasSubstr("42"));
  EXPECT_FALSE(
      s->Call(Context::Background(), "disconnect", WriteJson(OrderedJson{{"id", id}})).error);
}

TEST_F(TunnelTest, HostKeyRule) {
  std::string ed25519 = Keyscan("-t ed25519");
  std::string hashed = Keyscan("-H -t ed25519");
  std::string rsa_only = Keyscan("-t rsa");
  std::string rsa_fingerprint = KeyscanFingerprint(ssh_.port, "RSA");
  ASSERT_FALSE(ed25519.empty());
  std::string key_part = ed25519.substr(ed25519.find(' ') + 1);
  std::string revoked = ed25519 + "@revoked * " + key_part;
  std::string lower = fingerprint_;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string dialled =
      "could not open the SSH connection to " + ssh_.host + ":" + std::to_string(ssh_.port) + ": ";
  std::string changed = dialled + "SSH host key changed: expected ";
  std::string untrusted = dialled + "SSH host key is not trusted: " + fingerprint_ +
                          ". Verify and trust the fingerprint in connection settings";
  struct Case {
    const char* name;
    std::string pinned;
    std::optional<std::string> known_hosts;
    std::string error;  // empty: accepted
  } cases[] = {
      {"pinned", fingerprint_, std::nullopt, ""},
      {"pinned in other case", lower, std::nullopt, changed + lower + ", received " + fingerprint_},
      {"pinned key of another type", rsa_fingerprint, std::nullopt,
       changed + rsa_fingerprint + ", received " + fingerprint_},
      {"pinned replaces a file that revokes", fingerprint_, revoked, ""},
      {"no pin, no file", "", std::nullopt, untrusted},
      {"no pin, listed", "", ed25519, ""},
      {"no pin, listed hashed", "", hashed, ""},
      {"no pin, only the RSA key listed", "", rsa_only, untrusted},
      {"no pin, revoked", "", revoked, untrusted},
  };
  for (const auto& c : cases) {
    fs::remove(SSHHome::KnownHosts());
    if (c.known_hosts) WriteKnownHosts(*c.known_hosts);
    auto conn = Conn();
    conn.ssh.fingerprint = c.pinned;
    auto r = StartTunnel(Context::Background(), conn);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      r->tunnel->Close();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
  // Nothing was ever written to the file.
  EXPECT_EQ(Shell("cat " + SSHHome::KnownHosts()), revoked);
  // A connection test that the host key stops answers the key's fingerprint with the error, for
  // the user to trust.
  auto s = Make();
  ASSERT_TRUE(s);
  auto conn = Conn();
  conn.ssh.fingerprint.clear();
  fs::remove(SSHHome::KnownHosts());
  auto out = Do(*s, "test", conn);
  EXPECT_EQ(ErrorText(out), untrusted);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(WriteJson(*out.result), R"({"fingerprint":")" + fingerprint_ + R"("})");
}

TEST_F(TunnelTest, FingerprintIsWhatOpenSSHPrints) {
  auto s = Make();
  ASSERT_TRUE(s);
  ScopedEnv agent("SSH_AUTH_SOCK", nullptr);
  auto conn = Conn();
  conn.ssh.password.clear();
  conn.ssh.fingerprint.clear();
  conn.ssh.auth = "agent";  // no agent: fingerprint-only dials do not authenticate
  auto out = Do(*s, "sshFingerprint", conn);
  ASSERT_FALSE(out.error) << ErrorText(out);
  EXPECT_EQ(*out.result, fingerprint_);

  // A server that cannot be reached gives the connection error, not an empty fingerprint.
  conn.ssh.port = LoopbackSocket(1).port;  // closed at once: the port refuses
  auto refused = Do(*s, "sshFingerprint", conn);
  EXPECT_EQ(ErrorText(refused), "could not connect to 127.0.0.1:" + std::to_string(conn.ssh.port) +
                                    ": connection refused");
}

TEST_F(TunnelTest, RewritesTheConnectionAndOutlivesItsContext) {
  // The server's certificate names 127.0.0.1: checked against it, whatever serverName held.
  ScopedEnv roots("SSL_CERT_FILE", pg_.ca.c_str());
  struct Case {
    std::string server_name, ssl;
  } cases[] = {{"", "require"}, {"db.internal", "require"}, {"db.internal", "verify-full"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_name + " " + c.ssl);
    auto conn = Conn();
    conn.server_name = c.server_name;
    conn.ssl = c.ssl;
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto r = StartTunnel(ctx, conn);
    ASSERT_TRUE(r) << r.error().Message();
    cancel();  // a later cancellation leaves the tunnel alone
    EXPECT_EQ(r->conn.host, "127.0.0.1");
    EXPECT_NE(r->conn.port, pg_.port);
    EXPECT_EQ(r->conn.server_name, pg_.host);
    EXPECT_EQ(r->conn.ssh, conn.ssh);
    EXPECT_EQ(r->conn.database, conn.database);
    auto engine = engines->Get("postgres");
    ASSERT_TRUE(engine);
    auto session = engine->open(Context::Background(), r->conn);
    ASSERT_TRUE(session) << session.error().Message();
    EXPECT_TRUE((*session)->Ping(Context::Background()));
    (void)(*session)->Close(Context::Background());
    r->tunnel->Close();
    r->tunnel->Close();  // a second close does nothing
  }
}

// A target that the SSH server cannot reach: each local connection is closed, the tunnel stays.
TEST_F(TunnelTest, UnreachableTargetClosesEachLocalConnection) {
  auto conn = Conn();
  conn.port = LoopbackSocket(1).port;  // closed at once: refused on the server's side
  auto r = StartTunnel(Context::Background(), conn);
  ASSERT_TRUE(r) << r.error().Message();
  for (int i = 0; i < 2; ++i) {
    int fd = ConnectToLoopback(static_cast<int>(r->conn.port));
    ASSERT_GE(fd, 0);
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the local connection was not closed";
    ::close(fd);
  }
  r->tunnel->Close();
}

TEST_F(TunnelTest, AliasOfTheSSHConfiguration) {
  auto s = Make();
  ASSERT_TRUE(s);
  auto conn = Conn();
  conn.ssh = {.enabled = true,
              .host = kAlias,
              .auth = "key",
              .passphrase = ssh_.passphrase,
              .fingerprint = fingerprint_};
  auto out = Do(*s, "test", conn);
  EXPECT_FALSE(out.error) << ErrorText(out);
}

// A local socket that takes one connection into its queue and then none: a dial to it hangs in
// the TCP handshake.
struct FullListener {
  LoopbackSocket listener{0};
  int port = listener.port;
  int filler = ConnectToLoopback(port);
  ~FullListener() { ::close(filler); }
  // True once some socket waits in SYN-SENT for this port.
  bool Dialling() const {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(tcp, line)) {
      std::istringstream words(line);
      std::string slot, local, remote, state;
      words >> slot >> local >> remote >> state;
      if (remote.ends_with(want) && state == "02") return true;
    }
    return false;
  }
};

TEST_F(TunnelTest, CancelEndsADialAtOnce) {
  // In the TCP handshake.
  {
    FullListener listener;
    auto conn = Conn();
    conn.ssh.port = listener.port;
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::optional<Result<TunnelOpened>> got;
    std::thread dial([&, ctx = ctx] { got = StartTunnel(ctx, conn); });
    while (!listener.Dialling()) std::this_thread::yield();
    cancel();
    dial.join();
    ASSERT_FALSE(*got);
    EXPECT_TRUE(IsCanceled(got->error())) << got->error().Message();
  }
  // In the SSH handshake: the peer took the connection and says nothing.
  {
    LoopbackSocket silent(4);
    auto conn = Conn();
    conn.ssh.port = silent.port;
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::optional<Result<TunnelOpened>> got;
    std::thread dial([&, ctx = ctx] { got = StartTunnel(ctx, conn); });
    int peer = ::accept(silent.fd, nullptr, nullptr);
    cancel();
    dial.join();
    ASSERT_FALSE(*got);
    EXPECT_TRUE(IsCanceled(got->error())) << got->error().Message();
    ::close(peer);
  }
}

// Close while every forwarded connection is busy: each client sees its connection end, and no
// thread or descriptor of the tunnel is left.
TEST_F(TunnelTest, CloseUnderLoadLeavesNothingBehind) {
  auto conninfo = [&](int64_t port) {
    return fmt::format(
        "host=127.0.0.1 port={} user={} password={} dbname={} sslmode=disable connect_timeout=10",
        port, pg_.user, pg_.password, pg_.database);
  };
  {  // a first round starts what lives for the whole process (the deadline thread, libpq's)
    auto warm = StartTunnel(Context::Background(), Conn());
    ASSERT_TRUE(warm) << warm.error().Message();
    PGconn* pq = PQconnectdb(conninfo(warm->conn.port).c_str());
    EXPECT_EQ(PQstatus(pq), CONNECTION_OK) << PQerrorMessage(pq);
    PQfinish(pq);
    warm->tunnel->Close();
  }
  int threads = CountEntries("/proc/self/task");
  int fds = CountEntries("/proc/self/fd");

  auto r = StartTunnel(Context::Background(), Conn());
  ASSERT_TRUE(r) << r.error().Message();
  constexpr int kClients = 6;
  std::latch busy(kClients);
  std::atomic<int> ended{0};
  std::string info = conninfo(r->conn.port);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      PGconn* pq = PQconnectdb(info.c_str());
      bool counted = false;
      while (PQstatus(pq) == CONNECTION_OK) {
        PGresult* res = PQexec(pq, "SELECT repeat('x', 200000) FROM generate_series(1, 20)");
        bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
        PQclear(res);
        if (!counted) {
          counted = true;
          busy.count_down();
        }
        if (!ok) break;
      }
      if (!counted) busy.count_down();
      PQfinish(pq);
      ++ended;
    });
  }
  busy.wait();
  r->tunnel->Close();
  for (auto& t : clients) t.join();
  EXPECT_EQ(ended.load(), kClients);
  r->tunnel.reset();
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  // The port refuses new connections.
  EXPECT_TRUE(Refused(static_cast<int>(r->conn.port)));
}

// The round trips of each read, counted as flights by a relay in front of the test server,
// directly and through the tunnel: a change that adds a round trip to a read, or a connection to
// a call, fails here. A tunnelled pooled connection keeps its channel.
TEST_F(TunnelTest, EveryReadTakesItsRoundTripsOnAPooledConnection) {
  auto s = Make();
  ASSERT_TRUE(s);
  auto save = [&](const driver::Connection& c) {
    auto saved = Do(*s, "save", c);
    EXPECT_FALSE(saved.error) << ErrorText(saved);
    return saved.result ? (*saved.result)["id"].get<std::string>() : "";
  };
  auto call = [&](const std::string& id, std::string_view method, OrderedJson payload) {
    payload["id"] = id;
    if (method == "query" && !payload.contains("pageSize")) payload["pageSize"] = 100;
    return s->Call(Context::Background(), method, WriteJson(payload));
  };
  const std::string admin = save(PgConnection(pg_));
  const std::string schema = "flights_" + RandomHex(4);
  auto made = call(
      admin, "query",
      {{"sql", "CREATE SCHEMA " + schema + "; CREATE TABLE " + schema +
                   ".parent(id int PRIMARY KEY); CREATE TABLE " + schema +
                   ".items(id int PRIMARY KEY, name text, parent int REFERENCES " + schema +
                   ".parent(id)); CREATE INDEX items_name ON " + schema +
                   ".items(name); INSERT INTO " + schema + ".parent VALUES (1); INSERT INTO " +
                   schema + ".items SELECT n, 'item ' || n, 1 FROM generate_series(1, 1500) n"},
       {"execute", true}});
  ASSERT_FALSE(made.error) << ErrorText(made);

  struct Read {
    const char* name;
    const char* method;
    OrderedJson payload;
    size_t flights;  // at most
  } reads[] = {
      {"SQL text", "query", {{"sql", "SELECT 1 AS one"}}, 1},
      {"SQL text of three statements in a schema",
       "query",
       {{"sql", "SELECT 1; SELECT count(*) FROM items; SELECT name FROM items"},
        {"schema", schema}},
       1},
      {"browse page", "query", {{"schema", schema}, {"table", "items"}}, 2},
      {"browse page of 1000, filtered and sorted",
       "query",
       {{"schema", schema},
        {"table", "items"},
        {"pageSize", 1000},
        {"page", 1},
        {"sort", "name"},
        {"desc", true},
        {"filters",
         OrderedJson::array({{{"column", "name"}, {"operator", "contains"}, {"value", "1"}}})}},
       2},
      {"columns", "columns", {{"schema", schema}, {"table", "items"}}, 1},
      {"tables", "tables", {{"schema", schema}}, 1},
      {"indexes", "indexes", {{"schema", schema}, {"table", "items"}}, 1},
      {"schemas", "schemas", OrderedJson::object(), 1},
      {"tableInfo", "tableInfo", {{"schema", schema}, {"table", "items"}}, 2},
      // The table's columns, the transaction's begin with the update, and the commit.
      {"change batch of one update",
       "applyChanges",
       {{"changes",
         OrderedJson::array({{{"key", "k"},
                              {"kind", "update"},
                              {"schema", schema},
                              {"table", "items"},
                              {"original", {{"id", 1}, {"name", "item 1"}, {"parent", 1}}},
                              {"values", {{"name", "item 1"}}}}})}},
       3},
  };
  for (bool tunnelled : {false, true}) {
    SCOPED_TRACE(tunnelled ? "through SSH" : "direct");
    // A short hold keeps the writes of one flight together even on a loaded machine.
    platform::net::testing::FlightRelay relay(pg_.port, std::chrono::milliseconds(2));
    driver::Connection behind = tunnelled ? Conn() : PgConnection(pg_);
    behind.name = tunnelled ? "pg relayed through ssh" : "pg relayed";
    behind.host = "127.0.0.1";
    behind.port = relay.port();
    const std::string id = save(behind);
    for (const auto& r : reads) {
      SCOPED_TRACE(r.name);
      for (int warm = 0; warm < 2; ++warm) {
        auto out = call(id, r.method, r.payload);
        ASSERT_FALSE(out.error) << ErrorText(out);
      }
      // A read of SQL text before, whose reset ends what the connection keeps prepared.
      ASSERT_FALSE(call(id, "query", {{"sql", "SELECT 2"}}).error);
      relay.Reset();
      auto out = call(id, r.method, r.payload);
      ASSERT_FALSE(out.error) << ErrorText(out);
      const auto counted = relay.Snapshot();
      EXPECT_EQ(counted.connections, 0u);
      EXPECT_LE(counted.flights, r.flights);
    }

    // Executed SQL keeps its pooled connection too: ten calls beside ten reads, no new
    // connection, and no round trip but the statement's own (the schema switch and the reset of
    // what it may have left travel with it).
    relay.Reset();
    for (int i = 0; i < 10; ++i) {
      auto out = call(id, "query", {{"sql", "SELECT 1"}, {"execute", true}, {"schema", schema}});
      ASSERT_FALSE(out.error) << ErrorText(out);
      auto read = call(id, "query", {{"sql", "SELECT 1"}});
      ASSERT_FALSE(read.error) << ErrorText(read);
    }
    const auto counted = relay.Snapshot();
    EXPECT_EQ(counted.connections, 0u);
    EXPECT_LE(counted.flights, 10u * 2);
    EXPECT_FALSE(call(id, "disconnect", OrderedJson::object()).error);
  }
  EXPECT_FALSE(
      call(admin, "query", {{"sql", "DROP SCHEMA " + schema + " CASCADE"}, {"execute", true}})
          .error);
}

}  // namespace
}  // namespace tessary::database

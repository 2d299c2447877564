// SSH settings completed from a configuration, and the dial's refusals that come before any
// network use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/database/testing_test.h"
#include "internal/database/tunnel.h"

namespace tessary::database {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using EnvVar = testing::ScopedEnv;

// Writes three hosts to a configuration file in a temp folder, loads it, and checks what
// SSHSettings fills in. The cases show that port, user and key path already set in opts are kept,
// while HostName replaces the alias. A port that is not a positive number falls back to 22, and
// the key path is filled only when auth is "key".
TEST(SSHSettingsTest, CompletesFromTheConfiguration) {
  // The process id in the folder name keeps concurrent test processes from writing the same file.
  fs::path dir = fs::temp_directory_path() / ("ssh-settings-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "config") << "Host bastion\n  HostName bastion.example\n  Port 2222\n"
                                   "  User cfguser\n  IdentityFile /keys/bastion\n"
                                   "Host badport\n  Port twenty\n"
                                   "Host zeroport\n  Port 0\n";
  // Every path given to Load lies inside the temp folder.
  auto config = platform::sshconfig::Config::Load({(dir / "config").string()}, dir.string(),
                                                  (dir / "etc").string());
  // USER supplies the username when neither opts nor the configuration name one, so the last three
  // cases expect "envuser".
  EnvVar user("USER", "envuser");
  struct Case {
    const char* name;
    driver::SSHOptions in;
    std::string host;
    int64_t port;
    std::string username;
    std::string key_path;
  } cases[] = {
      {"configured alias",
       {.host = "bastion", .auth = "key"},
       "bastion.example",
       2222,
       "cfguser",
       "/keys/bastion"},
      {"own port and user kept, HostName wins",
       {.host = "bastion", .port = 2200, .username = "me", .auth = "key", .key_path = "~/k"},
       "bastion.example",
       2200,
       "me",
       "~/k"},
      {"key path only for key auth",
       {.host = "bastion", .auth = "password"},
       "bastion.example",
       2222,
       "cfguser",
       ""},
      {"no configuration",
       {.host = "plain", .auth = "key"},
       "plain",
       22,
       "envuser",
       "~/.ssh/identity"},
      {"port not a number", {.host = "badport"}, "badport", 22, "envuser", ""},
      {"port zero", {.host = "zeroport"}, "zeroport", 22, "envuser", ""},
  };
  // Each expectation is tagged with the case name, so a failure names its row.
  for (const auto& c : cases) {
    auto out = SSHSettings(c.in, config);
    EXPECT_EQ(out.host, c.host) << c.name;
    EXPECT_EQ(out.port, c.port) << c.name;
    EXPECT_EQ(out.username, c.username) << c.name;
    EXPECT_EQ(out.key_path, c.key_path) << c.name;
  }
  // EXPECT failures do not return early, so the folder is removed even when a case fails.
  fs::remove_all(dir);
}

// Refusals decided before dialling: none of these reaches the network (port 1 of loopback).
TEST(SSHDialTest, RefusesBadSettingsBeforeDialling) {
  // An empty home folder means the default key ~/.ssh/identity does not exist, so the "default key
  // missing" case fails reading it.
  fs::path home = fs::temp_directory_path() / ("ssh-home-" + std::to_string(getpid()));
  fs::create_directories(home);
  EnvVar home_var("HOME", home.c_str());
  // A null value unsets SSH_AUTH_SOCK, which the "agent unset" case relies on.
  EnvVar agent("SSH_AUTH_SOCK", nullptr);
  // Port 1 on loopback: anything that did dial would fail with a connection error instead.
  driver::SSHOptions base{.enabled = true, .host = "127.0.0.1", .port = 1, .username = "u"};
  // Builds a postgres connection from base and applies one edit, so each case differs from the
  // dialable baseline by a single field.
  auto with = [&](auto edit) {
    driver::Connection conn;
    conn.driver = "postgres";
    conn.host = "db";
    conn.port = 5432;
    conn.ssh = base;
    edit(conn.ssh);
    return conn;
  };
  struct Case {
    const char* name;
    driver::Connection conn;
    std::string message;  // the start of the error
  } cases[] = {
      {"port too big", with([](auto& s) { s.port = 70000; }),
       "SSH host and valid port are required"},
      {"no host", with([](auto& s) { s.host = ""; }), "SSH host and valid port are required"},
      {"auth in another case", with([](auto& s) { s.auth = "Password"; }),
       "choose SSH password, key, or agent authentication"},
      {"default key missing", with([](auto& s) { s.auth = "key"; }), "SSH private key: "},
      {"key not a key", with([&](auto& s) {
         // With HOME redirected, "~/not-a-key" names the file written below, whose text is not a
         // key.
         s.auth = "key";
         s.key_path = "~/not-a-key";
       }),
       "SSH private key: cannot decode the key"},
      {"agent unset", with([](auto& s) { s.auth = "agent"; }),
       "SSH agent: SSH_AUTH_SOCK is not set"},
  };
  // Written after the cases are built but before any dial, since only the dial reads it.
  std::ofstream(home / "not-a-key") << "hello\n";
  for (const auto& c : cases) {
    // The tunnel is enabled, so StartTunnel validates the settings, and each case must be refused
    // before any connection attempt.
    auto r = StartTunnel(Context::Background(), c.conn);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), StartsWith(c.message)) << c.name;
  }
  // An IPv6 literal is dialled in brackets.
  auto v6 = StartTunnel(Context::Background(), with([](auto& s) { s.host = "::1"; }));
  ASSERT_FALSE(v6);
  // "::1" passes validation and really dials, so the failure comes from connect and shows the
  // bracketed address.
  EXPECT_THAT(v6.error().Message(), StartsWith("could not connect to [::1]:1: "));
  // The default key path is expanded against the home folder.
  auto r = StartTunnel(Context::Background(), with([](auto& s) { s.auth = "key"; }));
  ASSERT_FALSE(r);
  // The message carries the expanded path under the temp home, not the "~" form.
  EXPECT_THAT(r.error().Message(), HasSubstr((home / ".ssh/identity").string()));
  fs::remove_all(home);
}

// enabled is never set even though ssh.host is, so StartTunnel opens no tunnel.
TEST(SSHDialTest, DisabledTunnelLeavesTheConnectionAlone) {
  driver::Connection conn;
  conn.driver = "postgres";
  conn.host = "db.example";
  conn.port = 5432;
  conn.ssh.host = "bastion";
  auto r = StartTunnel(Context::Background(), conn);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tunnel, nullptr);
  // The connection comes back exactly as given.
  EXPECT_EQ(r->conn, conn);
}

}  // namespace
}  // namespace tessary::database

#include "internal/platform/sshconfig/sshconfig.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace tessary::platform::sshconfig {
namespace {

namespace fs = std::filesystem;

class SSHConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("sshconfig-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home/.ssh");
    fs::create_directories(root_ / "etc/conf.d");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }
  Config Load() const {
    return Config::Load({Path("home/.ssh/config"), Path("etc/ssh_config")}, Path("home"),
                        Path("etc"));
  }

  fs::path root_;
};

// How often each file in dir was opened while fn ran, as the kernel counts it.
std::map<std::string, int> OpensIn(const std::string& dir, const std::function<void()>& fn) {
  std::map<std::string, int> opens;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Opens and closes alternate, so that the kernel merges no two opens into one event.
  if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    ADD_FAILURE() << "inotify";
    return opens;
  }
  fn();
  alignas(inotify_event) char buf[64 * 1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if ((e->mask & IN_OPEN) && e->len > 0) ++opens[e->name];
      if (e->mask & IN_Q_OVERFLOW) ++opens["(overflow)"];
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(fd);
  return opens;
}

TEST(MatchPatternTest, Wildcards) {
  struct Case {
    const char* host;
    const char* pattern;
    bool match;
  } cases[] = {
      {"db1.example.com", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"db1", "db?", true},
      {"db12", "db?", false},
      {"DB1.Example.COM", "db1.example.com", true},
      {"anything", "*", true},
      {"", "*", true},
      {"abcbd", "a*b?", true},
      {"abc", "a*b?", true},
      {"ab", "a*b?", false},
      {"10.0.0.5", "10.0.*.*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPattern(c.host, c.pattern), c.match) << c.host << " ~ " << c.pattern;
  }
}

// One configuration read by many lookups: blocks, negation, first value winning across files and
// includes, Match blocks passed over, unreadable lines skipped.
TEST_F(SSHConfigTest, AnswersKeysForAliases) {
  Write("home/.ssh/config", R"(# user file
Include extra.conf
Host bastion
  HostName bastion.internal.example
  Port 2222
  User = tunnel
  IdentityFile ~/.ssh/bastion_ed25519

Host *.prod !db9.prod
  User produser
  Port=2200

Host "quoted alias"
  HostName quoted.example

Match host bastion exec "true"
  User matched
  HostName matched.example

Host bad
  HostName "unterminated
  HostName good.example
  Port

Host %alias
  HostName %h.corp.example

Host *
  User fallback
  Port 22
)");
  Write("home/.ssh/extra.conf", R"(Host inc
  HostName inc.example
  User incuser
)");
  Write("etc/ssh_config", R"(Include conf.d/*.conf
Host *
  IdentityFile /etc/ssh/default_key
  User sysuser
)");
  Write("etc/conf.d/10-first.conf", "Host sys\n  HostName sys-first.example\n");
  Write("etc/conf.d/20-second.conf", "Host sys\n  HostName sys-second.example\n  Port 7\n");

  Config config = Load();
  struct Case {
    const char* alias;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"bastion", "HostName", "bastion.internal.example"},
      {"bastion", "hostname", "bastion.internal.example"},
      {"bastion", "Port", "2222"},
      {"bastion", "User", "tunnel"},
      {"bastion", "IdentityFile", Path("home") + "/.ssh/bastion_ed25519"},
      {"app.prod", "User", "produser"},
      {"app.prod", "Port", "2200"},
      {"db9.prod", "User", "fallback"},  // negated out of the prod block
      {"db9.prod", "Port", "22"},
      {"quoted alias", "HostName", "quoted.example"},
      {"bad", "HostName", "good.example"},  // the broken line is skipped
      {"bad", "Port", "22"},                // a key with no value is skipped
      {"%alias", "HostName", "%alias.corp.example"},
      {"inc", "HostName", "inc.example"},
      {"inc", "User", "incuser"},
      {"sys", "HostName", "sys-first.example"},  // the system file's includes, in glob order
      {"sys", "Port", "22"},                     // the user's Host * came first
      {"other", "HostName", std::nullopt},
      {"other", "IdentityFile", "/etc/ssh/default_key"},
      {"other", "ProxyJump", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config.Get(c.alias, c.key), c.want) << c.alias << " " << c.key;
  }
}

// An Include inside a block that does not apply contributes nothing, also through Host lines of
// its own; after it, the including block's state holds again.
TEST_F(SSHConfigTest, IncludeFollowsTheBlockItSitsIn) {
  Write("home/.ssh/config", R"(Host only-a
  Include ~/.ssh/nested.conf
  Port 1001
Host b
  Include nested.conf
)");
  Write("home/.ssh/nested.conf", R"(User nested-user
Host b
  HostName nested-b.example
Host *
  HostName from-star.example
)");
  Config config = Load();
  EXPECT_EQ(config.Get("only-a", "User"), "nested-user");
  EXPECT_EQ(config.Get("only-a", "HostName"), "from-star.example");
  EXPECT_EQ(config.Get("only-a", "Port"), "1001");
  EXPECT_EQ(config.Get("b", "HostName"), "nested-b.example");
  EXPECT_EQ(config.Get("c", "HostName"), std::nullopt);
  EXPECT_EQ(config.Get("c", "User"), std::nullopt);
}

TEST_F(SSHConfigTest, MissingUnreadableAndSelfIncludingFilesAreNoFailure) {
  Write("home/.ssh/config", "Include config\nInclude missing/*.conf\nHost x\n  Port 5\n");
  fs::create_directories(root_ / "home/.ssh/dir.conf");  // a folder named like a file
  Write("etc/ssh_config", "Include ~/.ssh/dir.conf\nHost y\n  Port 6\n");
  Config config = Load();
  EXPECT_EQ(config.Get("x", "Port"), "5");
  EXPECT_EQ(config.Get("y", "Port"), "6");

  Config none = Config::Load({Path("nowhere/config")}, Path("home"), Path("etc"));
  EXPECT_EQ(none.Get("x", "Port"), std::nullopt);
}

// A file that includes itself, directly, through a glob or through another file, is read once,
// and so is a file named twice: the opens of each file are counted by the kernel.
TEST_F(SSHConfigTest, AFileBeingReadIsNotReadAgainInsideItself) {
  struct Case {
    const char* config;
    const char* other;  // home/.ssh/other
  } cases[] = {
      {"Include config config\nHost x\n  Port 5\n", ""},
      {"Include c*\nInclude ~/.ssh/c* c*\nHost x\n  Port 5\n", ""},
      {"Include other other\nHost x\n  Port 5\n", "Include config other\nHost y\n  Port 6\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Write("home/.ssh/config", c.config);
    Write("home/.ssh/other", c.other);
    Config config;
    auto opens = OpensIn(Path("home/.ssh"), [&] { config = Load(); });
    const bool other_used = c.other[0] != '\0';
    std::map<std::string, int> want{{"config", 1}};
    if (other_used) want["other"] = 1;  // named twice, side by side, read once
    EXPECT_EQ(opens, want);
    EXPECT_EQ(config.Get("x", "Port"), "5");
    EXPECT_EQ(config.Get("y", "Port"), other_used ? std::optional<std::string>("6") : std::nullopt);
  }
}

// The user's file is one that the user alone can read; an unreadable one is skipped, and the
// system file still answers.
TEST_F(SSHConfigTest, UnreadableUserFileLeavesTheSystemFile) {
  Write("home/.ssh/config", "Host x\n  Port 5\n");
  Write("etc/ssh_config", "Host x\n  Port 6\n");
  fs::remove(root_ / "home/.ssh/config");
  fs::create_directories(root_ / "home/.ssh/config");  // reading a folder fails
  Config config = Load();
  EXPECT_EQ(config.Get("x", "Port"), "6");
}

// A chain of files each naming the next three times, in blocks that apply to different aliases:
// every file is read once, and each alias still sees what its own blocks say.
TEST_F(SSHConfigTest, AFileNamedManyTimesIsReadOnce) {
  constexpr int kChain = 9;
  Write("home/.ssh/config", "Include chain0\n");
  for (int k = 0; k < kChain; ++k) {
    const std::string next = "chain" + std::to_string(k + 1);
    std::string text = "Host a" + std::to_string(k) + "\n  Port " + std::to_string(1000 + k) + "\n";
    if (k + 1 < kChain) {
      text += "Host *\n  Include " + next + "\nHost b\n  Include " + next + "\nHost c\n  Include " +
              next + "\n";
    }
    Write("home/.ssh/chain" + std::to_string(k), text);
  }
  Config config;
  auto opens = OpensIn(Path("home/.ssh"), [&] { config = Load(); });
  std::map<std::string, int> want{{"config", 1}};
  for (int k = 0; k < kChain; ++k) want["chain" + std::to_string(k)] = 1;
  EXPECT_EQ(opens, want);
  EXPECT_EQ(config.Get("a8", "Port"), "1008");
  EXPECT_EQ(config.Get("a0", "Port"), "1000");
  EXPECT_EQ(config.Get("zz", "Port"), std::nullopt);
}

// Devices, pipes and folders named by Include are passed over. A configuration past its bounds
// of bytes, lines or files is read up to the bound: what came before answers, nothing after it
// does (the system file neither), and Cut names the file that was cut.
TEST_F(SSHConfigTest, WhatIsReadIsBounded) {
  ASSERT_EQ(::mkfifo(Path("home/.ssh/pipe").c_str(), 0600), 0);
  Write("home/.ssh/config",
        "Include /dev/zero\nInclude pipe\nInclude /dev\nHost x\n  Port 5\n  HostName x.example\n");
  Config passed = Load();
  EXPECT_EQ(passed.Get("x", "Port"), "5");
  EXPECT_EQ(passed.Cut(), "");

  // big.conf begins with a block for w, is included after the x block and before the y block.
  const std::string w = "Host w\n  Port 7\n";
  std::string many_files = w, comments = w + "Host z\n", long_lines = w;
  for (int k = 0; k < 1100; ++k) many_files += fmt::format("Include many/f{:04}\n", k);
  for (int k = 0; k < 100'001; ++k) comments += "# comment\n";
  for (int k = 0; k < 50'000; ++k) long_lines += std::string(99, '#') + "\n";
  struct Case {
    const char* name;
    std::string big;
    std::string cut;
  } cases[] = {
      {"bytes", w + std::string(9 << 20, '#') + "\n",
       "big.conf was read only up to its line 2 (at most 8 MiB are read)"},
      {"bytes, whole lines kept", long_lines + std::string(4 << 20, '#'),
       "big.conf was read only up to its line 50002 (at most 8 MiB are read)"},
      {"lines", w + std::string(100'001, '\n'),
       "big.conf was read only up to its line 99995 (at most 100000 lines are read)"},
      {"comment lines after a Host block", comments,
       "big.conf was read only up to its line 99995 (at most 100000 lines are read)"},
      {"files", many_files,
       "many/f1022 and the files after it were not read (at most 1024 files are read)"},
  };
  for (int k = 0; k < 1100; ++k) Write(fmt::format("home/.ssh/many/f{:04}", k), "# nothing\n");
  Write("etc/ssh_config", "Host *\n  User from-system\n");
  Write("home/.ssh/config",
        "Host x\n  Port 5\n  HostName x.example\nHost *\nInclude big.conf\nHost y\n  Port 6\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("home/.ssh/big.conf", c.big);
    Config over = Load();
    EXPECT_EQ(over.Get("x", "Port"), "5");
    EXPECT_EQ(over.Get("x", "HostName"), "x.example");
    EXPECT_EQ(over.Answer("x", "IdentityFile"), "~/.ssh/identity");
    EXPECT_EQ(over.Get("w", "Port"), "7");
    EXPECT_EQ(over.Get("y", "Port"), std::nullopt);
    EXPECT_EQ(over.Answer("y", "Port"), "22");
    EXPECT_EQ(over.Get("x", "User"), std::nullopt);
    EXPECT_TRUE(over.Cut().starts_with(Path("home/.ssh/"))) << over.Cut();
    EXPECT_TRUE(over.Cut().ends_with(c.cut)) << over.Cut();
  }
  // Within the bounds the same files are read whole.
  Write("home/.ssh/big.conf", std::string(99'000, '\n'));
  Config within = Load();
  EXPECT_EQ(within.Get("y", "Port"), "6");
  EXPECT_EQ(within.Get("x", "User"), "from-system");
  EXPECT_EQ(within.Cut(), "");
}

}  // namespace
}  // namespace tessary::platform::sshconfig

#include "internal/database/vault.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "internal/base/ids.h"
#include "internal/database/memory_vault.h"

namespace tessary::database {
namespace {

using namespace std::chrono_literals;

// Keyring tests run inside the D-Bus session of tests/servers/keyring.sh, never against a
// developer's own keyring. Without it they are skipped by hand and fail in CI.
#define REQUIRE_TEST_KEYRING()                                                                 \
  do {                                                                                         \
    if (std::getenv("TESSARY_TEST_KEYRING") == nullptr) {                                      \
      if (std::getenv("CI") != nullptr) GTEST_FAIL() << "the test keyring session is missing"; \
      GTEST_SKIP() << "no test keyring: start tests/servers/keyring.sh";                       \
    }                                                                                          \
  } while (0)

// One step of a scenario; key is a suffix of the test's own random prefix.
struct Step {
  enum Kind { kSet, kGet, kDelete } kind;
  std::string key;
  std::string value;     // kSet: stored; kGet: expected
  bool missing = false;  // kGet: kCredentialNotFound is expected
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

const std::string kUnusual = std::string("p\xC3\xA4ss \"w0rd\" 'x'\n\t\\ \xE2\x9C\x93 a\0b", 26);

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> scenarios = {
      {"SetThenGet", {{Step::kSet, "", "s3cret"}, {Step::kGet, "", "s3cret"}}},
      {"GetMissingIsNotFound", {{Step::kGet, "", "", true}}},
      {"OverwriteReplaces",
       {{Step::kSet, "", "first"}, {Step::kSet, "", "second"}, {Step::kGet, "", "second"}}},
      {"DeleteRemoves",
       {{Step::kSet, "", "gone"},
        {Step::kDelete, ""},
        {Step::kGet, "", "", true},
        {Step::kSet, "", "back"},
        {Step::kGet, "", "back"}}},
      {"DeleteMissingSucceeds", {{Step::kDelete, ""}, {Step::kDelete, ":ssh"}}},
      {"KeysAreSeparate",
       {{Step::kSet, "", "db"},
        {Step::kSet, ":ssh", "ssh"},
        {Step::kSet, ":keypass", "phrase"},
        {Step::kDelete, ":ssh"},
        {Step::kGet, "", "db"},
        {Step::kGet, ":ssh", "", true},
        {Step::kGet, ":keypass", "phrase"},
        {Step::kGet, ":key", "", true}}},
      {"ValueKeptByteForByte", {{Step::kSet, "", kUnusual}, {Step::kGet, "", kUnusual}}},
  };
  return scenarios;
}

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

enum class Store { kMemory, kKeychain };

// The outcome of a Get without its value.
Status Outcome(const Result<std::string>& got) {
  if (got) return {};
  return Fail(got.error());
}

// A vault of either kind under a random key prefix, removed again after the test.
class VaultFixture {
 protected:
  void MakeVault(Store store) {
    if (store == Store::kKeychain) {
      REQUIRE_TEST_KEYRING();
      vault_ = std::make_unique<Keychain>();
    } else {
      vault_ = std::make_unique<MemoryVault>();
    }
    prefix_ = RandomId();
  }
  void RemoveEntries() {
    if (!vault_) return;
    for (const char* suffix : {"", ":ssh", ":keypass"}) {
      (void)vault_->Delete(Context::Background(), prefix_ + suffix);
    }
  }
  std::unique_ptr<Vault> vault_;
  std::string prefix_;
};

std::string StoreName(Store store) { return store == Store::kMemory ? "Memory" : "Keychain"; }
void PrintTo(Store store, std::ostream* os) { *os << StoreName(store); }

class VaultContract : public testing::TestWithParam<std::tuple<Store, Scenario>>,
                      protected VaultFixture {
 protected:
  void SetUp() override { MakeVault(std::get<0>(GetParam())); }
  void TearDown() override { RemoveEntries(); }
};

class VaultStore : public testing::TestWithParam<Store>, protected VaultFixture {
 protected:
  void SetUp() override { MakeVault(GetParam()); }
  void TearDown() override { RemoveEntries(); }
};

TEST_P(VaultContract, Steps) {
  const Context ctx = Context::Background().WithTimeout(10s);
  int index = 0;
  for (const Step& step : std::get<1>(GetParam()).steps) {
    SCOPED_TRACE(testing::Message() << "step " << index++ << " key '" << step.key << "'");
    const std::string key = prefix_ + step.key;
    switch (step.kind) {
      case Step::kSet: {
        auto status = vault_->Set(ctx, key, step.value);
        ASSERT_TRUE(status.has_value()) << status.error().Message();
        break;
      }
      case Step::kDelete: {
        auto status = vault_->Delete(ctx, key);
        ASSERT_TRUE(status.has_value()) << status.error().Message();
        break;
      }
      case Step::kGet: {
        auto got = vault_->Get(ctx, key);
        if (step.missing) {
          ASSERT_FALSE(got.has_value());
          EXPECT_TRUE(Is(got.error(), kCredentialNotFound)) << got.error().Message();
          EXPECT_EQ(KeychainError(got.error()).Message(), "OS keychain: credential not found");
        } else {
          ASSERT_TRUE(got.has_value()) << got.error().Message();
          EXPECT_EQ(*got, step.value);
        }
        break;
      }
    }
  }
}

TEST_P(VaultStore, EndedContextFailsEveryCall) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  const std::string key = prefix_;
  std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"Get", [&] { return Outcome(vault_->Get(ctx, key)); }},
      {"Set", [&] { return vault_->Set(ctx, key, "x"); }},
      {"Delete", [&] { return vault_->Delete(ctx, key); }},
  };
  for (auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    Status status = call();
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(IsCanceled(status.error())) << status.error().Message();
  }
  // Nothing was stored by the refused Set.
  auto got = vault_->Get(Context::Background(), key);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kCredentialNotFound));
}

INSTANTIATE_TEST_SUITE_P(Stores, VaultContract,
                         testing::Combine(testing::Values(Store::kMemory, Store::kKeychain),
                                          testing::ValuesIn(Scenarios())),
                         [](const auto& info) {
                           return StoreName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Stores, VaultStore, testing::Values(Store::kMemory, Store::kKeychain),
                         [](const auto& info) { return StoreName(info.param); });

TEST(MemoryVault, InjectedFailureUntilCleared) {
  MemoryVault vault;
  ASSERT_TRUE(vault.Set(Context::Background(), "a", "1").has_value());
  const Error failure("keyring is locked");
  vault.FailWith(failure);
  EXPECT_TRUE(Is(vault.Get(Context::Background(), "a").error(), failure));
  EXPECT_TRUE(Is(vault.Set(Context::Background(), "b", "2").error(), failure));
  EXPECT_TRUE(Is(vault.Delete(Context::Background(), "a").error(), failure));
  vault.FailWith(std::nullopt);
  EXPECT_EQ(vault.Entries(), (std::map<std::string, std::string>{{"a", "1"}}));
}

// With no Secret Service to reach, every call fails with the keyring's own error: a Get is not
// "credential not found" and a Delete is not a success. Runs in a fresh process of its own, whose
// session bus address leads nowhere.
TEST(KeychainUnreachable, EveryCallFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [] {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessary-bus", 1);
    Keychain keychain(5s);
    const Context ctx = Context::Background();
    auto got = keychain.Get(ctx, "some-id");
    Status set = keychain.Set(ctx, "some-id", "pa55-never-shown");
    Status del = keychain.Delete(ctx, "some-id");
    bool ok = true;
    for (const Status& status : {Outcome(got), set, del}) {
      if (status || Is(status.error(), kCredentialNotFound) || IsDeadlineExceeded(status.error()) ||
          !KeychainError(status.error()).Message().starts_with("OS keychain: ") ||
          status.error().Message().find("pa55") != std::string::npos) {
        ok = false;
      }
    }
    std::fprintf(stderr, "%s\n", got ? "found" : got.error().Message().c_str());
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(check(), testing::ExitedWithCode(0), "");
}

// Keeps the test keyring daemon paused, as if it waited on an unlock prompt; resumes it on exit.
class PausedKeyring {
 public:
  PausedKeyring() {
    const char* pid = std::getenv("TESSARY_TEST_KEYRING_PID");
    if (pid != nullptr) pid_ = std::atoi(pid);
    if (pid_ > 0) paused_ = kill(pid_, SIGSTOP) == 0;
  }
  ~PausedKeyring() { Resume(); }
  void Resume() {
    if (paused_) kill(pid_, SIGCONT);
    paused_ = false;
  }
  bool paused() const { return paused_; }

 private:
  pid_t pid_ = 0;
  bool paused_ = false;
};

class KeychainTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_KEYRING();
    key_ = RandomId();
  }
  void TearDown() override {
    Keychain cleanup;
    (void)cleanup.Delete(Context::Background(), key_);
  }
  std::string key_;
};

TEST_F(KeychainTest, EntriesLiveUnderTheServiceWithTheKeyAsAccount) {
  Keychain keychain;
  ASSERT_TRUE(keychain.Set(Context::Background(), key_, "visible").has_value());
  const std::string command = "secret-tool lookup service Tessary username " + key_;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[64] = {};
  size_t n = fread(buffer, 1, sizeof buffer, pipe);
  pclose(pipe);
  EXPECT_EQ(std::string(buffer, n), "visible");
}

// A keyring that never answers: each call is abandoned at the earlier of the Keychain's time-out
// and the caller's deadline or cancellation, and the Keychain works again once the keyring does.
// The only test that pauses the daemon, so that parallel runs do not resume it under each other.
TEST_F(KeychainTest, HungKeyringIsAbandonedInTime) {
  Keychain quick(300ms);  // gives up by its own time-out
  Keychain patient(20s);  // gives up when its caller does
  ASSERT_TRUE(patient.Set(Context::Background(), key_, "before").has_value());

  auto get = [this](Keychain& k, const Context& c) { return Outcome(k.Get(c, key_)); };
  auto set = [this](Keychain& k, const Context& c) { return k.Set(c, key_, "during"); };
  auto del = [this](Keychain& k, const Context& c) { return k.Delete(c, key_); };
  enum Ending { kOwnTimeout, kCallerDeadline, kCallerCancel };
  struct Case {
    const char* name;
    std::function<Status(Keychain&, const Context&)> call;
    Ending ending;
  };
  const std::vector<Case> cases = {
      {"Get", get, kOwnTimeout},     {"Set", set, kOwnTimeout},        {"Delete", del, kOwnTimeout},
      {"Get", get, kCallerDeadline}, {"Delete", del, kCallerDeadline}, {"Set", set, kCallerCancel},
      {"Get", get, kCallerCancel},
  };

  PausedKeyring paused;
  ASSERT_TRUE(paused.paused()) << "cannot pause the test keyring daemon";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " ending " << c.ending);
    auto [ctx, cancel] = c.ending == kCallerDeadline
                             ? Context::Background().WithTimeoutAndCancel(150ms)
                             : Context::Background().WithCancel();
    std::jthread canceller;
    if (c.ending == kCallerCancel) {
      canceller = std::jthread([cancel] {
        std::this_thread::sleep_for(150ms);
        cancel();
      });
    }
    const auto start = SteadyClock::now();
    Status status = c.call(c.ending == kOwnTimeout ? quick : patient, ctx);
    const auto took = SteadyClock::now() - start;
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(c.ending == kCallerCancel ? IsCanceled(status.error())
                                          : IsDeadlineExceeded(status.error()))
        << status.error().Message();
    EXPECT_TRUE(status.error().Message().starts_with("no answer from the keyring: "))
        << status.error().Message();
    EXPECT_GE(took, c.ending == kOwnTimeout ? 250ms : 100ms);
  }
  // Closing while the keyring still hangs neither blocks nor leaves a call that later touches the
  // closed Keychain.
  {
    Keychain closed(200ms);
    EXPECT_TRUE(IsDeadlineExceeded(closed.Get(Context::Background(), key_).error()));
  }
  paused.Resume();

  // Abandoned calls leave nothing stuck: the same Keychain works once the keyring answers.
  ASSERT_TRUE(patient.Set(Context::Background(), key_, "after").has_value());
  EXPECT_EQ(patient.Get(Context::Background(), key_).value_or(""), "after");
}

}  // namespace
}  // namespace tessary::database

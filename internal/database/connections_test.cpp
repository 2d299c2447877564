/*
 * Tests of saved connections, driven mostly through the ServiceTest fixture: a temporary data
 * folder in dir, a vault whose entries can be read or made to fail, a backend that counts opens,
 * live sessions and closes, and Make, which builds a Service over them. Pure helpers are checked
 * first, then Save, Delete and Test through the service. Several tests make the file write or the
 * keyring fail at a chosen step, then check that connections.json, the vault entries and the
 * listed connections all stay as they were. The remaining tests cover start-up (bad files, folder
 * permissions, settings clamping, removal of leftovers) and closing twice.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <thread>

#include "internal/database/testing_test.h"

namespace tessary::database {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ValidateConnection returns on the first rule that fails, so each case breaks exactly one rule of
// an otherwise valid Postgres connection; the order of checks is pinned too, since colour comes
// before the driver lookup.
TEST(ValidateConnection, FirstFailingRuleNamesTheProblem) {
  Backend backend;
  auto engines = Engines(backend);
  auto pg = Postgres();
  auto with = [&](auto change) {
    auto c = pg;
    change(c);
    return c;
  };
  // Built from scratch rather than from pg, so host and port stay unset; a local driver returns
  // before any network rule is checked.
  auto sqlite = [](auto change) {
    driver::Connection c;
    c.name = "file";
    c.driver = "sqlite";
    c.database = "/tmp/x.db";
    change(c);
    return c;
  };
  // NonNegativeNumber rejects "" as empty, "-1" because it starts with '-' and is not "-0", and
  // "one" because from_chars reads no digits; "0" passes.
  auto redis = [&](std::string db) {
    return with([&](auto& c) {
      c.driver = "redis";
      c.database = db;
      c.ssl = "disable";
    });
  };
  struct Case {
    const char* name;
    driver::Connection conn;
    std::string want;  // "" passes
  };
  const Case cases[] = {
      {"mixed-case colour", with([](auto& c) {
         c.color = "#aBc12F";
         c.ssl = "disable";
       }),
       ""},
      {"colour with non-hex", with([](auto& c) { c.color = "#abc12g"; }),
       "invalid connection color"},
      {"colour of eight", with([](auto& c) { c.color = "#abc12ff"; }), "invalid connection color"},
      {"colour without #", with([](auto& c) { c.color = "abc12ff"; }), "invalid connection color"},
      {"colour before driver", with([](auto& c) {
         // "red" is not seven characters, so the colour rule fails before the unknown driver would
         // be reported.
         c.color = "red";
         c.driver = "nope";
       }),
       "invalid connection color"},
      {"unknown driver", with([](auto& c) { c.driver = "oracle"; }), "unsupported database driver"},
      {"blank name", with([](auto& c) { c.name = " \t"; }), "connection name is required"},
      {"file without path", sqlite([](auto& c) { c.database = ""; }),
       "database file path is required"},
      {"file path of blanks", sqlite([](auto& c) { c.database = " \t "; }),
       "database file path is required"},
      {"file with ssh", sqlite([](auto& c) { c.ssh.enabled = true; }),
       "SSH applies to network databases; SQLite and DuckDB open local files"},
      {"file ignores network rules", sqlite([](auto& c) {
         // The local branch returns early, so a bogus TLS mode and a negative port are never
         // looked at.
         c.ssl = "bogus";
         c.port = -1;
       }),
       ""},
      {"blank host", with([](auto& c) { c.host = "  "; }), "host is required"},
      {"port 0", with([](auto& c) { c.port = 0; }), "port must be between 1 and 65535"},
      {"port 65536", with([](auto& c) { c.port = 65536; }), "port must be between 1 and 65535"},
      {"postgres without user", with([](auto& c) { c.username = ""; }),
       "database and username are required"},
      {"mysql without user", with([](auto& c) {
         c.driver = "mysql";
         c.username = "";
       }),
       "username is required"},
      {"empty ssl", with([](auto& c) { c.ssl = ""; }), "invalid TLS mode"},
      {"ssl with a leading space", with([](auto& c) { c.ssl = " require"; }), "invalid TLS mode"},
      {"verify-full", with([](auto& c) { c.ssl = "verify-full"; }), ""},
      {"redis empty database", redis(""), "Redis database must be a nonnegative number"},
      {"redis negative database", redis("-1"), "Redis database must be a nonnegative number"},
      {"redis word database", redis("one"), "Redis database must be a nonnegative number"},
      {"redis database 0", redis("0"), ""},
      {"ssh port 0 passes", with([](auto& c) {
         // The SSH rule rejects only ports below 0 or above 65535, so the default port 0 passes
         // here although the database port must be 1 to 65535.
         c.ssl = "disable";
         c.ssh.enabled = true;
         c.ssh.host = "bastion";
       }),
       ""},
      {"ssh port 70000", with([](auto& c) {
         c.ssl = "disable";
         c.ssh.enabled = true;
         c.ssh.host = "bastion";
         c.ssh.port = 70000;
       }),
       "SSH host and valid port are required"},
      {"ssh without host", with([](auto& c) {
         c.ssl = "disable";
         c.ssh.enabled = true;
         c.ssh.port = 22;
       }),
       "SSH host and valid port are required"},
  };
  for (const auto& tc : cases) {
    auto conn = tc.conn;
    // ValidateConnection does not apply ConnectionDefaults, and the TLS rule accepts only
    // "disable", "require" and "verify-full" exactly; an empty ssl is filled in so it cannot mask
    // the rule under test, except in the case that tests it.
    if (conn.ssl.empty() && tc.want != "invalid TLS mode") conn.ssl = "disable";
    auto st = ValidateConnection(*engines, conn);
    if (tc.want.empty()) {
      EXPECT_TRUE(st.has_value()) << tc.name << ": " << st.error().Message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which a passing status
      // does not hold.
      ASSERT_FALSE(st.has_value()) << tc.name;
      EXPECT_EQ(st.error().Message(), tc.want) << tc.name;
    }
  }
}

TEST(ConnectionHelpers, DefaultsAndColours) {
  // Trimming is used only to test for blankness: "  " becomes "disable", while " require" is
  // returned untouched and later fails the TLS rule.
  EXPECT_EQ(ConnectionDefaults(driver::Connection{.ssl = "  "}).ssl, "disable");
  EXPECT_EQ(ConnectionDefaults(driver::Connection{.ssl = " require"}).ssl, " require");
  EXPECT_EQ(DefaultColor("staging"), "#a47c40");
  EXPECT_EQ(DefaultColor("production"), "#860000");
  // Only the exact names "staging" and "production" get their own colour; an empty or unknown
  // environment gets the same fallback.
  EXPECT_EQ(DefaultColor(""), "#008438");
  EXPECT_EQ(DefaultColor("demo"), "#008438");
}

class ConnectionsTest : public ServiceTest {};

// Save fills defaults, stores the secrets in the vault under the record's id, clears them from the
// record and writes the file; a second Service then reads back the same records in order.
TEST_F(ConnectionsTest, SaveWritesTheFileWithoutSecretsAndNewReadsItBack) {
  auto s = Make();
  EXPECT_TRUE(s->Connections().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.Join("connections.json")));

  auto pg = Postgres("main <db> & co");
  // Blank ssl becomes "disable" in ConnectionDefaults before validation, so this save passes.
  pg.ssl = "   ";
  // With no colour given, Save takes DefaultColor("production"), which is "#860000".
  pg.environment = "production";
  pg.password = "s3cret";
  pg.ssh.password = "sshpw";  // kept although ssh is off
  auto saved = s->Save(Context::Background(), pg);
  ASSERT_TRUE(saved) << saved.error().Message();
  // An empty id makes Save take a fresh RandomId, which this test expects to be 32 characters.
  EXPECT_EQ(saved->id.size(), 32u);
  EXPECT_EQ(saved->ssl, "disable");
  EXPECT_EQ(saved->color, "#860000");
  EXPECT_TRUE(saved->password.empty());
  EXPECT_TRUE(saved->ssh.password.empty());
  EXPECT_TRUE(saved->saved_password);
  EXPECT_TRUE(saved->ssh.saved_password);

  auto second = s->Save(Context::Background(), Postgres("second"));
  ASSERT_TRUE(second);

  std::string file = dir.Read("connections.json");
  EXPECT_THAT(file, Not(HasSubstr("s3cret")));
  EXPECT_THAT(file, Not(HasSubstr("sshpw")));
  EXPECT_THAT(file, HasSubstr("main \\u003cdb\\u003e \\u0026 co"));
  // Keys are written in a fixed order with the ssh object first, indented by two spaces.
  EXPECT_THAT(file, StartsWith("[\n  {\n    \"ssh\": {\n      \"enabled\": false,"));
  EXPECT_NE(file.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("connections.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);

  // The passphrase was empty, so Save wrote no ":keypass" entry; only the password and the ssh
  // password are stored.
  EXPECT_EQ(vault->Entries(), (std::map<std::string, std::string>{{saved->id, "s3cret"},
                                                                  {saved->id + ":ssh", "sshpw"}}));

  s.reset();
  auto again = Make();
  auto list = again->Connections();
  ASSERT_EQ(list.size(), 2u);
  // Equality with the values Save returned shows the file round-trips each record, flags included,
  // in the order saved.
  EXPECT_EQ(list[0], *saved);
  EXPECT_EQ(list[1], *second);
}

// The file keeps records as written, with empty colours and an unknown key; only the listed copies
// get DefaultColor and ConnectionDefaults applied.
TEST_F(ConnectionsTest, ListedCopiesGetColourDefaultsTheFileKeepsItsOwn) {
  dir.Write("connections.json",
            R"([{"id":"a1","name":"A","driver":"postgres","environment":"staging","ssl":" ",)"
            R"("extra":1},{"id":"b2","name":"B","driver":"redis"}])");
  auto s = Make();
  auto list = s->Connections();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].color, "#a47c40");
  EXPECT_EQ(list[0].ssl, "disable");  // defaults of loaded records
  EXPECT_EQ(list[1].color, "#008438");
  EXPECT_EQ(list[1].port, 0);  // missing keys are zero

  auto c = Postgres("third");
  ASSERT_TRUE(s->Save(Context::Background(), c));
  auto file = ParseJson(dir.Read("connections.json"));
  ASSERT_TRUE(file);
  // Save rewrites the whole list, yet the two loaded records keep their empty colours; only the
  // new record carries the colour Save filled in.
  EXPECT_EQ((*file)[0]["color"], "");
  EXPECT_EQ((*file)[1]["color"], "");
  EXPECT_EQ((*file)[2]["color"], "#008438");
}

TEST_F(ConnectionsTest, EditingKeepsOrReplacesTheSavedPassword) {
  auto s = Make();
  auto pg = Postgres();
  pg.password = "one";
  auto saved = *s->Save(Context::Background(), pg);

  auto edit = saved;
  edit.name = "renamed";
  // The edit carries no password, since Save cleared it, so saved_password is copied from the
  // stored record and the vault entry is left alone.
  auto kept = s->Save(Context::Background(), edit);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->saved_password);
  EXPECT_EQ(vault->Entries().at(saved.id), "one");

  edit.password = "two";
  // A non-empty password replaces the entry under the same id, and the record is replaced in place
  // rather than added.
  ASSERT_TRUE(s->Save(Context::Background(), edit));
  EXPECT_EQ(vault->Entries().at(saved.id), "two");
  EXPECT_EQ(s->Connections().size(), 1u);
  EXPECT_EQ(s->Connections()[0].name, "renamed");
}

TEST_F(ConnectionsTest, SaveAndDeleteRefusals) {
  auto s = Make();
  auto sample = Postgres();
  // The test relies on "sample" being the sample id, which Save refuses under mu_ before touching
  // the keyring.
  sample.id = "sample";
  auto r = s->Save(Context::Background(), sample);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sample connection cannot be edited");

  auto unknown = Postgres();
  // A well-formed id that matches no record fails the lookup, so nothing is written.
  unknown.id = "0123456789abcdef0123456789abcdef";
  r = s->Save(Context::Background(), unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "connection not found");

  auto bad = Postgres();
  // The leading space survives ConnectionDefaults and fails the TLS rule.
  bad.ssl = " require";
  r = s->Save(Context::Background(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid TLS mode");

  EXPECT_EQ(s->Delete(Context::Background(), "sample").error().Message(),
            "sample connection cannot be deleted");
  // With kSecretsFirst, Unsave fails when no record matches, before any keyring call.
  EXPECT_EQ(s->Delete(Context::Background(), "nope").error().Message(), "connection not found");
  EXPECT_TRUE(s->Connections().empty());
  // No refusal writes the file, so it still does not exist.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("connections.json")));
}

// Delete removes the id, ":ssh", ":keypass" and ":s3-backup" entries; Remove treats a missing
// entry as done, so gaps among them cause no failure.
TEST_F(ConnectionsTest, DeleteRemovesSecretsThenRecord) {
  auto s = Make();
  auto pg = Postgres();
  pg.password = "pw";
  pg.ssh.passphrase = "phrase";  // no ":ssh" entry: its absence is no failure
  auto saved = *s->Save(Context::Background(), pg);
  auto other = Postgres("other");
  other.password = "keep";
  auto kept = *s->Save(Context::Background(), other);
  // Put in directly, because Save never writes this key, to show Delete removes it anyway.
  ASSERT_TRUE(vault->Set(Context::Background(), saved.id + ":s3-backup", "{}"));

  ASSERT_TRUE(s->Delete(Context::Background(), saved.id));
  EXPECT_EQ(vault->Entries(), (std::map<std::string, std::string>{{kept.id, "keep"}}));
  ASSERT_EQ(s->Connections().size(), 1u);
  EXPECT_THAT(dir.Read("connections.json"), Not(HasSubstr(saved.id)));
}

// A secret the page does not send again stays saved whatever the edit changed: the editor shows
// it as kept.
TEST_F(ConnectionsTest, EditsWithoutSecretsKeepTheSavedOnes) {
  struct Case {
    const char* name;
    void (*edit)(driver::Connection&);
  };
  const Case cases[] = {
      {"unchanged", [](driver::Connection&) {}},
      {"host", [](driver::Connection& c) { c.host = "db2.example"; }},
      {"port", [](driver::Connection& c) { c.port = 6543; }},
      {"user", [](driver::Connection& c) { c.username = "other"; }},
      {"engine", [](driver::Connection& c) { c.driver = "mysql"; }},
      {"ssh host", [](driver::Connection& c) { c.ssh.host = "other-bastion"; }},
      {"ssh port", [](driver::Connection& c) { c.ssh.port = 2222; }},
      {"ssh user", [](driver::Connection& c) { c.ssh.username = "root"; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from its own Fresh set-up, so vault entries and backend.opened do not carry
    // over between cases.
    Fresh f;
    auto& backend = f.backend;
    auto& s = f.service;
    auto pg = Postgres();
    pg.password = "dbpw";
    pg.ssh.host = "bastion";
    pg.ssh.port = 22;
    pg.ssh.username = "tunnel";
    pg.ssh.password = "sshpw";
    pg.ssh.passphrase = "phrase";
    auto saved = *s->Save(Context::Background(), pg);

    // The page sends the flags as it last saw them, or not at all.
    auto probe = saved;
    tc.edit(probe);
    // Clearing every flag shows the page's flags are ignored: ResolveSecrets takes them from the
    // stored record whenever the id is known.
    probe.saved_password = probe.ssh.saved_password = probe.ssh.saved_passphrase = false;
    auto tested = s->Test(Context::Background(), probe);
    ASSERT_TRUE(tested) << tested.error().Message();
    // All secrets are empty, so Save copies each flag from the stored record and makes no vault
    // write; writes.Changed() stays false.
    auto edited = s->Save(Context::Background(), probe);
    ASSERT_TRUE(edited) << edited.error().Message();
    EXPECT_TRUE(edited->saved_password);
    EXPECT_TRUE(edited->ssh.saved_password);
    EXPECT_TRUE(edited->ssh.saved_passphrase);
    EXPECT_EQ(f.vault->Entries(), (std::map<std::string, std::string>{
                                      {saved.id, "dbpw"},
                                      {saved.id + ":ssh", "sshpw"},
                                      {saved.id + ":keypass", "phrase"},
                                  }));
    // Testing it again as saved reads them too.
    ASSERT_TRUE(s->Test(Context::Background(), *edited));
    std::lock_guard l(backend.mu);
    // One open for the probe and one for the saved record; each received all three secrets from
    // the keyring.
    ASSERT_EQ(backend.opened.size(), 2u);
    for (const auto& c : backend.opened) {
      EXPECT_EQ(c.password, "dbpw");
      EXPECT_EQ(c.ssh.password, "sshpw");
      EXPECT_EQ(c.ssh.passphrase, "phrase");
    }
  }
}

// The id matches no stored record, so ResolveSecrets forces every flag to false despite
// saved_password, and Secrets never reads the orphan entry that happens to share the id.
TEST_F(ConnectionsTest, TestOfANewConnectionNeverReadsTheKeyring) {
  auto s = Make();
  ASSERT_TRUE(vault->Set(Context::Background(), "feedfacefeedfacefeedfacefeedface", "orphan"));
  auto c = Postgres();
  c.id = "feedfacefeedfacefeedfacefeedface";
  c.saved_password = true;
  ASSERT_TRUE(s->Test(Context::Background(), c));
  std::lock_guard l(backend.mu);
  ASSERT_EQ(backend.opened.size(), 1u);
  EXPECT_EQ(backend.opened[0].password, "");
}

TEST_F(ConnectionsTest, TestOpensPingsAndKeepsNothing) {
  auto s = Make();
  auto c = Postgres();
  c.password = "typed";
  ASSERT_TRUE(s->Test(Context::Background(), c));
  // Test closes what it opened through CloseOpened, so live is back to 0, and it writes neither
  // the vault nor the file.
  EXPECT_EQ(backend.opens, 1);
  EXPECT_EQ(backend.live, 0);
  EXPECT_TRUE(vault->Entries().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.Join("connections.json")));

  {
    std::lock_guard l(backend.mu);
    backend.ping_error = Error("server said no");
  }
  // CloseOpened runs before the ping status is returned, so a failed ping also leaves nothing
  // live.
  auto failed = s->Test(Context::Background(), c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "server said no");
  EXPECT_EQ(backend.live, 0);

  // Validation fails before any secret, tunnel or open is attempted.
  c.port = 0;
  EXPECT_EQ(s->Test(Context::Background(), c).error().Message(),
            "port must be between 1 and 65535");

  // An engine that does not answer is given up after the caller's deadline.
  backend.open_gate.Close();
  c.port = 5432;
  // Test's 15-second timeout is derived from the caller's context, so this 100 ms deadline ends
  // the blocked open first; the gate reopens before the asserts so the open can finish.
  auto slow = s->Test(Context::Background().WithTimeout(100ms), c);
  backend.open_gate.Open();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(IsDeadlineExceeded(slow.error()));
}

// Vault and file stay consistent whichever write fails.
TEST_F(ConnectionsTest, FailedWritesLeaveFileAndVaultAsTheyWere) {
  auto s = Make();
  auto pg = Postgres();
  pg.password = "old";
  auto saved = *s->Save(Context::Background(), pg);
  const auto file_before = dir.Read("connections.json");
  const auto vault_before = vault->Entries();

  // The file cannot be written: a folder stands where its temporary file goes.
  std::filesystem::create_directory(dir.Join("connections.json.tmp"));
  auto edit = saved;
  edit.password = "new";
  edit.ssh.password = "sshnew";
  // The vault gets "new" and the ":ssh" entry, then the file write fails; Undo sets "old" back and
  // deletes ":ssh", which held nothing before.
  EXPECT_FALSE(s->Save(Context::Background(), edit));
  auto fresh = Postgres("fresh");
  fresh.password = "fresh";
  // For a new connection Undo deletes the password entry stored under its fresh random id.
  EXPECT_FALSE(s->Save(Context::Background(), fresh));
  EXPECT_EQ(dir.Read("connections.json"), file_before);
  EXPECT_EQ(vault->Entries(), vault_before);
  ASSERT_EQ(s->Connections().size(), 1u);
  // Save adds to the in-memory list only after the file is written, so the listed record is
  // unchanged.
  EXPECT_EQ(s->Connections()[0], saved);
  std::filesystem::remove(dir.Join("connections.json.tmp"));

  // The keyring fails: nothing is saved.
  vault->FailWith(Error("keyring locked"));
  // A failed password write is wrapped with the keychain message; an SSH secret's failure below
  // comes back as the raw error.
  auto r = s->Save(Context::Background(), fresh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not save password in OS keychain: keyring locked");
  auto ssh_only = Postgres("ssh");
  ssh_only.ssh.password = "x";
  EXPECT_EQ(s->Save(Context::Background(), ssh_only).error().Message(), "keyring locked");
  vault->FailWith(std::nullopt);
  EXPECT_EQ(dir.Read("connections.json"), file_before);
  EXPECT_EQ(vault->Entries(), vault_before);

  // Deleting while the keyring fails keeps the connection and its secrets.
  vault->FailWith(Error("keyring locked"));
  // The first Remove fails on its Get, so nothing has been removed, and the error is wrapped by
  // KeychainError.
  auto del = s->Delete(Context::Background(), saved.id);
  vault->FailWith(std::nullopt);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "OS keychain: keyring locked");
  EXPECT_EQ(s->Connections().size(), 1u);
  EXPECT_EQ(dir.Read("connections.json"), file_before);
  EXPECT_EQ(vault->Entries(), vault_before);

  // A file that cannot be written keeps the connection listed with its secrets.
  std::filesystem::create_directory(dir.Join("connections.json.tmp"));
  // Here the secrets are removed first and then the file write fails; Undo writes them all back.
  EXPECT_FALSE(s->Delete(Context::Background(), saved.id));
  std::filesystem::remove(dir.Join("connections.json.tmp"));
  EXPECT_EQ(dir.Read("connections.json"), file_before);
  EXPECT_EQ(s->Connections().size(), 1u);
  EXPECT_EQ(vault->Entries(), vault_before);
  ASSERT_TRUE(s->Delete(Context::Background(), saved.id));
  // An empty list is written as "[]", with no trailing newline.
  EXPECT_EQ(dir.Read("connections.json"), "[]");
}

// A keyring that never answers (an unlock prompt nobody sees).
class StuckVault final : public Vault {
 public:
  // Each call blocks until its context ends and then fails with that context's error.
  Result<std::string> Get(const Context& ctx, std::string_view) override { return Wait(ctx); }
  Status Set(const Context& ctx, std::string_view, std::string_view) override {
    auto r = Wait(ctx);
    return Fail(r.error());
  }
  Status Delete(const Context& ctx, std::string_view) override {
    auto r = Wait(ctx);
    return Fail(r.error());
  }

  // Waits until a call is inside the keyring.
  bool AwaitEntered() {
    std::unique_lock lock(mu_);
    // Gives up after ten seconds and returns false, so a save that never reaches the keyring fails
    // the test instead of hanging it.
    return cv_.wait_for(lock, 10s, [&] { return entered_; });
  }

 private:
  // entered_ is set under mu_ before notifying, so AwaitEntered's predicate cannot miss the
  // wake-up.
  Result<std::string> Wait(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      entered_ = true;
    }
    cv_.notify_all();
    ctx.WaitFor(1h);
    return Fail(*ctx.Err());
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
};

// Save holds write_mu_ but not mu_ while the keyring call hangs, so calls that take only mu_ still
// answer.
TEST_F(ConnectionsTest, AStuckKeyringIsBoundedAndHoldsUpNothingElse) {
  auto stuck = std::make_shared<StuckVault>();
  auto s = *Service::New(dir.path(), stuck, ServiceOptions{engines.get()});
  auto pg = Postgres();
  pg.password = "pw";
  std::atomic<bool> done{false};
  Status saved;
  std::thread saver([&] {
    // The two-second timeout bounds the save; VaultWrites::Set's first Get waits on this context.
    auto r = s->Save(Context::Background().WithTimeout(2s), pg);
    if (!r) saved = Fail(r.error());
    done = true;
  });
  // Listing and catalog work go on while the keyring hangs: they answer before the save ends.
  ASSERT_TRUE(stuck->AwaitEntered());
  EXPECT_TRUE(s->Connections().empty());
  EXPECT_EQ(s->EditMode("nope", std::nullopt).error().Message(), "connection not found");
  // done still false shows the list and EditMode answered while the save was stuck.
  EXPECT_FALSE(done);
  saver.join();
  // The failing Get returns before anything is recorded, so Undo has nothing to put back and
  // returns at once.
  ASSERT_FALSE(saved);
  EXPECT_TRUE(IsDeadlineExceeded(saved.error()));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("connections.json")));
}

TEST_F(ConnectionsTest, NewFailsOnUnusableFiles) {
  struct Case {
    const char* name;
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"connections not JSON", "connections.json", "[{"},
      {"connections an object", "connections.json", "{}"},
      {"connection of wrong kind", "connections.json", R"([{"port":"5432"}])"},
      {"settings not JSON", "settings.json", "{stash"},
      {"settings of wrong kind", "settings.json", R"({"stashEnabled":"yes"})"},
  };
  for (const auto& tc : cases) {
    TempDir own;
    own.Write(tc.file, tc.text);
    auto s = Service::New(own.path(), vault, ServiceOptions{engines.get()});
    EXPECT_FALSE(s) << tc.name;
  }

  // An unreadable connections file stops start-up; an unreadable settings file does not.
  TempDir unreadable;
  // A folder in place of the file makes it unreadable.
  std::filesystem::create_directory(unreadable.Join("settings.json"));
  EXPECT_TRUE(Service::New(unreadable.path(), vault, ServiceOptions{engines.get()}));
  std::filesystem::create_directory(unreadable.Join("connections.json"));
  EXPECT_FALSE(Service::New(unreadable.path(), vault, ServiceOptions{engines.get()}));

  // The data folder is made, owner-only, with its parents; an existing one open to others is
  // tightened.
  auto nested = dir.Join("a/b/Tessary");
  // New creates the missing parents and makes the data folder mode 0700.
  ASSERT_TRUE(Service::New(nested, vault, ServiceOptions{engines.get()}));
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  TempDir wide;
  // Widening an existing folder to 0755 shows New narrows it back to 0700.
  ASSERT_EQ(::chmod(wide.path().c_str(), 0755), 0);
  ASSERT_TRUE(Service::New(wide.path(), vault, ServiceOptions{engines.get()}));
  ASSERT_EQ(::stat(wide.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

// Missing keys fall back to false and 15 minutes; stashMinutes is clamped to 1 through 1440.
TEST_F(ConnectionsTest, SettingsAreReadOverDefaultsAndClamped) {
  struct Case {
    const char* text;
    Settings want;
  };
  const Case cases[] = {
      {"{}", {false, 15}},
      {R"({"stashEnabled":true})", {true, 15}},
      {R"({"stashMinutes":90,"other":1})", {false, 90}},
      {R"({"stashMinutes":0})", {false, 1}},
      {R"({"stashMinutes":-40})", {false, 1}},
      {R"({"stashMinutes":1441})", {false, 1440}},
      {R"({"stashMinutes":9223372036854775807})", {false, 1440}},
  };
  for (const auto& tc : cases) {
    TempDir own;
    own.Write("settings.json", tc.text);
    auto s = Service::New(own.path(), vault, ServiceOptions{engines.get()});
    ASSERT_TRUE(s) << tc.text;
    EXPECT_EQ((*s)->CurrentSettings(), tc.want) << tc.text;
  }
}

TEST_F(ConnectionsTest, StartUpRemovesOnlyStaleLeftovers) {
  // utime sets both access and modification time to now minus ago, the age that the start-up
  // clean-up judges.
  auto age = [&](const std::string& path, std::chrono::seconds ago) {
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
    struct utimbuf times {
      t, t
    };
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
  };
  std::filesystem::create_directory(dir.Join("backups"));
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool folder;
    bool stays;
  };
  // By the cases: export- followed only by digits goes if it is a regular file, at any age; backup
  // files ending ".sql.gz.partial" go at 25 hours but stay at 23; only the top-level
  // connections.json.tmp and settings.json.tmp go.
  const Case cases[] = {
      // An export's file that no running program holds goes, however young.
      {"export-123", 2h, false, false},
      {"export-124", 10min, false, false},
      {"export-12a", 2h, false, true},
      {"export-", 2h, false, true},
      {"export-7", 2h, true, true},
      {"notexport-1", 2h, false, true},
      {"backups/db-1.sql.gz.partial", 25h, false, false},
      {"backups/db-2.sql.gz.partial", 23h, false, true},
      {"backups/db-3.sql.partial", 25h, false, true},
      {"backups/db-4.sql.gz", 25h, false, true},
      // A write cut short leaves these; they go at once, whatever their age.
      {"connections.json.tmp", 0s, false, false},
      {"settings.json.tmp", 0s, false, false},
      {"other.json.tmp", 2h, false, true},
      {"backups/connections.json.tmp", 0s, false, true},
  };
  for (const auto& tc : cases) {
    if (tc.folder) {
      std::filesystem::create_directory(dir.Join(tc.name));
    } else {
      dir.Write(tc.name, "x");
    }
    // Ages are set after each file is written, since writing would reset the time.
    age(dir.Join(tc.name), tc.age);
  }
  // A link to an old regular file counts (the link goes, its target stays); a link to a folder
  // does not.
  std::filesystem::create_directory(dir.Join("target"));
  dir.Write("target/old", "x");
  age(dir.Join("target/old"), 3h);
  // A link to an old regular file counts as an export file: the link is removed, its target stays.
  std::filesystem::create_symlink(dir.Join("target/old"), dir.Join("export-900"));
  std::filesystem::create_directory_symlink(dir.Join("target"), dir.Join("export-901"));

  auto s = Make();
  for (const auto& tc : cases) {
    EXPECT_EQ(std::filesystem::exists(dir.Join(tc.name)), tc.stays) << tc.name;
  }
  // is_symlink is checked because exists would follow the link to its target.
  EXPECT_FALSE(std::filesystem::is_symlink(dir.Join("export-900")));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("target/old")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Join("export-901")));
}

TEST_F(ConnectionsTest, ClosingTwiceIsHarmless) {
  auto s = Make();
  auto pg = Postgres();
  pg.password = "pw";
  auto id = s->Save(Context::Background(), pg)->id;
  // Schemas opens a session that the service keeps after the call, so one stays live.
  ASSERT_TRUE(s->Schemas(Context::Background(), id));
  ASSERT_EQ(backend.live, 1);
  s->Close();
  EXPECT_EQ(backend.live, 0) << "the session closes with the service";
  s->Close();
  // The second Close finds nothing left to close, so the count stays at one.
  EXPECT_EQ(backend.closes, 1) << "a second close closes nothing again";
  EXPECT_FALSE(backend.misused);
  auto late = s->Schemas(Context::Background(), id);
  ASSERT_FALSE(late);
  // After Close, Schemas refuses with the shutdown message without opening anything.
  EXPECT_EQ(late.error().Message(), "application is shutting down");
  EXPECT_EQ(backend.opens, 1) << "nothing opens after the close";
}

}  // namespace
}  // namespace tessary::database

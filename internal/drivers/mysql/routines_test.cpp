// Procedures and functions on the MariaDB test server: listed with SHOW CREATE, and replaced only
// after the new text proved itself on a copy, keeping the routine's SQL mode and grants, with the
// original put back when the replacement fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/drivers/mysql/test_util.h"
#include "internal/drivers/sqlbase/frame.h"
#include "internal/drivers/sqlbase/session.h"
#include "internal/platform/sql/driver.h"

namespace tessary::drivers::mysql {
namespace {

namespace sql = platform::sql;
using ::testing::HasSubstr;
using testing::Q;
using ::testing::StartsWith;

// Passes everything to the real connection, except that the first creation of a routine under
// its own name (not the validation copy) finds its connection killed by the server.
class KilledOnCreate final : public sql::DriverConn {
 public:
  // The flag is held by reference and shared with the test and with every connection the driver
  // opens, so it must outlive them all; clearing it anywhere disarms every wrapper at once.
  KilledOnCreate(std::unique_ptr<sql::DriverConn> inner, std::atomic<bool>& armed)
      : inner_(std::move(inner)), armed_(armed) {}
  Result<std::unique_ptr<sql::DriverRows>> Query(std::string_view text,
                                                 std::span<const Value> args) override {
    // Reads pass through untouched, so the listing and the save's own reads see the real server.
    return inner_->Query(text, args);
  }
  Result<int64_t> Exec(std::string_view text, std::span<const Value> args) override {
    // Only a statement that starts with uppercase "CREATE" and does not name the validation copy
    // can trigger the kill. The exchange comes last, so statements that fail the first two tests
    // leave the flag set. Because exchange(false) returns true at most once, only one CREATE is
    // sabotaged: the copy's CREATE passes, the CREATE of the routine under its own name kills the
    // connection, and any later CREATE, such as the one that puts the original back, runs
    // normally.
    if (text.starts_with("CREATE") && text.find("__tessary_validate_") == std::string_view::npos &&
        armed_.exchange(false)) {
      (void)inner_->Exec("KILL CONNECTION_ID()", {});  // fails: the connection is gone
    }
    // The statement is still sent on the killed connection, so the caller gets the driver's own
    // error for it.
    return inner_->Exec(text, args);
  }
  // Transaction control and state queries go to the real connection; after the kill, Broken
  // reports whatever the inner connection reports.
  Status Begin(const sql::TxOptions& o) override { return inner_->Begin(o); }
  Status Commit() override { return inner_->Commit(); }
  Status Rollback() override { return inner_->Rollback(); }
  Status Reset() override { return inner_->Reset(); }
  bool Broken() const override { return inner_->Broken(); }
  void Interrupt() override { inner_->Interrupt(); }
  void ClearInterrupt() override { inner_->ClearInterrupt(); }

 private:
  // Owned by this wrapper and destroyed with it.
  std::unique_ptr<sql::DriverConn> inner_;
  std::atomic<bool>& armed_;
};

// Wraps every connection it opens, so the sabotage applies to whichever pooled connection the save
// ends up using.
class KillingDriver final : public sql::Driver {
 public:
  KillingDriver(std::unique_ptr<sql::Driver> inner, std::atomic<bool>& armed)
      : inner_(std::move(inner)), armed_(armed) {}
  Result<std::unique_ptr<sql::DriverConn>> Open(const Context& ctx) override {
    // TRY hands an open failure of the real driver straight back, and no wrapper is made for it.
    auto conn = TRY(inner_->Open(ctx));
    return std::make_unique<KilledOnCreate>(std::move(conn), armed_);
  }

 private:
  std::unique_ptr<sql::Driver> inner_;
  std::atomic<bool>& armed_;
};

// Accounts are server-wide rather than per database, so each test appends its own random suffix to
// the names it creates and drops them itself.
class Routines : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // When the base setup skipped or failed, the suffix stays empty and the test body does not
    // run.
    if (IsSkipped() || HasFatalFailure()) return;
    suffix = RandomHex(4);
  }
  void TearDown() override {
    // The accounts are dropped before the base teardown, while the session s is still usable; IF
    // EXISTS lets a user that is already gone pass.
    for (const auto& u : users) Exec(*s, "DROP USER IF EXISTS " + u, "");
    EngineTest::TearDown();
  }

  // A new account on the server, dropped after the test.
  std::string User(const std::string& name, const std::string& host = "%") {
    const std::string account = "'" + name + suffix + "'@'" + host + "'";
    // The password is built from the suffix, so OpenAs can rebuild it without storing it.
    Exec(*s, "CREATE USER " + account + " IDENTIFIED BY 'pw-" + suffix + "'", "");
    users.push_back(account);
    return account;
  }
  // Logs in with the suffixed name and the rebuilt password. The accounts that the tests log in as
  // are created for host 127.0.0.1.
  std::shared_ptr<driver::Session> OpenAs(const std::string& name) {
    auto conn = Connection();
    conn.username = name + suffix;
    conn.password = "pw-" + suffix;
    conn.database = schema;
    return OpenWith(conn);
  }

  // A session that is not a RoutineLister makes the reference cast throw std::bad_cast. A failed
  // listing is recorded and yields an empty list, so the caller's size assertion fails instead of
  // reading past the end.
  static std::vector<driver::Routine> List(driver::Session& on, const std::string& in) {
    driver::Request req;
    req.id = "c1";
    req.schema = in;
    auto r = dynamic_cast<driver::RoutineLister&>(on).Routines(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<driver::Routine>{};
  }
  // original carries the definition exactly as it was listed; when that is empty (an unreadable
  // routine), the save is refused before anything changes, as the first test shows.
  driver::RoutineSave SaveOf(const driver::Routine& r, std::string text) const {
    return {.id = "c1",
            .schema = schema,
            .routine_id = r.id,
            .original = r.definition,
            .definition = std::move(text)};
  }
  Status Save(driver::Session& on, const driver::Routine& r, std::string text) {
    return dynamic_cast<driver::RoutineSaver&>(on).SaveRoutine(Context::Background(),
                                                               SaveOf(r, std::move(text)));
  }
  // Ordered so that two snapshots taken before and after a save can be compared as plain text.
  std::string Grants() {
    return Rows(*s, "SELECT User, Host, Proc_priv FROM mysql.procs_priv WHERE Db='" + schema +
                        "' ORDER BY User, Routine_name");
  }

  std::string suffix;
  std::vector<std::string> users;
};

TEST_F(Routines, ListedWithTheirCreationTextAndNotes) {
  Exec(*s,
       "CREATE PROCEDURE tally(IN n INT) SELECT n + 1;"
       "CREATE FUNCTION twice(n INT) RETURNS INT DETERMINISTIC RETURN n * 2");
  auto list = List(*s, schema);
  // The procedure comes first and the function second; ids take the form "KIND:name".
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "PROCEDURE:tally");
  EXPECT_EQ(list[0].kind, "procedure");
  EXPECT_THAT(list[0].definition, StartsWith("CREATE DEFINER="));
  EXPECT_THAT(list[0].definition, HasSubstr("PROCEDURE `tally`(IN n INT)"));
  EXPECT_TRUE(list[0].complete);
  EXPECT_EQ(list[0].note, "");
  // A mode is recorded even though the routines were created under the session's default mode.
  EXPECT_FALSE(list[0].sql_mode.empty());
  EXPECT_EQ(list[1].id, "FUNCTION:twice");
  EXPECT_THAT(list[1].definition, HasSubstr("FUNCTION `twice`(n INT)"));

  // An account that may run the procedure but not read it sees the note and cannot save.
  const std::string runner = User("runner", "127.0.0.1");
  // EXECUTE alone lets this account run the procedure but not read its body.
  Exec(*s, "GRANT EXECUTE ON PROCEDURE " + Q(schema) + ".tally TO " + runner, "");
  auto as_runner = OpenAs("runner");
  auto seen = List(*as_runner, schema);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].definition, "");
  EXPECT_EQ(seen[0].note, "This account cannot read the routine definition.");
  // The account passes a full text as the new definition, but its listed original is empty, so the
  // save is refused.
  EXPECT_EQ(Save(*as_runner, seen[0], list[0].definition).error().Message(),
            "the current definition is unavailable; saving would be unsafe");
  EXPECT_TRUE(as_runner->Close(Context::Background()));
}

TEST_F(Routines, SavedWithTheirGrantsAndModeAndTheConnectionGivenBack) {
  // The body concatenates with || only under PIPES_AS_CONCAT, so the mode is set just for the
  // CREATE and the session's default is restored after it.
  Exec(*s,
       "SET SESSION sql_mode = 'PIPES_AS_CONCAT'; CREATE PROCEDURE greet(IN who TEXT) SELECT "
       "'hi ' || who AS said; SET SESSION sql_mode = DEFAULT");
  const std::string caller = User("caller");
  // This account only carries grants and never logs in; its grant-option bit is one the save must
  // keep.
  const std::string keeper = User("keeper", "10.0.0.1");
  Exec(*s, "GRANT EXECUTE ON PROCEDURE " + Q(schema) + ".greet TO " + caller, "");
  Exec(*s,
       "GRANT EXECUTE, ALTER ROUTINE ON PROCEDURE " + Q(schema) + ".greet TO " + keeper +
           " WITH GRANT OPTION",
       "");
  const std::string grants = Grants();
  // The set-valued Proc_priv column comes back as one JSON string.
  EXPECT_THAT(grants, HasSubstr("\"Execute,Alter Routine,Grant\""));

  auto r = List(*s, schema)[0];
  EXPECT_THAT(r.sql_mode, HasSubstr("PIPES_AS_CONCAT"));
  // The body holds semicolons: a MySQL definition is not split. The name is written with the
  // schema, in any case of the keywords.
  ASSERT_TRUE(Save(*s, r,
                   "create procedure " + Q(schema) +
                       ".`greet`(IN who TEXT) BEGIN SELECT 'hello ' || who AS said; END"));
  // Every pooled connection is back in the connection's own database and mode.
  for (int i = 0; i < 5; ++i) {
    // The schema is cleared so the query runs in the connection's own database. Five queries give
    // the pool a chance to hand out any connection a save may have changed.
    auto req = Sql("SELECT DATABASE(), @@SESSION.sql_mode LIKE '%PIPES%'");
    req.schema = "";
    auto got = s->Query(Context::Background(), req);
    ASSERT_TRUE(got) << got.error().Message();
    // Expected values: the connection's database, and 0 because PIPES_AS_CONCAT is not in the
    // mode.
    EXPECT_EQ(driver::RowToJson(got->rows[0]).dump(), R"(["tessary",0])");
  }
  // ROUTINE_DEFINITION holds only the body, with its inner semicolon kept, which shows the text
  // was not split at semicolons.
  EXPECT_EQ(Rows(*s,
                 "SELECT ROUTINE_DEFINITION FROM information_schema.ROUTINES WHERE "
                 "ROUTINE_SCHEMA=DATABASE()"),
            R"([["BEGIN SELECT 'hello ' || who AS said; END"]])");
  auto saved = List(*s, schema)[0];
  EXPECT_EQ(saved.sql_mode, r.sql_mode) << "saved under the routine's own mode";
  EXPECT_EQ(Grants(), grants);
  // The underscores are escaped so that LIKE matches them literally; a count of 0 means no
  // validation copy was left behind.
  EXPECT_EQ(
      Rows(*s,
           "SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() "
           "AND ROUTINE_NAME LIKE '\\_\\_tessary%'"),
      "[[0]]");
}

TEST_F(Routines, RefusedSavesLeaveTheRoutineAndItsGrants) {
  Exec(*s, "CREATE FUNCTION twice(n INT) RETURNS INT DETERMINISTIC RETURN n * 2");
  const std::string caller = User("caller");
  Exec(*s, "GRANT EXECUTE ON FUNCTION " + Q(schema) + ".twice TO " + caller, "");
  const std::string grants = Grants();
  auto r = List(*s, schema)[0];
  // The cases, in order: a body cut short, which fails on the copy; a DEFINER the save refuses;
  // the same name as a procedure; and a new name.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"CREATE FUNCTION twice(n INT) RETURNS INT DETERMINISTIC RETURN n * ",
       "definition did not validate; original is unchanged: "},
      {"CREATE DEFINER=CURRENT_USER FUNCTION twice(n INT) RETURNS INT RETURN n",
       "invalid DEFINER account"},
      {"CREATE PROCEDURE twice(n INT) SELECT n",
       "save must keep the same routine name, schema and kind"},
      {"CREATE FUNCTION thrice(n INT) RETURNS INT RETURN n * 3",
       "save must keep the same routine name, schema and kind"},
  };
  for (const auto& c : cases) {
    auto st = Save(*s, r, c.text);
    // Each case must be refused, and every message checked only by its prefix.
    ASSERT_FALSE(st) << c.text;
    EXPECT_THAT(st.error().Message(), StartsWith(c.error));
  }
  // 4 * 2 = 8 shows the original body is still in place after all four refusals.
  EXPECT_EQ(Rows(*s, "SELECT twice(4)"), "[[8]]");
  EXPECT_EQ(Grants(), grants);
  EXPECT_EQ(
      Rows(*s,
           "SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() "
           "AND ROUTINE_NAME LIKE '\\_\\_tessary%'"),
      "[[0]]");

  // An account that reads the routine but not its grants is refused before anything changes.
  const std::string reader = User("reader", "127.0.0.1");
  // This account can read the routine through mysql.proc but has no read on mysql.procs_priv, so
  // the grants it would have to restore are unknown to it.
  Exec(
      *s,
      "GRANT ALL ON " + Q(schema) + ".* TO " + reader + "; GRANT SELECT ON mysql.proc TO " + reader,
      "");
  auto as_reader = OpenAs("reader");
  auto seen = List(*as_reader, schema);
  ASSERT_EQ(seen.size(), 1u);
  auto st = Save(*as_reader, seen[0], "CREATE FUNCTION twice(n INT) RETURNS INT RETURN n");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              StartsWith("cannot preserve routine grants (SELECT on mysql.procs_priv is "
                         "required): "));
  EXPECT_TRUE(as_reader->Close(Context::Background()));
  // The refusal left the original function in place.
  EXPECT_EQ(Rows(*s, "SELECT twice(4)"), "[[8]]");
}

// A save holds one connection of the pool from its first statement to its last and waits for no
// other: it goes through while every other connection is taken. The routine's ANSI_QUOTES mode
// does not reach the second listing, which reads the definition as the first one did.
TEST_F(Routines, ASaveNeedsNoSecondConnectionOfThePool) {
  // The routine's mode is ANSI_QUOTES while the session returns to its default, so the save has to
  // switch modes itself.
  Exec(*s,
       "SET SESSION sql_mode = 'ANSI_QUOTES'; CREATE FUNCTION twice(n INT) RETURNS INT "
       "DETERMINISTIC RETURN n * 2; SET SESSION sql_mode = DEFAULT");
  auto r = List(*s, schema)[0];
  auto* db = dynamic_cast<driver::SQLDBProvider&>(*s).SQLDB();
  std::vector<sql::Conn> taken;
  // Starts at 1, so kMaxOpenConnections - 1 connections are held and exactly one is left for the
  // save.
  for (int i = 1; i < sqlbase::kMaxOpenConnections; ++i) {
    auto c = db->Acquire(Context::Background());
    ASSERT_TRUE(c) << c.error().Message();
    taken.push_back(std::move(*c));
  }
  // The timeout bounds the test: a save that waited for a second connection would fail after 30
  // seconds instead of hanging.
  auto st = dynamic_cast<driver::RoutineSaver&>(*s).SaveRoutine(
      Context::Background().WithTimeout(std::chrono::seconds(30)),
      SaveOf(r, "CREATE FUNCTION twice(n INT) RETURNS INT DETERMINISTIC RETURN n * 3"));
  EXPECT_TRUE(st) << st.error().Message();
  // Releases the held connections before Rows needs one of its own.
  taken.clear();
  // 4 * 3 = 12 confirms the new body is in place.
  EXPECT_EQ(Rows(*s, "SELECT twice(4)"), "[[12]]");
  EXPECT_EQ(
      Rows(*s,
           "SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() "
           "AND ROUTINE_NAME LIKE '\\_\\_tessary%'"),
      "[[0]]");
}

TEST_F(Routines, ALostConnectionAfterTheDropPutsTheOriginalBack) {
  Exec(*s, "CREATE FUNCTION twice(n INT) RETURNS INT DETERMINISTIC RETURN n * 2");
  const std::string caller = User("caller");
  Exec(*s, "GRANT EXECUTE ON FUNCTION " + Q(schema) + ".twice TO " + caller, "");
  const std::string grants = Grants();

  // Starts armed; the KilledOnCreate wrapper clears it when it fires.
  std::atomic<bool> armed = true;
  auto conn = Connection();
  // A real client built from the test's own connection settings; the killing driver wraps it.
  auto inner = sql::NewMysqlDriver(ClientOptions(conn));
  ASSERT_TRUE(inner);
  auto session = sqlbase::Session::New(
      std::make_unique<sql::DB>(std::make_unique<KillingDriver>(std::move(*inner), armed)), conn,
      nullptr);
  driver::Request req;
  req.schema = schema;
  // Listing goes through Query, which the wrapper passes through untouched.
  auto listed = session->Routines(Context::Background(), req);
  ASSERT_TRUE(listed);
  // The validation copy is created normally; the CREATE under the routine's own name then finds
  // its connection killed.
  auto st = session->SaveRoutine(
      Context::Background(),
      SaveOf((*listed)[0], "CREATE FUNCTION twice(n INT) RETURNS INT DETERMINISTIC RETURN n * 20"));
  ASSERT_FALSE(st);
  // The flag being cleared proves the kill really fired during the save.
  EXPECT_FALSE(armed);
  EXPECT_THAT(st.error().Message(), StartsWith("save failed; original restored: "));
  // 4 * 2 = 8 and unchanged grants confirm the original was restored.
  EXPECT_EQ(Rows(*s, "SELECT twice(4)"), "[[8]]");
  EXPECT_EQ(Grants(), grants);
  EXPECT_TRUE(session->Close());
}

}  // namespace
}  // namespace tessary::drivers::mysql

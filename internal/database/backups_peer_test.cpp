// Backups against the project's real peers: PostgreSQL and MariaDB dumped by their own tools and
// restored by their own clients, uploads to the S3 test server (which checks every signature),
// cancellation while dumping and while uploading, and the settings in the real keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/ids.h"
#include "internal/database/testing_test.h"
#include "internal/drivers/mysql/mysql.h"
#include "internal/drivers/postgres/postgres.h"
#include "internal/drivers/sqlbase/dump.h"
#include "internal/drivers/sqlite/sqlite.h"

namespace tessary::database {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// An unset variable and an empty one both come back as "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Polls BackupStatus, yielding between tries, until the job leaves "backing-up" and "uploading".
// There is no time limit. An unknown id records a failure and returns an empty job.
BackupJob Finished(Service& s, const std::string& id) {
  for (;;) {
    auto job = s.BackupStatus(id);
    if (!job) {
      ADD_FAILURE() << job.error().Message();
      return {};
    }
    if (job->state != "backing-up" && job->state != "uploading") return *job;
    std::this_thread::yield();
  }
}

// Waits until check() holds, or gives up after a minute.
template <typename F>
bool Eventually(F check) {
  // check runs at least once, and once more after the minute has passed, before giving up.
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class BackupPeerTest : public ServiceTest {
 protected:
  // The variables of the named servers; a missing server fails under CI and skips otherwise.
  bool Need(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      // Stops at the first missing variable and sets missing_ for the rest of the test.
      if (Env(name).empty()) {
        if (std::getenv("CI")) ADD_FAILURE() << name << " is not set: a test server is not running";
        missing_ = true;
        return false;
      }
    }
    return true;
  }
  // Registers the sqlite, postgres and mysql drivers. The store is the fixture's vault unless one
  // is passed, which is how the keyring test uses the real Keychain.
  void Start(std::shared_ptr<Vault> store = nullptr) {
    engines = std::make_unique<driver::Registry>();
    engines->Register(drivers::sqlite::MakeSpec());
    engines->Register(drivers::postgres::MakeSpec());
    engines->Register(drivers::mysql::MakeSpec());
    auto s = Service::New(dir.path(), store ? store : vault, ServiceOptions{engines.get()});
    ASSERT_TRUE(s) << s.error().Message();
    service = std::move(*s);
  }
  // Returns "" after a recorded failure, so later steps fail on the empty id.
  std::string Save(driver::Connection c) {
    c.name = "backup test";
    auto saved = service->Save(Context::Background(), c);
    EXPECT_TRUE(saved) << saved.error().Message();
    return saved ? saved->id : "";
  }
  BackupRequest LocalOnly(const std::string& id) {
    BackupRequest r;
    r.id = id;
    r.directory = dir.Join("out");
    r.local_only = true;
    return r;
  }
  // The secret is a separate argument so that a wrong one can be tried. The prefix " /nightly/ "
  // checks that blanks and slashes are trimmed into keys under "nightly/".
  BackupRequest ToS3(const std::string& id, const std::string& secret) {
    BackupRequest r;
    r.id = id;
    r.directory = dir.Join("out");
    r.bucket = Env("TESSARY_TEST_S3_BUCKET");
    r.region = Env("TESSARY_TEST_S3_REGION");
    r.endpoint = Env("TESSARY_TEST_S3_ENDPOINT");
    r.prefix = " /nightly/ ";
    r.access_key = Env("TESSARY_TEST_S3_ACCESS_KEY");
    r.secret_key = secret;
    return r;
  }
  // Reads the test server's on-disk copy of the object under its data folder and bucket. The text
  // "(missing)" stands in when the file is absent, so a comparison with a real archive fails.
  std::string StoredObject(const std::string& key) {
    auto text = ReadFile(Env("TESSARY_TEST_S3_DATA") + "/" + Env("TESSARY_TEST_S3_BUCKET") + "/" +
                         key + "._S3rver_object");
    return text ? *text : "(missing)";
  }
  // A SQLite database of about mib MiB that gzip cannot shrink.
  std::string SqliteOf(int mib) {
    // Writes 16 random 64 KiB blobs per MiB. SqliteOf(20) gives 320 blobs, about 20 MiB, and
    // random data keeps the archive above the 16 MiB part size after gzip.
    std::string file = dir.Join("big.db");
    RunCommand("sqlite3 '" + file + "' 'CREATE TABLE t(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 " +
               "UNION ALL SELECT i+1 FROM n WHERE i < " + std::to_string(mib * 16) +
               ") INSERT INTO t SELECT randomblob(65536) FROM n'");
    driver::Connection c;
    c.driver = "sqlite";
    c.database = file;
    return Save(c);
  }
  // Every message the jobs answered, for the password check.
  std::string Errors(const std::vector<BackupJob>& jobs) {
    // Joins every job's error so that one assertion can check that no secret appears.
    std::string all;
    for (const auto& j : jobs) all += j.error + "\n";
    return all;
  }

  std::unique_ptr<Service> service;
  bool missing_ = false;  // a server's variables are not set
};

// Skips outside CI. Under CI, Need has already recorded the failure and the test just returns.
// When used in SetUp, db is still empty at that point, so TearDown does nothing.
#define NEED_SERVERS(...)                                                         \
  if (!Need({__VA_ARGS__})) {                                                     \
    if (!std::getenv("CI")) GTEST_SKIP() << "start the servers of tests/servers"; \
    return;                                                                       \
  }

// psql and the PostgreSQL connection of the test server, on a database of the test's own.
class PgBackupTest : public BackupPeerTest {
 protected:
  void SetUp() override {
    BackupPeerTest::SetUp();
    NEED_SERVERS("TESSARY_TEST_PG_HOST", "TESSARY_TEST_PG_PORT");
    // A random name keeps runs apart; the "_copy" database receives the restore.
    db = "bk_" + RandomHex(6);
    Psql("tessary", "CREATE DATABASE " + db);
    Psql("tessary", "CREATE DATABASE " + db + "_copy");
    Start();
  }
  void TearDown() override {
    if (db.empty()) return;
    // The service is reset first so its sessions close before the drops. WITH (FORCE) ends any
    // sessions that remain.
    service.reset();
    Psql("tessary", "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
    Psql("tessary", "DROP DATABASE IF EXISTS " + db + "_copy WITH (FORCE)");
  }
  std::string PsqlCommand(const std::string& database) {
    // -X skips the startup file and -q -A -t give bare rows such as "1|pen". With ON_ERROR_STOP, a
    // failing statement fails the command.
    return "PGPASSWORD='" + Env("TESSARY_TEST_PG_PASSWORD") + "' psql -X -q -A -t -v " +
           "ON_ERROR_STOP=1 -h " + Env("TESSARY_TEST_PG_HOST") + " -p " +
           Env("TESSARY_TEST_PG_PORT") + " -U " + Env("TESSARY_TEST_PG_USER") + " -d " + database;
  }
  std::string Psql(const std::string& database, const std::string& sql) {
    return RunCommand(PsqlCommand(database) + " -c \"" + sql + "\"");
  }
  driver::Connection Conn() {
    driver::Connection c;
    c.driver = "postgres";
    c.host = Env("TESSARY_TEST_PG_HOST");
    c.port = std::atoi(Env("TESSARY_TEST_PG_PORT").c_str());
    c.username = Env("TESSARY_TEST_PG_USER");
    c.password = Env("TESSARY_TEST_PG_PASSWORD");
    c.database = db;
    c.ssl = "require";
    return c;
  }
  std::string db;
};

TEST_F(PgBackupTest, DumpRestoresToTheSameRows) {
  Psql(db,
       "CREATE TABLE items(id int PRIMARY KEY, name text); INSERT INTO items VALUES "
       "(1, 'pen'), (2, 'ink');");
  std::string id = Save(Conn());
  auto job = service->StartBackup(LocalOnly(id));
  ASSERT_TRUE(job) << job.error().Message();
  // The file name starts with the database name and "-", and the PostgreSQL dump uses the ".sql"
  // extension.
  EXPECT_TRUE(fs::path(job->path).filename().string().starts_with(db + "-"));
  EXPECT_TRUE(job->path.ends_with(".sql.gz"));
  BackupJob done = Finished(*service, job->id);
  ASSERT_EQ(done.state, "saved") << done.error;
  // Restoring into the copy database shows the archive is a complete gzip stream of SQL that psql
  // accepts.
  RunCommand("gzip -dc '" + done.path + "' | " + PsqlCommand(db + "_copy") + " >/dev/null");
  EXPECT_EQ(Psql(db + "_copy", "SELECT id, name FROM items ORDER BY id"), "1|pen\n2|ink\n");
  // The connection's password must not appear anywhere in the dump.
  EXPECT_THAT(RunCommand("gzip -dc '" + done.path + "'"),
              Not(HasSubstr(Env("TESSARY_TEST_PG_PASSWORD"))));
}

TEST_F(PgBackupTest, CancelWhileDumping) {
  Psql(db, "CREATE TABLE locked(i int)");
  std::string id = Save(Conn());
  // Another session holds the table, so pg_dump waits for it until it is cancelled.
  FILE* holder = ::popen((PsqlCommand(db) + " >/dev/null").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  std::fputs("BEGIN; LOCK TABLE locked IN ACCESS EXCLUSIVE MODE; SELECT 1;\n", holder);
  std::fflush(holder);
  // Waits until the lock is granted before starting, so that pg_dump surely meets it.
  ASSERT_TRUE(Eventually([&] {
    return Psql(db,
                "SELECT count(*) FROM pg_locks WHERE relation = 'locked'::regclass AND "
                "granted") == "1\n";
  }));
  auto job = service->StartBackup(LocalOnly(id));
  ASSERT_TRUE(job) << job.error().Message();
  // Waits until pg_dump is blocked on the lock, so the cancel lands in the middle of the dump.
  ASSERT_TRUE(Eventually([&] {
    return Psql(db,
                "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pg_dump' "
                "AND wait_event_type = 'Lock'") == "1\n";
  }));
  auto cancelled = service->CancelBackup(job->id);
  ASSERT_TRUE(cancelled);
  // The answer is the view from before the task noticed the cancellation.
  EXPECT_EQ(cancelled->state, "backing-up");
  BackupJob done = Finished(*service, job->id);
  EXPECT_EQ(done.state, "cancelled");
  EXPECT_EQ(done.error,
            "backup cancelled before the local archive was complete; the partial file was "
            "removed");
  // A cancellation is not recorded as an exception and leaves no trace id.
  EXPECT_FALSE(done.exception);
  EXPECT_EQ(done.trace_id, "");
  // Neither the final file nor the partial file remains.
  EXPECT_FALSE(fs::exists(job->path));
  EXPECT_FALSE(fs::exists(job->path + ".partial"));
  std::fputs("ROLLBACK;\n\\q\n", holder);
  ::pclose(holder);
  // The killed pg_dump's server session ends once the lock it waited for is free.
  EXPECT_TRUE(Eventually([&] {
    return Psql(db,
                "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                "'pg_dump'") == "0\n";
  }));
}

// The mariadb client and the MariaDB test servers (one with TLS, one without).
class MariadbBackupTest : public BackupPeerTest {
 protected:
  void SetUp() override {
    BackupPeerTest::SetUp();
    NEED_SERVERS("TESSARY_TEST_MYSQL_HOST", "TESSARY_TEST_MYSQL_PORT",
                 "TESSARY_TEST_MYSQL_PLAIN_PORT");
    db = "bk_" + RandomHex(6);
    Sql("CREATE DATABASE " + db);
    Start();
  }
  void TearDown() override {
    if (db.empty()) return;
    service.reset();
    Sql("DROP DATABASE IF EXISTS " + db);
  }
  // The admin client skips TLS. -N -B give tab-separated rows without headers, such as "1\tpen".
  std::string Client() {
    return "MYSQL_PWD='" + Env("TESSARY_TEST_MYSQL_PASSWORD") + "' mariadb --skip-ssl -N -B " +
           "--protocol=TCP -h " + Env("TESSARY_TEST_MYSQL_HOST") + " -P " +
           Env("TESSARY_TEST_MYSQL_PORT") + " -u " + Env("TESSARY_TEST_MYSQL_USER");
  }
  std::string Sql(const std::string& sql) { return RunCommand(Client() + " -e \"" + sql + "\""); }
  driver::Connection Conn(std::string database, std::string ssl, bool plain = false) {
    driver::Connection c;
    c.driver = "mysql";
    c.host = Env("TESSARY_TEST_MYSQL_HOST");
    c.port =
        std::atoi(Env(plain ? "TESSARY_TEST_MYSQL_PLAIN_PORT" : "TESSARY_TEST_MYSQL_PORT").c_str());
    c.username = Env("TESSARY_TEST_MYSQL_USER");
    c.password = Env("TESSARY_TEST_MYSQL_PASSWORD");
    c.database = std::move(database);
    c.ssl = std::move(ssl);
    return c;
  }
  std::string db;
};

TEST_F(MariadbBackupTest, DumpRestoresToTheSameRows) {
  Sql("CREATE TABLE " + db + ".items(id int PRIMARY KEY, name text); INSERT INTO " + db +
      ".items VALUES (1, 'pen'), (2, 'ink')");
  std::string id = Save(Conn(db, "disable"));
  auto job = service->StartBackup(LocalOnly(id));
  ASSERT_TRUE(job) << job.error().Message();
  BackupJob done = Finished(*service, job->id);
  ASSERT_EQ(done.state, "saved") << done.error;
  // The database is dropped and the client runs with no database selected. The following select
  // therefore succeeds only if the dump recreates the database itself.
  Sql("DROP DATABASE " + db);
  RunCommand("gzip -dc '" + done.path + "' | " + Client());
  EXPECT_EQ(Sql("SELECT id, name FROM " + db + ".items ORDER BY id"), "1\tpen\n2\tink\n");
}

// "require" is TLS without a certificate check, for the dump tool as for the session: a server
// whose certificate comes from a private CA is dumped, by a user that may log in over TLS alone.
TEST_F(MariadbBackupTest, RequireDumpsOverTLSWithoutCheckingTheCertificate) {
  const std::string user = "tls_" + RandomHex(6);
  const std::string password = "pw-" + RandomHex(8);
  // REQUIRE SSL lets this user log in over TLS only. The global grants are added to the database
  // grants for the dump tool.
  Sql("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + password +
      "' REQUIRE SSL; GRANT ALL ON " + db + ".* TO '" + user +
      "'@'127.0.0.1'; GRANT RELOAD, LOCK TABLES, SHOW VIEW, EVENT, TRIGGER ON *.* TO '" + user +
      "'@'127.0.0.1'");
  Sql("CREATE TABLE " + db + ".items(id int PRIMARY KEY, name text); INSERT INTO " + db +
      ".items VALUES (1, 'pen')");
  auto conn = Conn(db, "require");
  conn.username = user;
  conn.password = password;
  std::string id = Save(conn);
  auto job = service->StartBackup(LocalOnly(id));
  ASSERT_TRUE(job) << job.error().Message();
  BackupJob done = Finished(*service, job->id);
  // The user is dropped before the assertion, so a failed assertion does not leave it behind.
  Sql("DROP USER '" + user + "'@'127.0.0.1'");
  ASSERT_EQ(done.state, "saved") << done.error;
  Sql("DROP DATABASE " + db);
  RunCommand("gzip -dc '" + done.path + "' | " + Client());
  EXPECT_EQ(Sql("SELECT id, name FROM " + db + ".items"), "1\tpen\n");
}

// Straight through the dump tool: the sessions would refuse these connections before it runs.
TEST_F(MariadbBackupTest, NamesAreNotOptionsAndTLSNeverFallsBack) {
  const std::string target = dir.Join("overwritten.sql");
  // A file that a honoured "--result-file=" option would overwrite.
  dir.Write("overwritten.sql", "keep me");
  struct Case {
    driver::Connection conn;
    std::string error_has;
  };
  // Database names shaped like options must reach the server as names. A "require" connection to
  // the server without TLS must fail instead of falling back to plain text.
  const Case cases[] = {
      {Conn("--all-databases", "disable"), "Unknown database '--all-databases'"},
      {Conn("--result-file=" + target, "disable"), "Unknown database '--result-file="},
      // The server without TLS: "require" must not dump over plain text.
      {Conn(db, "require", true), "does not offer TLS; ssl \"require\" refuses a plain connection"},
  };
  std::string errors;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn.database + " " + c.conn.ssl);
    // Collects the dump output in memory, so the test can check that nothing was dumped.
    struct : driver::ByteWriter {
      std::string data;
      Status Write(std::string_view d) override {
        data.append(d);
        return {};
      }
    } out;
    auto st = sqlbase::BackupCommand(Context::Background(), out, c.conn);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error_has));
    // Nothing of any database was dumped.
    EXPECT_THAT(out.data, Not(HasSubstr("CREATE TABLE")));
    errors += st.error().Message() + "\n";
  }
  // The file still holds its text, so no "--result-file" option took effect.
  EXPECT_EQ(dir.Read("overwritten.sql"), "keep me");
  // No error message carries the password.
  EXPECT_THAT(errors, Not(HasSubstr(Env("TESSARY_TEST_MYSQL_PASSWORD"))));
}

class S3BackupTest : public BackupPeerTest {
 protected:
  void SetUp() override {
    BackupPeerTest::SetUp();
    NEED_SERVERS("TESSARY_TEST_S3_ENDPOINT", "TESSARY_TEST_S3_DATA");
    Start();
  }
};

// With a wrong secret the server refuses the signature, and the local archive stays. A retry with
// the right secret then uploads the same file as a new job.
TEST_F(S3BackupTest, MultipartUploadWithARetryAfterARefusedAttempt) {
  std::string id = SqliteOf(20);
  const std::string secret = Env("TESSARY_TEST_S3_SECRET_KEY");
  auto job = service->StartBackup(ToS3(id, "not-the-secret"));
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->bucket, Env("TESSARY_TEST_S3_BUCKET"));
  EXPECT_EQ(job->object_key, "nightly/" + fs::path(job->path).filename().string());
  BackupJob refused = Finished(*service, job->id);
  EXPECT_EQ(refused.state, "upload-failed");
  EXPECT_THAT(refused.error, HasSubstr("SignatureDoesNotMatch"));
  // The server's refusal counts as an exception, unlike a cancellation.
  EXPECT_TRUE(refused.exception);
  ASSERT_GT(refused.bytes, 16 * 1024 * 1024);  // more than one part
  EXPECT_EQ(refused.uploaded, 0);
  EXPECT_EQ(StoredObject(refused.object_key), "(missing)");

  auto retry = service->RetryBackup(refused.id, ToS3(id, secret));
  ASSERT_TRUE(retry) << retry.error().Message();
  // The retry is a new job that takes the archive's size from the earlier job.
  EXPECT_NE(retry->id, refused.id);
  EXPECT_EQ(retry->state, "uploading");
  EXPECT_EQ(retry->bytes, refused.bytes);
  BackupJob done = Finished(*service, retry->id);
  EXPECT_EQ(done.state, "complete") << done.error;
  EXPECT_EQ(done.uploaded, done.bytes);
  // The stored object is byte for byte the local archive.
  EXPECT_TRUE(StoredObject(done.object_key) == *ReadFile(done.path));
  // The earlier job is as it was.
  EXPECT_EQ(service->BackupStatus(refused.id)->state, "upload-failed");
  EXPECT_THAT(Errors({refused, done}), Not(HasSubstr(secret)));
}

TEST_F(S3BackupTest, CancelWhileUploadingKeepsTheLocalFile) {
  // About 48 MiB is three parts, enough to cancel the upload partway through.
  std::string id = SqliteOf(48);
  auto job = service->StartBackup(ToS3(id, Env("TESSARY_TEST_S3_SECRET_KEY")));
  ASSERT_TRUE(job) << job.error().Message();
  // Waits for upload progress or for the job to end; the next assertion tells which of the two
  // happened.
  ASSERT_TRUE(Eventually([&] {
    auto j = service->BackupStatus(job->id);
    return j->uploaded > 0 || (j->state != "backing-up" && j->state != "uploading");
  }));
  auto cancelled = service->CancelBackup(job->id);
  ASSERT_TRUE(cancelled);
  ASSERT_EQ(cancelled->state, "uploading") << "the upload ended before it could be cancelled";
  BackupJob done = Finished(*service, job->id);
  EXPECT_EQ(done.state, "cancelled");
  EXPECT_EQ(done.error, "upload cancelled; the completed local backup was kept");
  EXPECT_FALSE(done.exception);
  EXPECT_GT(done.bytes, 0);
  EXPECT_LE(done.uploaded, done.bytes);
  struct stat st {};
  ASSERT_EQ(::stat(done.path.c_str(), &st), 0);
  // The local archive is kept at its recorded size.
  EXPECT_EQ(st.st_size, done.bytes);
}

TEST_F(S3BackupTest, SettingsInTheKeyringCarryTheKeysToTheUpload) {
  if (Env("TESSARY_TEST_KEYRING").empty()) {
    if (std::getenv("CI")) FAIL() << "the test keyring session is missing";
    GTEST_SKIP() << "no test keyring: start tests/servers/keyring.sh";
  }
  service.reset();
  Start(std::make_shared<Keychain>());
  driver::Connection c;
  c.driver = "sqlite";
  c.database = dir.Join("small.db");
  RunCommand("sqlite3 '" + c.database + "' 'CREATE TABLE t(i); INSERT INTO t VALUES (1)'");
  std::string id = Save(c);
  BackupRequest settings = ToS3(id, Env("TESSARY_TEST_S3_SECRET_KEY"));
  // The trailing slash means the reuse below works only because NormalizeEndpoint matches the
  // saved endpoint with the plain one from ToS3.
  settings.endpoint += "/";
  auto saved = service->SaveBackupSettings(settings);
  ASSERT_TRUE(saved) << saved.error().Message();
  // A fresh service reads them back from the keyring.
  service.reset();
  Start(std::make_shared<Keychain>());
  auto shown = service->BackupSettings(id);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_TRUE(shown->saved);
  EXPECT_TRUE(shown->saved_credentials);
  // The page never sees the keys, and the endpoint is shown as it was saved, slash included.
  EXPECT_EQ(shown->request.access_key + shown->request.secret_key, "");
  EXPECT_EQ(shown->request.endpoint, settings.endpoint);

  // No keys are sent; the flag asks for the saved ones.
  BackupRequest reuse = ToS3(id, "");
  reuse.access_key.clear();
  reuse.use_saved_credentials = true;
  auto job = service->StartBackup(reuse);
  ASSERT_TRUE(job) << job.error().Message();
  BackupJob done = Finished(*service, job->id);
  EXPECT_EQ(done.state, "complete") << done.error;
  EXPECT_TRUE(StoredObject(done.object_key) == *ReadFile(done.path));

  // Deleting the connection also removes its settings entry from the keyring, which the direct
  // read below checks.
  ASSERT_TRUE(service->Delete(Context::Background(), id));
  auto gone = Keychain().Get(Context::Background(), id + ":s3-backup");
  EXPECT_TRUE(!gone && Is(gone.error(), kCredentialNotFound));
}

}  // namespace
}  // namespace tessary::database

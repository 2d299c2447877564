// Backups through the service: the destination checks, object keys and file names, the local
// phase over the real SQLite and DuckDB engines (files that restore to the same rows), its
// failures and cancellation, and the stored settings with the reuse of their keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/base/ids.h"
#include "internal/database/testing_test.h"
#include "internal/drivers/duckdb/duckdb.h"
#include "internal/drivers/sqlite/sqlite.h"

namespace tessary::database {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(ValidateBackupDestination, Cases) {
  struct Case {
    bool local_only;
    std::string bucket, region, access, secret, endpoint;
    std::string want;  // "" accepted
  };
  const Case cases[] = {
      {true, "", "", "", "", "not an address", ""},
      {false, "", "us-east-1", "", "", "", "S3 bucket and region are required"},
      {false, "b", "  ", "", "", "", "S3 bucket and region are required"},
      {false, "b", "r", "AK", "", "", "both S3 access key and secret key are required"},
      {false, "b", "r", "", "SK", "", "both S3 access key and secret key are required"},
      {false, "b", "r", "AK", "SK", "", ""},
      {false, "b", "r", "", "", "https://s3.example.com", ""},
      {false, "b", "r", "", "", "HTTPS://s3.example.com:8443/base", ""},
      {false, "b", "r", "", "", "http://localhost", ""},
      {false, "b", "r", "", "", "http://localhost:9000", ""},
      {false, "b", "r", "", "", "http://127.0.0.1:9000", ""},
      {false, "b", "r", "", "", "http://127.8.0.1", ""},
      {false, "b", "r", "", "", "http://[::1]:9000", ""},
      {false, "b", "r", "", "", "http://minio.local:9000", "S3 endpoints must use HTTPS"},
      {false, "b", "r", "", "", "http://128.0.0.1", "S3 endpoints must use HTTPS"},
      {false, "b", "r", "", "", "ftp://s3.example.com", "S3 endpoints must use HTTPS"},
      {false, "b", "r", "", "", "https://user:pw@s3.example.com", "invalid S3 endpoint"},
      {false, "b", "r", "", "", "s3.example.com", "invalid S3 endpoint"},
      {false, "b", "r", "", "", "localhost:9000", "invalid S3 endpoint"},
      {false, "b", "r", "", "", "not an address", "invalid S3 endpoint"},
      {false, "b", "r", "", "", "https://", "invalid S3 endpoint"},
  };
  for (const auto& c : cases) {
    // The trace joins the fields that differ between rows, so a failing row can be identified in
    // the output.
    SCOPED_TRACE(c.endpoint + " " + c.bucket + " " + c.access + " " + c.secret);
    BackupRequest r;
    r.local_only = c.local_only;
    r.bucket = c.bucket;
    r.region = c.region;
    r.access_key = c.access;
    r.secret_key = c.secret;
    r.endpoint = c.endpoint;
    auto st = ValidateBackupDestination(r);
    // A successful status converts to true, so the message is read only on failure.
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
}

// The prefix loses surrounding spaces and slashes before being joined with "/". " /nightly/ "
// gives "nightly/f.sql.gz", and a prefix made only of spaces and slashes leaves the bare file
// name, so no key starts with "/". Inner slashes such as "a/b" are kept.
TEST(BackupObjectKey, TrimsThePrefix) {
  EXPECT_EQ(BackupObjectKey(" /nightly/ ", "f.sql.gz"), "nightly/f.sql.gz");
  EXPECT_EQ(BackupObjectKey("", "f.sql.gz"), "f.sql.gz");
  EXPECT_EQ(BackupObjectKey(" // ", "f.sql.gz"), "f.sql.gz");
  EXPECT_EQ(BackupObjectKey("a/b", "f.sql.gz"), "a/b/f.sql.gz");
  // Endpoints lose surrounding spaces and every trailing slash, not just one.
  EXPECT_EQ(NormalizeEndpoint(" https://s3.example.com// "), "https://s3.example.com");
}

// The final state of a job, polled as the page does.
BackupJob Finished(Service& s, const std::string& id) {
  // Yields and polls until the state is neither "backing-up" nor "uploading", so "saved", "failed"
  // and "cancelled" all end the loop. It has no deadline and returns only on such a state or a
  // failed lookup.
  for (;;) {
    auto job = s.BackupStatus(id);
    // A failed lookup records a non-fatal failure and returns an empty BackupJob, so the caller's
    // later checks fail on its blank fields instead of polling forever.
    if (!job) {
      ADD_FAILURE() << job.error().Message();
      return {};
    }
    if (job->state != "backing-up" && job->state != "uploading") return *job;
    std::this_thread::yield();
  }
}

// Fixture backed by a real engine registry holding the SQLite and DuckDB drivers, with a clock
// pinned to wall so file names and startedAt are predictable.
class BackupTest : public ServiceTest {
 public:
  void SetUp() override {
    ServiceTest::SetUp();
    engines = std::make_unique<driver::Registry>();
    engines->Register(drivers::sqlite::MakeSpec());
    engines->Register(drivers::duckdb::MakeSpec());
    // The service only receives engines.get(), so the registry must stay alive for as long as the
    // service is used.
    auto s = Service::New(
        dir.path(), vault,
        ServiceOptions{.engines = engines.get(), .wall_clock = [this] { return wall; }});
    ASSERT_TRUE(s) << s.error().Message();
    service = std::move(*s);
  }
  // Uses the file path as both name and database. Returns the new id, or "" after a recorded
  // failure, so later calls fail on a lookup.
  std::string Save(const std::string& driver, const std::string& file) {
    driver::Connection c;
    c.name = file;
    c.driver = driver;
    c.database = file;
    auto saved = service->Save(Context::Background(), c);
    EXPECT_TRUE(saved) << saved.error().Message();
    return saved ? saved->id : "";
  }
  // execute is set so statements like CREATE and INSERT run. The ASSERT returns only from this
  // helper, so the calling test carries on after a failure.
  void Exec(const std::string& id, const std::string& sql) {
    driver::Request r;
    r.id = id;
    r.sql = sql;
    r.execute = true;
    r.page_size = 100;
    auto done = service->Query(Context::Background(), r);
    ASSERT_TRUE(done) << done.error().Message();
  }
  // An empty folder leaves the choice to the service, which in these tests resolves to
  // dir/backups.
  BackupRequest LocalOnly(const std::string& id, const std::string& folder = "") {
    BackupRequest r;
    r.id = id;
    r.directory = folder;
    r.local_only = true;
    return r;
  }

  // 2024-01-02T03:04:05.000000123Z
  ZonedTime wall{UnixNanos(std::chrono::nanoseconds(1704164645000000123)), 0};
  // Rebuilt in each SetUp with the registry and pinned clock above.
  std::unique_ptr<Service> service;
};

// The SQLite archive is a gzip of a database file. Restored with gzip and the sqlite3 tool, it
// must yield the same rows, embedded double quotes included.
TEST_F(BackupTest, SqliteBackupRestoresToTheSameRows) {
  // The folder and file names contain spaces, to exercise both name building and the shell quoting
  // below.
  fs::create_directory(dir.Join("data dir"));
  std::string id = Save("sqlite", dir.Join("data dir/My Shop.db"));
  Exec(id, "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT)");
  Exec(id, "INSERT INTO items VALUES (1, 'pen'), (2, 'ink \"black\"')");

  // Through the interface's call, into the default folder.
  auto started = service->Call(Context::Background(), "startBackup",
                               OrderedJson{{"id", id}, {"localOnly", true}}.dump());
  ASSERT_FALSE(started.error) << ErrorText(started);
  const OrderedJson& j = *started.result;
  // The reply is an ordered JSON object, and the test fixes its key order as well as its contents.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "state", "path", "objectKey", "bucket", "bytes", "uploaded",
                                "written", "startedAt"));
  EXPECT_EQ(j["state"], "backing-up");
  EXPECT_EQ(j["startedAt"], "2024-01-02T03:04:05.000000123Z");
  EXPECT_TRUE(j["id"].get<std::string>().starts_with("backup-"));
  const std::string path = j["path"].get<std::string>();
  // The name is the database's base name with spaces turned into underscores, a dash, the pinned
  // time in compact UTC with nanoseconds, and ".sqlite.gz". With no folder given, it lands in
  // dir/backups.
  EXPECT_EQ(path, dir.Join("backups/My_Shop.db-20240102T030405.000000123Z.sqlite.gz"));
  // A local-only job has no upload key.
  EXPECT_EQ(j["objectKey"], "");

  BackupJob done = Finished(*service, j["id"].get<std::string>());
  EXPECT_EQ(done.state, "saved");
  EXPECT_EQ(done.error, "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // For a saved local job, bytes and written both equal the size of the finished file.
  EXPECT_EQ(done.bytes, st.st_size);
  EXPECT_EQ(done.written, st.st_size);
  // Only the owner may read the archive (0600), and the backups folder the service created is
  // owner-only too (0700).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("backups").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The archive is written to a ".partial" sibling first, and none is left once the job has
  // succeeded.
  EXPECT_FALSE(fs::exists(path + ".partial"));

  std::string restored = dir.Join("restored.db");
  // Single quotes keep "data dir" as one shell word.
  RunCommand("gzip -dc '" + path + "' > '" + restored + "'");
  EXPECT_EQ(RunCommand("sqlite3 '" + restored + "' 'SELECT id, name FROM items ORDER BY id'"),
            "1|pen\n2|ink \"black\"\n");
}

// The DuckDB archive is a tar.gz whose unpacked contents IMPORT DATABASE accepts. Imported into a
// new file, it must reproduce the rows.
TEST_F(BackupTest, DuckdbBackupImportsToTheSameRows) {
  std::string id = Save("duckdb", dir.Join("shop.duckdb"));
  Exec(id, "CREATE TABLE items(id INTEGER, name VARCHAR)");
  Exec(id, "INSERT INTO items VALUES (1, 'pen'), (2, 'ink')");
  auto job = service->StartBackup(LocalOnly(id, dir.Join("out")));
  ASSERT_TRUE(job) << job.error().Message();
  // With an explicit folder, only the name and the ".tar.gz" suffix are checked.
  EXPECT_TRUE(job->path.ends_with("/shop.duckdb-20240102T030405.000000123Z.tar.gz"));
  BackupJob done = Finished(*service, job->id);
  ASSERT_EQ(done.state, "saved") << done.error;

  fs::create_directory(dir.Join("unpacked"));
  RunCommand("tar -xzf '" + done.path + "' -C '" + dir.Join("unpacked") + "'");
  std::string copy = Save("duckdb", dir.Join("copy.duckdb"));
  Exec(copy, "IMPORT DATABASE '" + dir.Join("unpacked") + "'");
  driver::Request r;
  r.id = copy;
  r.sql = "SELECT id, name FROM items ORDER BY id";
  r.page_size = 100;
  auto rows = service->Query(Context::Background(), r);
  ASSERT_TRUE(rows) << rows.error().Message();
  // Rows come back as JSON arrays in column order.
  EXPECT_EQ(WriteJson(JsonOf(rows->rows)), R"([[1,"pen"],[2,"ink"]])");
}

// The pinned clock makes the job's ".partial" path predictable, so a file already sits there
// before the backup starts. The job fails with the system's "File exists" text and exception set.
// It neither overwrites nor deletes that file, and no final archive appears.
TEST_F(BackupTest, AnotherOwnersPartialFileIsLeftAlone) {
  std::string id = Save("sqlite", dir.Join("app.db"));
  Exec(id, "CREATE TABLE t(i INTEGER)");
  fs::create_directory(dir.Join("out"));
  const std::string partial = dir.Join("out/app.db-20240102T030405.000000123Z.sqlite.gz.partial");
  dir.Write("out/app.db-20240102T030405.000000123Z.sqlite.gz.partial", "someone else's");
  auto job = service->StartBackup(LocalOnly(id, dir.Join("out")));
  ASSERT_TRUE(job) << job.error().Message();
  BackupJob done = Finished(*service, job->id);
  EXPECT_EQ(done.state, "failed");
  EXPECT_EQ(done.error, "open " + partial + ": File exists");
  EXPECT_TRUE(done.exception);
  EXPECT_EQ(dir.Read("out/app.db-20240102T030405.000000123Z.sqlite.gz.partial"), "someone else's");
  EXPECT_FALSE(fs::exists(job->path));
}

// Each of these requests is refused by StartBackup itself, before any job exists.
TEST_F(BackupTest, StartFailures) {
  std::string id = Save("sqlite", dir.Join("app.db"));
  dir.Write("a-file", "x");
  struct Case {
    BackupRequest req;
    std::string want;
  };
  // s3 turns local_only off with no bucket, so destination validation fails. saved_keys passes
  // that check, then asks for stored credentials this connection never saved.
  BackupRequest s3 = LocalOnly(id);
  s3.local_only = false;
  BackupRequest saved_keys = s3;
  saved_keys.bucket = "b";
  saved_keys.region = "r";
  saved_keys.use_saved_credentials = true;
  const Case cases[] = {
      {LocalOnly("missing"), "connection not found"},
      {s3, "S3 bucket and region are required"},
      {saved_keys, "no saved S3 credentials; enter access keys or select an AWS profile"},
      {LocalOnly(id, dir.Join("a-file")), "mkdir " + dir.Join("a-file") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto job = service->StartBackup(c.req);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().Message(), c.want);
  }
}

// Each call goes through the string dispatcher. An empty payload is invalid JSON, and a number
// where id expects a string names the field. A retry with an unknown job id reports that no
// retained backup exists. Forgetting settings that were never saved succeeds.
TEST_F(BackupTest, DispatchedCalls) {
  std::string id = Save("sqlite", dir.Join("app.db"));
  struct Case {
    std::string method, payload, error;
  };
  const Case cases[] = {
      {"backupStatus", R"({"requestId":"backup-1"})", "backup job not found"},
      {"cancelBackup", R"({"requestId":"backup-1"})", "backup job not found"},
      {"backupStatus", "", "invalid JSON: unexpected end of input at offset 0"},
      {"startBackup", R"({"id":5})",
       "invalid JSON: cannot read number into BackupRequest.id of kind string"},
      {"retryBackup", R"({"id":")" + id + R"(","requestId":"backup-1","bucket":"b","region":"r"})",
       "no completed local backup is available for upload"},
      {"forgetBackupSettings", R"({"id":"missing"})", "connection not found"},
      {"forgetBackupSettings", R"({"id":")" + id + R"("})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.payload);
    auto out = service->Call(Context::Background(), c.method, c.payload);
    // A successful call is expected to give an empty error text.
    EXPECT_EQ(ErrorText(out), c.error);
  }
}

// A Postgres connection relabelled "mongodb" is still saved. StartBackup refuses it because that
// engine offers no complete backup.
TEST(BackupStart, EngineWithoutBackupIsRefused) {
  Fresh f;
  driver::Connection c = Postgres();
  c.driver = "mongodb";
  auto saved = f.service->Save(Context::Background(), c);
  ASSERT_TRUE(saved) << saved.error().Message();
  BackupRequest r;
  r.id = saved->id;
  r.local_only = true;
  auto job = f.service->StartBackup(r);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().Message(), "this adapter does not yet provide a complete database backup");
}

TEST_F(BackupTest, SettingsRoundTripWithoutShowingKeys) {
  std::string id = Save("sqlite", dir.Join("app.db"));
  auto defaults = service->BackupSettings(id);
  ASSERT_TRUE(defaults) << defaults.error().Message();
  // With nothing stored, the defaults report saved false, region us-east-1, prefix tessary and
  // defaultDirectory dir/backups.
  EXPECT_EQ(WriteJson(defaults->ToJson()),
            fmt::format(R"({{"id":"{}","directory":"","localOnly":false,"bucket":"","region":)"
                        R"("us-east-1","prefix":"tessary","endpoint":"","profile":"",)"
                        R"("accessKey":"","secretKey":"","sessionToken":"",)"
                        R"("useSavedCredentials":false,"saved":false,"savedCredentials":false,)"
                        R"("supported":true,"defaultDirectory":"{}"}})",
                        id, dir.Join("backups")));

  BackupRequest s3;
  s3.id = id;
  s3.bucket = "b";
  s3.region = "eu-west-1";
  s3.endpoint = "https://s3.example.com/";
  s3.access_key = "AK";
  s3.secret_key = "SK";
  s3.session_token = "TK";
  // The vault stores the whole request, keys included, under "<id>:s3-backup". The returned view
  // blanks the key fields, and saved_credentials tells the page that keys exist.
  auto saved = service->SaveBackupSettings(s3);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(saved->saved);
  EXPECT_TRUE(saved->saved_credentials);
  EXPECT_EQ(saved->request.access_key + saved->request.secret_key + saved->request.session_token,
            "");
  // The keyring holds the whole record.
  auto stored = vault->Get(Context::Background(), id + ":s3-backup");
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, HasSubstr(R"("accessKey":"AK","secretKey":"SK","sessionToken":"TK")"));

  // Local only keeps the S3 destination and keys for later.
  auto local = service->SaveBackupSettings(LocalOnly(id, "~/dumps"));
  ASSERT_TRUE(local) << local.error().Message();
  auto shown = service->BackupSettings(id);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->request.local_only);
  EXPECT_EQ(shown->request.directory, "~/dumps");
  EXPECT_EQ(shown->request.bucket, "b");
  EXPECT_TRUE(shown->saved_credentials);

  // Saved keys are reused for the endpoint they were saved with, written with or without "/".
  BackupRequest reuse = s3;
  reuse.access_key = reuse.secret_key = reuse.session_token = "";
  reuse.profile = "work";
  reuse.endpoint = "https://s3.example.com";
  reuse.use_saved_credentials = true;
  auto again = service->SaveBackupSettings(reuse);
  ASSERT_TRUE(again) << again.error().Message();
  stored = vault->Get(Context::Background(), id + ":s3-backup");
  EXPECT_THAT(*stored, HasSubstr(R"("profile":"","accessKey":"AK","secretKey":"SK")"));
  EXPECT_THAT(*stored, HasSubstr(R"("useSavedCredentials":false})"));
  // A different endpoint makes StartBackup refuse the saved keys, so keys saved for one host are
  // not sent to another.
  reuse.endpoint = "https://other.example.com";
  auto moved = service->StartBackup(reuse);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(),
            "the S3 endpoint changed; enter credentials for this endpoint");

  // Unreadable settings fail until a local-only save replaces them with defaults.
  ASSERT_TRUE(vault->Set(Context::Background(), id + ":s3-backup", "not json"));
  auto unreadable = service->BackupSettings(id);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(Is(unreadable.error(), kBackupSettingsUnreadable));
  EXPECT_EQ(unreadable.error().Message(), "saved backup settings could not be read");
  ASSERT_TRUE(service->SaveBackupSettings(LocalOnly(id)));
  auto reset = service->BackupSettings(id);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->request.bucket, "");
  EXPECT_EQ(reset->request.region, "us-east-1");

  // After forgetting, the defaults come back with saved false. Deleting the connection also
  // removes its vault entry, which then reports kCredentialNotFound.
  ASSERT_TRUE(service->ForgetBackupSettings(id));
  EXPECT_FALSE(service->BackupSettings(id)->saved);
  // Deleting the connection removes the entry too.
  ASSERT_TRUE(service->SaveBackupSettings(s3));
  ASSERT_TRUE(service->Delete(Context::Background(), id));
  EXPECT_TRUE(
      Is(vault->Get(Context::Background(), id + ":s3-backup").error(), kCredentialNotFound));
}

// RetryBackup needs an archive kept from an earlier saved job. An unknown job id, and a saved job
// paired with another connection's id, get the same refusal. Once the retained file's contents
// change, the retry is refused with a different message, before any upload to the loopback
// endpoint.
TEST_F(BackupTest, RetryNeedsARetainedArchiveOfTheSameConnection) {
  std::string id = Save("sqlite", dir.Join("app.db"));
  std::string other = Save("sqlite", dir.Join("other.db"));
  Exec(id, "CREATE TABLE t(i INTEGER)");
  auto job = service->StartBackup(LocalOnly(id, dir.Join("out")));
  ASSERT_TRUE(job);
  BackupJob saved = Finished(*service, job->id);
  ASSERT_EQ(saved.state, "saved");

  BackupRequest r;
  r.id = id;
  r.bucket = "b";
  r.region = "r";
  r.endpoint = "http://127.0.0.1:1";
  BackupRequest of_other = r;
  of_other.id = other;
  for (const auto& [job_id, req] :
       {std::pair{std::string("backup-1"), r}, std::pair{saved.id, of_other}}) {
    auto retried = service->RetryBackup(job_id, req);
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().Message(), "no completed local backup is available for upload");
  }
  // Replaces the archive under the same name, so only its contents differ.
  dir.Write("out/" + fs::path(saved.path).filename().string(), "changed");
  auto changed = service->RetryBackup(saved.id, r);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "the retained local backup is missing or has changed");
}

// Close races with the backup, so two outcomes are allowed. A cancelled job must report the
// removal message, exception false and no final file. A job that finished first reports saved. In
// both cases no ".partial" file may remain.
TEST_F(BackupTest, CloseCancelsARunningBackup) {
  // A database big enough that its copy is still being written when the service closes.
  std::string id = Save("sqlite", dir.Join("big.db"));
  Exec(id, "CREATE TABLE t(b BLOB)");
  // Inserts 2000 random blobs of 20000 bytes, about 40 MB, so the copy usually runs long enough
  // for Close to arrive during it.
  Exec(id,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 2000) "
       "INSERT INTO t SELECT randomblob(20000) FROM n");
  auto job = service->StartBackup(LocalOnly(id, dir.Join("out")));
  ASSERT_TRUE(job);
  service->Close();
  // Job status is still answered after Close.
  auto done = service->BackupStatus(job->id);
  ASSERT_TRUE(done);
  if (done->state == "cancelled") {
    EXPECT_EQ(done->error,
              "backup cancelled before the local archive was complete; the partial file was "
              "removed");
    EXPECT_FALSE(done->exception);
    EXPECT_FALSE(fs::exists(job->path));
  } else {
    EXPECT_EQ(done->state, "saved");  // finished before the cancellation reached it
  }
  EXPECT_FALSE(fs::exists(job->path + ".partial"));
}

}  // namespace
}  // namespace tessary::database

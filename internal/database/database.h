// The workspace service: saved connections with their secrets in the Vault, one engine session per
// connection opened on first use, the catalog, queries and change batches over it, query streams,
// the application's own running operations, edit mode and connection status, the sample database,
// and Call, the one entry of the interface's calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/database/vault.h"
#include "internal/driver/records.h"

namespace tessary {
class Clock;
class TaskGroup;
class TimerQueue;
}  // namespace tessary

namespace tessary::driver {
class ByteWriter;
class Registry;
class Session;
}  // namespace tessary::driver

namespace tessary::telemetry {
struct Outcome;
}  // namespace tessary::telemetry

namespace tessary::database {

// Every operation on a connection the user disconnected, until it is reconnected.
extern const Error kConnectionDisconnected;  // "connection is disconnected; reconnect to continue"
// A request the user cancelled: kCanceled, in words ("the query was cancelled").
const Error& QueryCancelled();
// What an export that the user stopped says.
const Error& ExportCancelled();

// The id, name and file of the built-in sample connection.
inline constexpr char kSampleId[] = "sample";
inline constexpr char kSampleName[] = "Sample workspace";
inline constexpr char kSampleFile[] = "sample.db";

// The stash settings of "settings.json".
struct Settings {
  bool stash_enabled = false;
  int64_t stash_minutes = 15;  // 1 to 1440

  template <class F>
  void Fields(F& f) {
    f("stashEnabled", stash_enabled);
    f("stashMinutes", stash_minutes);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  // Keys present replace the defaults; a value of the wrong kind fails.
  static Result<Settings> FromJson(const OrderedJson& j) {
    return RecordFromJson<Settings>(j, "Settings");
  }
  bool operator==(const Settings&) const = default;
};

// One write's restoring statements, kept for the retention minutes.
struct StashEntry {
  std::string id;  // the write's batch id: Unix nanoseconds at its stash context
  std::string connection_id;
  ZonedTime created_at;  // the first capture
  ZonedTime expires_at;
  std::string status;  // "pending", "committed" or "rolled back"
  std::string sql;     // the latest capture first
  int64_t rows = 0;

  template <class F>
  void Fields(F& f) {
    f("id", id);
    f("connectionId", connection_id);
    f("createdAt", created_at);
    f("expiresAt", expires_at);
    f("status", status);
    f("sql", sql);
    f("rows", rows);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
};

struct ServiceOptions {
  // The engines the service opens; the process-wide registry when null.
  const driver::Registry* engines = nullptr;
  // The clock of the service's timers (query stream deadlines and expiry); the system clock when
  // null. Must outlive the service.
  Clock* clock = nullptr;
  // The wall time that names backup files; the system's when empty.
  std::function<ZonedTime()> wall_clock;
};

// The rows of a query stream as they arrive, and their JSON text, written once into one buffer:
// rows never change once emitted, so every poll splices the same text. The stream's task only
// publishes rows, and then the stream's count of them, which tells the polls how many there are;
// their text is written in runs, by the first poll that needs it or by the task once the page has
// ended, under the rows' own text lock and never the service lock, so that the engine's reading
// is not interleaved with writing text. A full buffer is replaced by a larger copy, and the old
// one stays with the polls that hold it.
class StreamRows {
 public:
  // A prefix of the rows' text: the rows joined by commas, without the brackets. It never changes.
  struct Text {
    std::shared_ptr<const char[]> data;
    std::size_t size = 0;
    // The JSON list of these rows.
    std::vector<std::uint8_t> List() const;
  };

  explicit StreamRows(std::size_t capacity);
  // The rows, published.
  static std::shared_ptr<StreamRows> Of(const std::vector<Row>& rows);

  // The writer: publishes the next row. False when the page is full.
  bool Publish(Row row);
  // The writer (or anyone once it is done): the number of rows published.
  std::size_t size() const { return size_; }
  // The writer: true when rows are exactly the published ones (the same row objects, in order).
  bool Holds(const std::vector<Row>& rows) const;
  // The writer, done publishing: writes the text of every row still without one, then lets go
  // of the row objects (Holds no longer sees them).
  void ReleaseRows();
  // Outside the service lock: the text of the first n rows, n having been published (size()
  // read under the lock); written now where it is not yet.
  Text TextOf(std::size_t n);

 private:
  void WriteLocked(std::size_t n);  // writes the text of the rows before n; under text_mu_

  std::size_t capacity_;
  std::size_t size_ = 0;
  std::unique_ptr<Row[]> rows_;
  std::mutex text_mu_;
  std::size_t written_ = 0;              // rows whose text is written; guarded by text_mu_
  std::unique_ptr<std::size_t[]> ends_;  // where each written row's text ends
  std::shared_ptr<char[]> text_;         // guarded by text_mu_, as are the two below
  std::size_t text_capacity_ = 0;
  std::string scratch_;
};

// One query stream as the page polls it: the partial result while rows arrive, the final one when
// done. version grows with every emitted row (and the columns) and once more at the end.
struct QueryStream {
  // Starts with empty lists and total -1. While rows is set, result.rows stays empty and the
  // answer's rows are that text.
  driver::Result result;
  bool done = false;
  std::string error;       // omitted when empty
  bool exception = false;  // omitted when false
  std::string trace_id;    // omitted when empty
  int64_t version = 0;
  std::optional<StreamRows::Text> rows;  // not serialised as such
  // The JSON text of result.columns, written once for the polls that see the same columns; not
  // serialised as such.
  std::shared_ptr<const std::string> columns_text;

  QueryStream() { result.total = -1; }
  template <class F>
  void Fields(F& f) {
    f("result", result);
    f("done", done);
    f("error", error, kOmitEmpty);
    f("exception", exception, kOmitEmpty);
    f("traceId", trace_id, kOmitEmpty);
    f("version", version);
  }
  // The fields above, with the rows spliced in as the texts written when they arrived, and the
  // columns as columns_text when it is set.
  OrderedJson ToJson() const;
};

// The payload of "exportConnections" and "importConnections".
struct ArchiveRequest {
  std::string data;                    // the archive as standard Base64 (import)
  std::string password;                // the archive password
  std::vector<std::string> ids;        // connections to export, in archive order
  bool include_passwords = false;      // "includePasswords"
  bool include_ssh_passwords = false;  // "includeSSHPasswords"
  bool commit = false;                 // import: save the connections, else only preview them

  template <class F>
  void Fields(F& f) {
    f("data", data);
    f("password", password);
    f("ids", ids);
    f("includePasswords", include_passwords);
    f("includeSSHPasswords", include_ssh_passwords);
    f("commit", commit);
  }
  static Result<ArchiveRequest> FromJson(const OrderedJson& j) {
    return RecordFromJson<ArchiveRequest>(j, "ArchiveRequest");
  }
};

// The answer of "importConnections": the connections without secrets, and what was not carried.
struct ArchivePreview {
  std::vector<driver::Connection> connections;
  std::vector<std::string> warnings;

  template <class F>
  void Fields(F& f) {
    f("connections", connections);
    f("warnings", warnings);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
};

// The payload of "startExport": a Request with the export's own fields.
struct ExportRequest {
  driver::Request req;
  std::string format;                // "csv", "json", "sql" or "xlsx"
  std::vector<std::string> columns;  // empty: every column
  bool gzip = false;
  bool page_only = false;
  bool structure = false;  // SQL only: CREATE, DROP and INSERT parts
  bool drop = false;
  bool data = false;

  static Result<ExportRequest> FromJson(const OrderedJson& j);
};

// One export job as the page sees it.
struct ExportJob {
  std::string id;
  int64_t rows = 0;
  std::string state;       // "running", "completed" or "failed"
  std::string error;       // omitted when empty
  bool exception = false;  // omitted when false
  std::string trace_id;    // omitted when empty
  std::string format;      // with ".gz" when compressed

  OrderedJson ToJson() const;
};

// The payload of "startBackup", and the backup settings stored for a connection.
struct BackupRequest {
  std::string id;         // the connection
  std::string directory;  // the local folder; blank: the default folder; "~/" is the home folder
  bool local_only = false;
  std::string bucket;
  std::string region;
  std::string prefix;    // of the object key
  std::string endpoint;  // an S3-compatible service; empty: the region's S3 service
  std::string profile;   // a shared credentials profile; empty: none
  std::string access_key;
  std::string secret_key;
  std::string session_token;
  bool use_saved_credentials = false;  // take the keys from the stored settings

  template <class F>
  void Fields(F& f) {
    f("id", id);
    f("directory", directory);
    f("localOnly", local_only);
    f("bucket", bucket);
    f("region", region);
    f("prefix", prefix);
    f("endpoint", endpoint);
    f("profile", profile);
    f("accessKey", access_key);
    f("secretKey", secret_key);
    f("sessionToken", session_token);
    f("useSavedCredentials", use_saved_credentials);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
  static Result<BackupRequest> FromJson(const OrderedJson& j) {
    return RecordFromJson<BackupRequest>(j, "BackupRequest");
  }
};

// One backup job as the page sees it.
struct BackupJob {
  std::string id;          // "backup-<Unix nanoseconds>"
  std::string state;       // "backing-up", "uploading", "saved", "complete", "cancelled", "failed",
                           // "upload-failed"
  std::string path;        // the final file
  std::string object_key;  // empty for a local-only backup
  std::string bucket;      // empty for a local-only backup
  int64_t bytes = 0;       // the finished file's size
  int64_t uploaded = 0;    // never more than bytes
  int64_t written = 0;     // compressed bytes in the local file so far, while it is written
  std::string error;       // omitted when empty
  bool exception = false;  // omitted when false
  std::string trace_id;    // omitted when empty
  ZonedTime started_at;

  template <class F>
  void Fields(F& f) {
    f("id", id);
    f("state", state);
    f("path", path);
    f("objectKey", object_key);
    f("bucket", bucket);
    f("bytes", bytes);
    f("uploaded", uploaded);
    f("written", written);
    f("error", error, kOmitEmpty);
    f("exception", exception, kOmitEmpty);
    f("traceId", trace_id, kOmitEmpty);
    f("startedAt", started_at);
  }
  OrderedJson ToJson() const { return RecordToJson(*this); }
};

// A connection's backup settings as the page sees them: never with keys.
struct BackupSettings {
  BackupRequest request;           // access key, secret key and session token always empty
  bool saved = false;              // settings are stored for the connection
  bool saved_credentials = false;  // the stored settings hold an access key and a secret key
  bool supported = false;          // the connection's engine can back up
  std::string default_directory;

  OrderedJson ToJson() const;
};

class Service;
namespace detail {
struct ServiceProbe;
}  // namespace detail
class Tunnel;
struct StashScope;

namespace detail {
struct BackupState;
struct KeptSession;
struct ExportState;
struct OpeningLock;
struct StashState;
struct StreamState;
struct Tracked;
}  // namespace detail

// An engine session held by one operation. The session stays open while any lease on it lives;
// once the service drops it (saving, deleting or disconnecting the connection, closing the
// service) the lease's context is cancelled, so work still running on it ends cleanly, and the
// session is closed when the last lease is gone, on the thread that lets it go, which must not
// hold the service lock then.
class SessionLease {
 public:
  SessionLease(SessionLease&&) noexcept;
  SessionLease& operator=(SessionLease&&) noexcept;
  ~SessionLease();

  driver::Session& operator*() const { return *session_; }
  driver::Session* operator->() const { return session_; }
  driver::Session* get() const { return session_; }
  // The operation's context, ended also when the session is dropped.
  const Context& Ctx() const { return ctx_; }

 private:
  friend class Service;
  SessionLease(std::shared_ptr<detail::KeptSession> kept, const Context& ctx);

  std::shared_ptr<detail::KeptSession> kept_;
  driver::Session* session_ = nullptr;
  Context ctx_;
  CancelFunc cancel_;
  CancelRegistration registration_;
};

class Service {
 public:
  // Creates the data folder (0700), reads "settings.json" and "connections.json", seeds the sample
  // database when TESSARY_SAMPLE or TESSARY_DEMO_ONLY is "1", and removes stale temporary files.
  static Result<std::unique_ptr<Service>> New(std::string dir, std::shared_ptr<Vault> vault,
                                              ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  friend struct detail::ServiceProbe;  // tests: waits on internal states

  // Cancels every running operation and drops every session; a second call does nothing.
  void Close();

  const std::string& Dir() const { return dir_; }
  Settings CurrentSettings() const;
  // Checks and writes "settings.json", then applies it; switching the stash off empties it.
  Result<Settings> SaveSettings(const Settings& settings);
  // The connection's unexpired stash entries, oldest first.
  std::vector<StashEntry> Stash(std::string_view id);
  // Forgets every stash entry of the connection.
  void ClearStash(std::string_view id);

  // Answers one interface call: method (matched exactly) with its JSON payload (possibly empty).
  // The outcome's result is the JSON value of the answer, absent for calls without one; a failed
  // "applyChanges" gives its count with the error. Safe from any number of threads at once.
  telemetry::Outcome Call(const Context& ctx, std::string_view method, std::string_view payload);

  // Saved connections: copies, the sample first while it is offered, empty colours defaulted.
  std::vector<driver::Connection> Connections() const;
  // Creates (empty id) or replaces a saved connection; gives it as stored, without secrets.
  Result<driver::Connection> Save(const Context& ctx, driver::Connection conn);
  Status Delete(const Context& ctx, std::string_view id);
  // Opens and pings the connection as sent, within 15 seconds, keeping nothing.
  Status Test(const Context& ctx, driver::Connection conn);

  // The chosen connections as the Base64 text of a password-protected archive; with their saved
  // database and SSH passwords when asked. The sample connection is left out.
  Result<std::string> ExportConnections(const ArchiveRequest& req);
  // Opens an archive and previews its connections, or saves them all (commit): a failed save
  // deletes again what this import saved and returns the save's error.
  Result<ArchivePreview> ImportConnections(const Context& ctx, const ArchiveRequest& req);

  // Catalog, through the connection's session.
  Result<std::vector<std::string>> Schemas(const Context& ctx, std::string_view id);
  Result<std::vector<driver::Table>> Tables(const Context& ctx, const driver::Request& req);
  Result<std::vector<driver::Column>> Columns(const Context& ctx, const driver::Request& req);
  Result<driver::TableInfo> TableInfo(const Context& ctx, const driver::Request& req);

  // A browse page or SQL text, within 30 seconds; tracked under the request's requestId.
  Result<driver::Result> Query(const Context& ctx, const driver::Request& req);
  Result<std::vector<driver::Statement>> PrepareChanges(const Context& ctx,
                                                        const driver::ChangeRequest& batch);
  // The number of statements applied; a PartialCommitError passes through.
  Result<int64_t> ApplyChanges(const Context& ctx, const driver::ChangeRequest& batch);

  // The application's own operations on the connection, oldest first; scope "database" adds the
  // server's list.
  Result<std::vector<driver::Process>> Processes(const Context& ctx, const driver::Request& req);
  Status CancelProcess(const Context& ctx, const driver::Request& req);
  // Cancels the operation tracked under request_id, on whatever connection; unknown ids are no
  // error.
  void Cancel(std::string_view request_id);

  Result<driver::IndexCatalog> Indexes(const Context& ctx, const driver::Request& req);
  Result<std::vector<driver::Routine>> Routines(const Context& ctx, const driver::Request& req);
  Status SaveRoutine(const Context& ctx, const driver::RoutineSave& save);

  // The edit mode in force, after setting the user's value when one is given.
  Result<bool> EditMode(std::string_view id, std::optional<bool> enabled);
  // Opens the session when needed and pings it, within 5 seconds.
  Status ConnectionStatus(const Context& ctx, std::string_view id);
  Status Disconnect(std::string_view id);
  Status Reconnect(const Context& ctx, std::string_view id);

  // Export jobs: checks the request, creates the job's temporary file and starts the job, which
  // keeps the values (the trace) of ctx but neither its cancellation nor its deadline.
  Result<ExportJob> StartExport(const Context& ctx, const ExportRequest& req);
  Result<ExportJob> StartExport(const ExportRequest& req);
  // A copy of the job, or "export not found".
  Result<ExportJob> ExportStatus(std::string_view id);
  // Cancels the job; it ends "failed". Unknown ids are no error.
  void CancelExport(std::string_view id);
  // Cancels the job and forgets it with its file.
  void RemoveExport(std::string_view id);
  // Copies a completed job's file to out.
  Status WriteExport(std::string_view id, driver::ByteWriter& out);

  // Backups: the database by the engine's own means into a gzip file of a local folder, then,
  // unless local only, uploaded to S3. The job runs detached, in a trace of its own.
  Result<BackupJob> StartBackup(const BackupRequest& request);
  // A copy of the job, or "backup job not found".
  Result<BackupJob> BackupStatus(std::string_view id);
  // Cancels the job; answers it as it stood before the cancellation took effect.
  Result<BackupJob> CancelBackup(std::string_view id);
  // The connection's stored backup settings without their keys, or the defaults.
  Result<database::BackupSettings> BackupSettings(std::string_view id);
  // Checks and stores the settings, keys included, in the keyring.
  Result<database::BackupSettings> SaveBackupSettings(const BackupRequest& request);
  Status ForgetBackupSettings(std::string_view id);
  // Uploads the finished local file of an earlier job again, as a new job.
  Result<BackupJob> RetryBackup(std::string_view job_id, const BackupRequest& request);

 private:
  // Removes the tracked operation when it goes out of scope.
  class Untrack {
   public:
    Untrack() = default;
    Untrack(Service* service, std::string request_id)
        : service_(service), request_id_(std::move(request_id)) {}
    Untrack(Untrack&& o) noexcept { *this = std::move(o); }
    Untrack& operator=(Untrack&& o) noexcept;
    ~Untrack();

   private:
    Service* service_ = nullptr;
    std::string request_id_;
  };

  // A pool opened without caching, for the sample database; closes its session when destroyed.
  struct OpenedPool;
  // The method table of Call.
  struct Methods;

  Service(std::string dir, std::shared_ptr<Vault> vault, const driver::Registry& engines,
          Clock& clock);

  Status LoadSettings();
  Status LoadConnections();
  void RemoveStaleFiles();
  Status Seed();
  Result<std::unique_ptr<OpenedPool>> Open(const driver::Connection& conn);

  Result<driver::Connection> Config(std::string_view id) const;
  Result<driver::Connection> ConfigLocked(std::string_view id) const;
  // The text of "connections.json" for a list, made under mu_; written under write_mu_ alone, so
  // that the write, fsync and rename hold up no other call.
  static std::string ConnectionsText(const std::vector<driver::Connection>& connections);
  Status WriteConnections(std::string_view text);
  // How Unsave treats the keyring. kSecretsFirst: the entries go first, and a failure at any step
  // leaves the connections saved with their secrets. kRecordsFirst (undoing saves of this
  // service's own making): the records go whatever the keyring says, then the entries as far as
  // the keyring lets them.
  enum class UnsaveOrder { kSecretsFirst, kRecordsFirst };
  // Removes saved connections with their keyring entries and closes their sessions.
  Status Unsave(const Context& ctx, const std::vector<std::string>& ids, UnsaveOrder order);
  Status Validate(const driver::Connection& conn) const;
  Result<driver::Connection> ResolveSecrets(const Context& ctx, driver::Connection conn) const;
  Result<driver::Connection> Secrets(const Context& ctx, driver::Connection conn) const;
  bool EditModeLocked(const driver::Connection& conn) const;
  Status RequireEdit(std::string_view id);

  Result<SessionLease> Session(const Context& ctx, const std::string& id);
  // The session for id, acquired as a step of ctx's trace; Session without the lease.
  Result<std::shared_ptr<detail::KeptSession>> AcquireSessionInStep(const Context& ctx,
                                                                    const std::string& id);
  Result<std::shared_ptr<detail::KeptSession>> AcquireSession(const Context& ctx,
                                                              const std::string& id);
  // cancelled is what the operation ends with when the user cancels it from the process list.
  Untrack Track(const std::string& request_id, const std::string& connection_id, std::string label,
                CancelFunc cancel, const Error& cancelled = QueryCancelled());
  Result<driver::Result> QueryByStatement(SessionLease& lease, const driver::Request& req);

  // Starts a query stream on the request's connection; gives its id.
  Result<std::string> StartQueryStream(const Context& ctx, const driver::Request& req);
  // The stream's answer as the page reads it; a done stream is handed out once and then
  // forgotten.
  Result<OrderedJson> PollQueryStream(std::string_view id);
  // The body of a stream's task.
  struct StreamJob;
  void RunQueryStream(StreamJob& job);
  // The row callback of a stream's engine; ctx is the stream's.
  Status EmitStreamRow(detail::StreamState& stream, const Context& ctx,
                       const std::vector<driver::Column>& columns, const Row& row);
  // Marks the stream ended and arms its removal; under mu_.
  void EndStreamLocked(const std::shared_ptr<detail::StreamState>& stream);
  struct ExportTask;
  void RunExport(ExportTask& task);
  // Writes the export to out; written receives the data rows written, also on failure.
  Status WriteExportData(const Context& ctx, ExportTask& task, driver::ByteWriter& out,
                         int64_t& written);
  // The backup methods of Call; nullopt for any other method.
  std::optional<telemetry::Outcome> BackupCall(const Context& ctx, std::string_view method,
                                               std::string_view payload);
  struct BackupTask;
  void RunBackup(BackupTask& task);
  // The upload of a finished backup; as a step of the backup's task (in_task) or as a task of
  // its own (a retry). Cancels the job's context when it returns.
  void RunBackupUpload(const Context& ctx, const std::shared_ptr<detail::BackupState>& job,
                       const BackupRequest& request, bool in_task);
  std::string DefaultBackupDirectory() const;
  struct StoredSettings;
  Result<StoredSettings> StoredBackupSettings(std::string_view id);
  Result<BackupRequest> ResolveBackupCredentials(BackupRequest request);

  // The generated columns of each schema and table, left out of restoring statements.
  using StashOmitted = std::map<std::pair<std::string, std::string>, std::set<std::string>>;
  // The stash around one write of the connection's session (a change batch or one statement);
  // known holds what earlier writes of the same call read of the catalog, and gets what this one
  // reads.
  Result<StashScope> StashContext(const Context& ctx, const std::string& id,
                                  driver::Session* session,
                                  const std::vector<driver::Change>& changes,
                                  StashOmitted* known = nullptr);
  struct StashWrite;
  Status RecordStash(const StashWrite& write, const driver::StashCapture& capture);
  void FinishStash(const StashWrite& write, const std::optional<Error>& err);
  void PruneStashLocked();

  const std::string dir_;
  const std::shared_ptr<Vault> vault_;
  const driver::Registry& engines_;
  Clock& clock_;

  // Serialises Save and Delete, which talk to the keyring and write "connections.json" without
  // holding mu_, in the order they were made.
  std::mutex write_mu_;

  mutable std::mutex mu_;
  std::vector<driver::Connection> connections_;
  bool sample_enabled_ = false;
  std::map<std::string, std::shared_ptr<detail::Tracked>, std::less<>> tracked_;
  std::map<std::string, std::shared_ptr<detail::KeptSession>, std::less<>> sessions_;
  std::map<std::string, bool, std::less<>> edit_modes_;
  std::set<std::string, std::less<>> disconnected_;
  Settings settings_;
  std::vector<detail::StashState> stash_;  // in order of creation
  std::size_t stash_bytes_ = 0;            // the sql of every entry together
  bool closed_ = false;
  uint64_t track_order_ = 0;
  std::map<std::string, std::shared_ptr<detail::OpeningLock>, std::less<>> opening_;
  std::map<std::string, std::shared_ptr<detail::StreamState>, std::less<>> query_streams_;
  std::map<std::string, std::shared_ptr<detail::ExportState>, std::less<>> exports_;
  std::map<std::string, std::shared_ptr<detail::BackupState>, std::less<>> backups_;
  std::function<ZonedTime()> wall_clock_;

  // Stream tasks, joined by Close; timers on the service's clock, closed after them.
  std::unique_ptr<TimerQueue> timers_;
  std::unique_ptr<TaskGroup> tasks_;
};

// The destination checks of a backup request (S3 fields unless local only).
Status ValidateBackupDestination(const BackupRequest& request);
// The object key of a backup file under a prefix ("nightly/name", or the name alone).
std::string BackupObjectKey(std::string_view prefix, std::string_view file_name);
// Trimmed of white space, then of trailing "/".
std::string NormalizeEndpoint(std::string_view endpoint);
// The stored settings that could not be decoded: "saved backup settings could not be read".
extern const Error kBackupSettingsUnreadable;

// Checks used by the service and by importers of connections.
Status ValidateConnection(const driver::Registry& engines, const driver::Connection& conn);
// An empty (after trimming) ssl becomes "disable"; anything else stays as given.
driver::Connection ConnectionDefaults(driver::Connection conn);
// "#a47c40" for "staging", "#860000" for "production", "#008438" otherwise.
std::string DefaultColor(std::string_view environment);
bool ValidColor(std::string_view color);

}  // namespace tessary::database

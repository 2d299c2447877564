// The backup settings of each connection, stored whole (keys included) in the keyring under
// "<id>:s3-backup"; the page's view of them without keys; the reuse of saved keys, bound to the
// endpoint they were saved with; and the upload of a finished backup again as a new job.
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/ids.h"
#include "internal/base/timers.h"
#include "internal/database/internal.h"
#include "internal/driver/registry.h"

namespace tessary::database {

// Returned when the keyring holds an entry under the settings key whose text is not JSON or not a
// BackupRequest. SaveBackupSettings treats it as "nothing usable stored" for local-only saves
// instead of failing.
const Error kBackupSettingsUnreadable = Error::Sentinel("saved backup settings could not be read");

namespace {

using namespace std::chrono_literals;
// The job context of a retried upload expires after a day, as a fresh backup's does.
constexpr auto kBackupTimeout = 24h;

// For the id "abc" the keyring entry is "abc:s3-backup". ForgetBackupSettings deletes this same
// key.
std::string SettingsKey(std::string_view id) { return std::string(id) + ":s3-backup"; }

// What a connection shows before anything is saved: region "us-east-1", prefix "tessary", and
// every other field left at the BackupRequest default.
BackupRequest Defaults(std::string_view id) {
  BackupRequest r;
  r.id = std::string(id);
  r.region = "us-east-1";
  r.prefix = "tessary";
  return r;
}

// Only a job whose local archive was finished and kept can be uploaded again. The bytes field
// stays 0 until RunBackup stats the renamed file, so a nonzero size also means the archive reached
// its final name.
bool RetainedArchive(const BackupJob& job) {
  return (job.state == "saved" || job.state == "complete" || job.state == "cancelled" ||
          job.state == "upload-failed") &&
         job.bytes > 0;
}

}  // namespace

std::string NormalizeEndpoint(std::string_view endpoint) {
  std::string_view e = TrimSpace(endpoint);
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  return std::string(e);
}

OrderedJson BackupSettings::ToJson() const {
  OrderedJson j = request.ToJson();
  j["saved"] = saved;
  j["savedCredentials"] = saved_credentials;
  j["supported"] = supported;
  j["defaultDirectory"] = default_directory;
  return j;
}

struct Service::StoredSettings {
  BackupRequest request;
  bool stored = false;
};

// Resolves "<dir_>/backups" to an absolute, normalized path. If the absolute path cannot be
// formed, the joined path is returned unchanged and may be relative.
std::string Service::DefaultBackupDirectory() const {
  auto joined = std::filesystem::path(dir_) / "backups";
  std::error_code ec;
  auto absolute = std::filesystem::absolute(joined, ec);
  return ec ? joined.string() : absolute.lexically_normal().string();
}

// Config(id) fails first for an unknown connection. A missing keyring entry yields the defaults
// with stored=false, and any other keyring error is passed on wrapped. Text that does not parse
// gives kBackupSettingsUnreadable. The id is overwritten with the requested one, so the record
// always answers for the connection asked about.
Result<Service::StoredSettings> Service::StoredBackupSettings(std::string_view id) {
  TRY(Config(id));
  auto text = vault_->Get(VaultContext(Context::Background()), SettingsKey(id));
  if (!text) {
    if (Is(text.error(), kCredentialNotFound)) return StoredSettings{Defaults(id), false};
    return Fail(KeychainError(text.error()));
  }
  auto j = ParseJson(*text);
  if (!j) return Fail(kBackupSettingsUnreadable);
  auto r = BackupRequest::FromJson(*j);
  if (!r) return Fail(kBackupSettingsUnreadable);
  r->id = std::string(id);
  return StoredSettings{std::move(*r), true};
}

namespace {

// Takes the request by value so it can strip the secrets. saved_credentials is true only when both
// the access key and the secret key are present. Both keys and the session token are then cleared
// and use_saved_credentials is reset before the copy reaches the page.
database::BackupSettings PublicSettings(BackupRequest r, bool stored, bool supported,
                                        std::string default_directory) {
  database::BackupSettings s;
  s.saved_credentials = !r.access_key.empty() && !r.secret_key.empty();
  r.access_key.clear();
  r.secret_key.clear();
  r.session_token.clear();
  r.use_saved_credentials = false;
  s.request = std::move(r);
  s.saved = stored;
  s.supported = supported;
  s.default_directory = std::move(default_directory);
  return s;
}

}  // namespace

// A connection or engine that cannot be found here only leaves supported false; it does not fail
// the call.
Result<database::BackupSettings> Service::BackupSettings(std::string_view id) {
  auto stored = TRY(StoredBackupSettings(id));
  bool supported = false;
  if (auto conn = Config(id)) {
    if (auto spec = engines_.Get(conn->driver)) supported = spec->capabilities.backup;
  }
  return PublicSettings(std::move(stored.request), stored.stored, supported,
                        DefaultBackupDirectory());
}

Result<BackupRequest> Service::ResolveBackupCredentials(BackupRequest req) {
  if (req.local_only) {
    req.use_saved_credentials = false;
    return req;
  }
  if (!req.use_saved_credentials) return req;
  auto stored = TRY(StoredBackupSettings(req.id));
  const BackupRequest& saved = stored.request;
  if (saved.access_key.empty() || saved.secret_key.empty()) {
    return Fail("no saved S3 credentials; enter access keys or select an AWS profile");
  }
  if (NormalizeEndpoint(req.endpoint) != NormalizeEndpoint(saved.endpoint)) {
    return Fail("the S3 endpoint changed; enter credentials for this endpoint");
  }
  req.access_key = saved.access_key;
  req.secret_key = saved.secret_key;
  req.session_token = saved.session_token;
  req.profile.clear();
  req.use_saved_credentials = false;
  return req;
}

Result<database::BackupSettings> Service::SaveBackupSettings(const BackupRequest& request) {
  TRY(Config(request.id));
  BackupRequest record = request;
  if (request.local_only) {
    auto stored = StoredBackupSettings(request.id);
    // An unreadable stored record is replaced by the defaults rather than blocking a local-only
    // save. Other errors, such as keyring failures, abort the save.
    if (!stored && !Is(stored.error(), kBackupSettingsUnreadable)) return Fail(stored.error());
    // The S3 destination already stored stays for a later S3 backup; a request's own S3 fields
    // are not kept while it asks for local files only.
    record = stored && stored->stored ? stored->request : Defaults(request.id);
    record.directory = request.directory;
    record.local_only = true;
  }
  // Credentials are resolved before validation, so a record that asks for saved keys is validated
  // and stored with the real keys filled in. The stored entry holds keys, never the reuse flag.
  record = TRY(ResolveBackupCredentials(std::move(record)));
  TRY(ValidateBackupDestination(record));
  // The whole record, keys included, is written as JSON under the settings key and replaces any
  // earlier entry.
  if (auto st = vault_->Set(VaultContext(Context::Background()), SettingsKey(record.id),
                            WriteJson(record.ToJson()));
      !st) {
    return Fail(KeychainError(st.error()));
  }
  bool supported = false;
  if (auto conn = Config(record.id)) {
    if (auto spec = engines_.Get(conn->driver)) supported = spec->capabilities.backup;
  }
  // Answers with stored=true and the keys stripped, exactly as BackupSettings would show the new
  // entry.
  return PublicSettings(std::move(record), true, supported, DefaultBackupDirectory());
}

Status Service::ForgetBackupSettings(std::string_view id) {
  TRY(Config(id));
  return vault_->Delete(VaultContext(Context::Background()), SettingsKey(id));
}

// Uploads the archive of an earlier job as a new job and leaves the earlier job's record as it is.
// local_only is forced off because this call only uploads.
Result<BackupJob> Service::RetryBackup(std::string_view job_id, const BackupRequest& request) {
  TRY(Config(request.id));
  BackupRequest req = request;
  req.local_only = false;
  req = TRY(ResolveBackupCredentials(std::move(req)));
  TRY(ValidateBackupDestination(req));
  std::string path;
  int64_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    auto it = backups_.find(job_id);
    // The job must exist, belong to the connection named in the request, and hold a retained
    // archive. The path and size are copied under the lock so that the file check below runs
    // without it.
    if (it == backups_.end() || it->second->connection_id != req.id ||
        !RetainedArchive(it->second->view)) {
      return Fail("no completed local backup is available for upload");
    }
    path = it->second->view.path;
    bytes = it->second->view.bytes;
  }
  struct stat st {};
  // The file must still be a regular file of exactly the recorded size. A different size means it
  // was replaced or truncated after the backup finished.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != bytes) {
    return Fail("the retained local backup is missing or has changed");
  }
  auto [job_ctx, cancel] = Context::Background().WithTimeoutAndCancel(kBackupTimeout);
  auto job = std::make_shared<detail::BackupState>();
  job->view.id = fmt::format("backup-{}", UniqueUnixNanos());
  job->view.state = "uploading";
  job->view.path = path;
  job->view.bytes = bytes;
  // The archive is already complete, so written equals bytes from the start and only uploaded
  // moves.
  job->view.written = bytes;
  job->view.bucket = req.bucket;
  // The key uses the archive's own file name under this request's prefix, which may differ from
  // the earlier job's prefix.
  job->view.object_key =
      BackupObjectKey(req.prefix, std::filesystem::path(path).filename().string());
  job->view.started_at = ZonedTime{NowUnixNanos(), 0};
  job->connection_id = req.id;
  job->ctx = job_ctx;
  job->cancel = cancel;
  BackupJob copy;
  {
    std::lock_guard lock(mu_);
    // Once shutdown has begun no job is registered, and the new context is cancelled so its timer
    // ends.
    if (closed_) {
      cancel();
      return Fail(detail::ShuttingDown());
    }
    backups_.emplace(job->view.id, job);
    copy = job->view;
  }
  // With in_task false, RunBackupUpload opens its own task span and cancels the job context when
  // it ends.
  bool started = tasks_->Go("backup-upload", [this, job, req, ctx = job_ctx](std::stop_token) {
    RunBackupUpload(ctx, job, req, false);
  });
  // If the task pool refuses the work, the job is removed again so BackupStatus never reports an
  // upload that will not run.
  if (!started) {
    {
      std::lock_guard lock(mu_);
      backups_.erase(job->view.id);
    }
    cancel();
    return Fail(detail::ShuttingDown());
  }
  return copy;
}

}  // namespace tessary::database

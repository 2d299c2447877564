// Backup jobs: the engine's backup stream gzip-compressed into a local file, then, when asked,
// uploaded to S3-compatible storage; and the backup methods of the interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>

#include "internal/base/files.h"
#include "internal/base/ids.h"
#include "internal/base/timers.h"
#include "internal/database/gzip_out.h"
#include "internal/database/internal.h"
#include "internal/driver/registry.h"
#include "internal/platform/s3/s3.h"

namespace tessary::database {

namespace {

using namespace std::chrono_literals;
// Deadline of the job context from StartBackup. When a failure arrives after it, RunBackup reports
// "timed out after 24 hours".
constexpr auto kBackupTimeout = 24h;
// Multipart part size of 16 MiB; the peer test's archive of about 20 MiB therefore needs two
// parts.
constexpr int64_t kPartSize = 16 * 1024 * 1024;
// At most this many parts are in transfer at once.
constexpr int kPartsInFlight = 3;

// Matches any run of characters other than letters, digits, underscore, dot and hyphen. Each run
// becomes a single "_", so the base name "my  db.sqlite" becomes "my_db.sqlite".
const std::regex& UnsafeFileChars() {
  static const std::regex pattern("[^a-zA-Z0-9_.-]+");
  return pattern;
}

// yyyymmddThhmmss.nnnnnnnnnZ in UTC.
std::string StampUTC(UnixTime at) {
  // gmtime_r is the reentrant form, so concurrent jobs do not share a result buffer. The
  // nanoseconds are zero-padded to nine digits, so 5 ns gives ".000000005Z" and names sort in time
  // order.
  const std::time_t secs = static_cast<std::time_t>(at.seconds());
  const int32_t frac = at.nanos();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return fmt::format("{}.{:09d}Z", buf, frac);
}

// True for "localhost" exactly, for any IPv4 address whose top octet is 127 after ntohl, and for
// the IPv6 loopback ::1. Any other host name fails both parses and gives false.
bool LoopbackHost(std::string host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The backup file while it is written, through its descriptor.
// The archive being written; `written` hears of every chunk once it is in the file.
class PartialFile final : public driver::ByteWriter {
 public:
  // Takes ownership of fd; the destructor closes it unless Close already ran.
  PartialFile(int fd, std::string path, std::function<void(std::size_t)> written)
      : fd_(fd), path_(std::move(path)), written_(std::move(written)) {}
  ~PartialFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // The callback hears of a chunk only after WriteAll succeeded, so written never counts bytes
  // that did not reach the file.
  Status Write(std::string_view data) override {
    if (auto st = WriteAll(fd_, data); !st) return Fail(Error::Wrap(st.error(), "write " + path_));
    written_(data.size());
    return {};
  }
  Status Sync() {
    if (::fsync(fd_) != 0) return Fail(OsError("sync", path_, errno));
    return {};
  }
  // fd_ is set to -1 even when close fails, so the destructor never closes the descriptor a second
  // time.
  Status Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Fail(OsError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
  std::function<void(std::size_t)> written_;
};

// Syncing the directory makes the rename of the finished archive durable. errno is saved before
// close so that close cannot overwrite it.
Status SyncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(OsError("sync", dir, err));
  return {};
}

// Sets the job's state under mu_; with an error, its message and, only while the job is live,
// its report on the span. A cancellation or a timeout therefore never becomes an exception.
void SetState(detail::BackupState& job, std::string state, const std::optional<Error>& err,
              const telemetry::Span& span) {
  job.view.state = std::move(state);
  if (!err) return;
  job.view.error = err->Message();
  // Once the job context is done, whether cancelled or expired, the error is kept only as a
  // message. Nothing is recorded on the span, exception stays false and trace_id stays empty, as
  // the cancel tests check.
  if (job.ctx.Done()) return;
  telemetry::Record(span, *err);
  job.view.exception = !telemetry::Expected(err);
  job.view.trace_id = telemetry::TraceId(span);
}

// Counts upload progress: the highest byte count seen for each part, summed. Its lock is taken
// before the service's, never after.
struct UploadTransport {
  std::mutex mu;
  // Keyed by part. Keeping the maximum per part means a lower position reported for a part never
  // shrinks the total: part A at 10 MiB and part B at 4 MiB give 14 MiB.
  std::map<std::string, int64_t> sent;
  std::function<void(int64_t)> progress;

  void Report(const std::string& part, int64_t position) {
    std::lock_guard lock(mu);
    int64_t& stored = sent[part];
    stored = std::max(stored, position);
    int64_t total = 0;
    for (const auto& [key, n] : sent) total += n;
    progress(total);
  }
};

// Explicit keys go into the config only when access_key is non-empty; otherwise only region,
// endpoint and profile are set. body_progress captures transport by reference, which works because
// Upload returns before transport leaves scope.
Status UploadBackup(const Context& ctx, const std::string& path, const std::string& object_key,
                    std::function<void(int64_t)> progress, const BackupRequest& req) {
  UploadTransport transport;
  transport.progress = std::move(progress);
  platform::s3::Config config;
  config.region = req.region;
  config.endpoint = req.endpoint;
  config.profile = req.profile;
  if (!req.access_key.empty()) {
    config.credentials =
        platform::s3::Credentials{req.access_key, req.secret_key, req.session_token};
  }
  config.body_progress = [&transport](const std::string& part, int64_t position) {
    transport.Report(part, position);
  };
  return platform::s3::Upload(
      ctx, config, {req.bucket, object_key, "application/gzip", path, kPartSize, kPartsInFlight});
}

}  // namespace

Status ValidateBackupDestination(const BackupRequest& req) {
  if (req.local_only) return {};
  if (TrimSpace(req.bucket).empty() || TrimSpace(req.region).empty()) {
    return Fail("S3 bucket and region are required");
  }
  if (req.access_key.empty() != req.secret_key.empty()) {
    return Fail("both S3 access key and secret key are required");
  }
  if (req.endpoint.empty()) return {};
  const Error invalid("invalid S3 endpoint");
  std::string_view rest = req.endpoint;
  auto sep = rest.find("://");
  // A separator at position 0 means an empty scheme, as in "://host".
  if (sep == std::string_view::npos || sep == 0) return Fail(invalid);
  std::string scheme(rest.substr(0, sep));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return Fail(invalid);
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Fail(invalid);
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  rest.remove_prefix(sep + 3);
  // The authority ends at the first '/', '?' or '#', or at the end of the string.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Rejects userinfo such as "user:pw@host".
  if (authority.find('@') != std::string_view::npos) return Fail(invalid);
  for (char c : req.endpoint) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Fail(invalid);
  }
  std::string host;
  // For a bracketed IPv6 literal, the host is the text between the brackets and only ":port" may
  // follow. "[::1]:9000" gives the host "::1".
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(invalid);
    host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return Fail(invalid);
  } else {
    // Otherwise the host is everything before the last colon. With no colon, rfind gives npos and
    // substr keeps the whole authority, so "host:9000" and "host" both give "host".
    host = std::string(authority.substr(0, authority.rfind(':')));
  }
  if (host.empty()) return Fail(invalid);
  if (scheme == "https") return {};
  if (scheme == "http" && LoopbackHost(host)) return {};
  return Fail("S3 endpoints must use HTTPS");
}

// Blanks and slashes at both ends of the prefix are dropped: " /nightly/ " with "a.sql.gz" gives
// "nightly/a.sql.gz". A blank or all-slash prefix gives the bare file name.
std::string BackupObjectKey(std::string_view prefix, std::string_view file_name) {
  std::string_view p = TrimSpace(prefix);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return std::string(file_name);
  return std::string(p) + "/" + std::string(file_name);
}

// What the task of a backup holds.
struct Service::BackupTask {
  std::shared_ptr<detail::BackupState> job;
  BackupRequest request;
  // Holds the database session until RunBackup releases it after the dump.
  SessionLease lease;
  // Points into the session held by lease, so it is usable only while lease is.
  driver::Backupper* backupper;
};

// The order is: resolve credentials, validate, look up the connection, then open the session on
// the day-long context and check that the adapter can back up. cancel_on_failure cancels that
// context on every early return until the task has been handed the job.
Result<BackupJob> Service::StartBackup(const BackupRequest& request) {
  BackupRequest req = TRY(ResolveBackupCredentials(request));
  TRY(ValidateBackupDestination(req));
  auto conn = TRY(Config(req.id));
  // Detached from the call: the job outlives it, for a day at most.
  auto [job_ctx, cancel] = Context::Background().WithTimeoutAndCancel(kBackupTimeout);
  CancelOnExit cancel_on_failure{cancel};
  auto lease = TRY(Session(job_ctx, req.id));
  auto* backupper = driver::As<driver::Backupper>(lease.get());
  if (!backupper) return Fail("this adapter does not yet provide a complete database backup");

  // A blank directory means the default. The folder then has ExpandHome applied, is made absolute
  // and normalized, and loses trailing slashes, except when it is "/" itself. It is created if
  // needed and must end up being a directory.
  std::string folder(TrimSpace(req.directory));
  if (folder.empty()) folder = DefaultBackupDirectory();
  folder = driver::ExpandHome(folder);
  std::error_code ec;
  auto absolute = std::filesystem::absolute(folder, ec);
  if (ec) return Fail(OsError("abs", folder, ec.value()));
  folder = absolute.lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  TRY(MakeDirs(folder));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("the local backup folder is not a directory");
  }

  const ZonedTime now = wall_clock_();
  // The name is the sanitized base name of the database, "-", the UTC stamp, the adapter's
  // extension and ".gz"; the PostgreSQL test checks the prefix db + "-" and the suffix ".sql.gz".
  const std::string name = std::regex_replace(BaseName(conn.database), UnsafeFileChars(), "_") +
                           "-" + StampUTC(now.instant) + "." + backupper->BackupExtension() + ".gz";
  auto job = std::make_shared<detail::BackupState>();
  job->view.id = fmt::format("backup-{}", UniqueUnixNanos());
  job->view.state = "backing-up";
  job->view.path = (std::filesystem::path(folder) / name).string();
  job->view.started_at = now;
  // Bucket and key are recorded only for an S3 backup; local-only jobs leave them empty.
  if (!req.local_only) {
    job->view.bucket = req.bucket;
    job->view.object_key = BackupObjectKey(req.prefix, name);
  }
  job->connection_id = req.id;
  job->ctx = job_ctx;
  job->cancel = cancel;

  BackupJob copy;
  {
    std::lock_guard lock(mu_);
    // A job started now would never be cancelled.
    if (closed_) return Fail(detail::ShuttingDown());
    backups_.emplace(job->view.id, job);
    copy = job->view;
  }
  auto task =
      std::make_shared<BackupTask>(BackupTask{job, std::move(req), std::move(lease), backupper});
  // If the pool refuses the work, the job is unregistered. cancel_on_failure still holds the
  // callback and cancels the context, and the lease goes away with task.
  if (!tasks_->Go("database-backup", [this, task](std::stop_token) { RunBackup(*task); })) {
    std::lock_guard lock(mu_);
    backups_.erase(job->view.id);
    return Fail(detail::ShuttingDown());
  }
  // Clearing the callback hands cancellation to the task, which calls job->cancel when it ends.
  cancel_on_failure.cancel = {};
  return copy;
}

// Writes the gzip stream to "<path>.partial" and keeps the first error among the backup, gzip
// close, fsync, close and the context. Only a clean result is renamed to the final path, followed
// by a sync of the folder and a stat for the size. The job's final state is then set under mu_.
void Service::RunBackup(BackupTask& task) {
  const auto& job = task.job;
  auto [ctx, span] = telemetry::StartTask(job->ctx, "database-backup");
  const std::string path = job->view.path;
  const std::string partial = path + ".partial";
  bool ours = false;  // the ".partial" file is this task's to remove
  std::optional<Error> failure;
  int64_t size = 0;
  try {
    // O_EXCL makes the open fail if a file of that name already exists. ours then stays false, so
    // a file this task did not create is never removed.
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      failure = OsError("open", partial, errno);
    } else {
      ours = true;
      // Each written chunk updates written under mu_, so BackupStatus sees progress while the dump
      // runs.
      PartialFile file(fd, partial, [this, &job](std::size_t n) {
        std::lock_guard lock(mu_);
        job->view.written += static_cast<int64_t>(n);
      });
      GzipOut gzip(file);
      Status backed_up = task.backupper->Backup(ctx, gzip);
      // The gzip stream is closed even after a failed backup. The loop keeps the backup's error
      // ahead of the compressor's.
      Status compressed = gzip.Close();
      std::optional<Error> first;
      for (const Status* s : {&backed_up, &compressed}) {
        if (!first && !*s) first = s->error();
      }
      if (!first) {
        // Sync runs only while everything so far has succeeded. Close runs regardless so the
        // descriptor is released, but its error counts only if there was none before.
        if (auto st = file.Sync(); !st) first = st.error();
      }
      if (auto st = file.Close(); !first && !st) first = st.error();
      // A cancellation or timeout that the backupper did not report still fails the job, so an
      // archive that may be cut short is never renamed into place.
      if (!first && job->ctx.Err()) first = *job->ctx.Err();
      if (!first) {
        if (::rename(partial.c_str(), path.c_str()) != 0) {
          first = OsError("rename", partial, errno);
        } else {
          // After the rename the file lives at its final name and is no longer removed on failure.
          // A folder-sync or stat error still marks the job failed.
          ours = false;
          // The new name lasts only once the folder's entry is on disk too.
          if (auto st = SyncFolder(std::filesystem::path(path).parent_path().string()); !st) {
            first = st.error();
          }
          struct stat st {};
          if (!first && ::stat(path.c_str(), &st) != 0) first = OsError("stat", path, errno);
          // st stays zeroed if stat failed, but size is then unused because the job is reported
          // failed.
          size = st.st_size;
        }
      }
      failure = first;
    }
  } catch (...) {
    // An exception from the backupper or gzip becomes the failure instead of escaping the task.
    failure = telemetry::Panic(std::current_exception());
  }
  // The session is no longer needed; letting it go here never holds the service lock.
  { SessionLease done = std::move(task.lease); }

  // For a failure, the state depends on the kind of context error and not on the underlying error:
  // deadline gives a timeout, cancellation gives "cancelled". For a success, the state is "saved"
  // for local-only, "cancelled" if cancellation came after the archive was done, and otherwise
  // "uploading".
  bool upload = false;
  {
    std::lock_guard lock(mu_);
    if (failure) {
      auto ended = job->ctx.Err();
      if (ended && IsDeadlineExceeded(*ended)) {
        SetState(*job, "failed",
                 Error("backup timed out after 24 hours; the partial file was removed"), span);
      } else if (ended) {
        SetState(*job, "cancelled",
                 Error("backup cancelled before the local archive was complete; the partial "
                       "file was removed"),
                 span);
      } else {
        SetState(*job, "failed", failure, span);
      }
    } else {
      job->view.bytes = size;
      if (task.request.local_only) {
        SetState(*job, "saved", std::nullopt, span);
      } else if (job->ctx.Done()) {
        SetState(*job, "cancelled", Error("upload cancelled; the completed local backup was kept"),
                 span);
      } else {
        SetState(*job, "uploading", std::nullopt, span);
        upload = true;
      }
    }
  }
  // The upload runs without mu_ held because its progress callback takes mu_ while holding the
  // transport's lock.
  if (upload) {
    RunBackupUpload(ctx, job, task.request, true);
  }
  // Also covers failures after the partial file was created, such as a failed sync, close or
  // rename.
  if (ours) ::unlink(partial.c_str());  // failures ignored
  // Cancelling the job's context here ends its timer once the job is over.
  job->cancel();
  telemetry::Finish(span, std::nullopt);
}

// in_task decides whether the upload is a step inside RunBackup's task span or a task of its own,
// as for a retry. The path and key are read under mu_.
void Service::RunBackupUpload(const Context& ctx, const std::shared_ptr<detail::BackupState>& job,
                              const BackupRequest& request, bool in_task) {
  auto [upload_ctx, span] = in_task ? telemetry::StartStep(ctx, "backup.upload")
                                    : telemetry::StartTask(ctx, "backup-upload");
  std::string path, key;
  {
    std::lock_guard lock(mu_);
    path = job->view.path;
    key = job->view.object_key;
  }
  Status st;
  try {
    st = UploadBackup(
        upload_ctx, path, key,
        [this, job](int64_t total) {
          std::lock_guard lock(mu_);
          // Clamped so that uploaded never exceeds the archive's size.
          job->view.uploaded = std::min(total, job->view.bytes);
        },
        request);
  } catch (...) {
    st = Fail(telemetry::Panic(std::current_exception()));
  }
  {
    std::lock_guard lock(mu_);
    // Success sets uploaded to bytes even if the last progress report fell short. A failure
    // becomes "upload-failed" only while the job context is live. Once the context is done it
    // becomes "cancelled", and this includes the 24-hour deadline.
    if (st) {
      job->view.uploaded = job->view.bytes;
      SetState(*job, "complete", std::nullopt, span);
    } else if (!job->ctx.Done()) {
      SetState(*job, "upload-failed", st.error(), span);
    } else {
      SetState(*job, "cancelled", Error("upload cancelled; the completed local backup was kept"),
               span);
    }
  }
  telemetry::Finish(span, std::nullopt);
  job->cancel();
}

// Returns a copy made under the lock, never the live record.
Result<BackupJob> Service::BackupStatus(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = backups_.find(id);
  if (it == backups_.end()) return Fail("backup job not found");
  return it->second->view;
}

// Returns the view as it was before cancelling; the state changes only when the task notices. This
// is why the tests see "backing-up" or "uploading" in the answer.
Result<BackupJob> Service::CancelBackup(std::string_view id) {
  CancelFunc cancel;
  BackupJob copy;
  {
    std::lock_guard lock(mu_);
    auto it = backups_.find(id);
    if (it == backups_.end()) return Fail("backup job not found");
    cancel = it->second->cancel;
    copy = it->second->view;
  }
  // Outside the lock: the upload's progress takes its transport's lock and then this one, and
  // cancelling reaches into the running transfer.
  cancel();
  return copy;
}

// Each method decodes the JSON payload it needs. Any method name not listed here gives nullopt.
std::optional<telemetry::Outcome> Service::BackupCall(const Context& ctx, std::string_view method,
                                                      std::string_view payload) {
  using telemetry::Outcome;
  auto answer = [](auto r) -> Outcome {
    if (!r) return Outcome(r.error());
    return Outcome(r->ToJson());
  };
  auto decode = [&](auto parse) -> decltype(parse(OrderedJson())) {
    auto j = ParseJson(payload);
    if (!j) return Fail(j.error());
    return parse(*j);
  };
  auto backup_request = [&] { return decode(BackupRequest::FromJson); };
  auto request = [&] { return decode(driver::Request::FromJson); };
  // The payload of the settings calls and the retry: a BackupRequest and the job id.
  auto call_request = [&]() -> Result<std::pair<BackupRequest, std::string>> {
    // Both parsers read the same payload: the BackupRequest fields, and the request_id of
    // driver::Request as the job id.
    auto r = TRY(backup_request());
    auto q = TRY(request());
    return std::pair{std::move(r), std::move(q.request_id)};
  };
  if (method == "startBackup") {
    auto r = backup_request();
    if (!r) return Outcome(r.error());
    return answer(StartBackup(*r));
  }
  if (method == "backupStatus" || method == "cancelBackup") {
    auto r = request();
    if (!r) return Outcome(r.error());
    return answer(method == "backupStatus" ? BackupStatus(r->request_id)
                                           : CancelBackup(r->request_id));
  }
  if (method == "backupSettings" || method == "saveBackupSettings" ||
      method == "forgetBackupSettings" || method == "retryBackup") {
    auto r = call_request();
    if (!r) return Outcome(r.error());
    auto& [req, job_id] = *r;
    if (method == "backupSettings") return answer(BackupSettings(req.id));
    if (method == "saveBackupSettings") return answer(SaveBackupSettings(req));
    if (method == "retryBackup") return answer(RetryBackup(job_id, req));
    // forgetBackupSettings is the only method left at this point; its Status becomes the outcome.
    return Outcome(ForgetBackupSettings(req.id));
  }
  return std::nullopt;
}

}  // namespace tessary::database

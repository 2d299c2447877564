// Export jobs: an export runs on a background task into a temporary file of the data folder,
// which the page polls and the shell copies to where the user saves it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "internal/base/ids.h"
#include "internal/base/timers.h"
#include "internal/database/export.h"
#include "internal/database/gzip_out.h"
#include "internal/database/internal.h"
#include "internal/driver/registry.h"
#include "internal/drivers/sqlbase/sqltext.h"

namespace tessary::database {

namespace {

using namespace std::chrono_literals;
// Deadline of each job's context, counted from the start: once it passes, the next check in the
// row callback or the engine's interrupt fails the job.
constexpr auto kExportTimeout = 24h;
// How long an entry and its file stay after RunExport ends, whether the job completed or failed,
// before the timer calls RemoveExport.
constexpr auto kFinishedExportKept = 1h;
// Capacity of BufferedOut and size of the stack chunk WriteExport reads the file with.
constexpr std::size_t kExportBuffer = 65536;
// Used twice: the row callback checks the context on every hundredth call, and the running row
// count is published after every hundredth written row.
constexpr int64_t kProgressEvery = 100;
// Upper bound on a page-only page size, and the page size a full export is given in place of the
// caller's.
constexpr int64_t kMaxExportPageSize = 1000;

// Returned by the row callback when a page-only export has its rows, to stop the driver's Stream
// early; WriteExportData turns it back into success.
const Error kExportPageComplete = Error::Sentinel("export page complete");

// Takes the error number as an argument because the caller may run close or unlink before building
// the message, and those can overwrite errno.
Error Errno(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// The temporary file, written through its descriptor.
class FileOut final : public driver::ByteWriter {
 public:
  // Owns fd from here on: the destructor closes it if Close was not already called.
  FileOut(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileOut() override { (void)Close(); }
  // write may accept fewer bytes than asked, so the loop drops what was written and retries the
  // rest; EINTR is retried, any other error is returned with the path.
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errno("write " + path_, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Marks the descriptor closed before reporting, so a second Close and the destructor do nothing,
  // even after a failed close.
  Status Close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Fail(Errno("close " + path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// A write buffer that keeps the first error of what it writes to: later writes and the flush
// give that error again.
class BufferedOut final : public driver::ByteWriter {
 public:
  // next must outlive this writer, since only a reference is kept.
  explicit BufferedOut(driver::ByteWriter& next) : next_(next) { buf_.reserve(kExportBuffer); }
  Status Write(std::string_view data) override {
    if (err_) return Fail(*err_);
    // Example: 60000 bytes buffered and 10000 arriving make 70000 > 65536, so the 60000 go out
    // first and the 10000 are buffered; a 70000-byte write goes straight to next after the flush,
    // which keeps the byte order.
    if (buf_.size() + data.size() > kExportBuffer) {
      TRY(Flush());
      if (data.size() >= kExportBuffer) return Pass(next_.Write(data));
    }
    buf_.append(data);
    return {};
  }
  // The buffer is emptied even when the write fails; the error is kept by Pass and returned by
  // every later call.
  Status Flush() {
    if (err_) return Fail(*err_);
    if (buf_.empty()) return {};
    auto st = Pass(next_.Write(buf_));
    buf_.clear();
    return st;
  }

 private:
  // Remembers the first failing status; Write and Flush check it before touching next again.
  Status Pass(Status st) {
    if (!st) err_ = st.error();
    return st;
  }
  driver::ByteWriter& next_;
  std::string buf_;
  std::optional<Error> err_;
};

// Exact, case-sensitive comparison over the whole list.
bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Any table type whose lower-cased text contains "view" counts, so "VIEW" and "materialized view"
// both do; WriteExportData uses it to pick DROP VIEW and to refuse INSERT data.
bool ContainsView(std::string_view type) {
  std::string lower(type);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("view") != std::string::npos;
}

// fd is handed to the writer, while lock holds a second descriptor carrying the flock, so the two
// close at different times.
struct CreatedSpool {
  int fd;
  std::string path;
  std::unique_ptr<detail::SpoolLock> lock;
};

// Creates "export-<digits>" in dir exclusively, owner-only, and locks it.
Result<CreatedSpool> CreateExportFile(const std::string& dir) {
  // Each attempt names the file after 8 random bytes; O_EXCL makes an existing name fail, and
  // EEXIST is retried up to attempt 10, so at most 11 opens; other errors fail at once.
  for (int attempt = 0;; ++attempt) {
    uint64_t n = 0;
    std::string bytes = SecureRandomBytes(sizeof n);
    std::memcpy(&n, bytes.data(), sizeof n);
    std::string path = (std::filesystem::path(dir) / ("export-" + std::to_string(n))).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST || attempt >= 10) return Fail(Errno("open " + path, errno));
      continue;
    }
    // The lock lives on a copy of the descriptor, which outlasts the writer's.
    int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // LOCK_NB fails instead of waiting; the flock stays held after FileOut closes fd, until the
    // SpoolLock closes held. On failure errno is saved first because the closes and unlink below
    // can change it, and the file is unlinked so nothing is left behind.
    if (held < 0 || ::flock(held, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (held >= 0) ::close(held);
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(Errno("lock " + path, err));
    }
    return CreatedSpool{fd, std::move(path), std::make_unique<detail::SpoolLock>(held)};
  }
}

// The error_code overload neither throws nor treats a missing file as an error, so calling it
// twice on the same path is harmless.
void RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);  // failures ignored
}

}  // namespace

// Closing the descriptor drops the flock, after which SpoolInUse reports the file as free; a
// second call does nothing.
void detail::SpoolLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Probes with a shared, non-blocking lock: only EWOULDBLOCK counts as held, so a file that cannot
// be opened or fails another way reports false; a successful probe lock is dropped by the close.
bool SpoolInUse(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// The base request fields are parsed first and fail on their own; JsonFields then gathers kind
// errors for the export fields, which are reported together at the end.
Result<ExportRequest> ExportRequest::FromJson(const OrderedJson& j) {
  ExportRequest r;
  r.req = TRY(driver::Request::FromJson(j));
  JsonFields f(j, "ExportRequest");
  f.Str("format", r.format)
      .Bool("gzip", r.gzip)
      .Bool("pageOnly", r.page_only)
      .Bool("structure", r.structure)
      .Bool("drop", r.drop)
      .Bool("data", r.data);
  if (const OrderedJson* cols = f.Raw("columns")) {
    if (!cols->is_array()) {
      f.KindError("columns", "list");
    } else {
      // Names before the first non-text element are still appended, but the recorded kind error
      // makes the whole parse fail.
      for (const auto& c : *cols) {
        if (!c.is_string()) {
          f.KindError("columns", "list of text");
          break;
        }
        r.columns.push_back(c.get<std::string>());
      }
    }
  }
  if (!f.ok()) return Fail(f.status().error());
  return r;
}

// id, rows, state and format are always present; error, exception and traceId appear only when
// set.
OrderedJson ExportJob::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["rows"] = rows;
  j["state"] = state;
  if (!error.empty()) j["error"] = error;
  if (exception) j["exception"] = true;
  if (!trace_id.empty()) j["traceId"] = trace_id;
  j["format"] = format;
  return j;
}

// What the job's task holds.
struct Service::ExportTask {
  // Shared with the exports_ map, so RunExport and the status calls see the same state under mu_.
  std::shared_ptr<detail::ExportState> job;
  ExportRequest req;
  Context ctx;  // the job context
  telemetry::Span span;
  // Moved in by StartExport and closed by RunExport after the buffered layers are flushed.
  std::unique_ptr<FileOut> file;
  driver::ExportPlan plan;
};

Result<ExportJob> Service::StartExport(const ExportRequest& req) {
  return StartExport(Context::Background(), req);
}

// The request is copied because the page fields are rewritten for full exports. Checks run in a
// fixed order (format, execute, connection, SQL rules, page), all before any file is created, so a
// refused start leaves no file.
Result<ExportJob> Service::StartExport(const Context& ctx, const ExportRequest& request) {
  ExportRequest req = request;
  const std::string& format = req.format;
  if (format != "csv" && format != "json" && format != "sql" && format != "xlsx") {
    return Fail("unsupported export format");
  }
  if (req.req.execute) return Fail("only query results can be exported");
  auto conn = TRY(Config(req.req.id));
  auto spec = TRY(engines_.Get(conn.driver));
  if (format == "sql") {
    // SQL export needs an engine with SQL capability, a named table and no custom SQL; only then
    // is it checked that at least one part is selected.
    if (!spec.capabilities.sql || req.req.table.empty() || !req.req.sql.empty()) {
      return Fail("SQL export requires a SQL database table");
    }
    if (!req.structure && !req.drop && !req.data) return Fail("select structure, DROP, or data");
  } else if (req.structure || req.drop) {
    return Fail("structure and DROP are available only for SQL exports");
  }
  if (req.page_only) {
    // Page-only bounds: page at least 0, size 1 to 1000; e.g. size 1001 or page -1 is refused.
    if (req.req.page < 0 || req.req.page_size < 1 || req.req.page_size > kMaxExportPageSize) {
      return Fail("invalid export page");
    }
  } else {
    // A full export ignores the caller's page values, so page -3 with size 0 still runs.
    req.req.page = 0;
    req.req.page_size = kMaxExportPageSize;
  }
  auto [fd, path, spool_lock] = TRY(CreateExportFile(dir_));
  auto file = std::make_unique<FileOut>(fd, path);

  // Detached so the job outlives the calling request, with its own 24-hour timeout and cancel
  // function.
  auto [job_ctx, cancel] = ctx.Detached().WithTimeoutAndCancel(kExportTimeout);
  auto [task_ctx, span] = telemetry::StartTask(job_ctx, "database-export");

  auto job = std::make_shared<detail::ExportState>();
  job->view.id = RandomId();
  job->view.state = "running";
  job->view.format = format + (req.gzip ? ".gz" : "");
  job->path = path;
  job->cancel = cancel;
  job->lock = std::move(spool_lock);
  // Undoes a start that cannot go on: the context ends, the span closes, resetting file closes the
  // descriptor through FileOut's destructor, and the file is removed; file is captured by
  // reference, so it must hold the writer when this runs.
  auto abandon = [&, cancel = cancel, span = span, path = path](Error err) {
    cancel();
    telemetry::Finish(span, std::nullopt);
    file.reset();
    RemoveFile(path);
    return Fail(std::move(err));
  };
  // A snapshot taken under mu_ is what the caller gets back, with state "running".
  ExportJob copy;
  {
    std::lock_guard lock(mu_);
    // A job started now would never be cancelled and keep its file.
    if (closed_) return abandon(Error("application is shutting down"));
    exports_.emplace(job->view.id, job);
    copy = job->view;
  }
  // The job id doubles as the request id, under which WriteExportData registers the running
  // export.
  req.req.request_id = job->view.id;

  auto task = std::make_shared<ExportTask>();
  task->job = job;
  task->req = std::move(req);
  task->ctx = task_ctx;
  task->span = span;
  task->file = std::move(file);
  // The task is held by the closure, so it lives until RunExport returns even though this function
  // has returned.
  bool started = tasks_->Go("database-export", [this, task](std::stop_token) { RunExport(*task); });
  if (!started) {
    {
      std::lock_guard lock(mu_);
      exports_.erase(job->view.id);
    }
    // The writer is taken back from the task so that abandon closes and removes the file.
    file = std::move(task->file);
    task.reset();
    return abandon(Error("application is shutting down"));
  }
  return copy;
}

// Writers are chained file, buffer, then gzip when asked; the outcome and row count are published
// under mu_, and the entry is scheduled for removal whether the job completed or failed.
void Service::RunExport(ExportTask& task) {
  const auto& job = task.job;
  std::optional<Error> failure;
  int64_t rows = 0;
  try {
    BufferedOut buffer(*task.file);
    std::optional<GzipOut> gzip;
    driver::ByteWriter* front = &buffer;
    if (task.req.gzip) front = &gzip.emplace(buffer);
    if (auto st = WriteExportData(task.ctx, task, *front, rows); !st) failure = st.error();
    // Closing order matters: gzip writes its trailer into the buffer, the buffer then flushes into
    // the file, and only then is the file closed; the other way round loses the trailer.
    Status closed_gzip = gzip ? gzip->Close() : Status{};
    Status flushed = buffer.Flush();
    Status closed_file = task.file->Close();
    // The first error wins, so a data error is reported ahead of any closing error.
    for (const Status* st : {&closed_gzip, &flushed, &closed_file}) {
      if (!failure && !*st) failure = st->error();
    }
  } catch (...) {
    // Any exception becomes the job's failure instead of leaving the task; the rows counted so far
    // are still reported.
    failure = telemetry::Panic(std::current_exception());
  }
  {
    std::lock_guard lock(mu_);
    // Set on failure too, so a failed job shows how far it got.
    job->view.rows = rows;
    if (failure) {
      job->view.state = "failed";
      job->view.error = failure->Message();
      // Marks failures that telemetry does not count as expected; a cancelled job reports false,
      // as the tests check.
      job->view.exception = !telemetry::Expected(failure);
      job->view.trace_id = telemetry::TraceId(task.span);
      // Under the lock, so that no poll sees the failure while the file is still there.
      RemoveFile(job->path);
      job->lock->Release();
    } else {
      job->view.state = "completed";
    }
  }
  // Fires for failed jobs too; by then the entry may already be gone, which RemoveExport
  // tolerates.
  timers_->After(kFinishedExportKept, [this, id = job->view.id] { RemoveExport(id); });
  telemetry::Finish(task.span, failure);
  // Ends the job context once the task is done.
  job->cancel();
}

// written is an out-parameter so RunExport can report the count even when this returns an error.
Status Service::WriteExportData(const Context& job_ctx, ExportTask& task, driver::ByteWriter& out,
                                int64_t& written) {
  const ExportRequest& req = task.req;
  const driver::Request& r = req.req;
  auto lease = TRY(Session(job_ctx, r.id));
  const Context& ctx = lease.Ctx();
  // Registers the export under the job id with the job's cancel function and the ExportCancelled
  // error.
  Untrack untrack = Track(r.request_id, r.id, "Export " + r.schema + "." + r.table,
                          task.job->cancel, ExportCancelled());
  auto conn = TRY(Config(r.id));
  const std::string engine = conn.driver;
  // Quoted target name used in DROP and by the encoder; for SQLite table t in schema main the
  // tests expect "main"."t".
  const std::string target = sqlbase::ExportTarget(engine, r.schema, r.table);
  driver::ExportPlan plan;
  // SQL output order: before_all, DROP, before_structure, CREATE, after_structure, then the rows,
  // and after_data only once the rows are written.
  if (req.format == "sql") {
    if (auto* planner = driver::As<driver::ExportPlanner>(lease.get())) {
      plan = TRY(planner->PlanExport(ctx, r));
    }
    auto tables = TRY(lease->Tables(ctx, r));
    auto it = std::find_if(tables.begin(), tables.end(),
                           [&](const driver::Table& t) { return t.name == r.table; });
    // The listed tables are searched by exact name to learn whether the target is a view.
    if (it == tables.end()) return Fail("export table not found");
    const bool view = ContainsView(it->type);
    if (view && req.data) return Fail("views can export SQL structure, but not INSERT data");
    TRY(out.Write(plan.before_all));
    if (req.drop) {
      TRY(out.Write(fmt::format("DROP {} IF EXISTS {};\n\n", view ? "VIEW" : "TABLE", target)));
    }
    if (req.structure) {
      TRY(out.Write(plan.before_structure));
      auto info = TRY(lease->TableInfo(ctx, r));
      std::string creation(TrimSpace(info.creation));
      if (creation.empty()) return Fail("this driver did not provide table creation SQL");
      while (!creation.empty() && creation.back() == ';') creation.pop_back();
      TRY(out.Write(creation + ";\n\n"));
      TRY(out.Write(plan.after_structure));
    }
    // A structure-only export ends here, without the encoder and without after_data.
    if (!req.data) return {};
  }

  ExportEncoder encoder(out, req.format, engine, target);
  // Rows skipped before the page; saturated so that a far page never wraps around.
  const int64_t skip =
      r.page > std::numeric_limits<int64_t>::max() / std::max<int64_t>(r.page_size, 1)
          ? std::numeric_limits<int64_t>::max()
          : r.page * r.page_size;
  // Example: page 2 with size 100 gives skip 200, so rows 201 to 300 are written, as the page test
  // checks.
  int64_t seen = 0;
  written = 0;
  // Columns are chosen on the first callback; positions maps each kept column to its index in the
  // driver's row.
  bool chose = false;
  bool every_column = false;
  int64_t calls = 0;
  std::vector<std::size_t> positions;
  ValueList exported;
  auto job = task.job;
  // Called by the driver's Stream, possibly with no row, which still lets the columns be chosen
  // and the encoder started.
  driver::Emit emit = [&](const std::vector<driver::Column>& columns, const Row& row) -> Status {
    // Every hundredth call is often enough: cancelling also interrupts the engine's statement.
    if (calls++ % kProgressEvery == 0) {
      // Fails once the job is cancelled or past its timeout.
      if (auto err = job_ctx.Err()) return Fail(*err);
    }
    if (!chose) {
      chose = true;
      std::vector<driver::Column> kept;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string& name = columns[i].name;
        // A column is kept if no list was given or the list names it, and the plan does not omit
        // it.
        if ((!req.columns.empty() && !Contains(req.columns, name)) ||
            Contains(plan.omit_columns, name)) {
          continue;
        }
        kept.push_back(columns[i]);
        positions.push_back(i);
      }
      // wanted counts requested names the plan does not omit; kept counts matching driver columns
      // once each, so {"i","nope"} and {"i","i"} both give 1 against 2 and fail.
      auto wanted = std::count_if(req.columns.begin(), req.columns.end(),
                                  [&](const auto& c) { return !Contains(plan.omit_columns, c); });
      if (kept.empty() || (!req.columns.empty() && static_cast<int64_t>(kept.size()) != wanted)) {
        return Fail("select valid export columns");
      }
      TRY(encoder.Start(kept));
      // True only when nothing was dropped, which allows passing rows through unchanged.
      every_column = kept.size() == columns.size();
      exported.resize(positions.size());
    }
    if (!row) return {};
    ++seen;
    // Rows before the page are counted in seen but not written.
    if (req.page_only && seen <= skip) return {};
    // The fast path also needs the row to be exactly as wide as the column list.
    if (every_column && row->size() == positions.size()) {
      TRY(encoder.Row(*row));  // no copy of the values when every column is kept
    } else {
      for (std::size_t k = 0; k < positions.size(); ++k) {
        // A row narrower than a kept column's position fails the export.
        if (positions[k] >= row->size()) return Fail("invalid export row");
        exported[k] = (*row)[positions[k]];
      }
      TRY(encoder.Row(exported));
    }
    ++written;
    if (written % kProgressEvery == 0) {
      // Published under mu_ so a poll of ExportStatus sees the count while the job runs.
      std::lock_guard lock(mu_);
      job->view.rows = written;
    }
    if (req.page_only && written >= r.page_size) return Fail(kExportPageComplete);
    return {};
  };
  // The encoder is closed even after a failed stream; a stream error other than the page sentinel
  // wins, then the encoder's close error, then the after_data write.
  Status streamed = lease->Stream(ctx, r, emit);
  Status closed = encoder.Close();
  Status outcome = streamed;
  if (!streamed && Is(streamed.error(), kExportPageComplete)) outcome = {};
  if (outcome) outcome = closed;
  if (outcome && req.format == "sql") outcome = out.Write(plan.after_data);
  return outcome;
}

// Returns a copy of the view taken under mu_, so the caller never reads state the task is
// changing.
Result<ExportJob> Service::ExportStatus(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = exports_.find(id);
  if (it == exports_.end()) return Fail("export not found");
  return it->second->view;
}

// An unknown id is ignored; a completed job loses its file and entry at once; for any other state
// only the job's cancel function is called, which changes nothing for a failed job.
void Service::CancelExport(std::string_view id) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = exports_.find(id);
    if (it == exports_.end()) return;
    // A finished job is cancelled when its file is not wanted (the save dialog was dismissed):
    // the file goes now, not when the job would expire.
    if (it->second->view.state == "completed") {
      RemoveFile(it->second->path);
      exports_.erase(it);
      return;
    }
    cancel = it->second->cancel;
  }
  // Outside the lock: cancelling reaches the engine's interrupt.
  cancel.Cancel(ExportCancelled());
}

// The entry is removed under mu_, while cancelling and deleting the file happen afterwards,
// outside it.
void Service::RemoveExport(std::string_view id) {
  std::shared_ptr<detail::ExportState> job;
  {
    std::lock_guard lock(mu_);
    auto it = exports_.find(id);
    if (it == exports_.end()) return;
    job = std::move(it->second);
    exports_.erase(it);
  }
  job->cancel();
  RemoveFile(job->path);
}

// State and path come from two lookups under mu_; an entry removed between them gives "export not
// found". The file is copied to out in 64 KiB reads, EINTR retried, stopping at the first read or
// write error.
Status Service::WriteExport(std::string_view id, driver::ByteWriter& out) {
  auto job = TRY(ExportStatus(id));
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto it = exports_.find(id);
    if (it == exports_.end()) return Fail("export not found");
    path = it->second->path;
  }
  if (job.state != "completed") return Fail("export is not ready");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open " + path, errno));
  char chunk[kExportBuffer];
  Status st;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(Errno("read " + path, errno));
      break;
    }
    if (n == 0) break;
    st = out.Write(std::string_view(chunk, static_cast<std::size_t>(n)));
    if (!st) break;
  }
  ::close(fd);
  return st;
}

}  // namespace tessary::database

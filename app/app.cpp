/*
 * Implements App, which connects the page's bound calls to the workspace service and to the
 * desktop shell. Service calls go through Dispatch. There, DesktopCall answers the two MCP methods
 * from the service's host, and every other method is passed to the Workspace. The workspace
 * pointer and start-up context live under mu_ and are copied out before use, so Shutdown can drop
 * the service while calls are still running. Update state and window layout each have their own
 * lock. Before Startup and after Shutdown, service calls answer the shutting-down error. Plain
 * saves write the chosen file in place, while export jobs are written to a temporary file that is
 * then renamed over the target.
 */
#include "app/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/mcpserver/mcpserver.h"

namespace tessary::app {

namespace {

// Archive reads stop one byte past this limit, so an oversized file is detected without reading
// all of it: 32 * 1024 * 1024 = 33554432 bytes.
constexpr int64_t kMaxArchiveBytes = 32 * 1024 * 1024;
// Used both as the update context's deadline and as the update client's own timeout.
constexpr auto kUpdateTimeout = std::chrono::seconds(8);

// Answers of the parts that this build does not carry yet; expected, so never reported.

// Writes data over path in place: a new file is made owner-only, an existing one is truncated
// and keeps its mode.
Status WriteInPlace(const std::string& path, std::string_view data) {
  // O_TRUNC on the existing file keeps that file, so its mode and owner stay; the 0600 mode
  // applies only when O_CREAT makes a new file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(OsError("open", path, errno));
  Status written = WriteAll(fd, data);
  // A close failure is reported only when the write succeeded; otherwise the write error below is
  // returned, wrapped with the path.
  if (::close(fd) != 0 && written) return Fail(OsError("close", path, errno));
  if (!written) return Fail(Error::Wrap(written.error(), path));
  return {};
}

}  // namespace

// An empty variable counts as unset. Example: TESSARY_DATA_DIR empty, XDG_CONFIG_HOME unset and
// HOME=/h give /h/.config/Tessary.
Result<std::string> StorageDir() {
  const char* dir = std::getenv("TESSARY_DATA_DIR");
  if (dir && *dir) return std::string(dir);
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = std::string(home) + "/.config";
  } else {
    return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return config + "/Tessary";
}

// Until a check runs, update_result_ already reports the running version; the source starts on the
// build's manifest and download addresses with an empty CA file.
App::App(OpenWorkspace open_workspace)
    : open_workspace_(std::move(open_workspace)),
      update_source_{std::string(updates::releaseManifestURL),
                     std::string(updates::downloadBaseURL), ""} {
  update_result_.current_version = kVersion;
  update_result_.source = "download";
}

// After a first Shutdown, service_ is null, so the destructor closes the workspace only when the
// shutdown hook has not already done so.
App::~App() { Shutdown(); }

void App::Attach(Shell* shell) { shell_ = shell; }

Context App::Ctx() const {
  std::lock_guard lock(mu_);
  // Before Startup, calls run under a background context.
  return ctx_ ? *ctx_ : Context::Background();
}

// The context is stored before the data folder is resolved, so later calls get it even when
// opening fails. The lock is not held while open_workspace_ runs, and callers see no service until
// the move below.
Status App::Startup(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
  }
  std::string dir = TRY(StorageDir());
  auto opened = open_workspace_(dir);
  if (!opened) return std::unexpected(opened.error());
  std::lock_guard lock(mu_);
  service_ = std::move(*opened);
  return {};
}

void App::Shutdown() {
  std::shared_ptr<Workspace> service;
  {
    std::lock_guard lock(mu_);
    // Moving the pointer out under the lock means a concurrent Dispatch sees either null or its
    // own copy, which keeps the service alive during the call. Close runs outside the lock, so it
    // does not block those callers.
    service = std::move(service_);
  }
  if (service) service->Close();
}

bool App::ShouldQuit() {
  // A count of zero or less lets the quit proceed. Any positive count refuses and asks the page to
  // handle the quit; the page may then call CloseWindow.
  if (pending_.load() <= 0) return true;
  if (shell_) shell_->Emit("file:action", "quit");
  return false;
}

// Closing the window uses the quit rule, so both guards refuse on the same pending count.
bool App::AllowClose() { return ShouldQuit(); }

void App::MenuAction(std::string_view action) {
  if (shell_) shell_->Emit("file:action", std::string(action));
}

// ---- Service calls ----

std::optional<telemetry::Outcome> App::DesktopCall(std::string_view method,
                                                   std::string_view payload) {
  // Returning nullopt sends every other method on to the workspace.
  if (method != "mcpStatus" && method != "mcpConfigure") return std::nullopt;
  std::shared_ptr<Workspace> service;
  {
    std::lock_guard lock(mu_);
    service = service_;
  }
  // A workspace without an MCP host answers the same as no workspace at all.
  mcpserver::Host* host = service ? service->Mcp() : nullptr;
  if (!host) return telemetry::Outcome(desktop::kShuttingDown);
  // The payload is not read for mcpStatus, so even text that is not JSON succeeds.
  if (method == "mcpStatus") return telemetry::Outcome(host->Status().ToJson());
  auto parsed = ParseJson(payload);
  if (!parsed) return telemetry::Outcome(parsed.error());
  bool enabled = false;
  int64_t port = 0;
  JsonFields fields(*parsed, "mcpSettings");
  fields.Bool("enabled", enabled).Int("port", port);
  if (!fields.ok()) return telemetry::Outcome(fields.status().error());
  // The range is checked only when enabling, so a stop request such as {"enabled":false,"port":1}
  // passes. For example, 1023, 65536 and -1 are refused.
  if (enabled && (port < 1024 || port > 65535)) {
    return telemetry::Outcome(Error("choose a port between 1024 and 65535"));
  }
  if (enabled) {
    // Start returns a status alongside its outcome, so a failed start still reports the host's
    // status together with the listen error.
    auto [status, started] = host->Start(port);
    return telemetry::Outcome(status.ToJson(),
                              started ? std::nullopt : std::optional<Error>(started.error()));
  }
  // The status is read again after stopping, so the page sees the stopped state along with any
  // stop error.
  auto stopped = host->Stop();
  return telemetry::Outcome(host->Status().ToJson(),
                            stopped ? std::nullopt : std::optional<Error>(stopped.error()));
}

telemetry::Outcome App::Dispatch(const Context& ctx, std::string_view method,
                                 std::string_view payload) {
  // MCP methods are tried first, so they never reach the workspace service.
  if (auto handled = DesktopCall(method, payload)) return std::move(*handled);
  std::shared_ptr<Workspace> service;
  {
    std::lock_guard lock(mu_);
    service = service_;
  }
  if (!service) return telemetry::Outcome(desktop::kShuttingDown);
  return service->Call(ctx, method, payload);
}

Result<OrderedJson> App::Call(std::string method, std::string payload) {
  telemetry::Outcome out = Dispatch(Ctx(), method, payload);
  // An error wins even when the outcome also carries a partial result.
  if (out.error) return std::unexpected(std::move(*out.error));
  // No result and no error map to JSON null.
  return out.result ? std::move(*out.result) : OrderedJson();
}

telemetry::Response App::TracedCall(std::string method, std::string payload,
                                    std::string traceparent) {
  // The tests show the response carrying the trace id taken from traceparent, and a thrown
  // exception turned into a generic error.
  return telemetry::Run(Ctx(), method, traceparent,
                        [&](const Context& ctx) { return Dispatch(ctx, method, payload); });
}

void App::PromoteTrace(std::string trace_id) { telemetry::Promote(trace_id); }

// ---- Updates ----

void App::SetUpdateSource(UpdateSource source) {
  std::lock_guard lock(updates_mu_);
  update_source_ = std::move(source);
}

Result<updates::Result> App::CheckForUpdate() {
  // The context and the client get the same 8-second bound.
  Context ctx = Ctx().WithTimeout(kUpdateTimeout);
  UpdateSource source;
  {
    std::lock_guard lock(updates_mu_);
    // The source is copied so the network check runs without holding updates_mu_.
    source = update_source_;
  }
  updates::Client client;
  client.timeout = kUpdateTimeout;
  client.ca_file = source.ca_file;
  auto [result, status] = updates::Desktop(ctx, client, kVersion, "linux", "amd64",
                                           source.manifest_url, source.download_base);
  {
    std::lock_guard lock(updates_mu_);
    // The result is stored even when the check failed, so OpenUpdate acts on whatever the last
    // check returned.
    update_result_ = result;
  }
  if (!status) return std::unexpected(status.error());
  return result;
}

Status App::OpenUpdate() {
  updates::Result result;
  {
    std::lock_guard lock(updates_mu_);
    result = update_result_;
  }
  // Only an available update whose address passes updates::HTTPS is opened; the tests show this
  // refusal when no check has run.
  if (!result.available || !updates::HTTPS(result.url)) {
    return Fail("no published update is available");
  }
  if (!shell_) return std::unexpected(desktop::kShuttingDown);
  return shell_->OpenURL(result.url);
}

Status App::OpenURL(std::string address) {
  auto link = updates::WebLink(address);
  if (!link) return Fail("only web links can be opened");
  if (!shell_) return std::unexpected(desktop::kShuttingDown);
  return shell_->OpenURL(*link);
}

// ---- Window ----

void App::CloseWindow() {
  // Zeroing the count first makes the quit guard that Quit consults allow the quit.
  pending_.store(0);
  if (shell_) (void)shell_->Quit();
}

// Bound with sequential call order, so the count kept is the last one the page sent.
void App::SetPendingCount(int64_t count) { pending_.store(count); }

// Example: a 1280x800 work area with a 2x24 frame and a 1440x900 request gives room of 1278x776;
// both are smaller than the request, so the window becomes 1278x776.
void App::FitWindow(ShellWindow& window, desktop::Size size) {
  auto screen = window.CurrentScreen();
  // A failed screen query is treated like no screen: the size is left unclamped and the window is
  // centred without a screen.
  std::optional<desktop::Screen> found = screen ? *screen : std::nullopt;
  if (found) {
    // The whole window, its frame's title bar and borders too, must fit the work area.
    desktop::Size frame = window.FrameSize().value_or(desktop::Size{});
    int width = found->work_area.width - frame.width;
    int height = found->work_area.height - frame.height;
    // The clamp only shrinks. Room of zero or less leaves the request as it is, e.g. a 1300x900
    // frame on a 1280x800 area keeps 1440x900.
    if (found->work_area.width > 0 && width > 0 && width < size.width) size.width = width;
    if (found->work_area.height > 0 && height > 0 && height < size.height) size.height = height;
  }
  (void)window.SetSize(size);
  if (found) {
    (void)window.CentreOn(*found);
  } else {
    (void)window.Centre();
  }
}

void App::SetWorkspaceOpen(bool open) {
  // The layout lock makes a view switch update the view flag and the remembered sizes together.
  std::lock_guard lock(layout_.mu);
  ShellWindow* window = shell_ ? shell_->Window() : nullptr;
  if (!window) return;
  desktop::Size current = window->CurrentSize().value_or(desktop::Size{});
  // A fullscreen or maximised window keeps its size: nothing is stored or set, and only the view
  // flag changes.
  bool full = window->Fullscreen().value_or(false) || window->Maximised().value_or(false);
  // Asking for the current view again changes nothing, not even the stored sizes.
  if (open == layout_.workspace) return;
  // Stores the current size in the slot of the view being left.
  if (!full) (layout_.workspace ? layout_.workspace_size : layout_.connections_size) = current;
  layout_.workspace = open;
  if (full) return;
  desktop::Size size = open ? layout_.workspace_size : layout_.connections_size;
  // A slot never filled holds a zero size, so the view's default is used: 1440x900 for the
  // workspace or 960x680 for connections.
  if (size.width == 0 || size.height == 0) size = open ? kWorkspaceSize : kConnectionsSize;
  FitWindow(*window, size);
}

// ---- Clipboard ----

Status App::CopyText(std::string text) {
  if (!shell_) return std::unexpected(desktop::kShuttingDown);
  return shell_->SetClipboardText(std::move(text));
}

Result<std::string> App::ReadClipboard() {
  if (!shell_) return std::unexpected(desktop::kShuttingDown);
  return shell_->ClipboardText();
}

// ---- Dialogs and files ----

Result<std::string> App::PickFile(std::string kind) {
  if (!shell_) return std::unexpected(desktop::kShuttingDown);
  desktop::OpenDialogOptions options;
  options.create_folders = true;
  // Any kind other than directory and key, including an empty one, opens the database-file dialog.
  if (kind == "directory") {
    options.title = "Choose backup folder";
    options.choose_files = false;
    options.choose_folders = true;
  } else {
    options.title = kind == "key" ? "Choose SSH private key" : "Open database file";
  }
  return shell_->OpenDialog(options);
}

Result<OrderedJson> App::OpenConnectionArchive() {
  if (!shell_) return std::unexpected(desktop::kShuttingDown);
  desktop::OpenDialogOptions options;
  options.title = "Import connections";
  options.filters = {{"Connection archives", "*.tableplusconnection;*.tessary"}};
  std::string path = TRY(shell_->OpenDialog(options));
  // A cancelled dialog answers null, not an error.
  if (path.empty()) return OrderedJson();

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  std::string data;
  // The spare byte past the limit is how an oversized file shows: filling it means the file is too
  // large, and no more is read.
  data.resize(kMaxArchiveBytes + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    // Interrupted reads are retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close can overwrite it.
      int err = errno;
      ::close(fd);
      return Fail(OsError("read", path, err));
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  // Exactly 32 MiB passes; 32 MiB plus one byte fails.
  if (got > std::size_t(kMaxArchiveBytes)) return Fail("archive is too large (maximum 32 MB)");
  data.resize(got);
  OrderedJson answer = OrderedJson::object();
  answer["name"] = BaseName(path);
  // The bytes are returned base64-encoded, since an archive may hold any byte values.
  answer["data"] = Base64Encode(data);
  return answer;
}

Result<std::string> App::ExportPath(std::string_view name) {
  if (!shell_) return std::unexpected(desktop::kShuttingDown);
  desktop::SaveDialogOptions options;
  options.create_folders = true;
  // Only the last element is proposed, e.g. reports/2026/orders becomes orders.
  options.file_name = BaseName(name);
  return shell_->SaveDialog(options);
}

Result<bool> App::SaveConnectionArchive(std::string data) {
  // Data is decoded before the dialog opens, so bad base64 fails without asking the user anything.
  std::string bytes = TRY(Base64Decode(data));
  std::string path = TRY(ExportPath("tessary.tableplusconnection"));
  // An empty path means the dialog was cancelled: the answer is false, not an error.
  if (path.empty()) return false;
  TRY(WriteInPlace(path, bytes));
  return true;
}

namespace {

// The open temporary file a finished export is copied into; its errors name the target.
class FdOut final : public driver::ByteWriter {
 public:
  // path is held by reference and must outlive the writer.
  FdOut(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Status Write(std::string_view data) override {
    Status st = WriteAll(fd_, data);
    if (!st) return Fail(Error::Wrap(st.error(), path_));
    return {};
  }

 private:
  int fd_;
  const std::string& path_;
};

// Removes the file when the scope ends, unless it was moved away.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    // An empty path disarms the removal, as happens after a successful rename.
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// The export is written to a temporary file in the target's folder and then renamed over the
// target, so the chosen path gets either the whole export or nothing. The rename needs both files
// on one file system, which is why the temporary file goes in the same folder.
Result<bool> App::SaveExportJob(std::string id, std::string name) {
  std::shared_ptr<Workspace> service;
  {
    std::lock_guard lock(mu_);
    service = service_;
  }
  if (!service) return std::unexpected(desktop::kShuttingDown);
  // The job's format supplies the proposed extension.
  auto job = TRY(service->ExportStatus(id));
  std::string path = TRY(ExportPath(BaseName(name) + "." + job.format));
  if (path.empty()) return false;
  // A bare file name has an empty parent, so the temporary file goes in the current directory.
  std::string dir = std::filesystem::path(path).parent_path().string();
  std::string tmpl =
      (std::filesystem::path(dir.empty() ? "." : dir) / ".tessary-export-XXXXXX").string();
  // Failures name the file the user chose: the temporary one is never theirs to see.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created new, owner-only
  if (fd < 0) return Fail(OsError("create", path, errno));
  // From here on, any early return removes the temporary file.
  RemoveOnExit cleanup{tmpl};
  FdOut out(fd, path);
  Status written = service->WriteExport(id, out);
  // The descriptor is closed before the write status is checked, so it is released on both paths;
  // a write error then wins over a close error.
  int closed = ::close(fd);
  TRY(written);
  if (closed != 0) return Fail(OsError("close", path, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return Fail(OsError("save", path, errno));
  // After the rename the temporary name no longer exists, so the removal is disarmed.
  cleanup.path.clear();
  // The job is removed only after the file is saved, so a failed save can be retried.
  service->RemoveExport(id);
  return true;
}

Result<bool> App::SaveExport(std::string name, std::string format, std::string content) {
  // The format is checked before any dialog opens.
  if (format != "csv" && format != "json") return Fail("unsupported export format");
  std::string path = TRY(ExportPath(BaseName(name) + "." + format));
  if (path.empty()) return false;
  TRY(WriteInPlace(path, content));
  return true;
}

void BindApp(desktop::Service& service, App& app) {
  using desktop::CallOrder;
  service.Bind("Call", &app, &App::Call)
      .Bind("TracedCall", &app, &App::TracedCall)
      .Bind("PromoteTrace", &app, &App::PromoteTrace)
      .Bind("CheckForUpdate", &app, &App::CheckForUpdate)
      .Bind("OpenUpdate", &app, &App::OpenUpdate)
      .Bind("OpenURL", &app, &App::OpenURL)
      .Bind("CloseWindow", &app, &App::CloseWindow)
      .Bind("SetWorkspaceOpen", &app, &App::SetWorkspaceOpen)
      .Bind("SetPendingCount", &app, &App::SetPendingCount, CallOrder::kSequential)
      .Bind("CopyText", &app, &App::CopyText)
      .Bind("ReadClipboard", &app, &App::ReadClipboard)
      .Bind("PickFile", &app, &App::PickFile)
      .Bind("OpenConnectionArchive", &app, &App::OpenConnectionArchive)
      .Bind("SaveConnectionArchive", &app, &App::SaveConnectionArchive)
      .Bind("SaveExportJob", &app, &App::SaveExportJob)
      .Bind("SaveExport", &app, &App::SaveExport);
  // Both hooks capture app by reference, so app must outlive the service.
  service.OnStartup([&app](const Context& ctx) { return app.Startup(ctx); });
  service.OnShutdown([&app] { app.Shutdown(); });
}

}  // namespace tessary::app

// The one bound object of the page, "App": service calls passed to the workspace service (with
// the MCP calls answered here), the update check, the window's size per view, the quit and close
// guards over the page's count of uncommitted edits, dialogs and the clipboard.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/version.h"
#include "internal/database/database.h"
#include "internal/driver/session.h"
#include "internal/platform/desktop/desktop.h"
#include "internal/telemetry/telemetry.h"
#include "internal/updates/updates.h"

namespace tessary::database {
class Vault;
}  // namespace tessary::database

namespace tessary::mcpserver {
class Host;
}  // namespace tessary::mcpserver

namespace tessary::app {

namespace desktop = platform::desktop;

inline constexpr const char* kVersion = kAppVersion;

// The window as App drives it.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual Result<desktop::Size> CurrentSize() = 0;
  virtual Result<bool> Fullscreen() = 0;
  virtual Result<bool> Maximised() = 0;
  virtual Result<std::optional<desktop::Screen>> CurrentScreen() = 0;
  // What the window manager's frame adds around the size that SetSize sets.
  virtual Result<desktop::Size> FrameSize() = 0;
  virtual Status SetSize(desktop::Size size) = 0;
  virtual Status Centre() = 0;
  virtual Status CentreOn(const desktop::Screen& screen) = 0;
};

// What App needs of the desktop: the real one over GTK, or a scripted one in the test host.
// Every operation may be called from any thread.
class Shell {
 public:
  virtual ~Shell() = default;
  // Quits through the quit guard; waits until the main thread has handled the request.
  virtual Status Quit() = 0;
  virtual void Emit(std::string_view name, const OrderedJson& data) = 0;
  // One path, or "" when cancelled.
  virtual Result<std::string> OpenDialog(const desktop::OpenDialogOptions& options) = 0;
  virtual Result<std::string> SaveDialog(const desktop::SaveDialogOptions& options) = 0;
  virtual Status SetClipboardText(std::string text) = 0;
  virtual Result<std::string> ClipboardText() = 0;
  virtual Status OpenURL(std::string url) = 0;
  // The one window; null while there is none.
  virtual ShellWindow* Window() = 0;
};

// The workspace service as App uses it.
class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual telemetry::Outcome Call(const Context& ctx, std::string_view method,
                                  std::string_view payload) = 0;
  // The MCP host over this service (made stopped), or null where there is none.
  virtual mcpserver::Host* Mcp() { return nullptr; }
  // Stops the MCP host, then closes the service.
  virtual void Close() = 0;
  // The export jobs of the service, for saving a finished one.
  virtual Result<database::ExportJob> ExportStatus(std::string_view id) = 0;
  virtual Status WriteExport(std::string_view id, driver::ByteWriter& out) = 0;
  virtual void RemoveExport(std::string_view id) = 0;
};

// Opens the workspace service on the data folder; its failure ends start-up.
using OpenWorkspace = std::function<Result<std::unique_ptr<Workspace>>(const std::string& dir)>;

// The workspace service on the data folder with the given secret store, or with the desktop
// keyring.
Result<std::unique_ptr<Workspace>> OpenWorkspaceWith(const std::string& dir,
                                                     std::shared_ptr<database::Vault> vault);
Result<std::unique_ptr<Workspace>> OpenDesktopWorkspace(const std::string& dir);

// The data folder: TESSARY_DATA_DIR when it is not empty, else the user's configuration folder
// (XDG_CONFIG_HOME, else ~/.config) joined with "Tessary". Not created here.
Result<std::string> StorageDir();

// The last element of a path, as a proposed file name (internal/base/files.h).
using tessary::BaseName;

// Default window sizes of the two views.
inline constexpr desktop::Size kConnectionsSize{960, 680};
inline constexpr desktop::Size kWorkspaceSize{1440, 900};

class App {
 public:
  explicit App(OpenWorkspace open_workspace);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Before the application runs: the desktop the bound methods act on. Must outlive App's use.
  void Attach(Shell* shell);

  // Service hooks: keep ctx, resolve the data folder, open the workspace service; close it again.
  Status Startup(const Context& ctx);
  void Shutdown();

  // The guards: true lets the quit or the close go on. While the page holds uncommitted edits
  // they refuse and send the page "file:action" "quit".
  bool ShouldQuit();
  bool AllowClose();
  // A menu row's action, sent to the page as "file:action".
  void MenuAction(std::string_view action);

  // Bound methods.
  Result<OrderedJson> Call(std::string method, std::string payload);
  telemetry::Response TracedCall(std::string method, std::string payload, std::string traceparent);
  void PromoteTrace(std::string trace_id);
  Result<updates::Result> CheckForUpdate();
  Status OpenUpdate();
  Status OpenURL(std::string address);
  void CloseWindow();
  void SetWorkspaceOpen(bool open);
  void SetPendingCount(int64_t count);
  Status CopyText(std::string text);
  Result<std::string> ReadClipboard();
  Result<std::string> PickFile(std::string kind);
  // {"name", "data"} of the chosen archive; null when cancelled.
  Result<OrderedJson> OpenConnectionArchive();
  Result<bool> SaveConnectionArchive(std::string data);
  Result<bool> SaveExportJob(std::string id, std::string name);
  Result<bool> SaveExport(std::string name, std::string format, std::string content);

  int64_t PendingCount() const { return pending_.load(); }

  // Where the update check looks; the build's addresses unless replaced (the browser tests point
  // it at a manifest of their own).
  struct UpdateSource {
    std::string manifest_url;
    std::string download_base;
    std::string ca_file;  // trusted roots; empty: the system's
  };
  void SetUpdateSource(UpdateSource source);

 private:
  struct WindowLayout {
    std::mutex mu;
    bool workspace = false;
    desktop::Size connections_size;
    desktop::Size workspace_size;
  };

  // The calls the shell answers itself; nullopt for every other method.
  std::optional<telemetry::Outcome> DesktopCall(std::string_view method, std::string_view payload);
  telemetry::Outcome Dispatch(const Context& ctx, std::string_view method,
                              std::string_view payload);
  // A save dialog proposing the last element of name; "" when cancelled.
  Result<std::string> ExportPath(std::string_view name);
  void FitWindow(ShellWindow& window, desktop::Size size);
  Context Ctx() const;

  OpenWorkspace open_workspace_;
  Shell* shell_ = nullptr;
  std::atomic<int64_t> pending_{0};
  WindowLayout layout_;
  std::mutex updates_mu_;
  updates::Result update_result_;
  UpdateSource update_source_;

  mutable std::mutex mu_;  // guards ctx_ and service_ across start-up and shutdown
  std::optional<Context> ctx_;
  std::shared_ptr<Workspace> service_;
};

// Binds App's methods and hooks to the page's object "App". SetPendingCount calls run in the
// order the page sent them.
void BindApp(desktop::Service& service, App& app);

}  // namespace tessary::app

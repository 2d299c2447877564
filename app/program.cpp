/*
 * Runs the desktop program by wiring an App to a native application, its menu and one window, and
 * adapts the native objects to the Shell and ShellWindow interfaces that App uses. RunProgram
 * creates the App first and attaches a NativeShell. It then binds the App service and any extra
 * services, sets the menu and creates the window. Only after that does it hand the window to the
 * shell, so Shell::Window returns null until then. LogLine writes timestamped lines to standard
 * error.
 */
#include "app/program.h"

#include <cstdio>
#include <ctime>

#include "app/app.h"
#include "app/menus.h"

namespace tessary::app {

namespace {

// Forwards each ShellWindow call to the native window it refers to, so that window must outlive
// it.
class NativeWindow final : public ShellWindow {
 public:
  explicit NativeWindow(desktop::Window& window) : window_(window) {}
  Result<desktop::Size> CurrentSize() override { return window_.CurrentSize(); }
  Result<bool> Fullscreen() override { return window_.Fullscreen(); }
  Result<bool> Maximised() override { return window_.Maximised(); }
  Result<std::optional<desktop::Screen>> CurrentScreen() override {
    return window_.CurrentScreen();
  }
  Result<desktop::Size> FrameSize() override { return window_.FrameSize(); }
  Status SetSize(desktop::Size size) override { return window_.SetSize(size); }
  Status Centre() override { return window_.Centre(); }
  Status CentreOn(const desktop::Screen& screen) override { return window_.CentreOn(screen); }

 private:
  desktop::Window& window_;
};

class NativeShell final : public Shell {
 public:
  explicit NativeShell(desktop::Application& app) : app_(app) {}
  void SetWindow(desktop::Window& window) { window_.emplace(window); }

  Status Quit() override { return app_.Quit(); }
  void Emit(std::string_view name, const OrderedJson& data) override { app_.Emit(name, data); }
  Result<std::string> OpenDialog(const desktop::OpenDialogOptions& options) override {
    return app_.OpenDialog(options);
  }
  Result<std::string> SaveDialog(const desktop::SaveDialogOptions& options) override {
    return app_.SaveDialog(options);
  }
  Status SetClipboardText(std::string text) override {
    return app_.SetClipboardText(std::move(text));
  }
  Result<std::string> ClipboardText() override { return app_.ClipboardText(); }
  Status OpenURL(std::string url) override { return app_.OpenURL(std::move(url)); }
  // This is null until SetWindow has run, which happens only after the native window is created.
  ShellWindow* Window() override { return window_ ? &*window_ : nullptr; }

 private:
  desktop::Application& app_;
  std::optional<NativeWindow> window_;
};

}  // namespace

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct instead of shared static storage.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // The precision argument limits printing to the view's size, since a string_view need not end in
  // a null.
  std::fprintf(stderr, "%s %.*s\n", stamp, int(message.size()), message.data());
  std::fflush(stderr);
}

int RunProgram(const ProgramOptions& options) {
  // app is declared before native and shell, so it is destroyed after them and guard stays valid
  // inside their callbacks.
  App app(OpenDesktopWorkspace);
  App* guard = &app;
  desktop::Application native({.name = "Tessary",
                               .description = "Database workspace",
                               .icon = options.icon,
                               .assets = options.assets,
                               .should_quit = [guard] { return guard->ShouldQuit(); }});
  NativeShell shell(native);
  app.Attach(&shell);

  desktop::Service bound("App");
  BindApp(bound, app);
  native.Bind(bound);
  for (desktop::Service* extra : options.extra_services) native.Bind(*extra);

  native.SetMenu(BuildMenu([guard](std::string action) { guard->MenuAction(action); }));
  desktop::Window& window = native.CreateWindow({.title = "Tessary",
                                                 .url = "/",
                                                 .size = kConnectionsSize,
                                                 .min_size = {360, 480},
                                                 .background = {30, 30, 30, 255},
                                                 .dark = true});
  shell.SetWindow(window);
  // The window closes only when App agrees.
  window.OnClose([guard] { return guard->AllowClose(); });

  // A failed event loop is logged and gives exit status 1.
  if (auto status = native.Run(); !status) {
    LogLine(status.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace tessary::app

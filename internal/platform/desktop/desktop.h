// A small desktop application framework over GTK 4 and WebKitGTK: one application with its menu,
// one window holding a web view that shows the embedded page, and bound service objects whose
// methods the page calls by name.
//
// Threads: the thread that calls Run is the main thread; it runs the event loop, the window, the
// menus and the dialogs. Bound methods run on worker threads. Every operation below that touches
// the desktop may be called from any thread: from a worker it is carried out on the main thread
// while the worker waits (dialogs are asynchronous, so the main thread never waits for anyone).
// Once the event loop has ended these operations fail with kShuttingDown and touch nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/platform/desktop/service.h"

namespace tessary::platform::desktop {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Colour {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 255;
};

// A monitor of the display, as the window layout needs it.
struct Screen {
  int index = -1;  // position in the display's list of monitors
  Size work_area;  // the part not taken by panels (the whole monitor where that is unknown)
};

// The custom URI scheme the page is served from; the page's origin is "tessary://app".
inline constexpr std::string_view kScheme = "tessary";

struct AppOptions {
  std::string name;         // also gives the desktop's application id
  std::string description;  // shown by the desktop's about and task switcher
  std::string icon;         // GResource path of the program's PNG icon; empty: none
  std::string assets;       // GResource path of the page folder (index.html at its root)
  // The page's Content-Security-Policy; empty: scripts, styles and connections from the app's
  // own origin only (inline styles allowed), no plugins, no framing.
  std::string content_security_policy;
  // The quit guard: asked on the main thread before a quit; false refuses it.
  std::function<bool()> should_quit;
};

struct WindowOptions {
  std::string title;
  std::string url = "/";  // start address, a path on the app's origin
  Size size;
  Size min_size;
  Colour background;
  bool show_menu = true;
  // Asks the toolkit for its dark theme variant, so that the menu bar and the window's own parts
  // read well beside a dark page.
  bool dark = false;
};

class Application;

// A row of a menu.
class MenuItem {
 public:
  // In "Mod+Key" form: CmdOrCtrl (Control on Linux), Ctrl, Shift, Alt, Super, and a key
  // ("O", "Return", ".", ","). Empty: none.
  MenuItem& SetAccelerator(std::string accelerator);
  // Runs on the main thread.
  MenuItem& OnClick(std::function<void()> fn);

  const std::string& Title() const { return title_; }
  const std::string& Accelerator() const { return accelerator_; }
  const std::function<void()>& Handler() const { return on_click_; }

 private:
  friend class Menu;
  explicit MenuItem(std::string title) : title_(std::move(title)) {}
  std::string title_;
  std::string accelerator_;
  std::function<void()> on_click_;
};

class Menu {
 public:
  Menu() = default;
  explicit Menu(std::string title) : title_(std::move(title)) {}
  Menu(Menu&&) = default;
  Menu& operator=(Menu&&) = default;

  Menu& AddSubmenu(std::string title);
  MenuItem& AddItem(std::string title);
  // The standard Edit menu (Undo, Redo, Cut, Copy, Paste, Delete, Select All). Its items act on
  // the page through the web view's editing commands, and their shortcuts are left to the
  // focused page so that the page's own editors keep them.
  void AddEditMenu();

  struct Node {
    std::unique_ptr<Menu> submenu;   // a submenu,
    std::unique_ptr<MenuItem> item;  // or a row,
    bool edit_menu = false;          // or the standard Edit menu
  };
  const std::string& Title() const { return title_; }
  const std::vector<Node>& Nodes() const { return nodes_; }

 private:
  std::string title_;
  std::vector<Node> nodes_;
};

// A GTK accelerator ("<Control><Shift>i") for the "Mod+Key" form; fails on an unknown modifier
// or key.
Result<std::string> GtkAccelerator(std::string_view accelerator);

class Window {
 public:
  // The closing hook: asked on the main thread when the window is to close; false keeps it open.
  void OnClose(std::function<bool()> allow);

  Result<Size> CurrentSize();
  Result<bool> Fullscreen();
  Result<bool> Maximised();
  // The monitor that shows the window; nullopt when it cannot be determined.
  Result<std::optional<Screen>> CurrentScreen();
  // What the window manager's frame (title bar, borders) adds to the window's size; 0 by 0 when
  // nothing frames the window or the frame is not known.
  Result<Size> FrameSize();
  Status SetSize(Size size);
  // Centres the window, its frame included, on its monitor, or on the given one.
  Status Centre();
  Status CentreOn(const Screen& screen);

 private:
  friend class Application;
  explicit Window(Application* app) : app_(app) {}
  Application* app_;
};

struct FileFilter {
  std::string name;      // display name
  std::string patterns;  // ";"-separated, as "*.db;*.sqlite"
};

struct OpenDialogOptions {
  std::string title;
  bool choose_files = true;
  bool choose_folders = false;
  bool create_folders = false;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::string title;
  bool create_folders = true;
  std::string file_name;  // proposed name
};

class Application {
 public:
  explicit Application(AppOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Before Run: the services the page may call (they must outlive the application), the
  // application menu, and the one window.
  void Bind(Service& service);
  void SetMenu(Menu menu);
  Window& CreateWindow(WindowOptions options);

  // Runs the event loop until the application quits. Start-up hooks of the bound services run in
  // order on a thread of their own while the window opens and the page loads, with a context that
  // ends when the application shuts down; the page's calls wait until they have all succeeded.
  // The first failure ends the run with its error before any call reaches a service. At the end
  // the shutdown hooks run and the workers are joined.
  Status Run();

  // Asks to quit through the quit guard, on the main thread; from a worker it waits until the
  // main thread has handled the request.
  Status Quit();

  // Runs fn on the main thread: at once when already there, else while the caller waits.
  Status RunOnMain(std::function<void()> fn);

  // Sends an event to the page: window.__tessary.emit(name, data). From any thread; does not wait.
  void Emit(std::string_view name, const OrderedJson& data);

  // File dialogs: one path, or "" when cancelled.
  Result<std::string> OpenDialog(const OpenDialogOptions& options);
  Result<std::string> SaveDialog(const SaveDialogOptions& options);

  // Fail with "clipboard unavailable" when the desktop refuses. An empty clipboard reads as "".
  Status SetClipboardText(std::string text);
  Result<std::string> ClipboardText();

  // Opens an address in the system browser; the error is that of starting it.
  Status OpenURL(std::string url);

  struct Impl;

 private:
  friend class Window;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Window> window_;
};

}  // namespace tessary::platform::desktop

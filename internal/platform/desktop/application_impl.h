// The application's shared state, private to the desktop layer: what the application, its page,
// menus, window and dialogs have in common. Main thread only unless a member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/ids.h"
#include "internal/platform/desktop/calls.h"
#include "internal/platform/desktop/desktop.h"

namespace tessary::platform::desktop {

extern const Error kClipboardUnavailable;

// The text of a GError (freed here), or the fallback when there is none.
std::string GErrorText(GError* err, std::string_view fallback);

// Strong references to GObjects that are released on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

// How many replies to the page are held, in this process: a reply leaves once it is answered, or
// released when the application shuts down.
int HeldPageReplies();

// One asynchronous main-thread operation a worker waits for (a dialog, a clipboard read).
struct AsyncOp {
  uint64_t id = 0;
  std::function<void()> release;  // frees the operation's GTK objects (main thread)
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::string> result = std::string();
};

struct Application::Impl {
  explicit Impl(AppOptions o) : options(std::move(o)) {}

  AppOptions options;
  std::vector<Service*> services;
  std::vector<Service*> started;       // by the start-up thread while it runs
  std::jthread starting;               // runs the services' start-up hooks
  std::optional<Error> start_failure;  // by the start-up thread, before start_ended
  std::atomic<bool> start_ended{false};
  bool services_ready = false;  // main thread: every service has started
  bool shut_down = false;       // main thread
  Menu menu;
  bool has_menu = false;
  std::optional<WindowOptions> window_options;
  std::function<bool()> close_guard;
  Calls calls;

  std::thread::id main_thread = std::this_thread::get_id();
  GtkApplication* gtk = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::optional<Error> startup_error;
  std::optional<Context> ctx;
  CancelFunc cancel;
  int next_action = 0;

  // Work handed to the main thread.
  std::mutex q_mu;
  std::deque<std::function<void()>> queue;
  bool q_open = false;
  guint q_source = 0;

  // The C library keeps memory that was freed in its arenas, so a workspace would idle on what
  // its busiest moment took: once no call has ended for a second, what is free is given back.
  static constexpr guint kTrimDelayMs = 1000;
  std::atomic<int64_t> last_call_end{0};  // monotonic microseconds
  std::atomic<bool> trim_pending{false};
  guint trim_source = 0;  // main thread
  void CallEnded();       // any thread
  void ArmTrim(guint delay_ms);

  // Open asynchronous operations, main thread only.
  std::map<uint64_t, std::shared_ptr<AsyncOp>> ops;
  uint64_t next_op = 1;

  // Known only to the runtime injected into the page's main frame, which sends it with every call.
  std::string frame_key = RandomHex(16);
  // The signal sources that turn SIGTERM and SIGINT into quit requests while the loop runs.
  std::vector<guint> signal_sources;

  bool OnMain() const { return std::this_thread::get_id() == main_thread; }

  // Main-thread hand-off (application.cpp). Post fails once the loop has ended.
  bool Post(std::function<void()> fn);
  static gboolean DrainQueue(gpointer data);
  static void RunJobs(std::deque<std::function<void()>>& jobs);
  // Ends the hand-off: what is queued still runs (callers are waiting for it); later posts fail.
  void CloseQueue();
  bool Running();
  Status RunOnMain(std::function<void()> fn);

  template <typename T>
  Result<T> OnMainResult(std::function<Result<T>()> fn) {
    std::optional<Result<T>> out;
    TRY(RunOnMain([&] { out.emplace(fn()); }));
    return std::move(*out);
  }

  // Starts an asynchronous operation on the main thread and waits for its completion. start
  // gets the operation; it fails at once or arranges for Complete to be called later.
  Result<std::string> Await(std::function<Status(const std::shared_ptr<AsyncOp>&)> start);
  // Main thread; the first completion wins.
  void Complete(std::shared_ptr<AsyncOp> op, Result<std::string> result);
  std::shared_ptr<AsyncOp> FindOp(uint64_t id);

  // The quit request: asks the quit guard and quits when it allows (main thread).
  void RequestQuit();

  // The page (page.cpp): the web view with the scheme, the navigation policy and the bridge.
  GtkWidget* CreateView(const WindowOptions& o);
  PendingReply* HoldReply(WebKitScriptMessageReply* reply, JSCContext* js);
  void Answer(PendingReply* p, Result<std::string> r);
  // Main thread, once no call runs any more: answers every reply still held with kShuttingDown
  // (a call that ended after the hand-off to the main thread closed could not be answered).
  void ReleaseReplies();
  void StopServing();

  // The page's replies not answered yet.
  std::mutex replies_mu;
  std::set<PendingReply*> replies;

  void BuildMenu(GMenu* into, const Menu& m);  // menus.cpp
  void FocusPage();                            // menus.cpp
  void Activate();                             // window.cpp
  void ShowWindow();                           // window.cpp
  void StartServices();
  void Startup();
  // Main thread, once the start-up hooks have run: a failure ends the run, else calls go through.
  void Started(const std::optional<Error>& failed);
  void Shutdown();
};

}  // namespace tessary::platform::desktop

// The application: its start-up and shutdown, the event loop, the quit request and the hand-off of
// work to the main thread.
#include <glib-unix.h>
#include <malloc.h>

#include <cctype>
#include <csignal>
#include <future>

#include "internal/base/timers.h"
#include "internal/platform/desktop/application_impl.h"
#include "internal/platform/desktop/renderer.h"

namespace tessary::platform::desktop {

// A sentinel error, so callers can test a failure against it with Is rather than by its message
// text.
const Error kClipboardUnavailable = Error::Sentinel("clipboard unavailable");

namespace {

// "Tessary" gives "app.tessary"; the desktop knows the program by this id.
std::string Slug(std::string_view name) {
  // Keeps only letters and digits, lowercased: "Desktop Test" gives "desktoptest" and the id
  // "app.desktoptest"; a name with neither, such as "", gives "app".
  std::string slug;
  for (char c : name) {
    // The cast matters because passing a negative char to isalnum or tolower is undefined
    // behaviour.
    if (std::isalnum(static_cast<unsigned char>(c))) slug += char(std::tolower(c));
  }
  return slug.empty() ? "app" : slug;
}

}  // namespace

std::string GErrorText(GError* err, std::string_view fallback) {
  // Takes ownership of err: a null error, or one without a message, gives the fallback, and the
  // text is copied before the error is freed.
  std::string text = err && err->message ? err->message : std::string(fallback);
  if (err) g_error_free(err);
  return text;
}

// Any thread. A burst of posts before the loop wakes adds one idle source, because q_source stays
// nonzero until DrainQueue runs, and the jobs run in posting order. False before Run opens the
// queue and after CloseQueue, and the job is then dropped.
bool Application::Impl::Post(std::function<void()> fn) {
  std::lock_guard lock(q_mu);
  if (!q_open) return false;
  queue.push_back(std::move(fn));
  if (q_source == 0) {
    q_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::DrainQueue, this, nullptr);
  }
  return true;
}

// The queue is swapped out and q_source cleared under the lock, but the jobs run without it, so a
// job may Post again (scheduling a fresh source) without deadlocking on q_mu.
gboolean Application::Impl::DrainQueue(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(self->q_mu);
    jobs.swap(self->queue);
    self->q_source = 0;
  }
  RunJobs(jobs);
  return G_SOURCE_REMOVE;
}

// A throwing job is reported and the rest still run; no exception reaches GLib's C callback.
void Application::Impl::RunJobs(std::deque<std::function<void()>>& jobs) {
  for (auto& job : jobs) {
    try {
      job();
    } catch (...) {
      ReportFault(std::current_exception(), "desktop main thread");
    }
  }
}

// Closing and taking the queue under one lock means every accepted job runs, here on the calling
// thread, and the pending idle source is removed so DrainQueue never runs afterwards.
void Application::Impl::CloseQueue() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(q_mu);
    q_open = false;
    jobs.swap(queue);
    if (q_source != 0) g_source_remove(q_source);
    q_source = 0;
  }
  RunJobs(jobs);
}

bool Application::Impl::Running() {
  std::lock_guard lock(q_mu);
  return q_open;
}

// On the main thread fn runs inline, since posting and then waiting would block the very loop that
// drains the queue.
Status Application::Impl::RunOnMain(std::function<void()> fn) {
  if (OnMain()) {
    // Before the loop starts and once it has ended the desktop is left alone.
    if (!Running()) return std::unexpected(kShuttingDown);
    fn();
    return {};
  }
  // The promise sits behind a shared_ptr because the posted std::function must be copyable and a
  // promise is move-only.
  auto promise = std::make_shared<std::promise<void>>();
  auto done = promise->get_future();
  bool posted = Post([fn = std::move(fn), promise] {
    try {
      fn();
      promise->set_value();
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!posted) return std::unexpected(kShuttingDown);
  // Rethrows fn's exception in the caller. A job still queued at CloseQueue runs then, so this
  // wait ends even during shutdown.
  done.get();
  return {};
}

Result<std::string> Application::Impl::Await(
    std::function<Status(const std::shared_ptr<AsyncOp>&)> start) {
  auto op = std::make_shared<AsyncOp>();
  // Capturing by reference works because RunOnMain returns only after this lambda has run.
  Status started = RunOnMain([&] {
    // With neither a window nor the application left, the operation completes at once with
    // kShuttingDown and the wait below returns that.
    if (!window && !gtk) {
      Complete(op, std::unexpected(kShuttingDown));
      return;
    }
    op->id = next_op++;
    ops[op->id] = op;
    if (auto s = start(op); !s) Complete(op, std::unexpected(s.error()));
  });
  if (!started) return std::unexpected(started.error());
  // The predicate covers a Complete that finished before this wait began (done already true) and
  // spurious wake-ups.
  std::unique_lock lock(op->mu);
  op->cv.wait(lock, [&] { return op->done; });
  return std::move(op->result);
}

// The op leaves ops and release is exchanged for null before the done check, so a second
// completion only returns; the first result is the one Await sees.
void Application::Impl::Complete(std::shared_ptr<AsyncOp> op, Result<std::string> result) {
  ops.erase(op->id);
  if (auto release = std::exchange(op->release, nullptr)) release();
  std::lock_guard lock(op->mu);
  if (op->done) return;
  op->done = true;
  op->result = std::move(result);
  op->cv.notify_all();
}

// Null once the operation has completed; ids come from the ever-growing next_op and are not
// reused.
std::shared_ptr<AsyncOp> Application::Impl::FindOp(uint64_t id) {
  auto it = ops.find(id);
  return it == ops.end() ? nullptr : it->second;
}

// The icon is a resource path: "/tessary/icons/app.png" adds the folder "/tessary/icons" and names
// the icon "app"; a name without a slash uses the folder "/".
void Application::Impl::Startup() {
  if (!options.icon.empty()) {
    std::string icon = options.icon;
    auto slash = icon.rfind('/');
    std::string folder = slash == std::string::npos ? "/" : icon.substr(0, slash);
    std::string name = slash == std::string::npos ? icon : icon.substr(slash + 1);
    if (name.ends_with(".png")) name.resize(name.size() - 4);
    if (GdkDisplay* display = gdk_display_get_default()) {
      gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(display), folder.c_str());
      gtk_window_set_default_icon_name(name.c_str());
    }
  }
  // The application keeps its own reference to the menubar model, so the local one is dropped.
  if (has_menu) {
    GMenu* bar = g_menu_new();
    BuildMenu(bar, menu);
    gtk_application_set_menubar(gtk, G_MENU_MODEL(bar));
    g_object_unref(bar);
  }
}

// Services start in Bind order and stop at the first failure; only those that started enter
// started, so with First succeeding and Second failing only First is shut down.
void Application::Impl::StartServices() {
  auto [c, cancel_fn] = Context::Background().WithCancel();
  ctx = c;
  cancel = cancel_fn;
  // The services start while the toolkit starts and the page loads; the page's calls wait until
  // every service has started.
  calls.Hold();
  starting = std::jthread([this] {
    std::optional<Error> failed;
    for (Service* s : services) {
      Status st = Status{};
      try {
        st = s->Startup(*ctx);
      } catch (...) {
        ReportFault(std::current_exception(), s->Name() + " start-up");
        st = Fail(Errorf("{} could not start", s->Name()));
      }
      if (!st) {
        failed = st.error();
        break;
      }
      started.push_back(s);
    }
    // Written before the release store, so a reader that sees start_ended true through an acquire
    // load also sees this failure.
    start_failure = failed;
    start_ended.store(true, std::memory_order_release);
    // Refused once the loop has ended; Shutdown then takes start_failure after joining this
    // thread.
    Post([this, failed] { Started(failed); });
  });
}

void Application::Impl::Started(const std::optional<Error>& failed) {
  if (services_ready || startup_error) return;  // seen already, when the window was made
  // A failure quits the loop without ShowWindow, so the window is made but never shown; success
  // first releases the held calls, then shows the window.
  if (failed) {
    startup_error = *failed;
    if (gtk) g_application_quit(G_APPLICATION(gtk));
    return;
  }
  services_ready = true;
  calls.Release();
  ShowWindow();
}

void Application::Impl::Shutdown() {
  // Runs from the "shutdown" signal and again after g_application_run returns; only the first does
  // the work.
  if (std::exchange(shut_down, true)) return;
  // Closed first so that worker RunOnMain calls fail with kShuttingDown instead of waiting on a
  // loop that is ending.
  CloseQueue();
  if (trim_source != 0) g_source_remove(std::exchange(trim_source, 0));
  while (!ops.empty()) Complete(ops.begin()->second, std::unexpected(kShuttingDown));
  // Cancelled before the join so a start-up hook watching the context can return, and calls see
  // their context end.
  cancel();
  if (starting.joinable()) starting.join();  // started is the start-up thread's until then
  // A start-up that failed after the loop was asked to end still fails the run.
  if (start_failure && !startup_error) startup_error = start_failure;
  // Reverse start order: a service stops before those it started after.
  for (auto it = started.rbegin(); it != started.rend(); ++it) {
    try {
      (*it)->Shutdown();
    } catch (...) {
      ReportFault(std::current_exception(), (*it)->Name() + " shutdown");
    }
  }
  started.clear();
  // Calls close before the replies are released, since ReleaseReplies needs no call to be running
  // any more.
  calls.Close();
  ReleaseReplies();
  if (window) gtk_window_destroy(window);
  StopServing();
}

void Application::Impl::RequestQuit() {
  if (!gtk) return;
  bool allow = true;
  try {
    // A throwing guard is reported and the quit goes ahead, because allow stays true.
    allow = !options.should_quit || options.should_quit();
  } catch (...) {
    ReportFault(std::current_exception(), "quit guard");
  }
  if (allow) g_application_quit(G_APPLICATION(gtk));
}

void Application::Impl::CallEnded() {
  last_call_end.store(g_get_monotonic_time());
  // Only the first call end after a trim posts ArmTrim; trim_pending stays set until the timer
  // trims, so a burst of calls arms one timer.
  if (!trim_pending.exchange(true)) Post([this] { ArmTrim(kTrimDelayMs); });
}

void Application::Impl::ArmTrim(guint delay_ms) {
  trim_source = g_timeout_add(
      delay_ms,
      +[](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        impl->trim_source = 0;
        // Microseconds to milliseconds: a call that ended 300 ms before the timer fired gives 300,
        // and the timer is re-armed for the remaining 700 ms.
        int64_t quiet_ms = (g_get_monotonic_time() - impl->last_call_end.load()) / 1000;
        if (quiet_ms < int64_t(kTrimDelayMs)) {
          impl->ArmTrim(guint(kTrimDelayMs - quiet_ms));  // a call ended meanwhile
        } else {
          impl->trim_pending = false;
          malloc_trim(0);
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

Application::Application(AppOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))), window_(new Window(this)) {
  Impl* impl = impl_.get();
  // The hook captures the raw Impl, which impl_ owns for the Application's lifetime.
  impl->calls.OnCallEnd([impl] { impl->CallEnded(); });
}

Application::~Application() {
  // Drops the reference that gtk_application_new returned.
  if (impl_->gtk) g_object_unref(impl_->gtk);
}

void Application::Bind(Service& service) {
  // Bind order is start-up order; the service is also made callable from the page.
  impl_->services.push_back(&service);
  impl_->calls.Add(service);
}

void Application::SetMenu(Menu menu) {
  impl_->menu = std::move(menu);
  impl_->has_menu = true;
}

Window& Application::CreateWindow(WindowOptions options) {
  impl_->window_options = std::move(options);
  return *window_;
}

Status Application::Run() {
  Impl* impl = impl_.get();
  // An Application runs at most once: gtk is set on the first run and never cleared.
  if (impl->gtk) return Fail("the application has already run");
  impl->main_thread = std::this_thread::get_id();
  PrepareRenderer();  // before the toolkit reads its variables
  std::string slug = Slug(impl->options.name);
  std::string id = "app." + slug;
  // Process-wide, so a later Application in the same process keeps the first name; a program name
  // already set is kept too.
  static std::once_flag named;  // the process has one name, whatever runs in it
  std::call_once(named, [&] {
    if (!g_get_prgname()) g_set_prgname(slug.c_str());
    g_set_application_name(impl->options.name.c_str());
  });
  // NON_UNIQUE makes each launch run its own instance instead of handing off to one already
  // running.
  impl->gtk = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
  if (!impl->options.description.empty()) {
    g_application_set_option_context_summary(G_APPLICATION(impl->gtk),
                                             impl->options.description.c_str());
  }
  g_signal_connect(impl->gtk, "startup",
                   G_CALLBACK(+[](GApplication*, gpointer d) { static_cast<Impl*>(d)->Startup(); }),
                   impl);
  g_signal_connect(
      impl->gtk, "activate",
      G_CALLBACK(+[](GApplication*, gpointer d) { static_cast<Impl*>(d)->Activate(); }), impl);
  g_signal_connect(
      impl->gtk, "shutdown",
      G_CALLBACK(+[](GApplication*, gpointer d) { static_cast<Impl*>(d)->Shutdown(); }), impl);
  {
    std::lock_guard lock(impl->q_mu);
    // Opened before StartServices so the start-up thread's Post of Started is accepted.
    impl->q_open = true;
  }
  // A termination request (as at logout or shutdown) and an interrupt end the program without
  // asking the quit guard: nobody may be there to answer the page's question. The loop ends as
  // after any quit, so that the services close normally.
  for (int signal : {SIGTERM, SIGINT}) {
    impl->signal_sources.push_back(g_unix_signal_add(
        signal,
        +[](gpointer d) -> gboolean {
          auto* impl = static_cast<Impl*>(d);
          if (impl->gtk) g_application_quit(G_APPLICATION(impl->gtk));
          // G_SOURCE_CONTINUE keeps the handler, so a repeated signal quits again rather than
          // falling back to the default action.
          return G_SOURCE_CONTINUE;
        },
        impl));
  }
  impl->StartServices();
  // Blocks until the loop ends; the queued Started runs once the loop drains the queue.
  int status = g_application_run(G_APPLICATION(impl->gtk), 0, nullptr);
  // A run that never started the toolkit still ends the services it started.
  impl->Shutdown();
  // Removing the sources gives SIGTERM and SIGINT back their default handling.
  for (guint source : std::exchange(impl->signal_sources, {})) g_source_remove(source);
  // A start-up failure takes precedence over the loop's exit status.
  if (impl->startup_error) return std::unexpected(*impl->startup_error);
  if (status != 0) return Fail(Errorf("the event loop ended with status {}", status));
  return {};
}

Status Application::Quit() {
  Impl* impl = impl_.get();
  // From a worker this waits until the guard has answered; once the loop has ended it fails with
  // kShuttingDown.
  return impl->RunOnMain([impl] { impl->RequestQuit(); });
}

Status Application::RunOnMain(std::function<void()> fn) { return impl_->RunOnMain(std::move(fn)); }

void Application::Emit(std::string_view name, const OrderedJson& data) {
  // The name is JSON-encoded so quotes in it cannot break the script, and the guard skips a page
  // whose runtime is not there yet.
  std::string script = "window.__tessary&&window.__tessary.emit(" +
                       WriteJson(OrderedJson(std::string(name))) + "," + WriteJson(data) + ");";
  Impl* impl = impl_.get();
  auto send = [impl, script = std::move(script)] {
    if (!impl->view) return;
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  };
  if (impl->OnMain()) {
    send();
  } else {
    // Off the main thread the event is posted; once the queue has closed the post fails and the
    // event is dropped.
    impl->Post(std::move(send));
  }
}

}  // namespace tessary::platform::desktop

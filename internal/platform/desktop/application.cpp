#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/timers.h"
#include "internal/platform/desktop/assets.h"
#include "internal/platform/desktop/calls.h"
#include "internal/platform/desktop/desktop.h"
#include "internal/platform/desktop/x11.h"

namespace tessary::platform::desktop {

namespace {

const Error kClipboardUnavailable = Error::Sentinel("clipboard unavailable");

#ifdef NDEBUG
constexpr bool kDeveloperBuild = false;
#else
constexpr bool kDeveloperBuild = true;
#endif

// "Tessary" gives "app.tessary"; the desktop knows the program by this id.
std::string Slug(std::string_view name) {
  std::string slug;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) slug += char(std::tolower(c));
  }
  return slug.empty() ? "app" : slug;
}

std::string GErrorText(GError* err, std::string_view fallback) {
  std::string text = err && err->message ? err->message : std::string(fallback);
  if (err) g_error_free(err);
  return text;
}

// Strong references to GObjects that are released on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

// The edit menu's rows: title, shown accelerator, editing command.
struct EditRow {
  const char* title;
  const char* accel;
  const char* command;
};
constexpr EditRow kEditRows[] = {
    {"Undo", "<Control>z", WEBKIT_EDITING_COMMAND_UNDO},
    {"Redo", "<Control><Shift>z", WEBKIT_EDITING_COMMAND_REDO},
    {"Cut", "<Control>x", WEBKIT_EDITING_COMMAND_CUT},
    {"Copy", "<Control>c", WEBKIT_EDITING_COMMAND_COPY},
    {"Paste", "<Control>v", WEBKIT_EDITING_COMMAND_PASTE},
    {"Delete", "", "Delete"},
    {"Select All", "<Control>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

}  // namespace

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
  std::vector<Service*> started;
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

  // Open asynchronous operations, main thread only.
  std::map<uint64_t, std::shared_ptr<AsyncOp>> ops;
  uint64_t next_op = 1;

  bool OnMain() const { return std::this_thread::get_id() == main_thread; }

  bool Post(std::function<void()> fn) {
    std::lock_guard lock(q_mu);
    if (!q_open) return false;
    queue.push_back(std::move(fn));
    if (q_source == 0) {
      q_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::DrainQueue, this, nullptr);
    }
    return true;
  }

  static gboolean DrainQueue(gpointer data) {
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

  static void RunJobs(std::deque<std::function<void()>>& jobs) {
    for (auto& job : jobs) {
      try {
        job();
      } catch (...) {
        ReportFault(std::current_exception(), "desktop main thread");
      }
    }
  }

  // Ends the hand-off: what is queued still runs (callers are waiting for it); later posts fail.
  void CloseQueue() {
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

  bool Running() {
    std::lock_guard lock(q_mu);
    return q_open;
  }

  Status RunOnMain(std::function<void()> fn) {
    if (OnMain()) {
      // Before the loop starts and once it has ended the desktop is left alone.
      if (!Running()) return std::unexpected(kShuttingDown);
      fn();
      return {};
    }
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
    done.get();
    return {};
  }

  template <typename T>
  Result<T> OnMainResult(std::function<Result<T>()> fn) {
    std::optional<Result<T>> out;
    TRY(RunOnMain([&] { out.emplace(fn()); }));
    return std::move(*out);
  }

  // Starts an asynchronous operation on the main thread and waits for its completion. start
  // gets the operation; it fails at once or arranges for Complete to be called later.
  Result<std::string> Await(std::function<Status(const std::shared_ptr<AsyncOp>&)> start) {
    auto op = std::make_shared<AsyncOp>();
    Status started = RunOnMain([&] {
      if (!window && !gtk) {
        Complete(op, std::unexpected(kShuttingDown));
        return;
      }
      op->id = next_op++;
      ops[op->id] = op;
      if (auto s = start(op); !s) Complete(op, std::unexpected(s.error()));
    });
    if (!started) return std::unexpected(started.error());
    std::unique_lock lock(op->mu);
    op->cv.wait(lock, [&] { return op->done; });
    return std::move(op->result);
  }

  // Main thread; the first completion wins.
  void Complete(std::shared_ptr<AsyncOp> op, Result<std::string> result) {
    ops.erase(op->id);
    if (auto release = std::exchange(op->release, nullptr)) release();
    std::lock_guard lock(op->mu);
    if (op->done) return;
    op->done = true;
    op->result = std::move(result);
    op->cv.notify_all();
  }

  std::shared_ptr<AsyncOp> FindOp(uint64_t id) {
    auto it = ops.find(id);
    return it == ops.end() ? nullptr : it->second;
  }

  void Answer(PendingReply* p, Result<std::string> r) {
    auto answer = [p, r = std::move(r)] {
      if (r) {
        // The page reads the JSON text itself, keeping number text that a double cannot hold.
        JSCValue* v = jsc_value_new_string(p->js, r->c_str());
        webkit_script_message_reply_return_value(p->reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(p->reply, r.error().Message().c_str());
      }
      webkit_script_message_reply_unref(p->reply);
      g_object_unref(p->js);
      delete p;
    };
    if (OnMain()) {
      answer();
    } else {
      // After the loop has ended the reply is left alone: its objects belong to the main thread.
      Post(std::move(answer));
    }
  }

  void BuildMenu(GMenu* into, const Menu& m);
  void Activate();
  void Startup();
  void Shutdown();
};

namespace {

Application::Impl* g_serving = nullptr;  // the application whose page the scheme serves

void ServeAsset(WebKitURISchemeRequest* request, gpointer) {
  Application::Impl* impl = g_serving;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> resource;
  if (impl && uri && IsAppAddress(uri)) {
    resource = AssetResource(impl->options.assets, webkit_uri_scheme_request_get_path(request));
  }
  GBytes* bytes = nullptr;
  if (resource) {
    bytes = g_resources_lookup_data(resource->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  int status = bytes ? 200 : 404;
  if (!bytes) bytes = g_bytes_new_static("not found", 9);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  std::string type = status == 200 ? ContentType(*resource) : "text/plain; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string& csp = impl ? impl->options.content_security_policy : std::string();
  soup_message_headers_append(
      headers, "Content-Security-Policy",
      csp.empty() ? std::string(kDefaultContentSecurityPolicy).c_str() : csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The scheme is registered once per process on the shared web context.
void RegisterScheme() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string scheme(kScheme);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), ServeAsset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && IsAppAddress(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  const char* page = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
  if (!page || !IsAppAddress(page)) {
    webkit_script_message_reply_return_error_message(reply, "calls are taken from the app only");
    return TRUE;
  }
  char* json = jsc_value_to_json(value, 0);
  if (!json) {
    jsc_context_clear_exception(jsc_value_get_context(value));
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  std::string message(json);
  g_free(json);
  impl->calls.Dispatch(
      message, [impl, pending](Result<std::string> r) { impl->Answer(pending, std::move(r)); });
  return TRUE;
}

gboolean OnCloseRequest(GtkWindow*, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  bool allow = true;
  try {
    allow = !impl->close_guard || impl->close_guard();
  } catch (...) {
    ReportFault(std::current_exception(), "window closing hook");
  }
  return allow ? FALSE : TRUE;
}

void OnWindowDestroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
}

struct ActionHandler {
  std::function<void()> fn;
};

void OnAction(GSimpleAction*, GVariant*, gpointer data) {
  try {
    static_cast<ActionHandler*>(data)->fn();
  } catch (...) {
    ReportFault(std::current_exception(), "menu action");
  }
}

void AddAction(GtkApplication* gtk, const std::string& name, std::function<void()> fn) {
  GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
  g_signal_connect_data(
      action, "activate", G_CALLBACK(OnAction), new ActionHandler{std::move(fn)},
      [](gpointer data, GClosure*) { delete static_cast<ActionHandler*>(data); }, GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(gtk), G_ACTION(action));
  g_object_unref(action);
}

}  // namespace

void Application::Impl::BuildMenu(GMenu* into, const Menu& m) {
  for (const auto& node : m.Nodes()) {
    if (node.submenu) {
      GMenu* sub = g_menu_new();
      BuildMenu(sub, *node.submenu);
      g_menu_append_submenu(into, node.submenu->Title().c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
    } else if (node.item) {
      std::string name = "menu-" + std::to_string(next_action++);
      MenuItem* item = node.item.get();
      AddAction(gtk, name, [item] {
        if (item->Handler()) item->Handler()();
      });
      std::string detailed = "app." + name;
      g_menu_append(into, item->Title().c_str(), detailed.c_str());
      if (!item->Accelerator().empty()) {
        // Checked when the row was given its accelerator.
        std::string accel = GtkAccelerator(item->Accelerator()).value_or("");
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(gtk, detailed.c_str(), accels);
      }
    } else if (node.edit_menu) {
      GMenu* edit = g_menu_new();
      for (const auto& row : kEditRows) {
        std::string name = std::string("edit-") + std::to_string(next_action++);
        std::string command = row.command;
        AddAction(gtk, name, [this, command] {
          if (view) webkit_web_view_execute_editing_command(view, command.c_str());
        });
        std::string detailed = "app." + name;
        GMenuItem* mi = g_menu_item_new(row.title, detailed.c_str());
        // Shown only: the key itself goes to the focused page, which has its own editors.
        if (*row.accel) g_menu_item_set_attribute(mi, "accel", "s", row.accel);
        g_menu_append_item(edit, mi);
        g_object_unref(mi);
      }
      g_menu_append_submenu(into, "Edit", G_MENU_MODEL(edit));
      g_object_unref(edit);
    }
  }
}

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
  if (has_menu) {
    GMenu* bar = g_menu_new();
    BuildMenu(bar, menu);
    gtk_application_set_menubar(gtk, G_MENU_MODEL(bar));
    g_object_unref(bar);
  }
  auto [c, cancel_fn] = Context::Background().WithCancel();
  ctx = c;
  cancel = cancel_fn;
  for (Service* s : services) {
    Status st = Status{};
    try {
      st = s->Startup(*ctx);
    } catch (...) {
      ReportFault(std::current_exception(), s->Name() + " start-up");
      st = Fail(Errorf("{} could not start", s->Name()));
    }
    if (!st) {
      startup_error = st.error();
      g_application_quit(G_APPLICATION(gtk));
      return;
    }
    started.push_back(s);
  }
}

void Application::Impl::Activate() {
  if (startup_error || window || !window_options) return;
  const WindowOptions& o = *window_options;
  RegisterScheme();
  g_serving = this;

  GtkWidget* win = gtk_application_window_new(gtk);
  window = GTK_WINDOW(win);
  gtk_window_set_title(window, o.title.c_str());
  gtk_window_set_default_size(window, o.size.width, o.size.height);
  gtk_widget_set_size_request(win, o.min_size.width, o.min_size.height);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), o.show_menu);

  GdkRGBA bg{o.background.red / 255.0f, o.background.green / 255.0f, o.background.blue / 255.0f,
             o.background.alpha / 255.0f};
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = fmt::format("window.tessary-main {{ background-color: rgba({},{},{},{}); }}",
                                 o.background.red, o.background.green, o.background.blue,
                                 o.background.alpha / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1);
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(win), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_widget_add_css_class(win, "tessary-main");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string runtime = PageRuntimeScript();
  WebKitUserScript* script =
      webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::tessary",
                   G_CALLBACK(OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tessary",
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, kDeveloperBuild);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, kDeveloperBuild);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  GtkWidget* web = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                           "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  view = WEBKIT_WEB_VIEW(web);
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(web, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  gtk_window_set_child(window, web);

  g_signal_connect(win, "close-request", G_CALLBACK(OnCloseRequest), this);
  g_signal_connect(win, "destroy", G_CALLBACK(OnWindowDestroy), this);

  webkit_web_view_load_uri(view, AppAddress(o.url).c_str());
  gtk_window_present(window);
  gtk_widget_grab_focus(web);
}

void Application::Impl::Shutdown() {
  CloseQueue();
  while (!ops.empty()) Complete(ops.begin()->second, std::unexpected(kShuttingDown));
  cancel();
  for (auto it = started.rbegin(); it != started.rend(); ++it) {
    try {
      (*it)->Shutdown();
    } catch (...) {
      ReportFault(std::current_exception(), (*it)->Name() + " shutdown");
    }
  }
  started.clear();
  calls.Close();
  if (window) gtk_window_destroy(window);
  if (g_serving == this) g_serving = nullptr;
}

// ---- Menu ----

MenuItem& MenuItem::SetAccelerator(std::string accelerator) {
  accelerator_ = std::move(accelerator);
  return *this;
}

MenuItem& MenuItem::OnClick(std::function<void()> fn) {
  on_click_ = std::move(fn);
  return *this;
}

Menu& Menu::AddSubmenu(std::string title) {
  nodes_.push_back(Node{.submenu = std::make_unique<Menu>(std::move(title))});
  return *nodes_.back().submenu;
}

MenuItem& Menu::AddItem(std::string title) {
  nodes_.push_back(Node{.item = std::unique_ptr<MenuItem>(new MenuItem(std::move(title)))});
  return *nodes_.back().item;
}

void Menu::AddEditMenu() { nodes_.push_back(Node{.edit_menu = true}); }

Result<std::string> GtkAccelerator(std::string_view accelerator) {
  if (accelerator.empty()) return Fail("empty accelerator");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= accelerator.size()) {
    std::size_t plus = accelerator.find('+', start);
    // A "+" right after a separator is the key itself ("Ctrl++").
    if (plus == start && plus + 1 == accelerator.size()) plus = std::string_view::npos;
    if (plus == std::string_view::npos) plus = accelerator.size();
    parts.emplace_back(accelerator.substr(start, plus - start));
    start = plus + 1;
  }
  std::string key = parts.back();
  parts.pop_back();
  std::string out;
  for (std::string mod : parts) {
    for (auto& c : mod) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "ctrl" || mod == "control") {
      out += "<Control>";
    } else if (mod == "shift") {
      out += "<Shift>";
    } else if (mod == "alt" || mod == "option") {
      out += "<Alt>";
    } else if (mod == "super" || mod == "cmd" || mod == "command" || mod == "meta") {
      out += "<Super>";
    } else {
      return Fail(Errorf("unknown modifier \"{}\" in accelerator \"{}\"", mod, accelerator));
    }
  }
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"enter", "Return"},        {"return", "Return"}, {"esc", "Escape"},
      {"escape", "Escape"},       {"space", "space"},   {"tab", "Tab"},
      {"backspace", "BackSpace"}, {"delete", "Delete"}, {"up", "Up"},
      {"down", "Down"},           {"left", "Left"},     {"right", "Right"},
      {"home", "Home"},           {"end", "End"},       {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},  {"plus", "plus"},     {"insert", "Insert"},
  };
  std::string name;
  if (key.size() == 1) {
    unsigned char c = key[0];
    guint keyval = gdk_unicode_to_keyval(std::tolower(c));
    const char* n = gdk_keyval_name(keyval);
    if (n) name = n;
  } else {
    std::string lower = key;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = kNames.find(lower); it != kNames.end()) {
      name = it->second;
    } else if (gdk_keyval_from_name(key.c_str()) != GDK_KEY_VoidSymbol) {
      name = key;
    }
  }
  out += name;
  guint keyval = 0;
  GdkModifierType mods{};
  if (name.empty() || !gtk_accelerator_parse(out.c_str(), &keyval, &mods) || keyval == 0) {
    return Fail(Errorf("unknown key \"{}\" in accelerator \"{}\"", key, accelerator));
  }
  return out;
}

// ---- Window ----

void Window::OnClose(std::function<bool()> allow) { app_->impl_->close_guard = std::move(allow); }

namespace {
Error NoWindow() { return Error("the window is not open"); }
}  // namespace

Result<Size> Window::CurrentSize() {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<Size>([impl]() -> Result<Size> {
    if (!impl->window) return Fail(NoWindow());
    GtkWidget* w = GTK_WIDGET(impl->window);
    Size s{gtk_widget_get_width(w), gtk_widget_get_height(w)};
    if (s.width <= 0 || s.height <= 0)
      gtk_window_get_default_size(impl->window, &s.width, &s.height);
    return s;
  });
}

Result<bool> Window::Fullscreen() {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<bool>([impl]() -> Result<bool> {
    if (!impl->window) return Fail(NoWindow());
    return bool(gtk_window_is_fullscreen(impl->window));
  });
}

Result<bool> Window::Maximised() {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<bool>([impl]() -> Result<bool> {
    if (!impl->window) return Fail(NoWindow());
    return bool(gtk_window_is_maximized(impl->window));
  });
}

namespace {

GdkMonitor* MonitorAt(GdkDisplay* display, int index) {
  GListModel* monitors = gdk_display_get_monitors(display);
  if (index < 0 || guint(index) >= g_list_model_get_n_items(monitors)) return nullptr;
  auto* m = GDK_MONITOR(g_list_model_get_item(monitors, guint(index)));
  g_object_unref(m);  // the list keeps it
  return m;
}

GdkRectangle WorkArea(GdkMonitor* monitor) {
  GdkRectangle area{};
  if (!X11WorkArea(monitor, &area)) gdk_monitor_get_geometry(monitor, &area);
  return area;
}

// Moves the window so that its current size sits in the middle of the monitor's work area.
// Only X11 lets a program place its window; elsewhere the compositor does.
void CentreWindow(GtkWindow* window, GdkMonitor* monitor) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!surface || !monitor) return;
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  if (width <= 0 || height <= 0) {
    width = gtk_widget_get_width(GTK_WIDGET(window));
    height = gtk_widget_get_height(GTK_WIDGET(window));
  }
  GdkRectangle area = WorkArea(monitor);
  int x = area.x + std::max(0, (area.width - width) / 2);
  int y = area.y + std::max(0, (area.height - height) / 2);
  X11Move(surface, x, y);
}

GdkMonitor* WindowMonitor(GtkWindow* window, int* index) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!surface) return nullptr;
  GdkDisplay* display = gdk_surface_get_display(surface);
  GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
  if (!monitor) return nullptr;
  GListModel* monitors = gdk_display_get_monitors(display);
  for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
    auto* m = GDK_MONITOR(g_list_model_get_item(monitors, i));
    g_object_unref(m);
    if (m == monitor) {
      if (index) *index = int(i);
      return monitor;
    }
  }
  return nullptr;
}

}  // namespace

Result<std::optional<Screen>> Window::CurrentScreen() {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<std::optional<Screen>>([impl]() -> Result<std::optional<Screen>> {
    if (!impl->window) return Fail(NoWindow());
    int index = -1;
    GdkMonitor* monitor = WindowMonitor(impl->window, &index);
    if (!monitor) return std::optional<Screen>();
    GdkRectangle area = WorkArea(monitor);
    return std::optional<Screen>(Screen{index, Size{area.width, area.height}});
  });
}

Status Window::SetSize(Size size) {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<void>([impl, size]() -> Status {
    if (!impl->window) return Fail(NoWindow());
    gtk_window_set_default_size(impl->window, size.width, size.height);
    return {};
  });
}

Status Window::Centre() {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<void>([impl]() -> Status {
    if (!impl->window) return Fail(NoWindow());
    GdkMonitor* monitor = WindowMonitor(impl->window, nullptr);
    if (!monitor) monitor = MonitorAt(gtk_widget_get_display(GTK_WIDGET(impl->window)), 0);
    CentreWindow(impl->window, monitor);
    return {};
  });
}

Status Window::CentreOn(const Screen& screen) {
  auto* impl = app_->impl_.get();
  return impl->OnMainResult<void>([impl, screen]() -> Status {
    if (!impl->window) return Fail(NoWindow());
    CentreWindow(impl->window,
                 MonitorAt(gtk_widget_get_display(GTK_WIDGET(impl->window)), screen.index));
    return {};
  });
}

// ---- Application ----

Application::Application(AppOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))), window_(new Window(this)) {}

Application::~Application() {
  if (impl_->gtk) g_object_unref(impl_->gtk);
}

void Application::Bind(Service& service) {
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
  if (impl->gtk) return Fail("the application has already run");
  impl->main_thread = std::this_thread::get_id();
  std::string slug = Slug(impl->options.name);
  std::string id = "app." + slug;
  static std::once_flag named;  // the process has one name, whatever runs in it
  std::call_once(named, [&] {
    if (!g_get_prgname()) g_set_prgname(slug.c_str());
    g_set_application_name(impl->options.name.c_str());
  });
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
    impl->q_open = true;
  }
  int status = g_application_run(G_APPLICATION(impl->gtk), 0, nullptr);
  if (impl->startup_error) return std::unexpected(*impl->startup_error);
  if (status != 0) return Fail(Errorf("the event loop ended with status {}", status));
  return {};
}

Status Application::Quit() {
  Impl* impl = impl_.get();
  return impl->RunOnMain([impl] {
    if (!impl->gtk) return;
    bool allow = true;
    try {
      allow = !impl->options.should_quit || impl->options.should_quit();
    } catch (...) {
      ReportFault(std::current_exception(), "quit guard");
    }
    if (allow) g_application_quit(G_APPLICATION(impl->gtk));
  });
}

Status Application::RunOnMain(std::function<void()> fn) { return impl_->RunOnMain(std::move(fn)); }

void Application::Emit(std::string_view name, const OrderedJson& data) {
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
    impl->Post(std::move(send));
  }
}

namespace {

struct DialogCall {
  Application::Impl* impl;
  uint64_t op;
};

void OnDialogResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  auto op = call->impl->FindOp(call->op);
  if (!op) return;
  Result<std::string> result = std::string();
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* path = file ? g_file_get_path(file) : nullptr;
    if (path) {
      result = std::string(path);
    } else {
      result = Fail("the chosen file is not on this computer");
    }
    g_free(path);
    if (file) g_object_unref(file);
  }
  call->impl->Complete(op, std::move(result));
}

Status ShowDialog(Application::Impl* impl, const std::shared_ptr<AsyncOp>& op,
                  GtkFileChooserNative* dialog) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* call = new DialogCall{impl, op->id};
  gulong handler = g_signal_connect_data(
      dialog, "response", G_CALLBACK(OnDialogResponse), call,
      [](gpointer d, GClosure*) { delete static_cast<DialogCall*>(d); }, GConnectFlags(0));
  op->release = [dialog, handler] {
    g_signal_handler_disconnect(dialog, handler);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
  };
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return {};
}

}  // namespace

Result<std::string> Application::OpenDialog(const OpenDialogOptions& o) {
  Impl* impl = impl_.get();
  return impl->Await([impl, &o](const std::shared_ptr<AsyncOp>& op) -> Status {
    GtkFileChooserAction action = o.choose_folders && !o.choose_files
                                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        o.title.empty() ? nullptr : o.title.c_str(), impl->window, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, o.create_folders);
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      std::size_t start = 0;
      while (start <= f.patterns.size()) {
        std::size_t end = f.patterns.find(';', start);
        if (end == std::string::npos) end = f.patterns.size();
        std::string pattern = f.patterns.substr(start, end - start);
        if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
        start = end + 1;
      }
      gtk_file_chooser_add_filter(chooser, filter);
      g_object_unref(filter);
    }
    return ShowDialog(impl, op, dialog);
  });
}

Result<std::string> Application::SaveDialog(const SaveDialogOptions& o) {
  Impl* impl = impl_.get();
  return impl->Await([impl, &o](const std::shared_ptr<AsyncOp>& op) -> Status {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), impl->window,
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, o.create_folders);
    if (!o.file_name.empty()) gtk_file_chooser_set_current_name(chooser, o.file_name.c_str());
    return ShowDialog(impl, op, dialog);
  });
}

Status Application::SetClipboardText(std::string text) {
  return impl_->OnMainResult<void>([&]() -> Status {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(kClipboardUnavailable);
    gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
    return {};
  });
}

namespace {

struct GioCall {
  Application::Impl* impl;
  uint64_t op;
};

void OnClipboardText(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<GioCall> call(static_cast<GioCall*>(data));
  GError* err = nullptr;
  char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), res, &err);
  auto op = call->impl->FindOp(call->op);
  Result<std::string> result = std::string();
  if (text) {
    result = std::string(text);
  } else {
    result = std::unexpected(kClipboardUnavailable);
  }
  g_free(text);
  if (err) g_error_free(err);
  if (op) call->impl->Complete(op, std::move(result));
}

void OnLaunched(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<GioCall> call(static_cast<GioCall*>(data));
  GError* err = nullptr;
  Result<std::string> result = std::string();
  if (!g_app_info_launch_default_for_uri_finish(res, &err)) {
    result = Fail(GErrorText(err, "the browser could not be started"));
  }
  if (auto op = call->impl->FindOp(call->op)) call->impl->Complete(op, std::move(result));
}

}  // namespace

Result<std::string> Application::ClipboardText() {
  Impl* impl = impl_.get();
  return impl->Await([impl](const std::shared_ptr<AsyncOp>& op) -> Status {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(kClipboardUnavailable);
    GdkClipboard* clipboard = gdk_display_get_clipboard(display);
    // Nothing on the clipboard reads as text: an empty clipboard, not a failure.
    GdkContentFormats* formats = gdk_content_formats_union_deserialize_gtypes(
        gdk_content_formats_ref(gdk_clipboard_get_formats(clipboard)));
    bool text = gdk_content_formats_contain_gtype(formats, G_TYPE_STRING);
    gdk_content_formats_unref(formats);
    if (!text) {
      impl->Complete(op, std::string());
      return {};
    }
    GCancellable* cancellable = g_cancellable_new();
    op->release = [cancellable] {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    };
    gdk_clipboard_read_text_async(clipboard, cancellable, OnClipboardText,
                                  new GioCall{impl, op->id});
    return {};
  });
}

Status Application::OpenURL(std::string url) {
  Impl* impl = impl_.get();
  auto r = impl->Await([impl, &url](const std::shared_ptr<AsyncOp>& op) -> Status {
    GAppLaunchContext* launch = nullptr;
    if (GdkDisplay* display = gdk_display_get_default()) {
      launch = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
    }
    GCancellable* cancellable = g_cancellable_new();
    op->release = [cancellable] {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    };
    g_app_info_launch_default_for_uri_async(url.c_str(), launch, cancellable, OnLaunched,
                                            new GioCall{impl, op->id});
    if (launch) g_object_unref(launch);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace tessary::platform::desktop

// The application under a real display (run under Xvfb): dialogs, clipboard, window, guards,
// menus and start-up. Each test runs one application; a driver thread plays the user.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "internal/platform/desktop/application_impl.h"
#include "internal/platform/desktop/desktop.h"

namespace tessary::platform::desktop {
namespace {

using namespace std::chrono_literals;

// A null should_quit lets RequestQuit always allow the quit.
AppOptions Options(std::function<bool()> should_quit = nullptr) {
  return AppOptions{.name = "Desktop Test",
                    .description = "Desktop layer test",
                    .assets = "/tessary/smoke",
                    .should_quit = std::move(should_quit)};
}

WindowOptions MainWindow() {
  return WindowOptions{.title = "Desktop Test",
                       .size = {960, 680},
                       .min_size = {360, 480},
                       .background = {30, 30, 30, 255}};
}

// Polls ok until it holds; false when a generous limit passes first (a loaded machine is slow, a
// broken one never gets there).
bool Eventually(const std::function<bool()>& ok) {
  // Polls every 10 ms for up to 20 s; one last check after the deadline still counts a condition
  // met at the very end.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until;) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

// Runs the application on this (main) thread and the scenario on a driver thread that starts once
// the window is up; the scenario ends the run.
void RunScenario(Application& app, Window& window, std::function<void()> scenario) {
  // The scenario runs off the main thread, so its calls into the application go through the
  // main-thread hand-off; the jthread is joined when this function returns, after Run.
  std::jthread driver([&] {
    (void)Eventually([&] { return bool(window.CurrentSize()); });  // the scenario checks it
    scenario();
    (void)app.Quit();  // also when the scenario stopped early
  });
  // Run blocks on this thread, which becomes the application's main thread.
  auto st = app.Run();
  EXPECT_TRUE(st) << st.error().Message();
}

// Waits for an open file chooser and gives it to fn on the main thread.
bool WithDialog(Application& app, std::function<void(GtkFileChooserDialog*)> fn) {
  // Each poll hops to the main thread; found turns true only for a visible file chooser, and fn
  // runs there, at most once per poll.
  return Eventually([&] {
    bool found = false;
    (void)app.RunOnMain([&] {
      GListModel* tops = gtk_window_get_toplevels();
      for (guint k = 0; k < g_list_model_get_n_items(tops) && !found; ++k) {
        auto* w = GTK_WINDOW(g_list_model_get_item(tops, k));
        g_object_unref(w);
        if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w))) {
          found = true;
          fn(GTK_FILE_CHOOSER_DIALOG(w));
        }
      }
    });
    return found;
  });
}

// Asks the window to close, as the window manager's close button does.
void CloseWindow(Application& app) {
  (void)app.RunOnMain([] {
    GListModel* tops = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
      auto* w = GTK_WINDOW(g_list_model_get_item(tops, i));
      g_object_unref(w);
      // gtk_window_close emits close-request as the window manager's button does, so the window's
      // close guard is asked.
      if (GTK_IS_APPLICATION_WINDOW(w)) gtk_window_close(w);
    }
  });
}

std::string FilterNames(GtkFileChooser* chooser) {
  GListModel* filters = gtk_file_chooser_get_filters(chooser);
  std::string names;
  for (guint i = 0; i < g_list_model_get_n_items(filters); ++i) {
    auto* f = GTK_FILE_FILTER(g_list_model_get_item(filters, i));
    // Names are joined with commas; a chooser without filters gives "".
    names += std::string(names.empty() ? "" : ",") + gtk_file_filter_get_name(f);
    g_object_unref(f);
  }
  g_object_unref(filters);
  return names;
}

TEST(Application, DialogsAnswerTheWaitingWorker) {
  Application app(Options());
  Window& window = app.CreateWindow(MainWindow());
  RunScenario(app, window, [&] {
    struct Case {
      std::string name;
      OpenDialogOptions open;
      GtkFileChooserAction action;
      std::string filters;
    } cases[] = {
        {"file",
         {.title = "Open database file", .create_folders = true},
         GTK_FILE_CHOOSER_ACTION_OPEN,
         ""},
        {"folder",
         {.title = "Choose backup folder",
          .choose_files = false,
          .choose_folders = true,
          .create_folders = true},
         GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
         ""},
        {"archive",
         {.title = "Import connections",
          .filters = {{"Connection archives", "*.tableplusconnection;*.tessary"}}},
         GTK_FILE_CHOOSER_ACTION_OPEN,
         "Connection archives"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // OpenDialog blocks its caller until the dialog answers, so it runs on its own thread while
      // this one drives the dialog.
      auto answer = std::async(std::launch::async, [&] { return app.OpenDialog(c.open); });
      std::atomic<int> ticks{0};
      ASSERT_TRUE(WithDialog(app, [&](GtkFileChooserDialog* d) {
        // Exactly one run shows that WithDialog stopped after the first visible dialog and that
        // the main thread was free while the worker waited.
        ticks++;  // the main thread runs while the worker waits
        EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(d)), c.open.title);
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)), c.action);
        EXPECT_EQ(FilterNames(GTK_FILE_CHOOSER(d)), c.filters);
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
      }));
      auto r = answer.get();
      ASSERT_TRUE(r) << r.error().Message();
      // Cancelling answers with an empty path, not an error.
      EXPECT_EQ(*r, "");
      EXPECT_EQ(ticks.load(), 1);
    }

    auto saved = std::async(std::launch::async,
                            [&] { return app.SaveDialog({.file_name = "orders.csv.gz"}); });
    // The first pass checks the save dialog, the second presses its Save button; the answer is an
    // absolute path ending in the suggested file name.
    ASSERT_TRUE(WithDialog(app, [&](GtkFileChooserDialog* d) {
      auto* chooser = GTK_FILE_CHOOSER(d);
      EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
      char* name = gtk_file_chooser_get_current_name(chooser);
      EXPECT_STREQ(name, "orders.csv.gz");
      g_free(name);
      EXPECT_TRUE(gtk_file_chooser_get_create_folders(chooser));
    }));
    ASSERT_TRUE(WithDialog(app, [&](GtkFileChooserDialog* d) {
      GtkWidget* save = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
      ASSERT_NE(save, nullptr);
      g_signal_emit_by_name(save, "clicked");
    }));
    // Bounded, so a dialog that never answers fails the test and quits the run instead of blocking
    // here.
    if (saved.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the save dialog never answered";
      (void)app.Quit();
      return;
    }
    auto path = saved.get();
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_TRUE(std::filesystem::path(*path).is_absolute()) << *path;
    EXPECT_EQ(std::filesystem::path(*path).filename(), "orders.csv.gz");

    // A dialog still open when the application quits answers its worker.
    auto pending = std::async(std::launch::async, [&] { return app.OpenDialog({}); });
    ASSERT_TRUE(WithDialog(app, [](GtkFileChooserDialog*) {}));
    // Shutdown completes every open operation with kShuttingDown, so the blocked OpenDialog
    // returns that error.
    EXPECT_TRUE(app.Quit());
    auto late = pending.get();
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(kShuttingDown));
  });
  // Once the loop has ended nothing reaches the desktop any more.
  EXPECT_TRUE(app.SetClipboardText("x").error().Is(kShuttingDown));
  EXPECT_TRUE(window.CurrentSize().error().Is(kShuttingDown));
}

TEST(Application, ClipboardRoundTrip) {
  Application app(Options());
  Window& window = app.CreateWindow(MainWindow());
  RunScenario(app, window, [&] {
    auto empty = app.ClipboardText();
    ASSERT_TRUE(empty) << empty.error().Message();
    EXPECT_EQ(*empty, "");
    for (const std::string& text :
         std::vector<std::string>{"SELECT 1;", "naïve\ttab\nnew line", std::string(100000, 'x')}) {
      ASSERT_TRUE(app.SetClipboardText(text));
      auto back = app.ClipboardText();
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, text);
    }
    (void)app.Quit();
  });
}

TEST(Application, WindowSizeAndScreen) {
  Application app(Options());
  Window& window = app.CreateWindow(MainWindow());
  RunScenario(app, window, [&] {
    auto size = window.CurrentSize();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (Size{960, 680}));
    auto screen = window.CurrentScreen();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(screen->has_value());
    EXPECT_EQ((*screen)->work_area, (Size{1280, 800}));  // the Xvfb screen, no panels
    EXPECT_EQ(window.Fullscreen(), false);
    EXPECT_EQ(window.Maximised(), false);

    ASSERT_TRUE(window.SetSize({1100, 700}));
    ASSERT_TRUE(window.CentreOn(**screen));
    Size now;
    // Polled because the new size reaches the window asynchronously, through the display server.
    EXPECT_TRUE(Eventually([&] {
      now = window.CurrentSize().value_or(Size{});
      return now == Size{1100, 700};
    })) << now.width
        << "x" << now.height;
    EXPECT_TRUE(window.Centre());
    (void)app.Quit();
  });
}

TEST(Application, GuardsRefuseQuitAndCloseUntilAllowed) {
  // Nonzero keeps both guards refusing until the scenario sets it to 0.
  std::atomic<int> pending{3};
  std::mutex mu;
  std::vector<std::string> asked;  // the guards' answers, in order
  auto guard = [&](const char* who) {
    bool allow = pending.load() == 0;
    std::lock_guard lock(mu);
    asked.push_back(std::string(who) + (allow ? " allowed" : " refused"));
    return allow;
  };
  Application app(Options([&] { return guard("quit"); }));
  Window& window = app.CreateWindow(MainWindow());
  window.OnClose([&] { return guard("close"); });
  RunScenario(app, window, [&] {
    ASSERT_TRUE(app.Quit());
    CloseWindow(app);
    // A refused close leaves the window, so its size can still be read.
    EXPECT_TRUE(window.CurrentSize()) << "the window was closed";
    pending = 0;
    ASSERT_TRUE(app.Quit());
  });
  // Only the first three answers are compared; any asks after the allowed quit are left open.
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 3),
            (std::vector<std::string>{"quit refused", "close refused", "quit allowed"}));
}

TEST(Application, TerminationAndInterruptEndTheRunWithoutTheGuard) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    std::atomic<int> asked{0};
    bool shut_down = false;
    Application app(Options([&] {
      ++asked;
      // Returning false means any guarded quit would be refused, so a run that ends proves the
      // signal path skipped the guard.
      return false;  // edits pending: a quit from the menu or the desktop would be refused
    }));
    Service service("Probe");
    service.OnShutdown([&] { shut_down = true; });
    app.Bind(service);
    Window& window = app.CreateWindow(MainWindow());
    std::jthread driver([&] {
      (void)Eventually([&] { return bool(window.CurrentSize()); });
      // The signal reaches the application through its GLib signal source on the main loop, not
      // through a raw handler.
      kill(getpid(), signal);
    });
    auto st = app.Run();
    driver.join();
    ASSERT_TRUE(st) << st.error().Message();
    // The guard was never asked, yet the bound service's shutdown hook ran.
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(shut_down);  // the services closed as after any quit
  }
  // Once the loop has ended the signals have their usual meaning again.
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(Application, ClosingTheWindowEndsTheRun) {
  Application app(Options());
  Window& window = app.CreateWindow(MainWindow());
  // Closing the only window ends the run; the driver's later Quit fails and its status is ignored.
  RunScenario(app, window, [&] { CloseWindow(app); });
  EXPECT_FALSE(window.CurrentSize());
}

TEST(Application, MenuRowsGetActionsAndAccelerators) {
  Application app(Options());
  std::vector<std::string> clicked;
  Menu menu;
  Menu& file = menu.AddSubmenu("File");
  file.AddItem("Open").SetAccelerator("CmdOrCtrl+O").OnClick([&] { clicked.push_back("open"); });
  menu.AddEditMenu();
  Menu& tools = menu.AddSubmenu("Tools");
  tools.AddItem("Settings…").SetAccelerator("CmdOrCtrl+,").OnClick([&] {
    clicked.push_back("tools:settings");
  });
  tools.AddItem("Stash…").OnClick([&] { clicked.push_back("tools:stash"); });
  app.SetMenu(std::move(menu));
  Window& window = app.CreateWindow(MainWindow());
  RunScenario(app, window, [&] {
    ASSERT_TRUE(app.RunOnMain([&] {
      auto* gtk = GTK_APPLICATION(g_application_get_default());
      auto action_for = [&](const char* accel) -> std::string {
        char** actions = gtk_application_get_actions_for_accel(gtk, accel);
        std::string first = actions && actions[0] ? actions[0] : "";
        g_strfreev(actions);
        return first;
      };
      // "CmdOrCtrl+O" maps to "<Control>o" and "CmdOrCtrl+," to "<Control>comma" here.
      std::string open = action_for("<Control>o");
      std::string settings = action_for("<Control>comma");
      ASSERT_FALSE(open.empty());
      ASSERT_FALSE(settings.empty());
      // The page keeps its editing keys.
      for (const char* key : {"<Control>z", "<Control><Shift>z", "<Control>x", "<Control>c",
                              "<Control>v", "<Control>a"}) {
        // The Edit menu's rows carry no accelerators, so these keys still reach the web view.
        EXPECT_EQ(action_for(key), "") << key;
      }
      // substr(4) drops the "app." scope of the detailed action name, since the application's
      // action group takes bare names. Settings is activated first, matching the expected click
      // order.
      g_action_group_activate_action(G_ACTION_GROUP(gtk), settings.substr(4).c_str(), nullptr);
      g_action_group_activate_action(G_ACTION_GROUP(gtk), open.substr(4).c_str(), nullptr);

      GMenuModel* bar = gtk_application_get_menubar(gtk);
      // File, the Edit menu that AddEditMenu adds, and Tools, in the order they were added.
      ASSERT_EQ(g_menu_model_get_n_items(bar), 3);
      std::vector<std::string> titles;
      for (int i = 0; i < 3; ++i) {
        char* label = nullptr;
        g_menu_model_get_item_attribute(bar, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
        titles.push_back(label ? label : "");
        g_free(label);
      }
      EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "Tools"}));
      // The link is a new reference, released after the rows are read.
      GMenuModel* edit = g_menu_model_get_item_link(bar, 1, G_MENU_LINK_SUBMENU);
      std::vector<std::string> rows;
      for (int i = 0; i < g_menu_model_get_n_items(edit); ++i) {
        char* label = nullptr;
        g_menu_model_get_item_attribute(edit, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
        rows.push_back(label ? label : "");
        g_free(label);
      }
      g_object_unref(edit);
      EXPECT_EQ(rows, (std::vector<std::string>{"Undo", "Redo", "Cut", "Copy", "Paste", "Delete",
                                                "Select All"}));
    }));
    (void)app.Quit();
  });
  EXPECT_EQ(clicked, (std::vector<std::string>{"tools:settings", "open"}));
}

// Runs a script in the page of the application's window (main thread).
void RunInPage(const std::string& script) {
  GListModel* tops = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
    auto* w = GTK_WINDOW(g_list_model_get_item(tops, i));
    g_object_unref(w);
    // Only an application window whose child is a web view counts; dialogs are skipped.
    GtkWidget* child = GTK_IS_APPLICATION_WINDOW(w) ? gtk_window_get_child(w) : nullptr;
    if (child && WEBKIT_IS_WEB_VIEW(child)) {
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(child), script.c_str(), -1, nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }
}

TEST(Application, CallsStillRunningAtQuitReleaseTheirReplies) {
  // Each call waits until the application shuts down, so its answer comes after the main
  // thread has stopped taking work.
  constexpr int kCalls = 3;
  std::optional<Context> ctx;
  std::atomic<int> waiting{0};
  Service probe("Probe");
  probe.OnStartup([&](const Context& c) -> Status {
    ctx = c;
    return {};
  });
  probe.Add("Wait", [&](const OrderedJson&) -> Result<OrderedJson> {
    // Each call blocks until the application's context ends at Shutdown, or 30 s pass, so its
    // answer comes after the main-thread hand-off has closed.
    ++waiting;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !ctx->Done() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    return OrderedJson("late");
  });
  Application app(Options());
  app.Bind(probe);
  Window& window = app.CreateWindow(MainWindow());
  RunScenario(app, window, [&] {
    // Sent again until the page has loaded; each document calls once.
    std::string script = fmt::format(
        "if (window.__tessary && !window.__waiting) {{ window.__waiting = true;"
        " for (let i = 0; i < {}; i++) window.__tessary.call('Probe', 'Wait', []); }}",
        kCalls);
    ASSERT_TRUE(Eventually([&] {
      (void)app.RunOnMain([&] { RunInPage(script); });
      return waiting.load() == kCalls;
    })) << waiting.load();
    // Each blocked call holds one reply to the page.
    EXPECT_GE(HeldPageReplies(), kCalls);
    ASSERT_TRUE(app.Quit());
  });
  // Shutdown's ReleaseReplies answered every held reply.
  EXPECT_EQ(HeldPageReplies(), 0);
}

TEST(Application, StartupFailureEndsTheRunBeforeTheWindowIsShown) {
  std::vector<std::string> seen;
  std::optional<Context> calls_context;
  Application* running = nullptr;
  bool made = false, shown = false;
  Service first("First");
  first
      .OnStartup([&](const Context& ctx) -> Status {
        calls_context = ctx;
        // At start-up the context has not ended yet.
        seen.push_back(ctx.Done() ? "first start, context ended" : "first start");
        return {};
      })
      .OnShutdown([&] { seen.push_back("first stop"); });
  Service second("Second");
  second
      .OnStartup([&](const Context&) -> Status {
        seen.push_back("second start");
        // The failure comes once the window exists and its page loads: it was never shown.
        while (!made) {
          (void)running->RunOnMain([&] {
            GListModel* tops = gtk_window_get_toplevels();
            for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
              auto* w = GTK_WIDGET(g_list_model_get_item(tops, i));
              made = true;
              shown = shown || gtk_widget_get_mapped(w);
              g_object_unref(w);
            }
          });
          if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Failing after the window exists checks that Started quits without showing it.
        return Fail("cannot parse settings.json");
      })
      .OnShutdown([&] { seen.push_back("second stop"); });
  Application app(Options());
  running = &app;
  app.Bind(first);
  app.Bind(second);
  Window& window = app.CreateWindow(MainWindow());
  auto st = app.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot parse settings.json");
  EXPECT_TRUE(made);
  EXPECT_FALSE(shown);
  // Second failed, so it never entered started and gets no shutdown; First stops.
  EXPECT_EQ(seen, (std::vector<std::string>{"first start", "second start", "first stop"}));
  EXPECT_FALSE(window.CurrentSize());
  ASSERT_TRUE(calls_context);
  // Shutdown cancelled the context handed to the start-up hooks.
  EXPECT_TRUE(calls_context->Done());  // the context of later calls ends at shutdown
}

}  // namespace
}  // namespace tessary::platform::desktop

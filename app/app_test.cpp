/*
 * Tests App first against a scripted shell and window and a fake workspace that records calls,
 * then against the real workspace service on a temporary data folder. AppTest builds a fresh App
 * per test and points TESSARY_DATA_DIR at a per-test folder only while Startup runs. It also wires
 * the fake shell's quit guard back to App::ShouldQuit, so Quit goes through the same guard the
 * framework would use. Dialog answers are queued in order, and an empty queue stands for a
 * cancelled dialog. The service tests also start the MCP host on a free loopback port and check
 * whether it is listening.
 */
#include "app/app.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "app/menus.h"
#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/database/memory_vault.h"
#include "internal/drivers/engines.h"
#include "internal/platform/desktop/calls.h"

namespace tessary::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The trace id expected in every response when kTraceparent is passed.
constexpr char kPageTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
// Passed as the page's traceparent in every traced call.
constexpr char kTraceparent[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Records each size and centring request in actions, so tests can compare exact sequences. It
// starts as a 960x680 window on screen 0 with a 1280x800 work area and no frame.
class FakeWindow final : public ShellWindow {
 public:
  desktop::Size size{960, 680};
  bool fullscreen = false;
  bool maximised = false;
  std::optional<desktop::Screen> screen = desktop::Screen{0, {1280, 800}};
  desktop::Size frame;               // what the window manager's frame adds
  std::vector<std::string> actions;  // "size WxH", "centre", "centre-on N"

  Result<desktop::Size> CurrentSize() override { return size; }
  Result<bool> Fullscreen() override { return fullscreen; }
  Result<bool> Maximised() override { return maximised; }
  Result<std::optional<desktop::Screen>> CurrentScreen() override { return screen; }
  Result<desktop::Size> FrameSize() override { return frame; }
  Status SetSize(desktop::Size s) override {
    size = s;
    actions.push_back(fmt::format("size {}x{}", s.width, s.height));
    return {};
  }
  Status Centre() override {
    actions.push_back("centre");
    return {};
  }
  Status CentreOn(const desktop::Screen& s) override {
    actions.push_back(fmt::format("centre-on {}", s.index));
    return {};
  }
};

class FakeShell final : public Shell {
 public:
  // When set, Quit counts only the quits the guard allows.
  std::function<bool()> guard;  // the quit guard, as the framework asks it
  std::vector<std::pair<std::string, OrderedJson>> events;
  // Answers are consumed front first by open and save dialogs alike; when the queue is empty a
  // dialog answers an empty path, the cancelled case.
  std::deque<Result<std::string>> dialog_answers;
  std::vector<desktop::OpenDialogOptions> opened;
  std::vector<desktop::SaveDialogOptions> saved;
  // Starts as an empty clipboard; resetting it to nullopt makes both clipboard calls fail.
  std::optional<std::string> clipboard = "";  // nullopt: the desktop refuses
  std::vector<std::string> urls;
  int quits = 0;
  FakeWindow window;
  // Clearing it makes Window return null.
  bool has_window = true;

  Status Quit() override {
    if (!guard || guard()) ++quits;
    return {};
  }
  void Emit(std::string_view name, const OrderedJson& data) override {
    events.emplace_back(std::string(name), data);
  }
  Result<std::string> OpenDialog(const desktop::OpenDialogOptions& o) override {
    opened.push_back(o);
    return Next();
  }
  Result<std::string> SaveDialog(const desktop::SaveDialogOptions& o) override {
    saved.push_back(o);
    return Next();
  }
  Status SetClipboardText(std::string text) override {
    if (!clipboard) return Fail("clipboard unavailable");
    clipboard = std::move(text);
    return {};
  }
  Result<std::string> ClipboardText() override {
    if (!clipboard) return Fail("clipboard unavailable");
    return *clipboard;
  }
  Status OpenURL(std::string url) override {
    urls.push_back(std::move(url));
    return {};
  }
  ShellWindow* Window() override { return has_window ? &window : nullptr; }

 private:
  Result<std::string> Next() {
    if (dialog_answers.empty()) return std::string();
    auto r = std::move(dialog_answers.front());
    dialog_answers.pop_front();
    return r;
  }
};

// Records what reaches the workspace service and answers as told.
class FakeWorkspace final : public Workspace {
 public:
  // Shared with the test through a shared pointer, so the test can read it after App has closed
  // the workspace it owns.
  struct Seen {
    std::vector<std::pair<std::string, std::string>> calls;
    std::function<telemetry::Outcome(std::string_view)> answer;
    bool closed = false;
    std::mutex mu;
  };
  explicit FakeWorkspace(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  telemetry::Outcome Call(const Context&, std::string_view method,
                          std::string_view payload) override {
    std::function<telemetry::Outcome(std::string_view)> answer;
    {
      std::lock_guard lock(seen_->mu);
      seen_->calls.emplace_back(std::string(method), std::string(payload));
      answer = seen_->answer;
    }
    // Without an answer function, every call returns the JSON string ok.
    return answer ? answer(method) : telemetry::Outcome(OrderedJson("ok"));
  }
  // Mcp is not overridden, so this workspace has no MCP host.
  void Close() override { seen_->closed = true; }
  // Every export lookup fails, which the SaveExportJob case relies on.
  Result<database::ExportJob> ExportStatus(std::string_view) override {
    return Fail("export not found");
  }
  Status WriteExport(std::string_view, driver::ByteWriter&) override {
    return Fail("export not found");
  }
  void RemoveExport(std::string_view) override {}

 private:
  std::shared_ptr<Seen> seen_;
};

// Sets or unsets an environment variable for one scope and restores the previous value, or its
// absence, when destroyed.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~EnvVar() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_, v->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep folders apart between tests and between concurrent runs.
    dir_ = fs::temp_directory_path() /
           ("app-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    seen_ = std::make_shared<FakeWorkspace::Seen>();
    app_ = std::make_unique<App>([seen = seen_](const std::string&) {
      return Result<std::unique_ptr<Workspace>>(std::make_unique<FakeWorkspace>(seen));
    });
    // The guard calls back into App, so FakeShell::Quit behaves like a guarded quit.
    shell_.guard = [this] { return app_->ShouldQuit(); };
    app_->Attach(&shell_);
    // The variable is restored when SetUp returns; Startup has already resolved the folder by
    // then.
    EnvVar data("TESSARY_DATA_DIR", dir_.string());
    ASSERT_TRUE(app_->Startup(Context::Background()));
  }
  void TearDown() override {
    // Resetting app_ runs Shutdown while shell_ and seen_ are still alive.
    app_.reset();
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, std::string_view data) {
    std::string path = (dir_ / name).string();
    // Binary mode keeps the bytes exactly as given, including NUL and high bytes.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  fs::path dir_;
  std::shared_ptr<FakeWorkspace::Seen> seen_;
  FakeShell shell_;
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, ServiceCallsReachTheWorkspaceUnchanged) {
  // Payloads include a number beyond the int64 range, unusual whitespace and text that is not
  // JSON, to show that App passes them on as untouched text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"appInfo", ""},
      {"query", R"({"id":"sample","sql":"SELECT 1","page":0,"n":12345678901234567890.10})"},
      {"applyChanges", "{ \"id\" : \"x\",\n \"changes\": [] }"},
      {"noSuchMethod", "{}"},
      {"", "not json at all"},
  };
  for (const auto& [method, payload] : cases) {
    seen_->calls.clear();
    auto r = app_->Call(method, payload);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(*r, "ok");
    auto traced = app_->TracedCall(method, payload, kTraceparent);
    EXPECT_EQ(traced.result, OrderedJson("ok")) << method;
    // Each method is seen twice, once from Call and once from TracedCall, with identical text.
    EXPECT_THAT(seen_->calls, ElementsAre(std::pair(method, payload), std::pair(method, payload)));
  }
}

// The fake workspace has no MCP host, so both methods are answered with the shutting-down outcome
// and the workspace still records no call.
TEST_F(AppTest, McpCallsNeverReachTheWorkspaceService) {
  for (std::string method : {"mcpStatus", "mcpConfigure"}) {
    (void)app_->Call(method, R"({"enabled":false,"port":0})");  // answered by the shell
  }
  EXPECT_TRUE(seen_->calls.empty());
}

TEST_F(AppTest, TracedCallAlwaysAnswersAResponse) {
  struct Case {
    std::string name;
    std::function<telemetry::Outcome(std::string_view)> answer;
    std::string want;
  };
  // Four shapes: a result, nothing, a result with an error, and a thrown exception whose message
  // must be replaced by a generic one.
  const std::vector<Case> cases = {
      {"result",
       [](auto) {
         return telemetry::Outcome(OrderedJson{{"version", "0.1.3"}});
       },
       R"({"result":{"version":"0.1.3"},"traceId":"4bf92f3577b34da6a3ce929d0e0e4736"})"},
      {"nothing", [](auto) { return telemetry::Outcome(); },
       R"({"traceId":"4bf92f3577b34da6a3ce929d0e0e4736"})"},
      {"count and failure",
       [](auto) { return telemetry::Outcome(OrderedJson(2), Error("statement 3 failed")); },
       R"({"result":2,"error":"statement 3 failed","exception":true,"traceId":"4bf92f3577b34da6a3ce929d0e0e4736"})"},
      {"fault", [](auto) -> telemetry::Outcome { throw std::runtime_error("secret text"); },
       R"({"error":"An unexpected application error occurred","exception":true,"traceId":"4bf92f3577b34da6a3ce929d0e0e4736"})"},
  };
  for (const auto& c : cases) {
    seen_->answer = c.answer;
    EXPECT_EQ(WriteJson(app_->TracedCall("appInfo", "", kTraceparent).ToJson()), c.want) << c.name;
  }
  // Untraced, a failure wins over a partial result.
  seen_->answer = cases[2].answer;
  // Call drops the partial result 2 and returns only the error.
  auto r = app_->Call("applyChanges", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "statement 3 failed");
}

TEST_F(AppTest, GuardsRefuseWhileEditsArePending) {
  struct Case {
    std::string name;
    std::function<bool(App&)> guard;
  };
  const std::vector<Case> guards = {{"quit", [](App& a) { return a.ShouldQuit(); }},
                                    {"close", [](App& a) { return a.AllowClose(); }}};
  // Both guards follow one rule, so each is checked at zero and at a positive count.
  for (const auto& g : guards) {
    shell_.events.clear();
    app_->SetPendingCount(0);
    EXPECT_TRUE(g.guard(*app_)) << g.name;
    EXPECT_TRUE(shell_.events.empty()) << g.name;

    app_->SetPendingCount(3);
    EXPECT_FALSE(g.guard(*app_)) << g.name;
    // Two refusals send the event twice; repeats are not merged.
    EXPECT_FALSE(g.guard(*app_)) << g.name;
    ASSERT_EQ(shell_.events.size(), 2u) << g.name;
    EXPECT_EQ(shell_.events[0].first, "file:action");
    EXPECT_EQ(shell_.events[0].second, "quit");
  }
  // The page decided: CloseWindow clears the count and the quit goes through.
  shell_.events.clear();
  // CloseWindow zeroes the count before calling Quit, so the guard wired in SetUp lets exactly one
  // quit through.
  app_->CloseWindow();
  EXPECT_EQ(app_->PendingCount(), 0);
  EXPECT_EQ(shell_.quits, 1);
  EXPECT_TRUE(shell_.events.empty());
}

TEST_F(AppTest, PendingCountsApplyInTheOrderSent) {
  // Goes through the real binding and call dispatcher, as the page would.
  desktop::Service bound("App");
  BindApp(bound, *app_);
  desktop::Calls calls;
  calls.Add(bound);
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  // Batches of counts sent at once, rising then falling; each must end on its last count.
  for (int batch = 0; batch < 20; ++batch) {
    const int n = 50;
    {
      std::lock_guard lock(mu);
      answered = 0;
    }
    for (int i = 1; i <= n; ++i) {
      // Even batches rise from 1 to 50 and odd ones fall from 49 to 0, so the final count is 50 or
      // 0 only if the calls applied in the order sent.
      int count = batch % 2 == 0 ? i : n - i;
      calls.Dispatch(
          fmt::format(R"({{"object":"App","method":"SetPendingCount","args":[{}]}})", count),
          [&](Result<std::string> r) {
            EXPECT_TRUE(r);
            std::lock_guard lock(mu);
            ++answered;
            cv.notify_all();
          });
    }
    std::unique_lock lock(mu);
    // Waits for all 50 answers before reading the count.
    cv.wait(lock, [&] { return answered == n; });
    ASSERT_EQ(app_->PendingCount(), batch % 2 == 0 ? n : 0) << "batch " << batch;
  }
  calls.Close();
  // The last batch, number 19, is odd and ends on 0, so the quit guard allows quitting.
  EXPECT_TRUE(app_->ShouldQuit());
}

// Calls each bound method with JSON arguments as the page sends them, and compares the JSON reply
// text or the error message.
TEST_F(AppTest, BoundMethodsAnswerTheirPageShapes) {
  desktop::Service bound("App");
  BindApp(bound, *app_);
  struct Case {
    std::string method;
    OrderedJson args;
    std::string reply;  // JSON text, or the error
    bool ok = true;
  };
  shell_.clipboard = "copied";
  // The dialog queue is empty throughout, so every dialog method gives its cancelled shape: an
  // empty string, null or false.
  const std::vector<Case> cases = {
      {"Call", {"appInfo", "{}"}, R"("ok")"},
      {"TracedCall",
       {"appInfo", "{}", kTraceparent},
       R"({"result":"ok","traceId":"4bf92f3577b34da6a3ce929d0e0e4736"})"},
      {"ReadClipboard", OrderedJson::array(), R"("copied")"},
      {"PickFile", {"database"}, R"("")"},
      {"OpenConnectionArchive", OrderedJson::array(), "null"},
      {"SaveConnectionArchive", {"AAEC"}, "false"},
      {"SaveExport", {"orders", "csv", "a,b\n"}, "false"},
      {"SetPendingCount", {2}, "null"},
      {"SetWorkspaceOpen", {false}, "null"},
      {"PromoteTrace", {kPageTrace}, "null"},
      {"SaveExportJob", {"0123", "orders"}, "export not found", false},
      {"OpenUpdate", OrderedJson::array(), "no published update is available", false},
  };
  for (const auto& c : cases) {
    const auto* entry = bound.Find(c.method);
    ASSERT_NE(entry, nullptr) << c.method;
    auto r = entry->fn(c.args);
    ASSERT_EQ(r.has_value(), c.ok) << c.method << (r ? "" : ": " + r.error().Message());
    EXPECT_EQ(r ? WriteJson(*r) : r.error().Message(), c.reply) << c.method;
  }
}

// Presses every row of the built menu and checks its title, accelerator and action in order.
TEST(Menus, RowsSendTheirActions) {
  std::vector<std::string> sent;
  desktop::Menu menu = BuildMenu([&](std::string a) { sent.push_back(std::move(a)); });
  struct Row {
    std::string menu, title, accelerator, action;
  };
  std::vector<Row> rows;
  std::vector<std::string> order;
  for (const auto& node : menu.Nodes()) {
    // The edit menu is a stock node with no rows of its own, so only its position is checked.
    if (node.edit_menu) {
      order.push_back("Edit");
      continue;
    }
    ASSERT_TRUE(node.submenu);
    order.push_back(node.submenu->Title());
    for (const auto& item : node.submenu->Nodes()) {
      ASSERT_TRUE(item.item);
      sent.clear();
      item.item->Handler()();
      ASSERT_EQ(sent.size(), 1u);
      rows.push_back(
          {node.submenu->Title(), item.item->Title(), item.item->Accelerator(), sent[0]});
      if (!item.item->Accelerator().empty()) {
        // Every accelerator given must convert to a GTK accelerator.
        EXPECT_TRUE(desktop::GtkAccelerator(item.item->Accelerator())) << item.item->Title();
      }
    }
  }
  EXPECT_THAT(order, ElementsAre("File", "Edit", "Connection", "Tools"));
  const std::vector<Row> want = {
      {"File", "Open", "CmdOrCtrl+O", "open"},
      {"File", "Import", "CmdOrCtrl+Shift+I", "import"},
      {"File", "Close", "CmdOrCtrl+W", "close"},
      {"Connection", "New…", "", "connection:new"},
      {"Connection", "Edit…", "", "connection:edit"},
      {"Connection", "Manage Connections…", "CmdOrCtrl+K", "connection:open"},
      {"Connection", "Run Current Query", "CmdOrCtrl+Return", "connection:run"},
      {"Connection", "Run All Queries", "CmdOrCtrl+Shift+Return", "connection:run-all"},
      {"Connection", "Refresh Table Data", "CmdOrCtrl+R", "connection:reload"},
      {"Connection", "Reload Current Tab", "CmdOrCtrl+Alt+R", "connection:reload-tab"},
      {"Connection", "Reconnect", "CmdOrCtrl+Shift+R", "connection:reconnect"},
      {"Connection", "Disconnect", "CmdOrCtrl+Alt+.", "connection:disconnect"},
      {"Tools", "Process List", "CmdOrCtrl+.", "tools:processes"},
      {"Tools", "Table Relationships", "", "tools:diagram"},
      {"Tools", "User Management", "", "tools:users"},
      {"Tools", "Search Tables and Columns…", "", "tools:search"},
      {"Tools", "Back Up Database…", "", "tools:backup"},
      {"Tools", "Stash…", "", "tools:stash"},
      {"Tools", "Settings…", "CmdOrCtrl+,", "tools:settings"},
  };
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rows[i].menu, want[i].menu) << i;
    EXPECT_EQ(rows[i].title, want[i].title) << i;
    EXPECT_EQ(rows[i].accelerator, want[i].accelerator) << want[i].title;
    EXPECT_EQ(rows[i].action, want[i].action) << want[i].title;
    // The page's editors keep the editing keys: no row of ours takes them.
    for (std::string key : {"Z", "C", "V", "A", "X"}) {
      EXPECT_NE(rows[i].accelerator, "CmdOrCtrl+" + key) << want[i].title;
    }
  }
}

TEST_F(AppTest, MenuActionsReachThePage) {
  app_->MenuAction("tools:settings");
  ASSERT_EQ(shell_.events.size(), 1u);
  EXPECT_EQ(shell_.events[0].first, "file:action");
  EXPECT_EQ(shell_.events[0].second, "tools:settings");
}

TEST_F(AppTest, WindowKeepsASizePerView) {
  FakeWindow& w = shell_.window;
  // First time in the workspace on a 1280 by 800 work area: clamped and centred.
  app_->SetWorkspaceOpen(true);
  // The 1440x900 default exceeds the unframed 1280x800 area on both sides, so it clamps to
  // 1280x800; the connections slot stored the starting 960x680.
  EXPECT_THAT(w.actions, ElementsAre("size 1280x800", "centre-on 0"));
  // Telling the same view again changes nothing.
  w.actions.clear();
  app_->SetWorkspaceOpen(true);
  EXPECT_TRUE(w.actions.empty());
  // Back to connections: the size it had when it was left.
  w.size = {1200, 760};
  app_->SetWorkspaceOpen(false);
  // Leaving the workspace stores 1200x760 in its slot, and connections returns at the 960x680
  // stored when it was first left.
  EXPECT_THAT(w.actions, ElementsAre("size 960x680", "centre-on 0"));
  // Maximised: only the view changes, and the slots stay as they were.
  w.actions.clear();
  w.maximised = true;
  w.size = {1280, 800};
  app_->SetWorkspaceOpen(true);
  app_->SetWorkspaceOpen(false);
  // While maximised, neither switch stores or sets a size.
  EXPECT_TRUE(w.actions.empty());
  w.maximised = false;
  w.screen.reset();
  app_->SetWorkspaceOpen(true);
  // Not maximised and with no screen: connections stores the current 1280x800, and the workspace
  // slot's 1200x760 is set unclamped and centred without a screen.
  EXPECT_THAT(w.actions, ElementsAre("size 1200x760", "centre"));
  // A large work area leaves the remembered sizes alone: connections had 1280 by 800 when the
  // workspace was entered last.
  w.actions.clear();
  w.screen = desktop::Screen{1, {2560, 1440}};
  w.size = {1500, 950};
  app_->SetWorkspaceOpen(false);
  app_->SetWorkspaceOpen(true);
  // The workspace stores 1500x950 and connections gets back its 1280x800; then connections stores
  // 1280x800 and the workspace gets back 1500x950, all within the 2560x1440 area.
  EXPECT_THAT(w.actions,
              ElementsAre("size 1280x800", "centre-on 1", "size 1500x950", "centre-on 1"));
  // Without a window nothing happens.
  shell_.has_window = false;
  // Window returns null, so the call returns before touching the layout.
  app_->SetWorkspaceOpen(false);
}

TEST_F(AppTest, WindowFitsTheWorkAreaWithItsFrame) {
  struct Case {
    desktop::Size area, frame;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{1280, 800}, {0, 0}, "size 1280x800"},       // unframed: the client area is the window
      {{1280, 800}, {2, 24}, "size 1278x776"},      // title bar and borders stay on the screen
      {{1280, 1000}, {2, 24}, "size 1278x900"},     // only the height is short
      {{2560, 1440}, {10, 40}, "size 1440x900"},    // room enough: the view's default
      {{1280, 800}, {1300, 900}, "size 1440x900"},  // a frame larger than the screen is ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeShell shell;
    // The opener never runs, because Startup is not called.
    App app([](const std::string&) { return Result<std::unique_ptr<Workspace>>(nullptr); });
    app.Attach(&shell);
    shell.window.screen = desktop::Screen{0, c.area};
    shell.window.frame = c.frame;
    // A fresh App has an empty workspace slot, so each case starts from the 1440x900 default.
    app.SetWorkspaceOpen(true);
    EXPECT_THAT(shell.window.actions, ElementsAre(c.want, "centre-on 0"));
  }
}

TEST(StorageDir, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> data, xdg, home;
    std::string want;  // "" for an error
  };
  const std::vector<Case> cases = {
      {"/data/here", "/x", "/h", "/data/here"},
      {"", "/x", "/h", "/x/Tessary"},
      {std::nullopt, "", "/h", "/h/.config/Tessary"},
      {std::nullopt, std::nullopt, "/h", "/h/.config/Tessary"},
      {"", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // nullopt unsets a variable, and all three are restored at the end of each iteration.
    EnvVar data("TESSARY_DATA_DIR", c.data), xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
    auto dir = StorageDir();
    EXPECT_EQ(dir.value_or(""), c.want) << c.want;
  }
}

TEST_F(AppTest, PickFileOpensOneDialogByKind) {
  struct Case {
    std::string kind, title;
    bool files, folders;
  };
  const std::vector<Case> cases = {
      {"directory", "Choose backup folder", false, true},
      {"key", "Choose SSH private key", true, false},
      {"database", "Open database file", true, false},
      {"", "Open database file", true, false},
      {"other", "Open database file", true, false},
  };
  for (const auto& c : cases) {
    shell_.opened.clear();
    // The path contains a space, to show it comes back unchanged.
    shell_.dialog_answers.push_back(std::string("/chosen/path with space"));
    EXPECT_EQ(app_->PickFile(c.kind).value_or("?"), "/chosen/path with space");
    ASSERT_EQ(shell_.opened.size(), 1u);
    const auto& o = shell_.opened[0];
    EXPECT_EQ(o.title, c.title) << c.kind;
    EXPECT_EQ(o.choose_files, c.files) << c.kind;
    EXPECT_EQ(o.choose_folders, c.folders) << c.kind;
    EXPECT_TRUE(o.create_folders) << c.kind;
    EXPECT_TRUE(o.filters.empty()) << c.kind;
  }
  // The queue is empty again, so the dialog is cancelled and answers an empty path, not an error.
  EXPECT_EQ(app_->PickFile("key").value_or("?"), "");
  // A dialog failure is passed through with its message.
  shell_.dialog_answers.push_back(Fail("portal went away"));
  auto failed = app_->PickFile("key");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "portal went away");
}

TEST_F(AppTest, OpenConnectionArchiveReadsAtMost32MiB) {
  // 32 << 20 equals the 33554432-byte archive limit.
  const std::size_t limit = 32u << 20;
  std::string exact(limit, '\x7f');
  // The first and last bytes differ from the filler, so losing bytes at either end would show in
  // the round trip.
  exact[0] = '\0';
  exact[limit - 1] = '\xff';
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no such file
    std::string error;
  };
  const std::vector<Case> cases = {
      {"small.tessary", std::string("\x00\x01\xfe", 3), ""},
      {"exact.tableplusconnection", exact, ""},
      {"large.tableplusconnection", exact + "x", "archive is too large (maximum 32 MB)"},
      {"missing.tessary", std::nullopt, "No such file"},
  };
  for (const auto& c : cases) {
    std::string path = (dir_ / c.name).string();
    // The missing case writes nothing, so opening fails with the system's message.
    if (c.content) Write(c.name, *c.content);
    shell_.dialog_answers.push_back(path);
    auto r = app_->OpenConnectionArchive();
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)["name"], c.name);
    // The data field must decode back to the exact file bytes.
    EXPECT_EQ(Base64Decode((*r)["data"].get<std::string>()).value_or("?"), *c.content) << c.name;
  }
  // The first dialog's options are checked once, after all cases.
  ASSERT_FALSE(shell_.opened.empty());
  EXPECT_EQ(shell_.opened[0].title, "Import connections");
  ASSERT_EQ(shell_.opened[0].filters.size(), 1u);
  EXPECT_EQ(shell_.opened[0].filters[0].name, "Connection archives");
  EXPECT_EQ(shell_.opened[0].filters[0].patterns, "*.tableplusconnection;*.tessary");
  // Cancelled: none.
  auto cancelled = app_->OpenConnectionArchive();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
}

TEST_F(AppTest, SavedFilesAreWrittenInPlace) {
  std::string fresh = (dir_ / "fresh.tableplusconnection").string();
  std::string existing = Write("existing.csv", "an old and much longer content\n");
  ::chmod(existing.c_str(), 0644);

  shell_.dialog_answers.push_back(fresh);
  // The data holds NUL bytes, so its length of 9 is given explicitly.
  EXPECT_EQ(app_->SaveConnectionArchive(Base64Encode(std::string("\0\1\2secret", 9))), true);
  EXPECT_EQ(ReadFile(fresh).value_or(""), std::string("\0\1\2secret", 9));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A newly created file is owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(shell_.saved.size(), 1u);
  EXPECT_EQ(shell_.saved[0].file_name, "tessary.tableplusconnection");
  EXPECT_TRUE(shell_.saved[0].create_folders);
  // Save dialogs are given no title.
  EXPECT_EQ(shell_.saved[0].title, "");

  shell_.dialog_answers.push_back(existing);
  EXPECT_EQ(app_->SaveExport("reports/2026/orders", "csv", "id\n1\n"), true);
  // The new content is shorter than the old, so an exact match shows the file was truncated.
  EXPECT_EQ(ReadFile(existing).value_or(""), "id\n1\n");
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  // The existing file keeps its 0644 mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the last element of the name, plus the format's extension, is proposed.
  EXPECT_EQ(shell_.saved[1].file_name, "orders.csv");

  // Cancelled dialogs save nothing and are no error.
  EXPECT_EQ(app_->SaveExport("orders", "json", "[]"), false);
  EXPECT_EQ(shell_.saved[2].file_name, "orders.json");
  // Empty text decodes to no bytes, and the empty queue cancels the dialog.
  EXPECT_EQ(app_->SaveConnectionArchive(""), false);

  // Refused before any dialog opens.
  std::size_t asked = shell_.saved.size();
  auto bad_format = app_->SaveExport("orders", "xlsx", "x");
  ASSERT_FALSE(bad_format);
  EXPECT_EQ(bad_format.error().Message(), "unsupported export format");
  auto bad_data = app_->SaveConnectionArchive("not base64!");
  ASSERT_FALSE(bad_data);
  EXPECT_THAT(bad_data.error().Message(), HasSubstr("illegal base64 data at input byte"));
  // Neither refusal opened a save dialog.
  EXPECT_EQ(shell_.saved.size(), asked);

  // A target that cannot be written is the error.
  shell_.dialog_answers.push_back((dir_ / "no/such/folder/x.csv").string());
  // Opening fails because the folder does not exist; the path is not created.
  EXPECT_FALSE(app_->SaveExport("x", "csv", "1"));
}

TEST_F(AppTest, ClipboardAndLinks) {
  ASSERT_TRUE(app_->CopyText("SELECT 1;"));
  EXPECT_EQ(app_->ReadClipboard().value_or("?"), "SELECT 1;");
  shell_.clipboard.reset();
  EXPECT_EQ(app_->CopyText("x").error().Message(), "clipboard unavailable");
  EXPECT_EQ(app_->ReadClipboard().error().Message(), "clipboard unavailable");

  for (std::string refused : {"mailto:someone@example.com", "http://example.com/",
                              "https://user:pw@example.com/", "javascript:alert(1)", ""}) {
    // Refused: other schemes, plain http to a named host, credentials in the link, and empty text.
    auto r = app_->OpenURL(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().Message(), "only web links can be opened") << refused;
  }
  // Upper-case schemes are accepted, and plain http is allowed to 127.0.0.1.
  ASSERT_TRUE(app_->OpenURL("HTTPS://example.com/docs?q=1"));
  ASSERT_TRUE(app_->OpenURL("http://127.0.0.1:8080/"));
  EXPECT_EQ(shell_.urls.size(), 2u);
  // No update check has run, so there is nothing to open.
  EXPECT_EQ(app_->OpenUpdate().error().Message(), "no published update is available");
}

TEST(BaseName, LastElement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orders", "orders"}, {"a/b/orders", "orders"}, {"a/b/", "b"}, {"/", "/"}, {"", "."}};
  for (const auto& [in, want] : cases) EXPECT_EQ(BaseName(in), want) << in;
}

// The real workspace service behind App.
class AppOnTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    drivers::RegisterEngines();
    // Every test of this fixture uses the same process-id folder, so each removes it first.
    dir_ = fs::temp_directory_path() / ("app-service-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<App> Make() {
    return std::make_unique<App>([](const std::string& dir) {
      // An in-memory vault stands in for the desktop keyring.
      return OpenWorkspaceWith(dir, std::make_shared<database::MemoryVault>());
    });
  }
  fs::path dir_;
};

TEST_F(AppOnTheService, StartsOnTheDataFolderAndStopsCalls) {
  EnvVar data("TESSARY_DATA_DIR", (dir_ / "data").string());
  auto app = Make();
  ASSERT_TRUE(app->Startup(Context::Background()));
  // Opening the workspace creates the data folder; StorageDir itself does not.
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));
  auto info = app->TracedCall("appInfo", "", kTraceparent);
  EXPECT_EQ(WriteJson(info.ToJson()), R"({"result":{"version":"0.1.3","build":"3"},"traceId":")" +
                                          std::string(kPageTrace) + R"("})");
  auto connections = app->Call("connections", "");
  ASSERT_TRUE(connections) << connections.error().Message();
  EXPECT_TRUE(connections->is_array());
  // Unknown names reach the dispatcher, which refuses them.
  auto unknown = app->TracedCall("noSuchMethod", "{}", kTraceparent);
  // Unknown methods pass through App and are refused by the service.
  EXPECT_EQ(unknown.error, "unknown operation");
  app->Shutdown();
  auto after = app->TracedCall("connections", "", kTraceparent);
  // After Shutdown, calls answer the shutting-down error.
  EXPECT_EQ(after.error, "the application is shutting down");
}

// A port nobody listens on at the moment of the call.
int64_t FreePort() {
  // Binding port 0 lets the kernel choose a free port. Closing the socket frees it again, although
  // another process could take it before the test does.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Listening(int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed connect means something is listening on the port.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST_F(AppOnTheService, McpCallsStartAndStopTheHost) {
  EnvVar data("TESSARY_DATA_DIR", (dir_ / "data").string());
  auto app = Make();
  ASSERT_TRUE(app->Startup(Context::Background()));
  const std::string stopped = R"({"running":false,"endpoint":"","token":"","port":0})";
  const std::string bad_port = "choose a port between 1024 and 65535";
  // mcpStatus ignores its payload, even one that is not JSON.
  for (std::string payload : {"", "{not json"}) {  // the payload of mcpStatus is ignored
    auto status = app->Call("mcpStatus", payload);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(WriteJson(*status), stopped);
  }
  // Ports below 1024, above 65535 and negative ones are refused and reported as exceptions.
  for (std::string payload : {R"({"enabled":true,"port":1023})", R"({"enabled":true,"port":65536})",
                              R"({"enabled":true,"port":-1})"}) {
    auto traced = app->TracedCall("mcpConfigure", payload, kTraceparent);
    EXPECT_EQ(traced.error, bad_port) << payload;
    EXPECT_TRUE(traced.exception) << "a refused port is reported: " << payload;
  }
  // Malformed payloads give an error but not an exception.
  for (std::string payload : {"", "{", R"({"enabled":"yes"})", R"({"port":"43171"})"}) {
    auto traced = app->TracedCall("mcpConfigure", payload, kTraceparent);
    EXPECT_FALSE(traced.error.empty()) << payload;
    EXPECT_FALSE(traced.exception) << "a malformed payload is expected: " << payload;
  }
  EXPECT_EQ(WriteJson(*app->Call("mcpStatus", "")), stopped);

  const int64_t port = FreePort();
  auto started = app->Call("mcpConfigure", fmt::format(R"({{"enabled":true,"port":{}}})", port));
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["port"], port);
  EXPECT_EQ((*started)["endpoint"], fmt::format("http://127.0.0.1:{}/mcp", port));
  // The status read afterwards matches what the start call returned.
  EXPECT_EQ(*app->Call("mcpStatus", ""), *started);
  EXPECT_TRUE(Listening(port));

  // A second host cannot take the port: the listening error comes with the empty status.
  auto other = Make();
  // The variable is set after Make, but Startup reads it, so the second app opens its own data
  // folder.
  EnvVar other_data("TESSARY_DATA_DIR", (dir_ / "other").string());
  ASSERT_TRUE(other->Startup(Context::Background()));
  auto busy = other->TracedCall("mcpConfigure",
                                fmt::format(R"({{"enabled":true,"port":{}}})", port), kTraceparent);
  EXPECT_EQ(busy.error,
            fmt::format("could not listen on 127.0.0.1:{}: address already in use", port));
  other->Shutdown();

  // Disabling ignores the port, even one below 1024.
  auto off = app->Call("mcpConfigure", R"({"enabled":false,"port":1})");
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(WriteJson(*off), stopped);
  EXPECT_FALSE(Listening(port));

  // Shutdown stops a running host before the service closes.
  ASSERT_TRUE(app->Call("mcpConfigure", fmt::format(R"({{"enabled":true,"port":{}}})", port)));
  // Shutdown closes the workspace, which stops the host first, so the port stops listening.
  app->Shutdown();
  EXPECT_FALSE(Listening(port));
}

TEST_F(AppOnTheService, StartUpFailsOnUnreadableFiles) {
  // A broken file in the data folder makes Startup fail.
  for (std::string file : {"connections.json", "settings.json"}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / file) << "{broken";
    EnvVar data("TESSARY_DATA_DIR", dir_.string());
    auto started = Make()->Startup(Context::Background());
    EXPECT_FALSE(started) << file;
  }
  EnvVar data("TESSARY_DATA_DIR", std::nullopt), xdg("XDG_CONFIG_HOME", std::nullopt),
      home("HOME", std::nullopt);
  // With all three variables unset, StorageDir fails and Startup fails with it.
  EXPECT_FALSE(Make()->Startup(Context::Background()));
}

}  // namespace
}  // namespace tessary::app

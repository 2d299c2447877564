// A small program on the desktop layer: one window showing a page of its own that calls the bound
// object "Smoke", receives an event and reports what it saw. Used by the Xvfb test.
//
//   desktop_smoke [--hold] [--report FILE]
//
// Without --hold it quits once the page has reported; with it, it stays open (for a screenshot)
// until SIGTERM. The report (the page's findings, the time from process start to the page's first
// call, resident memory) goes to FILE, written once the page is done. Exit status 0 when every
// check passed.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/files.h"
#include "internal/platform/desktop/desktop.h"

namespace desktop = tessary::platform::desktop;
using tessary::OrderedJson;

namespace {

double NowMillis(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// Milliseconds since the kernel started this process.
double MillisSinceProcessStart() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start_ticks = std::stoull(field);
  }
  return NowMillis(CLOCK_BOOTTIME) - double(start_ticks) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// User and system time this process has used so far, in milliseconds.
double CpuMillis() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

constexpr char kMainFrameOnly[] = "calls are taken from the app's main frame only";

class Smoke {
 public:
  Smoke(desktop::Application& app, bool hold, std::string report)
      : app_(app), hold_(hold), report_(std::move(report)) {}

  OrderedJson Hello(std::string name) {
    if (first_call_ms_ < 0) {
      first_call_ms_ = MillisSinceProcessStart();
      first_call_cpu_ms_ = CpuMillis();
      started_epoch_ms_ = NowMillis(CLOCK_REALTIME) - first_call_ms_;
    }
    app_.Emit("file:action", "smoke");
    return OrderedJson{{"greeting", "Hello, " + name}};
  }

  tessary::Status Fail() { return tessary::Fail("planned failure"); }

  int64_t Ping(int64_t n) { return n; }

  void Done(OrderedJson page) {
    // Key order does not survive the message's way through the web view: compare by key.
    const OrderedJson& got = page.contains("env") ? page["env"] : OrderedJson::object();
    bool env = got.is_object() && got.size() == 3 && got.value("os", "") == "linux" &&
               got.value("arch", "") == "amd64" && got.value("platform", "") == "desktop";
    ok_ = !page.contains("error") && page.value("greeting", "") == "Hello, page" &&
          page.value("event", "") == "smoke" && page.value("failure", "") == "planned failure" &&
          page.value("unknown", "") == "unknown method Smoke.Missing" && env &&
          page.value("transport", "") == "webkit" && page.value("secure", false) &&
          page.value("inlineScriptBlocked", false) && page.value("stayed", false) &&
          !page.value("popupOpened", true) && !page.contains("pingMismatch") &&
          !page.value("frameHasRuntime", true) && page.value("frameCall", "") == kMainFrameOnly &&
          page.value("rawCall", "") == kMainFrameOnly &&
          page.value("forgedCall", "") == kMainFrameOnly;
    OrderedJson report = {{"ok", ok_.load()},
                          {"firstCallMs", first_call_ms_},
                          {"firstCallCpuMs", first_call_cpu_ms_},
                          {"pageStartMs", page.value("timeOrigin", 0.0) - started_epoch_ms_},
                          {"residentKiB", ResidentKiB()},
                          {"page", page}};
    std::string text = tessary::WriteJson(report);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    if (!report_.empty()) (void)tessary::WriteFileAtomic(report_, text + "\n");
    if (!hold_) (void)app_.Quit();
  }

  bool ok() const { return ok_; }

 private:
  desktop::Application& app_;
  bool hold_;
  std::string report_;
  double first_call_ms_ = -1;
  double first_call_cpu_ms_ = 0;
  double started_epoch_ms_ = 0;
  std::atomic<bool> ok_{false};
};

}  // namespace

int main(int argc, char** argv) {
  bool hold = false;
  std::string report;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--hold") {
      hold = true;
    } else if (arg == "--report" && i + 1 < argc) {
      report = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--hold] [--report FILE]\n", argv[0]);
      return 2;
    }
  }

  desktop::Application app(
      {.name = "Desktop Smoke", .description = "Desktop layer check", .assets = "/tessary/smoke"});
  Smoke smoke(app, hold, report);
  desktop::Service service("Smoke");
  service.Bind("Hello", &smoke, &Smoke::Hello)
      .Bind("Fail", &smoke, &Smoke::Fail)
      .Bind("Ping", &smoke, &Smoke::Ping)
      .Bind("Done", &smoke, &Smoke::Done);
  app.Bind(service);

  desktop::Menu menu;
  menu.AddSubmenu("File").AddItem("Close").SetAccelerator("CmdOrCtrl+W").OnClick([&] {
    (void)app.Quit();
  });
  menu.AddEditMenu();
  app.SetMenu(std::move(menu));
  app.CreateWindow({.title = "Desktop Smoke",
                    .size = {960, 680},
                    .min_size = {360, 480},
                    .background = {30, 30, 30, 255}});

  auto status = app.Run();
  if (!status) {
    std::fprintf(stderr, "desktop_smoke: %s\n", status.error().Message().c_str());
    return 1;
  }
  return smoke.ok() ? 0 : 1;
}

// The program with a probe beside "App" for the Xvfb test: the page's probe script reports each
// phase to Probe.Report, which writes <phase>.json into $TESSARY_PROBE_DIR with the time since
// the process started and its resident memory.
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "app/app.h"
#include "app/program.h"
#include "internal/base/files.h"
#include "internal/drivers/engines.h"
#include "internal/telemetry/telemetry.h"

namespace {

double Millis(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// The process start as Unix time in milliseconds.
double ProcessStartEpochMillis() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start_ticks = std::stoull(field);
  }
  double since = Millis(CLOCK_BOOTTIME) - double(start_ticks) * 1000.0 / double(sysconf(_SC_CLK_TCK));
  return Millis(CLOCK_REALTIME) - since;
}

class Probe {
 public:
  void Report(std::string phase, tessary::OrderedJson data) {
    const char* dir = std::getenv("TESSARY_PROBE_DIR");
    if (!dir) return;
    data["processStartEpochMs"] = ProcessStartEpochMillis();
    data["reportedEpochMs"] = Millis(CLOCK_REALTIME);
    (void)tessary::WriteFileAtomic(std::string(dir) + "/" + phase + ".json",
                                   tessary::WriteJson(data) + "\n");
  }
};

}  // namespace

int main() {
  tessary::drivers::RegisterEngines();
  auto telemetry = tessary::telemetry::Init(tessary::Context::Background(), tessary::app::kVersion);
  Probe probe;
  tessary::platform::desktop::Service bound("Probe");
  bound.Bind("Report", &probe, &Probe::Report);
  int status = tessary::app::RunProgram(
      {.assets = "/tessary/probe", .icon = "/tessary/probe/icon.png", .extra_services = {&bound}});
  if (status != 0) std::_Exit(status);
  if (telemetry.shutdown) telemetry.shutdown();
  return 0;
}

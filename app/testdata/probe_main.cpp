// The program with a probe beside "App" for the Xvfb test: the page's probe script reports each
// phase to Probe.Report, which writes <phase>.json into $TESSARY_PROBE_DIR; Probe.Plan gives it
// $TESSARY_PROBE_PLAN, and Probe.Seen tells it when the test has done its part of a step. Once the
// program has ended normally (services closed, telemetry shut down) it writes exit.json.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/app.h"
#include "app/program.h"
#include "internal/base/files.h"
#include "internal/drivers/engines.h"
#include "internal/platform/desktop/renderer.h"
#include "internal/telemetry/telemetry.h"

namespace {

class Probe {
 public:
  void Report(std::string phase, tessary::OrderedJson data) {
    const char* dir = std::getenv("TESSARY_PROBE_DIR");
    if (!dir) return;
    (void)tessary::WriteFileAtomic(std::string(dir) + "/" + phase + ".json",
                                   tessary::WriteJson(data) + "\n");
  }
  std::string Plan() {
    const char* plan = std::getenv("TESSARY_PROBE_PLAN");
    return plan ? plan : "";
  }
  // Whether the test has written <name> into $TESSARY_PROBE_DIR (it did its part of a step).
  bool Seen(std::string name) {
    const char* dir = std::getenv("TESSARY_PROBE_DIR");
    if (!dir || name.find('/') != std::string::npos) return false;
    return std::filesystem::exists(std::string(dir) + "/" + name);
  }
};

}  // namespace

int main() {
  // First: it sets environment variables, which is safe only while no other thread runs.
  tessary::platform::desktop::PrepareRenderer();
  tessary::drivers::RegisterEngines();
  auto telemetry = tessary::telemetry::Init(tessary::Context::Background(), tessary::app::kVersion);
  Probe probe;
  tessary::platform::desktop::Service bound("Probe");
  bound.Bind("Report", &probe, &Probe::Report)
      .Bind("Plan", &probe, &Probe::Plan)
      .Bind("Seen", &probe, &Probe::Seen);
  int status = tessary::app::RunProgram(
      {.assets = "/tessary/probe", .icon = "/tessary/probe/icon.png", .extra_services = {&bound}});
  if (status != 0) std::_Exit(status);
  if (telemetry.shutdown) telemetry.shutdown();
  probe.Report("exit", tessary::OrderedJson{{"status", status}});
  return 0;
}

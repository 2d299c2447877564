// Tessary: the desktop database workspace.
#include <cstdlib>

#include "app/app.h"
#include "app/program.h"
#include "internal/base/files.h"
#include "internal/drivers/engines.h"
#include "internal/platform/desktop/renderer.h"
#include "internal/telemetry/telemetry.h"

int main() {
  // First: it sets environment variables, which is safe only while no other thread runs.
  tessary::platform::desktop::PrepareRenderer();
  tessary::drivers::RegisterEngines();
  if (auto raised = tessary::RaiseOpenFileLimit(); !raised) {
    tessary::app::LogLine(raised.error().Message());
  }
  auto telemetry = tessary::telemetry::Init(tessary::Context::Background(), tessary::app::kVersion);
  if (telemetry.error) tessary::app::LogLine(telemetry.error->Message());
  int status = tessary::app::RunProgram();
  // A failed start-up ends at once, without the telemetry shutdown.
  if (status != 0) std::_Exit(status);
  if (telemetry.shutdown) telemetry.shutdown();
  return 0;
}

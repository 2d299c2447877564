// The program: the application with its bound App, menus and one window, run until it quits.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/desktop/service.h"

namespace tessary::app {

struct ProgramOptions {
  std::string assets = "/tessary/page";         // GResource folder of the page
  std::string icon = "/tessary/page/icon.png";  // the program's icon, the page's own picture
  std::vector<platform::desktop::Service*> extra_services;  // bound beside "App"
};

// Builds and runs the application once telemetry is set up. The exit status: 0 after a normal
// quit, 1 after the fatal log line (the services could not start, or the event loop failed).
int RunProgram(const ProgramOptions& options = {});

// Writes the fatal log line to standard error: local date and time, then the message.
void LogLine(std::string_view message);

}  // namespace tessary::app

// The application menu: File, the standard Edit menu, Connection and Tools. Every row sends the
// page "file:action" with its action id, prefixed for Connection and Tools by the menu's name in
// lower case and a colon.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "internal/platform/desktop/desktop.h"

namespace tessary::app {

struct MenuRow {
  const char* title;
  const char* accelerator;  // "" for none
  const char* action;
};

struct MenuTable {
  const char* title;
  const char* prefix;  // put before the action with a colon; "" sends the action as it stands
  std::span<const MenuRow> rows;
};

// File, Connection and Tools, in menu order (the Edit menu sits after File).
std::span<const MenuTable> MenuTables();

// The menu; send gets a row's composed action when the row is clicked.
platform::desktop::Menu BuildMenu(std::function<void(std::string)> send);

}  // namespace tessary::app

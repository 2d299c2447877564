/*
 * Declares the application menu as static tables of rows and turns them into a desktop menu.
 * BuildMenu walks the tables in order and makes one submenu for each. It composes each row's
 * action from the table's prefix and the row's id, and wires the row's click to the given send
 * callback. MenuTables exposes the same tables for reading.
 */
#include "app/menus.h"

namespace tessary::app {

namespace {

constexpr MenuRow kFileRows[] = {
    {"Open", "CmdOrCtrl+O", "open"},
    {"Import", "CmdOrCtrl+Shift+I", "import"},
    {"Close", "CmdOrCtrl+W", "close"},
};

constexpr MenuRow kConnectionRows[] = {
    {"New…", "", "new"},
    {"Edit…", "", "edit"},
    {"Manage Connections…", "CmdOrCtrl+K", "open"},
    {"Run Current Query", "CmdOrCtrl+Return", "run"},
    {"Run All Queries", "CmdOrCtrl+Shift+Return", "run-all"},
    {"Refresh Table Data", "CmdOrCtrl+R", "reload"},
    {"Reload Current Tab", "CmdOrCtrl+Alt+R", "reload-tab"},
    {"Reconnect", "CmdOrCtrl+Shift+R", "reconnect"},
    {"Disconnect", "CmdOrCtrl+Alt+.", "disconnect"},
};

constexpr MenuRow kToolsRows[] = {
    {"Process List", "CmdOrCtrl+.", "processes"},
    {"Table Relationships", "", "diagram"},
    {"User Management", "", "users"},
    {"Search Tables and Columns…", "", "search"},
    {"Back Up Database…", "", "backup"},
    {"Stash…", "", "stash"},
    {"Settings…", "CmdOrCtrl+,", "settings"},
};

// This is menu order; BuildMenu inserts the Edit menu right after the first entry, so File must
// stay first.
constexpr MenuTable kTables[] = {
    {"File", "", kFileRows},
    {"Connection", "connection", kConnectionRows},
    {"Tools", "tools", kToolsRows},
};

}  // namespace

std::span<const MenuTable> MenuTables() { return kTables; }

platform::desktop::Menu BuildMenu(std::function<void(std::string)> send) {
  platform::desktop::Menu menu;
  for (const MenuTable& table : kTables) {
    platform::desktop::Menu& sub = menu.AddSubmenu(table.title);
    for (const MenuRow& row : table.rows) {
      // For example, Connection's "Manage Connections…" sends "connection:open", while File's
      // "Open", with an empty prefix, sends just "open".
      std::string action =
          *table.prefix ? std::string(table.prefix) + ":" + row.action : std::string(row.action);
      auto& item = sub.AddItem(row.title).OnClick([send, action] { send(action); });
      // A row with an empty accelerator gets no shortcut.
      if (*row.accelerator) item.SetAccelerator(row.accelerator);
    }
    if (&table == &kTables[0]) menu.AddEditMenu();
  }
  return menu;
}

}  // namespace tessary::app

// Menus: the rows the program builds, their accelerators, and the GTK menu bar made from them.
#include <cctype>
#include <map>

#include "internal/platform/desktop/application_impl.h"

namespace tessary::platform::desktop {

namespace {

// The edit menu's rows: title, shown accelerator, editing command.
struct EditRow {
  const char* title;
  const char* accel;
  const char* command;
};
// Each row becomes its own "edit-N" action. Delete has no shown accelerator and names its command
// with the literal "Delete". The accel texts are display attributes only and are never registered
// with the application.
constexpr EditRow kEditRows[] = {
    {"Undo", "<Control>z", WEBKIT_EDITING_COMMAND_UNDO},
    {"Redo", "<Control><Shift>z", WEBKIT_EDITING_COMMAND_REDO},
    {"Cut", "<Control>x", WEBKIT_EDITING_COMMAND_CUT},
    {"Copy", "<Control>c", WEBKIT_EDITING_COMMAND_COPY},
    {"Paste", "<Control>v", WEBKIT_EDITING_COMMAND_PASTE},
    {"Delete", "", "Delete"},
    {"Select All", "<Control>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

// Held on the heap so the C callback can reach the std::function. The destroy notify of the
// activate handler deletes it.
struct ActionHandler {
  std::function<void()> fn;
};

// Exceptions stop here and go to ReportFault, so none of them unwinds through GLib's C frames.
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
  // The action map keeps its own reference, so the one from g_simple_action_new is dropped.
  g_action_map_add_action(G_ACTION_MAP(gtk), G_ACTION(action));
  g_object_unref(action);
}

}  // namespace

// The menus act on the page: the keys typed after a row was chosen go to the page again, not to
// the menu bar that the keyboard opened.
void Application::Impl::FocusPage() {
  if (view) gtk_widget_grab_focus(GTK_WIDGET(view));
}

// Walks the Menu tree depth-first and appends to the given GMenu. Every row, and every Edit row,
// takes the next number from the shared next_action counter, so action names such as "menu-3"
// followed by "edit-4" never repeat across submenus or repeated builds.
void Application::Impl::BuildMenu(GMenu* into, const Menu& m) {
  for (const auto& node : m.Nodes()) {
    if (node.submenu) {
      GMenu* sub = g_menu_new();
      BuildMenu(sub, *node.submenu);
      g_menu_append_submenu(into, node.submenu->Title().c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
    } else if (node.item) {
      std::string name = "menu-" + std::to_string(next_action++);
      // The raw pointer stays valid while the Menu tree lives. Each item sits behind its own
      // unique_ptr, so growing or moving the node vector never moves the item.
      MenuItem* item = node.item.get();
      AddAction(gtk, name, [this, item] {
        FocusPage();
        if (item->Handler()) item->Handler()();
      });
      std::string detailed = "app." + name;
      g_menu_append(into, item->Title().c_str(), detailed.c_str());
      if (!item->Accelerator().empty()) {
        // Checked when the row was given its accelerator.
        std::string accel = GtkAccelerator(item->Accelerator()).value_or("");
        // A NULL-terminated list, as gtk_application_set_accels_for_action expects, holding one
        // shortcut per row.
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(gtk, detailed.c_str(), accels);
      }
    } else if (node.edit_menu) {
      GMenu* edit = g_menu_new();
      for (const auto& row : kEditRows) {
        std::string name = std::string("edit-") + std::to_string(next_action++);
        std::string command = row.command;
        AddAction(gtk, name, [this, command] {
          FocusPage();
          // Each Edit row refocuses the view and then runs its WebKit editing command there, so
          // Cut or Paste acts on the page's focused element.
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

MenuItem& MenuItem::SetAccelerator(std::string accelerator) {
  accelerator_ = std::move(accelerator);
  return *this;
}

MenuItem& MenuItem::OnClick(std::function<void()> fn) {
  on_click_ = std::move(fn);
  return *this;
}

Menu& Menu::AddSubmenu(std::string title) {
  // Returns a reference to the Menu on the heap, which stays in place when later pushes grow
  // nodes_. This is why chains like AddSubmenu("File").AddItem(...) keep working.
  nodes_.push_back(Node{.submenu = std::make_unique<Menu>(std::move(title))});
  return *nodes_.back().submenu;
}

MenuItem& Menu::AddItem(std::string title) {
  nodes_.push_back(Node{.item = std::unique_ptr<MenuItem>(new MenuItem(std::move(title)))});
  return *nodes_.back().item;
}

void Menu::AddEditMenu() { nodes_.push_back(Node{.edit_menu = true}); }

// Splits the text on '+' and maps each leading part to a modifier, ignoring case. The last part is
// mapped as the key, and gtk_accelerator_parse then confirms the whole result.
Result<std::string> GtkAccelerator(std::string_view accelerator) {
  if (accelerator.empty()) return Fail("empty accelerator");
  std::vector<std::string> parts;
  std::size_t start = 0;
  // For "Ctrl++", the '+' at 4 ends "Ctrl". The next '+' sits at start 5 and is the last
  // character, so it becomes the key "+", which turns into "plus". "CmdOrCtrl+" instead leaves an
  // empty key and fails.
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
  // A single character goes through its Unicode keyval after lowercasing, so "O" gives "o" and "."
  // gives "period".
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
  // An empty name is refused, as is a parse that fails or yields keyval 0.
  if (name.empty() || !gtk_accelerator_parse(out.c_str(), &keyval, &mods) || keyval == 0) {
    return Fail(Errorf("unknown key \"{}\" in accelerator \"{}\"", key, accelerator));
  }
  return out;
}

}  // namespace tessary::platform::desktop

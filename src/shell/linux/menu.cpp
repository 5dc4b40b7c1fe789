// The standard menu bar: the application menu named after the product, then File, Edit, View
// and Window, with the desktop's usual accelerators.
#include <array>
#include <string>

#include "shell/linux/gobject.h"
#include "shell/linux/shell_state.h"

namespace pathmole::gtk {

namespace {

ShellState& state(gpointer data) {
  return *static_cast<ShellState*>(data);
}

// GTK knows the common licences by name; any other is shown as its identifier.
GtkLicense license_type(const std::string& spdx) {
  if (spdx == "MIT") return GTK_LICENSE_MIT_X11;
  if (spdx == "GPL-3.0-or-later") return GTK_LICENSE_GPL_3_0;
  if (spdx == "Apache-2.0") return GTK_LICENSE_APACHE_2_0;
  return GTK_LICENSE_CUSTOM;
}

void about(GSimpleAction*, GVariant*, gpointer data) {
  ShellState& shell = state(data);
  const AppConfig& config = shell.context.config;
  auto icon = app_icon();
  GtkLicense license = license_type(config.license);
  // A licence text resets the licence type, so the text (custom licences only) goes first.
  gtk_show_about_dialog(
      shell.window, "program-name", shell.context.package_info.name.c_str(), "version",
      config.version.c_str(), "comments", config.summary.c_str(), "logo", icon.get(), "license",
      license == GTK_LICENSE_CUSTOM ? config.license.c_str() : nullptr, "license-type", license,
      "website", config.website.c_str(), "modal", TRUE, nullptr);
}

// "Hide Pathmole" takes the whole application off the screen: every window that it has. GTK has no
// hidden state of an application that the desktop brings it back from: a window hidden with
// gtk_widget_set_visible() leaves the taskbar, and starting the program again starts another
// instance. So each window is minimized, which keeps it on the taskbar for the user to bring back.
void hide(GSimpleAction*, GVariant*, gpointer data) {
  for (GList* window = gtk_application_get_windows(state(data).app); window != nullptr;
       window = window->next) {
    gtk_window_minimize(GTK_WINDOW(window->data));
  }
}

void quit(GSimpleAction*, GVariant*, gpointer data) {
  g_application_quit(G_APPLICATION(state(data).app));
}

void close_window(GSimpleAction*, GVariant*, gpointer data) {
  if (GtkWindow* window = state(data).window) gtk_window_close(window);
}

// "Minimize" acts on the window whose menu it is, and on nothing else of the application.
void minimize(GSimpleAction*, GVariant*, gpointer data) {
  if (GtkWindow* window = state(data).window) gtk_window_minimize(window);
}

void zoom(GSimpleAction*, GVariant*, gpointer data) {
  GtkWindow* window = state(data).window;
  if (window == nullptr) return;
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

void toggle_fullscreen(GSimpleAction*, GVariant*, gpointer data) {
  GtkWindow* window = state(data).window;
  if (window == nullptr) return;
  if (gtk_window_is_fullscreen(window)) {
    gtk_window_unfullscreen(window);
  } else {
    gtk_window_fullscreen(window);
  }
}

// The Edit items act on the page: the web view applies them to its focused field or selection,
// which is also where the key presses would have gone had no accelerator caught them.
template <const char* Command>
void edit(GSimpleAction*, GVariant*, gpointer data) {
  if (WebKitWebView* view = state(data).view)
    webkit_web_view_execute_editing_command(view, Command);
}

constexpr char undo_command[] = WEBKIT_EDITING_COMMAND_UNDO;
constexpr char redo_command[] = WEBKIT_EDITING_COMMAND_REDO;
constexpr char cut_command[] = WEBKIT_EDITING_COMMAND_CUT;
constexpr char copy_command[] = WEBKIT_EDITING_COMMAND_COPY;
constexpr char paste_command[] = WEBKIT_EDITING_COMMAND_PASTE;
constexpr char select_all_command[] = WEBKIT_EDITING_COMMAND_SELECT_ALL;

constexpr GActionEntry app_actions[] = {
    {"about", about, nullptr, nullptr, nullptr, {}},
    {"hide", hide, nullptr, nullptr, nullptr, {}},
    {"quit", quit, nullptr, nullptr, nullptr, {}},
};

constexpr GActionEntry window_actions[] = {
    {"close", close_window, nullptr, nullptr, nullptr, {}},
    {"minimize", minimize, nullptr, nullptr, nullptr, {}},
    {"zoom", zoom, nullptr, nullptr, nullptr, {}},
    {"fullscreen", toggle_fullscreen, nullptr, nullptr, nullptr, {}},
    {"undo", edit<undo_command>, nullptr, nullptr, nullptr, {}},
    {"redo", edit<redo_command>, nullptr, nullptr, nullptr, {}},
    {"cut", edit<cut_command>, nullptr, nullptr, nullptr, {}},
    {"copy", edit<copy_command>, nullptr, nullptr, nullptr, {}},
    {"paste", edit<paste_command>, nullptr, nullptr, nullptr, {}},
    {"select-all", edit<select_all_command>, nullptr, nullptr, nullptr, {}},
};

struct Accelerator {
  const char* action;
  const char* keys;
};

constexpr Accelerator accelerators[] = {
    {"app.quit", "<Control>q"},        {"win.close", "<Control>w"},      {"win.undo", "<Control>z"},
    {"win.redo", "<Shift><Control>z"}, {"win.cut", "<Control>x"},        {"win.copy", "<Control>c"},
    {"win.paste", "<Control>v"},       {"win.select-all", "<Control>a"}, {"win.fullscreen", "F11"},
};

// A menu section: the rules between groups of items are the boundaries between sections.
using Item = std::array<const char*, 2>;  // label, detailed action

ObjectRef<GMenu> section(std::initializer_list<Item> items) {
  auto menu = adopt(g_menu_new());
  for (const Item& item : items) g_menu_append(menu.get(), item[0], item[1]);
  return menu;
}

ObjectRef<GMenu> menu_of_sections(std::initializer_list<ObjectRef<GMenu>*> sections) {
  auto menu = adopt(g_menu_new());
  for (ObjectRef<GMenu>* part : sections) {
    g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(part->get()));
  }
  return menu;
}

}  // namespace

void install_menu_bar(ShellState& shell) {
  const std::string& name = shell.context.package_info.name;
  std::string about_label = "About " + name;
  std::string hide_label = "Hide " + name;
  std::string quit_label = "Quit " + name;

  auto app_about = section({{about_label.c_str(), "app.about"}});
  auto app_hide = section({{hide_label.c_str(), "app.hide"}});
  auto app_quit = section({{quit_label.c_str(), "app.quit"}});
  auto app_menu = menu_of_sections({&app_about, &app_hide, &app_quit});

  auto file_menu = section({{"Close Window", "win.close"}});

  auto edit_history = section({{"Undo", "win.undo"}, {"Redo", "win.redo"}});
  auto edit_clipboard = section({{"Cut", "win.cut"},
                                 {"Copy", "win.copy"},
                                 {"Paste", "win.paste"},
                                 {"Select All", "win.select-all"}});
  auto edit_menu = menu_of_sections({&edit_history, &edit_clipboard});

  auto view_menu = section({{"Toggle Full Screen", "win.fullscreen"}});

  auto window_sizes = section({{"Minimize", "win.minimize"}, {"Zoom", "win.zoom"}});
  auto window_close = section({{"Close Window", "win.close"}});
  auto window_menu = menu_of_sections({&window_sizes, &window_close});

  auto bar = adopt(g_menu_new());
  g_menu_append_submenu(bar.get(), name.c_str(), G_MENU_MODEL(app_menu.get()));
  g_menu_append_submenu(bar.get(), "File", G_MENU_MODEL(file_menu.get()));
  g_menu_append_submenu(bar.get(), "Edit", G_MENU_MODEL(edit_menu.get()));
  g_menu_append_submenu(bar.get(), "View", G_MENU_MODEL(view_menu.get()));
  g_menu_append_submenu(bar.get(), "Window", G_MENU_MODEL(window_menu.get()));

  g_action_map_add_action_entries(G_ACTION_MAP(shell.app), app_actions,
                                  static_cast<gint>(std::size(app_actions)), &shell);
  gtk_application_set_menubar(shell.app, G_MENU_MODEL(bar.get()));
  for (const Accelerator& accelerator : accelerators) {
    const char* keys[] = {accelerator.keys, nullptr};
    gtk_application_set_accels_for_action(shell.app, accelerator.action, keys);
  }
}

void install_window_actions(ShellState& shell) {
  g_action_map_add_action_entries(G_ACTION_MAP(shell.window), window_actions,
                                  static_cast<gint>(std::size(window_actions)), &shell);
}

}  // namespace pathmole::gtk

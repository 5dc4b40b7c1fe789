// The program's own context menu in place of the web view's browser menu (Back, Forward, Stop,
// Reload). Result entries are plain elements without an address, so the page says which path was
// right-clicked: its `contextMenu` message arrives before WebKit asks for the menu, because both
// travel from the web process in the order the page's event produced them. WebKit shows no menu for
// the keyboard's menu keys (Shift+F10, Menu): the page asks for the focused entry's menu, which the
// shell shows at the entry.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/linux/gobject.h"
#include "shell/linux/shell_state.h"

namespace pathmole::gtk {

namespace {

ShellState& state(gpointer data) {
  return *static_cast<ShellState*>(data);
}

// The page's report of a right click: `{path: <string>}` on a result entry, `{}` elsewhere.
void take_target(JSCValue* message, ShellState& shell) {
  std::string path;
  if (jsc_value_is_object(message)) {
    auto value = adopt(jsc_value_object_get_property(message, "path"));
    if (value && jsc_value_is_string(value.get())) {
      OwnedText text = OwnedText::adopt(jsc_value_to_string(value.get()));
      if (text) path = text.get();
    }
  }
  shell.context_target.result_path = std::move(path);
}

void on_target(WebKitUserContentManager*, JSCValue* message, gpointer data) {
  // Without the report, the next menu is the one for no result entry.
  guard([&] { take_target(message, state(data)); },
        [&] { state(data).context_target.result_path.clear(); });
}

// An item of the program's own: `run` gets the shell and the item's text argument.
using ItemAction = void (*)(ShellState& shell, const std::string& argument);

struct ItemClosure {
  ShellState* shell;
  ItemAction run;
  std::string argument;
};

void activate_item(GSimpleAction*, GVariant*, gpointer data) {
  auto* closure = static_cast<ItemClosure*>(data);
  guard([&] { closure->run(*closure->shell, closure->argument); });
}

void free_closure(gpointer data, GClosure*) {
  delete static_cast<ItemClosure*>(data);
}

WebKitContextMenuItem* own_item(ShellState& shell, const char* name, const char* label,
                                ItemAction run, std::string argument) {
  auto action = adopt(g_simple_action_new(name, nullptr));
  g_signal_connect_data(action.get(), "activate", G_CALLBACK(activate_item),
                        new ItemClosure{&shell, run, std::move(argument)}, free_closure,
                        GConnectFlags{});
  return webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()), label, nullptr);
}

void open_result(ShellState& shell, const std::string& path) {
  open_path(shell.window, path);
}

void show_result_in_folder(ShellState& shell, const std::string& path) {
  show_in_folder(shell.window, path);
}

void copy_result_path(ShellState& shell, const std::string& path) {
  if (shell.view == nullptr) return;
  set_clipboard_text(gtk_widget_get_clipboard(GTK_WIDGET(shell.view)), path);
}

void edit_command(ShellState& shell, const std::string& command) {
  if (shell.view != nullptr) webkit_web_view_execute_editing_command(shell.view, command.c_str());
}

// WebKit's own items that the program keeps, by the context they serve, with the names the log
// gives them.
struct KeptAction {
  WebKitContextMenuAction action;
  const char* name;
};

constexpr std::array<KeptAction, 5> field_actions = {{
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "Cut"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "Copy"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "Paste"},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "Delete"},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "Select All"},
}};

// The proposed menu's item for `action`, taken out of it, or a new one when WebKit proposed none
// (WebKit enables its own items by the state of the field or selection). Either way the handle
// owns one reference, which it gives back once the menu holds its own: adding an item to a menu
// takes a reference of the menu's (it sinks a new item's floating one, and adds one to an item
// already owned, as a proposed item is).
ObjectRef<WebKitContextMenuItem> take_item(std::vector<ObjectRef<WebKitContextMenuItem>>& proposed,
                                           WebKitContextMenuAction action) {
  for (auto& item : proposed) {
    if (item && webkit_context_menu_item_get_stock_action(item.get()) == action)
      return std::move(item);
  }
  return adopt(g_object_ref_sink(webkit_context_menu_item_new_from_stock_action(action)));
}

#ifdef PATHMOLE_ALLOW_AUTOMATION
// The automation build counts the items that its menus have held and that are still alive, for
// the end-to-end tests to see that a menu's items go with it. The count is kept on the view; each
// item counted holds a share of it, so it stays as long as an item might still go.
using ItemCount = std::shared_ptr<std::size_t>;
constexpr const char* item_count_key = "pathmole-menu-items-alive";

const ItemCount& item_count(WebKitWebView* view) {
  return *static_cast<ItemCount*>(g_object_get_data(G_OBJECT(view), item_count_key));
}

void count_item(WebKitWebView* view, WebKitContextMenuItem* item) {
  if (g_object_get_data(G_OBJECT(item), item_count_key) != nullptr) return;  // counted
  const ItemCount& count = item_count(view);
  g_object_weak_ref(
      G_OBJECT(item),
      [](gpointer data, GObject*) {
        auto* share = static_cast<ItemCount*>(data);
        --**share;
        delete share;
      },
      new ItemCount(count));
  g_object_set_data(G_OBJECT(item), item_count_key, GINT_TO_POINTER(1));
  ++*count;
}

void start_item_count(WebKitWebView* view) {
  g_object_set_data_full(G_OBJECT(view), item_count_key,
                         new ItemCount(std::make_shared<std::size_t>(0)),
                         [](gpointer count) { delete static_cast<ItemCount*>(count); });
}
#else
void count_item(WebKitWebView*, WebKitContextMenuItem*) {}
void start_item_count(WebKitWebView*) {}
#endif

// The menu is drawn by GTK, out of a WebDriver client's reach: the automation build says what each
// menu offers, for the end-to-end tests to read.
#ifdef PATHMOLE_ALLOW_AUTOMATION
void report_menu(const std::vector<std::string>& names) {
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "" : "|") + name;
  std::fprintf(stderr, "pathmole: context menu: [%s]\n", listed.c_str());
}
#else
void report_menu(const std::vector<std::string>&) {}
#endif

// When WebKit has dismissed a menu, and the closed menu has let go of its window: the tests wait
// for this before they right-click again.
#ifdef PATHMOLE_ALLOW_AUTOMATION
void report_dismissed() {
  std::fputs("pathmole: context menu dismissed\n", stderr);
}
#else
void report_dismissed() {}
#endif

gboolean focus_view(gpointer data) {
  auto* view_ref = static_cast<WeakRef<WebKitWebView>*>(data);
  if (auto view = view_ref->get(); view && !gtk_widget_has_focus(GTK_WIDGET(view.get())))
    gtk_widget_grab_focus(GTK_WIDGET(view.get()));
  return G_SOURCE_REMOVE;
}

// WebKit keeps its closed menu, a popover of the view, until the next right click, and with it the
// menu's window. GTK 4.8 still sends that hidden window input of its own making: when a layout
// changes under a pointer that has not moved, GTK asks GDK for a made-up motion on the window that
// holds the pointer's widget, and while the menu was open that is the menu's. GDK makes it at a
// later frame, after the menu has gone, and GTK, finding no widget to pick in a hidden popover,
// gives the pointer to the popover itself. The next right click on the same spot, with no real
// motion after that made-up one, then went to the closed menu, and no menu came. Traced: the
// made-up motion on the hidden window, then the press handed to the popover. With the mouse held
// still between clicks, every second right click was lost, on a quiet machine too; with the
// pointer moved onto the same spot before each one, 5 of 120 beside 15 busy loops. Without its
// window the closed menu gets nothing; a popover shown again makes a new one.
void drop_closed_menu_windows(WebKitWebView* view) {
  for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(view)); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (GTK_IS_POPOVER(child) && !gtk_widget_get_visible(child) && gtk_widget_get_realized(child))
      gtk_widget_unrealize(child);
  }
}

// The web view's menu gone (chosen, Escape, a click elsewhere). WebKit says so as GTK closes the
// menu, right after hiding it, when GTK has just moved the pointer's widget out of the menu. The
// menu's window goes there and then: an event for it handled first (a motion while the menu
// closes) would give the pointer to the popover again, and GTK would later ask a motion of a
// popover with no window at all. And the focus goes back to the view: GTK hands it on to the menu
// bar when the menu that held it goes, and the page then takes no key until it is clicked. The
// focus goes back once GTK has finished closing the menu.
void on_menu_dismissed(WebKitWebView* view, gpointer) {
  drop_closed_menu_windows(view);
  g_idle_add_full(G_PRIORITY_DEFAULT, focus_view, new WeakRef<WebKitWebView>(view),
                  [](gpointer data) { delete static_cast<WeakRef<WebKitWebView>*>(data); });
  report_dismissed();
}

gboolean build_menu(WebKitWebView* view, WebKitContextMenu* menu, WebKitHitTestResult* hit,
                    ShellState& shell) {
  // Each right click reports its own target; a stale one must never apply to the next menu.
  std::string result_path = std::exchange(shell.context_target.result_path, {});
#ifdef PATHMOLE_ALLOW_AUTOMATION
  // How many items of earlier menus are still alive, which must be none.
  std::fprintf(stderr, "pathmole: context menu items alive: %zu\n", *item_count(view));
#endif

  std::vector<ObjectRef<WebKitContextMenuItem>> proposed;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    proposed.push_back(retain(static_cast<WebKitContextMenuItem*>(item->data)));
    count_item(view, proposed.back().get());
  }
  webkit_context_menu_remove_all(menu);

  std::vector<std::string> names;
  auto append = [&](WebKitContextMenuItem* item, const char* name) {
    count_item(view, item);
    webkit_context_menu_append(menu, item);
    names.emplace_back(name);
  };
  auto separate = [&] { append(webkit_context_menu_item_new_separator(), "-"); };

  if (webkit_hit_test_result_context_is_editable(hit)) {
    append(own_item(shell, "undo", "Undo", edit_command, WEBKIT_EDITING_COMMAND_UNDO), "Undo");
    append(own_item(shell, "redo", "Redo", edit_command, WEBKIT_EDITING_COMMAND_REDO), "Redo");
    separate();
    for (const KeptAction& kept : field_actions) {
      if (kept.action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL) separate();
      append(take_item(proposed, kept.action).get(), kept.name);
    }
  } else if (!result_path.empty()) {
    append(own_item(shell, "open", "Open", open_result, result_path), "Open");
    append(own_item(shell, "show-in-folder", "Open Containing Folder", show_result_in_folder,
                    result_path),
           "Open Containing Folder");
    append(own_item(shell, "copy-path", "Copy Path", copy_result_path, result_path), "Copy Path");
  } else if (webkit_hit_test_result_context_is_selection(hit)) {
    append(take_item(proposed, WEBKIT_CONTEXT_MENU_ACTION_COPY).get(), "Copy");
    append(take_item(proposed, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL).get(), "Select All");
  }

  report_menu(names);
  // Nothing to offer: no menu at all rather than an empty one.
  return names.empty() ? TRUE : FALSE;
}

gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, WebKitHitTestResult* hit,
                         gpointer data) {
  // A menu that could not be built is not shown (WebKit's own would offer Reload).
  return guard([&] { return build_menu(view, menu, hit, state(data)); }, [] { return TRUE; });
}

// --- the result menu for the keyboard

// The actions of the keyboard's result menu, in the view's "result" group; each takes the path.
void key_open(GSimpleAction*, GVariant* path, gpointer data) {
  guard([&] { open_result(state(data), g_variant_get_string(path, nullptr)); });
}

void key_show_in_folder(GSimpleAction*, GVariant* path, gpointer data) {
  guard([&] { show_result_in_folder(state(data), g_variant_get_string(path, nullptr)); });
}

void key_copy_path(GSimpleAction*, GVariant* path, gpointer data) {
  guard([&] { copy_result_path(state(data), g_variant_get_string(path, nullptr)); });
}

constexpr std::array<GActionEntry, 3> result_actions = {{
    {"open", key_open, "s", nullptr, nullptr, {0, 0, 0}},
    {"show-in-folder", key_show_in_folder, "s", nullptr, nullptr, {0, 0, 0}},
    {"copy-path", key_copy_path, "s", nullptr, nullptr, {0, 0, 0}},
}};

gboolean unparent_menu(gpointer popover) {
  gtk_widget_unparent(GTK_WIDGET(popover));
  g_object_unref(popover);
  return G_SOURCE_REMOVE;
}

void on_key_menu_closed(GtkPopover* popover, gpointer) {
  // Later: GTK runs the chosen item's action after the menu has closed, through the menu's place in
  // the view.
  g_idle_add(unparent_menu, g_object_ref(popover));
}

// The view is going (its window closed while the menu was open): the menu goes with it now. GTK
// leaves a widget's children to the widget itself, and the view knows nothing of this one, which
// would otherwise outlive it with a parent that is gone. A later unparent finds no parent and
// does nothing.
void on_view_destroyed(GtkWidget* /*view*/, gpointer popover) {
  gtk_widget_unparent(GTK_WIDGET(popover));
}

// The window is asked to close while the menu is open (the window manager's close: the menu takes
// the keys). The menu goes first, while the window still stands. GTK's tooltips keep the window
// that the pointer last crossed, which is the menu's from its pointer grab on, and a tooltip delay
// still running then (half a second after the grab or the pointer's last motion on the menu) can
// fall due in the same turn of the event loop as the close, when the two waited together on a busy
// machine. The menu outlives its own window there (GTK still holds it), and GTK asked a window
// that was gone where the pointer is on it (gtk_tooltip_show_tooltip): two warnings. So the tooltip
// is moved off the menu: asked again, as after a motion, it takes the window under the pointer,
// which GTK lets go of as the window goes. With the pointer outside the program's windows GTK finds
// none to take, and the tooltip keeps the menu.
gboolean on_window_close(GtkWindow* /*window*/, gpointer popover) {
  gtk_popover_popdown(GTK_POPOVER(popover));
  if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(popover))) {
    gtk_widget_unparent(GTK_WIDGET(popover));
    gtk_widget_trigger_tooltip_query(parent);
  }
  return FALSE;
}

// Shows the result menu for `path` below the box `at` (view coordinates), as a right click does.
void show_key_menu(ShellState& shell, const std::string& path, const GdkRectangle& at) {
  if (shell.view == nullptr) return;
  struct Item {
    const char* label;
    const char* action;
  };
  constexpr std::array<Item, 3> items = {{{"Open", "result.open"},
                                          {"Open Containing Folder", "result.show-in-folder"},
                                          {"Copy Path", "result.copy-path"}}};
  auto menu = adopt(g_menu_new());
  std::vector<std::string> names;
  for (const Item& item : items) {
    auto entry = adopt(g_menu_item_new(item.label, nullptr));
    g_menu_item_set_action_and_target_value(entry.get(), item.action,
                                            g_variant_new_string(path.c_str()));
    g_menu_append_item(menu.get(), entry.get());
    names.emplace_back(item.label);
  }
  GtkWidget* popover = gtk_popover_menu_new_from_model(G_MENU_MODEL(menu.get()));
  gtk_widget_set_parent(popover, GTK_WIDGET(shell.view));
  gtk_popover_set_pointing_to(GTK_POPOVER(popover), &at);
  gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
  gtk_popover_set_has_arrow(GTK_POPOVER(popover), FALSE);
  gtk_widget_set_halign(popover, GTK_ALIGN_START);
  g_signal_connect(popover, "closed", G_CALLBACK(on_key_menu_closed), nullptr);
  // Disconnected by GLib when the menu itself goes first.
  g_signal_connect_object(shell.view, "destroy", G_CALLBACK(on_view_destroyed), popover,
                          GConnectFlags{});
  if (shell.window != nullptr) {
    g_signal_connect_object(shell.window, "close-request", G_CALLBACK(on_window_close), popover,
                            GConnectFlags{});
  }
  report_menu(names);
  gtk_popover_popup(GTK_POPOVER(popover));
}

// A coordinate of the page's box, in the range a window can have; 0 when it is no number.
int coordinate_property(JSCValue* object, const char* name) {
  auto value = adopt(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_number(value.get())) return 0;
  const double number = jsc_value_to_double(value.get());
  if (!std::isfinite(number)) return 0;
  return static_cast<int>(std::clamp(number, -1e6, 1e6));
}

// The page's call for the result menu of a menu key: `{path, x, y, width, height}`, the focused
// entry and its box in the view.
void take_menu_call(JSCValue* message, ShellState& shell) {
  if (!jsc_value_is_object(message)) return;
  auto path_value = adopt(jsc_value_object_get_property(message, "path"));
  if (!path_value || !jsc_value_is_string(path_value.get())) return;
  OwnedText path = OwnedText::adopt(jsc_value_to_string(path_value.get()));
  if (!path || *path.get() == '\0') return;
  GdkRectangle at{coordinate_property(message, "x"), coordinate_property(message, "y"),
                  coordinate_property(message, "width"), coordinate_property(message, "height")};
  show_key_menu(shell, path.get(), at);
}

void on_menu_call(WebKitUserContentManager*, JSCValue* message, gpointer data) {
  guard([&] { take_menu_call(message, state(data)); });
}

// Shift+F10 and the Menu key go to the page, which asks for its focused entry's menu, and to
// nothing else. They reach the page in order with the keys before them, so the menu is for the
// entry those keys left focused (a question asked of the page from here could overtake keys that
// the view still holds for it). Left to GTK, they also open GTK's text menu (Cut, Copy, Paste...)
// at the window's corner: the view holds a text view of WebKit's whose keys they are. So they are
// taken at the window, before any widget, and handed to the view's own handlers, with that text
// view's menu turned off.
gboolean on_key(GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType modifiers,
                gpointer data) {
  const auto held = modifiers & gtk_accelerator_get_default_mod_mask();
  const bool menu_key =
      (keyval == GDK_KEY_Menu && held == 0) || (keyval == GDK_KEY_F10 && held == GDK_SHIFT_MASK);
  ShellState& shell = state(data);
  if (!menu_key || shell.view == nullptr || shell.window == nullptr) return FALSE;
  auto* view = GTK_WIDGET(shell.view);
  GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(shell.window));
  if (focus == nullptr || (focus != view && !gtk_widget_is_ancestor(focus, view))) return FALSE;
  for (GtkWidget* child = gtk_widget_get_first_child(view); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (GTK_IS_TEXT_VIEW(child)) gtk_widget_action_set_enabled(child, "menu.popup", FALSE);
  }
  gtk_event_controller_key_forward(controller, view);
  return TRUE;
}

}  // namespace

bool attach_context_menu(WebKitWebView* view, WebKitUserContentManager* manager,
                         ShellState& shell) {
  // Default world (null): the page's own script reports the target.
  if (!webkit_user_content_manager_register_script_message_handler(manager, "contextMenu",
                                                                   nullptr)) {
    return false;
  }
  g_signal_connect(manager, "script-message-received::contextMenu", G_CALLBACK(on_target), &shell);
  if (!webkit_user_content_manager_register_script_message_handler(manager, "resultMenu",
                                                                   nullptr)) {
    return false;
  }
  g_signal_connect(manager, "script-message-received::resultMenu", G_CALLBACK(on_menu_call),
                   &shell);
  start_item_count(view);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &shell);
  g_signal_connect(view, "context-menu-dismissed", G_CALLBACK(on_menu_dismissed), nullptr);

  auto actions = adopt(g_simple_action_group_new());
  g_action_map_add_action_entries(G_ACTION_MAP(actions.get()), result_actions.data(),
                                  static_cast<gint>(result_actions.size()), &shell);
  gtk_widget_insert_action_group(GTK_WIDGET(view), "result", G_ACTION_GROUP(actions.get()));
  return true;
}

void attach_menu_keys(ShellState& shell) {
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key), &shell);
  gtk_widget_add_controller(GTK_WIDGET(shell.window), keys);
}

}  // namespace pathmole::gtk

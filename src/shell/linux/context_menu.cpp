// The program's own context menu in place of the web view's browser menu (Back, Forward, Stop,
// Reload). Result entries are plain elements without an address, so the page says which path was
// right-clicked: its `contextMenu` message arrives before WebKit asks for the menu, because both
// travel from the web process in the order the page's event produced them.
#include <array>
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
  gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(shell.view)), path.c_str());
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

#ifdef PATHMOLE_ALLOW_AUTOMATION
  // The menu is drawn by GTK, out of a WebDriver client's reach: the automation build says what
  // it offers, for the end-to-end tests to read.
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "" : "|") + name;
  std::fprintf(stderr, "pathmole: context menu: [%s]\n", listed.c_str());
#endif
  // Nothing to offer: no menu at all rather than an empty one.
  return names.empty() ? TRUE : FALSE;
}

// On GTK 4.8 the web view does not get the keyboard focus back when its menu closes (the page has
// no focus then), so keys typed after Escape reached nothing until the next click: the focus goes
// back to the view the menu was opened on.
void on_menu_dismissed(WebKitWebView* view, gpointer) {
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, WebKitHitTestResult* hit,
                         gpointer data) {
  // A menu that could not be built is not shown (WebKit's own would offer Reload).
  return guard([&] { return build_menu(view, menu, hit, state(data)); }, [] { return TRUE; });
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
  start_item_count(view);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &shell);
  g_signal_connect(view, "context-menu-dismissed", G_CALLBACK(on_menu_dismissed), nullptr);
  return true;
}

}  // namespace pathmole::gtk

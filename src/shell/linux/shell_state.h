// The running GTK shell: what it keeps while the event loop runs, and the pieces that build the
// window. Everything here runs on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/bridge.h"
#include "shell/invoke_queue.h"
#include "shell/shell.h"

namespace pathmole::gtk {

// What the shell owns from `run` to the end of the process.
struct ShellState {
  Settings settings;
  ApplicationContext context;
  std::unique_ptr<InvokeQueue> invokes;  // the one worker that runs the invoke handler
  GtkApplication* app = nullptr;         // owned by `run`
  GtkWindow* window = nullptr;           // owned by GTK while it is open
  WebKitWebView* view = nullptr;         // owned by `window`
  std::string error;                     // why the start failed, if it did
};

// Sets the application's standard menu bar and the accelerators of its items, and adds the
// application-level actions (about, hide, quit). Call before the window is created.
void install_menu_bar(ShellState& shell);

// Adds the actions that the menu bar's window items trigger to `shell.window`.
void install_window_actions(ShellState& shell);

// Creates the window's web view: the page scheme, the bridge, the navigation lock and (in the
// automation build) the automation hooks. Null, with `shell.error` set, when it cannot.
WebKitWebView* create_web_view(ShellState& shell);

// Registers the `invoke` and `dialog` handlers on `manager`; false when WebKit refuses one.
bool attach_bridge(WebKitUserContentManager* manager, ShellState& shell);

// Shows the native chooser that `request` asks for, modal on `parent`, and calls `done` once with
// the chosen path, or nothing when the user cancels.
void show_chooser(GtkWindow* parent, const DialogRequest& request,
                  std::function<void(std::optional<std::string>)> done);

}  // namespace pathmole::gtk

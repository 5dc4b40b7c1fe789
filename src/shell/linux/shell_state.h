// The running GTK shell: what it keeps while the event loop runs, and the pieces that build the
// window. Everything here runs on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app_origin.h"
#include "shell/call_stops.h"
#include "shell/dialog.h"
#include "shell/invoke_message.h"
#include "shell/invoke_queue.h"
#include "shell/linux/gobject.h"
#include "shell/list_parts.h"
#include "shell/reply_payload.h"
#include "shell/shell.h"

namespace pathmole::gtk {

// What the page last said lies under the pointer of a right click.
struct ContextTarget {
  std::string result_path;  // the result entry's path; empty when it was no result entry
};

// What the shell owns from `run` to the end of the process.
struct ShellState {
  ShellState() = default;
  // Cuts every tie that GTK and WebKit objects still have to this state, so that no callback
  // of an object that outlives `run` (the process-wide web context) can reach it.
  ~ShellState();
  ShellState(const ShellState&) = delete;
  ShellState& operator=(const ShellState&) = delete;

  // Makes `window` and `view` the shell's; each pointer reads null once its object is gone.
  void watch(GtkWindow* new_window, WebKitWebView* new_view);

  Settings settings;
  ApplicationContext context;
  std::unique_ptr<InvokeQueue> invokes;     // the one worker that runs the invoke handler
  CallStops call_stops;                     // of the invokes whose replies are still to come
  GtkApplication* app = nullptr;            // owned by `run`
  GtkWindow* window = nullptr;              // owned by GTK while it is open; null once destroyed
  WebKitWebView* view = nullptr;            // owned by `window`; null once destroyed
  WebKitWebContext* web_context = nullptr;  // the process-wide context the view uses
  ContextTarget context_target;
  std::uint64_t dialog_tickets = 0;  // how many choosers the page has asked for
  std::string error;                 // why the start failed, if it did
};

// Sets the application's standard menu bar and the accelerators of its items, and adds the
// application-level actions (about, hide, quit). Call before the window is created.
void install_menu_bar(ShellState& shell);

// Adds the actions that the menu bar's window items trigger to `shell.window`.
void install_window_actions(ShellState& shell);

// Creates the window's web view: the page scheme, the bridge, the navigation lock, the context
// menu and (in the automation build) the automation hooks. Null, with `shell.error` set, when it
// cannot.
WebKitWebView* create_web_view(ShellState& shell);

// Registers the `invoke`, `cancel`, `more` and `dialog` handlers on `manager`; false when WebKit
// refuses one.
bool attach_bridge(WebKitUserContentManager* manager, ShellState& shell);

// Replaces the web view's own context menu with the program's: the result items on a result
// entry, the edit items in a text field, copying on selected text, nothing elsewhere. False when
// WebKit refuses the page's message handler for it.
bool attach_context_menu(WebKitWebView* view, WebKitUserContentManager* manager, ShellState& shell);

// Hands the keyboard's menu keys (Shift+F10, Menu) that come to `shell.view` to the view alone,
// where the page asks for a result entry's menu by them; GTK would open a text menu of its own for
// them. Call once the window holds the view.
void attach_menu_keys(ShellState& shell);

// Makes the icon built into the shell a resource of the process, where GtkApplication's icon
// search path finds it under the application id's name. Call once, before the application runs.
void register_app_icon();

// The application's icon, built into the shell (the about panel shows it). Call after
// `register_app_icon`.
ObjectRef<GdkTexture> app_icon();

// Has the text that the web view puts on `display`'s clipboard and primary selection served to
// other programs by the shell, at any length, with the window going on meanwhile.
void serve_clipboard_text(GdkDisplay* display);

// Puts `text` on `clipboard`, served as the web view's copies are.
void set_clipboard_text(GdkClipboard* clipboard, const std::string& text);

// Receives the chooser's answer: the chosen path, or nothing.
using ChooserDone = std::function<void(std::optional<std::string>)>;

// Shows the native chooser that `request` asks for, modal on `parent`, and calls `done` exactly
// once: with the chosen path, or nothing when the user cancels or the window goes first.
void show_chooser(GtkWindow* parent, const DialogRequest& request, ChooserDone done);

// Opens `path` in its default application; when it has none, offers the desktop's choice of
// application, modal on `parent`. Reports nothing: the user sees what happens.
void open_path(GtkWindow* parent, const std::string& path);

// Shows the folder that holds `path` in the file manager, with `path` selected where the desktop
// supports it (org.freedesktop.FileManager1), else by opening the folder itself.
void show_in_folder(GtkWindow* parent, const std::string& path);

}  // namespace pathmole::gtk

// The shell's entry on Linux: a GtkApplication with one GtkApplicationWindow holding the web view.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "shell/linux/gobject.h"
#include "shell/linux/shell_state.h"

namespace pathmole {

namespace gtk {

ShellState::~ShellState() {
  // The default web context lives as long as the process and was handed this state.
  if (web_context != nullptr) g_signal_handlers_disconnect_by_data(web_context, this);
  if (window != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
  if (view != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
}

void ShellState::watch(GtkWindow* new_window, WebKitWebView* new_view) {
  window = new_window;
  view = new_view;
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
}

}  // namespace gtk

namespace {

// The height of everything the window stacks around its child (a client-side title bar, the
// menu bar), so that the web view itself gets the configured content size.
int window_chrome_height(GtkWidget* window, GtkWidget* content, int width) {
  int height = 0;
  for (GtkWidget* child = gtk_widget_get_first_child(window); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (child == content || !gtk_widget_get_visible(child)) continue;
    int minimum = 0;
    int natural = 0;
    gtk_widget_measure(child, GTK_ORIENTATION_VERTICAL, width, &minimum, &natural, nullptr,
                       nullptr);
    height += natural;
  }
  return height;
}

// The program writes nothing, but GTK's file choosers add every chosen file and folder to the
// desktop's list of recently used files, which GTK's recent-files manager saves a moment later in
// the default handler of its "changed" signal. Emptying that handler keeps the additions in this
// process's memory. (Turning gtk-recent-files-enabled off would not do: GTK then saves an empty
// list over the user's.) The other save, at the end of the program, is `end_program`'s matter.
void keep_recent_files_in_memory() {
  // Referenced for the rest of the process, so the change stays with the class.
  auto* recent = static_cast<GtkRecentManagerClass*>(g_type_class_ref(GTK_TYPE_RECENT_MANAGER));
  recent->changed = [](GtkRecentManager*) {};
}

using MainLoopRef = gtk::Ref<GMainLoop, g_main_loop_unref>;

// Hands what the program put on the clipboard to the desktop's clipboard manager, if one runs, so
// that it can still be pasted once the program is gone. A manager that does not answer within 10
// seconds is given up on, as GTK itself does at the end of a program.
void hand_clipboard_to_manager() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  GdkClipboard* clipboard = gdk_display_get_clipboard(display);
  if (!gdk_clipboard_is_local(clipboard)) return;  // nothing of the program's own to keep
  auto loop = MainLoopRef::adopt(g_main_loop_new(nullptr, FALSE));
  gdk_clipboard_store_async(
      clipboard, G_PRIORITY_HIGH, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        gdk_clipboard_store_finish(GDK_CLIPBOARD(source), result, nullptr);
        g_main_loop_quit(static_cast<GMainLoop*>(data));
      },
      g_main_loop_ref(loop.get()));  // the reference ends with the process
  guint timeout = g_timeout_add_seconds(
      10,
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop.get());
  g_main_loop_run(loop.get());
  g_clear_handle_id(&timeout, g_source_remove);
}

// The event loop has ended and the program is done. GtkApplication's own shutdown, which runs
// after this handler, would save GTK's list of recently used files over the desktop's: GTK forces
// that save whether or not anything changed (an absent list is then written empty), and the list
// would hold every file and folder chosen here. So the program ends here, after the one part of
// that shutdown that serves the user, keeping the clipboard. Ending instead of unwinding also
// spares the invoke worker, which may still be inside a long search: neither it nor its reply may
// hold up or outlive an orderly teardown of the objects it refers to.
void end_program(GApplication* /*app*/, gpointer data) {
  // A start that failed returns to `run`, which reports it.
  if (!static_cast<gtk::ShellState*>(data)->error.empty()) return;
  hand_clipboard_to_manager();
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}

void open_window(gtk::ShellState& shell) {
  const WindowConfig& config = shell.context.config.window;
  WebKitWebView* view = gtk::create_web_view(shell);
  if (view == nullptr) {
    g_application_quit(G_APPLICATION(shell.app));
    return;
  }

  // No theme of its own: GTK follows the desktop's light or dark preference, and the web view
  // reports the same to the page's prefers-color-scheme. GTK's other defaults are the window's
  // too (resizable, closable, decorated).
  GtkWidget* window = gtk_application_window_new(shell.app);
  shell.watch(GTK_WINDOW(window), view);
  gtk_widget_set_name(window, config.label.c_str());
  gtk_window_set_title(shell.window, config.title.c_str());
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window),
                                          shell.settings.standard_menu_bar);
  gtk_window_set_child(shell.window, GTK_WIDGET(view));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  gtk::attach_menu_keys(shell);
  gtk::install_window_actions(shell);

  // The configured size is the web view's; the title bar (where GTK draws it) and the menu bar
  // exist only once the window is realized, so measure them then.
  gtk_widget_realize(window);
  int width = static_cast<int>(config.width);
  int height = static_cast<int>(config.height);
  gtk_window_set_default_size(shell.window, width,
                              height + window_chrome_height(window, GTK_WIDGET(view), width));
  std::string address = std::string(app_origin) + "/" + config.url;
  webkit_web_view_load_uri(view, address.c_str());
  gtk_window_present(shell.window);
}

void activate(gtk::ShellState& shell) {
  if (shell.window != nullptr) {
    gtk_window_present(shell.window);
    return;
  }
  if (shell.settings.standard_menu_bar) gtk::install_menu_bar(shell);
  open_window(shell);
}

void on_activate(GApplication* /*app*/, gpointer data) {
  auto& shell = *static_cast<gtk::ShellState*>(data);
  gtk::guard([&] { activate(shell); },
             [&] {
               // The start failed; `run` reports it. Even the message may not fit in memory.
               gtk::guard([&] { shell.error = "creating the window failed with a C++ exception"; });
               g_application_quit(G_APPLICATION(shell.app));
             });
}

}  // namespace

std::string run(Settings settings, ApplicationContext context) {
  if (!settings.invoke_handler) return "no invoke handler is registered";
  // The program writes nothing to the user's folders. Mesa's drivers would otherwise keep a shader
  // cache under the user's cache folder for the toolkit's and the web view's drawing; set before
  // GTK starts, so that the web view's processes inherit it too. An explicit choice is kept.
  g_setenv("MESA_SHADER_CACHE_DISABLE", "true", FALSE);
  // GTK would end the process itself if it found no display; check first so that start-up can
  // report it like any other failure.
  if (!gtk_init_check()) return "GTK could not open a display to show the window on";
  keep_recent_files_in_memory();
  // Every window, the choosers and the about panel too, shows the application's icon, which the
  // icon theme finds by the application id: among the installed icons, or the one built in.
  gtk::register_app_icon();
  gtk_window_set_default_icon_name(context.config.identifier.c_str());
  gtk::serve_clipboard_text(gdk_display_get_default());

  gtk::ShellState shell;
  shell.invokes = std::make_unique<InvokeQueue>(std::move(settings.invoke_handler));
  shell.settings = std::move(settings);
  shell.context = std::move(context);

  // NON_UNIQUE: every start is its own instance, and no session bus is needed to start.
  auto app = gtk::adopt(
      gtk_application_new(shell.context.config.identifier.c_str(), G_APPLICATION_NON_UNIQUE));
  if (!app) return "cannot create the application \"" + shell.context.config.identifier + "\"";
  shell.app = app.get();
  g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), &shell);
  // "shutdown" runs its handlers before GtkApplication's own.
  g_signal_connect(app.get(), "shutdown", G_CALLBACK(end_program), &shell);

  // The program takes no command-line arguments, so GTK is handed none.
  int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);
  if (!shell.error.empty()) return shell.error;
  if (status != 0) return "the event loop ended with status " + std::to_string(status);

  // `end_program` ends the process when the event loop ends after a good start.
  return "the application ended without shutting down";
}

}  // namespace pathmole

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
// list over the user's.)
void keep_recent_files_in_memory() {
  // Referenced for the rest of the process, so the change stays with the class.
  auto* recent = static_cast<GtkRecentManagerClass*>(g_type_class_ref(GTK_TYPE_RECENT_MANAGER));
  recent->changed = [](GtkRecentManager*) {};
}

void open_window(gtk::ShellState& shell) {
  const WindowConfig& config = shell.context.config.windows.front();
  WebKitWebView* view = gtk::create_web_view(shell);
  if (view == nullptr) {
    g_application_quit(G_APPLICATION(shell.app));
    return;
  }

  // No theme of its own (the default): GTK follows the desktop's light or dark preference, and
  // the web view reports the same to the page's prefers-color-scheme.
  if (config.theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 static_cast<gboolean>(*config.theme == Theme::dark), nullptr);
  }

  GtkWidget* window = gtk_application_window_new(shell.app);
  shell.watch(GTK_WINDOW(window), view);
  gtk_widget_set_name(window, config.label.c_str());
  gtk_window_set_title(shell.window, config.title.c_str());
  gtk_window_set_resizable(shell.window, config.resizable);
  gtk_window_set_decorated(shell.window, config.decorations);
  gtk_window_set_deletable(shell.window, config.closable);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window),
                                          shell.settings.standard_menu_bar);
  gtk_window_set_child(shell.window, GTK_WIDGET(view));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  gtk::install_window_actions(shell);

  // The configured size is the web view's; the title bar (where GTK draws it) and the menu bar
  // exist only once the window is realized, so measure them then.
  gtk_widget_realize(window);
  int width = static_cast<int>(config.width);
  int height = static_cast<int>(config.height);
  gtk_window_set_default_size(shell.window, width,
                              height + window_chrome_height(window, GTK_WIDGET(view), width));
  if (config.maximized) gtk_window_maximize(shell.window);
  if (config.fullscreen) gtk_window_fullscreen(shell.window);

  std::string address = std::string(app_origin) + "/" + config.url;
  webkit_web_view_load_uri(view, address.c_str());
  if (config.visible) gtk_window_present(shell.window);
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
  if (context.config.windows.size() != 1) {
    return "the shell shows exactly one window, the configuration has " +
           std::to_string(context.config.windows.size());
  }
  // The program writes nothing to the user's folders. Mesa's drivers would otherwise keep a shader
  // cache under the user's cache folder for the toolkit's and the web view's drawing; set before
  // GTK starts, so that the web view's processes inherit it too. An explicit choice is kept.
  g_setenv("MESA_SHADER_CACHE_DISABLE", "true", FALSE);
  // GTK would end the process itself if it found no display; check first so that start-up can
  // report it like any other failure.
  if (!gtk_init_check()) return "GTK could not open a display to show the window on";
  keep_recent_files_in_memory();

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

  // The program takes no command-line arguments, so GTK is handed none.
  int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);
  if (!shell.error.empty()) return shell.error;
  if (status != 0) return "the event loop ended with status " + std::to_string(status);

  // The window is closed and the program is done. End here instead of unwinding: the invoke
  // worker may still be inside a long search, and neither it nor its reply may hold up or outlive
  // an orderly teardown of the objects it refers to.
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}

}  // namespace pathmole

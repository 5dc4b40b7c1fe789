// Handing a file over to the desktop: opening it in an application, and showing it in the file
// manager. Everything is asynchronous: a launch or a bus call never holds up the window.
#include <memory>
#include <string>
#include <utility>

#include "shell/linux/gobject.h"
#include "shell/linux/shell_state.h"

namespace pathmole::gtk {

namespace {

// A launch on its way: the file and the window that asked, which may go before the launch ends.
struct LaunchRequest {
  LaunchRequest(GtkWindow* parent, GFile* target) : window(parent), file(retain(target)) {}
  WeakRef<GtkWindow> window;
  ObjectRef<GFile> file;
};

ObjectRef<GAppLaunchContext> launch_context(GtkWindow* parent) {
  GdkDisplay* display =
      parent != nullptr ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
  return adopt(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)));
}

#if GTK_CHECK_VERSION(4, 12, 0)
// GtkFileLauncher asks the desktop itself: with always-ask it offers the choice of application.
void asked(GObject* source, GAsyncResult* result, gpointer) {
  auto launcher = adopt(GTK_FILE_LAUNCHER(source));
  gtk_file_launcher_launch_finish(launcher.get(), result, nullptr);
}

void launched(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaunchRequest> request(static_cast<LaunchRequest*>(data));
  auto launcher = adopt(GTK_FILE_LAUNCHER(source));
  GError* error = nullptr;
  if (gtk_file_launcher_launch_finish(launcher.get(), result, &error)) return;
  // The user dismissed a question of the desktop: nothing more to offer.
  bool declined = g_error_matches(error, GTK_DIALOG_ERROR, GTK_DIALOG_ERROR_DISMISSED) ||
                  g_error_matches(error, GTK_DIALOG_ERROR, GTK_DIALOG_ERROR_CANCELLED);
  g_error_free(error);
  auto window = request->window.get();
  if (declined || !window) return;
  gtk_file_launcher_set_always_ask(launcher.get(), TRUE);
  gtk_file_launcher_launch(launcher.release(), window.get(), nullptr, asked, nullptr);
}

void launch(GtkWindow* parent, GFile* file) {
  GtkFileLauncher* launcher = gtk_file_launcher_new(file);
  gtk_file_launcher_launch(launcher, parent, nullptr, launched, new LaunchRequest(parent, file));
}
#else
// The "Open With" chooser has answered: launch what the user picked.
void on_application_chosen(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<LaunchRequest> request(static_cast<LaunchRequest*>(data));
  if (response == GTK_RESPONSE_OK) {
    auto app = adopt(gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog)));
    if (app) {
      GList files = {request->file.get(), nullptr, nullptr};
      auto context = launch_context(GTK_WINDOW(dialog));
      g_app_info_launch(app.get(), &files, context.get(), nullptr);
    }
  }
  gtk_window_destroy(GTK_WINDOW(dialog));
}

void launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaunchRequest> request(static_cast<LaunchRequest*>(data));
  if (g_app_info_launch_default_for_uri_finish(result, nullptr)) return;
  // No default application for it (or it would not start): let the user pick one.
  auto window = request->window.get();
  if (!window) return;
  GtkWidget* chooser = gtk_app_chooser_dialog_new(
      window.get(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      request->file.get());
  g_signal_connect(chooser, "response", G_CALLBACK(on_application_chosen), request.release());
  gtk_window_present(GTK_WINDOW(chooser));
}

void launch(GtkWindow* parent, GFile* file) {
  OwnedText uri = OwnedText::adopt(g_file_get_uri(file));
  auto context = launch_context(parent);
  g_app_info_launch_default_for_uri_async(uri.get(), context.get(), nullptr, launched,
                                          new LaunchRequest(parent, file));
}
#endif

void opened_folder(GObject*, GAsyncResult* result, gpointer) {
  g_app_info_launch_default_for_uri_finish(result, nullptr);
}

// Without a file manager on the bus, the folder itself is opened (the file is not selected).
void open_parent_folder(GFile* file, GtkWindow* parent) {
  auto folder = adopt(g_file_get_parent(file));
  if (!folder) folder = retain(file);
  OwnedText uri = OwnedText::adopt(g_file_get_uri(folder.get()));
  auto context = launch_context(parent);
  g_app_info_launch_default_for_uri_async(uri.get(), context.get(), nullptr, opened_folder,
                                          nullptr);
}

void shown_items(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaunchRequest> request(static_cast<LaunchRequest*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  auto window = request->window.get();
  open_parent_folder(request->file.get(), window.get());
}

void got_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaunchRequest> request(static_cast<LaunchRequest*>(data));
  auto bus = adopt(g_bus_get_finish(result, nullptr));
  if (!bus) {
    auto window = request->window.get();
    open_parent_folder(request->file.get(), window.get());
    return;
  }
  OwnedText uri = OwnedText::adopt(g_file_get_uri(request->file.get()));
  const char* uris[] = {uri.get(), nullptr};
  // The bus starts the file manager if it is not running yet.
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, shown_items, request.release());
}

}  // namespace

void open_path(GtkWindow* parent, const std::string& path) {
  auto file = adopt(g_file_new_for_path(path.c_str()));
  launch(parent, file.get());
}

void show_in_folder(GtkWindow* parent, const std::string& path) {
  auto file = adopt(g_file_new_for_path(path.c_str()));
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, got_bus, new LaunchRequest(parent, file.get()));
}

}  // namespace pathmole::gtk

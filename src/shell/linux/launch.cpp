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
  bool asked = false;  // the desktop was already asked which application to use
};

ObjectRef<GAppLaunchContext> launch_context(GtkWindow* parent) {
  GdkDisplay* display =
      parent != nullptr ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
  return adopt(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)));
}

// Opens `file` with the application the user picked in a chooser shown over `window`.
void launch_with(GAppInfo* app, GFile* file, GtkWindow* window) {
  GList files = {file, nullptr, nullptr};
  auto context = launch_context(window);
  g_app_info_launch(app, &files, context.get(), nullptr);
}

#if GTK_CHECK_VERSION(4, 12, 0)
// The list's answer: the row's application opens the file, then the list goes.
void on_application_row(GtkListBox*, GtkListBoxRow* row, gpointer data) {
  auto* chooser = GTK_WINDOW(data);
  auto* app = static_cast<GAppInfo*>(g_object_get_data(G_OBJECT(row), "pathmole-app"));
  auto* file = static_cast<GFile*>(g_object_get_data(G_OBJECT(chooser), "pathmole-file"));
  if (app != nullptr && file != nullptr) launch_with(app, file, chooser);
  gtk_window_destroy(chooser);
}

void on_open_clicked(GtkButton*, gpointer data) {
  auto* list = GTK_LIST_BOX(data);
  if (GtkListBoxRow* row = gtk_list_box_get_selected_row(list))
    g_signal_emit_by_name(list, "row-activated", row);
}

// GTK deprecated its own application chooser in 4.10 and asks the desktop's portal instead; where
// no portal answers (a desktop without xdg-desktop-portal), the shell lists the applications
// itself, so that a file without a default application never opens silently into nothing.
void offer_applications(GtkWindow* parent, GFile* file) {
  GtkWindow* chooser = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(chooser, "Select Application");
  gtk_window_set_transient_for(chooser, parent);
  gtk_window_set_modal(chooser, TRUE);
  gtk_window_set_destroy_with_parent(chooser, TRUE);
  gtk_window_set_default_size(chooser, 400, 400);
  g_object_set_data_full(G_OBJECT(chooser), "pathmole-file", g_object_ref(file), g_object_unref);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  for (auto* side : {&gtk_widget_set_margin_top, &gtk_widget_set_margin_bottom,
                     &gtk_widget_set_margin_start, &gtk_widget_set_margin_end})
    (*side)(box, 12);
  OwnedText name = OwnedText::adopt(g_file_get_basename(file));
  OwnedText heading = OwnedText::adopt(g_strdup_printf("Open \u201c%s\u201d with", name.get()));
  gtk_box_append(GTK_BOX(box), gtk_label_new(heading.get()));

  GtkWidget* list = gtk_list_box_new();
  GList* apps = g_app_info_get_all();
  for (GList* item = apps; item != nullptr; item = item->next) {
    auto* app = static_cast<GAppInfo*>(item->data);
    if (!g_app_info_should_show(app)) continue;
    GtkWidget* label = gtk_label_new(g_app_info_get_display_name(app));
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), label);
    g_object_set_data_full(G_OBJECT(row), "pathmole-app", g_object_ref(app), g_object_unref);
    gtk_list_box_append(GTK_LIST_BOX(list), row);
  }
  g_list_free_full(apps, g_object_unref);
  g_signal_connect(list, "row-activated", G_CALLBACK(on_application_row), chooser);
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), list);
  gtk_widget_set_vexpand(scrolled, TRUE);
  gtk_box_append(GTK_BOX(box), scrolled);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(buttons, GTK_ALIGN_END);
  GtkWidget* cancel = gtk_button_new_with_label("Cancel");
  g_signal_connect_swapped(cancel, "clicked", G_CALLBACK(gtk_window_destroy), chooser);
  GtkWidget* open = gtk_button_new_with_label("Open");
  g_signal_connect(open, "clicked", G_CALLBACK(on_open_clicked), list);
  gtk_box_append(GTK_BOX(buttons), cancel);
  gtk_box_append(GTK_BOX(buttons), open);
  gtk_box_append(GTK_BOX(box), buttons);
  gtk_window_set_child(chooser, box);

  // Escape closes it, as it closes every dialog.
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(keys),
      gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType{}),
                       gtk_named_action_new("window.close")));
  gtk_widget_add_controller(GTK_WIDGET(chooser), keys);
  gtk_window_present(chooser);
}

void launched(GObject* source, GAsyncResult* result, gpointer data);

// GtkFileLauncher asks the desktop: with always-ask, the desktop offers its choice of
// application. `request->asked` tells the two tries apart.
void try_launch(GtkFileLauncher* launcher, std::unique_ptr<LaunchRequest> request,
                GtkWindow* window) {
  gtk_file_launcher_set_always_ask(launcher, request->asked ? TRUE : FALSE);
  gtk_file_launcher_launch(launcher, window, nullptr, launched, request.release());
}

void launched(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaunchRequest> request(static_cast<LaunchRequest*>(data));
  auto launcher = adopt(GTK_FILE_LAUNCHER(source));
  GError* error = nullptr;
  if (gtk_file_launcher_launch_finish(launcher.get(), result, &error)) return;
  // The user dismissed the desktop's question: nothing more to offer.
  bool declined = g_error_matches(error, GTK_DIALOG_ERROR, GTK_DIALOG_ERROR_DISMISSED) ||
                  g_error_matches(error, GTK_DIALOG_ERROR, GTK_DIALOG_ERROR_CANCELLED);
  g_error_free(error);
  auto window = request->window.get();
  if (declined || !window) return;
  if (request->asked) {
    // Nobody asked the user: no portal answers here.
    offer_applications(window.get(), request->file.get());
    return;
  }
  // No default application (or it would not start): let the user pick one.
  request->asked = true;
  try_launch(launcher.release(), std::move(request), window.get());
}

void launch(GtkWindow* parent, GFile* file) {
  try_launch(gtk_file_launcher_new(file), std::make_unique<LaunchRequest>(parent, file), parent);
}
#else
// GTK 4.10 and 4.11 deprecate the application chooser but do not yet offer its replacement
// (GtkFileLauncher's always-ask comes with 4.12), so there it stays, without the warnings.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// The "Open With" chooser has answered: launch what the user picked.
void on_application_chosen(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<LaunchRequest> request(static_cast<LaunchRequest*>(data));
  if (response == GTK_RESPONSE_OK) {
    auto app = adopt(gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog)));
    if (app) launch_with(app.get(), request->file.get(), GTK_WINDOW(dialog));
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
G_GNUC_END_IGNORE_DEPRECATIONS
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

// The native folder and file choosers behind the page's `dialog` messages.
#include <string>
#include <utility>

#include "shell/linux/gobject.h"
#include "shell/linux/shell_state.h"

namespace pathmole::gtk {

namespace {

// One open chooser: it owns the dialog until the user answers.
struct ChooserSession {
  ObjectRef<GtkFileChooserNative> dialog;
  GtkWindow* parent = nullptr;
  bool launch_choice = false;  // file mode: open the chosen file with its default application
  std::function<void(std::optional<std::string>)> done;
};

PathKind path_kind(const std::string& path) {
  auto file = adopt(g_file_new_for_path(path.c_str()));
  // Follows symbolic links, like the search does.
  switch (g_file_query_file_type(file.get(), G_FILE_QUERY_INFO_NONE, nullptr)) {
    case G_FILE_TYPE_UNKNOWN:
      return PathKind::missing;
    case G_FILE_TYPE_REGULAR:
      return PathKind::file;
    default:
      return PathKind::container;
  }
}

// Where the chooser opens for `default_path`. GTK's open chooser has no name field to propose
// a name in, so for an existing file the proposal becomes a selection of that file, and for a
// missing one only its folder is shown.
void place_file_chooser(GtkFileChooser* chooser, const std::string& default_path) {
  PathKind kind = path_kind(default_path);
  ChooserStart start = plan_file_chooser_start(default_path, kind);
  // One call only: a second change of folder cancels GTK's loading of the first, and GTK 4.8
  // then shows "The folder contents could not be displayed". Selecting a file opens its folder.
  if (kind == PathKind::file && !start.name.empty()) {
    auto file = adopt(g_file_new_for_path(default_path.c_str()));
    gtk_file_chooser_set_file(chooser, file.get(), nullptr);
  } else if (!start.folder.empty()) {
    auto folder = adopt(g_file_new_for_path(start.folder.c_str()));
    gtk_file_chooser_set_current_folder(chooser, folder.get(), nullptr);
  }
}

void launched(GObject*, GAsyncResult* result, gpointer) {
  // Nothing to tell the page either way: the chosen path is its answer, the launch is a courtesy.
  g_app_info_launch_default_for_uri_finish(result, nullptr);
}

void open_with_default_application(GtkWindow* parent, GFile* file) {
  OwnedText uri = OwnedText::adopt(g_file_get_uri(file));
  auto launch_context =
      adopt(gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(parent))));
  g_app_info_launch_default_for_uri_async(uri.get(), G_APP_LAUNCH_CONTEXT(launch_context.get()),
                                          nullptr, launched, nullptr);
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserSession> session(static_cast<ChooserSession*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    auto file = adopt(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
    if (file) {
      OwnedText path = OwnedText::adopt(g_file_get_path(file.get()));
      if (path) chosen = std::string(path.get());
      if (chosen && session->launch_choice)
        open_with_default_application(session->parent, file.get());
    }
  }
  gtk_native_dialog_destroy(dialog);
  session->done(std::move(chosen));
}

}  // namespace

void show_chooser(GtkWindow* parent, const DialogRequest& request,
                  std::function<void(std::optional<std::string>)> done) {
  const auto* file_request = std::get_if<FileDialogRequest>(&request);
  bool folder_mode = std::holds_alternative<FolderDialogRequest>(request);
  if (!folder_mode && file_request == nullptr) {
    done(std::nullopt);
    return;
  }
  auto session = std::make_unique<ChooserSession>();
  session->parent = parent;
  session->launch_choice = !folder_mode;
  session->done = std::move(done);
  session->dialog = adopt(gtk_file_chooser_native_new(
      folder_mode ? "Choose a Folder" : "Choose a File", parent,
      folder_mode ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr));
  GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(session->dialog.get());
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(dialog, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (file_request != nullptr) place_file_chooser(chooser, file_request->default_path);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), session.release());
  gtk_native_dialog_show(dialog);
}

}  // namespace pathmole::gtk

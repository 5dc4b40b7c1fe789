// The native folder and file choosers behind the page's `dialog` messages. GTK 4.10 replaced the
// file chooser with GtkFileDialog and deprecated the old one. The folder chooser is GtkFileDialog
// where GTK has it. The file chooser stays the old one on every GTK: it opens at a file with that
// file selected, which GtkFileDialog cannot do (its open dialog takes only the folder of an
// initial file and shows its first entry highlighted, so Return would answer another file). Both
// are modal on the window.
#include <memory>
#include <string>
#include <utility>

#include "shell/linux/gobject.h"
#include "shell/linux/shell_state.h"

namespace pathmole::gtk {

namespace {

// One request for a chooser, from the page's message to its answer. It answers exactly once:
// with the path the user chose, or with nothing when the user cancels, when the window goes
// first, or when the session ends for any other reason before an answer.
class ChooserSession {
 public:
  ChooserSession(GtkWindow* parent, std::optional<std::string> default_path, ChooserDone done)
      : default_path_(std::move(default_path)),
        done_(std::move(done)),
        cancellable_(adopt(g_cancellable_new())),
        parent_(parent) {
    destroy_handler_ = g_signal_connect(parent, "destroy", G_CALLBACK(on_parent_destroyed), this);
  }
  ~ChooserSession() {
    guard([&] { answer(std::nullopt); });
    if (auto parent = parent_.get(); parent && destroy_handler_ != 0)
      g_signal_handler_disconnect(parent.get(), destroy_handler_);
    if (native_) {
      g_signal_handlers_disconnect_by_data(native_.get(), this);
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native_.get()));
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
  }
  ChooserSession(const ChooserSession&) = delete;
  ChooserSession& operator=(const ChooserSession&) = delete;

  // Starts the request: the file mode first finds out what the default path names, without
  // blocking the main thread (a stale network mount can take minutes to answer).
  static void start(std::unique_ptr<ChooserSession> session) {
    if (!session->default_path_) {
      open(std::move(session), PathKind::container);
      return;
    }
    auto file = adopt(g_file_new_for_path(session->default_path_->c_str()));
    GCancellable* cancellable = session->cancellable_.get();
    // No G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS: links are followed, as the search follows them.
    g_file_query_info_async(file.get(), G_FILE_ATTRIBUTE_STANDARD_TYPE, G_FILE_QUERY_INFO_NONE,
                            G_PRIORITY_DEFAULT, cancellable, on_path_kind, session.release());
  }

 private:
  // Gives the page its answer, the first time only.
  void answer(std::optional<std::string> path) {
    if (!done_) return;
    ChooserDone done = std::exchange(done_, nullptr);
    done(std::move(path));
  }

  static void on_path_kind(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ChooserSession> session(static_cast<ChooserSession*>(data));
    auto info = adopt(g_file_query_info_finish(G_FILE(source), result, nullptr));
    if (g_cancellable_is_cancelled(session->cancellable())) return;
    // A chooser that cannot be shown answers with nothing, as the session ends.
    guard([&] { open(std::move(session), path_kind(info.get())); });
  }

  // Links are followed, so a link that still reads as a link leads nowhere: missing. Only a
  // folder is a place to open the chooser in; anything else that exists (a pipe, a socket, a
  // device) is a file to select.
  static PathKind path_kind(GFileInfo* info) {
    if (info == nullptr) return PathKind::missing;
    switch (g_file_info_get_file_type(info)) {
      case G_FILE_TYPE_DIRECTORY:
        return PathKind::container;
      case G_FILE_TYPE_SYMBOLIC_LINK:
      case G_FILE_TYPE_UNKNOWN:
        return PathKind::missing;
      default:
        return PathKind::file;
    }
  }

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool folder_mode() const { return !default_path_; }
  const char* title() const { return folder_mode() ? "Choose a Folder" : "Choose a File"; }

  // The window is going, and no chooser may outlive it: the request is cancelled, which ends the
  // session through the callback that is waiting for it.
  static void on_parent_destroyed(GtkWidget* parent, gpointer data) {
    auto* session = static_cast<ChooserSession*>(data);
    g_signal_handler_disconnect(parent, std::exchange(session->destroy_handler_, 0));
    g_cancellable_cancel(session->cancellable());
    // The old chooser sends no response when its parent goes: nothing else would end it.
    if (session->native_) delete session;
  }

  static void open(std::unique_ptr<ChooserSession> session, PathKind kind) {
#if GTK_CHECK_VERSION(4, 10, 0)
    if (session->folder_mode()) {
      open_folder_dialog(std::move(session));
      return;
    }
#endif
    open_chooser(std::move(session), kind);
  }

#if GTK_CHECK_VERSION(4, 10, 0)
  static void open_folder_dialog(std::unique_ptr<ChooserSession> session) {
    auto parent = session->parent_.get();
    if (!parent) return;
    auto dialog = adopt(gtk_file_dialog_new());
    gtk_file_dialog_set_title(dialog.get(), session->title());
    gtk_file_dialog_set_modal(dialog.get(), TRUE);
    // Taken before the call: its arguments may be evaluated in any order, the release first.
    GCancellable* cancellable = session->cancellable();
    gtk_file_dialog_select_folder(dialog.get(), parent.get(), cancellable, on_folder_chosen,
                                  session.release());
  }

  static void on_folder_chosen(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ChooserSession> session(static_cast<ChooserSession*>(data));
    auto folder =
        adopt(gtk_file_dialog_select_folder_finish(GTK_FILE_DIALOG(source), result, nullptr));
    guard([&] { session->accept(folder.get()); });
  }
#endif

  // GtkFileChooserNative: GTK's own chooser, or the desktop's portal where GTK uses one.
  // Deprecated from GTK 4.10 on, and still the only chooser that selects a given file.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  static void open_chooser(std::unique_ptr<ChooserSession> session, PathKind kind) {
    auto parent = session->parent_.get();
    if (!parent) return;
    bool folder_mode = session->folder_mode();
    session->native_ = adopt(gtk_file_chooser_native_new(
        session->title(), parent.get(),
        folder_mode ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr));
    GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(session->native_.get());
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(dialog, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (!folder_mode) place(chooser, *session->default_path_, kind);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), session.get());
    gtk_native_dialog_show(dialog);
    session.release();  // ended by the response, or by the window's end
  }

  // Where the chooser opens for `default_path`. GTK's open chooser has no name field to propose
  // a name in, so for an existing file the proposal becomes a selection of that file, and for a
  // missing one only its folder is shown.
  static void place(GtkFileChooser* chooser, const std::string& default_path, PathKind kind) {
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

  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<ChooserSession> session(static_cast<ChooserSession*>(data));
    ObjectRef<GFile> file;
    if (response == GTK_RESPONSE_ACCEPT)
      file = adopt(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
    guard([&] { session->accept(file.get()); });
  }
  G_GNUC_END_IGNORE_DEPRECATIONS

  // Answers with `file` (null: nothing chosen); a file accepted in file mode is also opened.
  void accept(GFile* file) {
    if (file == nullptr) return;
    OwnedText path = OwnedText::adopt(g_file_get_path(file));
    if (!path) return;
    std::string chosen(path.get());
    answer(chosen);
    if (folder_mode()) return;
    if (auto parent = parent_.get()) open_path(parent.get(), chosen);
  }

  std::optional<std::string> default_path_;  // none: folder mode
  ObjectRef<GtkFileChooserNative> native_;   // the old chooser, while it is shown
  ChooserDone done_;
  ObjectRef<GCancellable> cancellable_;
  WeakRef<GtkWindow> parent_;
  gulong destroy_handler_ = 0;
};

}  // namespace

void show_chooser(GtkWindow* parent, const DialogRequest& request, ChooserDone done) {
  if (parent == nullptr || std::holds_alternative<std::monostate>(request)) {
    done(std::nullopt);
    return;
  }
  std::optional<std::string> default_path;
  if (const auto* file_request = std::get_if<FileDialogRequest>(&request))
    default_path = file_request->default_path;
  ChooserSession::start(
      std::make_unique<ChooserSession>(parent, std::move(default_path), std::move(done)));
}

}  // namespace pathmole::gtk

// The `dialog` message from the page, as plain data: what it asks for and where the file chooser
// starts for a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pathmole {

// A `dialog` message asking for a folder.
struct FolderDialogRequest {};

// A `dialog` message asking for a file, starting from `default_path`.
struct FileDialogRequest {
  std::string default_path;
};

// A `dialog` message: not a request the shell serves (answered with null), a folder or a file.
using DialogRequest = std::variant<std::monostate, FolderDialogRequest, FileDialogRequest>;

// Reads the JSON text of a `dialog` message: exactly `{directory: true}` or
// `{defaultPath: <string>}`; any other value is not served.
DialogRequest parse_dialog_options(std::string_view json_text);

// What a path names, as far as choosing where the file chooser starts is concerned.
enum class PathKind {
  missing,   // nothing there, or a link that leads nowhere
  file,      // exists and is no folder (after following links): a file, a pipe, a socket
  container  // a folder (after following links)
};

// Where the file chooser opens for a `defaultPath`: `folder` to show (empty: the chooser's own
// default) and `name`, the last component proposed as the file name (empty: none).
struct ChooserStart {
  std::string folder;
  std::string name;

  friend bool operator==(const ChooserStart&, const ChooserStart&) = default;
};

// A folder opens at itself; a file or a missing path opens at its parent (when the parent is not
// empty) with its last component proposed; a path with no parent or no last component ("/",
// "a/..") opens at the path itself.
ChooserStart plan_file_chooser_start(std::string_view default_path, PathKind kind);

}  // namespace pathmole

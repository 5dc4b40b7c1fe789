/*
 * Reads the page's `dialog` message into a request and works out where a file chooser should open
 * for a path. The two steps share no state: the caller takes the path from a `FileDialogRequest`,
 * finds out what it names and passes both to `plan_file_chooser_start`, which works on the text
 * alone and never touches the file system.
 */
#include "shell/dialog.h"

#include <nlohmann/json.hpp>

namespace pathmole {

DialogRequest parse_dialog_options(std::string_view json_text) {
  nlohmann::json options = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!options.is_object() || options.size() != 1) return std::monostate{};
  if (auto directory = options.find("directory"); directory != options.end()) {
    // `{directory: false}` is refused, not taken as a wish for a file.
    if (directory->is_boolean() && directory->get<bool>()) return FolderDialogRequest{};
    return std::monostate{};
  }
  if (auto path = options.find("defaultPath"); path != options.end() && path->is_string()) {
    return FileDialogRequest{path->get<std::string>()};
  }
  return std::monostate{};
}

namespace {

std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

ChooserStart plan_file_chooser_start(std::string_view default_path, PathKind kind) {
  if (kind == PathKind::container) return {std::string(default_path), {}};
  // Split into parent and last component the way path libraries do: trailing slashes and "."
  // components do not count, ".." is no name, and a path of slashes alone has no parent.
  std::string_view path = trim_trailing_slashes(default_path);
  while (true) {
    // The path is handed back as it came, trailing slashes included, since there is no name to
    // propose.
    if (path == "/" || path.empty() || path == ".") return {std::string(default_path), {}};
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view parent =
        slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    // For "/b" the text before the slash is empty, which would read as no parent at all.
    if (slash == 0) parent = "/";
    parent = trim_trailing_slashes(parent);
    if (name == ".") {
      if (parent.empty()) return {std::string(default_path), {}};
      path = parent;
      continue;
    }
    if (name == "..") return {std::string(default_path), {}};
    return {std::string(parent), std::string(name)};
  }
}

}  // namespace pathmole

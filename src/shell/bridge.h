// The page side of the shell's bridge, as plain data: what a message from the page asks for and
// what goes back into it. Kept free of the toolkit so that every mapping is tested without a
// display; the platform code only moves these values in and out of the web view.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pathmole {

// An `invoke` message that passed the check: the command name and its arguments.
struct InvokeMessage {
  std::string command;
  nlohmann::json args;  // null when the message carried none
};

// Reads the JSON text of an `invoke` message, `{command: <string>, args: <any>}`. Anything else
// (not JSON, not an object, no string `command`) gives the error text to reject the call with.
std::variant<InvokeMessage, std::string> parse_invoke_message(std::string_view json_text);

// What the shell puts into the page for one call: a value that resolves its promise or an error
// message that rejects it.
struct ReplyPayload {
  bool ok = false;
  std::string text;  // ok: the value as JSON text; otherwise: the error message

  friend bool operator==(const ReplyPayload&, const ReplyPayload&) = default;
};

// The payload that resolves a call with `value`. Strings that are not UTF-8 (file names may be
// anything) get U+FFFD in place of the bad bytes, because the page can only take UTF-8.
ReplyPayload success_payload(const nlohmann::json& value);

// The payload that rejects a call with `error`.
ReplyPayload failure_payload(std::string error);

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

// The answer to a `dialog` message: the chosen path, or null when nothing was chosen.
ReplyPayload dialog_answer(const std::optional<std::string>& path);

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

// The address of the application's own pages, which is all the web view may ever load.
inline constexpr std::string_view app_origin = "pathmole://localhost";

// True for an address under `app_origin` (its root or any path below it).
bool is_app_page_uri(std::string_view uri);

}  // namespace pathmole

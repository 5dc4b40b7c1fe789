// The page side of the shell's bridge, as plain data: what a message from the page asks for and
// what goes back into it. Kept free of the toolkit so that every mapping is tested without a
// display; the platform code only moves these values in and out of the web view.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pathmole {

// An `invoke` message that passed the check: the command name and its arguments.
struct InvokeMessage {
  std::string command;
  nlohmann::json args;  // null when the message carried none
};

// Bytes that the platform took out of the page's value, and what keeps them alive: the
// platform's own buffer, released on whichever thread drops the last copy of `owner`.
struct TakenText {
  std::string_view bytes;
  std::shared_ptr<const void> owner;
};

// One value out of an `invoke` message: a string as the page's script engine writes it in UTF-8
// (where it holds a lone surrogate, bytes that are no UTF-8), or the JSON text of any other value
// (empty when the value has none).
struct TakenValue {
  bool is_string = false;
  TakenText text;
  // False for a string that holds a lone surrogate, which the engine's UTF-8 may leave out.
  bool well_formed = true;
};

// An `invoke` message, `{command: <string>, args: <any>}`, as the platform takes it out of the
// page's value on the page engine's thread, where it may spend little time: a string goes as its
// bytes, never written as JSON to be read back, and everything is read on the invoke worker.
struct TakenInvoke {
  // The message's `command`, when the message is an object and that is a string.
  std::optional<TakenText> command;
  bool command_well_formed = true;  // as TakenValue::well_formed
  // The message's `args` when it is an object: its properties, by name, in their order, those
  // whose value is undefined left out (as JSON leaves them out).
  std::optional<std::vector<std::pair<std::string, TakenValue>>> arg_properties;
  // The message's `args` when it is anything else. Neither is set when it is absent or undefined.
  std::optional<TakenValue> args;
};

// Reads a taken `invoke` message into the command and its arguments, or gives the error text to
// reject the call with: the message is no object with a string `command`; the command name
// holds a NUL (no error text could carry it back whole); a text in it is not valid Unicode (a
// lone surrogate), which no path text can hold.
std::variant<InvokeMessage, std::string> read_invoke_message(const TakenInvoke& message);

// What the shell puts into the page for one call: a value or a list of strings that resolves its
// promise, or an error message that rejects it.
struct ReplyPayload {
  enum class Kind {
    value,        // `text` is the value as JSON text
    string_list,  // `text` is a list of strings packed by `string_list_payload`
    error,        // `text` is the error message
  };
  Kind kind = Kind::error;
  std::string text;
  std::size_t count = 0;  // string_list: how many strings `text` holds

  friend bool operator==(const ReplyPayload&, const ReplyPayload&) = default;
};

// The payload that resolves a call with `value`. Strings that are not UTF-8 (file names may be
// anything) get U+FFFD in place of the bad bytes, because the page can only take UTF-8.
ReplyPayload success_payload(const nlohmann::json& value);

// The payload that resolves a call with the list `values`. A reply can hold a million paths, and
// a JavaScript array of them costs the web view seconds to take, so the list is packed into one
// text that the page splits again: each string followed by one NUL, in order (nothing at all for
// the empty list), nothing escaped. The strings must be UTF-8 already. A list with a string that
// holds a NUL itself (a path never does) cannot be split that way and goes as a JSON value.
ReplyPayload string_list_payload(const std::vector<std::string>& values);

// How much of a packed list goes into the page in one message. Making a JavaScript string of a
// part and handing it to WebKit holds the main thread up for about 3 ms per MiB here, twice that
// when the part holds characters beyond Latin-1 and more on a slower machine, so the shell times
// each part and sizes the next one to take about `string_list_part_target_ms`. A part's time
// varies twofold from one to the next (collections in JavaScriptCore, other work on the machine),
// so the target leaves room for that below the 50 ms that the window may be held up for, and a
// part grows only slowly.
inline constexpr std::size_t string_list_first_part_size = std::size_t{2} << 20;
inline constexpr double string_list_part_target_ms = 12.0;

// The size of the part after one of `size` bytes that took `elapsed_ms`: scaled to take
// `string_list_part_target_ms`, at most a quarter larger than `size`, and between 256 KiB and
// 8 MiB.
std::size_t next_string_list_part_size(std::size_t size, double elapsed_ms);

// Where the part of `packed` that starts at `from` ends: after the last NUL within `size` bytes,
// so that every part holds whole strings; after the first NUL beyond them when one string is
// longer than that; at the end when the rest fits.
std::size_t string_list_part_end(std::string_view packed, std::size_t from, std::size_t size);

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

/*
 * Turns what the page sends over the bridge into plain values and turns results back into
 * payloads. An invoke passes through `read_invoke_message`, which yields either the call or an
 * error text; a result becomes a `ReplyPayload` whose kind tells how its text is to be read. A
 * packed list can then be cut with `string_list_part_end`, each end being the next start, while
 * `next_string_list_part_size` derives the next size from the last part's time. The functions keep
 * no state, so offset and size stay with the caller.
 */
#include "shell/bridge.h"

#include <algorithm>
#include <utility>

#include "common/utf8.h"

namespace pathmole {

namespace {

constexpr std::string_view malformed_invoke =
    "invalid invoke message: expected an object with a string `command`";

// Reads the JSON text of a value that is not a string. False when it has no JSON form or holds a
// lone surrogate (JSON writes one as an escape that names no character), with `not_text` saying
// which.
bool read_json_value(std::string_view text, nlohmann::json& value, bool& not_text) {
  not_text = false;
  // An empty text stands for a value without a JSON form, so `not_text` stays false here and the
  // caller picks that wording.
  if (text.empty()) return false;
  try {
    value = nlohmann::json::parse(text);
    return true;
  } catch (const nlohmann::json::parse_error& error) {
    // The parser tells a lone surrogate from other syntax errors only in its message, so this
    // depends on the library's wording.
    not_text = std::string_view(error.what()).find("surrogate") != std::string_view::npos;
    return false;
  }
}

}  // namespace

std::variant<InvokeMessage, std::string> read_invoke_message(const TakenInvoke& message) {
  if (!message.command) return std::string(malformed_invoke);
  const std::string_view command = message.command->bytes;
  if (command.find('\0') != std::string_view::npos) {
    return std::string("invalid invoke message: the command name holds a NUL character");
  }
  // Both tests are needed: the engine may drop a lone surrogate and leave bytes that are valid
  // UTF-8, which only the flag reveals.
  if (!message.command_well_formed || !is_valid_utf8(command)) {
    return std::string("invalid invoke message: the command name is not valid Unicode text");
  }
  InvokeMessage result{std::string(command), nullptr};
  if (message.arg_properties) {
    result.args = nlohmann::json::object();
    for (const auto& [name, value] : *message.arg_properties) {
      const std::string argument = "the argument `" + name + "`";
      if (!is_valid_utf8(name)) {
        return std::string(
            "invalid invoke message: the name of an argument is not valid Unicode "
            "text");
      }
      // The entry is created before its value is read, and a repeated name overwrites the earlier
      // value. A failure further down returns an error text instead of `result`, so a half-filled
      // object never gets out.
      nlohmann::json& slot = result.args[name];
      if (value.is_string) {
        if (!value.well_formed || !is_valid_utf8(value.text.bytes)) {
          return "invalid invoke message: " + argument + " is not valid Unicode text";
        }
        slot = std::string(value.text.bytes);
        continue;
      }
      bool not_text = false;
      if (!read_json_value(value.text.bytes, slot, not_text)) {
        return "invalid invoke message: " + argument +
               (not_text ? " is not valid Unicode text" : " has no JSON form");
      }
    }
  } else if (message.args) {
    if (message.args->is_string) {
      if (!message.args->well_formed || !is_valid_utf8(message.args->text.bytes)) {
        return std::string("invalid invoke message: the arguments are not valid Unicode text");
      }
      result.args = std::string(message.args->text.bytes);
    } else {
      bool not_text = false;
      if (!read_json_value(message.args->text.bytes, result.args, not_text)) {
        return std::string(not_text
                               ? "invalid invoke message: the arguments are not valid Unicode text"
                               : "invalid invoke message: the arguments have no JSON form");
      }
    }
  }
  return result;
}

ReplyPayload success_payload(const nlohmann::json& value) {
  // Without the replace handler, `dump` would throw on a string that is not UTF-8.
  return {ReplyPayload::Kind::value,
          value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

ReplyPayload string_list_payload(const std::vector<std::string>& values) {
  std::size_t size = 0;
  for (const std::string& value : values) {
    // One string with a NUL sends the whole list as a JSON array; `count` then stays 0, as it only
    // serves packed lists.
    if (value.find('\0') != std::string::npos) return success_payload(values);
    size += value.size() + 1;
  }
  std::string bytes;
  bytes.reserve(size);
  for (const std::string& value : values) {
    bytes += value;
    bytes += '\0';
  }
  // The list "a", "" packs into three bytes, a NUL NUL, with a count of 2, so empty strings
  // survive.
  return {ReplyPayload::Kind::string_list, std::move(bytes), values.size()};
}

std::size_t string_list_part_end(std::string_view packed, std::size_t from, std::size_t size) {
  // `from` must not exceed the packed size, or the unsigned subtraction wraps. For "ab", "cde"
  // packed into 7 bytes, a start of 0 and a size of 4 find the NUL at 2 and end the part at 3;
  // from there the remaining 4 bytes fit and the end is 7.
  if (packed.size() - from <= size) return packed.size();
  // A size of 0 skips the backward search, whose start would otherwise lie before `from`, or wrap
  // when `from` is 0.
  std::size_t nul = size == 0 ? std::string_view::npos : packed.rfind('\0', from + size - 1);
  // A NUL before `from` belongs to the previous part; taking it would give an end no further than
  // the start. Searching forward instead lets one long string exceed `size`, so the caller still
  // advances.
  if (nul == std::string_view::npos || nul < from) nul = packed.find('\0', from + size);
  return nul == std::string_view::npos ? packed.size() : nul + 1;
}

std::size_t next_string_list_part_size(std::size_t size, double elapsed_ms) {
  constexpr double smallest = 256.0 * 1024;
  constexpr double largest = 8.0 * 1024 * 1024;
  const double grown = 1.25 * static_cast<double>(size);
  // A 2 MiB part that took 24 ms is followed by 1 MiB; one that took 3 ms would scale to 8 MiB but
  // is held to 2.5 MiB. A time of zero or less counts as fast and gives the grown size, which also
  // avoids dividing by zero.
  const double scaled =
      elapsed_ms > 0 ? static_cast<double>(size) * string_list_part_target_ms / elapsed_ms : grown;
  return static_cast<std::size_t>(std::clamp(std::min(scaled, grown), smallest, largest));
}

ReplyPayload failure_payload(std::string error) {
  return {ReplyPayload::Kind::error, std::move(error)};
}

DialogRequest parse_dialog_options(std::string_view json_text) {
  nlohmann::json options = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, bad JSON parses to a discarded value, which is no object and so ends here
  // too.
  if (!options.is_object() || options.size() != 1) return std::monostate{};
  if (auto directory = options.find("directory"); directory != options.end()) {
    if (directory->is_boolean() && directory->get<bool>()) return FolderDialogRequest{};
    return std::monostate{};
  }
  if (auto path = options.find("defaultPath"); path != options.end() && path->is_string()) {
    return FileDialogRequest{path->get<std::string>()};
  }
  return std::monostate{};
}

ReplyPayload dialog_answer(const std::optional<std::string>& path) {
  return path ? success_payload(*path) : success_payload(nullptr);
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
  // Each pass either returns or drops one trailing "." component: "/a/b/." becomes "/a/b" and then
  // yields folder "/a" and name "b".
  while (true) {
    if (path == "/" || path.empty() || path == ".") return {std::string(default_path), {}};
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view parent =
        slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    if (slash == 0) parent = "/";
    parent = trim_trailing_slashes(parent);
    if (name == ".") {
      if (parent.empty()) return {std::string(default_path), {}};
      path = parent;
      continue;
    }
    if (name == "..") return {std::string(default_path), {}};
    // A bare name such as "b" has no slash, so its folder is empty and the chooser uses its own
    // default.
    return {std::string(parent), std::string(name)};
  }
}

bool is_app_page_uri(std::string_view uri) {
  if (!uri.starts_with(app_origin)) return false;
  std::string_view rest = uri.substr(app_origin.size());
  // The next character must end the host, or a longer host that merely starts with the origin's
  // text would pass.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace pathmole

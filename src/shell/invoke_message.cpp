/*
 * Turns the raw pieces of a page's call into a command and JSON arguments, or into the error text
 * that rejects it. The command is checked first, then either the named properties or the single
 * other value, and the first failure ends the reading. Strings are checked and copied as they are,
 * while other values go through the JSON parser. The result holds copies, so it does not depend on
 * the message's buffers.
 */
#include "shell/invoke_message.h"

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
  if (text.empty()) return false;
  try {
    value = nlohmann::json::parse(text);
    return true;
  } catch (const nlohmann::json::parse_error& error) {
    // The library reports a lone surrogate as an ordinary parse error, so only the wording of its
    // message tells the two apart.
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
  // Both tests are needed: the engine may leave the surrogate out, and the remaining bytes then
  // pass as valid UTF-8.
  if (!message.command_well_formed || !is_valid_utf8(command)) {
    return std::string("invalid invoke message: the command name is not valid Unicode text");
  }
  InvokeMessage result{std::string(command), nullptr};
  if (message.arg_properties) {
    // An object without properties gives `{}`, not the null that means no arguments.
    result.args = nlohmann::json::object();
    for (const auto& [name, value] : *message.arg_properties) {
      const std::string argument = "the argument `" + name + "`";
      // This error leaves the name out, since the name itself is not valid text.
      if (!is_valid_utf8(name)) {
        return std::string(
            "invalid invoke message: the name of an argument is not valid Unicode "
            "text");
      }
      nlohmann::json& slot = result.args[name];
      if (value.is_string) {
        if (!value.well_formed || !is_valid_utf8(value.text.bytes)) {
          return "invalid invoke message: " + argument + " is not valid Unicode text";
        }
        // Never parsed: the string `12` stays "12", while a non-string value with the text `12`
        // becomes the number 12.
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
      // The JSON text `null` gives the same null as absent arguments.
      if (!read_json_value(message.args->text.bytes, result.args, not_text)) {
        return std::string(not_text
                               ? "invalid invoke message: the arguments are not valid Unicode text"
                               : "invalid invoke message: the arguments have no JSON form");
      }
    }
  }
  return result;
}

}  // namespace pathmole

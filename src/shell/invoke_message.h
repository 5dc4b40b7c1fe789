// The `invoke` message from the page, as plain data: what the platform takes out of the page's
// value, and how the invoke worker reads it into a command and its arguments.
#pragma once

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

}  // namespace pathmole

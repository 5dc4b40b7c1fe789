/*
 * Checks how a message taken from the page becomes either an `InvokeMessage` or an error text. The
 * helpers build the taken form: text with its owner, values marked as literal strings or as JSON,
 * and arguments given as properties or as one value. One table holds messages that must be read
 * without change, the other those that must be refused, each with its exact error.
 */
#include "shell/invoke_message.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pathmole {
namespace {

constexpr const char* malformed =
    "invalid invoke message: expected an object with a string `command`";

// The owner travels with the characters, so they outlive this function even if the first member
// only refers to them. `owned` is copied and not moved, because the same braces also dereference
// it.
TakenText text(std::string_view bytes) {
  auto owned = std::make_shared<const std::string>(bytes);
  return {*owned, owned};
}
TakenValue string_value(std::string_view bytes) {
  return {true, text(bytes)};
}
// The text is parsed later, by the function under test, so a case can pass JSON that is empty or
// holds a bad escape.
TakenValue json_value(std::string_view json) {
  return {false, text(json)};
}
using Properties = std::vector<std::pair<std::string, TakenValue>>;

// Arguments come either as `properties`, one entry for each named argument, or as a single `args`
// value for anything that is not such an object. With neither, the arguments read as null.
TakenInvoke message(std::string_view command, std::optional<Properties> properties,
                    std::optional<TakenValue> args = std::nullopt) {
  return {text(command), true, std::move(properties), std::move(args)};
}

TEST(read_invoke_message, takes_the_command_and_the_arguments_as_they_are) {
  using std::string_literals::operator""s;
  struct Case {
    const char* what;
    TakenInvoke message;
    const char* command;
    // Braces build JSON here: pairs that start with a string form an object, other lists an array.
    // `{"dir", {{"a", {nullptr}}}}` thus stands for `"dir":{"a":[null]}`.
    nlohmann::json args;
  };
  const Case cases[] = {
      {"an object of strings",
       message("search_files",
               Properties{{"name", string_value("a")}, {"dir", string_value("/x")}}),
       "search_files",
       {{"name", "a"}, {"dir", "/x"}}},
      {"values of other types, from their JSON",
       message("c", Properties{{"name", json_value("5")}, {"dir", json_value(R"({"a":[null]})")}}),
       "c",
       {{"name", 5}, {"dir", {{"a", {nullptr}}}}}},
      {"a string with characters JSON escapes, as it is",
       message("c", Properties{{"name", string_value("\"\\\n\x01 \xe4\xb8\xad")}}),
       "c",
       {{"name", "\"\\\n\x01 \xe4\xb8\xad"}}},
      {"an empty object", message("c", Properties{}), "c", nlohmann::json::object()},
      {"no arguments: null, for the dispatcher to judge", message("c", std::nullopt), "c", nullptr},
      {"arguments that are no object", message("", std::nullopt, json_value("[1,2]")), "", {1, 2}},
      {"null arguments", message("c", std::nullopt, json_value("null")), "c", nullptr},
      {"a string for arguments", message("Search_files", std::nullopt, string_value("text")),
       "Search_files", "text"},
      {"a command beyond ASCII", message("\xc3\xa9\xe4\xb8\xad", std::nullopt),
       "\xc3\xa9\xe4\xb8\xad", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_invoke_message(c.message);
    // Ends the test before `std::get<InvokeMessage>` can throw, and prints the error text that was
    // returned instead.
    ASSERT_TRUE(std::holds_alternative<InvokeMessage>(read)) << std::get<std::string>(read);
    EXPECT_EQ(std::get<InvokeMessage>(read).command, c.command);
    EXPECT_EQ(std::get<InvokeMessage>(read).args, c.args);
  }
}

TEST(read_invoke_message, rejects_each_message_it_cannot_read_with_its_own_text) {
  using std::string_literals::operator""s;
  // A lone surrogate, as the page's engine writes it in UTF-8 bytes, and as JSON writes it.
  const std::string lone = "\xed\xb0\x80";
  const std::string lone_json = R"(["\udc00"])";
  struct Case {
    const char* what;
    TakenInvoke message;
    const char* error;
  };
  // Unicode faults are found in two ways: from the bytes or the JSON escape itself, and from a
  // flag set to `false` beside text that looks sound, as with `search_files` and `a`. Dropping the
  // flag check would let a shortened text pass as a different but valid one. The
  // default-constructed message, which has no command, gets the general `malformed` text.
  const Case cases[] = {
      {"no object with a string command", TakenInvoke{}, malformed},
      {"a command with a NUL", message("a\0b"s, std::nullopt),
       "invalid invoke message: the command name holds a NUL character"},
      {"a command that ends in a NUL", message("search_files\0"s, std::nullopt),
       "invalid invoke message: the command name holds a NUL character"},
      {"a command with a lone surrogate", message("search" + lone, std::nullopt),
       "invalid invoke message: the command name is not valid Unicode text"},
      // The engine's UTF-8 may leave a lone surrogate out; the platform says it was there.
      {"a command that held a lone surrogate",
       TakenInvoke{text("search_files"), false, std::nullopt, std::nullopt},
       "invalid invoke message: the command name is not valid Unicode text"},
      {"a string argument that held a lone surrogate",
       message("search_files", Properties{{"name", TakenValue{true, text("a"), false}}}),
       "invalid invoke message: the argument `name` is not valid Unicode text"},
      {"a string argument with a lone surrogate",
       message("search_files", Properties{{"name", string_value("a" + lone)}}),
       "invalid invoke message: the argument `name` is not valid Unicode text"},
      {"a lone surrogate deeper in an argument",
       message("search_files",
               Properties{{"name", string_value("a")}, {"dir", json_value(lone_json)}}),
       "invalid invoke message: the argument `dir` is not valid Unicode text"},
      {"an argument without JSON", message("search_files", Properties{{"name", json_value("")}}),
       "invalid invoke message: the argument `name` has no JSON form"},
      {"an argument name with a lone surrogate",
       message("search_files", Properties{{lone, string_value("a")}}),
       "invalid invoke message: the name of an argument is not valid Unicode text"},
      {"arguments that are a string with a lone surrogate",
       message("c", std::nullopt, string_value(lone)),
       "invalid invoke message: the arguments are not valid Unicode text"},
      {"arguments that hold a lone surrogate", message("c", std::nullopt, json_value(lone_json)),
       "invalid invoke message: the arguments are not valid Unicode text"},
      {"arguments without JSON", message("c", std::nullopt, json_value("")),
       "invalid invoke message: the arguments have no JSON form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_invoke_message(c.message);
    // The variant must hold the error before it is compared, so a message that was accepted fails
    // here under its case name and does not throw.
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), c.error);
  }
}

}  // namespace
}  // namespace pathmole

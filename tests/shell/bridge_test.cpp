/*
 * Exercises the steps of a page call one function at a time: an invoke message is read into a
 * command with JSON arguments or into an error text, and a result is packed as JSON, as an error
 * or as a NUL-ended string list. Such lists are then cut into parts, with the next part sized from
 * the time the last one took. The remaining tests cover dialog requests, their answers, the place
 * where a file chooser opens and the origin check for page addresses. Table-driven tests trace the
 * current row, so a failure names its case; the tests share helpers but no state.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pathmole {
namespace {

constexpr const char* malformed =
    "invalid invoke message: expected an object with a string `command`";

// Hands over the characters together with the shared string that owns them, so that even a plain
// view of them stays valid after this function returns. The length comes from the `string_view`,
// so NUL bytes survive when the caller passes a `std::string`.
TakenText text(std::string_view bytes) {
  auto owned = std::make_shared<const std::string>(bytes);
  return {*owned, owned};
}
// The leading `true` marks the bytes as the string itself: they are taken literally, so a quote or
// a newline in them needs no escaping. With `false`, as in `json_value`, the bytes are JSON text
// to be parsed, and `5` becomes a number.
TakenValue string_value(std::string_view bytes) {
  return {true, text(bytes)};
}
TakenValue json_value(std::string_view json) {
  return {false, text(json)};
}
using Properties = std::vector<std::pair<std::string, TakenValue>>;

// An absent `properties` and an empty one mean different things: `std::nullopt` without `args`
// reads as null arguments, while `Properties{}` reads as an empty object. The fixed `true` says
// that the command text was whole; the case of a command that lost a lone surrogate builds its
// `TakenInvoke` by hand to pass `false`.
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
    // nlohmann::json turns a braced list of pairs that start with a string into an object and
    // other lists into arrays, so `{{"name", 5}}` stands for `{"name":5}` and `{1, 2}` for
    // `[1,2]`.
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
    // This has to be an ASSERT, because `std::get<InvokeMessage>` below throws when the variant
    // holds an error. The streamed `std::get<std::string>` is evaluated only when the assertion
    // fails, which is when the variant holds that text.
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
  // The expected text tells which part was at fault: the command, a named argument, the name of an
  // argument, or the arguments as a whole. With a sound `name` and a bad `dir`, the error names
  // `dir`. A bad argument name is not quoted in its own error, since it could not be shown as
  // valid text. Empty JSON text counts as having no JSON form, not as invalid Unicode. The NUL
  // cases need the `s` suffix, because a plain literal would end at its first NUL.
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
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), c.error);
  }
}

using Kind = ReplyPayload::Kind;
using std::string_literals::operator""s;

// Values are serialized, so a string gains quotes and escapes while its UTF-8 bytes stay
// unescaped. Error texts get no quotes, and an empty one is still of the error kind, so the kind
// and not the text tells failure from success.
TEST(reply_payload, carries_values_as_json_text_and_errors_as_they_are) {
  EXPECT_EQ(success_payload(nlohmann::json::array({"/a/b.txt", "/c d.md"})),
            (ReplyPayload{Kind::value, R"(["/a/b.txt","/c d.md"])"}));
  EXPECT_EQ(success_payload(nlohmann::json::array()), (ReplyPayload{Kind::value, "[]"}));
  EXPECT_EQ(success_payload(nullptr), (ReplyPayload{Kind::value, "null"}));
  EXPECT_EQ(success_payload("\xe4\xb8\xad\"\n"),
            (ReplyPayload{Kind::value, "\"\xe4\xb8\xad\\\"\\n\""}));
  EXPECT_EQ(failure_payload("command nope not found"),
            (ReplyPayload{Kind::error, "command nope not found"}));
  EXPECT_EQ(failure_payload(""), (ReplyPayload{Kind::error, ""}));
}

TEST(reply_payload, replaces_bytes_that_are_not_utf8_instead_of_failing) {
  // A file name may hold any bytes; the page can only be given UTF-8.
  EXPECT_EQ(success_payload(nlohmann::json::array({"/t/a\xff.txt"})),
            (ReplyPayload{Kind::value, "[\"/t/a\xef\xbf\xbd.txt\"]"}));
}

TEST(string_list_payload, packs_each_string_followed_by_a_nul_and_nothing_else) {
  struct Case {
    const char* what;
    std::vector<std::string> values;
    std::string packed;
    // The number of strings, which equals the number of NUL bytes in `packed`. For `{"", "/a",
    // ""}` the packed form is five bytes, of which three are NULs, so the count is 3. It also
    // tells the empty list (no bytes, count 0) from a list of one empty string (one byte, count
    // 1).
    std::size_t count;
  };
  const Case cases[] = {
      {"the empty list", {}, "", 0},
      {"the empty string", {""}, "\0"s, 1},
      {"empty strings around another", {"", "/a", ""}, "\0/a\0\0"s, 3},
      {"paths in order",
       {"/home/u/b.txt", "/home/u/a b.md"},
       "/home/u/b.txt\0/home/u/a b.md\0"s,
       2},
      // Nothing is escaped: the bytes go as they are.
      {"characters that JSON escapes",
       {"/t/\"q\"\\b\n\t\x01\x1f\x7f.txt"},
       "/t/\"q\"\\b\n\t\x01\x1f\x7f.txt\0"s,
       1},
      {"UTF-8",
       {"/home/\xe6\x96\x87\xe4\xbb\xb6/\xf0\x9f\x93\x84.txt"},
       "/home/\xe6\x96\x87\xe4\xbb\xb6/\xf0\x9f\x93\x84.txt\0"s,
       1},
      // Left as they are (the window's channel makes each string UTF-8 before packing); NUL ends
      // every string, so none of them can run on into the next.
      {"bytes that are not UTF-8",
       {"/t/a\xff.txt", "/t/\xe6\x96"},
       "/t/a\xff.txt\0/t/\xe6\x96\0"s,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(string_list_payload(c.values), (ReplyPayload{Kind::string_list, c.packed, c.count}));
  }
}

TEST(string_list_payload, sends_a_list_with_a_nul_in_a_string_as_a_json_value) {
  EXPECT_EQ(string_list_payload({"/a.txt", "b\0c"s, "\xff"}),
            (ReplyPayload{Kind::value, "[\"/a.txt\",\"b\\u0000c\",\"\xef\xbf\xbd\"]"}));
}

TEST(string_list_part_end, cuts_after_a_nul_so_that_every_part_holds_whole_strings) {
  struct Case {
    std::string packed;
    std::size_t from;
    std::size_t size;
    // Offset just past the last byte of the part, which is also where the next part starts. For
    // `ab\0cd\0` and size 5, the last NUL within the first five bytes is at index 2, so the part
    // ends at 3; a call from 3 with size 3 then ends at 6.
    std::size_t end;
  };
  const Case cases[] = {
      {"", 0, 4, 0},               // the empty list: one empty part
      {"ab\0cd\0"s, 0, 6, 6},      // the rest fits
      {"ab\0cd\0"s, 0, 5, 3},      // cut after the last NUL within the size
      {"ab\0cd\0"s, 0, 3, 3},      // the NUL is the last byte within the size
      {"ab\0cd\0"s, 3, 3, 6},      // from the middle: the rest fits
      {"abcdef\0g\0"s, 0, 3, 7},   // a string longer than a part: up to its own NUL
      {"\0\0\0\0"s, 1, 2, 3},      // empty strings
      {"ab\0cd\0ef\0"s, 3, 4, 6},  // the cut from an offset counts from there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.packed) + " from " + std::to_string(c.from) + " size " +
                 std::to_string(c.size));
    EXPECT_EQ(string_list_part_end(c.packed, c.from, c.size), c.end);
  }
}

TEST(next_string_list_part_size, aims_each_part_at_the_target_time_within_bounds) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  struct Case {
    std::size_t size;
    double elapsed_ms;
    std::size_t next;
  };
  // The expected sizes follow size × 12 / elapsed milliseconds, with growth capped at a quarter
  // and the result kept between 256 KiB and 8 MiB. For 4 MiB in 10 ms the factor is 1.2; in 1 ms
  // it would be 12, so the cap makes it 1.25. Shrinking has no such cap per step: 24 ms halves the
  // size at once. An elapsed time of zero must give the capped growth and not a division by zero.
  const Case cases[] = {
      {2 * mib, 12.0, 2 * mib},                // on target
      {2 * mib, 24.0, 1 * mib},                // too slow: half
      {4 * mib, 10.0, 4 * mib + 4 * mib / 5},  // fast: a fifth larger
      {4 * mib, 1.0, 5 * mib},                 // very fast: still a quarter larger at most
      {4 * mib, 0.0, 5 * mib},                 // too fast to measure
      {1 * mib, 1000.0, 256 * 1024},           // never below 256 KiB
      {7 * mib, 1.0, 8 * mib},                 // never above 8 MiB
      {256 * 1024, 1.0, 320 * 1024},           // grows back from the smallest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in " + std::to_string(c.elapsed_ms) + " ms");
    EXPECT_EQ(next_string_list_part_size(c.size, c.elapsed_ms), c.next);
  }
}

TEST(parse_dialog_options, serves_exactly_the_two_forms_the_page_sends) {
  EXPECT_TRUE(
      std::holds_alternative<FolderDialogRequest>(parse_dialog_options(R"({"directory":true})")));
  auto file = parse_dialog_options(R"({"defaultPath":"/home/u/a b.txt"})");
  ASSERT_TRUE(std::holds_alternative<FileDialogRequest>(file));
  EXPECT_EQ(std::get<FileDialogRequest>(file).default_path, "/home/u/a b.txt");
  EXPECT_EQ(std::get<FileDialogRequest>(parse_dialog_options(R"({"defaultPath":""})")).default_path,
            "");

  // Refusal is the `std::monostate` alternative, for unparsable text as well as for valid JSON of
  // another shape. Types are not converted, so `1` and `"true"` do not pass for `true`, and one
  // extra key spoils an otherwise good request. An empty `defaultPath` is still a file request.
  for (const char* json :
       {"", "null", "true", "[]", "{}", R"({"directory":false})", R"({"directory":1})",
        R"({"directory":"true"})", R"({"defaultPath":null})", R"({"defaultPath":["/a"]})",
        R"({"directory":true,"defaultPath":"/a"})", R"({"directory":true,"multiple":true})",
        R"({"title":"x"})"}) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_dialog_options(json)));
  }
}

TEST(dialog_answer, is_the_path_as_a_json_string_or_null) {
  EXPECT_EQ(dialog_answer(std::string("/home/u/\xe6\x96\x87")),
            (ReplyPayload{Kind::value, "\"/home/u/\xe6\x96\x87\""}));
  EXPECT_EQ(dialog_answer(std::nullopt), (ReplyPayload{Kind::value, "null"}));
}

// The expected start pairs the folder to open with the name to propose. A container is used
// unchanged, even with a trailing slash; a file or a missing path is split at its last component.
TEST(plan_file_chooser_start, opens_folders_at_themselves_and_files_at_their_parent) {
  struct Case {
    const char* path;
    PathKind kind;
    ChooserStart start;
  };
  // Only the end of the path is tidied: a trailing `/` or `/.` is dropped before the split, as are
  // the slashes between folder and name. Inside the folder, `//` and `.` stay, so
  // `/home//u//a.txt` gives `/home//u` and `a.txt`.
  const Case cases[] = {
      {"/home/u", PathKind::container, {"/home/u", ""}},
      {"/home/u/", PathKind::container, {"/home/u/", ""}},
      {"/", PathKind::container, {"/", ""}},
      {"/home/u/a.txt", PathKind::file, {"/home/u", "a.txt"}},
      {"/home/u/gone.txt", PathKind::missing, {"/home/u", "gone.txt"}},
      {"/a.txt", PathKind::file, {"/", "a.txt"}},
      {"/home//u//a.txt", PathKind::file, {"/home//u", "a.txt"}},
      {"/home/u/a.txt/", PathKind::missing, {"/home/u", "a.txt"}},
      {"/home/u/./a.txt", PathKind::file, {"/home/u/.", "a.txt"}},
      {"/home/u/a.txt/.", PathKind::missing, {"/home/u", "a.txt"}},
      // No parent, or no last component: the chooser opens at the path itself.
      {"/", PathKind::missing, {"/", ""}},
      {"//", PathKind::missing, {"//", ""}},
      {"", PathKind::missing, {"", ""}},
      {"/home/..", PathKind::missing, {"/home/..", ""}},
      {"..", PathKind::missing, {"..", ""}},
      {".", PathKind::missing, {".", ""}},
      // An empty parent: no folder to open, the name is still proposed.
      {"a.txt", PathKind::file, {"", "a.txt"}},
      {"a.txt", PathKind::missing, {"", "a.txt"}},
      {"dir/a.txt", PathKind::missing, {"dir", "a.txt"}},
  };
  for (const Case& c : cases) {
    // The kind belongs in the trace because `/` and `a.txt` each appear with two kinds, so the
    // path alone would not identify the row.
    SCOPED_TRACE(std::string("\"") + c.path + "\" kind " +
                 std::to_string(static_cast<int>(c.kind)));
    EXPECT_EQ(plan_file_chooser_start(c.path, c.kind), c.start);
  }
}

TEST(is_app_page_uri, admits_only_the_apps_own_origin) {
  // After `localhost` an accepted address either ends or goes on with `/`, `?` or `#`.
  for (const char* uri : {"pathmole://localhost", "pathmole://localhost/",
                          "pathmole://localhost/index.html", "pathmole://localhost/assets/x.js?v=1",
                          "pathmole://localhost#top", "pathmole://localhost?q"}) {
    SCOPED_TRACE(uri);
    EXPECT_TRUE(is_app_page_uri(uri));
  }
  for (const char* uri :
       {"", "about:blank", "https://example.org/", "file:///etc/passwd",
        "pathmole://localhost.example.org/", "pathmole://localhost:8080/", "pathmole://localhostx/",
        "pathmole://other/index.html", "pathmole:/localhost/", "http://localhost/",
        "xpathmole://localhost/", "data:text/html,<p>", "javascript:alert(1)"}) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(is_app_page_uri(uri));
  }
}

}  // namespace
}  // namespace pathmole

/*
 * Checks handle_invoke from the arguments to the recorded reply, and plain_shortest_decimal, whose
 * output matches the number texts expected in the type errors. Most handle_invoke tests go through
 * invoke(), which hands over a RecordingChannel, shares one search starter and reads the record as
 * soon as the call returns, so the reply has to be complete by then. Tests that need a stop token,
 * another channel or a lowered descriptor limit call handle_invoke directly. Searches run on
 * temporary trees or on paths expected to be absent, and error texts are compared whole, so a
 * change of wording in the dispatcher has to be repeated here.
 */
#include "main/dispatch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "search/apart.h"
#include "support/child.h"
#include "support/recording_channel.h"
#include "support/temp_tree.h"

namespace pathmole {
namespace {

using nlohmann::json;

using Record = testing::ReplyRecord;

// Where the searches' processes are forked from: a starter forked at the first search, while the
// test's process has one thread. Forked beside the threads that wait for earlier searches'
// children, a search's child could wait for good on a lock of AddressSanitizer's allocator.
const SearchStarter& searches() {
  // As a function-local static, the starter is made when the first caller gets here, not at
  // program start, and later calls get the same one.
  static const SearchStarter starter = SearchStarter::start();
  return starter;
}

// Runs one invoke and checks that it got exactly one reply.
Record invoke(std::string command, json args) {
  // The record lives in this frame while the channel made from it is given away with the Invoke,
  // so the outcome can still be read after the channel is gone.
  Record record;
  handle_invoke(Invoke(std::move(command), std::move(args),
                       std::make_unique<testing::RecordingChannel>(record)),
                searches());
  // EXPECT, not ASSERT: a fatal gtest assertion returns without a value, so it cannot be used in a
  // function that returns a Record.
  EXPECT_EQ(record.successes + record.failures, 1) << "every invoke gets exactly one reply";
  return record;
}

// The failure reply of an invoke whose arguments are given as JSON text.
std::string error_of(const std::string& command, const std::string& args_text) {
  // json::parse throws on malformed text, so `args_text` must be valid JSON. Wrong arguments are
  // expressed as valid JSON of the wrong type or with the wrong keys.
  const Record record = invoke(command, json::parse(args_text));
  EXPECT_EQ(record.failures, 1) << "expected a failure, got " << record.value.dump();
  return record.error;
}

struct ErrorCase {
  std::string command;
  std::string args;  // JSON text
  std::string error;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    // All cases fail at the same source line below, so the trace is what tells which one it was.
    SCOPED_TRACE("command \"" + c.command + "\", args " + c.args);
    EXPECT_EQ(error_of(c.command, c.args), c.error);
  }
}

// The key appears twice: the part up to the colon names the rejected argument, and the rest gives
// the reason, which for a wrong type is the text of name_type_error instead.
const std::string kNameMissing =
    "invalid args `name` for command `search_files`: command search_files missing required key "
    "name";
const std::string kDirMissing =
    "invalid args `dir` for command `search_files`: command search_files missing required key dir";

// `found` is the kind of value together with the value in backquotes where one is shown: "integer
// `5`" gives "... invalid type: integer `5`, expected a borrowed string".
std::string name_type_error(const std::string& found) {
  return "invalid args `name` for command `search_files`: invalid type: " + found +
         ", expected a borrowed string";
}
std::string dir_type_error(const std::string& found) {
  return "invalid args `dir` for command `search_files`: invalid type: " + found +
         ", expected a borrowed string";
}

// The reply holds the name unchanged, so "search_files " leaves two spaces before "not found", and
// so does the empty name after "command". The explicit lengths keep the embedded NUL: 12 letters
// and the NUL make 13 bytes, and with "command " (8) and " not found" (10) the reply has 31.
TEST(handle_invoke, rejects_every_other_command_name_without_looking_at_the_args) {
  const std::string valid_args = R"({"name": "x", "dir": "/nonexistent-pathmole"})";
  expect_errors({
      {"Search_files", valid_args, "command Search_files not found"},
      {"", valid_args, "command  not found"},
      {"search_files ", valid_args, "command search_files  not found"},
      {" search_files", valid_args, "command  search_files not found"},
      {"search_file", valid_args, "command search_file not found"},
      {"search_filesx", valid_args, "command search_filesx not found"},
      {"SEARCH_FILES", "null", "command SEARCH_FILES not found"},
      {"greet", R"({"name": 5})", "command greet not found"},
  });
  // The name travels as bytes: an embedded NUL is part of it, not its end.
  EXPECT_EQ(invoke(std::string("search_files\0", 13), json::object()).error,
            std::string("command search_files\0 not found", 31));
}

// The last two cases have a wrong `dir` as well, yet the error is about `name`. They also separate
// a null value, which is a wrong type, from an absent key. Keys must match exactly: "Name" and
// "name " do not count.
TEST(handle_invoke, fails_for_a_missing_name_before_looking_at_dir) {
  expect_errors({
      {"search_files", "{}", kNameMissing},
      {"search_files", R"({"dir": "/tmp"})", kNameMissing},
      {"search_files", R"({"dir": 7})", kNameMissing},
      {"search_files", R"({"Name": "x", "dir": "/tmp"})", kNameMissing},
      {"search_files", R"({"name ": "x", "dir": "/tmp"})", kNameMissing},
      // Arguments that are not an object hold no keys at all.
      {"search_files", "[]", kNameMissing},
      {"search_files", R"(["x", "/tmp"])", kNameMissing},
      {"search_files", R"("name")", kNameMissing},
      {"search_files", "null", kNameMissing},
      {"search_files", "5", kNameMissing},
      {"search_files", "true", kNameMissing},
      {"search_files", R"({"name": null, "dir": 7})",
       "invalid args `name` for command `search_files`: invalid type: null, expected a borrowed "
       "string"},
      {"search_files", R"({"name": 5, "dir": 7})", name_type_error("integer `5`")},
  });
}

TEST(handle_invoke, describes_each_kind_of_wrong_value) {
  struct FoundCase {
    std::string json_value;
    std::string found;
  };
  // Past the 64-bit range the shortest digits that identify the double are padded with zeros:
  // 18446744073709551616 is 2 to the 64th, its shortest digits are 18446744073709552, and three
  // zeros restore its size.
  const std::vector<FoundCase> cases = {
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      // The widest integers that still count as integers, unsigned and signed.
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      // One past either end is read as a double and shown as its shortest decimal.
      {"18446744073709551616", "floating point `18446744073709552000`"},
      {"-9223372036854775809", "floating point `-9223372036854776000`"},
      {"123456789012345678901234567890", "floating point `123456789012345680000000000000`"},
      // How the number was written decides, not its value.
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1`"},
      {"1e2", "floating point `100`"},
      {"-2.50", "floating point `-2.5`"},
      {"0.1", "floating point `0.1`"},
      {"1e21", "floating point `1000000000000000000000`"},
      {"1e-7", "floating point `0.0000001`"},
      {"1.5e-10", "floating point `0.00000000015`"},
      {"5e-324", "floating point `0." + std::string(323, '0') + "5`"},
      {"1e300", "floating point `1" + std::string(300, '0') + "`"},
      {"0.0", "floating point `0`"},
      {"-0.0", "floating point `-0`"},
      // "-0" has no fraction and fits: the integer zero, which has no sign.
      {"-0", "integer `0`"},
      {"[]", "sequence"},
      {"[\"x\"]", "sequence"},
      {"{}", "map"},
      {R"({"name": "x"})", "map"},
  };
  for (const FoundCase& c : cases) {
    SCOPED_TRACE("value " + c.json_value);
    // Each value is tried in both positions. Here `dir` is valid, so only `name` can be at fault;
    // below, `name` is the string "x", so that the check reaches `dir`.
    EXPECT_EQ(error_of("search_files", R"({"name": )" + c.json_value + R"(, "dir": "/tmp"})"),
              name_type_error(c.found));
    EXPECT_EQ(error_of("search_files", R"({"name": "x", "dir": )" + c.json_value + "}"),
              dir_type_error(c.found));
  }
}

// An empty name is still a string, so it passes the first check and the missing `dir` is what gets
// reported.
TEST(handle_invoke, checks_dir_only_once_name_is_a_string) {
  expect_errors({
      {"search_files", R"({"name": "x"})", kDirMissing},
      {"search_files", R"({"name": ""})", kDirMissing},
      {"search_files", R"({"name": "x", "Dir": "/tmp"})", kDirMissing},
      {"search_files", R"({"name": "x", "dir": null})",
       "invalid args `dir` for command `search_files`: invalid type: null, expected a borrowed "
       "string"},
      {"search_files", R"({"name": "x", "dir": ["/tmp"]})", dir_type_error("sequence")},
      {"search_files", R"({"name": "x", "dir": false, "extra": "/tmp"})",
       dir_type_error("boolean `false`")},
  });
}

// Values that JSON text cannot express but a value built in code can hold.
TEST(handle_invoke, describes_values_built_in_code) {
  // JSON text has no infinity, NaN or byte array, so these go to invoke() as values, not through
  // error_of(). The braces make an object, because each inner pair starts with a string. `dir` can
  // be left out, since `name` is rejected first.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(invoke("search_files", {{"name", inf}}).error, name_type_error("floating point `inf`"));
  EXPECT_EQ(invoke("search_files", {{"name", -inf}}).error,
            name_type_error("floating point `-inf`"));
  EXPECT_EQ(invoke("search_files", {{"name", std::nan("")}}).error,
            name_type_error("floating point `NaN`"));
  EXPECT_EQ(invoke("search_files", {{"name", json::binary({1, 2})}}).error,
            name_type_error("byte array"));
}

TEST(handle_invoke, answers_an_unusable_dir_with_an_empty_list) {
  // In turn: the empty text, a path that does not exist, something that is not a folder, and a
  // relative path, which is resolved against the working directory. All are strings, so the
  // arguments are well formed and the reply is a success.
  for (const std::string dir :
       {"", "/nonexistent-pathmole/below", "/dev/null", "relative-nonexistent"}) {
    SCOPED_TRACE("dir \"" + dir + "\"");
    const Record record = invoke("search_files", {{"name", ""}, {"dir", dir}});
    ASSERT_EQ(record.successes, 1) << record.error;
    EXPECT_EQ(record.value, json::array());
  }
}

TEST(handle_invoke, ignores_keys_other_than_name_and_dir) {
  // "Name" and "dirs" hold values of types that would be rejected under the real keys, so reading
  // either by mistake would change the reply.
  const Record record = invoke("search_files", json::parse(R"({
      "extra": null, "name": "", "Name": 5, "dir": "/nonexistent-pathmole", "dirs": ["/"]})"));
  ASSERT_EQ(record.successes, 1) << record.error;
  EXPECT_EQ(record.value, json::array());
}

std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(handle_invoke, replies_with_the_paths_that_the_fragment_finds) {
  testing::TempTree tree;
  tree.add_files({"a.txt", "Makefile", ".profile", "sub/b.md", "sub/c.tar.gz", "deep/x/y/notes.",
                  "deep/x/y/README", "photos.2023/img.png"});
  struct Case {
    std::string name;
    std::vector<std::string> found;  // relative to the tree, in any order
  };
  // A fragment is sought in file names, not in folder names: "sub" and "photos" occur only in
  // folders and find nothing. Makefile, README and .profile, which have no dot after their first
  // character, are absent even for the empty fragment, while "notes." is found.
  const std::vector<Case> cases = {
      {"", {"a.txt", "deep/x/y/notes.", "photos.2023/img.png", "sub/b.md", "sub/c.tar.gz"}},
      {".", {"a.txt", "deep/x/y/notes.", "photos.2023/img.png", "sub/b.md", "sub/c.tar.gz"}},
      {"b", {"sub/b.md"}},
      {"tar", {"sub/c.tar.gz"}},
      {"photos", {}},
      {"sub", {}},
      {"Make", {}},
      {"nothing-matches", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    const Record record = invoke("search_files", {{"name", c.name}, {"dir", tree.root()}});
    ASSERT_EQ(record.successes, 1) << record.error;
    ASSERT_TRUE(record.value.is_array());
    std::vector<std::string> expected;
    for (const std::string& relative : c.found) expected.push_back(tree.path(relative));
    // Only the reply is sorted, so `found` in each case must already be in byte order, as in
    // "sub/b.md" before "sub/c.tar.gz"; otherwise a correct reply fails here.
    EXPECT_EQ(sorted(record.value.get<std::vector<std::string>>()), expected);
  }

  // The dir text is used as it came: a trailing "/" adds no second one, "//" stays.
  const Record slash = invoke("search_files", {{"name", "b"}, {"dir", tree.root() + "/"}});
  EXPECT_EQ(slash.value, json::array({tree.root() + "/sub/b.md"}));
  const Record doubled = invoke("search_files", {{"name", "b"}, {"dir", tree.root() + "//"}});
  EXPECT_EQ(doubled.value, json::array({tree.root() + "//sub/b.md"}));
}

TEST(handle_invoke, keeps_the_depth_first_listing_order_in_the_reply) {
  testing::TempTree tree;
  tree.add_files({"a.txt", "sub/c.txt", "sub/d.txt", "b.txt"});
  // What each entry contributes, in place; the file system decides the order of the entries.
  const std::vector<std::string> sub_order = testing::listing_order(tree.path("sub"));
  // The files of "sub" take the place of its entry. If the root lists b.txt, sub, a.txt and sub
  // lists d.txt, c.txt, the expected reply is b.txt, sub/d.txt, sub/c.txt, a.txt.
  std::vector<std::string> expected;
  for (const std::string& entry : testing::listing_order(tree.root())) {
    if (entry == "sub") {
      for (const std::string& inner : sub_order) expected.push_back(tree.path("sub/" + inner));
    } else {
      expected.push_back(tree.path(entry));
    }
  }
  // Checks the expectation itself first: an incomplete listing would otherwise look like a fault
  // of the search.
  ASSERT_EQ(sorted(expected), sorted({tree.path("a.txt"), tree.path("b.txt"),
                                      tree.path("sub/c.txt"), tree.path("sub/d.txt")}));
  const Record record = invoke("search_files", {{"name", ""}, {"dir", tree.root()}});
  EXPECT_EQ(record.value, json(expected));
}

// A channel that takes a search's paths as their JSON text, as one that sends JSON does.
class JsonTextChannel final : public ReplyChannel {
 public:
  // The channel is owned by the Invoke, so its results go to the caller's variables, which must
  // outlive it.
  JsonTextChannel(std::optional<std::string>& text, std::size_t& count)
      : text_(text), count_(count) {}
  // The prefixes keep a reply that came by this way or by fail() from ever equalling the bare JSON
  // text that the test expects.
  void succeed(json value) override { text_ = "succeed: " + value.dump(); }
  void fail(std::string error) override { text_ = "fail: " + error; }
  bool takes_json_strings() const override { return true; }
  void succeed_json_strings(SharedText text, std::size_t count) override {
    // Copies the bytes, since the view only borrows from `text`, which is gone after this call.
    text_ = std::string(text.view());
    count_ = count;
  }

 private:
  std::optional<std::string>& text_;
  std::size_t& count_;
};

TEST(handle_invoke, gives_a_channel_that_takes_json_text_the_same_reply_as_that_text) {
  testing::TempTree tree;
  // These names need escapes (quote, backslash, control character 1) or are not valid UTF-8: 0xff
  // never is, and 0xe2 begins a sequence that "(" breaks off. dump() throws on such bytes by
  // default, hence the replace handler below.
  tree.add_files({"a.txt", "sub/say \"hi\"\\\x01.md", "sub/\xff\xe2\x28.txt", "README"});
  struct Case {
    std::string name;
    std::string dir;
  };
  for (const Case& c : std::vector<Case>{{"", tree.root()},
                                         {"a", tree.root()},
                                         {"none", tree.root()},
                                         {"", tree.path("missing")}}) {
    SCOPED_TRACE("name \"" + c.name + "\" in " + c.dir);
    const Record record = invoke("search_files", {{"name", c.name}, {"dir", c.dir}});
    ASSERT_EQ(record.successes, 1) << record.error;
    std::optional<std::string> text;
    std::size_t count = 0;
    handle_invoke(Invoke("search_files", {{"name", c.name}, {"dir", c.dir}},
                         std::make_unique<JsonTextChannel>(text, count)),
                  searches());
    // Tells a channel that got no reply at all from one that got the wrong text.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, record.value.dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(count, record.value.size());
  }
}

TEST(handle_invoke, answers_a_search_that_ran_out_of_descriptors_with_why_not_a_shorter_list) {
  testing::TempTree tree;
  tree.add_files({"top.txt", "a/mid.txt", "a/b/low.txt"});
  // No descriptor left beyond those open now: the start folder itself cannot be opened.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  const auto reply = testing::run_in_child([&]() -> std::optional<std::vector<std::string>> {
    // dup returns the lowest free number, and the limit is one above the highest number allowed.
    // If dup gave 5, then 0 to 4 are all in use, a limit of 5 allows no others, and the next open
    // fails with EMFILE. The limit is set in a child process, so the other tests keep theirs.
    const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    Record record;
    handle_invoke(Invoke("search_files", {{"name", ""}, {"dir", tree.root()}},
                         std::make_unique<testing::RecordingChannel>(record)));
    // The outcome travels back from the child as plain strings, with the counts as decimal text,
    // and is compared in the parent.
    return std::vector<std::string>{std::to_string(record.successes),
                                    std::to_string(record.failures), record.error};
  });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply,
            (std::vector<std::string>{"0", "1",
                                      "search_files failed: no file descriptor left to walk " +
                                          tree.root() + ": Too many open files"}));
}

TEST(handle_invoke, answers_a_stopped_search_with_the_stop_and_nothing_of_what_it_found) {
  testing::TempTree tree;
  tree.add_files({"a.txt", "sub/b.txt"});
  std::stop_source stop;
  // Stopping before the call makes the result independent of timing: no search can finish before
  // the stop arrives.
  stop.request_stop();
  Record record;
  handle_invoke(Invoke("search_files", {{"name", ""}, {"dir", tree.root()}},
                       std::make_unique<testing::RecordingChannel>(record), stop.get_token()));
  EXPECT_EQ(record.successes, 0);
  EXPECT_EQ(record.failures, 1);
  EXPECT_EQ(record.error, "search_files was stopped");
}

TEST(plain_shortest_decimal, gives_the_known_shortest_plain_text) {
  struct Case {
    double value;
    std::string text;
  };
  // Shortest means the fewest digits that read back as the same double. 9007199254740993 is 2 to
  // the 53rd plus 1, which a double cannot hold, so the literal is already ...992. The largest
  // double has 17 digits and 292 zeros, 309 places in all.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {100.0, "100"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.0 / 3.0, "0.6666666666666666"},
      {123.456, "123.456"},
      {123456789.0, "123456789"},
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},
      {9223372036854775808.0, "9223372036854776000"},
      {1e-7, "0.0000001"},
      {-1.5e-10, "-0.00000000015"},
      {1.2345678901234568e-5, "0.000012345678901234568"},
      {std::numeric_limits<double>::epsilon(), "0.0000000000000002220446049250313"},
      {std::numeric_limits<double>::min(), "0." + std::string(307, '0') + "22250738585072014"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {-1.7976931348623157e308, "-17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_shortest_decimal(c.value), c.text);
  }
}

// Reads `text` back as a double; false when it is not one whole number text.
bool read_double(const std::string& text, double& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: from_chars alone would accept "1.5x" and stop at the "x".
  return ec == std::errc{} && end == text.data() + text.size();
}

TEST(plain_shortest_decimal, reads_back_exactly_in_plain_digits_for_any_double) {
  // The fixed seed gives the same values at every run, so a failure can be repeated.
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, not random numbers in a range, spread the values over all exponents, from tiny
    // to huge. About one in 2048 has the exponent of infinity and NaN and is skipped, some ten of
    // the 20000.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string text = plain_shortest_decimal(value);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find_first_not_of("-0123456789."), std::string::npos) << "plain digits only";
    EXPECT_FALSE(text.ends_with(".0"));
    EXPECT_FALSE(text.ends_with("."));
    double back = 0;
    ASSERT_TRUE(read_double(text, back));
    // Comparing bits also tells -0 from 0, which == would treat as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value));
  }
}

}  // namespace
}  // namespace pathmole

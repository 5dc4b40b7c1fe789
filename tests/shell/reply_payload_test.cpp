#include "shell/reply_payload.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace pathmole {
namespace {

using Kind = ReplyPayload::Kind;
using std::string_literals::operator""s;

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
    EXPECT_EQ(string_list_payload(c.values),
              (ReplyPayload{Kind::string_list, {}, c.count, SharedText(c.packed)}));
  }
}

TEST(string_list_payload, sends_a_list_with_a_nul_in_a_string_as_a_json_value) {
  EXPECT_EQ(string_list_payload({"/a.txt", "b\0c"s, "\xff"}),
            (ReplyPayload{Kind::value, "[\"/a.txt\",\"b\\u0000c\",\"\xef\xbf\xbd\"]"}));
}

}  // namespace
}  // namespace pathmole

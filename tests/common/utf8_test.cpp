#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pathmole {
namespace {

TEST(utf8_test, each_maximal_ill_formed_subpart_becomes_one_replacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"plain/ascii.txt", "plain/ascii.txt"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      {"a\xFF"
       "b",
       "a" + r + "b"},      // never a UTF-8 byte
      {"\x80\xBF", r + r},  // lone continuation bytes
      {"\xE2\x82", r},      // truncated: one subpart
      {"\xE2\x82z", r + "z"},
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                  // overlong "/"
      {"\xE0\x80\xAF", r + r + r},          // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      {"\xC3", r},
      {"\xC3\xC3\xA9", r + "\xC3\xA9"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      // Past and across whole words of ASCII, which are checked eight bytes at a time.
      {"eight.ok\xFF", "eight.ok" + r},
      {"sixteen.bytes.ok\xE2\x82", "sixteen.bytes.ok" + r},
      {"seven.o\xC3\xA9 and more.txt", "seven.o\xC3\xA9 and more.txt"},
      {"seven.o\xE2\x82\xAC.then.ascii\xC0\xAF", "seven.o\xE2\x82\xAC.then.ascii" + r + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(to_valid_utf8(c.bytes), c.text);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.bytes)));
  }
}

}  // namespace
}  // namespace pathmole

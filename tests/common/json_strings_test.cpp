#include "common/json_strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace pathmole {
namespace {

std::string as_json(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(append_json_string, escapes_what_json_requires_and_keeps_the_rest) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"/home/a b/report.txt", R"("/home/a b/report.txt")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
      // DEL and "/" need no escape.
      {"\x7f/", "\"\x7f/\""},
      {"é 中 😀", "\"é 中 😀\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(as_json(c.text), c.json);
  }
}

// Plain runs are checked several bytes at a time: a byte that needs attention is found at every
// place of a longer path, and where several come close together.
TEST(append_json_string, finds_what_needs_an_escape_at_every_place_of_a_long_path) {
  struct Case {
    std::string byte;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"\"", "\\\""},           {"\\", "\\\\"},   {"\n", "\\n"},
      {"\x1f", "\\u001f"},      {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\xEF\xBF\xBD"}, {" ", " "},
  };
  const std::string plain = "/home/user/folder/report.txt";
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      SCOPED_TRACE(c.json + " at " + std::to_string(at));
      const std::string head = plain.substr(0, at);
      const std::string tail = plain.substr(at);
      EXPECT_EQ(as_json(head + c.byte + tail), "\"" + head + c.json + tail + "\"");
      EXPECT_EQ(as_json(head + c.byte + c.byte + tail),
                "\"" + head + c.json + c.json + tail + "\"");
    }
  }
}

TEST(append_json_string, replaces_each_ill_formed_utf8_sequence_with_one_replacement_character) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"\xff", "\"" + r + "\""},
      {"a\x80z", "\"a" + r + "z\""},
      // A sequence cut short at the end of the text is one replacement.
      {"x\xc3", "\"x" + r + "\""},
      {"\xf0\x9f\x98", "\"" + r + "\""},
      // The byte that does not fit is read again as the start of what follows.
      {"\xe2\x28\xa1", "\"" + r + "(" + r + "\""},
      {"\xc3\"", "\"" + r + "\\\"\""},
      {"\xe2\x82\xe2\x82\xac", "\"" + r + "€\""},
      // Overlong forms, surrogates and code points above U+10FFFF are ill-formed.
      {"\xc0\xaf", "\"" + r + r + "\""},
      {"\xe0\x80\xaf", "\"" + r + r + r + "\""},
      {"\xed\xa0\x80", "\"" + r + r + r + "\""},
      {"\xf4\x90\x80\x80", "\"" + r + r + r + r + "\""},
      {"\xf5\x80", "\"" + r + r + "\""},
      // The edges that are well-formed stay as they are.
      {"\xc2\x80\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf",
       "\"\xc2\x80\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(as_json(c.text), c.json);
  }
}

// The whole text that write_json_string_array hands over in blocks of `block_size`.
std::string json_string_array(const std::vector<std::string>& values,
                              std::size_t block_size = std::size_t{1} << 20) {
  std::string joined;
  EXPECT_TRUE(write_json_string_array(values, block_size, [&](std::string_view block) {
    joined += block;
    return true;
  }));
  return joined;
}

TEST(write_json_string_array, joins_the_strings_in_order) {
  EXPECT_EQ(json_string_array({}), "[]");
  EXPECT_EQ(json_string_array({""}), R"([""])");
  EXPECT_EQ(json_string_array({"/t/b.txt", "/t/a.txt", "/t/b.txt"}),
            R"(["/t/b.txt","/t/a.txt","/t/b.txt"])");
}

// Strings of random bytes, weighted towards the bytes where escaping and UTF-8 decoding decide.
std::vector<std::string> random_strings(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  const std::string interesting =
      std::string("\"\\/\x01\x1f\x7f\x80\xbf\xc0\xc2\xdf\xe0\xed\xef", 15) + "\xf0\xf4\xf5\xff" +
      "aZ. " + std::string(1, '\0');
  std::vector<std::string> values;
  for (std::size_t i = 0; i < count; ++i) {
    std::string value;
    const std::size_t length = random() % 12;
    for (std::size_t j = 0; j < length; ++j) {
      value.push_back(random() % 2 ? interesting[random() % interesting.size()]
                                   : static_cast<char>(random() % 256));
    }
    values.push_back(value);
  }
  return values;
}

TEST(write_json_string_array, writes_exactly_what_nlohmann_dump_writes_with_replacement) {
  const std::vector<std::string> values = random_strings(20000, 20261221);
  const std::string dumped =
      nlohmann::json(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (const std::size_t block_size : {std::size_t{7}, std::size_t{1} << 20}) {
    SCOPED_TRACE("block size " + std::to_string(block_size));
    EXPECT_EQ(json_string_array(values, block_size), dumped);
  }
}

TEST(append_json_strings_packed, makes_stretches_that_join_into_what_nlohmann_dump_writes) {
  // Packed strings hold no NUL: each ends at one.
  std::vector<std::string> values = random_strings(20000, 20261222);
  for (std::string& value : values) std::replace(value.begin(), value.end(), '\0', 'z');
  std::string packed;
  for (const std::string& value : values) packed += value + '\0';
  const std::string dumped =
      nlohmann::json(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Cut after the 1st, 7th and 12,000th string; each stretch made on its own.
  std::vector<std::size_t> cuts{0};
  for (std::size_t at = 0, strings = 0; at < packed.size(); ++at) {
    if (packed[at] == '\0' && (++strings == 1 || strings == 7 || strings == 12000)) {
      cuts.push_back(at + 1);
    }
  }
  cuts.push_back(packed.size());
  // Each stretch also counted first and written into memory of just that size, with a guard
  // byte after it.
  std::string joined = "[";
  std::string written = "[";
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::string_view stretch =
        std::string_view(packed).substr(cuts[i], cuts[i + 1] - cuts[i]);
    append_json_strings_packed(joined, stretch);
    const std::size_t size = json_strings_packed_size(stretch);
    std::string room(size + 1, '#');
    EXPECT_EQ(write_json_strings_packed(room.data(), stretch), room.data() + size);
    EXPECT_EQ(room.back(), '#');
    written.append(room, 0, size);
  }
  ASSERT_EQ(joined.back(), ',');
  joined.back() = ']';
  EXPECT_EQ(joined, dumped);
  written.back() = ']';
  EXPECT_EQ(written, dumped);
  std::string none;
  append_json_strings_packed(none, "");
  EXPECT_EQ(none, "");
  EXPECT_EQ(json_strings_packed_size(""), 0u);
}

TEST(write_json_string_array, hands_over_the_same_text_in_blocks_of_whole_strings) {
  const std::vector<std::string> values = {"/t/a.txt", "/t/\"q\".md", "", "/t/sub/c.txt"};
  for (const std::size_t block_size : {std::size_t{1}, std::size_t{12}, std::size_t{1} << 20}) {
    SCOPED_TRACE("block size " + std::to_string(block_size));
    std::vector<std::string> blocks;
    EXPECT_TRUE(write_json_string_array(values, block_size, [&](std::string_view block) {
      blocks.emplace_back(block);
      return true;
    }));
    std::string joined;
    for (const std::string& block : blocks) joined += block;
    EXPECT_EQ(joined, R"(["/t/a.txt","/t/\"q\".md","","/t/sub/c.txt"])");
    if (block_size == 1) {
      EXPECT_EQ(blocks, (std::vector<std::string>{R"(["/t/a.txt")", R"(,"/t/\"q\".md")", R"(,"")",
                                                  R"(,"/t/sub/c.txt")", "]"}));
    }
  }
}

TEST(write_json_string_array, stops_at_the_first_refused_block) {
  int calls = 0;
  EXPECT_FALSE(write_json_string_array({"a", "b", "c"}, 1, [&](std::string_view) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace pathmole

#include "shell/list_parts.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pathmole {
namespace {

using std::string_literals::operator""s;

TEST(string_list_part_end, cuts_after_a_nul_so_that_every_part_holds_whole_strings) {
  struct Case {
    std::string packed;
    std::size_t from;
    std::size_t size;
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

TEST(list_rests, keeps_the_latest_few_lists_under_numbers_that_are_never_0) {
  ListRests rests;
  const std::uint64_t first = rests.keep(SharedText("a\0"s), 1);
  EXPECT_NE(first, 0u);
  const ListRests::Rest* rest = rests.find(first);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->packed.view(), "a\0"s);
  EXPECT_EQ(rest->count, 1u);
  EXPECT_EQ(rest->offset, 0u);
  EXPECT_EQ(rest->part_size, string_list_first_part_size);
  std::vector<std::uint64_t> later;
  for (int i = 0; i < 4; ++i) later.push_back(rests.keep(SharedText("b\0"s), 1));
  // A page that stopped asking (it was reloaded) leaves its list behind; the oldest goes.
  EXPECT_EQ(rests.find(first), nullptr);
  for (std::uint64_t id : later) {
    EXPECT_NE(id, first);
    EXPECT_NE(rests.find(id), nullptr);
  }
  EXPECT_EQ(rests.find(0), nullptr);
}

TEST(list_rests, a_finished_rest_lets_go_of_its_bytes) {
  ListRests rests;
  // The bytes' owner (a string, a mapped file) goes with the last part.
  constexpr std::size_t kSize = std::size_t{1} << 20;
  std::weak_ptr<const std::string> owner;
  std::uint64_t id = 0;
  {
    const auto bytes = std::make_shared<const std::string>(kSize, '\0');
    owner = bytes;
    id = rests.keep(SharedText(*bytes, bytes), bytes->size());
  }
  ListRests::Rest* found = rests.find(id);
  ASSERT_NE(found, nullptr);
  ListRests::Rest& rest = *found;
  rest.offset = kSize / 2;
  EXPECT_FALSE(owner.expired());
  rest.finish();
  EXPECT_TRUE(rest.done);
  EXPECT_EQ(rest.offset, 0u);
  EXPECT_TRUE(rest.packed.empty());
  EXPECT_TRUE(owner.expired());
  EXPECT_EQ(rest.count, kSize);  // still known, to answer a request past its end
}

}  // namespace
}  // namespace pathmole

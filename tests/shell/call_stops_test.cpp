/*
 * Checks how page calls are numbered and stopped: a double becomes a call number, and `CallStops`
 * links that number to a stop token from `begin` to `end`.
 */
#include "shell/call_stops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace pathmole {
namespace {

TEST(call_number, takes_whole_numbers_from_1_below_2_to_the_53rd_and_nothing_else) {
  const struct {
    double value;
    std::uint64_t number;
  } cases[] = {
      {1, 1},
      {42, 42},
      {0x1p53 - 1, (std::uint64_t{1} << 53) - 1},
      {0, 0},
      {-1, 0},
      {1.5, 0},
      {0x1p53, 0},
      {std::numeric_limits<double>::infinity(), 0},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(call_number(c.value), c.number);
  }
}

TEST(call_stops, stops_the_call_named_and_no_other_and_forgets_calls_that_ended) {
  CallStops stops;
  const std::stop_token first = stops.begin(1);
  const std::stop_token second = stops.begin(2);
  // Number 0 yields a token without stop state and adds no entry, so the size stays at 2.
  const std::stop_token unnamed = stops.begin(0);
  EXPECT_EQ(stops.size(), 2u);
  stops.stop(2);
  stops.stop(3);  // no such call
  EXPECT_FALSE(first.stop_requested());
  EXPECT_TRUE(second.stop_requested());
  EXPECT_FALSE(unnamed.stop_possible());
  stops.end(1);
  stops.end(2);
  stops.stop(1);  // its reply has gone: nothing to stop
  EXPECT_FALSE(first.stop_requested());
  EXPECT_EQ(stops.size(), 0u);
}

}  // namespace
}  // namespace pathmole

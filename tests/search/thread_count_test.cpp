// The walk's thread count: one per core until half a window of sampled reads waited, then the
// most, until a window of reads from memory again.
#include "search/thread_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace pathmole {
namespace {

constexpr std::size_t kBase = 4;
constexpr std::size_t kMost = 64;

// Records windows of samples, each given as how many of its kWindow reads waited, and returns
// the count after each window.
std::vector<std::size_t> counts_after(const std::vector<std::size_t>& waits_per_window) {
  ThreadCount count(kBase, kMost);
  std::vector<std::size_t> counts;
  for (const std::size_t waits : waits_per_window) {
    for (std::size_t i = 0; i < ThreadCount::kWindow; ++i) count.record(i < waits);
    counts.push_back(count.wanted());
  }
  return counts;
}

TEST(thread_count_test, moves_up_at_half_a_window_waiting_and_down_at_an_eighth) {
  struct Case {
    const char* what;
    std::vector<std::size_t> waits;     // per window of 16 samples
    std::vector<std::size_t> expected;  // the count after each window
  };
  const Case kCases[] = {
      {"from memory", {0, 1, 2}, {kBase, kBase, kBase}},
      {"just short of half", {7, 7}, {kBase, kBase}},
      {"half", {8}, {kMost}},
      {"a cold disk", {16, 16}, {kMost, kMost}},
      {"stays up in between", {16, 3, 7}, {kMost, kMost, kMost}},
      {"back from memory", {16, 2, 0}, {kMost, kBase, kBase}},
      {"and up again", {12, 0, 9}, {kMost, kBase, kMost}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(counts_after(c.waits), c.expected);
  }
}

TEST(thread_count_test, a_window_counts_only_once_it_is_full) {
  ThreadCount count(kBase, kMost);
  for (std::size_t i = 1; i < ThreadCount::kWindow; ++i) count.record(true);
  EXPECT_EQ(count.wanted(), kBase);
  count.record(true);
  EXPECT_EQ(count.wanted(), kMost);
}

TEST(thread_count_test, samples_from_many_threads_fill_whole_windows) {
  // Every sample counts once, in one window or the next, whichever thread gave it.
  ThreadCount count(kBase, kMost);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&count] {
      for (std::size_t i = 0; i < 4 * ThreadCount::kWindow; ++i) count.record(true);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(count.wanted(), kMost);
  // 32 windows are full; from memory now, one window brings the count back down.
  for (std::size_t i = 0; i < ThreadCount::kWindow; ++i) count.record(false);
  EXPECT_EQ(count.wanted(), kBase);
}

TEST(thread_count_test, a_fixed_count_is_not_sampled) {
  const ThreadCount fixed(15, 15);
  EXPECT_FALSE(fixed.adapts());
  EXPECT_EQ(fixed.listings_per_sample(), 0u);
  EXPECT_EQ(fixed.wanted(), 15u);
  // A most below the base is the base.
  const ThreadCount lower(8, 2);
  EXPECT_EQ(lower.most(), 8u);
  EXPECT_FALSE(lower.adapts());
}

TEST(thread_count_test, a_thread_that_sleeps_counts_a_voluntary_wait) {
  const long before = voluntary_waits();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(voluntary_waits(), before);
}

}  // namespace
}  // namespace pathmole

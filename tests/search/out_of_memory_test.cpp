// A search that runs out of memory on any of its threads either gives its full result or throws
// std::bad_alloc to its caller; it never ends the process. This executable replaces the global
// operator new with one that can be told to fail, so it holds no other tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "search/search.h"
#include "support/temp_tree.h"

namespace {

// The allocator's countdown, shared by every thread: the test arms it around one search.
struct Countdown {
  std::atomic<bool> armed{false};
  std::atomic<long> left{0};  // allocations that still succeed
  bool once = false;          // only the one at zero fails, not every one after it
  std::atomic<long> made{0};  // allocations while armed
};

Countdown& countdown() {
  static Countdown instance;
  return instance;
}

bool allocation_fails() {
  Countdown& state = countdown();
  if (!state.armed.load(std::memory_order_relaxed)) return false;
  state.made.fetch_add(1, std::memory_order_relaxed);
  const long left = state.left.fetch_sub(1, std::memory_order_relaxed);
  return state.once ? left == 0 : left <= 0;
}

void* allocate(std::size_t size) {
  if (allocation_fails()) throw std::bad_alloc();
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  if (allocation_fails()) throw std::bad_alloc();
  const auto alignment = static_cast<std::size_t>(align);
  void* memory = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocation_fails() ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocation_fails() ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}

namespace pathmole {
namespace {

using testing::TempTree;
using Paths = std::vector<std::string>;

// The outcome of one search with the countdown armed: true for the full result, false for
// std::bad_alloc; anything else fails the test.
bool search_with_countdown(const std::string& root, const WalkLimits& limits, long left, bool once,
                           const Paths& expected) {
  Countdown& state = countdown();
  state.once = once;
  state.left = left;
  state.armed = true;
  Paths found;
  bool complete = true;
  try {
    found = search_files("", root, limits);
  } catch (const std::bad_alloc&) {
    complete = false;
  }
  state.armed = false;
  if (complete) {
    EXPECT_EQ(found, expected);
  }
  return complete;
}

TEST(out_of_memory_test, every_thread_count_gives_the_full_result_or_bad_alloc) {
  // Wide enough for the other threads to start and take folders, with links whose walks run on
  // every thread too.
  TempTree tree;
  for (int i = 0; i < 50; ++i) {
    const std::string top = "t" + std::to_string(i);
    for (int j = 0; j < 4; ++j) {
      tree.add_files({top + "/s" + std::to_string(j) + "/f" + std::to_string(j) + ".txt"});
    }
    if (i % 5 == 0) tree.add_symlink(top + "/to-next", tree.path("t" + std::to_string(i + 5)));
  }
  const Paths expected = search_files("", tree.root(), WalkLimits{1, 1024});
  for (const unsigned threads : {1u, 4u, 15u}) {
    const WalkLimits limits{threads, 1024};
    // How many allocations a search of this tree makes (the other threads' included).
    Countdown& state = countdown();
    state.made = 0;
    ASSERT_TRUE(search_with_countdown(tree.root(), limits, 1L << 40, false, expected));
    const long total = state.made.load();
    ASSERT_GT(total, 0);
    for (const bool once : {false, true}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " +
                   (once ? "one allocation fails" : "every allocation from then on fails"));
      std::size_t failed = 0;
      constexpr long kPoints = 150;
      for (long n = 0; n < kPoints; ++n) {
        if (!search_with_countdown(tree.root(), limits, n * total / kPoints, once, expected)) {
          ++failed;
        }
      }
      // A failure from the first allocation on reaches the caller.
      if (!once) {
        EXPECT_GT(failed, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace pathmole

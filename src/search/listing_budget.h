// The listings that the threads of one search share beyond those each keeps for its own: a thread
// deep in a chain of folders takes more while it is down there and gives them back on its way up,
// and a thread that joins the search takes its own from the same budget, so that descriptors go
// where the walk needs them now rather than in a fixed share to threads that may never start.
#pragma once

#include <atomic>
#include <cstddef>

namespace pathmole {

// A count of descriptors that threads take from and give back to. Thread-safe.
class ListingBudget {
 public:
  // A budget of `left` descriptors, of which one walker keeps at most most_per_walker open.
  ListingBudget(std::size_t left, std::size_t most_per_walker)
      : most_per_walker_(most_per_walker), left_(left) {}

  // Takes up to `wanted` descriptors, as many as are left; returns how many it took.
  std::size_t take_up_to(std::size_t wanted) noexcept {
    std::size_t left = left_.load(std::memory_order_relaxed);
    std::size_t taken = 0;
    do {
      taken = left < wanted ? left : wanted;
      if (taken == 0) return 0;
    } while (!left_.compare_exchange_weak(left, left - taken, std::memory_order_acquire,
                                          std::memory_order_relaxed));
    return taken;
  }

  // Takes exactly `wanted` descriptors, or none when fewer are left; whether it took them.
  bool take(std::size_t wanted) noexcept {
    std::size_t left = left_.load(std::memory_order_relaxed);
    do {
      if (left < wanted) return false;
    } while (!left_.compare_exchange_weak(left, left - wanted, std::memory_order_acquire,
                                          std::memory_order_relaxed));
    return true;
  }

  // Gives back descriptors taken before, closed by now: whoever takes them next opens its own only
  // after those closes.
  void give_back(std::size_t count) noexcept {
    if (count != 0) left_.fetch_add(count, std::memory_order_release);
  }

  // The listings one walker keeps open at most, its own and those it took included.
  std::size_t most_per_walker() const noexcept { return most_per_walker_; }
  // What is left now, for tests.
  std::size_t left() const noexcept { return left_.load(std::memory_order_relaxed); }

 private:
  std::size_t most_per_walker_;
  // Taken and given back by every thread as its walks go down and up: on a line of its own.
  alignas(64) std::atomic<std::size_t> left_;
};

}  // namespace pathmole

#include "search/thread_count.h"

#include <sys/resource.h>

namespace pathmole {

void ThreadCount::record(bool waited) noexcept {
  const std::uint64_t added = 1 + (std::uint64_t{waited} << 32);
  std::uint64_t before = window_.load(std::memory_order_relaxed);
  std::uint64_t window = 0;
  // The sample that fills the window empties it for the next, in one step.
  do {
    window = before + added;
  } while (!window_.compare_exchange_weak(
      before, (window & 0xffffffffu) >= window_size_ ? 0 : window, std::memory_order_relaxed));
  if ((window & 0xffffffffu) < window_size_ || moves_ == Moves::never) return;
  if (moves_ == Moves::by_turns) {
    waiting_.store(!waiting_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return;
  }
  const std::uint64_t waits = window >> 32;
  // Half the reads waiting is a cold disk or a slow share: a read from memory never sleeps, and
  // a thread that loses its core to another process does not count as waiting. Back at a few
  // in the window, the listings come from memory again.
  if (2 * waits >= window_size_) {
    waiting_.store(true, std::memory_order_relaxed);
  } else if (8 * waits <= window_size_) {
    waiting_.store(false, std::memory_order_relaxed);
  }
}

long voluntary_waits() noexcept {
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return usage.ru_nvcsw;
}

}  // namespace pathmole

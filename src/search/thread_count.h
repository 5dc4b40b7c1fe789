// How many threads a search walks on: one per core while its listings come from memory, more
// while reading them waits for a disk or a file system's server, which then takes more requests
// at once than one per core gives it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pathmole {

// The thread count that the walk's threads ask as they go, from samples of their listing reads:
// whether the reading thread slept in the read (a read served from the page cache does not). The
// count moves only on a window's worth of samples. Thread-safe; results never depend on it.
class ThreadCount {
 public:
  // Samples that make up one window.
  static constexpr std::size_t kWindow = 16;
  // Listings that a walk starts for each one whose first read it samples: a sample costs two
  // system calls, about 0.8 microseconds, where a listing from memory takes 10 to 15.
  static constexpr std::size_t kListingsPerSample = 16;

  // How the count moves: by what the samples say; or, in trials, whatever they say, by turns
  // (every listing read sampled, most and base a window of two samples each) or never (base
  // throughout, the reads still sampled).
  enum class Moves { by_samples, by_turns, never };

  // A count between base (one per core, say) and most, moving as moves says.
  ThreadCount(std::size_t base, std::size_t most, Moves moves = Moves::by_samples)
      : base_(base),
        most_(most < base ? base : most),
        moves_(moves),
        window_size_(moves == Moves::by_turns ? 2 : kWindow),
        listings_per_sample_(moves == Moves::by_turns ? 1 : kListingsPerSample) {}

  // Records one sampled read, and whether its thread slept in it.
  void record(bool waited) noexcept;

  // The threads the search should walk on now.
  std::size_t wanted() const noexcept {
    return waiting_.load(std::memory_order_relaxed) ? most_ : base_;
  }
  std::size_t base() const noexcept { return base_; }
  std::size_t most() const noexcept { return most_; }
  // Whether the count ever moves.
  bool adapts() const noexcept { return most_ > base_; }
  // Listings a walk starts for each read it samples; 0 when the count never moves.
  std::size_t listings_per_sample() const noexcept { return adapts() ? listings_per_sample_ : 0; }

 private:
  std::size_t base_;
  std::size_t most_;
  Moves moves_;
  std::uint64_t window_size_;
  std::size_t listings_per_sample_;
  // The window at hand: samples in the low half, the reads that waited among them in the high.
  std::atomic<std::uint64_t> window_{0};
  // Read at every offer of work, so kept apart from the window that the samples write.
  alignas(64) std::atomic<bool> waiting_{false};
};

// How many times the calling thread has slept so far (its voluntary context switches), or 0 where
// the system does not say: two answers that differ say it slept between them.
long voluntary_waits() noexcept;

}  // namespace pathmole

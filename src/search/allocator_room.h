// Room readied in a thread's share of the allocator before the thread makes many small blocks.
#pragma once

#include <cstddef>
#include <vector>

namespace pathmole {

// Room in the calling thread's share of the allocator for small blocks, readied in large steps
// and kept ready while it lives. glibc's allocator grows the arena of a thread other than the
// first a page at a time as blocks are first taken from it, each step a change to the process's
// mappings that holds up the page faults of every other thread: with every thread making strings
// at once, that cost a fifth of an every-file search. Blocks taken first (each below the size
// that the allocator maps on its own) grow it in large steps; all but the last of a step are
// given back at once, and the last one, kept to the end, keeps the allocator from handing the
// room back to the system before it is used. One thread's: make and add to it on the thread
// whose blocks it readies.
class AllocatorRoom {
 public:
  AllocatorRoom() = default;
  // Room for about `bytes` of small blocks.
  explicit AllocatorRoom(std::size_t bytes) { add(bytes); }
  AllocatorRoom(const AllocatorRoom&) = delete;
  AllocatorRoom& operator=(const AllocatorRoom&) = delete;
  ~AllocatorRoom();

  // Readies room for about `bytes` more; returns how much it readied (less when memory ran out).
  std::size_t add(std::size_t bytes);

 private:
  std::vector<void*> kept_;  // the last block of each step
};

}  // namespace pathmole

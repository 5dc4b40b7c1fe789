/*
 * Covers a request with 64 KiB malloc blocks, then frees all but the last, which the destructor
 * frees.
 */
#include "search/allocator_room.h"

#include <cstdlib>
#include <new>

namespace pathmole {

AllocatorRoom::~AllocatorRoom() {
  for (void* const block : kept_) std::free(block);
}

std::size_t AllocatorRoom::add(std::size_t bytes) {
  constexpr std::size_t kStep = std::size_t{64} << 10;
  try {
    // Reserved before any block is taken, so that the push_back below cannot throw and leak them.
    kept_.reserve(kept_.size() + 1);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  std::vector<void*> blocks;
  try {
    blocks.reserve(bytes / kStep + 1);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  std::size_t readied = 0;
  // Rounds up to whole steps: 100,000 bytes take two blocks and return 131,072.
  for (; readied < bytes; readied += kStep) {
    void* const block = std::malloc(kStep);
    if (block == nullptr) break;
    blocks.push_back(block);
  }
  if (blocks.empty()) return 0;
  kept_.push_back(blocks.back());
  blocks.pop_back();
  for (void* const block : blocks) std::free(block);
  return readied;
}

}  // namespace pathmole

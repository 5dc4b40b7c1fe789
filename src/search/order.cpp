#include "search/order.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace pathmole {

namespace {

// The size of a thread's first text block, and of its largest ones: a small search takes little,
// and a large one a few blocks.
constexpr std::size_t kFirstTextBlock = std::size_t{64} << 10;
constexpr std::size_t kLargestTextBlock = std::size_t{4} << 20;

}  // namespace

TextBlocks::~TextBlocks() {
  for (const Block& block : blocks_) ::munmap(block.data, block.size);
}

char* TextBlocks::take(std::size_t size) {
  if (size > left_) {
    const std::size_t grown =
        blocks_.empty() ? kFirstTextBlock : std::min(blocks_.back().size * 2, kLargestTextBlock);
    const std::size_t page = 4096;
    const std::size_t block = std::max(grown, (size + page - 1) / page * page);
    blocks_.reserve(blocks_.size() + 1);
    void* data = ::mmap(nullptr, block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    blocks_.push_back(Block{data, block});
    next_ = static_cast<char*>(data);
    left_ = block;
  }
  char* const given = next_;
  next_ += size;
  left_ -= size;
  return given;
}

char* PathText::room(std::size_t size, TextBlocks& blocks) {
  const char* const next = blocks.next();
  char* const at = blocks.take(size);
  if (!stretches_.empty() && at == next &&
      stretches_.back().data + stretches_.back().size == next) {
    stretches_.back().size += size;
  } else {
    stretches_.push_back(Stretch{at, size, size_});
  }
  size_ += size;
  return at;
}

void PathText::append(std::string_view path, TextBlocks& blocks) {
  char* const at = room(path.size() + 1, blocks);
  std::memcpy(at, path.data(), path.size());
  at[path.size()] = '\0';
}

void PathText::append_joined(std::string_view dir, std::string_view name, TextBlocks& blocks) {
  const std::size_t slash = dir.empty() || dir.back() != '/' ? 1 : 0;
  char* const at = room(dir.size() + slash + name.size() + 1, blocks);
  std::memcpy(at, dir.data(), dir.size());
  if (slash != 0) at[dir.size()] = '/';
  std::memcpy(at + dir.size() + slash, name.data(), name.size());
  at[dir.size() + slash + name.size()] = '\0';
}

Segment::~Segment() {
  std::vector<std::unique_ptr<Segment>> pending;
  const auto take_inner = [&pending](Segment& segment) {
    for (Insert& insert : segment.inserts) {
      if (insert.segment) pending.push_back(std::move(insert.segment));
    }
  };
  try {
    take_inner(*this);
    while (!pending.empty()) {
      const std::unique_ptr<Segment> segment = std::move(pending.back());
      pending.pop_back();
      take_inner(*segment);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory for the list: what is left is freed by nesting, which needs none.
  }
}

bool comes_before(const Place& a, const Place& b) {
  const Segment* sa = a.segment;
  const Segment* sb = b.segment;
  std::uint64_t ta = a.step;
  std::uint64_t tb = b.step;
  while (sa->depth > sb->depth) ta = sa->parent_step, sa = sa->parent;
  while (sb->depth > sa->depth) tb = sb->parent_step, sb = sb->parent;
  while (sa != sb) {
    ta = sa->parent_step, sa = sa->parent;
    tb = sb->parent_step, sb = sb->parent;
  }
  return ta < tb;
}

bool is_dropped(const Place& place) {
  std::uint64_t step = place.step;
  for (const Segment* segment = place.segment; segment != nullptr; segment = segment->parent) {
    if (segment->dropped) return true;
    for (const auto& [first, last] : segment->dropped_steps) {
      if (step >= first && step <= last) return true;
    }
    step = segment->parent_step;
  }
  return false;
}

Claims::Shard& Claims::shard(const DirId& id) {
  const std::size_t hash = DirIdHash{}(id)*0x9E3779B97F4A7C15ULL;
  return shards_[(hash >> 58) % kShards];
}

// Records that a walk at place left claim's directory out, as walked before.
void Claims::skip(Claim& claim, const Place& place) {
  // The piece of a directory left out at its top is not kept: its place in its parent stands
  // for it.
  const Place kept = place.step == 0 && place.segment->parent != nullptr
                         ? Place{place.segment->parent, place.segment->parent_step}
                         : place;
  if (claim.first_skip.segment == nullptr || comes_before(kept, claim.first_skip)) {
    claim.first_skip = kept;
  }
}

Claim* Claims::claim(const DirId& id, const Place& place) {
  Shard& shard = this->shard(id);
  const std::lock_guard lock(shard.mutex);
  Claim*& current = shard.claims[id];
  const bool taken_over = current != nullptr && !is_dropped(current->place);
  if (taken_over && comes_before(current->place, place)) {
    skip(*current, place);
    return nullptr;
  }
  // The record is made and kept before anything refers to it, so that running out of memory
  // here leaves no claim behind that points at freed memory (other threads look at the claims
  // until they stop).
  auto record = std::make_unique<Claim>();
  record->id = id;
  record->place = place;
  place.segment->claims.push_back(std::move(record));
  Claim* const made = place.segment->claims.back().get();
  if (taken_over) {
    // Walked ahead of its turn: given up once the walks running now have ended. Whoever left
    // the directory out is still right to, as it is now walked at an earlier place.
    shard.taken_over.push_back(current);
    made->first_skip = current->first_skip;
  }
  current = made;
  return current;
}

bool Claims::walked_before(const DirId& id, const Place& place) {
  Shard& shard = this->shard(id);
  const std::lock_guard lock(shard.mutex);
  const auto it = shard.claims.find(id);
  if (it == shard.claims.end() || it->second == nullptr || is_dropped(it->second->place) ||
      !comes_before(it->second->place, place)) {
    return false;
  }
  skip(*it->second, place);
  return true;
}

void Claims::settle() {
  for (Shard& shard : shards_) {
    // A walk given up may hold claims that were taken over in their turn.
    while (!shard.taken_over.empty()) {
      Claim* claim = shard.taken_over.back();
      shard.taken_over.pop_back();
      drop(*claim);
    }
  }
}

// Gives up the paths, pieces and claims that the walk at claim's place wrote below it.
void Claims::drop(Claim& claim) {
  Segment& segment = *claim.place.segment;
  if (claim.place.step == 0) {
    if (!segment.dropped) drop_claims_below(segment, 0, UINT64_MAX);
    segment.dropped = true;
    return;
  }
  drop_claims_below(segment, claim.place.step, claim.last_step);
  segment.dropped_steps.emplace_back(claim.place.step, claim.last_step);
  if (claim.paths_begin != claim.paths_end) {
    segment.dropped_paths.emplace_back(claim.paths_begin, claim.paths_end);
  }
  for (std::size_t i = claim.inserts_begin; i < claim.inserts_end; ++i) {
    segment.inserts[i].segment->dropped = true;
  }
}

// Gives up the claims of segment made at steps (after, last] and every claim in the pieces
// inserted at those steps.
void Claims::drop_claims_below(const Segment& segment, std::uint64_t after, std::uint64_t last) {
  for (const auto& claim : segment.claims) {
    if (claim->place.step > after && claim->place.step <= last) drop_claim(*claim);
  }
  for (const Insert& insert : segment.inserts) {
    const std::uint64_t at = insert.segment->parent_step;
    if (at > after && at <= last && !insert.segment->dropped) {
      drop_claims_below(*insert.segment, 0, UINT64_MAX);
    }
  }
}

// A claim given up with the walk above it: whoever left its directory out relied on it, which
// holds only if an earlier place claims the directory again.
void Claims::drop_claim(const Claim& claim) {
  if (claim.first_skip.segment == nullptr) return;
  Shard& shard = this->shard(claim.id);
  const auto it = shard.claims.find(claim.id);
  if (it != shard.claims.end() && it->second == &claim) {
    skips_to_check_.emplace_back(claim.id, claim.first_skip);
  }
}

bool Claims::skips_hold() {
  bool hold = true;
  for (const auto& [id, first_skip] : skips_to_check_) {
    const auto& claims = shard(id).claims;
    const auto it = claims.find(id);
    hold = hold && it != claims.end() && it->second != nullptr && !is_dropped(it->second->place) &&
           comes_before(it->second->place, first_skip);
  }
  skips_to_check_.clear();
  return hold;
}

}  // namespace pathmole

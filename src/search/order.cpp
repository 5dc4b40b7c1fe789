#include "search/order.h"

namespace pathmole {

namespace {

// Gives up what the walk recorded in claim wrote: its paths, the pieces it inserted, and (by
// their steps) the claims made below it, which are then free to be made again.
void drop(const Claim& claim) {
  Segment& segment = *claim.place.segment;
  if (claim.place.step == 0) {
    segment.dropped = true;
    return;
  }
  segment.dropped_steps.emplace_back(claim.place.step, claim.last_step);
  for (std::size_t i = claim.paths_begin; i < claim.paths_end; ++i) segment.paths[i] = {};
  for (std::size_t i = claim.inserts_begin; i < claim.inserts_end; ++i) {
    segment.inserts[i].segment->dropped = true;
  }
}

}  // namespace

bool comes_before(const Place& a, const Place& b) {
  const Segment* sa = a.segment;
  const Segment* sb = b.segment;
  std::uint64_t ta = a.step;
  std::uint64_t tb = b.step;
  while (sa->depth > sb->depth) ta = sa->at, sa = sa->parent;
  while (sb->depth > sa->depth) tb = sb->at, sb = sb->parent;
  while (sa != sb) {
    ta = sa->at, sa = sa->parent;
    tb = sb->at, sb = sb->parent;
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
    step = segment->at;
  }
  return false;
}

Claims::Shard& Claims::shard(const DirId& id) {
  const std::size_t hash = DirIdHash{}(id)*0x9E3779B97F4A7C15ULL;
  return shards_[(hash >> 58) % kShards];
}

Claims::Verdict Claims::claim(const DirId& id, const Place& place, std::uint64_t phase,
                              Claim** claim) {
  Shard& shard = this->shard(id);
  const std::lock_guard lock(shard.mutex);
  const auto [it, inserted] = shard.claims.try_emplace(id);
  Claim& record = it->second;
  if (!inserted && !is_dropped(record.place)) {
    if (phase != 0 && record.phase == phase) return Verdict::conflict;
    if (comes_before(record.place, place)) return Verdict::skip;
    if (phase != 0) return Verdict::conflict;
    // Only a walk that a parallel walk went ahead of can be later than a one-thread walk, and
    // that one has ended: what it wrote is not yet part of the result.
    drop(record);
  }
  record = Claim{};
  record.place = place;
  record.phase = phase;
  *claim = &record;
  return Verdict::walk;
}

bool Claims::walked_before(const DirId& id, const Place& place) {
  Shard& shard = this->shard(id);
  const std::lock_guard lock(shard.mutex);
  const auto it = shard.claims.find(id);
  return it != shard.claims.end() && !is_dropped(it->second.place) &&
         comes_before(it->second.place, place);
}

}  // namespace pathmole

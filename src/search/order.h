// The pieces of a result list and their places in depth-first order, and the claims on
// directories walked below links, each keyed by the place where it was walked. Threads walk
// ahead of that order; a claim made at a later place than a walk that comes before it is
// given up, together with what was walked below it, so that the result is the one-thread one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "search/identity.h"

namespace pathmole {

struct Segment;
struct Claim;

// Memory that one thread writes its pieces' paths into, in blocks that stay where they are
// until it goes: no text is moved as it grows, and the blocks come from the system, not from the
// allocator's arenas, which the threads would otherwise grow a little at a time, each step a
// change to the process's mappings that stops every other thread's page faults.
class TextBlocks {
 public:
  TextBlocks() = default;
  TextBlocks(TextBlocks&& other) noexcept
      : blocks_(std::exchange(other.blocks_, {})),
        next_(std::exchange(other.next_, nullptr)),
        left_(std::exchange(other.left_, 0)) {}
  TextBlocks& operator=(TextBlocks&&) = delete;
  ~TextBlocks();
  // Room for size bytes, right after those last given where they fit in the same block. Throws
  // std::bad_alloc when the system gives no memory.
  char* take(std::size_t size);
  // Where the next bytes given would be if they fit.
  const char* next() const { return next_; }

 private:
  struct Block {
    void* data;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

// A piece's paths, each followed by a NUL, in stretches of the text blocks of the threads that
// wrote them; a byte of it is named by its place in them all, one after another.
class PathText {
 public:
  // Bytes in all.
  std::size_t size() const { return size_; }
  // Appends path and a NUL, written into blocks.
  void append(std::string_view path, TextBlocks& blocks);
  // Appends the path of the entry `name` of the directory at `dir` (joined by a "/" unless dir
  // ends with one) and a NUL, written into blocks.
  void append_joined(std::string_view dir, std::string_view name, TextBlocks& blocks);
  // Calls view(text) for each stretch of bytes [from, to), in order.
  template <typename View>
  void views(std::size_t from, std::size_t to, View view) const {
    if (from >= to) return;
    // The stretch holding byte from: the last one that begins at or before it.
    auto it = std::upper_bound(stretches_.begin(), stretches_.end(), from,
                               [](std::size_t at, const Stretch& s) { return at < s.at; });
    for (--it; from < to; ++it) {
      const std::size_t skip = from - it->at;
      const std::size_t size = std::min(it->size - skip, to - from);
      view(std::string_view(it->data + skip, size));
      from += size;
    }
  }

 private:
  struct Stretch {
    const char* data;
    std::size_t size;
    std::size_t at;  // where it begins among the piece's bytes
  };
  // Room for the next size bytes, counted in the piece's text.
  char* room(std::size_t size, TextBlocks& blocks);
  std::vector<Stretch> stretches_;
  std::size_t size_ = 0;
};

// Output of a walk that comes from somewhere else: another thread's region or a link's walk.
struct Insert {
  std::size_t before_path = 0;  // it comes before the path at this place of the owner's paths
  std::unique_ptr<Segment> segment;
};

// A link to a directory met while walking in parallel, walked later in depth-first order.
struct LinkHook {
  std::string path;           // the link's entry path
  std::size_t rel_start = 0;  // path[rel_start...] is the part below the start directory
  bool path_is_utf8 = true;
  DirId target;  // the directory the type query found at the link
  // The identities on the path from the start down to the directory holding the link.
  std::shared_ptr<const std::vector<DirId>> above;
};

// A piece of the result list: its own paths, with the pieces inserted among them. A walk
// numbers the steps it takes in its piece (directories claimed, pieces inserted) in order, so
// a piece and a step name a place in depth-first order.
struct Segment {
  Segment() = default;
  // A piece inserted into parent at its step `step`.
  Segment(Segment* parent_segment, std::uint64_t step)
      : parent(parent_segment), parent_step(step), depth(parent_segment->depth + 1) {}
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  // Frees the pieces inside one at a time: they nest as deep as hand-offs follow one another.
  ~Segment();

  Segment* parent = nullptr;
  std::uint64_t parent_step = 0;  // the step of parent where this piece comes
  std::size_t depth = 0;
  // Its own paths, each followed by a NUL: the form a long result travels in (see
  // PackedPaths), written once by the walk and never split into strings of their own.
  PathText paths;
  // Its own paths instead, each a string of its own, where the search's caller wants strings:
  // the walk makes each as it reports the path, and the result takes it over.
  std::vector<std::string> strings;
  // The places among its paths (inserts' before_path, claims' and given-up ends) count bytes of
  // paths, or strings where the search makes strings; a search writes only one of the two.
  std::size_t paths_end() const { return paths.size() + strings.size(); }
  std::vector<std::pair<std::size_t, std::size_t>> dropped_paths;  // paths given up, [from, to)
  std::vector<Insert> inserts;     // in the order of their pieces' parent_step
  std::unique_ptr<LinkHook> hook;  // set when this piece is the walk below a link, still to do
  bool dropped = false;            // given up whole, with every piece inside it
  std::vector<std::pair<std::uint64_t, std::uint64_t>> dropped_steps;  // given up, both ends in
  std::vector<std::unique_ptr<Claim>> claims;  // made by walks in it, in the order of steps
};

// A place in depth-first order; step 0 is the directory at the top of the piece.
struct Place {
  Segment* segment = nullptr;
  std::uint64_t step = 0;
};

// Whether place a comes before place b in depth-first order (they must differ).
bool comes_before(const Place& a, const Place& b);

// Whether what was walked at place has been given up.
bool is_dropped(const Place& place);

// A directory walked below a link: where, and what that walk wrote into its piece.
struct Claim {
  DirId id;
  Place place;
  std::uint64_t last_step = 0;  // the steps (place.step, last_step] were taken below it
  std::size_t paths_begin = 0;  // places among its piece's paths (see Segment::paths_end)
  std::size_t paths_end = 0;
  std::size_t inserts_begin = 0;
  std::size_t inserts_end = 0;
  // The earliest place where a walk left the directory out because it was walked before.
  Place first_skip;
};

// The directories this search has walked while their path held a link; shared by its threads.
// Threads walk ahead of depth-first order, so a claim may be made at a place later than one
// where the directory is met afterwards: that place takes the claim over, and what was walked
// at the later one is given up once the walks that run at the same time have ended (settle).
class Claims {
 public:
  // Claims id for a walk at place, or returns null if it was walked at an earlier place. The
  // record belongs to place's piece; the caller fills in where the walk below it ends.
  Claim* claim(const DirId& id, const Place& place);
  // Whether id was walked at a place before place, so that it need not even be opened; such
  // a place then counts as one that left it out.
  bool walked_before(const DirId& id, const Place& place);
  // Gives up what was walked at the places whose claims were taken over; no walk may run.
  void settle();
  // Whether every directory left out since the last call was walked at an earlier place that
  // still stands; forgets them. No walk may run.
  bool skips_hold();

 private:
  struct Shard {
    std::mutex mutex;
    std::unordered_map<DirId, Claim*, DirIdHash> claims;
    std::vector<Claim*> taken_over;
  };
  static constexpr std::size_t kShards = 64;
  Shard& shard(const DirId& id);
  void skip(Claim& claim, const Place& place);
  void drop(Claim& claim);
  void drop_claims_below(const Segment& segment, std::uint64_t after, std::uint64_t last);
  void drop_claim(const Claim& claim);

  Shard shards_[kShards];
  std::vector<std::pair<DirId, Place>> skips_to_check_;
};

}  // namespace pathmole

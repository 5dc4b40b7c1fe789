// The depth-first walk of one region of a tree on one thread: its stack of open and parked
// listings and the cycle and web rules (which names it reports is name_rule.h's). The whole
// search is one region on one thread; the parallel search gives each thread regions and stitches
// their output together.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "search/allocator_room.h"
#include "search/fd.h"
#include "search/identity.h"
#include "search/listing.h"
#include "search/listing_budget.h"
#include "search/order.h"
#include "search/thread_count.h"

namespace pathmole {

// A directory and what a walk below it needs to know of the path above it.
// Without a descriptor (when none was left to hand it over with) it is reopened along its path
// from the start directory.
struct Region {
  Fd fd;                  // the directory, open in the walking thread's descriptor table; or none
  Listing rest;           // what is left of its listing begun by another walk, read whole
  bool has_rest = false;  // whether rest stands for the listing
  DirId id;
  std::string path;            // its path text (the start directory's text for the start)
  std::size_t name_start = 0;  // where its own name begins in path
  std::size_t rel_start = 0;   // where the part below the start directory begins in path
  bool path_is_utf8 = true;
  bool linked = false;       // entered through a link or below one
  std::vector<DirId> above;  // identities from the start down to its parent
};

// A subdirectory handed to another thread, with the piece its output goes to.
struct Task {
  Region region;
  Segment* out = nullptr;
  // Whether region's descriptor travels apart from it, to the taking thread's descriptor table.
  bool fd_in_transit = false;
  // Set for the walk below this link, whose directory the taking thread opens and claims itself
  // (region is then empty).
  const LinkHook* link = nullptr;
  // Set for a part of the search's work that is no walk: the taking thread runs (*job)(part).
  const std::function<void(std::size_t)>* job = nullptr;
  std::size_t part = 0;
};

// Where a walk hands subdirectories to idle threads; shared by the threads of one search.
class TaskSink {
 public:
  // Whether an idle thread would take a task now; a guess that needs no lock. below_link: the
  // task would be a folder of a walk below a link.
  virtual bool wants_work(bool below_link) = 0;
  // How many idle threads would take a task now, the same guess.
  virtual std::size_t takers() = 0;
  // Queues a task for another thread.
  virtual void push(Task task) = 0;
  // Whether the walk below a link met below a link may be queued now, as links met where none
  // was followed are; counts it if so. The others wait until the walks they were met in are done.
  // Called for every link met below a link, which it counts.
  virtual bool takes_link_below_link() = 0;
  // Set once the walks below links done at once are given up for this search (the tree is a web
  // of links, whose links are then walked in turn): a walk below a link ends at its next entry,
  // as what it wrote is thrown away. Read at every entry of such a walk, so a flag, not a call.
  virtual const std::atomic<bool>& link_walks_given_up() const = 0;

 protected:
  ~TaskSink() = default;
};

// Adds the names of the path rel to counter, where a test counts the names that a walk's opens
// of folders look up (null: nothing is counted).
inline void count_names_of(std::atomic<std::size_t>* counter, std::string_view rel) {
  if (counter == nullptr) return;
  const auto slashes = static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/'));
  counter->fetch_add(slashes + 1, std::memory_order_relaxed);
}

// Walks regions one after another, reusing its buffers; one per thread.
class Walker {
 public:
  // A walker for fragment that keeps at most max_open listings open at once (at least 3) and
  // reopens regions that come without a descriptor from start_fd, the start directory. Once stop
  // is requested, a walk throws SearchStopped before its next listing or within
  // kEntriesBetweenStopChecks entries. With thread_count, the walk tells it how some of its
  // listing reads went. With more, a walk deeper than max_open levels takes listings from it, up
  // to its most per walker, and gives them back as it comes up again and when it ends.
  Walker(std::string_view fragment, std::size_t max_open, int start_fd = -1,
         std::stop_token stop = {}, ThreadCount* thread_count = nullptr,
         ListingBudget* more = nullptr);
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  ~Walker() { give_back_listings(0); }

  // Walks region into out, whose step 0 is the region's top (claimed already if the region is
  // below a link). With a sink, links to directories become link hooks and subdirectories may
  // go to other threads, both as inserts; without one, links are walked where they are met.
  void walk(Region region, Segment& out, TaskSink* sink, Claims& claims);

  // Makes this walker, once it has taken `entries` entries, put /dev/null in the place of the
  // descriptor it reads a listing from, as other code of the process could; for tests only.
  void replace_descriptor_after(std::size_t entries) { replace_after_ = entries; }

  // Makes this walker count in `names` every name that its opens of folders look up: one for a
  // subfolder or a parent, one for each name of a path reopened below a folder; for tests only.
  void count_names_opened(std::atomic<std::size_t>* names) { names_opened_ = names; }

  // Makes this walker write each path it reports as a string of its own into its piece's
  // strings, not into its text, for a caller who wants strings.
  void make_strings() { make_strings_ = true; }

  // Hands over the memory that the paths it reported are written in, which its pieces point into.
  TextBlocks take_text() { return std::move(text_); }

 private:
  // One directory on the path from the region's top down to the one being read.
  struct Level {
    Listing listing;
    DirId id;
    std::size_t path_size = 0;   // the directory's path is path_[0, path_size)
    std::size_t name_start = 0;  // where the directory's own name begins in path_
    bool path_is_utf8 = true;
    bool linked = false;     // entered through a link or below one
    Claim* claim = nullptr;  // this walk's claim on it, whose end is recorded on leaving
    // Set when the rest of its listing went to another thread: the piece and step where this
    // walk goes on once it leaves the directory, and the split floor before (see split_floor_).
    Segment* resume_out = nullptr;
    std::uint64_t resume_step = 0;
    std::size_t resume_split_floor = 0;
  };

  void visit(std::size_t parent, const Entry& entry);
  bool enter_listed_dir(std::size_t parent, std::string_view name, bool linked);
  bool follow_link(std::size_t parent, std::string_view name, const DirId& target);
  Claim* claim(const DirId& id, const Place& place);
  std::size_t set_entry_path(std::size_t parent, std::string_view name);
  Fd open_child(std::size_t parent, const char* name);
  Listing start_listing(Fd fd, const DirId& id);
  void push_level(Listing listing, const DirId& id, std::size_t name_start, bool path_is_utf8,
                  bool linked, Claim* claim);
  void share_work();
  void set_output(Segment* segment, std::uint64_t step);
  void check_stop();
  void sample_read(Listing& listing);
  void leave();
  bool entry_is_utf8(std::size_t parent, std::string_view name) const;
  void report(std::size_t parent, std::string_view name);
  std::size_t written() const;
  void hand_off(std::size_t parent, const DirId& id, std::size_t name_start, Fd fd,
                std::unique_ptr<Segment> segment);
  Fd reopen(const DirId& id, std::size_t& missing) const;
  void add_hook(std::size_t parent, std::string_view name, const DirId& target);
  std::size_t open_listings() const;
  bool take_listings();
  void give_back_listings(std::size_t kept);
  bool park_oldest();
  bool unpark(std::size_t index, int child_fd, std::size_t steps);
  void check_own_descriptor(std::size_t level, int error);
  [[noreturn]] void fail_for_lost_descriptor(std::size_t level);
  void replace_own_descriptor(std::size_t level);

  std::string_view fragment_;
  std::size_t max_open_;  // listings it may keep open now: its own and those taken from more_
  std::size_t own_open_;  // its own
  ListingBudget* more_;
  int start_fd_;
  std::stop_token stop_;
  std::size_t until_stop_check_ = 1;  // entries left to take before the stop is looked at again
  std::size_t replace_after_ = 0;     // see replace_descriptor_after; 0: never
  std::atomic<std::size_t>* names_opened_ = nullptr;  // see count_names_opened
  ThreadCount* thread_count_;
  std::size_t until_read_sample_ = 1;  // listings left to start before a read is sampled again
  PathText* paths_ = nullptr;
  std::vector<std::string>* strings_ = nullptr;
  bool make_strings_ = false;  // see make_strings
  std::vector<Insert>* inserts_ = nullptr;
  TaskSink* sink_ = nullptr;
  // The sink's flag that ends this walk, below a link, early (see TaskSink); null elsewhere.
  const std::atomic<bool>* give_up_ = nullptr;
  Segment* segment_ = nullptr;
  Claims* claims_ = nullptr;
  std::uint64_t step_ = 0;  // the last step taken in segment_
  std::size_t rel_start_ = 0;
  std::string path_;  // the path of the entry at hand; each level's path is a prefix of it
  std::vector<Level> levels_;
  std::size_t depth_ = 0;
  std::size_t oldest_open_ = 1;  // levels [1, oldest_open_) are parked
  std::size_t split_floor_ = 0;  // levels above it gave the rest of their listings away
  bool entered_ = false;         // a directory was entered since work was last shared
  PathIds ids_;                  // the region's `above`, then one per level
  std::shared_ptr<const std::vector<DirId>> hook_above_;  // shared by hooks of one directory
  std::size_t hook_above_version_ = 0;
  std::size_t path_version_ = 0;  // changes whenever ids_ does
  EndMarks end_marks_;
  BufferPool pool_;
  // What the paths it reports are written into; the pieces' texts point into it, so it outlives
  // the search's use of the result.
  TextBlocks text_;
  // Where it makes strings: the allocator's room for them, and the bytes of it not yet used.
  AllocatorRoom room_;
  std::size_t room_left_ = 0;
};

// Ends the search with an error for the folder at path, which the walk must open again along its
// path and cannot, as error (an errno value) says: for want of descriptors, or as it was moved or
// removed.
[[noreturn]] void fail_to_reopen(int error, std::string_view path);

// Opens the directory at rel (names joined by "/") below the directory open on at_fd, in steps
// short enough for the system's path limit; invalid with errno set when that fails.
Fd open_below(int at_fd, std::string_view rel);

// As open_below (rel empty: the directory on at_fd itself, on a descriptor of its own), and only
// if what it reaches is still the directory with identity id: invalid otherwise.
Fd open_below_as(int at_fd, std::string_view rel, const DirId& id);

// As open_below_as, and where a name of rel no longer leads to the directory that the walk found
// there (renamed since, or swapped for another), that directory is looked up among its parent's
// entries by identity: ids_above[i] is the identity of the directory at the i-th name of rel, id
// the last name's. Invalid with errno set where that fails; `missing` is then the length of the
// part of rel that named the directory found under no name (rel.size(): the last).
Fd reopen_below(int at_fd, std::string_view rel, std::span<const DirId> ids_above, const DirId& id,
                std::size_t& missing);

}  // namespace pathmole

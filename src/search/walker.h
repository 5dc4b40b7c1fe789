// The depth-first walk of one region of a tree on one thread: its stack of open and parked
// listings, the cycle and web rules, and the name test. The whole search is one region on one
// thread; the parallel search gives each thread regions and stitches their output together.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "search/fd.h"
#include "search/identity.h"
#include "search/listing.h"

namespace pathmole {

struct Segment;

// Output of a walk that comes from somewhere else: another thread's region or a link's walk.
struct Insert {
  std::size_t at = 0;  // it comes before the owner's paths[at]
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

// A piece of the result list: its own paths, with the pieces inserted among them.
struct Segment {
  std::vector<std::string> paths;
  std::vector<Insert> inserts;     // in the order of `at`
  std::unique_ptr<LinkHook> hook;  // set when this piece is the walk below a link, still to do
};

// A directory and what a walk below it needs to know of the path above it.
struct Region {
  Fd fd;  // the directory, open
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
};

// Where a walk hands subdirectories to idle threads; shared by the threads of one search.
class TaskSink {
 public:
  // Whether an idle thread would take a task now; a guess that needs no lock.
  virtual bool wants_work() = 0;
  // Queues a task for another thread.
  virtual void push(Task task) = 0;

 protected:
  ~TaskSink() = default;
};

// Walks regions one after another, reusing its buffers; one per thread.
class Walker {
 public:
  // A walker for fragment that keeps at most max_open listings open at once (at least 3).
  Walker(std::string_view fragment, std::size_t max_open);

  // Walks region, appending matches to paths. With a sink, links to directories become link
  // hooks and subdirectories may go to other threads, both as inserts; without one, links are
  // walked where they are met, under the web rule kept in visited.
  void walk(Region region, std::vector<std::string>& paths, std::vector<Insert>* inserts,
            TaskSink* sink, LinkedVisits* visited);

  // Walks below the link that hook describes, reopened from the start directory open on
  // start_fd, as the walk without a sink would have where the link was listed.
  void walk_hook(int start_fd, const LinkHook& hook, std::vector<std::string>& paths,
                 LinkedVisits& visited);

 private:
  // One directory on the path from the region's top down to the one being read.
  struct Level {
    Listing listing;
    DirId id;
    std::size_t path_size = 0;   // the directory's path is path_[0, path_size)
    std::size_t name_start = 0;  // where the directory's own name begins in path_
    bool path_is_utf8 = true;
    bool linked = false;  // entered through a link or below one
  };

  void visit(std::size_t parent, const Entry& entry);
  bool enter_listed_dir(std::size_t parent, std::string_view name, bool linked);
  bool follow_link(std::size_t parent, std::string_view name, const DirId& target);
  bool accept(const DirId& id, bool linked);
  std::size_t set_entry_path(std::size_t parent, std::string_view name);
  Fd open_child(std::size_t parent, const char* name);
  void push_level(Fd fd, const DirId& id, std::size_t name_start, bool path_is_utf8, bool linked);
  void leave();
  bool is_wanted(std::string_view name) const;
  void report(std::size_t parent, std::string_view name);
  void hand_off(std::size_t parent, Fd fd, const DirId& id, std::size_t name_start);
  void add_hook(std::size_t parent, std::string_view name, const DirId& target);
  std::size_t open_listings() const;
  bool park_oldest();
  bool unpark(std::size_t index, int child_fd);

  std::string_view fragment_;
  std::size_t max_open_;
  std::vector<std::string>* paths_ = nullptr;
  std::vector<Insert>* inserts_ = nullptr;
  TaskSink* sink_ = nullptr;
  LinkedVisits* visited_ = nullptr;
  std::size_t rel_start_ = 0;
  std::string path_;  // the path of the entry at hand; each level's path is a prefix of it
  std::vector<Level> levels_;
  std::size_t depth_ = 0;
  std::size_t oldest_open_ = 1;  // levels [1, oldest_open_) are parked
  PathIds ids_;                  // the region's `above`, then one per level
  std::shared_ptr<const std::vector<DirId>> hook_above_;  // shared by hooks of one directory
  std::size_t hook_above_version_ = 0;
  std::size_t path_version_ = 0;  // changes whenever ids_ does
  EndMarks end_marks_;
  BufferPool pool_;
};

// Opens the directory at rel (names joined by "/") below the directory open on at_fd, in steps
// short enough for the system's path limit; invalid with errno set when that fails.
Fd open_below(int at_fd, std::string_view rel);

}  // namespace pathmole

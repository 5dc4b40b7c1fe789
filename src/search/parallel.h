// The search over several threads, which gives exactly the one-thread result.
//
// Threads: one pool per search (parallel.cpp, Pool). The caller's thread walks alone until it
// first has work to give away (it has entered a subdirectory of the start or met a link to a
// folder), then starts one other, which starts the rest; they serve every walk of the search
// until it ends. Where that first work is walks below links, the rest start only once a few of
// those walks have ended without showing a web of links (see below), or the walk of the start
// has folders to give away. Each thread but the caller's has a descriptor table of its own.
//
// Pieces (order.h, Segment): each walk writes its paths into a piece; a piece holds the pieces
// that come among its paths (inserts), and a walk numbers its steps in its piece, so that a piece
// and a step are a place in depth-first order. Each walk writes its paths packed (see
// PackedPaths) into its piece's text. Stitching lists the runs of those texts in that order,
// walking a link still to do where it comes, and the caller makes the form it wants of the runs
// on every thread: no path is a string of its own unless the caller wants one. Where it wants
// strings (walk_tree_strings), each walk makes them as it reports its paths, on its thread, into
// its piece's list of strings instead, and the runs of those lists are moved into the result.
//
// Hand-offs (walker.cpp, share_work and hand_off): a busy thread asked for work gives the rest of
// its shallowest listing that may hold folders (below a link: one folder) to an idle one, as a
// task whose output is a new piece inserted where the one-thread walk would have written it;
// with several idle, the rest goes in one part each. The folder's descriptor goes along, passed
// into the taking thread's table over a socket pair.
//
// Link claims (order.h, Claims): a link to a folder becomes a hook, a piece for the walk below
// it, and each folder walked below a link is claimed with its place. The walk below a link opens
// its folder along the link's path from the start, and where a folder on it was renamed since,
// along the identities recorded on the way (walker.h, reopen_below). A walk at an earlier place
// takes the claim over and the later walk is given up. The walks below the start's links run as
// they are met, as tasks of the start's walk, and so do as many of those below links met below
// links (up to one for each of the first); the rest follow after it, in waves. Where those walks
// meet more than two links below them for each walk begun, the tree is a web of links, whose
// waves would be given up: the walks below links then end at once, no more are begun, and each
// link is walked in turn on the caller's thread alone. If the claims' check fails (a folder left
// out relied on a claim that was given up), they are undone and each link is walked when stitching
// reaches it, in depth-first order, with threads walking ahead inside it only, and a check after
// each such walk redoes it on one thread where it failed.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "search/search.h"
#include "search/walker.h"

namespace pathmole {

// Ways to try paths of the walk that a real tree reaches only by chance; tests set them, a search
// never does.
struct WalkTrial {
  // Takes every check of the link walks' order to fail, so that each walk below a link that was
  // met where no link was followed is done again on one thread.
  bool distrust_link_order = false;
  // Bytes of paths (strings, for a result of strings) that are worth a part of their own when
  // the result is made into the caller's form (0: the search's own figure); a small one cuts a
  // small tree's result into a part per thread.
  std::size_t bytes_per_result_part = 0;
  // Entries after which each thread puts /dev/null in the place of the descriptor it reads a
  // listing from, as other code of the process could (0: never); see Walker.
  std::size_t replace_descriptor_after = 0;
  // Hands every folder to another thread without its descriptor, as where none was left to pass
  // it on, so that the taking thread reopens it along its path.
  bool hand_over_without_descriptors = false;
  // Where to count the names that the walk's opens of folders look up, one per name of a path
  // opened below a folder (null: not counted); see Walker.
  std::atomic<std::size_t>* names_opened = nullptr;
  // The most threads the walk may take while its listing reads wait (0: the search's own figure,
  // 64 at one per core and no more than a count the caller set), and whether the count then
  // moves by turns, two listings apart, as though the reads waited and then did not.
  std::size_t most_threads = 0;
  bool alternate_thread_count = false;
  // Keeps the count at its base however the sampled reads went, as where every read came from
  // memory: a busy disk makes reads sleep in locks now and then, and threads would join.
  bool steady_thread_count = false;
};

// Hands take every match below the start directory (start, with nothing above it), in the order
// of the depth-first walk, using the threads and descriptors that limits allow, until stop is
// requested (then it throws SearchStopped and take is not called).
void walk_tree(std::string_view fragment, Region start, const TakeResult& take,
               const WalkLimits& limits, const WalkTrial& trial = {},
               const std::stop_token& stop = {});

// walk_tree for a caller who wants strings: each path is made a string of its own on the thread
// that walks it, as it is reported, and the pieces' strings are moved into the result in order.
std::vector<std::string> walk_tree_strings(std::string_view fragment, Region start,
                                           const WalkLimits& limits, const WalkTrial& trial = {},
                                           const std::stop_token& stop = {});

// search_files with the result handed to take (see the search.h form), tried as trial says.
void search_files(std::string_view name, std::string_view dir, const WalkLimits& limits,
                  const WalkTrial& trial, const std::stop_token& stop, const TakeResult& take);

// search_files, tried as trial says.
std::vector<std::string> search_files(std::string_view name, std::string_view dir,
                                      const WalkLimits& limits, const WalkTrial& trial,
                                      const std::stop_token& stop = {});

}  // namespace pathmole

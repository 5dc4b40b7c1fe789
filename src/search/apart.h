// A search run in a process of its own, so that a file system that never answers can hold up
// neither its caller, nor the searches after it, nor the end of the caller's process: a thread
// waiting inside such a system call cannot be ended, and a process ends only with all its threads.
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/shared_text.h"
#include "search/search.h"

namespace pathmole {

// The form a search run apart gives its paths in.
enum class PathsForm {
  packed,  // each followed by one NUL (SearchOutcome::packed)
  json,    // their compact JSON array (SearchOutcome::json)
};

// How a search run apart ended.
struct SearchOutcome {
  enum class Kind {
    found,          // packed holds the whole result
    stopped,        // the stop was requested first
    out_of_memory,  // the search ran out of memory
    failed,         // error says why (the search's own words, or why its process ended)
  };
  Kind kind = Kind::found;
  // The paths, in order, each followed by one NUL (a path holds none and is never empty): the
  // form a reply of many paths travels in anyway, so that they are not split to be joined again.
  // From a process of its own, the memory file it wrote them into, mapped.
  SharedText packed;
  std::size_t count = 0;  // how many paths it holds
  std::string error;
  // For PathsForm::json, the paths' compact JSON array instead (packed stays empty), as
  // nlohmann::json's dump() writes it with error_handler_t::replace: made on the search's own
  // threads, for a caller that sends JSON anyway.
  SharedText json;
};

// The paths that `packed` (as in SearchOutcome) holds, in order.
std::vector<std::string> unpack_paths(std::string_view packed);

// search_files(name, dir, limits, stop) run in a child process: the same paths, packed, and its
// failures as values. Once stop is requested it returns `stopped` at once, whatever the child is
// doing (also inside a listing the kernel never finishes): the child is killed, which takes effect
// when its system call returns, and is waited for on a thread of its own. Where no child can be
// started (no process or descriptor to spare) the search runs on the calling thread instead, where
// a stop takes effect as the walk notices it. The child is killed too when the calling thread ends
// (with its process, say) before it. Safe to call from several threads at once.
SearchOutcome search_files_apart(std::string_view name, std::string_view dir,
                                 const WalkLimits& limits, const std::stop_token& stop,
                                 PathsForm form = PathsForm::packed);

// Starts the processes that searches run apart in from a process of its own, forked while the
// caller's process has a single thread. A process forked from one with many threads may find a
// lock that another thread held at that moment held for good: an allocator's that the system's
// fork does not set right (AddressSanitizer's, with GCC 12), a library's.
class SearchStarter {
 public:
  // None: search forks from the calling thread, as search_files_apart.
  SearchStarter() = default;
  // Forks the starter, which ends with the calling thread (and so with its process); call while
  // the process has one thread, at start-up. None where it cannot be made.
  static SearchStarter start();
  // search_files_apart, its child started by the starter (by the calling thread where the starter
  // is gone). Safe to call from several threads at once.
  SearchOutcome search(std::string_view name, std::string_view dir, const WalkLimits& limits,
                       const std::stop_token& stop, PathsForm form = PathsForm::packed) const;

 private:
  struct Channel;
  std::shared_ptr<Channel> channel_;
};

}  // namespace pathmole

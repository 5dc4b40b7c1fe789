// The recursive file search: the program's one piece of native work.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pathmole {

// How much of the machine one search may use. Results never depend on these.
struct WalkLimits {
  // Threads walking at once, the caller's included; 0 for one per core, and up to 64 while the
  // walk's listing reads wait for their disk or share.
  unsigned threads = 0;
  // Descriptors the search holds open at once at most, whatever the thread count (it also stays
  // below half the process's own limit).
  std::size_t max_open = 1024;
};

// How many entries a thread of the search reads at most between two looks at the stop signal.
inline constexpr std::size_t kEntriesBetweenStopChecks = 2048;

// What a search throws when its stop was requested before it was done: what it had found is
// discarded.
struct SearchStopped : std::exception {
  const char* what() const noexcept override { return "the search was stopped"; }
};

// Paths of every file below `dir` whose name has an extension and contains `name`, depth-first
// in listing order. Each path is `dir` exactly as given, joined level by level with entry names.
// A directory already on the path from `dir` down is not walked again, nor is one already walked
// below a link when it is met below a link again. Whatever cannot be listed or queried is left
// out. Throws std::bad_alloc when memory runs out, on whichever of its threads, and
// std::system_error when the process runs out of descriptors where the walk needs one, when
// other code of the process closes one that the walk reads (EBADF), or when a folder on the path
// along which a walk on another thread opens its folder again (below a link, or one handed over
// without its descriptor) was moved out of its parent or removed meanwhile (ENOENT; one only
// renamed is found again); it gives its full result or none. Every path is valid UTF-8. Safe to
// call from several threads at once.
std::vector<std::string> search_files(std::string_view name, std::string_view dir);

// search_files within these limits: the same paths in the same order for any limits.
std::vector<std::string> search_files(std::string_view name, std::string_view dir,
                                      const WalkLimits& limits);

// search_files within these limits until stop is requested, which ends the search with
// SearchStopped: every thread of it looks before it begins a listing and after at most
// kEntriesBetweenStopChecks entries. A thread held up inside one system call (a folder whose file
// system does not answer) sees the stop when that call returns; search/apart.h does not wait.
std::vector<std::string> search_files(std::string_view name, std::string_view dir,
                                      const WalkLimits& limits, std::stop_token stop);

// A search's result in the form its threads wrote it: every path in order, each followed by one
// NUL (a path holds none and is never empty), in views of the text of the pieces the threads
// wrote. Each view holds whole paths; none is empty.
struct PackedPaths {
  std::vector<std::string_view> parts;
  std::size_t size = 0;  // bytes in all the parts
};

// The search's threads, lent to the taker of its result (see TakeResult).
struct ResultThreads {
  // Runs job(0) to job(parts - 1), on the search's threads where it has several, and returns
  // once each has run; job must not throw.
  std::function<void(std::size_t parts, const std::function<void(std::size_t)>& job)> run;
  std::size_t count = 1;  // the threads, the caller's included
  // Bytes of paths that are worth a part of their own at least.
  std::size_t bytes_per_part = std::size_t{1} << 20;

  // How many parts to cut `bytes` of paths into: one per thread at most.
  std::size_t parts_for(std::size_t bytes) const {
    const std::size_t parts = bytes / (bytes_per_part == 0 ? 1 : bytes_per_part);
    return parts < 1 ? 1 : parts > count ? count : parts;
  }
};

// What takes the result of a search that found it: the paths, valid only during the call, and
// the search's threads to work on them with. What it throws, the search throws.
using TakeResult = std::function<void(const PackedPaths& paths, const ResultThreads& threads)>;

// search_files within these limits until stop is requested, its result handed to take as the
// walk wrote it, so that a caller who wants it in another form (one text, a reply) makes that
// form on the search's threads and no string is made for each path. take is not called when the
// search throws.
void search_files(std::string_view name, std::string_view dir, const WalkLimits& limits,
                  const std::stop_token& stop, const TakeResult& take);

// Where in a PackedPaths a stretch of its paths begins: at byte `offset` of parts[part].
struct PackedPlace {
  std::size_t part = 0;
  std::size_t offset = 0;
};

// Places that cut paths into at most `stretches` stretches of about as many bytes each, every one
// beginning at a path: the first place is the start and the last one the end (parts.size(), 0),
// so that stretch i runs from place i to place i + 1. Only the start and the end where there are
// no paths.
std::vector<PackedPlace> packed_stretches(const PackedPaths& paths, std::size_t stretches);

// Calls view(text) for each view of the text from place `from` up to place `to`, in order.
void for_each_packed_view(const PackedPaths& paths, const PackedPlace& from, const PackedPlace& to,
                          const std::function<void(std::string_view)>& view);

// How many paths `paths` holds, counted on the search's threads.
std::size_t count_packed_paths(const PackedPaths& paths, const ResultThreads& threads);

}  // namespace pathmole

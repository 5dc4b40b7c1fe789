// The recursive file search: the program's one piece of native work.
#pragma once

#include <cstddef>
#include <exception>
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
// std::system_error when the process runs out of descriptors where the walk needs one, or when
// other code of the process closes one that the walk reads (EBADF); it gives its full result or
// none. Every path is valid UTF-8. Safe to call from several threads at once.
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

}  // namespace pathmole

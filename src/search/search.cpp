#include "search/search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/utf8.h"
#include "search/parallel.h"

namespace pathmole {

namespace {

// Appends every match below `dir` to `results`, in walk order. The walk itself is iterative and
// may run on several threads (see parallel.h); the name stays the one the system uses for it.
void search_files_recursive(std::string_view fragment, std::vector<std::string>& results,
                            std::string dir, const WalkLimits& limits, const WalkTrial& trial,
                            const std::stop_token& stop) {
  if (stop.stop_requested()) throw SearchStopped();
  // A NUL cannot be passed to the system in a path, and no file name holds one.
  if (dir.empty() || dir.find('\0') != std::string::npos ||
      fragment.find('\0') != std::string_view::npos) {
    return;
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() && (errno == EMFILE || errno == ENFILE)) {
    throw std::system_error(errno, std::generic_category(),
                            "no file descriptor left to walk " + dir);
  }
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;
  Region start;
  start.fd = std::move(fd);
  start.id = DirId{st.st_dev, st.st_ino};
  start.rel_start = dir.back() == '/' ? dir.size() : dir.size() + 1;
  start.path_is_utf8 = is_valid_utf8(dir);
  start.path = std::move(dir);
  walk_tree(fragment, std::move(start), results, limits, trial, stop);
}

}  // namespace

std::vector<std::string> search_files(std::string_view name, std::string_view dir) {
  return search_files(name, dir, WalkLimits{});
}

std::vector<std::string> search_files(std::string_view name, std::string_view dir,
                                      const WalkLimits& limits) {
  return search_files(name, dir, limits, WalkTrial{});
}

std::vector<std::string> search_files(std::string_view name, std::string_view dir,
                                      const WalkLimits& limits, std::stop_token stop) {
  return search_files(name, dir, limits, WalkTrial{}, stop);
}

std::vector<std::string> search_files(std::string_view name, std::string_view dir,
                                      const WalkLimits& limits, const WalkTrial& trial,
                                      const std::stop_token& stop) {
  std::vector<std::string> results;
  search_files_recursive(name, results, std::string(dir), limits, trial, stop);
  return results;
}

}  // namespace pathmole

#include "search/search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "common/utf8.h"
#include "search/parallel.h"

namespace pathmole {

namespace {

// The start directory `dir` as a region to walk, or none where it cannot be walked or nothing
// can match below it.
std::optional<Region> start_region(std::string_view fragment, std::string dir,
                                   const std::stop_token& stop) {
  if (stop.stop_requested()) throw SearchStopped();
  // A NUL cannot be passed to the system in a path, and no file name holds one.
  if (dir.empty() || dir.find('\0') != std::string::npos ||
      fragment.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() && (errno == EMFILE || errno == ENFILE)) {
    throw std::system_error(errno, std::generic_category(),
                            "no file descriptor left to walk " + dir);
  }
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  Region start;
  start.fd = std::move(fd);
  start.id = DirId{st.st_dev, st.st_ino};
  start.rel_start = dir.back() == '/' ? dir.size() : dir.size() + 1;
  start.path_is_utf8 = is_valid_utf8(dir);
  start.path = std::move(dir);
  return start;
}

// Hands take every match below `dir`, in walk order, or nothing where `dir` cannot be walked.
// The walk itself is iterative and may run on several threads (see parallel.h); the name stays
// the one the system uses for it.
void search_files_recursive(std::string_view fragment, const TakeResult& take, std::string dir,
                            const WalkLimits& limits, const WalkTrial& trial,
                            const std::stop_token& stop) {
  std::optional<Region> start = start_region(fragment, std::move(dir), stop);
  if (start) walk_tree(fragment, std::move(*start), take, limits, trial, stop);
}

// How many NULs text holds, counted block by block in a byte per block, which compilers make a
// few vector instructions for each 16 bytes: std::count widens every byte's test to a 64-bit sum,
// and took more instructions than the whole walk in an every-file search.
std::size_t count_nuls(std::string_view text) {
  constexpr std::size_t kBlock = 128;  // fewer than 256, so that a byte holds a block's count
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t count = 0;
  std::size_t at = 0;
  for (; at + kBlock <= text.size(); at += kBlock) {
    unsigned char in_block = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      in_block = static_cast<unsigned char>(in_block + (bytes[at + i] == 0 ? 1 : 0));
    }
    count += in_block;
  }
  for (; at < text.size(); ++at) count += bytes[at] == 0 ? 1 : 0;
  return count;
}

}  // namespace

std::vector<PackedPlace> packed_stretches(const PackedPaths& paths, std::size_t stretches) {
  std::vector<PackedPlace> places{PackedPlace{}};
  const PackedPlace end{paths.parts.size(), 0};
  std::size_t part = 0;
  std::size_t passed = 0;  // bytes of the parts before `part`
  for (std::size_t i = 1; i < stretches; ++i) {
    // The first path that begins at or after the stretch's share of the bytes begins it.
    const std::size_t target = paths.size * i / stretches;
    while (part < paths.parts.size() && passed + paths.parts[part].size() <= target) {
      passed += paths.parts[part++].size();
    }
    if (part == paths.parts.size()) break;
    PackedPlace place{part, target - passed};
    if (place.offset != 0) {
      // Every part begins at a path and ends with a NUL.
      place.offset = paths.parts[part].find('\0', place.offset - 1) + 1;
      if (place.offset == paths.parts[part].size()) place = PackedPlace{part + 1, 0};
    }
    if (place.part == end.part) break;
    if (place.part != places.back().part || place.offset != places.back().offset) {
      places.push_back(place);
    }
  }
  places.push_back(end);
  return places;
}

void for_each_packed_view(const PackedPaths& paths, const PackedPlace& from, const PackedPlace& to,
                          const std::function<void(std::string_view)>& view) {
  for (std::size_t part = from.part; part <= to.part && part < paths.parts.size(); ++part) {
    std::string_view text = paths.parts[part];
    if (part == to.part) text = text.substr(0, to.offset);
    if (part == from.part) text.remove_prefix(std::min(from.offset, text.size()));
    if (!text.empty()) view(text);
  }
}

std::size_t count_packed_paths(const PackedPaths& paths, const ResultThreads& threads) {
  const std::vector<PackedPlace> places = packed_stretches(paths, threads.parts_for(paths.size));
  std::vector<std::size_t> counts(places.size() - 1, 0);
  threads.run(counts.size(), [&](std::size_t i) {
    for_each_packed_view(paths, places[i], places[i + 1],
                         [&](std::string_view text) { counts[i] += count_nuls(text); });
  });
  std::size_t count = 0;
  for (const std::size_t stretch : counts) count += stretch;
  return count;
}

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
  std::optional<Region> start = start_region(name, std::string(dir), stop);
  if (!start) return {};
  return walk_tree_strings(name, std::move(*start), limits, trial, stop);
}

void search_files(std::string_view name, std::string_view dir, const WalkLimits& limits,
                  const std::stop_token& stop, const TakeResult& take) {
  search_files(name, dir, limits, WalkTrial{}, stop, take);
}

void search_files(std::string_view name, std::string_view dir, const WalkLimits& limits,
                  const WalkTrial& trial, const std::stop_token& stop, const TakeResult& take) {
  search_files_recursive(name, take, std::string(dir), limits, trial, stop);
}

}  // namespace pathmole

#include "search/search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>
#include <utility>

#include "common/utf8.h"
#include "search/parallel.h"

namespace pathmole {

namespace {

// Hands take every match below `dir`, in walk order, or nothing where `dir` cannot be walked.
// The walk itself is iterative and may run on several threads (see parallel.h); the name stays
// the one the system uses for it.
void search_files_recursive(std::string_view fragment, const TakeResult& take, std::string dir,
                            const WalkLimits& limits, const WalkTrial& trial,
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
  walk_tree(fragment, std::move(start), take, limits, trial, stop);
}

// Room in this thread's share of the allocator for about `bytes` of small blocks, kept ready
// while it lives. glibc's allocator grows the arena of a thread other than the first a page at a
// time as blocks are first taken from it, each step a change to the process's mappings that holds
// up the page faults of every other thread: with every thread making its strings at once, that
// cost a fifth of an every-file search. Blocks taken first (each below the size that the
// allocator maps on its own) grow it in large steps; all but the last are given back at once,
// and the last one, kept to the end, keeps the allocator from handing the room back to the
// system before it is used.
class AllocatorRoom {
 public:
  explicit AllocatorRoom(std::size_t bytes) {
    constexpr std::size_t kStep = std::size_t{64} << 10;
    std::vector<void*> blocks;
    blocks.reserve(bytes / kStep + 1);
    for (std::size_t taken = 0; taken < bytes; taken += kStep) {
      void* const block = std::malloc(kStep);
      if (block == nullptr) break;
      blocks.push_back(block);
    }
    if (blocks.empty()) return;
    last_ = blocks.back();
    blocks.pop_back();
    for (void* const block : blocks) std::free(block);
  }
  AllocatorRoom(const AllocatorRoom&) = delete;
  AllocatorRoom& operator=(const AllocatorRoom&) = delete;
  ~AllocatorRoom() { std::free(last_); }

 private:
  void* last_ = nullptr;
};

// The paths of `paths` as strings of their own, made on the search's threads, a stretch each.
std::vector<std::string> unpacked(const PackedPaths& paths, const ResultThreads& threads) {
  const std::vector<PackedPlace> places = packed_stretches(paths, threads.parts_for(paths.size));
  const std::size_t stretches = places.size() - 1;
  // Where each stretch's first path goes in the result.
  std::vector<std::size_t> firsts(stretches + 1, 0);
  threads.run(stretches, [&](std::size_t i) {
    std::size_t count = 0;
    for_each_packed_view(paths, places[i], places[i + 1], [&count](std::string_view text) {
      count += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0'));
    });
    firsts[i + 1] = count;
  });
  for (std::size_t i = 0; i < stretches; ++i) firsts[i + 1] += firsts[i];
  std::vector<std::string> results(firsts.back());
  std::atomic<bool> out_of_memory{false};
  threads.run(stretches, [&](std::size_t i) {
    std::size_t at = firsts[i];
    try {
      // Each string takes its bytes and a NUL, rounded up, and the allocator's own word.
      std::size_t bytes = (firsts[i + 1] - firsts[i]) * 2 * sizeof(void*);
      for_each_packed_view(paths, places[i], places[i + 1],
                           [&bytes](std::string_view text) { bytes += text.size(); });
      const AllocatorRoom room(bytes);
      for_each_packed_view(paths, places[i], places[i + 1], [&](std::string_view text) {
        for (std::size_t from = 0; from < text.size();) {
          const std::size_t end = text.find('\0', from);
          results[at++].assign(text.data() + from, end - from);
          from = end + 1;
        }
      });
    } catch (const std::bad_alloc&) {
      out_of_memory.store(true, std::memory_order_relaxed);
    }
  });
  if (out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
  return results;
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
  std::vector<std::string> results;
  search_files(name, dir, limits, trial, stop,
               [&results](const PackedPaths& paths, const ResultThreads& threads) {
                 results = unpacked(paths, threads);
               });
  return results;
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

#include "search/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>

#include "search/utf8.h"

namespace pathmole {

namespace {

// What one getdents64 call may fill; a directory of a few hundred entries arrives in one call.
constexpr std::size_t kListingBytes = 32 * 1024;

// Listings open at once, the start directory's included. Below that many levels the walk parks
// the oldest open listing (reads the rest of it into memory and closes it) and reopens it on the
// way back up, so a tree of any depth needs only this many of the caller's descriptors.
constexpr std::size_t kMaxOpenListings = 48;

// The levels nearest the start are checked for cycles by a scan, which beats hashing at the
// depths real trees have; deeper levels go into a hash set so that a deep chain stays linear.
constexpr std::size_t kScannedLevels = 64;

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};

struct DirIdHash {
  std::size_t operator()(const DirId& id) const noexcept {
    return std::hash<ino_t>{}(id.ino) ^ (std::hash<dev_t>{}(id.dev) * 0x9E3779B97F4A7C15ULL);
  }
};

// One directory on the path from the start directory down to the one being read.
struct Level {
  Fd fd;  // closed while the level is parked
  DirId id;
  bool id_known = false;
  std::size_t path_size = 0;   // the directory's path is the walker's path_[0, path_size)
  std::size_t name_start = 0;  // where the directory's own name begins in path_
  bool path_is_utf8 = true;
  bool listing_ended = false;
  std::vector<char> records;  // raw getdents64 records; [next, end) are not taken yet
  std::size_t next = 0;
  std::size_t end = 0;
};

struct Entry {
  const char* name = nullptr;
  std::size_t size = 0;
  unsigned char type = DT_UNKNOWN;
};

// The depth-first walk with an explicit stack of levels, so that no tree can exhaust the
// native stack. Results come in pre-order, each directory in the order its listing yields.
class Walker {
 public:
  Walker(std::string_view fragment, std::vector<std::string>& results)
      : fragment_(fragment), results_(results) {}

  void walk(std::string_view dir) {
    path_.assign(dir);
    Fd fd(::open(path_.c_str(), kOpenDirFlags));
    if (!fd.valid()) return;
    enter(std::move(fd), 0, is_valid_utf8(path_), nullptr);
    while (depth_ > 0) {
      const std::size_t top = depth_ - 1;
      Entry entry;
      if (take_entry(levels_[top], entry)) {
        visit(top, entry);
      } else {
        leave();
      }
    }
  }

 private:
  // Handles one entry of the top level's listing. Its path is built only when it is needed: for
  // a directory to walk or a file to report, not for the many files that do not match.
  void visit(std::size_t parent, const Entry& entry) {
    const std::string_view name(entry.name, entry.size);
    switch (entry.type) {
      case DT_DIR:
        if (descend(parent, name, nullptr)) return;
        break;
      case DT_REG:
      case DT_FIFO:
      case DT_SOCK:
      case DT_CHR:
      case DT_BLK:
        break;
      default: {
        // A link (followed, as stat does) or a file system that leaves types out.
        struct stat st {};
        if (::fstatat(levels_[parent].fd.get(), entry.name, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
          // Only a link can lead back to a directory on the path endlessly, so only here is
          // the target compared with the path. (A bind mount of a directory below itself
          // shows it once more, and only once: the kernel does not repeat mounts inside it.)
          if (on_path(DirId{st.st_dev, st.st_ino})) return;
          if (descend(parent, name, &st)) return;
        }
        break;
      }
    }
    if (is_wanted(name)) report(parent, name);
  }

  // Makes path_ the path of the entry `name` of the level `parent`; returns where name starts.
  std::size_t set_entry_path(std::size_t parent, std::string_view name) {
    path_.resize(levels_[parent].path_size);
    if (path_.back() != '/') path_.push_back('/');
    const std::size_t name_start = path_.size();
    path_.append(name);
    return name_start;
  }

  // Walks into the directory entry `name`, whose type query gave target if one was made;
  // false if it turned out not to be a directory.
  bool descend(std::size_t parent, std::string_view name, const struct stat* target) {
    const std::size_t name_start = set_entry_path(parent, name);
    const char* own_name = path_.c_str() + name_start;
    if (open_listings() >= kMaxOpenListings) park_oldest();
    Fd fd;
    for (;;) {
      fd = Fd(::openat(levels_[parent].fd.get(), own_name, kOpenDirFlags));
      if (fd.valid()) break;
      // Out of descriptors: give back one that an older level holds and try again.
      if ((errno == EMFILE || errno == ENFILE) && park_oldest()) continue;
      // ENOTDIR: replaced by a non-directory since it was listed, so now it is a file.
      return errno != ENOTDIR;
    }
    enter(std::move(fd), name_start, levels_[parent].path_is_utf8 && is_valid_utf8(name), target);
    return true;
  }

  // The extension rule and the name test.
  bool is_wanted(std::string_view name) const {
    return name.size() >= 2 && std::memchr(name.data() + 1, '.', name.size() - 1) != nullptr &&
           name.find(fragment_) != std::string_view::npos;
  }

  void report(std::size_t parent, std::string_view name) {
    const bool is_utf8 = levels_[parent].path_is_utf8 && is_valid_utf8(name);
    set_entry_path(parent, name);
    results_.push_back(is_utf8 ? path_ : to_valid_utf8(path_));
  }

  // Pushes the directory open on fd, whose path is path_ and whose identity is known if st is
  // given. Others are learnt only when a link has to be compared with them: most walks never
  // need to, and one fstat per directory would add a third to the calls the walk makes.
  void enter(Fd fd, std::size_t name_start, bool path_is_utf8, const struct stat* st) {
    if (depth_ == levels_.size()) levels_.emplace_back();
    Level& level = levels_[depth_];
    level.fd = std::move(fd);
    level.id_known = st != nullptr;
    level.id = st != nullptr ? DirId{st->st_dev, st->st_ino} : DirId{};
    level.path_size = path_.size();
    level.name_start = name_start;
    level.path_is_utf8 = path_is_utf8;
    level.listing_ended = false;
    level.next = level.end = 0;
    ++depth_;
  }

  // Pops the finished top level and makes sure the new top can be read again.
  void leave() {
    Level& level = levels_[depth_ - 1];
    level.fd.reset();
    recycle(std::move(level.records));
    if (depth_ - 1 < identified_) {
      identified_ = depth_ - 1;
      if (identified_ >= kScannedLevels) {
        // One copy only: a bind mount may have put the same directory on the path twice.
        if (const auto it = deep_ids_.find(level.id); it != deep_ids_.end()) deep_ids_.erase(it);
      }
    }
    --depth_;
    if (depth_ <= 1) return;
    const std::size_t top = depth_ - 1;
    if (top < oldest_open_) {
      oldest_open_ = top;
      // If it cannot be reopened, the rest of its listing is lost like any unreadable listing.
      if (!unpark(top)) levels_[top].next = levels_[top].end;
    }
  }

  // Whether a directory with this identity is on the path from the start down to the top.
  bool on_path(const DirId& id) {
    for (; identified_ < depth_; ++identified_) {
      Level& level = levels_[identified_];
      learn_id(level);
      if (identified_ >= kScannedLevels) deep_ids_.insert(level.id);
    }
    const std::size_t scanned = depth_ < kScannedLevels ? depth_ : kScannedLevels;
    for (std::size_t i = 0; i < scanned; ++i) {
      if (levels_[i].id == id) return true;
    }
    return depth_ > kScannedLevels && deep_ids_.count(id) != 0;
  }

  static void learn_id(Level& level) {
    if (level.id_known) return;
    struct stat st {};
    // If even fstat fails, the zero identity matches no directory.
    if (::fstat(level.fd.get(), &st) == 0) level.id = DirId{st.st_dev, st.st_ino};
    level.id_known = true;
  }

  // Yields the next entry of the level's listing other than "." and "..".
  bool take_entry(Level& level, Entry& entry) {
    for (;;) {
      while (level.next < level.end) {
        const char* record = level.records.data() + level.next;
        unsigned short record_size = 0;
        std::memcpy(&record_size, record + offsetof(struct dirent64, d_reclen), sizeof record_size);
        if (record_size == 0 || record_size > level.end - level.next) {
          level.next = level.end;
          level.listing_ended = true;
          break;
        }
        level.next += record_size;
        if (level.next == level.end && resumes_at_end(record)) level.listing_ended = true;
        const char* name = record + offsetof(struct dirent64, d_name);
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        entry.name = name;
        entry.size = std::strlen(name);
        entry.type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
        return true;
      }
      if (level.listing_ended || !level.fd.valid()) return false;
      read_listing(level);
    }
  }

  // Whether the offset at which the listing would go on after this record is the largest one
  // there is, which ext4 gives as its end-of-listing mark: no entry can lie beyond it, so the
  // call that would only return "no more" is saved (one in four for small directories).
  static bool resumes_at_end(const char* record) {
    std::int64_t resume = 0;
    std::memcpy(&resume, record + offsetof(struct dirent64, d_off), sizeof resume);
    return resume == std::numeric_limits<std::int64_t>::max();
  }

  // Replaces the level's untaken records with the next batch from its listing.
  void read_listing(Level& level) {
    if (level.records.size() < kListingBytes) level.records = acquire_buffer();
    level.next = level.end = 0;
    const ssize_t got = read_records(level.fd.get(), level.records);
    if (got <= 0) {
      level.listing_ended = true;
    } else {
      level.end = static_cast<std::size_t>(got);
    }
  }

  // One getdents64 call into buffer. An error ends the listing: asking again would only repeat
  // the same failure (a directory removed under us, an I/O error).
  static ssize_t read_records(int fd, std::vector<char>& buffer) {
    for (;;) {
      const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
      if (got >= 0 || errno != EINTR) return got;
    }
  }

  std::size_t open_listings() const { return depth_ == 0 ? 0 : 1 + depth_ - oldest_open_; }

  // Closes the listing of the oldest level other than the start and the top, keeping what is
  // left of it in memory. False when no level can be parked.
  bool park_oldest() {
    if (oldest_open_ + 1 >= depth_) return false;
    Level& level = levels_[oldest_open_];
    std::vector<char> rest(level.records.begin() + static_cast<std::ptrdiff_t>(level.next),
                           level.records.begin() + static_cast<std::ptrdiff_t>(level.end));
    while (!level.listing_ended) {
      if (level.records.size() < kListingBytes) level.records = acquire_buffer();
      const ssize_t got = read_records(level.fd.get(), level.records);
      if (got <= 0) {
        level.listing_ended = true;
      } else {
        rest.insert(rest.end(), level.records.begin(), level.records.begin() + got);
      }
    }
    recycle(std::move(level.records));
    level.records = std::move(rest);
    level.next = 0;
    level.end = level.records.size();
    // Its descriptor is needed to learn its identity, which reopening checks and links may ask.
    learn_id(level);
    level.fd.reset();
    ++oldest_open_;
    return true;
  }

  // Reopens a parked level from the start directory's descriptor along the names on the path,
  // in steps short enough for the system's path limit. False if that no longer reaches the
  // same directory.
  bool unpark(std::size_t index) {
    int at = levels_[0].fd.get();
    Fd hop;
    std::size_t first = 1;  // the level the next step starts with
    while (first <= index) {
      const std::size_t from = levels_[first].name_start;
      std::size_t last = first;
      while (last < index && levels_[last + 1].path_size - from < PATH_MAX) ++last;
      for (;;) {
        const std::string step = path_.substr(from, levels_[last].path_size - from);
        Fd next(::openat(at, step.c_str(), kOpenDirFlags));
        if (next.valid()) {
          hop = std::move(next);
          break;
        }
        // A long step may cross more links than one lookup may follow; one name at a time
        // repeats exactly the lookups that worked on the way down.
        if (last == first) return false;
        last = first;
      }
      at = hop.get();
      first = last + 1;
    }
    struct stat st {};
    if (::fstat(hop.get(), &st) != 0 || !(DirId{st.st_dev, st.st_ino} == levels_[index].id)) {
      return false;
    }
    levels_[index].fd = std::move(hop);
    return true;
  }

  std::vector<char> acquire_buffer() {
    if (spare_buffers_.empty()) return std::vector<char>(kListingBytes);
    std::vector<char> buffer = std::move(spare_buffers_.back());
    spare_buffers_.pop_back();
    return buffer;
  }

  void recycle(std::vector<char>&& buffer) {
    if (buffer.size() >= kListingBytes) spare_buffers_.push_back(std::move(buffer));
    buffer = {};
  }

  std::string_view fragment_;
  std::vector<std::string>& results_;
  std::string path_;  // the path of the entry at hand; each level's path is a prefix of it
  std::vector<Level> levels_;
  std::size_t depth_ = 0;
  std::size_t oldest_open_ = 1;  // levels [1, oldest_open_) are parked
  std::size_t identified_ = 0;   // levels [0, identified_) have known identities
  std::unordered_multiset<DirId, DirIdHash> deep_ids_;
  std::vector<std::vector<char>> spare_buffers_;
};

// Appends every match below `dir` to `results`, in walk order. The walk keeps its own stack
// rather than recursing, so no depth of tree can exhaust the thread's stack.
void search_files_recursive(std::string_view fragment, std::vector<std::string>& results,
                            std::string dir) {
  // A NUL cannot be passed to the system in a path, and no file name holds one.
  if (dir.empty() || dir.find('\0') != std::string::npos ||
      fragment.find('\0') != std::string_view::npos) {
    return;
  }
  Walker(fragment, results).walk(dir);
}

}  // namespace

std::vector<std::string> search_files(std::string_view name, std::string_view dir) {
  std::vector<std::string> results;
  search_files_recursive(name, results, std::string(dir));
  return results;
}

}  // namespace pathmole

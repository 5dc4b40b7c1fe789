#include "search/identity.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>

namespace pathmole {

namespace {

// The levels nearest the start are compared by a scan, which beats hashing at the depths real
// trees have; deeper levels go into a hash set so that a deep chain stays linear.
constexpr std::size_t kScanned = 64;

}  // namespace

void PathIds::push(const DirId& id) {
  if (ids_.size() >= kScanned) deep_.insert(id);
  ids_.push_back(id);
}

void PathIds::pop() {
  if (ids_.size() > kScanned) {
    if (const auto it = deep_.find(ids_.back()); it != deep_.end()) deep_.erase(it);
  }
  ids_.pop_back();
}

void PathIds::clear() {
  ids_.clear();
  deep_.clear();
}

bool PathIds::contains(const DirId& id) const {
  const auto scanned_end =
      ids_.begin() + static_cast<std::ptrdiff_t>(std::min(ids_.size(), kScanned));
  if (std::find(ids_.begin(), scanned_end, id) != scanned_end) return true;
  return ids_.size() > kScanned && deep_.count(id) != 0;
}

bool EndMarks::trusted(int fd, dev_t dev) {
  for (const auto& [known_dev, is_trusted] : known_) {
    if (known_dev == dev) return is_trusted;
  }
  // The kernel ends a listing only by getdents64 returning nothing; the offset is the file
  // system's own cookie. ext4 and btrfs give the largest offset to their last entry and no entry
  // can lie beyond it. Any other file system (FUSE, network, overlay) may use that value for an
  // entry in the middle of a listing.
  struct statfs fs {};
  bool is_trusted = false;
  if (::fstatfs(fd, &fs) == 0) {
    const auto type = static_cast<unsigned long>(fs.f_type);
    is_trusted = type == EXT4_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC;
  }
  known_.emplace_back(dev, is_trusted);
  return is_trusted;
}

}  // namespace pathmole

// Directory identities and the two rules that keep every walk finite: the cycle rule (a
// directory already on the path from the start is not walked again) and the web rule (a
// directory already walked below a link is not walked below a link again).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pathmole {

// What makes a directory the same directory, whatever path or mount shows it.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};

// Hash of a DirId for the sets below.
struct DirIdHash {
  std::size_t operator()(const DirId& id) const noexcept {
    return std::hash<ino_t>{}(id.ino) ^ (std::hash<dev_t>{}(id.dev) * 0x9E3779B97F4A7C15ULL);
  }
};

// The identities on the path from the start directory down to the directory being read, as a
// stack. Membership is a scan near the start, where real trees live, and a hash lookup deeper, so
// that a chain of any depth is walked in linear time.
class PathIds {
 public:
  // Appends the identity of the directory one level further down.
  void push(const DirId& id);
  // Removes the deepest identity; the stack must not be empty.
  void pop();
  // Empties the stack.
  void clear();
  // Whether a directory with this identity is on the path.
  bool contains(const DirId& id) const;
  // The identities from the start down, in order.
  const std::vector<DirId>& all() const { return ids_; }

 private:
  std::vector<DirId> ids_;
  std::unordered_multiset<DirId, DirIdHash>
      deep_;  // ids_[kScanned...], a bind mount may repeat one
};

// Whether the file systems of a walk mark the end of every listing by resuming at the largest
// offset, so that the getdents64 call that would only return "no more" can be saved. Asked once
// per device with fstatfs; not shared between threads.
class EndMarks {
 public:
  // Whether listings of the directory open on fd, on device dev, end at the largest offset.
  bool trusted(int fd, dev_t dev);

 private:
  std::vector<std::pair<dev_t, bool>> known_;
};

}  // namespace pathmole

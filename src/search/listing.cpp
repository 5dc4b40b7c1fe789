#include "search/listing.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace pathmole {

namespace {

// What one getdents64 call may fill; a directory of a few hundred entries arrives in one call.
constexpr std::size_t kListingBytes = 32 * 1024;

// One getdents64 call into buffer. An error ends the listing: asking again would only repeat
// the same failure (a directory removed under us, an I/O error).
ssize_t read_records(int fd, std::vector<char>& buffer) {
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Whether the offset at which the listing would go on after this record is the largest one.
bool resumes_at_end(const char* record) {
  std::int64_t resume = 0;
  std::memcpy(&resume, record + offsetof(struct dirent64, d_off), sizeof resume);
  return resume == std::numeric_limits<std::int64_t>::max();
}

// The size of the record that starts `left` bytes before the end of its batch; 0 when the record
// is malformed (of no size, or running past the batch).
std::size_t record_size(const char* record, std::size_t left) {
  unsigned short size = 0;
  std::memcpy(&size, record + offsetof(struct dirent64, d_reclen), sizeof size);
  return size > left ? 0 : size;
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether the record is typed as a directory (other than "." and ".."), a link or unknown.
bool may_be_dir(const char* record) {
  const auto type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
  return type == DT_LNK || type == DT_UNKNOWN ||
         (type == DT_DIR && !is_dot_or_dot_dot(record + offsetof(struct dirent64, d_name)));
}

}  // namespace

std::vector<char> BufferPool::acquire() {
  if (spare_.empty()) return std::vector<char>(kListingBytes);
  std::vector<char> buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void BufferPool::recycle(std::vector<char>&& buffer) {
  if (buffer.size() >= kListingBytes) spare_.push_back(std::move(buffer));
  buffer = {};
}

void Listing::start(Fd fd, bool end_mark_trusted) {
  fd_ = std::move(fd);
  end_mark_trusted_ = end_mark_trusted;
  ended_ = false;
  error_ = 0;
  next_ = end_ = 0;
}

bool Listing::take(Entry& entry, BufferPool& pool) {
  for (;;) {
    while (next_ < end_) {
      const char* record = records_.data() + next_;
      const std::size_t size = record_size(record, end_ - next_);
      if (size == 0) {
        abandon();
        break;
      }
      next_ += size;
      // Saves the call that would only say "no more" (one in four for small directories), where
      // the file system guarantees that nothing follows this offset.
      if (end_mark_trusted_ && next_ == end_ && resumes_at_end(record)) ended_ = true;
      const char* name = record + offsetof(struct dirent64, d_name);
      if (is_dot_or_dot_dot(name)) continue;
      entry.name = name;
      entry.size = std::strlen(name);
      entry.type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
      return true;
    }
    if (ended_ || !fd_.valid()) return false;
    read_batch(pool);
  }
}

ssize_t Listing::read_more(BufferPool& pool) {
  if (records_.size() < kListingBytes) records_ = pool.acquire();
  const ssize_t got = read_records(fd_.get(), records_);
  if (got < 0) error_ = errno;
  if (got <= 0) ended_ = true;
  return got;
}

void Listing::read_first(BufferPool& pool) {
  if (next_ == end_ && !ended_ && fd_.valid()) read_batch(pool);
}

void Listing::read_batch(BufferPool& pool) {
  next_ = end_ = 0;
  const ssize_t got = read_more(pool);
  if (got > 0) end_ = static_cast<std::size_t>(got);
}

// The records not taken yet and the rest of the listing, read to its end.
std::vector<char> Listing::read_rest(BufferPool& pool) {
  std::vector<char> rest(records_.begin() + static_cast<std::ptrdiff_t>(next_),
                         records_.begin() + static_cast<std::ptrdiff_t>(end_));
  while (!ended_ && fd_.valid()) {
    const ssize_t got = read_more(pool);
    if (got > 0) rest.insert(rest.end(), records_.begin(), records_.begin() + got);
  }
  ended_ = true;
  return rest;
}

void Listing::park(BufferPool& pool) {
  read_whole(pool);
  fd_.reset();
}

void Listing::read_whole(BufferPool& pool) {
  if (ended_ || !fd_.valid()) return;
  std::vector<char> rest = read_rest(pool);
  pool.recycle(std::move(records_));
  records_ = std::move(rest);
  next_ = 0;
  end_ = records_.size();
}

bool Listing::may_hold_dirs() const {
  if (!ended_ && fd_.valid()) return true;
  for (std::size_t at = next_; at < end_;) {
    const char* record = records_.data() + at;
    const std::size_t size = record_size(record, end_ - at);
    if (size == 0) return false;
    at += size;
    if (may_be_dir(record)) return true;
  }
  return false;
}

std::vector<Listing> Listing::split(std::size_t parts) const {
  // Where each record that may be a directory begins; a malformed record ends the listing here.
  std::vector<std::size_t> dirs;
  std::size_t end = next_;
  while (end < end_) {
    const std::size_t size = record_size(records_.data() + end, end_ - end);
    if (size == 0) break;
    if (may_be_dir(records_.data() + end)) dirs.push_back(end);
    end += size;
  }
  parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(dirs.size(), 1));
  std::vector<Listing> listings(parts);
  std::size_t from = next_;
  for (std::size_t i = 0; i < parts; ++i) {
    // Each part but the first begins at a directory, so that every part has its share of them.
    const std::size_t to = i + 1 == parts ? end : dirs[(i + 1) * dirs.size() / parts];
    Listing& part = listings[i];
    part.end_mark_trusted_ = end_mark_trusted_;
    part.ended_ = true;
    part.records_.assign(records_.begin() + static_cast<std::ptrdiff_t>(from),
                         records_.begin() + static_cast<std::ptrdiff_t>(to));
    part.end_ = part.records_.size();
    from = to;
  }
  return listings;
}

Listing Listing::hand_rest(BufferPool& pool) {
  Listing rest;
  rest.end_mark_trusted_ = end_mark_trusted_;
  rest.ended_ = true;
  if (ended_ || !fd_.valid()) {
    // Most listings arrive whole in one batch: the buffer itself goes.
    rest.records_ = std::move(records_);
    rest.next_ = next_;
    rest.end_ = end_;
  } else {
    rest.records_ = read_rest(pool);
    rest.end_ = rest.records_.size();
  }
  pool.recycle(std::move(records_));
  abandon();
  return rest;
}

void Listing::close(BufferPool& pool) {
  fd_.reset();
  pool.recycle(std::move(records_));
  next_ = end_ = 0;
}

}  // namespace pathmole

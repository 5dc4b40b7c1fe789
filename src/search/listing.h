// Reading one directory listing in getdents64 batches, and parking it: reading what is left of it
// into memory so that its descriptor can be closed while the walk is deeper down.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "search/fd.h"

namespace pathmole {

// One entry of a listing; name points into the listing's buffer and stays valid until the
// listing reads its next batch.
struct Entry {
  const char* name = nullptr;
  std::size_t size = 0;
  unsigned char type = 0;  // the listing's DT_* type, DT_UNKNOWN where the file system gives none
};

// Spare listing buffers, so that a walk allocates only as many as it has levels open at once.
class BufferPool {
 public:
  // A buffer of at least one batch's size.
  std::vector<char> acquire();
  // Takes a buffer back for reuse (small ones are dropped) and leaves `buffer` empty.
  void recycle(std::vector<char>&& buffer);

 private:
  std::vector<std::vector<char>> spare_;
};

// A directory's listing: its descriptor (closed while parked) and the records not yet taken.
class Listing {
 public:
  // Starts reading the directory open on fd; end_mark_trusted says whether its file system ends
  // every listing at the largest offset (see EndMarks).
  void start(Fd fd, bool end_mark_trusted);
  // Yields the next entry other than "." and ".."; false when the listing has no more.
  bool take(Entry& entry, BufferPool& pool);
  // Reads the rest of the listing into memory and closes the descriptor.
  void park(BufferPool& pool);
  // Reads the rest of the listing into memory, keeping the descriptor, so that may_hold_dirs is
  // sure.
  void read_whole(BufferPool& pool);
  // Reads the first batch now, where take would read it at its first call.
  void read_first(BufferPool& pool);
  // Gives the descriptor of a reopened directory back to a parked listing.
  void resume(Fd fd) { fd_ = std::move(fd); }
  // Closes the descriptor and returns the buffer.
  void close(BufferPool& pool);
  // Drops the records not yet taken: the listing is lost, as an unreadable one.
  void abandon() { next_ = end_ = 0, ended_ = true; }
  // Whether what is left may hold a directory: a record typed as one, as a link or as unknown,
  // or records not read yet.
  bool may_hold_dirs() const;
  // Whether nothing is left to take.
  bool exhausted() const { return next_ == end_ && (ended_ || !fd_.valid()); }
  // Reads what is left of this listing into a new one, which holds no descriptor (see resume);
  // this one keeps its descriptor and is left with nothing to take.
  Listing hand_rest(BufferPool& pool);
  // Cuts a listing read whole (from hand_rest, say) into at most `parts` listings of one after
  // another of its records, each with about as many that may be directories (see may_hold_dirs),
  // and no more listings than there are such records; one listing when there are none.
  std::vector<Listing> split(std::size_t parts) const;

  // The descriptor; invalid while parked.
  const Fd& fd() const { return fd_; }
  // The error of the getdents64 call that ended the listing, or 0.
  int error() const { return error_; }

 private:
  // One getdents64 call into records_ (a pool buffer if it has none); its result, and ended_ set
  // when it gave nothing more.
  ssize_t read_more(BufferPool& pool);
  void read_batch(BufferPool& pool);
  std::vector<char> read_rest(BufferPool& pool);

  Fd fd_;
  bool end_mark_trusted_ = false;
  bool ended_ = false;         // no getdents64 call is left to make
  int error_ = 0;              // see error()
  std::vector<char> records_;  // raw getdents64 records; [next_, end_) are not taken yet
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

}  // namespace pathmole

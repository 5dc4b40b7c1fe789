#include "search/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "common/utf8.h"
#include "search/name_rule.h"
#include "search/search.h"

namespace pathmole {

namespace {

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Subdirectories are handed to other threads only this near the start, so that a task carries a
// short list of identities above it and a deep chain stays on one thread.
constexpr std::size_t kMaxHandOffDepth = 64;

// Entries taken between two offers of work while no directory is entered: a folder of many files
// is a long time on one thread, and an offer costs two atomic loads when nobody is idle.
constexpr std::size_t kEntriesBetweenOffers = 256;

// Room that a walker making strings readies in its thread's share of the allocator at a time
// (see AllocatorRoom): a step is a change to the process's mappings for every 64 KiB in it.
constexpr std::size_t kAllocatorRoomStep = std::size_t{1} << 20;

// Parts that one listing's rest is cut into at most when it is handed over.
constexpr std::size_t kMaxPartsPerShare = 64;

// Listings a walker takes from the search's shared budget at a time, and gives back once twice as
// many are unused: a chain of folders takes and gives back a few times, not at every level.
constexpr std::size_t kListingsPerTake = 8;

bool has_id(int fd, const DirId& id) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && DirId{st.st_dev, st.st_ino} == id;
}

// The directory `steps` levels above the one open on fd, through "..", in lookups short enough
// for the system's path limit; invalid with errno set when that fails.
Fd open_up(int fd, std::size_t steps) {
  constexpr std::size_t kStepsPerLookup = PATH_MAX / 4;
  Fd up;
  for (int from = fd; steps > 0;) {
    const std::size_t now = std::min(steps, kStepsPerLookup);
    std::string path = "..";
    for (std::size_t i = 1; i < now; ++i) path += "/..";
    Fd next(::openat(from, path.c_str(), kOpenDirFlags));
    if (!next.valid()) return next;
    up = std::move(next);
    from = up.get();
    steps -= now;
  }
  return up;
}

bool is_out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

// Ends the search with a clear error where a directory it must walk cannot get a descriptor: a
// shorter list given as the full one would be wrong without a word.
[[noreturn]] void fail_for_descriptors(int error, std::string_view path) {
  throw std::system_error(error, std::generic_category(),
                          "no file descriptor left to walk " + std::string(path));
}

}  // namespace

[[noreturn]] void fail_to_reopen(int error, std::string_view path) {
  if (is_out_of_descriptors(error)) fail_for_descriptors(error, path);
  const std::string what = error == ENOENT || error == ESTALE
                               ? " was moved or removed during the search"
                               : " could not be opened again during the search";
  throw std::system_error(error, std::generic_category(), "the folder " + std::string(path) + what);
}

namespace {

// Whether a call on a descriptor of the walk failed with an error that its folder, however
// changed, cannot give: the descriptor is closed, or it is no longer a directory's.
bool may_be_lost_descriptor(int error) {
  return error == EBADF || error == ENOTDIR;
}

}  // namespace

Walker::Walker(std::string_view fragment, std::size_t max_open, int start_fd, std::stop_token stop,
               ThreadCount* thread_count, ListingBudget* more)
    : fragment_(fragment),
      max_open_(std::max<std::size_t>(max_open, 3)),
      own_open_(max_open_),
      more_(more != nullptr && more->most_per_walker() > max_open_ ? more : nullptr),
      start_fd_(start_fd),
      stop_(std::move(stop)),
      thread_count_(thread_count != nullptr && thread_count->adapts() ? thread_count : nullptr) {}

void Walker::walk(Region region, Segment& out, TaskSink* sink, Claims& claims) {
  // The listings taken for this walk go back when it ends, however it ends.
  struct GiveBack {
    Walker& walker;
    ~GiveBack() { walker.give_back_listings(0); }
  } give_back{*this};
  set_output(&out, 0);
  sink_ = sink;
  claims_ = &claims;
  rel_start_ = region.rel_start;
  path_ = std::move(region.path);
  depth_ = 0;
  oldest_open_ = 1;
  split_floor_ = 0;
  ids_.clear();
  for (const DirId& id : region.above) ids_.push(id);
  give_up_ = sink != nullptr && region.linked ? &sink->link_walks_given_up() : nullptr;
  Fd fd = std::move(region.fd);
  if (!fd.valid()) {
    // Its descriptor could not be handed over (none was left to pass it on or to take it): it
    // is reopened along its path, or where a folder on it was renamed since, along the folders'
    // identities.
    std::size_t missing = 0;
    fd = reopen(region.id, missing);
    if (!fd.valid()) fail_to_reopen(errno, std::string_view(path_).substr(0, rel_start_ + missing));
  }
  Listing listing;
  if (region.has_rest) {
    listing = std::move(region.rest);
    listing.resume(std::move(fd));
  } else {
    listing = start_listing(std::move(fd), region.id);
  }
  push_level(std::move(listing), region.id, region.name_start, region.path_is_utf8, region.linked,
             nullptr);
  std::size_t taken = 0;  // entries taken since work was last offered
  while (depth_ > 0) {
    // Here no entry of any listing is in use, so a listing's rest may go to another thread. Below
    // links, directories are handed off one at a time instead (enter_listed_dir), as the claims
    // there record where a walk begins and ends in a single piece. Work is offered on entering a
    // directory below the region's top, and now and then while a long listing is read.
    if ((entered_ || taken >= kEntriesBetweenOffers) && depth_ > 1 && sink_ != nullptr &&
        !levels_[0].linked) {
      entered_ = false;
      taken = 0;
      if (sink_->wants_work(false)) share_work();
    }
    if (--until_stop_check_ == 0) check_stop();
    if (give_up_ != nullptr && give_up_->load(std::memory_order_relaxed)) {
      // What it wrote is thrown away: each listing ends here, and the levels are left as usual.
      for (std::size_t level = 0; level < depth_; ++level) levels_[level].listing.abandon();
      give_up_ = nullptr;
    }
    const std::size_t top = depth_ - 1;
    Entry entry;
    if (levels_[top].listing.take(entry, pool_)) {
      ++taken;
      if (replace_after_ != 0 && --replace_after_ == 0) replace_own_descriptor(top);
      visit(top, entry);
    } else {
      // A listing of a directory open in this walk ends in EBADF or ENOTDIR only if its
      // descriptor was taken from it.
      if (may_be_lost_descriptor(levels_[top].listing.error())) fail_for_lost_descriptor(top);
      leave();
    }
  }
}

// Handles one entry of the top level's listing. Its path is built only when it is needed: for
// a directory to walk or a file to report, not for the many files that do not match.
void Walker::visit(std::size_t parent, const Entry& entry) {
  const std::string_view name(entry.name, entry.size);
  const bool linked = levels_[parent].linked;
  switch (entry.type) {
    case DT_DIR:
      if (enter_listed_dir(parent, name, linked)) return;
      break;
    case DT_REG:
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
      break;
    default: {
      // A link (followed, as stat does) or a file system that leaves types out.
      const int at = levels_[parent].listing.fd().get();
      struct stat st {};
      if (entry.type == DT_UNKNOWN && !linked) {
        // Whether what lies below is reached through a link depends on the entry itself.
        if (::fstatat(at, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          check_own_descriptor(parent, errno);
          break;
        }
        if (S_ISDIR(st.st_mode)) {
          if (enter_listed_dir(parent, name, false)) return;
          break;
        }
        if (!S_ISLNK(st.st_mode)) break;
      }
      if (::fstatat(at, entry.name, &st, 0) != 0) {
        // ENOTDIR here may be the link's own doing (a link through a file).
        check_own_descriptor(parent, errno);
        break;
      }
      if (S_ISDIR(st.st_mode) && follow_link(parent, name, DirId{st.st_dev, st.st_ino})) return;
      break;
    }
  }
  if (is_wanted(name, fragment_)) report(parent, name);
}

// Walks into (or hands off) the subdirectory `name` that the listing says is a directory; false
// if it counts as a file after all.
bool Walker::enter_listed_dir(std::size_t parent, std::string_view name, bool linked) {
  const std::size_t name_start = set_entry_path(parent, name);
  const char* own_name = path_.c_str() + name_start;
  Fd fd = open_child(parent, own_name);
  if (!fd.valid()) {
    check_own_descriptor(parent, errno);
    // ENOTDIR: replaced by a non-directory since it was listed, so now it is a file.
    if (errno == ENOTDIR) return false;
    // Listed but not to be opened (no permission on it, or none to search its parent): the
    // type query decides, and a directory that it cannot see counts as a file. One gone since it
    // was listed is neither.
    struct stat st {};
    if (::fstatat(levels_[parent].listing.fd().get(), own_name, &st, 0) == 0) {
      return S_ISDIR(st.st_mode);
    }
    return errno == ENOENT;
  }
  // The identity of every directory, however it was reached: a bind mount shows a directory
  // below itself without any link.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return true;
  const DirId id{st.st_dev, st.st_ino};
  if (ids_.contains(id)) return true;
  if (sink_ != nullptr && linked && ids_.all().size() < kMaxHandOffDepth &&
      sink_->wants_work(true)) {
    auto segment = std::make_unique<Segment>(segment_, ++step_);
    // The piece goes into this walk's before anything else can run out of memory: its claim,
    // which other threads may look at until they stop, lives in it.
    inserts_->reserve(inserts_->size() + 1);
    // The claim of a directory handed off covers the whole piece its walk writes.
    if (claim(id, Place{segment.get(), 0}) == nullptr) return true;
    hand_off(parent, id, name_start, std::move(fd), std::move(segment));
    return true;
  }
  Claim* record = nullptr;
  if (linked && (record = claim(id, Place{segment_, ++step_})) == nullptr) return true;
  push_level(start_listing(std::move(fd), id), id, name_start, entry_is_utf8(parent, name), linked,
             record);
  return true;
}

// Walks below the link `name` whose target is a directory with identity target; false if it
// counts as a file after all.
bool Walker::follow_link(std::size_t parent, std::string_view name, const DirId& target) {
  if (sink_ != nullptr) {
    add_hook(parent, name, target);
    return true;
  }
  // Both rules can be judged from the type query's answer, before anything is opened; the
  // claim is made once the directory is open, as one that cannot be opened is not walked.
  if (ids_.contains(target)) return true;
  const Place place{segment_, ++step_};
  if (claims_->walked_before(target, place)) return true;
  const std::size_t name_start = set_entry_path(parent, name);
  Fd fd = open_child(parent, path_.c_str() + name_start);
  if (!fd.valid()) {
    check_own_descriptor(parent, errno);
    return errno != ENOTDIR;
  }
  Claim* record = claim(target, place);
  if (record == nullptr) return true;
  push_level(start_listing(std::move(fd), target), target, name_start, entry_is_utf8(parent, name),
             true, record);
  return true;
}

// The web rule for a directory about to be walked at place: its claim, which records where
// the walk below it begins, or null.
Claim* Walker::claim(const DirId& id, const Place& place) {
  Claim* record = claims_->claim(id, place);
  if (record != nullptr) {
    record->paths_begin = written();
    record->inserts_begin = inserts_->size();
  }
  return record;
}

// Makes path_ the path of the entry `name` of the level `parent`; returns where name starts.
std::size_t Walker::set_entry_path(std::size_t parent, std::string_view name) {
  path_.resize(levels_[parent].path_size);
  if (path_.back() != '/') path_.push_back('/');
  const std::size_t name_start = path_.size();
  path_.append(name);
  return name_start;
}

// Opens the subdirectory `name` of level parent, parking older levels to stay within the limit.
Fd Walker::open_child(std::size_t parent, const char* name) {
  if (open_listings() >= max_open_ && !take_listings()) park_oldest();
  for (;;) {
    if (names_opened_ != nullptr) names_opened_->fetch_add(1, std::memory_order_relaxed);
    Fd fd(::openat(levels_[parent].listing.fd().get(), name, kOpenDirFlags));
    if (fd.valid()) return fd;
    const int error = errno;
    // Out of descriptors: give back one that an older level holds and try again.
    if (is_out_of_descriptors(error)) {
      if (park_oldest()) continue;
      fail_for_descriptors(error, path_);
    }
    errno = error;
    return fd;
  }
}

Listing Walker::start_listing(Fd fd, const DirId& id) {
  check_stop();
  Listing listing;
  const bool end_mark_trusted = end_marks_.trusted(fd.get(), id.dev);
  listing.start(std::move(fd), end_mark_trusted);
  if (thread_count_ != nullptr && --until_read_sample_ == 0) sample_read(listing);
  return listing;
}

// Reads the listing's first batch at once and tells the thread count whether this thread slept
// in it: a listing missing the page cache waits for the disk, one on a network or FUSE share for
// its server, and one from memory never.
void Walker::sample_read(Listing& listing) {
  until_read_sample_ = thread_count_->listings_per_sample();
  const long before = voluntary_waits();
  listing.read_first(pool_);
  thread_count_->record(voluntary_waits() != before);
}

void Walker::push_level(Listing listing, const DirId& id, std::size_t name_start, bool path_is_utf8,
                        bool linked, Claim* claim) {
  if (depth_ == levels_.size()) levels_.emplace_back();
  Level& level = levels_[depth_];
  level.listing = std::move(listing);
  level.id = id;
  level.path_size = path_.size();
  level.name_start = name_start;
  level.path_is_utf8 = path_is_utf8;
  level.linked = linked;
  level.claim = claim;
  level.resume_out = nullptr;
  ids_.push(id);
  ++path_version_;
  ++depth_;
  entered_ = true;
}

// Ends the walk with SearchStopped once its stop is requested; counts the entries to the next look.
void Walker::check_stop() {
  until_stop_check_ = kEntriesBetweenStopChecks;
  if (stop_.stop_requested()) throw SearchStopped();
}

// Pops the finished top level and makes sure the new top can be read again.
void Walker::leave() {
  Level& level = levels_[depth_ - 1];
  --depth_;
  if (depth_ > 1 && depth_ - 1 < oldest_open_) {
    const std::size_t top = depth_ - 1;
    // Parked levels with nothing left to take are left as they are, without a descriptor, and
    // the first one above them with entries left is reopened from the child at hand, which is
    // the last descriptor on the way up: the levels between could not give it theirs.
    std::size_t up = top;
    while (up > 1 && levels_[up].listing.exhausted()) --up;
    oldest_open_ = up;
    // If it cannot be reopened, the rest of its listing is lost like any unreadable listing.
    if (!levels_[up].listing.exhausted() && !unpark(up, level.listing.fd().get(), depth_ - up)) {
      // Reopened along the names below the region's top, whose descriptor must still be its.
      check_own_descriptor(0, errno);
      levels_[up].listing.abandon();
    }
  }
  level.listing.close(pool_);
  if (max_open_ > own_open_ && open_listings() + 2 * kListingsPerTake <= max_open_) {
    give_back_listings(max_open_ - kListingsPerTake);
  }
  if (level.claim != nullptr) {
    level.claim->last_step = step_;
    level.claim->paths_end = written();
    level.claim->inserts_end = inserts_->size();
  }
  ids_.pop();
  ++path_version_;
  if (level.resume_out != nullptr) {
    set_output(level.resume_out, level.resume_step);
    split_floor_ = level.resume_split_floor;
    level.resume_out = nullptr;
  }
}

// Gives an idle thread the rest of the shallowest listing that may still hold directories: the
// largest part of the tree this walk has not begun, where the directory at hand is most often
// a leaf, a task shorter than the handing over.
void Walker::share_work() {
  // The deepest level stays: a walk that gave all its work away would only take it back, and a
  // chain of folders stays on one thread. Parked levels would have to be reopened first.
  const std::size_t last = depth_ - 1;
  std::size_t at = split_floor_;
  for (; at < last; ++at) {
    if (at != 0 && at < oldest_open_) continue;
    // A listing not read to its end is read whole first: a rest of files only is not worth a
    // hand-over, and a chain of folders would otherwise hand one over at every level.
    Listing& listing = levels_[at].listing;
    if (!listing.may_hold_dirs()) continue;
    listing.read_whole(pool_);
    if (listing.may_hold_dirs()) break;
  }
  if (at >= last) return;
  const std::vector<DirId>& ids = ids_.all();
  const std::size_t above = ids.size() - depth_ + at;
  if (above >= kMaxHandOffDepth) return;
  Level& level = levels_[at];
  // With several threads idle, as at the start, the rest is cut into a part for each of them.
  std::vector<Listing> parts =
      level.listing.hand_rest(pool_).split(std::min(sink_->takers(), kMaxPartsPerShare));
  // What this walk writes until it leaves the level comes before the rest, and what it writes
  // after that comes after the rest.
  auto ahead = std::make_unique<Segment>(segment_, ++step_);
  std::vector<std::unique_ptr<Segment>> outs;
  outs.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    outs.push_back(std::make_unique<Segment>(segment_, ++step_));
  }
  std::vector<Task> tasks(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Task& task = tasks[i];
    task.region.rest = std::move(parts[i]);
    task.region.has_rest = true;
    task.region.id = level.id;
    task.region.path = path_.substr(0, level.path_size);
    task.region.name_start = level.name_start;
    task.region.rel_start = rel_start_;
    task.region.path_is_utf8 = level.path_is_utf8;
    task.region.linked = level.linked;
    task.region.above.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(above));
    task.out = outs[i].get();
  }
  level.resume_out = segment_;
  level.resume_step = step_;
  level.resume_split_floor = split_floor_;
  split_floor_ = at + 1;
  Segment* next = ahead.get();
  inserts_->push_back(Insert{written(), std::move(ahead)});
  for (std::unique_ptr<Segment>& out : outs) {
    inserts_->push_back(Insert{written(), std::move(out)});
  }
  set_output(next, 0);
  for (Task& task : tasks) {
    // The taking thread gets the directory itself, which no rename above it can take away;
    // without a descriptor to spare, it reopens it along its path.
    task.region.fd = Fd(::fcntl(level.listing.fd().get(), F_DUPFD_CLOEXEC, 0));
    sink_->push(std::move(task));
  }
}

// Makes segment, whose last step taken is step, the piece this walk writes into.
void Walker::set_output(Segment* segment, std::uint64_t step) {
  segment_ = segment;
  paths_ = &segment->paths;
  strings_ = &segment->strings;
  inserts_ = &segment->inserts;
  step_ = step;
}

// Whether the path of the entry `name` in the directory at level parent is UTF-8.
bool Walker::entry_is_utf8(std::size_t parent, std::string_view name) const {
  return levels_[parent].path_is_utf8 && is_valid_utf8(name);
}

void Walker::report(std::size_t parent, std::string_view name) {
  const bool is_utf8 = entry_is_utf8(parent, name);
  if (make_strings_) {
    set_entry_path(parent, name);
    // A string takes its place in the piece's list, and past the few bytes held inside it, a
    // block of its bytes and a NUL, rounded up, with the allocator's own word.
    const std::size_t bytes = sizeof(std::string) + path_.size() + 2 * sizeof(void*);
    if (bytes > room_left_) room_left_ += room_.add(std::max(bytes, kAllocatorRoomStep));
    room_left_ -= std::min(bytes, room_left_);
    strings_->push_back(is_utf8 ? path_ : to_valid_utf8(path_));
  } else if (is_utf8) {
    // Written straight into the text: most entries reported are files, whose path nothing else
    // needs.
    paths_->append_joined(std::string_view(path_).substr(0, levels_[parent].path_size), name,
                          text_);
  } else {
    set_entry_path(parent, name);
    paths_->append(to_valid_utf8(path_), text_);
  }
}

// Where the next path it reports goes among its piece's paths (see Segment::paths_end).
std::size_t Walker::written() const {
  return make_strings_ ? strings_->size() : paths_->size();
}

// Gives the subdirectory at path_, open on fd, to another thread.
void Walker::hand_off(std::size_t parent, const DirId& id, std::size_t name_start, Fd fd,
                      std::unique_ptr<Segment> segment) {
  Segment* const out = segment.get();
  inserts_->push_back(Insert{written(), std::move(segment)});
  Task task;
  task.region.fd = std::move(fd);
  task.region.id = id;
  task.region.path = path_;
  task.region.name_start = name_start;
  task.region.rel_start = rel_start_;
  task.region.path_is_utf8 = entry_is_utf8(parent, std::string_view(path_).substr(name_start));
  task.region.linked = levels_[parent].linked;
  task.region.above = ids_.all();
  task.out = out;
  sink_->push(std::move(task));
}

// Leaves a place for the walk below the link `name`, done once every walk below a link that
// comes before it in depth-first order is done.
void Walker::add_hook(std::size_t parent, std::string_view name, const DirId& target) {
  set_entry_path(parent, name);
  if (!hook_above_ || hook_above_version_ != path_version_) {
    hook_above_ = std::make_shared<const std::vector<DirId>>(ids_.all());
    hook_above_version_ = path_version_;
  }
  auto segment = std::make_unique<Segment>(segment_, ++step_);
  segment->hook = std::make_unique<LinkHook>(
      LinkHook{path_, rel_start_, entry_is_utf8(parent, name), target, hook_above_});
  Task task;
  // Once the walks below links done at once are given up, none is queued: each link is walked in
  // turn after this walk (parallel.cpp). The walk of a web of links' start folder of 150 links on
  // 15 threads ended 6.3 ms after it began with them queued and 4.0 ms without (0.9 ms on one).
  if ((!levels_[0].linked || sink_->takes_link_below_link()) &&
      !sink_->link_walks_given_up().load(std::memory_order_relaxed)) {
    // A link is walked at once, on any thread, into a piece inside its hook's, where it was met
    // where no link was followed, or below one while the pool lets such walks go; the walks
    // below the other links met below links come after this walk (parallel.cpp).
    auto walked = std::make_unique<Segment>(segment.get(), segment->inserts.size() + 1);
    task.link = segment->hook.get();
    task.out = walked.get();
    segment->inserts.push_back(Insert{0, std::move(walked)});
  }
  inserts_->push_back(Insert{written(), std::move(segment)});
  if (task.link != nullptr) sink_->push(std::move(task));
}

// The directory of the region whose path path_ holds, handed over, along that path from the
// start directory (see reopen_below, and there `missing`); invalid if that no longer reaches the
// directory with identity id.
Fd Walker::reopen(const DirId& id, std::size_t& missing) const {
  const std::vector<DirId>& above = ids_.all();
  return reopen_below(start_fd_, std::string_view(path_).substr(std::min(rel_start_, path_.size())),
                      std::span(above).subspan(std::min<std::size_t>(above.size(), 1)), id,
                      missing);
}

std::size_t Walker::open_listings() const {
  return depth_ == 0 ? 0 : 1 + depth_ - oldest_open_;
}

// Takes more listings from the search's shared budget, where it has one and this walker is below
// its most; false when none came.
bool Walker::take_listings() {
  if (more_ == nullptr || max_open_ >= more_->most_per_walker()) return false;
  const std::size_t taken =
      more_->take_up_to(std::min(kListingsPerTake, more_->most_per_walker() - max_open_));
  max_open_ += taken;
  return taken != 0;
}

// Gives the listings taken from the shared budget back, down to `kept` open at most (its own, at
// least).
void Walker::give_back_listings(std::size_t kept) {
  kept = std::max(kept, own_open_);
  if (max_open_ <= kept) return;
  more_->give_back(max_open_ - kept);
  max_open_ = kept;
}

// Closes the listing of the oldest level other than the region's top and the walk's top, keeping
// what is left of it in memory. False when no level can be parked.
bool Walker::park_oldest() {
  if (oldest_open_ + 1 >= depth_) return false;
  levels_[oldest_open_].listing.park(pool_);
  ++oldest_open_;
  return true;
}

// Reopens the parked level index, `steps` levels above the one open on child_fd, which has just
// been left. False if that no longer reaches the same directory.
bool Walker::unpark(std::size_t index, int child_fd, std::size_t steps) {
  Level& level = levels_[index];
  // The child's ".." (steps times) is this level, unless a level on the way was entered through a
  // link from elsewhere: each level is gone up from once, so that a chain of any depth is walked
  // in linear time.
  if (names_opened_ != nullptr) names_opened_->fetch_add(steps, std::memory_order_relaxed);
  Fd up = open_up(child_fd, steps);
  const int error = errno;
  if (up.valid() && has_id(up.get(), level.id)) {
    level.listing.resume(std::move(up));
    return true;
  }
  if (!up.valid() && is_out_of_descriptors(error)) {
    fail_for_descriptors(error, std::string_view(path_).substr(0, level.path_size));
  }
  up.reset();
  // Otherwise along the names on the path from the region's top, which stays open.
  const std::size_t from = levels_[1].name_start;
  const std::string_view rel = std::string_view(path_).substr(from, level.path_size - from);
  count_names_of(names_opened_, rel);
  // The identities of the levels from 1 on, the one just left still among them: the first is
  // depth_ from the end.
  const std::vector<DirId>& ids = ids_.all();
  const std::size_t first = ids.size() - depth_;
  std::size_t missing = 0;
  Fd fd = reopen_below(levels_[0].listing.fd().get(), rel, std::span(ids).subspan(first, index - 1),
                       level.id, missing);
  if (!fd.valid()) {
    if (is_out_of_descriptors(errno)) {
      fail_for_descriptors(errno, std::string_view(path_).substr(0, level.path_size));
    }
    return false;
  }
  level.listing.resume(std::move(fd));
  return true;
}

// Ends the walk with an error where a call on the descriptor of level failed with error and
// the descriptor no longer holds the level's directory: other code of the process closed it in
// this thread's table (and may have opened something else under its number). Without the
// descriptor the folder's listing is lost, and a shorter list given as the full one would be
// wrong without a word. Errors that a changed folder gives (a child gone, a file where a folder
// was) leave the walk to go on; keeps errno.
void Walker::check_own_descriptor(std::size_t level, int error) {
  if (!may_be_lost_descriptor(error)) return;
  if (error == ENOTDIR && has_id(levels_[level].listing.fd().get(), levels_[level].id)) {
    errno = error;
    return;
  }
  fail_for_lost_descriptor(level);
}

void Walker::fail_for_lost_descriptor(std::size_t level) {
  throw std::system_error(EBADF, std::generic_category(),
                          "a descriptor of the search was closed by other code of the process "
                          "while it listed " +
                              path_.substr(0, levels_[level].path_size));
}

void Walker::replace_own_descriptor(std::size_t level) {
  const Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null.valid()) ::dup3(null.get(), levels_[level].listing.fd().get(), O_CLOEXEC);
}

Fd open_below(int at_fd, std::string_view rel) {
  Fd hop;
  int at = at_fd;
  std::size_t first = 0;  // where the next step's names begin
  // Names one step may hold at most: a step through more links than one lookup may follow fails
  // (ELOOP) after following them all, so that after a failure the steps stay short.
  std::size_t most_names = SIZE_MAX;
  while (first < rel.size()) {
    // The step ends at a "/" or the end, within the system's path limit and most_names.
    std::size_t last = first;
    for (std::size_t names = 0, from = first; names < most_names; ++names) {
      const std::size_t end = std::min(rel.find('/', from), rel.size());
      if (end - first >= PATH_MAX && names > 0) break;
      last = end;
      if (end == rel.size()) break;
      from = end + 1;
    }
    if (last - first >= PATH_MAX) return Fd();
    for (;;) {
      const std::string step(rel.substr(first, last - first));
      Fd next(::openat(at, step.c_str(), kOpenDirFlags));
      if (next.valid()) {
        hop = std::move(next);
        break;
      }
      // A long step may cross more links than one lookup may follow; half as many names repeat
      // the lookups that worked on the way down, down to one name at a time.
      const int error = errno;
      const std::size_t names = static_cast<std::size_t>(std::count(
                                    rel.begin() + static_cast<std::ptrdiff_t>(first),
                                    rel.begin() + static_cast<std::ptrdiff_t>(last), '/')) +
                                1;
      if (names == 1) {
        errno = error;
        return Fd();
      }
      most_names = names / 2;
      last = first;
      for (std::size_t kept = 0; kept < most_names; ++kept) last = rel.find('/', last + (kept > 0));
    }
    at = hop.get();
    first = last + 1;
  }
  return hop;
}

Fd open_below_as(int at_fd, std::string_view rel, const DirId& id) {
  Fd fd = rel.empty() ? Fd(::fcntl(at_fd, F_DUPFD_CLOEXEC, 0)) : open_below(at_fd, rel);
  if (fd.valid() && !has_id(fd.get(), id)) {
    fd.reset();
    errno = ESTALE;
  }
  return fd;
}

namespace {

// Lookups of one folder by its identity at most (see open_entry_as): each one that sees it under a
// name that is gone again at the open, as while it is renamed back and forth, tries again; and
// lookups that do not see it at all, as a listing read across a rename may miss both names.
constexpr std::size_t kMostLookupsById = 64;
constexpr std::size_t kMostMissesById = 4;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The directory with identity id among the entries of the directory open on at: the entry `name`,
// or where that is no longer it, an entry found to be it by its identity (renamed since, or
// reached through another link). Invalid with errno set where no entry is it: ENOENT, or the
// error that opening one gave where that error would not change on another try.
Fd open_entry_as(int at, const std::string& name, const DirId& id) {
  std::size_t misses = 0;
  for (std::size_t lookup = 0; lookup < kMostLookupsById; ++lookup) {
    Fd fd(::openat(at, name.c_str(), kOpenDirFlags));
    if (fd.valid() && has_id(fd.get(), id)) return fd;
    if (!fd.valid() && (is_out_of_descriptors(errno) || errno == EBADF)) return fd;
    fd.reset();
    Fd list(::openat(at, ".", kOpenDirFlags));
    if (!list.valid()) return list;
    const std::unique_ptr<DIR, CloseDir> dir(::fdopendir(list.get()));
    if (!dir) return Fd();
    list.release();
    bool seen = false;
    while (const dirent* entry = ::readdir(dir.get())) {
      const unsigned char type = entry->d_type;
      if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      // A folder's own entry carries its inode number: one listed so but renamed again before
      // the type query is still there under another name, which the next lookup may catch.
      if (type == DT_DIR && entry->d_ino == id.ino) seen = true;
      struct stat st {};
      if (::fstatat(at, entry->d_name, &st, 0) != 0 || DirId{st.st_dev, st.st_ino} != id) {
        continue;
      }
      seen = true;
      fd = Fd(::openat(at, entry->d_name, kOpenDirFlags));
      if (fd.valid() && has_id(fd.get(), id)) return fd;
      if (!fd.valid() && is_out_of_descriptors(errno)) return fd;
      fd.reset();
    }
    if (!seen && ++misses == kMostMissesById) break;
  }
  errno = ENOENT;
  return Fd();
}

}  // namespace

Fd reopen_below(int at_fd, std::string_view rel, std::span<const DirId> ids_above, const DirId& id,
                std::size_t& missing) {
  missing = rel.size();
  Fd fd = open_below_as(at_fd, rel, id);
  if (fd.valid() || rel.empty() || is_out_of_descriptors(errno) ||
      static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) != ids_above.size()) {
    return fd;
  }
  // Name by name, each checked against the identity the walk found there.
  int at = at_fd;
  for (std::size_t from = 0, name = 0;; ++name) {
    const std::size_t end = std::min(rel.find('/', from), rel.size());
    const bool last = end == rel.size();
    Fd next =
        open_entry_as(at, std::string(rel.substr(from, end - from)), last ? id : ids_above[name]);
    if (!next.valid()) {
      missing = end;
      return next;
    }
    fd = std::move(next);
    if (last) return fd;
    at = fd.get();
    from = end + 1;
  }
}

}  // namespace pathmole

#include "search/parallel.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PATHMOLE_HAS_TSAN 1
#endif
#endif
#ifndef PATHMOLE_HAS_TSAN
#define PATHMOLE_HAS_TSAN 0
#endif

namespace pathmole {

namespace {

// Listings one thread keeps open at most: deeper levels are parked and reopened through "..",
// so more would only cost descriptors.
constexpr std::size_t kMaxListingsPerThread = 64;

// Requests for help (see TaskSink::wants_work) that a walk below a link makes before it hands
// anything over: most are small (a package, a profile), and there a hand-over, which wakes a
// sleeping thread, costs more than the folder. A start folder of 400 links to 40 folders each
// took 2 times the one-thread time at 32, and the same at 128. The start's walk asks from its
// first subdirectory on: its threads start then.
constexpr std::size_t kRequestsBeforeLinkHandOff = 128;

// Waves of link walks done at once at most (a link met below a link is walked in the wave after
// the walk that met it), and how many times the first wave's walks there may be in all. /sys,
// a web of links 9 waves deep, did 4,784 walks for its 1,616 links at 8 and 4 before they were
// undone; at 3 and 2 the walks undone cost it about 20 ms of its 100 (both noisy at a load of 25).
constexpr std::size_t kLinkWalkWaves = 3;
constexpr std::size_t kLinkWalksAtOnceGrowth = 2;

// Links below links met per link walk begun at once past which the tree is taken for a web of
// links, once that many walks have begun: the waves above give the walks up where more than the
// first wave's count of them wait (the first wave's links, each with its share of those walked at
// once), that is at about 2 each. Counted as the walks meet them, the web is known after a dozen
// of its hundreds of walks instead of at their end: a web of 300 packages, each with 3 links to
// others, took 1.6 times the one-thread time on 15 threads, a third of it in walks thrown away.
// After 8 walks begun instead of 16 ended, its walks were given up 2.3 ms after the start
// instead of 3.4 (medians of 31, load 20).
constexpr std::size_t kLinksBelowLinksInWeb = 2;
constexpr std::size_t kLinkWalksBeforeWebCheck = 8;

// Threads, the caller's included, that a search whose first work is walks below links starts
// until that many of them have ended without a web of links: in a web the links are then walked
// on the caller's thread alone, and threads started for it cost that walk more than their start.
// On a busy machine (load 25-40) the walk in turn of a web of 300 packages took its 60 ms of
// processor time in 95-112 ms after 14 threads had started, where the one-thread walk took 59-78
// ms: the scheduler shares the process's part of the machine among its threads by how much they
// ran of late. With 2 threads until then, that web took 76-80 ms on 15 threads against 81 ms on
// one and 125 ms before (bench/link-fan, medians of 31 alternated, load 40); the start folder of
// 400 links to packages of 40 folders 71 ms against 70, the nested one 94 ms against 93.
constexpr std::size_t kThreadsWhileWebIsJudged = 2;

// Threads a search walks on at most while its listing reads wait (see ThreadCount): cold, the
// bare walk of the bench tree took 1.3 s on 64 threads against 1.8 s on 15 (a virtio disk; 1.1 s
// against 1.9 s on an image through a loop device), and on 128 little less.
constexpr std::size_t kMostThreadsWhileWaiting = 64;

// Listings that each thread beyond one per core keeps open: the extra threads are for waiting
// reads, not deep trees. Each of the others keeps up to this many of its own, and takes more from
// the budget they all share (ListingBudget) while its walk is deeper.
constexpr std::size_t kListingsPerExtraThread = 3;
constexpr std::size_t kOwnListingsPerThread = 16;

// Descriptors a thread holds beside its listings: 2 in passing (a folder opened before the
// listing above it is parked, one received in a task) and, in its table of its own, copies of
// the start directory, the socket pair and the standard streams.
constexpr std::size_t kDescriptorsBesideListings = 8;

// How long an idle thread looks for a task before it sleeps.
constexpr std::chrono::microseconds kSpinTime{50};

// A moment's wait in a spin loop, which leaves the core to its other hardware thread and does not
// give the processor away, as sched_yield would, for as long as another process wants it.
void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// What every walk of one search shares.
struct Search {
  std::string_view fragment;
  std::stop_token stop;
  std::size_t threads = 1;              // one per core, or as the caller said
  std::size_t per_thread = 3;           // listings each of those threads keeps of its own
  ThreadCount* thread_count = nullptr;  // the threads it walks on now, up to its most
  // What the threads take from beyond their own listings, and the threads beyond `threads`
  // their descriptors; null when there is nothing to share.
  ListingBudget* listings = nullptr;
  int start_fd = -1;  // the start directory, from which links are reopened
  // The ends of a socket pair that hands directories' descriptors from one thread's descriptor
  // table to another's; -1 when there is none.
  int send_fd = -1;
  int receive_fd = -1;
  std::unique_ptr<Claims> claims = std::make_unique<Claims>();
  Walker* walker = nullptr;  // the caller's
  // The caller's for walks while no other thread walks, allowed the listings the others then
  // leave unused.
  Walker* lone_walker = nullptr;
  // Set where the link walks done at once were given up as a web of links, whose walks ahead of
  // their turn took one another's claims over: each link is then walked in turn on the caller's
  // thread alone, as the one-thread walk does (see stitch), not on every thread, which there
  // gains nothing as each walk is small and costs the walks ahead of their turn undone again.
  bool links_in_turn_alone = false;
  class Pool* pool = nullptr;
  // Whether every check of the link walks' order is taken to fail (see WalkTrial).
  bool distrust_link_order = false;
  std::size_t replace_descriptor_after = 0;          // see WalkTrial
  bool hand_over_without_descriptors = false;        // see WalkTrial
  std::atomic<std::size_t>* names_opened = nullptr;  // see WalkTrial
  DirId start_id;                                    // the identity of the start directory
  bool make_strings = false;  // whether the walkers make strings (see Walker::make_strings)
};

// The region below the link that hook describes, reopened from the start directory along the
// link's path, or where a folder on it was renamed since, along the folders' identities (see
// reopen_below, and there `missing`); its descriptor is invalid if that fails.
Region hook_region(const Search& search, const LinkHook& hook, std::size_t& missing) {
  Region region;
  const std::string_view rel = std::string_view(hook.path).substr(hook.rel_start);
  count_names_of(search.names_opened, rel);
  const std::vector<DirId>& above = *hook.above;
  region.fd = reopen_below(search.start_fd, rel,
                           std::span(above).subspan(std::min<std::size_t>(above.size(), 1)),
                           hook.target, missing);
  region.id = hook.target;
  region.path = hook.path;
  region.name_start = hook.path.rfind('/') + 1;
  region.rel_start = hook.rel_start;
  region.path_is_utf8 = hook.path_is_utf8;
  region.linked = true;
  region.above = *hook.above;
  return region;
}

// Opens and claims the directory below the link hook for a walk into the piece walked, as the
// one-thread walk would where the link was listed: its region, or one without a descriptor where
// that walk would not go below the link.
Region claim_below_link(const Search& search, const LinkHook& hook, Segment& walked) {
  const std::vector<DirId>& above = *hook.above;
  if (std::find(above.begin(), above.end(), hook.target) != above.end()) return {};
  const Place place{&walked, 0};
  if (search.claims->walked_before(hook.target, place)) return {};
  std::size_t missing = 0;
  Region region = hook_region(search, hook, missing);
  if (!region.fd.valid()) {
    const int error = errno;
    // As the one-thread walk, which would open it where the link is listed, the walk ends with a
    // clear error rather than leave it out for want of a descriptor.
    if (error == EMFILE || error == ENFILE) fail_to_reopen(error, hook.path);
    // A changed tree explains most failures, but not a start directory whose descriptor is no
    // longer its own.
    struct stat st {};
    if ((error == EBADF || error == ENOTDIR) &&
        (::fstat(search.start_fd, &st) != 0 || DirId{st.st_dev, st.st_ino} != search.start_id)) {
      throw std::system_error(EBADF, std::generic_category(),
                              "a descriptor of the search was closed by other code of the process "
                              "while it walked " +
                                  hook.path);
    }
    // A folder above the link is in its parent under no name: moved elsewhere, which the
    // one-thread walk, holding it open, would not have noticed, or removed, which the walk cannot
    // tell apart. The walk below the link is not left out without a word.
    if (hook.rel_start + missing < hook.path.size()) {
      fail_to_reopen(error, std::string_view(hook.path).substr(0, hook.rel_start + missing));
    }
    // The link itself no longer leads to the folder (removed, or changed to lead elsewhere or
    // nowhere): left out, as by a walk that met the link now.
    return {};
  }
  if (search.claims->claim(hook.target, place) == nullptr) region.fd.reset();
  return region;
}

// Gives the calling thread a descriptor table of its own, holding only the standard streams and
// the search's start directory and socket pair: opening and closing a directory there takes no
// lock that the other threads wait for, which at many threads costs more than reading the
// listings. Without it the threads share the process's table, which gives the same results.
// ThreadSanitizer keeps one table for the process, so that under it the table stays shared.
void use_own_descriptor_table(const Search& search) {
#if !defined(__SANITIZE_THREAD__) && !PATHMOLE_HAS_TSAN
  // A system without close_range would leave the copies of all the process's descriptors open.
  if (::close_range(~0U, ~0U, 0) != 0 || ::unshare(CLONE_FILES) != 0) return;
  int keep[] = {search.start_fd, search.send_fd, search.receive_fd};
  std::sort(std::begin(keep), std::end(keep));
  int from = 3;  // the first descriptor not yet kept or closed
  for (const int fd : keep) {
    if (fd < from) continue;
    if (fd > from) ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(fd) - 1, 0);
    from = fd + 1;
  }
  ::close_range(static_cast<unsigned>(from), ~0U, 0);
#else
  static_cast<void>(search);
#endif
}

// One message of a single byte that may carry one descriptor, set up for sendmsg or recvmsg.
struct DescriptorMessage {
  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
};

// Sends a copy of fd over the socket `to`, without waiting; false if it did not go.
bool send_descriptor(int to, int fd) {
  DescriptorMessage out;
  cmsghdr* header = CMSG_FIRSTHDR(&out.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  for (;;) {
    const ssize_t sent = ::sendmsg(to, &out.message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == 1) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

// The descriptor that the next message on the socket `from` carries, in this thread's table;
// none if the table had no room for it (the system then closes it).
Fd receive_descriptor(int from) {
  DescriptorMessage in;
  for (;;) {
    const ssize_t got = ::recvmsg(from, &in.message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return Fd();
    break;
  }
  const cmsghdr* header = CMSG_FIRSTHDR(&in.message);
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int))) {
    return Fd();
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return Fd(fd);
}

// The threads of one search and the queue of tasks they take from. The other threads start when
// the caller's thread first has work it could give them, and then serve every walk
// of the search, the start's and each link's, until the search ends: a link-heavy tree has
// thousands of walks, each a moment's work. Only the caller's thread begins the start's walk and
// a link's walk done in turn (their regions' descriptors are the caller's table's); any thread
// takes what is handed over, with its descriptor, and the link walks done at once, whose folders
// it opens itself.
class Pool final : public TaskSink {
 public:
  explicit Pool(Search& search) : search_(search) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Ends and joins the threads; each first finishes the task it walks.
  ~Pool() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
      closing_now_.store(true, std::memory_order_relaxed);
    }
    wake_.notify_all();
    rest_.notify_all();
    // The first thread may still be starting the others: each is taken out under the lock and
    // joined outside it.
    for (std::size_t i = 0;; ++i) {
      std::thread thread;
      {
        const std::lock_guard grow(grow_mutex_);
        if (i >= threads_.size()) break;
        thread = std::move(threads_[i]);
      }
      thread.join();
    }
  }

  bool wants_work(bool below_link) override {
    // A walk not below a link has folders to give: whatever the links are, they are not all.
    if (!below_link) release_threads();
    if (started_ && search_.thread_count->adapts() &&
        active_.load(std::memory_order_relaxed) != search_.thread_count->wanted()) {
      follow_thread_count();
    }
    const std::size_t threshold = requests_before_hand_off_;
    if (walk_requests_.load(std::memory_order_relaxed) < threshold &&
        walk_requests_.fetch_add(1, std::memory_order_relaxed) + 1 < threshold) {
      // The small tree below a link is done before a hand-over would have paid for itself.
      return false;
    }
    if (!started_) {
      // Until now only the caller's thread walked, and alone called this. The others start
      // when there is first work to give them; they take it from the next request on.
      started_ = true;
      start_threads();
      return false;
    }
    return takers() > 0;
  }

  bool takes_link_below_link() override {
    count_link_below_link();
    if (link_walks_given_up_.load(std::memory_order_relaxed)) return false;
    // About as many as the walks below links met where none was followed (threads asking at
    // once may pass it by a few): in a web of links the walks ahead of their turn take one
    // another's claims over (see walk_links_at_once).
    if (2 * links_below_links_.load(std::memory_order_relaxed) >=
        links_at_once_.load(std::memory_order_relaxed)) {
      return false;
    }
    links_below_links_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  const std::atomic<bool>& link_walks_given_up() const override { return link_walks_given_up_; }

  // Starts the threads held back while the web of links was judged (see held_), where it is none.
  void release_threads() {
    if (!held_.load(std::memory_order_relaxed) || !held_.exchange(false)) return;
    const std::lock_guard grow(grow_mutex_);
    add_threads(active_.load(std::memory_order_relaxed));
  }

  // Ends the watch for a web of links (see takes_link_below_link): the walks below links after
  // the waves are kept, whatever links they meet. Called while no walk runs.
  void end_web_check() { web_check_.store(false, std::memory_order_relaxed); }

  std::size_t takers() override {
    const std::size_t idle = idle_.load(std::memory_order_relaxed);
    const std::size_t queued = queued_.load(std::memory_order_relaxed);
    return idle > queued ? idle - queued : 0;
  }

  void push(Task task) override {
    // Only the caller's thread walks before the others start: a link's walk given it is work.
    if (!started_) {
      started_ = true;
      held_.store(task.link != nullptr, std::memory_order_relaxed);
      start_threads();
    } else if (task.link == nullptr) {
      release_threads();
    }
    if (task.link != nullptr) links_at_once_.fetch_add(1, std::memory_order_relaxed);
    bool helper_asleep = false;
    {
      const std::lock_guard lock(mutex_);
      // The descriptor goes into the socket in the order of the queue, so that whoever takes the
      // task takes its descriptor; one that did not go is reopened along its path.
      if (task.region.fd.valid()) {
        task.fd_in_transit = search_.send_fd >= 0 && !search_.hand_over_without_descriptors &&
                             send_descriptor(search_.send_fd, task.region.fd.get());
        task.region.fd.reset();
      }
      queue_.push_back(std::move(task));
      queued_.store(queue_.size(), std::memory_order_relaxed);
      helper_asleep = helpers_asleep_ > 0;
    }
    // The caller's thread is woken only when no other is there to take the task.
    if (helper_asleep) {
      wake_.notify_one();
    } else {
      walk_wake_.notify_one();
    }
  }

  // Walks region into out on the caller's thread with walker, the caller's, and with it every
  // task handed over meanwhile, on any thread; returns once all are done. Throws what the first
  // thread that failed threw; the walk is then over for every thread.
  // Hand-overs begin after requests_before_hand_off requests for help.
  void walk(Walker& walker, Region region, Segment& out, std::size_t requests_before_hand_off) {
    std::unique_lock lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    ++busy_;
    round_over_.store(false, std::memory_order_relaxed);
    walk_requests_.store(0, std::memory_order_relaxed);
    requests_before_hand_off_ = requests_before_hand_off;
    lock.unlock();
    walk_task(walker, Task{std::move(region), &out});
    lock.lock();
    finish_task();
    help_until_done(walker, lock);
  }

  // Runs job(0) to job(parts - 1) on every thread, the caller's included, and returns once all
  // have run; job must not throw.
  void run_parts(Walker& walker, std::size_t parts, const std::function<void(std::size_t)>& job) {
    std::unique_lock lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    std::size_t queued = 0;
    try {
      for (; queued + 1 < parts; ++queued) {
        Task task;
        task.job = &job;
        task.part = queued + 1;
        queue_.push_back(std::move(task));
      }
    } catch (const std::bad_alloc&) {
      // No memory for the queue: this thread runs every part itself.
      queue_.resize(queue_.size() - queued);
      lock.unlock();
      for (std::size_t part = 0; part < parts; ++part) job(part);
      return;
    }
    queued_.store(queue_.size(), std::memory_order_relaxed);
    ++busy_;
    round_over_.store(false, std::memory_order_relaxed);
    if (helpers_asleep_ > 0) wake_.notify_all();
    lock.unlock();
    job(0);
    lock.lock();
    finish_task();
    help_until_done(walker, lock);
  }

  // Walks tasks (each the walk below a link, see Task::link) on every thread, the caller's with
  // walker, and every task handed over meanwhile; returns once all are done. Throws as walk.
  void walk_all(Walker& walker, std::vector<Task> tasks) {
    std::unique_lock lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    for (Task& task : tasks) queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    round_over_.store(queue_.empty(), std::memory_order_relaxed);
    walk_requests_.store(0, std::memory_order_relaxed);
    requests_before_hand_off_ = kRequestsBeforeLinkHandOff;
    if (helpers_asleep_ > 0) wake_.notify_all();
    help_until_done(walker, lock);
  }

 private:
  // Starts the other threads, as many as the thread count wants now and the system gives: the
  // first one here, and it the rest (see serve), so that the caller's thread goes on with its walk
  // at once. Starting 14 took it 0.6 to 0.9 ms, about the time a web of links' start folder of 150
  // links takes to walk.
  void start_threads() {
    const std::lock_guard grow(grow_mutex_);
    // Before any thread can give its text back: a thread that grows the team later never
    // reallocates this under the threads that push into it.
    kept_texts_.reserve(kMostThreadsWhileWaiting);
    active_.store(search_.thread_count->wanted(), std::memory_order_relaxed);
    add_threads(std::min<std::size_t>(active_.load(std::memory_order_relaxed), 2));
  }

  // Starts threads, grow_mutex_ held, until there are `count` with the caller's. Those beyond
  // one per core start only with descriptors from the shared budget, which the others may be
  // using deep in their walks: fewer start then, and more at a later rise of the count.
  void add_threads(std::size_t count) {
    constexpr std::size_t kPerExtraThread = kListingsPerExtraThread + kDescriptorsBesideListings;
    try {
      threads_.reserve(count - 1);
      while (threads_.size() + 1 < count && !closing_now_.load(std::memory_order_relaxed)) {
        const std::size_t index = threads_.size() + 1;
        const bool extra = index >= search_.threads;
        if (extra && (search_.listings == nullptr || !search_.listings->take(kPerExtraThread))) {
          return;
        }
        try {
          threads_.emplace_back([this, index] { serve(index); });
        } catch (...) {
          if (extra) search_.listings->give_back(kPerExtraThread);
          throw;
        }
      }
    } catch (...) {
      // No more threads (std::system_error at the process's limit, std::bad_alloc): the ones
      // there are, down to the caller's alone, do the work, with the same result.
    }
  }

  // Starts or wakes threads up to the count that the listing reads ask for now, or lets those
  // past it rest once they are idle. One thread at a time does it; the others walk on.
  void follow_thread_count() {
    const std::unique_lock grow(grow_mutex_, std::try_to_lock);
    if (!grow.owns_lock()) return;
    const std::size_t wanted = search_.thread_count->wanted();
    add_threads(wanted);
    {
      const std::lock_guard lock(mutex_);
      active_.store(wanted, std::memory_order_relaxed);
    }
    rest_.notify_all();
  }

  // The body of each thread but the caller's, the index-th: takes tasks until the search ends.
  void serve(std::size_t index) noexcept {
    try {
      if (index == 1) {
        // The caller's thread started this one only (see start_threads).
        const std::lock_guard grow(grow_mutex_);
        const std::size_t wanted = active_.load(std::memory_order_relaxed);
        add_threads(held_.load(std::memory_order_relaxed)
                        ? std::min<std::size_t>(wanted, kThreadsWhileWebIsJudged)
                        : wanted);
      }
      use_own_descriptor_table(search_);
      const bool extra = index >= search_.threads;
      Walker walker(search_.fragment, extra ? kListingsPerExtraThread : search_.per_thread,
                    search_.start_fd, search_.stop, search_.thread_count,
                    extra ? nullptr : search_.listings);
      walker.replace_descriptor_after(search_.replace_descriptor_after);
      walker.count_names_opened(search_.names_opened);
      if (search_.make_strings) walker.make_strings();
      std::unique_lock lock(mutex_);
      for (;;) {
        // Past the thread count it rests, counted neither idle nor busy, until the count comes
        // back up to it. A task it leaves queued may be one it was woken for, in the place of
        // another thread: every other that waits looks again.
        if (index >= active_.load(std::memory_order_relaxed) && !queue_.empty()) {
          wake_.notify_all();
          walk_wake_.notify_all();
        }
        rest_.wait(lock,
                   [&] { return closing_ || index < active_.load(std::memory_order_relaxed); });
        wait_for_task(lock, false);
        if (closing_) {
          // Given back once every thread has ended: unmapping memory while the others run would
          // interrupt each of them to forget it (a tenth of an every-file search of deep chains).
          kept_texts_.push_back(walker.take_text());
          return;
        }
        take_and_walk(walker, lock);
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }

  // Takes tasks on the caller's thread until every task of its walk is done.
  void help_until_done(Walker& walker, std::unique_lock<std::mutex>& lock) {
    for (;;) {
      wait_for_task(lock, true);
      if (failure_) std::rethrow_exception(failure_);
      if (queue_.empty()) return;
      take_and_walk(walker, lock);
    }
  }

  // Waits, holding lock, until there is a task to take or (for the caller, in_walk) the walk is
  // over, or until the search fails or ends.
  void wait_for_task(std::unique_lock<std::mutex>& lock, bool in_walk) {
    const auto done = [this, in_walk] {
      if (in_walk) return failure_ || !queue_.empty() || busy_ == 0;
      return closing_ || (!failure_ && !queue_.empty());
    };
    if (done()) return;
    idle_.fetch_add(1, std::memory_order_relaxed);
    // Tasks come in bursts, each a moment's work: waiting for one without sleeping saves the
    // wake-up, which takes longer than many a task.
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (int spin = 1;
         queued_.load(std::memory_order_relaxed) == 0 &&
         !(in_walk && round_over_.load(std::memory_order_relaxed)) &&
         !failed_.load(std::memory_order_relaxed) && !closing_now_.load(std::memory_order_relaxed);
         ++spin) {
      relax();
      if (spin % 64 == 0 && std::chrono::steady_clock::now() > until) break;
    }
    lock.lock();
    if (in_walk) {
      walk_wake_.wait(lock, done);
    } else {
      ++helpers_asleep_;
      wake_.wait(lock, done);
      --helpers_asleep_;
    }
    idle_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Takes the first task, which must be there, and walks it; lock is held before and after.
  void take_and_walk(Walker& walker, std::unique_lock<std::mutex>& lock) {
    Task task = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    if (task.fd_in_transit) task.region.fd = receive_descriptor(search_.receive_fd);
    ++busy_;
    lock.unlock();
    walk_task(walker, std::move(task));
    lock.lock();
    finish_task();
  }

  void walk_task(Walker& walker, Task task) noexcept {
    if (task.job != nullptr) {
      (*task.job)(task.part);
      return;
    }
    try {
      if (task.link != nullptr) {
        if (link_walks_given_up_.load(std::memory_order_relaxed)) return;
        task.region = claim_below_link(search_, *task.link, *task.out);
        if (!task.region.fd.valid()) return;
        // Before any link it meets is counted, so that a thread that counts one counts its walk.
        link_walks_begun_.fetch_add(1, std::memory_order_relaxed);
      }
      walker.walk(std::move(task.region), *task.out, this, *search_.claims);
      if (task.link != nullptr && held_.load(std::memory_order_relaxed) &&
          link_walks_ended_.fetch_add(1, std::memory_order_relaxed) + 1 >=
              kLinkWalksBeforeWebCheck &&
          !link_walks_given_up_.load(std::memory_order_relaxed)) {
        release_threads();
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }

  // Counts a link met below a link (in a link's own walk, or a part of one handed over) and gives
  // the walks below links done at once up where that makes a web of links: more than
  // kLinksBelowLinksInWeb links for each such walk begun. The waves would give them up (see
  // walk_links_at_once), and each walk done until then is thrown away. A walk counts as begun
  // before it meets a link, so that however many threads walk at once, a tree of packages with
  // one link each below them (or a chain of links) is no web.
  void count_link_below_link() {
    const std::size_t met = links_below_met_.fetch_add(1, std::memory_order_acq_rel) + 1;
    const std::size_t begun = link_walks_begun_.load(std::memory_order_relaxed);
    if (begun >= kLinkWalksBeforeWebCheck && met > kLinksBelowLinksInWeb * begun &&
        web_check_.load(std::memory_order_relaxed)) {
      link_walks_given_up_.store(true, std::memory_order_relaxed);
    }
  }

  // Counts a task as done, lock held; the last one of a walk wakes its caller.
  void finish_task() {
    if (--busy_ == 0 && queue_.empty()) {
      round_over_.store(true, std::memory_order_relaxed);
      walk_wake_.notify_one();
    }
  }

  // Ends the search's walk for every thread: none takes another task, and the caller rethrows
  // failure, the first one.
  void fail(std::exception_ptr failure) noexcept {
    {
      const std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::move(failure);
      failed_.store(true, std::memory_order_relaxed);
    }
    walk_wake_.notify_all();
  }

  Search& search_;
  std::vector<std::thread> threads_;    // all but the caller's
  std::vector<TextBlocks> kept_texts_;  // the ended threads' (see serve), under mutex_
  std::mutex mutex_;
  std::condition_variable wake_;       // the other threads wait here for a task
  std::condition_variable walk_wake_;  // the caller's, for a task or the end of its walk
  std::condition_variable rest_;       // threads past the thread count wait here
  // Held to start threads, and to change the count of those that take tasks (active_).
  std::mutex grow_mutex_;
  // Threads that take tasks, the caller's included: those with a lower index. A thread past it
  // that is idle already takes one more task before it rests. Read at every offer of work, so on
  // a cache line apart from what the threads write as they wait and wake.
  alignas(64) std::atomic<std::size_t> active_{1};
  alignas(64) std::size_t helpers_asleep_ = 0;  // threads waiting on wake_
  std::deque<Task> queue_;
  std::size_t busy_ = 0;  // threads walking a task
  std::exception_ptr failure_;
  bool closing_ = false;
  // Copies of state held under mutex_, read without it while spinning.
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> idle_{0};  // threads waiting for a task
  std::atomic<bool> round_over_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> closing_now_{false};
  // Walks below links given as they were met, and of those the ones below links.
  std::atomic<std::size_t> links_at_once_{0};
  std::atomic<std::size_t> links_below_links_{0};
  // Links met below links in the walks below links, links' own walks taken from the queue and
  // begun, and whether the walks below links done at once are given up (see
  // count_link_below_link).
  std::atomic<std::size_t> links_below_met_{0};
  std::atomic<std::size_t> link_walks_begun_{0};
  std::atomic<std::size_t> link_walks_ended_{0};
  // Set while the search's first work was walks below links and no web of links was ruled out:
  // only kThreadsWhileWebIsJudged threads are started until then, and no more where it is a web.
  std::atomic<bool> held_{false};
  std::atomic<bool> link_walks_given_up_{false};
  std::atomic<bool> web_check_{true};
  // Requests for help in the walk at hand; until there are enough, only the caller's thread walks.
  std::atomic<std::size_t> walk_requests_{0};
  // Set by the caller's thread only while no other walks.
  std::size_t requests_before_hand_off_ = 0;
  bool started_ = false;  // set once, by the caller's thread, before the others start
};

// Walks below the link that the piece `holder` holds, as the one-thread walk would where the
// link was listed, into a piece inserted into `holder`: on every thread, or with parallel false on
// this one, which meets every claim in depth-first order.
void walk_hook(Search& search, Segment& holder, bool parallel) {
  auto walked = std::make_unique<Segment>(&holder, holder.inserts.size() + 1);
  Region region = claim_below_link(search, *holder.hook, *walked);
  if (!region.fd.valid()) return;
  Segment& out = *walked;
  holder.inserts.push_back(Insert{0, std::move(walked)});
  if (parallel) {
    search.pool->walk(*search.walker, std::move(region), out, kRequestsBeforeLinkHandOff);
    search.claims->settle();
  } else {
    search.lone_walker->walk(std::move(region), out, nullptr, *search.claims);
    search.claims->settle();
  }
}

// Adds to hooks the pieces below segment (itself included) that are link hooks still to walk,
// in depth-first order, leaving out what was given up.
void collect_hooks(Segment& segment, std::vector<Segment*>& hooks) {
  for (std::vector<Segment*> pending{&segment}; !pending.empty();) {
    Segment* piece = pending.back();
    pending.pop_back();
    if (piece->dropped) continue;
    if (piece->hook) {
      hooks.push_back(piece);
      continue;
    }
    for (auto insert = piece->inserts.rbegin(); insert != piece->inserts.rend(); ++insert) {
      pending.push_back(insert->segment.get());
    }
  }
}

// Walks below every link of the pieces under top at once, each a task of the pool claiming at
// its own place, in waves: the links met below links after the walks they were met in. The
// first wave, the start's own links, was walked during the start's walk, and so were as many of
// the links below those as the pool let go at once (see Walker::add_hook and
// Pool::takes_link_below_link); a wave whose links were all walked so costs nothing. True if the
// claims' check then holds, which makes the result the one-thread result; false, with all those
// walks undone (what they wrote and claimed), if it does not or there is nothing to gain,
// leaving each link to be walked where stitching meets it. A start folder of links, each to a
// small tree, is then walked on every thread: link walks one after another left the threads idle.
bool walk_links_at_once(Search& search, Segment& top) {
  std::vector<Segment*> wave;
  collect_hooks(top, wave);
  if (wave.empty()) return false;
  const std::size_t first_wave = wave.size();
  const auto given_up = [&search] {
    return search.pool->link_walks_given_up().load(std::memory_order_relaxed);
  };
  if (given_up()) {
    // Known for a web during the start's walk, whose link walks ended early.
    search.pool->end_web_check();
    search.links_in_turn_alone = true;
    for (Segment* holder : wave) holder->inserts.clear();
    search.claims = std::make_unique<Claims>();
    return false;
  }
  // In a web of links the walks ahead of their turn take one another's claims over, wave after
  // wave, where walking them in turn finds most folders walked already: past this many walks in
  // waves the guess is given up.
  const std::size_t most_walks = (kLinkWalksAtOnceGrowth - 1) * first_wave;
  std::vector<Segment*> holders;  // the pieces of every wave's links
  std::size_t waves = 0;
  std::size_t walks = 0;
  while (!wave.empty()) {
    const std::size_t to_walk = static_cast<std::size_t>(std::count_if(
        wave.begin(), wave.end(), [](const Segment* holder) { return holder->inserts.empty(); }));
    if (to_walk > 0 && ++waves > kLinkWalkWaves) break;
    if (to_walk > 0 && walks + to_walk > most_walks) {
      search.links_in_turn_alone = true;
      break;
    }
    walks += to_walk;
    std::vector<Task> tasks;
    std::vector<Segment*> walked;
    tasks.reserve(to_walk);
    walked.reserve(wave.size());
    for (Segment* holder : wave) {
      holders.push_back(holder);
      if (!holder->inserts.empty()) {
        // Walked during the start's walk.
        walked.push_back(holder->inserts.front().segment.get());
        continue;
      }
      auto piece = std::make_unique<Segment>(holder, holder->inserts.size() + 1);
      Task task;
      task.link = holder->hook.get();
      task.out = piece.get();
      tasks.push_back(std::move(task));
      walked.push_back(piece.get());
      holder->inserts.push_back(Insert{0, std::move(piece)});
    }
    if (!tasks.empty()) search.pool->walk_all(*search.walker, std::move(tasks));
    if (given_up()) {
      // The walks of this wave ended early, known for a web's.
      search.links_in_turn_alone = true;
      break;
    }
    search.claims->settle();
    wave.clear();
    for (Segment* piece : walked) collect_hooks(*piece, wave);
  }
  search.pool->end_web_check();
  const bool in_order = !given_up() && search.claims->skips_hold();
  if (!in_order) search.links_in_turn_alone = true;
  if (in_order && wave.empty() && !search.distrust_link_order) {
    for (Segment* holder : holders) holder->hook.reset();
    return true;
  }
  // The later waves' pieces live inside the first wave's.
  for (std::size_t i = 0; i < std::min(first_wave, holders.size()); ++i) {
    holders[i]->inserts.clear();
  }
  search.claims = std::make_unique<Claims>();
  return false;
}

// A run of one piece's paths that come together in the result: bytes [from, to) of its text.
struct Run {
  Segment* segment = nullptr;
  std::size_t from = 0;
  std::size_t to = 0;
};

// Goes through the pieces under top in depth-first order: run(piece, from, to) for each run of a
// piece's paths, enter(inner, depth) before the pieces inside inner (depth: the pieces around
// it), and leave(piece, depth) once they are all done. False, where enter said no, for stopping.
template <typename OnRun, typename OnEnter, typename OnLeave>
bool visit_in_order(Segment& top, OnRun run, OnEnter enter, OnLeave leave) {
  struct Frame {
    Segment* segment;
    std::size_t next_path = 0;
    std::size_t next_insert = 0;
  };
  for (std::vector<Frame> stack{{&top}}; !stack.empty();) {
    Frame& frame = stack.back();
    Segment& segment = *frame.segment;
    if (frame.next_insert == segment.inserts.size()) {
      run(segment, frame.next_path, segment.paths_end());
      stack.pop_back();
      leave(segment, stack.size());
      continue;
    }
    Insert& insert = segment.inserts[frame.next_insert++];
    run(segment, frame.next_path, insert.before_path);
    frame.next_path = insert.before_path;
    Segment* inner = insert.segment.get();
    if (inner->dropped) continue;
    if (!enter(*inner, stack.size())) return false;
    stack.push_back(Frame{inner});
  }
  return true;
}

// The runs of every path under top in depth-first order, walking each link hook where it comes,
// so that link walks meet one another's claims in the order a single thread would.
std::vector<Run> stitch(Search& search, Segment& top) {
  std::vector<Run> runs;
  // The walk below a link met where no link was followed, and where its runs begin.
  std::size_t outer_hook = SIZE_MAX;
  std::size_t outer_hook_runs = 0;
  const auto add = [&runs](Segment& segment, std::size_t from, std::size_t to) {
    if (from != to) runs.push_back(Run{&segment, from, to});
  };
  const auto enter = [&](Segment& inner, std::size_t depth) {
    if (inner.hook) {
      if (outer_hook == SIZE_MAX) {
        outer_hook = depth;
        outer_hook_runs = runs.size();
      }
      walk_hook(search, inner, !search.links_in_turn_alone);
    }
    return true;
  };
  const auto leave = [&](Segment& segment, std::size_t depth) {
    if (depth != outer_hook) return;
    outer_hook = SIZE_MAX;
    // Whoever left a directory out relied on a walk at an earlier place; if that walk was
    // given up in the end, the one-thread walk below this link gives the exact result.
    if (!search.claims->skips_hold() || search.distrust_link_order) {
      runs.resize(outer_hook_runs);
      for (Insert& insert : segment.inserts) insert.segment->dropped = true;
      walk_hook(search, segment, false);
      // A walk on one thread writes into its one piece.
      for (Insert& insert : segment.inserts) {
        if (!insert.segment->dropped) add(*insert.segment, 0, insert.segment->paths_end());
      }
    }
    segment.hook.reset();
  };
  visit_in_order(top, add, enter, leave);
  return runs;
}

// The runs of every path under top in depth-first order, where no link's walk is left to do
// there; none otherwise (stitch then walks it).
std::optional<std::vector<Run>> walked_runs(Segment& top) {
  std::vector<Run> runs;
  const bool walked = visit_in_order(
      top,
      [&runs](Segment& segment, std::size_t from, std::size_t to) {
        if (from != to) runs.push_back(Run{&segment, from, to});
      },
      [](const Segment& inner, std::size_t) { return !inner.hook; },
      [](const Segment&, std::size_t) {});
  if (!walked) return std::nullopt;
  return runs;
}

// Calls kept(segment, from, to) for each stretch of runs' paths that was not given up (see
// Claims::drop), in order; each is not empty.
template <typename Kept>
void for_each_kept(const std::vector<Run>& runs, Kept kept) {
  for (const Run& run : runs) {
    auto& dropped = run.segment->dropped_paths;
    if (dropped.empty()) {
      if (run.from < run.to) kept(*run.segment, run.from, run.to);
      continue;
    }
    // Given-up stretches may overlap (a walk inside another that was given up too).
    if (!std::is_sorted(dropped.begin(), dropped.end())) std::sort(dropped.begin(), dropped.end());
    std::size_t at = run.from;
    for (const auto& [from, to] : dropped) {
      if (to <= at) continue;
      if (from >= run.to) break;
      if (from > at) kept(*run.segment, at, from);
      at = std::max(at, to);
    }
    if (at < run.to) kept(*run.segment, at, run.to);
  }
}

// The views of runs' text, without what was given up.
PackedPaths packed_paths(const std::vector<Run>& runs) {
  PackedPaths paths;
  paths.parts.reserve(runs.size());
  const auto add = [&paths](std::string_view text) {
    if (text.empty()) return;
    paths.parts.push_back(text);
    paths.size += text.size();
  };
  for_each_kept(runs, [&add](const Segment& segment, std::size_t from, std::size_t to) {
    segment.paths.views(from, to, add);
  });
  return paths;
}

// The strings of runs (see Segment::strings), without what was given up, moved into one list in
// order, a part on each of threads (their bytes_per_part counts strings).
std::vector<std::string> moved_strings(const std::vector<Run>& runs, const ResultThreads& threads) {
  std::vector<Run> kept;
  kept.reserve(runs.size());
  for_each_kept(runs, [&kept](Segment& segment, std::size_t from, std::size_t to) {
    kept.push_back(Run{&segment, from, to});
  });
  if (kept.size() == 1 && kept[0].from == 0 && kept[0].to == kept[0].segment->strings.size()) {
    return std::move(kept[0].segment->strings);
  }
  // Where each stretch's first string goes in the result.
  std::vector<std::size_t> firsts(kept.size() + 1, 0);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    firsts[i + 1] = firsts[i] + (kept[i].to - kept[i].from);
  }
  const std::size_t total = firsts.back();
  const std::size_t parts = threads.parts_for(total);
  const auto part_begin = [total, parts](std::size_t part) { return total * part / parts; };
  std::vector<std::string> results;
  results.reserve(total);
  if (parts > 1) {
    // The list's memory is taken on every thread, a part each: taken page by page as the list
    // was filled, on one thread, the 800,000 strings of 20 folders of 50,000 files took 20 ms of
    // the search's 125.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(results.data());
    threads.run(parts, [&](std::size_t part) {
      const std::uintptr_t from =
          (start + part_begin(part) * sizeof(std::string) + page - 1) / page * page;
      const std::uintptr_t to = (start + part_begin(part + 1) * sizeof(std::string)) / page * page;
      // A system from before Linux 5.14 knows no MADV_POPULATE_WRITE: the memory is then taken
      // as the list is filled.
      if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    });
  }
  results.resize(total);
  threads.run(parts, [&](std::size_t part) {
    const std::size_t begin = part_begin(part);
    const std::size_t end = part_begin(part + 1);
    // The stretch holding the part's first string: the last one that begins at or before it.
    const auto after = std::upper_bound(firsts.begin(), firsts.end(), begin);
    std::size_t i = static_cast<std::size_t>(after - firsts.begin()) - 1;
    for (std::size_t at = begin; at < end; ++i) {
      const std::size_t count = std::min(end, firsts[i + 1]) - at;
      const auto from = kept[i].segment->strings.begin() +
                        static_cast<std::ptrdiff_t>(kept[i].from + (at - firsts[i]));
      std::move(from, from + static_cast<std::ptrdiff_t>(count),
                results.begin() + static_cast<std::ptrdiff_t>(at));
      at += count;
    }
  });
  return results;
}

// Descriptors this search may use: the caller's limit, and at most half of what the process may
// open, which leaves the rest of the process its own.
std::size_t descriptor_budget(std::size_t max_open) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    max_open = std::min<std::size_t>(max_open, limit.rlim_cur / 2);
  }
  return std::max<std::size_t>(max_open, 4);
}

// The cores this thread may run on (a container or taskset may allow fewer than the machine has).
std::size_t usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&cores));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Strings that are worth a part of their own when a result of strings is moved into one list:
// a part is a round of the pool, which wakes sleeping threads.
constexpr std::size_t kStringsPerResultPart = std::size_t{1} << 15;

// walk_tree, its result handed to take, or where strings is set, made into strings as the walk
// reports them (see walk_tree_strings) and moved there.
void walk_tree_as(std::string_view fragment, Region start, const TakeResult* take,
                  std::vector<std::string>* strings, const WalkLimits& limits,
                  const WalkTrial& trial, const std::stop_token& stop) {
  const std::size_t budget = descriptor_budget(limits.max_open);
  std::size_t threads = limits.threads != 0 ? limits.threads : usable_cores();
  // Each thread needs at least 3 listings of its own and the descriptors beside them; the
  // caller's table holds the start directory, its copy, the socket pair and 2 in passing.
  constexpr std::size_t kLeastPerThread = 3 + kDescriptorsBesideListings;
  threads =
      std::clamp<std::size_t>(threads, 1, std::max<std::size_t>((budget - 6) / kLeastPerThread, 1));
  // A count the caller set is the count; at one per core more threads join while the listings'
  // reads wait, with descriptors from what the others leave unused.
  std::size_t most = threads;
  if (trial.most_threads != 0) {
    most = std::max(threads, trial.most_threads);
  } else if (limits.threads == 0) {
    most = std::max(threads, kMostThreadsWhileWaiting);
  }
  const std::size_t own_listings = std::clamp<std::size_t>(
      (budget - 6) / threads - kDescriptorsBesideListings, 3, kOwnListingsPerThread);
  const std::size_t kept = 6 + threads * (own_listings + kDescriptorsBesideListings);
  const std::size_t shared = budget > kept ? budget - kept : 0;
  most = std::min(most, threads + shared / (kListingsPerExtraThread + kDescriptorsBesideListings));
  ThreadCount thread_count(threads, most,
                           trial.alternate_thread_count ? ThreadCount::Moves::by_turns
                           : trial.steady_thread_count  ? ThreadCount::Moves::never
                                                        : ThreadCount::Moves::by_samples);
  ListingBudget listings(shared, kMaxListingsPerThread);
  Search search;
  search.fragment = fragment;
  search.stop = stop;
  search.threads = threads;
  search.thread_count = &thread_count;
  search.distrust_link_order = trial.distrust_link_order;
  search.replace_descriptor_after = trial.replace_descriptor_after;
  search.hand_over_without_descriptors = trial.hand_over_without_descriptors;
  search.names_opened = trial.names_opened;
  search.make_strings = strings != nullptr;
  ResultThreads result_threads;
  if (strings != nullptr) result_threads.bytes_per_part = kStringsPerResultPart;
  if (trial.bytes_per_result_part != 0) result_threads.bytes_per_part = trial.bytes_per_result_part;
  // Hands the runs on to take, or moves their strings into strings.
  const auto give = [&](const std::vector<Run>& runs) {
    if (strings != nullptr) {
      *strings = moved_strings(runs, result_threads);
    } else {
      (*take)(packed_paths(runs), result_threads);
    }
  };
  Segment top;
  // The walks below links and the regions handed between threads are reopened from the start
  // directory.
  Fd start_fd;
  if (most > 1) start_fd = Fd(::fcntl(start.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!start_fd.valid()) {
    Walker walker(fragment, std::min(budget - 2, kMaxListingsPerThread), -1, stop);
    walker.replace_descriptor_after(trial.replace_descriptor_after);
    walker.count_names_opened(trial.names_opened);
    if (search.make_strings) walker.make_strings();
    walker.walk(std::move(start), top, nullptr, *search.claims);
    result_threads.run = [](std::size_t parts, const std::function<void(std::size_t)>& job) {
      for (std::size_t part = 0; part < parts; ++part) job(part);
    };
    give({Run{&top, 0, top.paths_end()}});
    return;
  }
  search.per_thread = own_listings;
  search.listings = &listings;
  search.start_fd = start_fd.get();
  int sockets[2] = {-1, -1};
  static_cast<void>(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets));
  const Fd send_end(sockets[0]);
  const Fd receive_end(sockets[1]);
  search.send_fd = send_end.get();
  search.receive_fd = receive_end.get();
  search.start_id = start.id;
  Walker walker(fragment, search.per_thread, search.start_fd, stop, &thread_count, &listings);
  walker.replace_descriptor_after(trial.replace_descriptor_after);
  walker.count_names_opened(trial.names_opened);
  if (search.make_strings) walker.make_strings();
  search.walker = &walker;
  // Destroyed before the pieces its threads write into.
  Pool pool(search);
  search.pool = &pool;
  // Below the start no directory is walked below a link, so this walk claims nothing.
  pool.walk(walker, std::move(start), top, 0);
  if (!pool.link_walks_given_up().load(std::memory_order_relaxed)) pool.release_threads();
  Walker lone_walker(fragment,
                     std::clamp(budget - 6 * threads - 2, search.per_thread, kMaxListingsPerThread),
                     search.start_fd, stop);
  lone_walker.replace_descriptor_after(trial.replace_descriptor_after);
  lone_walker.count_names_opened(trial.names_opened);
  if (search.make_strings) lone_walker.make_strings();
  search.lone_walker = &lone_walker;
  walk_links_at_once(search, top);
  std::optional<std::vector<Run>> runs = walked_runs(top);
  if (!runs) runs = stitch(search, top);
  result_threads.count = threads;
  result_threads.run = [&pool, &walker](std::size_t parts,
                                        const std::function<void(std::size_t)>& job) {
    if (parts == 1) {
      job(0);
    } else {
      pool.run_parts(walker, parts, job);
    }
  };
  give(*runs);
}

}  // namespace

void walk_tree(std::string_view fragment, Region start, const TakeResult& take,
               const WalkLimits& limits, const WalkTrial& trial, const std::stop_token& stop) {
  walk_tree_as(fragment, std::move(start), &take, nullptr, limits, trial, stop);
}

std::vector<std::string> walk_tree_strings(std::string_view fragment, Region start,
                                           const WalkLimits& limits, const WalkTrial& trial,
                                           const std::stop_token& stop) {
  std::vector<std::string> strings;
  walk_tree_as(fragment, std::move(start), nullptr, &strings, limits, trial, stop);
  return strings;
}

}  // namespace pathmole

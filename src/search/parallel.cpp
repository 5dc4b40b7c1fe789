#include "search/parallel.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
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

// Subdirectories the caller's thread walks alone before it starts the others.
constexpr std::size_t kDirsBeforeThreads = 32;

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

// The tasks of one parallel walk and the threads' bookkeeping: a queue that idle threads wait on.
class Scheduler final : public TaskSink {
 public:
  // start_helpers starts the other threads; it is called once the tree proves big enough.
  Scheduler(Claims& claims, std::function<void()> start_helpers)
      : claims_(claims), start_helpers_(std::move(start_helpers)) {}

  bool wants_work() override {
    if (!started_.load(std::memory_order_relaxed)) {
      // Until then only the caller's thread walks, and alone calls this: a small tree is done
      // before threads would have started.
      if (++asked_ < kDirsBeforeThreads) return false;
      started_.store(true, std::memory_order_relaxed);
      start_helpers_();
    }
    return queued_.load(std::memory_order_relaxed) < idle_.load(std::memory_order_relaxed);
  }

  // Ends the walk for every thread: none takes another task, and the caller rethrows failure.
  void fail(std::exception_ptr failure) noexcept {
    {
      const std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::move(failure);
      failed_.store(true, std::memory_order_relaxed);
    }
    wake_.notify_all();
  }

  // Throws what the first thread that failed threw, if one did; every thread must have ended.
  void rethrow_failure() {
    if (failure_) std::rethrow_exception(failure_);
  }

  void push(Task task) override {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    wake_.notify_one();
  }

  // Walks tasks with walker until every task of the walk is done, or until a thread failed.
  // Throws nothing: what a walk throws is kept for the caller (see rethrow_failure).
  void run(Walker& walker) noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (failure_) return;
      if (queue_.empty() && busy_ > 0) {
        idle_.fetch_add(1, std::memory_order_relaxed);
        // Tasks come in bursts, each a moment's work: waiting for one without sleeping saves
        // the wake-up, which takes longer than many a task.
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpinTime;
        for (int spin = 1;
             queued_.load(std::memory_order_relaxed) == 0 &&
             !finished_.load(std::memory_order_relaxed) && !failed_.load(std::memory_order_relaxed);
             ++spin) {
          relax();
          if (spin % 64 == 0 && std::chrono::steady_clock::now() > until) break;
        }
        lock.lock();
        while (queue_.empty() && busy_ > 0 && !failure_) wake_.wait(lock);
        idle_.fetch_sub(1, std::memory_order_relaxed);
      }
      if (queue_.empty() || failure_) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      ++busy_;
      lock.unlock();
      try {
        walker.walk(std::move(task.region), *task.out, this, claims_);
      } catch (...) {
        fail(std::current_exception());
      }
      lock.lock();
      if (--busy_ == 0 && queue_.empty()) {
        finished_.store(true, std::memory_order_relaxed);
        wake_.notify_all();
      }
    }
  }

 private:
  Claims& claims_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::size_t busy_ = 0;  // threads walking a task
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> idle_{0};  // threads waiting for a task
  std::atomic<bool> finished_{false};
  std::exception_ptr failure_;  // what the first thread that failed threw
  std::atomic<bool> failed_{false};
  std::function<void()> start_helpers_;
  std::atomic<bool> started_{false};
  std::size_t asked_ = 0;
};

// What every walk of one search shares.
struct Search {
  std::string_view fragment;
  std::size_t threads = 1;
  std::size_t per_thread = 3;  // listings each thread may keep open
  int start_fd = -1;           // the start directory, from which links are reopened
  Claims claims;
  Walker* walker = nullptr;  // the caller's
};

// Gives the calling thread a descriptor table of its own, holding only the standard streams and
// keep: opening and closing a directory there takes no lock that the other threads wait for,
// which at many threads costs more than reading the listings. Without it the threads share the
// process's table, which gives the same results. ThreadSanitizer keeps one table for the process,
// so that under it the table stays shared.
void use_own_descriptor_table(int keep) {
#if !defined(__SANITIZE_THREAD__) && !PATHMOLE_HAS_TSAN
  // A system without close_range would leave the copies of all the process's descriptors open.
  if (::close_range(~0U, ~0U, 0) != 0 || ::unshare(CLONE_FILES) != 0) return;
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(std::max(3, keep + 1)), ~0U, 0);
#else
  static_cast<void>(keep);
#endif
}

// Walks region into out on the search's threads, then gives up what was walked ahead of its
// turn. Only the caller's thread walks region itself (the others start once it asks for help),
// so that its descriptor is one of the caller's table.
void walk_in_parallel(Search& search, Region region, Segment& out) {
  std::vector<std::thread> helpers;
  Scheduler scheduler(search.claims, [&] {
    try {
      helpers.reserve(search.threads - 1);
      for (std::size_t i = 1; i < search.threads; ++i) {
        helpers.emplace_back([&scheduler, &search] {
          try {
            use_own_descriptor_table(search.start_fd);
            Walker walker(search.fragment, search.per_thread, search.start_fd);
            scheduler.run(walker);
          } catch (...) {
            scheduler.fail(std::current_exception());
          }
        });
      }
    } catch (...) {
      // No more threads (std::system_error at the process's limit, std::bad_alloc): the ones
      // there are, down to the caller's alone, do the work, with the same result.
    }
  });
  scheduler.push(Task{std::move(region), &out});
  scheduler.run(*search.walker);
  for (std::thread& helper : helpers) helper.join();
  scheduler.rethrow_failure();
  search.claims.settle();
}

// The region below the link that hook describes, reopened from the start directory; its
// descriptor is invalid if that fails or reaches another directory.
Region hook_region(const Search& search, const LinkHook& hook) {
  Region region;
  region.fd = open_below_as(search.start_fd, std::string_view(hook.path).substr(hook.rel_start),
                            hook.target);
  region.id = hook.target;
  region.path = hook.path;
  region.name_start = hook.path.rfind('/') + 1;
  region.rel_start = hook.rel_start;
  region.path_is_utf8 = hook.path_is_utf8;
  region.linked = true;
  region.above = *hook.above;
  return region;
}

// Walks below the link that the piece `at` holds, as the one-thread walk would where the link
// was listed, into a piece inserted into `at`: on every thread, or with parallel false on this
// one, which meets every claim in depth-first order.
void walk_hook(Search& search, Segment& at, bool parallel) {
  const LinkHook& hook = *at.hook;
  const std::vector<DirId>& above = *hook.above;
  if (std::find(above.begin(), above.end(), hook.target) != above.end()) return;
  auto walked = std::make_unique<Segment>(&at, at.inserts.size() + 1);
  const Place place{walked.get(), 0};
  if (search.claims.walked_before(hook.target, place)) return;
  Region region = hook_region(search, hook);
  if (!region.fd.valid() || search.claims.claim(hook.target, place) == nullptr) return;
  Segment& out = *walked;
  at.inserts.push_back(Insert{0, std::move(walked)});
  if (parallel) {
    walk_in_parallel(search, std::move(region), out);
  } else {
    search.walker->walk(std::move(region), out, nullptr, search.claims);
    search.claims.settle();
  }
}

// Moves the pieces' paths into results in depth-first order, walking each link hook where it
// comes, so that link walks meet one another's claims in the order a single thread would.
void stitch(Search& search, Segment& top, std::vector<std::string>& results) {
  // Room for every path walked so far, so that the list is not copied as it grows.
  std::size_t walked = 0;
  for (std::vector<const Segment*> pending{&top}; !pending.empty();) {
    const Segment* segment = pending.back();
    pending.pop_back();
    walked += segment->paths.size();
    for (const Insert& insert : segment->inserts) pending.push_back(insert.segment.get());
  }
  results.reserve(results.size() + walked);
  struct Frame {
    Segment* segment;
    std::size_t next_path = 0;
    std::size_t next_insert = 0;
  };
  std::vector<Frame> stack{{&top}};
  // The walk below a link met where no link was followed, and where its paths begin.
  std::size_t outer_hook = SIZE_MAX;
  std::size_t outer_hook_results = 0;
  const auto take_paths = [&results](Segment& segment, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      // An empty path was given up with the walk that found it.
      if (!segment.paths[i].empty()) results.push_back(std::move(segment.paths[i]));
    }
  };
  while (!stack.empty()) {
    Frame& frame = stack.back();
    Segment& segment = *frame.segment;
    if (frame.next_insert == segment.inserts.size()) {
      take_paths(segment, frame.next_path, segment.paths.size());
      segment.paths = {};
      stack.pop_back();
      if (stack.size() != outer_hook) continue;
      outer_hook = SIZE_MAX;
      // Whoever left a directory out relied on a walk at an earlier place; if that walk was
      // given up in the end, the one-thread walk below this link gives the exact result.
      if (!search.claims.skips_hold()) {
        results.resize(outer_hook_results);
        for (Insert& insert : segment.inserts) insert.segment->dropped = true;
        walk_hook(search, segment, false);
        for (Insert& insert : segment.inserts) {
          if (!insert.segment->dropped) {
            take_paths(*insert.segment, 0, insert.segment->paths.size());
          }
        }
      }
      segment.hook.reset();
      continue;
    }
    Insert& insert = segment.inserts[frame.next_insert++];
    take_paths(segment, frame.next_path, insert.at);
    frame.next_path = insert.at;
    Segment* inner = insert.segment.get();
    if (inner->dropped) continue;
    if (inner->hook) {
      if (outer_hook == SIZE_MAX) {
        outer_hook = stack.size();
        outer_hook_results = results.size();
      }
      walk_hook(search, *inner, true);
    }
    stack.push_back(Frame{inner});
  }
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

}  // namespace

void walk_tree(std::string_view fragment, Region start, std::vector<std::string>& results,
               const WalkLimits& limits) {
  const std::size_t budget = descriptor_budget(limits.max_open);
  std::size_t threads = limits.threads != 0 ? limits.threads : usable_cores();
  // Each thread needs at least 3 listings of its own, 2 descriptors in passing and, in a table of
  // its own, the start directory and the standard streams.
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>((budget - 4) / 9, 1));
  Search search;
  search.fragment = fragment;
  search.threads = threads;
  Segment top;
  // The walks below links and the regions handed between threads are reopened from the start
  // directory.
  Fd start_fd;
  if (threads > 1) start_fd = Fd(::fcntl(start.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!start_fd.valid()) {
    Walker walker(fragment, std::min(budget - 2, kMaxListingsPerThread));
    walker.walk(std::move(start), top, nullptr, search.claims);
    std::move(top.paths.begin(), top.paths.end(), std::back_inserter(results));
    return;
  }
  search.per_thread = std::min((budget - 4) / threads - 6, kMaxListingsPerThread);
  search.start_fd = start_fd.get();
  Walker walker(fragment, search.per_thread, search.start_fd);
  search.walker = &walker;
  // Below the start no directory is walked below a link, so this walk claims nothing.
  walk_in_parallel(search, std::move(start), top);
  stitch(search, top, results);
}

}  // namespace pathmole

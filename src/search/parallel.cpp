#include "search/parallel.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace pathmole {

namespace {

// Listings one thread keeps open at most: deeper levels are parked and reopened through "..",
// so more would only cost descriptors.
constexpr std::size_t kMaxListingsPerThread = 64;

// Subdirectories the caller's thread walks alone before it starts the others.
constexpr std::size_t kDirsBeforeThreads = 32;

// How often an idle thread looks for a task before it sleeps.
constexpr int kSpins = 2000;

// The tasks of one search and the threads' bookkeeping: a queue that idle threads wait on.
class Scheduler final : public TaskSink {
 public:
  // start_helpers starts the other threads; it is called once the tree proves big enough.
  explicit Scheduler(std::function<void()> start_helpers)
      : start_helpers_(std::move(start_helpers)) {}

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

  void push(Task task) override {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    wake_.notify_one();
  }

  // Walks tasks with walker until every task of the search is done.
  void run(Walker& walker) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty() && busy_ > 0) {
        idle_.fetch_add(1, std::memory_order_relaxed);
        // Tasks come in bursts, each a moment's work: waiting for one without sleeping saves
        // the wake-up, which takes longer than many a task.
        lock.unlock();
        for (int spin = 0; spin < kSpins && queued_.load(std::memory_order_relaxed) == 0 &&
                           !finished_.load(std::memory_order_relaxed);
             ++spin) {
          std::this_thread::yield();
        }
        lock.lock();
        while (queue_.empty() && busy_ > 0) wake_.wait(lock);
        idle_.fetch_sub(1, std::memory_order_relaxed);
      }
      if (queue_.empty()) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      ++busy_;
      lock.unlock();
      walker.walk(std::move(task.region), task.out->paths, &task.out->inserts, this, nullptr);
      lock.lock();
      if (--busy_ == 0 && queue_.empty()) {
        finished_.store(true, std::memory_order_relaxed);
        wake_.notify_all();
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::size_t busy_ = 0;  // threads walking a task
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> idle_{0};  // threads waiting for a task
  std::atomic<bool> finished_{false};
  std::function<void()> start_helpers_;
  std::atomic<bool> started_{false};
  std::size_t asked_ = 0;
};

// Moves the pieces' paths into results in depth-first order, walking each link hook where it
// comes, so that the web rule sees link walks in the order a single thread meets them.
void stitch(Segment& top, int start_fd, Walker& walker, std::vector<std::string>& results) {
  LinkedVisits visited;
  struct Frame {
    Segment* segment;
    std::size_t next_path = 0;
    std::size_t next_insert = 0;
  };
  std::vector<Frame> stack{{&top}};
  const auto take_paths = [&results](Segment& segment, std::size_t from, std::size_t to) {
    std::move(segment.paths.begin() + static_cast<std::ptrdiff_t>(from),
              segment.paths.begin() + static_cast<std::ptrdiff_t>(to), std::back_inserter(results));
  };
  while (!stack.empty()) {
    Frame& frame = stack.back();
    Segment& segment = *frame.segment;
    if (frame.next_insert == segment.inserts.size()) {
      take_paths(segment, frame.next_path, segment.paths.size());
      segment.paths = {};
      stack.pop_back();
      continue;
    }
    Insert& insert = segment.inserts[frame.next_insert++];
    take_paths(segment, frame.next_path, insert.at);
    frame.next_path = insert.at;
    Segment* inner = insert.segment.get();
    if (inner->hook) {
      walker.walk_hook(start_fd, *inner->hook, results, visited);
      inner->hook.reset();
    } else {
      stack.push_back(Frame{inner});
    }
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
  // Each thread needs a few listings of its own, one queued task and two in passing.
  threads = std::clamp<std::size_t>(threads, 1, budget / 8 + 1);
  if (threads == 1) {
    LinkedVisits visited;
    Walker walker(fragment, std::min(budget - 2, kMaxListingsPerThread));
    walker.walk(std::move(start), results, nullptr, nullptr, &visited);
    return;
  }
  const std::size_t per_thread =
      std::min((budget - 1 - threads) / threads - 2, kMaxListingsPerThread);
  // The walks below links reopen their links from the start directory after the others end.
  Fd start_fd(::fcntl(start.fd.get(), F_DUPFD_CLOEXEC, 0));
  Segment top;
  std::vector<std::thread> helpers;
  Scheduler scheduler([&] {
    try {
      helpers.reserve(threads - 1);
      for (std::size_t i = 1; i < threads; ++i) {
        helpers.emplace_back([&scheduler, fragment, per_thread] {
          Walker walker(fragment, per_thread);
          scheduler.run(walker);
        });
      }
    } catch (const std::system_error&) {
      // The system gives no more threads: the ones there are do the work.
    }
  });
  scheduler.push(Task{std::move(start), &top});
  {
    Walker walker(fragment, per_thread);
    scheduler.run(walker);
  }
  for (std::thread& helper : helpers) helper.join();
  Walker walker(fragment, std::min(budget - 2, kMaxListingsPerThread));
  stitch(top, start_fd.get(), walker, results);
}

}  // namespace pathmole

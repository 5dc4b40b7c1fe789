// Stopping a search: on every thread count, a walk with no end ends once its stop is requested and
// gives nothing of what it found; a search run apart comes back at once from a folder the kernel
// never answers, and the next search works while that walk is still held up.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "search/apart.h"
#include "search/search.h"
#include "support/child.h"
#include "support/temp_tree.h"

extern char** environ;

namespace pathmole {
namespace {

using testing::make_mounts_private;
using testing::private_mounts_available;
using testing::run_in_child;
using testing::TempTree;
using Paths = std::vector<std::string>;

const unsigned kThreadCounts[] = {1, 2, 4, 15};

#ifdef PATHMOLE_GATE_FS
// Waits until condition holds; false if it does not within a minute, a deadline only to fail by.
bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The threads this process has now.
std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

// The state letter of a process or thread from its /proc stat file ('S' sleeping, 'D' waiting
// uninterruptibly, 'Z' a zombie), or '?' when it is gone.
char state_of(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string line;
  if (!std::getline(stat, line)) return '?';
  const std::size_t name_end = line.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= line.size() ? '?' : line[name_end + 2];
}

// Whether the process or thread whose /proc folder is `dir` waits inside a listing (getdents64).
bool waits_in_listing(const std::string& dir) {
  std::ifstream syscall(dir + "/syscall");
  long number = -1;
  return static_cast<bool>(syscall >> number) && number == SYS_getdents64;
}

// The children of the process `of` (this one by default), by their /proc stat files.
std::vector<pid_t> children(pid_t of = ::getpid()) {
  std::vector<pid_t> found;
  const pid_t self = of;
  if (DIR* procs = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(procs)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const std::size_t name_end = line.rfind(')');
      if (name_end == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(line.c_str() + name_end + 1, " %c %d", &state, &parent) == 2 &&
          parent == self) {
        found.push_back(pid);
      }
    }
    ::closedir(procs);
  }
  return found;
}

// gate-fs mounted on a folder of a tree, in this (child) process's own mount namespace; unmounted
// and ended when it goes. Its folders list only once the gate opens (SIGUSR1); /endless then has no
// end a search could reach.
class GateFs {
 public:
  explicit GateFs(std::string mnt) : mnt_(std::move(mnt)) {
    const char* argv[] = {PATHMOLE_GATE_FS, mnt_.c_str(), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
      pid_ = 0;
      return;
    }
    mounted_ = wait_until([this] {
      struct statfs fs {};
      return ::statfs(mnt_.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
    });
  }
  GateFs(const GateFs&) = delete;
  GateFs& operator=(const GateFs&) = delete;
  ~GateFs() {
    ::umount2(mnt_.c_str(), MNT_DETACH);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool mounted() const { return mounted_; }
  void open_gate() const { ::kill(pid_, SIGUSR1); }
  // The listings that gate-fs has taken and holds now (0 where it cannot be asked).
  unsigned held() const {
    std::ifstream count(path("held"));
    unsigned held = 0;
    return count >> held ? held : 0;
  }
  std::string path(const std::string& relative) const { return mnt_ + "/" + relative; }

 private:
  std::string mnt_;
  pid_t pid_ = 0;
  bool mounted_ = false;
};

// Why gate-fs cannot be mounted here, or null when it can.
const char* gate_fs_unavailable() {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
    return "needs root and /dev/fuse";
  if (!private_mounts_available()) return "no mount namespace of our own here (a chroot?)";
  return nullptr;
}
#endif

TEST(stop_test, a_stop_requested_before_the_search_gives_nothing_at_every_thread_count) {
  TempTree tree;
  tree.add_files({"a.txt", "sub/b.txt", "sub/deeper/c.txt"});
  const Paths whole{tree.path("a.txt"), tree.path("sub/b.txt"), tree.path("sub/deeper/c.txt")};
  std::stop_source stopped;
  stopped.request_stop();
  const std::stop_source going;
  for (const unsigned threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    const WalkLimits limits{threads, 1024};
    EXPECT_THROW(search_files("", tree.root(), limits, stopped.get_token()), SearchStopped);
    Paths found = search_files("", tree.root(), limits, going.get_token());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, whole);
    const SearchOutcome outcome = search_files_apart("", tree.root(), limits, stopped.get_token());
    EXPECT_EQ(outcome.kind, SearchOutcome::Kind::stopped);
    EXPECT_EQ(outcome.packed.view(), "");
  }
}

TEST(stop_test, a_search_run_apart_gives_what_the_search_gives) {
  TempTree tree;
  tree.add_files({"a.txt", "sub/b.txt", "sub/deeper/c.txt", "Makefile", "d.md"});
  tree.add_symlink("link", "sub");
  const std::stop_source going;
  for (const unsigned threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    const WalkLimits limits{threads, 1024};
    const SearchOutcome outcome = search_files_apart("", tree.root(), limits, going.get_token());
    EXPECT_EQ(outcome.kind, SearchOutcome::Kind::found);
    const Paths found = search_files("", tree.root(), limits);
    EXPECT_EQ(unpack_paths(outcome.packed.view()), found);
    EXPECT_EQ(outcome.count, found.size());
    EXPECT_EQ(outcome.error, "");
  }
  // Nothing found is a result like any other; a start that cannot be listed too.
  EXPECT_EQ(search_files_apart("nothing", tree.root(), {}, {}).kind, SearchOutcome::Kind::found);
  EXPECT_EQ(search_files_apart("", tree.path("missing"), {}, {}).packed.view(), "");
  EXPECT_EQ(search_files_apart("", tree.path("missing"), {}, {}, PathsForm::json).json.view(),
            "[]");
  EXPECT_EQ(search_files_apart("nothing", tree.root(), {}, {}, PathsForm::json).json.view(), "[]");
}

#ifdef PATHMOLE_GATE_FS
TEST(stop_test, a_walk_without_end_ends_on_a_stop_at_every_thread_count) {
  if (const char* why = gate_fs_unavailable()) GTEST_SKIP() << why;
  TempTree tree({"mnt"}, {});
  const auto outcome = run_in_child([&]() -> std::optional<Paths> {
    if (!make_mounts_private()) return std::nullopt;
    GateFs gate(tree.path("mnt"));
    if (!gate.mounted()) return std::nullopt;
    Paths told;
    // One thread, stopped in the middle of its first listing, which waits at the gate: once the
    // listing goes on, the walk must not begin the next.
    {
      std::stop_source stop;
      const pid_t caller = static_cast<pid_t>(::gettid());
      std::jthread stopper([&] {
        const std::string task = "/proc/self/task/" + std::to_string(caller);
        if (!wait_until([&] { return waits_in_listing(task); })) told.push_back("never listed");
        stop.request_stop();
        gate.open_gate();
      });
      try {
        search_files("", gate.path("endless"), WalkLimits{1, 1024}, stop.get_token());
        told.push_back("1: ended without the stop");
      } catch (const SearchStopped&) {
        told.push_back("1: stopped");
      }
    }
    // The threads of a process searching on none of its own (a checking build's runtime may have
    // started one of its own by now).
    const std::size_t alone = thread_count();
    // Then on each thread count, stopped while every thread walks (one thread: at once).
    for (const unsigned threads : kThreadCounts) {
      std::stop_source stop;
      std::jthread stopper([&] {
        // The caller starts the others once it has walked a while; the stopper is one more.
        if (!wait_until([&] { return thread_count() >= alone + threads; })) {
          told.push_back("threads never started");
        }
        stop.request_stop();
      });
      try {
        search_files("", gate.path("endless"), WalkLimits{threads, 1024}, stop.get_token());
        told.push_back(std::to_string(threads) + ": ended without the stop");
      } catch (const SearchStopped&) {
        told.push_back(std::to_string(threads) + ": stopped");
      }
      stopper.join();
      // Every thread of the search has ended with it. A thread that has been joined may still be
      // listed for a moment, until the system has taken it down: its entry goes soon after.
      if (!wait_until([&] { return thread_count() == alone; })) {
        told.push_back(std::to_string(threads) + ": threads left");
      }
    }
    return told;
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome,
            (Paths{"1: stopped", "1: stopped", "2: stopped", "4: stopped", "15: stopped"}));
}

TEST(stop_test, a_walk_whose_listings_wait_for_their_file_system_takes_more_threads_than_cores) {
  // Each listing of a FUSE file system waits for its server, as one of a cold disk waits for the
  // disk: at one per core, the walk takes more threads, and a stop ends every one of them, those
  // resting too.
  if (const char* why = gate_fs_unavailable()) GTEST_SKIP() << why;
  cpu_set_t cores;
  CPU_ZERO(&cores);
  ASSERT_EQ(::sched_getaffinity(0, sizeof cores, &cores), 0);
  const auto per_core = static_cast<std::size_t>(CPU_COUNT(&cores));
  TempTree tree({"mnt"}, {});
  const auto outcome = run_in_child([&]() -> std::optional<Paths> {
    if (!make_mounts_private()) return std::nullopt;
    GateFs gate(tree.path("mnt"));
    if (!gate.mounted()) return std::nullopt;
    gate.open_gate();
    Paths told;
    // The threads of a process searching on none of its own, counted once a thread has come and
    // gone: ThreadSanitizer's runtime starts a thread of its own with the first that a forked
    // child makes, and that one stays (counted as left behind by the search before).
    std::thread([] {}).join();
    const std::size_t alone = thread_count();
    std::stop_source stop;
    std::jthread stopper([&] {
      // The search's threads beyond one per core, and the stopper.
      if (!wait_until([&] { return thread_count() > alone + per_core + 1; })) {
        told.push_back("no more threads than cores");
      }
      stop.request_stop();
    });
    try {
      search_files("", gate.path("endless"), WalkLimits{}, stop.get_token());
      told.push_back("ended without the stop");
    } catch (const SearchStopped&) {
      told.push_back("stopped");
    }
    stopper.join();
    if (!wait_until([&] { return thread_count() == alone; })) told.push_back("threads left");
    return told;
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, (Paths{"stopped"}));
}

// How a test starts searches apart: each from the calling thread, or by a starter process.
enum class Way { forked_here, by_a_starter };

class stop_apart_test : public ::testing::TestWithParam<Way> {};

TEST_P(stop_apart_test, comes_back_at_once_from_a_folder_the_kernel_holds) {
  if (const char* why = gate_fs_unavailable()) GTEST_SKIP() << why;
  TempTree tree({"mnt"}, {"other/found.txt", "plain/a.txt", "plain/sub/b.txt", "plain/c.md"});
  const auto outcome = run_in_child([&]() -> std::optional<Paths> {
    if (!make_mounts_private()) return std::nullopt;
    // Started while this process has one thread, as at start-up, and where it sees the mount.
    const SearchStarter starter =
        GetParam() == Way::by_a_starter ? SearchStarter::start() : SearchStarter();
    GateFs gate(tree.path("mnt"));
    if (!gate.mounted()) return std::nullopt;
    Paths told;
    std::stop_source stop;
    pid_t held = 0;
    std::jthread stopper([&] {
      // The search's process waiting in the listing that the gate holds: a child of this
      // process, or of the starter; and gate-fs holding it, so that a kill leaves the listing
      // waiting for the answer (a kill before gate-fs takes the request ends it at once).
      if (!wait_until([&] {
            for (const pid_t child : children()) {
              if (waits_in_listing("/proc/" + std::to_string(child))) held = child;
              for (const pid_t grandchild : children(child)) {
                if (waits_in_listing("/proc/" + std::to_string(grandchild))) held = grandchild;
              }
            }
            return held != 0 && gate.held() > 0;
          })) {
        told.push_back("never listed");
      }
      stop.request_stop();
    });
    const SearchOutcome first = starter.search("", gate.path("finite"), {}, stop.get_token());
    stopper.join();
    told.push_back(first.kind == SearchOutcome::Kind::stopped ? "stopped" : "not stopped");
    // The next search works while the first one's process is still held in the kernel: it was
    // killed, but a kill takes effect only once the listing returns.
    const SearchOutcome next = starter.search("", tree.path("other"), {}, {});
    for (const std::string& path : unpack_paths(next.packed.view())) told.push_back(path);
    const WalkLimits one_thread{1, 1024};
    const Paths whole = search_files("", tree.path("plain"), one_thread);
    const SearchOutcome all = starter.search("", tree.path("plain"), one_thread, {});
    told.push_back(
        unpack_paths(all.packed.view()) == whole && all.count == whole.size() ? "same" : "differs");
    // Killed inside the listing, it waits there for the file system's answer, unkillably.
    const std::string held_stat = "/proc/" + std::to_string(held) + "/stat";
    told.push_back(wait_until([&] { return state_of(held_stat) == 'D'; })
                       ? "still held"
                       : std::string("state ") + state_of(held_stat));
    // Once the gate opens, the killed process ends and is waited for.
    gate.open_gate();
    if (!wait_until([&] { return state_of(held_stat) == '?'; })) told.push_back("never waited for");
    return told;
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, (Paths{"stopped", tree.path("other/found.txt"), "same", "still held"}));
}

INSTANTIATE_TEST_SUITE_P(ways, stop_apart_test,
                         ::testing::Values(Way::forked_here, Way::by_a_starter),
                         [](const ::testing::TestParamInfo<Way>& way) {
                           return way.param == Way::forked_here ? "forked_here" : "by_a_starter";
                         });
#endif

}  // namespace
}  // namespace pathmole

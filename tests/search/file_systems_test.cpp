// The walk on real file systems: the same paths in the same order as GNU find -L on each, and
// listings whose offsets are the file system's own cookies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "search/search.h"
#include "support/child.h"
#include "support/temp_tree.h"

namespace pathmole {
namespace {

using testing::make_mounts_private;
using testing::private_mounts_available;
using testing::run_in_child;
using testing::TempTree;
using Paths = std::vector<std::string>;

// Runs argv (looked up on PATH) and hands back its exit status and standard output; nullopt if
// it could not be started.
std::optional<std::pair<int, std::string>> run(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; spawned == 0 && (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, text);
}

bool is_root() {
  return ::geteuid() == 0;
}

// What find -L prints for the search's rule (names with an extension, anything but
// directories), one path a line, in its order.
std::optional<Paths> find_paths(const std::string& root) {
  const auto done = run({"find", "-L", root, "-name", "?*.*", "!", "-type", "d"});
  if (!done || (done->first != 0 && done->first != 1)) return std::nullopt;
  Paths paths;
  for (std::size_t at = 0; at < done->second.size();) {
    const std::size_t end = done->second.find('\n', at);
    paths.push_back(done->second.substr(at, end - at));
    at = end + 1;
  }
  return paths;
}

// A tree with the kinds of entries a walk meets: nesting, a directory that looks like a file,
// names without extensions, a listing far larger than one read, and, where the file system has
// them, links to a directory, to an ancestor, to a file and to nothing.
void grow_sample_tree(TempTree& tree) {
  tree.add_dirs({"a/b/c", "a/d.x", "e", "big"});
  tree.add_files({"1.txt", "a/2.md", "a/b/3.tar.gz", "a/b/c/4.log", "a/Makefile", "e/.profile",
                  "e/.cfg.json", "a/d.x/5.txt"});
  for (int i = 0; i < 1500; ++i) tree.add_files({"big/file-" + std::to_string(i) + ".txt"});
  try {
    tree.add_symlink("e/to-c", "../a/b/c");
    tree.add_symlink("a/b/c/up", "../..");
    tree.add_symlink("e/gone.txt", "missing");
    tree.add_symlink("e/file-link.txt", "../1.txt");
  } catch (const std::runtime_error&) {
    // vfat has no links.
  }
}

// "same" when the search and find -L agree on the tree at root, else what differs.
std::string compare_with_find(const std::string& root) {
  const std::optional<Paths> expected = find_paths(root);
  if (!expected) return "find failed";
  for (const unsigned threads : {1u, 0u}) {
    const Paths found = search_files("", root, WalkLimits{threads, 1024});
    if (found != *expected) {
      return "differs with " + std::to_string(threads) +
             " threads: " + std::to_string(found.size()) + " paths, find " +
             std::to_string(expected->size());
    }
  }
  return expected->size() < 1500 ? "too few paths" : "same";
}

bool has_program(const char* name) {
  const auto done = run({"sh", "-c", std::string("command -v ") + name});
  return done && done->first == 0;
}

TEST(file_systems_test, walks_list_what_find_lists_on_each_file_system) {
  if (!is_root()) GTEST_SKIP() << "mounting needs root";
  if (!private_mounts_available()) GTEST_SKIP() << "no mount namespace of our own here (a chroot?)";
  struct Kind {
    std::string name;
    std::string mkfs;  // program that formats an image; empty for tmpfs and overlayfs
  };
  const Kind kinds[] = {{"tmpfs", ""},           {"ext4", "mkfs.ext4"}, {"xfs", "mkfs.xfs"},
                        {"btrfs", "mkfs.btrfs"}, {"vfat", "mkfs.vfat"}, {"overlay", ""}};
  TempTree work({"mnt"}, {});
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    if (!kind.mkfs.empty() && !has_program(kind.mkfs.c_str())) {
      std::printf("skipped %s: no %s\n", kind.name.c_str(), kind.mkfs.c_str());
      continue;
    }
    const std::string mnt = work.path("mnt");
    const auto outcome = run_in_child([&]() -> std::optional<std::vector<std::string>> {
      if (!make_mounts_private()) return std::nullopt;
      if (kind.name == "tmpfs") {
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64m") != 0) return {{"unsupported"}};
      } else if (kind.name == "overlay") {
        TempTree layers({"lower", "upper", "work"}, {});
        ::setenv("TMPDIR", layers.path("lower").c_str(), 1);
        TempTree lower;
        grow_sample_tree(lower);
        const std::string options = "lowerdir=" + lower.root() +
                                    ",upperdir=" + layers.path("upper") +
                                    ",workdir=" + layers.path("work");
        if (::mount("overlay", mnt.c_str(), "overlay", 0, options.c_str()) != 0) {
          return {{"unsupported"}};
        }
        const std::string& merged = mnt;
        // An entry of the upper layer's own among the lower ones.
        const int fd =
            ::open((merged + "/a/upper.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        const std::string verdict = compare_with_find(merged);
        ::umount2(mnt.c_str(), MNT_DETACH);
        return {{verdict}};
      } else {
        const std::string image = work.path(kind.name + ".img");
        const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, 320LL << 20) != 0) return std::nullopt;
        ::close(fd);
        const auto formatted = run({kind.mkfs, kind.name == "vfat" ? "-F32" : "-q", image});
        if (!formatted || formatted->first != 0) return {{"mkfs failed"}};
        const auto mounted = run({"mount", "-o", "loop", image, mnt});
        if (!mounted || mounted->first != 0) return {{"unsupported"}};
      }
      ::setenv("TMPDIR", mnt.c_str(), 1);
      std::string verdict;
      {
        TempTree tree;
        grow_sample_tree(tree);
        verdict = compare_with_find(tree.root());
      }
      ::umount2(mnt.c_str(), MNT_DETACH);
      return {{verdict}};
    });
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(outcome->size(), 1u);
    if ((*outcome)[0] == "unsupported") {
      std::printf("skipped %s: this kernel cannot mount it\n", kind.name.c_str());
      continue;
    }
    EXPECT_EQ((*outcome)[0], "same");
  }
}

#ifdef PATHMOLE_COOKIE_FS
TEST(file_systems_test, a_listing_ends_only_when_the_kernel_says_so) {
  if (!is_root() || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs root and /dev/fuse";
  }
  if (!private_mounts_available()) GTEST_SKIP() << "no mount namespace of our own here (a chroot?)";
  TempTree tree({"mnt"}, {});
  const std::string mnt = tree.path("mnt");
  const auto found = run_in_child([&]() -> std::optional<Paths> {
    if (!make_mounts_private()) return std::nullopt;
    const char* argv[] = {PATHMOLE_COOKIE_FS, mnt.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
      return std::nullopt;
    }
    struct statfs fs {};
    for (int i = 0; i < 500 && (::statfs(mnt.c_str(), &fs) != 0 || fs.f_type != FUSE_SUPER_MAGIC);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Paths all;
    if (fs.f_type == FUSE_SUPER_MAGIC) {
      all = search_files("", mnt, WalkLimits{1, 1024});
      for (const std::string& path : search_files("", mnt)) all.push_back(path);
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (fs.f_type != FUSE_SUPER_MAGIC) return std::nullopt;
    return all;
  });
  ASSERT_TRUE(found.has_value());
  const Paths once{mnt + "/first.txt", mnt + "/second.txt", mnt + "/third.txt"};
  Paths twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(*found, twice);
}
#endif

}  // namespace
}  // namespace pathmole

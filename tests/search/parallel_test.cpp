// The search over several threads gives exactly the one-thread result, in the same order.
#include "search/parallel.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "search/apart.h"
#include "search/fd.h"
#include "search/order.h"
#include "search/search.h"
#include "support/child.h"
#include "support/temp_tree.h"

namespace pathmole {
namespace {

using testing::run_in_child;
using testing::TempTree;
using Paths = std::vector<std::string>;

// A random tree: folders of random shape and size, files with and without extensions, links to
// folders anywhere in it (parents, the root, siblings: loops and webs), to files and to nothing,
// and folders of modes that keep other users out.
void grow_random_tree(TempTree& tree, std::mt19937& random) {
  const auto pick = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::vector<std::string> dirs{""};
  std::vector<std::string> files;
  const std::size_t dir_count = 40 + pick(160);
  for (std::size_t i = 0; i < dir_count; ++i) {
    const std::string& parent = dirs[pick(dirs.size())];
    const std::string name = "d" + std::to_string(i) + (pick(5) == 0 ? ".x" : "");
    dirs.push_back(parent.empty() ? name : parent + "/" + name);
    tree.add_dirs({dirs.back()});
  }
  const char* const kExtensions[] = {".txt", ".a.b", "", ".", ""};
  for (std::size_t i = 0, n = 40 + pick(400); i < n; ++i) {
    const std::string& dir = dirs[pick(dirs.size())];
    const std::string name = (pick(6) == 0 ? "." : "") + std::string(pick(2) == 0 ? "a" : "b") +
                             std::to_string(i) + kExtensions[pick(5)];
    files.push_back(dir.empty() ? name : dir + "/" + name);
    tree.add_files({files.back()});
  }
  for (std::size_t i = 0, n = pick(60); i < n; ++i) {
    const std::string& dir = dirs[pick(dirs.size())];
    const std::string link =
        (dir.empty() ? "" : dir + "/") + "l" + std::to_string(i) + (pick(3) == 0 ? ".lnk" : "");
    switch (pick(5)) {
      case 0:
        tree.add_symlink(link, dir.empty() ? "." : "..");  // never out of the tree
        break;
      case 1:
        tree.add_symlink(link, tree.root());
        break;
      case 2:
        tree.add_symlink(link, "missing");
        break;
      case 3:
        tree.add_symlink(link, tree.path(files[pick(files.size())]));
        break;
      default:
        tree.add_symlink(link, tree.path(dirs[pick(dirs.size())]));
        break;
    }
  }
  const mode_t kModes[] = {0, 0311, 0744};
  for (std::size_t i = 0, n = pick(3); i < n; ++i) {
    const std::string& dir = dirs[1 + pick(dirs.size() - 1)];
    tree.set_mode(dir, kModes[pick(3)]);
  }
}

// The paths that search_files hands a taker of its result as the walk wrote them (search.h,
// TakeResult), split where each ends; with a failure added where that form breaks its promises:
// every view whole paths, the stretches (cut for 1 to 20 parts) the same text joined, each
// beginning at a path, and the count the paths' number.
Paths packed_result(const char* fragment, const std::string& dir, const WalkLimits& limits,
                    const WalkTrial& trial = {}) {
  std::string text;
  std::size_t counted = 0;
  search_files(fragment, dir, limits, trial, {},
               [&](const PackedPaths& paths, const ResultThreads& threads) {
                 counted = count_packed_paths(paths, threads);
                 std::size_t size = 0;
                 for (const std::string_view part : paths.parts) {
                   EXPECT_FALSE(part.empty());
                   EXPECT_EQ(part.back(), '\0');
                   text.append(part);
                   size += part.size();
                 }
                 EXPECT_EQ(size, paths.size);
                 for (std::size_t parts = 1; parts <= 20; ++parts) {
                   const std::vector<PackedPlace> places = packed_stretches(paths, parts);
                   ASSERT_GE(places.size(), 2u);
                   EXPECT_LE(places.size(), parts + 1);
                   std::string joined;
                   for (std::size_t i = 0; i + 1 < places.size(); ++i) {
                     if (!joined.empty()) {
                       EXPECT_EQ(joined.back(), '\0') << "stretch " << i;
                     }
                     for_each_packed_view(paths, places[i], places[i + 1],
                                          [&joined](std::string_view view) { joined += view; });
                   }
                   EXPECT_EQ(joined, text) << parts << " parts";
                 }
               });
  Paths paths;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    paths.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(counted, paths.size());
  return paths;
}

TEST(parallel_test, every_thread_count_gives_the_one_thread_result) {
  const WalkLimits kLimits[] = {{2, 1024}, {8, 1024}, {15, 64}, {4, 12}, {0, 1024}};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TempTree tree;
    grow_random_tree(tree, random);
    for (const char* fragment : {"", "a"}) {
      const Paths one_thread = search_files(fragment, tree.root(), WalkLimits{1, 1024});
      for (const WalkLimits& limits : kLimits) {
        SCOPED_TRACE(std::to_string(limits.threads) + " threads, " +
                     std::to_string(limits.max_open) + " descriptors");
        EXPECT_EQ(search_files(fragment, tree.root(), limits), one_thread);
        EXPECT_EQ(packed_result(fragment, tree.root(), limits), one_thread);
      }
    }
  }
}

TEST(parallel_test, searches_in_a_process_of_their_own_give_the_one_thread_result) {
  // The search's process writes the walk's pieces into its memory file on every thread, packed
  // or as their JSON array, and the caller maps it: the same paths, and their number. Names that
  // JSON escapes or replaces are among them.
  const SearchStarter starter = SearchStarter::start();  // while this process has one thread
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TempTree tree;
    grow_random_tree(tree, random);
    tree.add_files({"say \"hi\"\\\x01\xff.txt", "a\xe2\x28\x7f.md"});
    for (const char* fragment : {"", "a"}) {
      const Paths one_thread = search_files(fragment, tree.root(), WalkLimits{1, 1024});
      const std::string json =
          nlohmann::json(one_thread).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      for (const unsigned threads : {1u, 4u, 15u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, '" + fragment + "'");
        const SearchOutcome outcome =
            starter.search(fragment, tree.root(), WalkLimits{threads, 1024}, {});
        ASSERT_EQ(outcome.kind, SearchOutcome::Kind::found) << outcome.error;
        EXPECT_EQ(unpack_paths(outcome.packed.view()), one_thread);
        EXPECT_EQ(outcome.count, one_thread.size());
        const SearchOutcome as_json =
            starter.search(fragment, tree.root(), WalkLimits{threads, 1024}, {}, PathsForm::json);
        ASSERT_EQ(as_json.kind, SearchOutcome::Kind::found) << as_json.error;
        EXPECT_EQ(as_json.json.view(), json);
        EXPECT_EQ(as_json.packed.view(), "");
        EXPECT_EQ(as_json.count, one_thread.size());
      }
    }
  }
}

TEST(parallel_test, wide_trees_with_links_keep_their_order) {
  // Enough folders for every thread to take some, and links below them whose walks must come in
  // the one-thread order whichever thread met them first.
  TempTree tree;
  for (int i = 0; i < 40; ++i) {
    const std::string top = "t" + std::to_string(i);
    for (int j = 0; j < 6; ++j) {
      const std::string dir = top + "/s" + std::to_string(j);
      tree.add_files({dir + "/f" + std::to_string(j) + ".txt", dir + "/g.md"});
      tree.add_symlink(dir + "/to-next", tree.path("t" + std::to_string((i + 1) % 40)));
    }
  }
  const Paths one_thread = search_files("", tree.root(), WalkLimits{1, 1024});
  for (const unsigned threads : {2u, 7u, 15u}) {
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(search_files("", tree.root(), WalkLimits{threads, 1024}), one_thread);
    }
  }
}

TEST(parallel_test, a_listing_larger_than_one_read_is_shared_whole) {
  // Idle threads are given the rest of this folder's listing while its first reads are in use
  // and later ones are not made yet.
  TempTree tree;
  constexpr int kFolders = 1500;
  for (int i = 0; i < kFolders; ++i) {
    const std::string dir =
        "big/folder-" + std::to_string(i) + "-with-a-name-long-enough-to-need-several-reads";
    tree.add_files({dir + "/f" + std::to_string(i) + ".txt"});
  }
  tree.add_files({"big/a.txt", "z.txt"});
  const Paths one_thread = search_files("", tree.root(), WalkLimits{1, 1024});
  ASSERT_EQ(one_thread.size(), kFolders + 2u);
  for (const WalkLimits& limits : {WalkLimits{2, 1024}, WalkLimits{15, 1024}, WalkLimits{8, 40}}) {
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(search_files("", tree.root(), limits), one_thread);
    }
  }
}

// A start folder whose links lead into a pool of folders beside it, big enough for the walks
// below the links to run on every thread: the pool's own links point forwards and backwards in
// the walk's order, into webs of folders that link to one another, back to the start and to
// the pool's top. Returns the pool's folders.
std::vector<std::string> grow_linked_pool(TempTree& tree, std::mt19937& random) {
  const auto pick = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::vector<std::string> dirs{"pool"};
  tree.add_dirs({"start/own", "pool"});
  tree.add_files({"start/s.txt", "start/own/o.txt"});
  for (std::size_t i = 0, n = 120 + pick(200); i < n; ++i) {
    dirs.push_back(dirs[pick(dirs.size())] + "/p" + std::to_string(i));
    tree.add_dirs({dirs.back()});
    if (pick(2) == 0) tree.add_files({dirs.back() + "/a" + std::to_string(i) + ".txt"});
    if (pick(4) == 0) tree.add_files({dirs.back() + "/b" + std::to_string(i) + ".md"});
  }
  for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i) {
    tree.add_symlink("start/in" + std::to_string(i), tree.path(dirs[pick(dirs.size())]));
  }
  tree.add_symlink("start/own/pool", tree.path("pool"));
  for (std::size_t i = 0, n = 20 + pick(60); i < n; ++i) {
    const std::string link = dirs[pick(dirs.size())] + "/l" + std::to_string(i);
    switch (pick(6)) {
      case 0:
        tree.add_symlink(link, tree.path("start"));
        break;
      case 1:
        tree.add_symlink(link, tree.path("pool"));
        break;
      case 2:
        tree.add_symlink(link, "..");
        break;
      default:
        tree.add_symlink(link, tree.path(dirs[pick(dirs.size())]));
        break;
    }
  }
  // A web: a few folders, each linking to all the others.
  const std::size_t web = pick(dirs.size());
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      if (i != j) {
        tree.add_symlink(
            dirs[(web + i) % dirs.size()] + "/w" + std::to_string(i) + std::to_string(j),
            tree.path(dirs[(web + j) % dirs.size()]));
      }
    }
  }
  return dirs;
}

// Calls body with the start of a random plain tree and of a random linked pool, both grown from
// each seed from 1 to seeds, with the seed in the trace.
void for_each_random_start(unsigned seeds, const std::function<void(const std::string&)>& body) {
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TempTree plain;
    grow_random_tree(plain, random);
    TempTree linked;
    grow_linked_pool(linked, random);
    for (const std::string& start : {plain.root(), linked.path("start")}) body(start);
  }
}

// For each of limits, "same" if the search gives the one-thread result, or where it differs.
std::vector<std::string> compare_with_one_thread(const std::string& start,
                                                 const std::vector<WalkLimits>& limits) {
  std::vector<std::string> verdicts;
  for (const char* fragment : {"", "a"}) {
    const Paths one_thread = search_files(fragment, start, WalkLimits{1, 1024});
    for (const WalkLimits& limit : limits) {
      for (int round = 0; round < 2; ++round) {
        // The second time as the form the walk writes, which the search's process hands on.
        const Paths found = round == 0 ? search_files(fragment, start, limit)
                                       : packed_result(fragment, start, limit);
        const auto [mine, theirs] =
            std::mismatch(found.begin(), found.end(), one_thread.begin(), one_thread.end());
        verdicts.push_back(mine == found.end() && theirs == one_thread.end()
                               ? "same"
                               : std::to_string(limit.threads) + " threads, '" + fragment +
                                     "': differs at " + std::to_string(mine - found.begin()) +
                                     " of " + std::to_string(one_thread.size()));
      }
    }
  }
  return verdicts;
}

TEST(parallel_test, walks_below_links_on_every_thread_give_the_one_thread_result) {
  const std::vector<WalkLimits> kLimits{{2, 1024}, {8, 1024}, {15, 1024}, {15, 64}};
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TempTree tree;
    grow_linked_pool(tree, random);
    for (const std::string& verdict : compare_with_one_thread(tree.path("start"), kLimits)) {
      EXPECT_EQ(verdict, "same");
    }
  }
}

TEST(parallel_test, a_web_of_packages_linking_to_one_another_gives_the_one_thread_result) {
  // Packages that each link to three others, as a store's dependencies do: the walks ahead of
  // their turn take one another's claims over until they are given up, and the links are walked
  // in turn. The one-thread walk goes more links deep than one lookup may follow, so that the
  // levels it parks are reopened along names through them. The start folder links to every
  // other package, so that the web shows in the first walks below links; or to the heads of
  // chains of three packages whose last links to eight packages of the web, so that it shows
  // only in the waves of walks after the start's, which are then ended early.
  constexpr std::size_t kPackages = 90;
  constexpr std::size_t kChains = 24;
  const std::vector<WalkLimits> kLimits{{2, 1024}, {4, 1024}, {15, 1024}, {15, 64}};
  for (const bool behind_chains : {false, true}) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(behind_chains ? "behind chains" : "from the start") + ", seed " +
                   std::to_string(seed));
      std::mt19937 random(seed);
      TempTree tree;
      const auto add_package = [&tree](const std::string& package) {
        for (int j = 0; j < 3; ++j) {
          tree.add_files({package + "/s" + std::to_string(j) + "/f" + std::to_string(j) + ".txt"});
        }
        tree.add_files({package + "/deps/after.txt"});
      };
      for (std::size_t i = 0; i < kPackages; ++i) {
        const std::string package = "store/p" + std::to_string(i);
        add_package(package);
        for (int j = 0; j < 3; ++j) {
          const std::size_t to = (i + 1 + random() % (kPackages - 1)) % kPackages;
          tree.add_symlink(package + "/deps/d" + std::to_string(j), "../../p" + std::to_string(to));
        }
        if (!behind_chains && i % 2 == 0) {
          tree.add_symlink("start/l" + std::to_string(i), "../" + package);
        }
      }
      for (std::size_t i = 0; behind_chains && i < kChains; ++i) {
        for (const char* link : {"a", "b", "c"}) {
          const std::string package = "store/" + std::string(link) + std::to_string(i);
          add_package(package);
          if (*link == 'c') {
            for (int j = 0; j < 8; ++j) {
              tree.add_symlink(package + "/deps/d" + std::to_string(j),
                               "../../p" + std::to_string(random() % kPackages));
            }
          } else {
            tree.add_symlink(package + "/deps/next",
                             "../../" + std::string(1, *link + 1) + std::to_string(i));
          }
        }
        tree.add_symlink("start/l" + std::to_string(i), "../store/a" + std::to_string(i));
      }
      for (const std::string& verdict : compare_with_one_thread(tree.path("start"), kLimits)) {
        EXPECT_EQ(verdict, "same");
      }
    }
  }
}

TEST(parallel_test, results_moved_in_many_stretches_keep_the_one_thread_order) {
  // Once the walks are done the threads make the caller's form of the result, a stretch each;
  // here a stretch is a few paths, so that stretches begin and end inside the pieces' runs.
  for (const std::size_t stretch : {std::size_t{1}, std::size_t{7}}) {
    WalkTrial trial;
    trial.bytes_per_result_part = stretch;
    SCOPED_TRACE("stretch " + std::to_string(stretch));
    for_each_random_start(6, [&](const std::string& start) {
      for (const char* fragment : {"", "a"}) {
        const Paths one_thread = search_files(fragment, start, WalkLimits{1, 1024});
        for (const unsigned threads : {4u, 15u}) {
          EXPECT_EQ(search_files(fragment, start, WalkLimits{threads, 1024}, trial), one_thread);
          EXPECT_EQ(packed_result(fragment, start, WalkLimits{threads, 1024}, trial), one_thread);
        }
      }
    });
  }
}

TEST(parallel_test, a_walk_whose_thread_count_moves_gives_the_one_thread_result) {
  // Threads join a walk while its listing reads wait and rest when they come from memory again:
  // here the count moves between the caller's figure and 12 every two listings, so that threads
  // start, rest and wake again in the middle of the walk's hand-offs and link walks.
  WalkTrial trial;
  trial.most_threads = 12;
  trial.alternate_thread_count = true;
  const WalkLimits kLimits[] = {{1, 1024}, {2, 1024}, {4, 200}};
  for_each_random_start(8, [&](const std::string& start) {
    for (const char* fragment : {"", "a"}) {
      const Paths one_thread = search_files(fragment, start, WalkLimits{1, 1024});
      for (const WalkLimits& limits : kLimits) {
        SCOPED_TRACE(std::to_string(limits.threads) + " threads, '" + fragment + "'");
        EXPECT_EQ(search_files(fragment, start, limits, trial), one_thread);
      }
    }
  });
}

TEST(parallel_test, walks_below_links_done_again_on_one_thread_give_the_one_thread_result) {
  // Where the claims below links cannot be ordered, each walk below a link met where no link was
  // followed is done again on the caller's thread alone: here every check is taken to fail.
  WalkTrial trial;
  trial.distrust_link_order = true;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TempTree tree;
    grow_linked_pool(tree, random);
    for (const char* fragment : {"", "a"}) {
      const Paths one_thread = search_files(fragment, tree.path("start"), WalkLimits{1, 1024});
      for (const unsigned threads : {2u, 15u}) {
        EXPECT_EQ(search_files(fragment, tree.path("start"), WalkLimits{threads, 1024}, trial),
                  one_thread);
        EXPECT_EQ(packed_result(fragment, tree.path("start"), WalkLimits{threads, 1024}, trial),
                  one_thread);
      }
    }
  }
}

TEST(parallel_test, a_folder_left_out_below_a_link_stays_out_only_while_an_earlier_walk_stands) {
  // Pieces A and B of the top, in that order. B's walk below a link claims Y, and below Y claims
  // X; a walk at (top, 5) then leaves X out as walked before. A's walk claims Y at an earlier
  // place, so B's walk of Y and its claim of X are given up: the leaving out holds only if X is
  // claimed again at a place before (top, 5).
  const DirId x{1, 10};
  const DirId y{1, 20};
  const auto verdict = [&](std::optional<std::uint64_t> x_again_in_a,
                           std::optional<std::uint64_t> x_again_in_top) {
    Segment top;
    auto a = std::make_unique<Segment>(&top, 1);
    auto b = std::make_unique<Segment>(&top, 2);
    Claims claims;
    Claim* y_in_b = claims.claim(y, Place{b.get(), 1});
    EXPECT_NE(y_in_b, nullptr);
    if (y_in_b != nullptr) y_in_b->last_step = 3;
    Claim* x_in_b = claims.claim(x, Place{b.get(), 2});
    EXPECT_NE(x_in_b, nullptr);
    if (x_in_b != nullptr) x_in_b->last_step = 2;
    EXPECT_TRUE(claims.walked_before(x, Place{&top, 5}));
    EXPECT_NE(claims.claim(y, Place{a.get(), 1}), nullptr);
    claims.settle();
    if (x_again_in_a) {
      EXPECT_NE(claims.claim(x, Place{a.get(), *x_again_in_a}), nullptr);
    }
    if (x_again_in_top) {
      EXPECT_NE(claims.claim(x, Place{&top, *x_again_in_top}), nullptr);
    }
    const bool hold = claims.skips_hold();
    top.inserts.push_back(Insert{0, std::move(a)});
    top.inserts.push_back(Insert{0, std::move(b)});
    return hold;
  };
  EXPECT_FALSE(verdict(std::nullopt, std::nullopt));
  EXPECT_TRUE(verdict(2, std::nullopt));
  EXPECT_FALSE(verdict(std::nullopt, 6));
  EXPECT_TRUE(verdict(std::nullopt, 4));
}

TEST(parallel_test, bind_mounts_below_links_give_the_one_thread_result) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  if (!testing::private_mounts_available()) {
    GTEST_SKIP() << "no mount namespace of our own here (a chroot?)";
  }
  const std::vector<WalkLimits> kLimits{{4, 1024}, {15, 1024}};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TempTree tree;
    const std::vector<std::string> dirs = grow_linked_pool(tree, random);
    // Folders of the pool shown again elsewhere in it, below themselves among them.
    std::vector<std::pair<std::string, std::string>> binds;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::string& shown = dirs[random() % dirs.size()];
      const std::string where = dirs[random() % dirs.size()] + "/m" + std::to_string(i);
      tree.add_dirs({where});
      binds.emplace_back(tree.path(shown), tree.path(where));
    }
    const auto verdicts = run_in_child([&]() -> std::optional<Paths> {
      // A mount namespace of the child's own, so that nothing outlives it.
      if (!testing::make_mounts_private()) return std::nullopt;
      for (const auto& [shown, where] : binds) {
        if (::mount(shown.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          return std::nullopt;
        }
      }
      return compare_with_one_thread(tree.path("start"), kLimits);
    });
    ASSERT_TRUE(verdicts.has_value());
    for (const std::string& verdict : *verdicts) EXPECT_EQ(verdict, "same");
  }
}

// Entries in the directory at path, "." and ".." included; 0 if it cannot be read.
std::size_t entries_in(const std::string& path) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// Whether threads a and b share one descriptor table; nullopt if the system cannot tell.
std::optional<bool> same_table(pid_t a, pid_t b) {
  const long result = ::syscall(SYS_kcmp, a, b, KCMP_FILES, 0, 0);
  if (result < 0) return std::nullopt;
  return result == 0;
}

// Descriptors the process holds now, in every descriptor table its threads have (a search's
// threads may have tables of their own); nullopt if the tables cannot be told apart.
std::optional<std::size_t> open_descriptors() {
  std::vector<pid_t> tables;  // a thread of each table
  std::size_t count = 0;
  DIR* threads = ::opendir("/proc/self/task");
  if (threads == nullptr) return std::nullopt;
  bool known = true;
  while (const dirent* entry = ::readdir(threads)) {
    if (entry->d_name[0] == '.') continue;
    const auto thread = static_cast<pid_t>(std::stol(entry->d_name));
    bool seen = false;
    for (const pid_t other : tables) {
      const std::optional<bool> same = same_table(thread, other);
      // A thread that has just ended compares with nothing.
      if (!same.has_value() && errno != ESRCH) known = false;
      if (same.value_or(false)) seen = true;
    }
    if (seen) continue;
    tables.push_back(thread);
    count += entries_in("/proc/self/task/" + std::string(entry->d_name) + "/fd");
  }
  ::closedir(threads);
  if (!known) return std::nullopt;
  return count;
}

TEST(parallel_test, a_search_holds_no_more_descriptors_than_allowed_whatever_its_threads) {
  // Wide enough for every thread and deep enough for each to park listings.
  TempTree tree;
  for (int i = 0; i < 30; ++i) {
    tree.add_chain("w" + std::to_string(i), "d", 40, [](std::size_t level) {
      return std::vector<std::string>{"f" + std::to_string(level) + ".txt"};
    });
  }
  // Fewer threads than asked for, to stay within the descriptors; and threads that join and rest
  // as though the reads waited, each with listings of its own.
  WalkTrial moving;
  moving.most_threads = 12;
  moving.alternate_thread_count = true;
  struct Case {
    WalkLimits limits;
    WalkTrial trial;
  };
  const Case kCases[] = {{{15, 32}, {}}, {{2, 100}, moving}};
  const Paths expected = search_files("", tree.root(), WalkLimits{1, 1024});
  ASSERT_EQ(expected.size(), 30u * 40u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.limits.threads) + " threads, " +
                 std::to_string(c.limits.max_open) + " descriptors");
    const std::optional<std::size_t> before = open_descriptors();
    if (!before.has_value()) {
      GTEST_SKIP() << "the system does not compare descriptor tables (kcmp)";
    }
    std::atomic<bool> searching{true};
    std::atomic<std::size_t> most{0};
    std::thread watcher([&] {
      while (searching) {
        const std::size_t now = open_descriptors().value_or(0);
        if (now > most) most = now;
      }
    });
    const Paths found = search_files("", tree.root(), c.limits, c.trial);
    searching = false;
    watcher.join();
    EXPECT_EQ(found, expected);
    // The watcher's own listings count: "." and ".." of each table's, and its descriptors.
    EXPECT_LE(most.load(), *before + c.limits.max_open + 2);
    EXPECT_GT(most.load(), *before + 2);
  }
}

TEST(parallel_test, deep_chains_keep_their_levels_open_while_threads_may_join) {
  // Chains deeper than the listings each thread keeps of its own: a thread deep in one takes more
  // from what the threads share, where a fixed share for the 64 threads that a cold disk may call
  // parked its levels and went back to each through "..". Counted in the names that the walk's
  // opens of folders look up: one for each folder where no level is parked.
  // Enough files in each folder, and subfolders of a name for each chain, that most folders list
  // files after their subfolder in any file system's order: a parked level left with nothing to
  // take is not gone back to. No thread joins: on a busy disk, reads sleep in its locks now and
  // then, and threads that join rightly take descriptors of their own.
  constexpr std::size_t kChains = 30;
  constexpr std::size_t kDepth = 40;
  constexpr std::size_t kFiles = 16;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < kFiles; ++i) files.push_back("f" + std::to_string(i) + ".txt");
  TempTree tree;
  for (std::size_t i = 0; i < kChains; ++i) {
    tree.add_chain("c" + std::to_string(i), "d" + std::to_string(i), kDepth,
                   [&](std::size_t) { return files; });
  }
  const Paths expected = search_files("", tree.root(), WalkLimits{1, 1024});
  ASSERT_EQ(expected.size(), kChains * kDepth * kFiles);
  const std::size_t folders = kChains * (kDepth + 1);
  struct Case {
    WalkLimits limits;
    std::size_t most_names;
  };
  // With few descriptors the levels are parked, and each is gone back to once.
  const Case kCases[] = {{{15, 1024}, folders + kChains}, {{15, 200}, 3 * folders}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.limits.max_open) + " descriptors");
    std::atomic<std::size_t> names{0};
    WalkTrial trial;
    trial.most_threads = 64;
    trial.steady_thread_count = true;
    trial.names_opened = &names;
    EXPECT_EQ(search_files("", tree.root(), c.limits, trial), expected);
    EXPECT_LT(names.load(), c.most_names) << "names: " << names.load();
  }
}

// Renames a folder to its name with "_" added and back, over and over on a thread of its own,
// until stopped.
class RenameLoop {
 public:
  explicit RenameLoop(std::string dir)
      : dir_(std::move(dir)), renamed_(dir_ + "_"), thread_([this] {
          while (running_) {
            if (::rename(dir_.c_str(), renamed_.c_str()) == 0 &&
                ::rename(renamed_.c_str(), dir_.c_str()) == 0) {
              ++renames_;
            }
          }
        }) {}
  RenameLoop(const RenameLoop&) = delete;
  RenameLoop& operator=(const RenameLoop&) = delete;
  ~RenameLoop() { stop(); }

  // Ends the loop, with the folder under its own name; how many times it was renamed and back.
  std::size_t stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return renames_;
  }

  // The paths of `found` below the renamed folder, as if it had kept its name.
  void undo_in(Paths& found) const {
    const std::string below = renamed_ + "/";
    for (std::string& path : found) {
      if (path.compare(0, below.size(), below) == 0) path.erase(dir_.size(), 1);
    }
  }

 private:
  const std::string dir_;
  const std::string renamed_;
  std::atomic<bool> running_{true};
  std::size_t renames_ = 0;  // written by the loop's thread only, read once it has ended
  std::thread thread_;
};

TEST(parallel_test, folders_renamed_above_a_folder_during_the_search_leave_it_whole) {
  // Every folder below start/a keeps its name while start/a is renamed to start/a_ and back
  // over and over: each is listed whole at every round, as the one-thread walk lists it, under
  // whichever name start/a had when start was listed.
  TempTree tree;
  for (int i = 0; i < 200; ++i) {
    for (int j = 0; j < 5; ++j) {
      const std::string dir = "start/a/d" + std::to_string(i) + "/e" + std::to_string(j) + "/";
      for (int k = 0; k < 20; ++k) tree.add_files({dir + "f" + std::to_string(k) + ".txt"});
    }
  }
  tree.add_files({"start/s.txt"});
  const std::string start = tree.path("start");
  const Paths expected = search_files("", start, WalkLimits{1, 1024});
  ASSERT_EQ(expected.size(), 20001u);
  RenameLoop renamer(start + "/a");
  // A round that meets start/a between the listing that names it and its opening leaves it out
  // whole, as any walk would; the rest must find every file. How many rounds meet it depends on
  // how the renamer and the walk share the cores (about half of them under ThreadSanitizer on a
  // loaded machine), so the rounds go on until ten have found start/a; the bound on them only
  // fails a walk that never does. Folders handed to another thread without their descriptors
  // are reopened along their paths, and where start/a is renamed, along their identities.
  for (const bool without_descriptors : {false, true}) {
    SCOPED_TRACE(without_descriptors ? "handed over without descriptors" : "with descriptors");
    WalkTrial trial;
    trial.hand_over_without_descriptors = without_descriptors;
    int whole = 0;
    for (int round = 0; whole < 10 && round < 400; ++round) {
      Paths found;
      try {
        found = search_files("", start, WalkLimits{15, 1024}, trial);
      } catch (const std::system_error& error) {
        ADD_FAILURE() << "round " << round << ": " << error.what();
        break;
      }
      renamer.undo_in(found);
      if (found == Paths{start + "/s.txt"}) continue;
      EXPECT_EQ(found.size(), expected.size()) << "round " << round;
      EXPECT_EQ(found, expected) << "round " << round;
      ++whole;
    }
    EXPECT_GE(whole, 10);
  }
  EXPECT_GT(renamer.stop(), 0u);
}

TEST(parallel_test, folders_renamed_above_links_during_the_search_leave_the_folders_below_whole) {
  // start/a/b holds links to packages outside start, each package a link to a folder of its
  // own: the walks below them reach each package along start/a, which is renamed to start/a_
  // and back over and over. The packages never change their names, so each is listed whole at
  // every round, as the one-thread walk lists them, which holds every folder on the way open.
  TempTree tree;
  for (int i = 0; i < 60; ++i) {
    const std::string package = "store/p" + std::to_string(i);
    const std::string leaf = "leaf/q" + std::to_string(i);
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 5; ++k) {
        const std::string file = "/s" + std::to_string(j) + "/f" + std::to_string(k) + ".txt";
        tree.add_files({package + file, leaf + file});
      }
    }
    tree.add_symlink(package + "/node_modules/q", "../../../" + leaf);
    tree.add_symlink("start/a/b/l" + std::to_string(i), "../../../" + package);
  }
  tree.add_files({"start/s.txt"});
  const std::string start = tree.path("start");
  const Paths expected = search_files("", start, WalkLimits{1, 1024});
  ASSERT_EQ(expected.size(), 2401u);
  RenameLoop renamer(start + "/a");
  // As above, a round that meets start/a between the listing that names it and its opening
  // leaves it out whole; the rounds go on until ten have found it.
  for (const unsigned threads : {1u, 15u}) {
    int whole = 0;
    for (int round = 0; whole < 10 && round < 400; ++round) {
      SCOPED_TRACE(std::to_string(threads) + " threads, round " + std::to_string(round));
      Paths found = search_files("", start, WalkLimits{threads, 1024});
      renamer.undo_in(found);
      if (found == Paths{start + "/s.txt"}) continue;
      EXPECT_EQ(found.size(), expected.size());
      EXPECT_EQ(found, expected);
      ++whole;
    }
    EXPECT_GE(whole, 10) << threads << " threads";
  }
  EXPECT_GT(renamer.stop(), 0u);
}

TEST(parallel_test, folders_moved_away_above_links_during_the_search_give_every_link_or_an_error) {
  // As above, but start/a/b, which holds the links, is moved out of start and back: a walk below
  // a link that finds no start/a/b cannot tell a folder moved elsewhere, which the one-thread
  // walk lists whole, from one removed, so the search ends with an error naming start/a/b. It
  // never gives a shorter list than the one-thread walk would.
  TempTree tree;
  for (int i = 0; i < 60; ++i) {
    const std::string package = "store/p" + std::to_string(i);
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 5; ++k) {
        tree.add_files({package + "/s" + std::to_string(j) + "/f" + std::to_string(k) + ".txt"});
      }
    }
    tree.add_symlink("start/a/b/l" + std::to_string(i), tree.path(package));
  }
  tree.add_files({"start/s.txt"});
  const std::string start = tree.path("start");
  const Paths expected = search_files("", start, WalkLimits{1, 1024});
  ASSERT_EQ(expected.size(), 1201u);
  // Once in each round, as soon as the walk has opened start/a/b (the walks below its links are
  // then on their way), start/a/b is moved out of start; it is moved back after the round, so
  // that each round starts with it in place, however the threads are scheduled. The mover is
  // armed for a round only once it has read every open of the rounds before: a late one would
  // move start/a/b before the walk had reached it.
  const std::string b = start + "/a/b";
  const std::string away = tree.path("away");
  const Fd opened(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(opened.valid());
  ASSERT_GE(::inotify_add_watch(opened.get(), b.c_str(), IN_OPEN), 0);
  const Fd arm(::eventfd(0, EFD_CLOEXEC));
  const Fd done(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(arm.valid() && done.valid());
  std::mutex round_mutex;
  std::condition_variable armed_changed;
  bool armed = false;  // guarded by round_mutex, as is moved
  bool moved = false;
  std::size_t moves = 0;
  std::thread mover([&] {
    std::array<pollfd, 3> waits{
        {{opened.get(), POLLIN, 0}, {arm.get(), POLLIN, 0}, {done.get(), POLLIN, 0}}};
    alignas(inotify_event) std::array<char, 4096> events{};
    // Reads every open so far; whether there was one.
    const auto read_opens = [&] {
      bool any = false;
      while (::read(opened.get(), events.data(), events.size()) > 0) any = true;
      return any;
    };
    while (::poll(waits.data(), waits.size(), -1) >= 0 || errno == EINTR) {
      if ((waits[2].revents & POLLIN) != 0) break;
      if ((waits[1].revents & POLLIN) != 0) {
        std::uint64_t asked = 0;
        EXPECT_EQ(::read(arm.get(), &asked, sizeof asked), static_cast<ssize_t>(sizeof asked));
        read_opens();
        const std::lock_guard lock(round_mutex);
        armed = true;
        armed_changed.notify_all();
        continue;
      }
      if ((waits[0].revents & POLLIN) == 0 || !read_opens()) continue;
      const std::lock_guard lock(round_mutex);
      if (armed && ::rename(b.c_str(), away.c_str()) == 0) {
        moved = true;
        ++moves;
      }
      armed = false;
    }
  });
  const std::uint64_t one = 1;
  // The one-thread walk holds start/a/b open and lists it whole; the others reopen it for the
  // walks below its links, find it in start under no name, and must end with the error.
  for (const unsigned threads : {1u, 15u}) {
    int whole = 0;
    int errors = 0;
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::to_string(threads) + " threads, round " + std::to_string(round));
      EXPECT_EQ(::write(arm.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
      {
        std::unique_lock lock(round_mutex);
        armed_changed.wait(lock, [&] { return armed; });
      }
      Paths found;
      bool failed = false;
      try {
        found = search_files("", start, WalkLimits{threads, 1024});
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory) << error.what();
        EXPECT_EQ(std::string(error.what()), "the folder " + start +
                                                 "/a/b was moved or removed during the search: "
                                                 "No such file or directory");
        failed = true;
      }
      {
        const std::lock_guard lock(round_mutex);
        armed = false;
        if (moved) {
          EXPECT_EQ(::rename(away.c_str(), b.c_str()), 0);
        }
        moved = false;
      }
      if (failed) {
        ++errors;
        continue;
      }
      EXPECT_EQ(found.size(), expected.size());
      EXPECT_EQ(found, expected);
      ++whole;
    }
    if (threads == 1) {
      EXPECT_EQ(whole, 10) << "errors: " << errors;
    }
  }
  EXPECT_EQ(::write(done.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  mover.join();
  const std::lock_guard lock(round_mutex);
  EXPECT_GT(moves, 0u);
}

TEST(parallel_test, a_descriptor_taken_from_the_walk_ends_it_with_an_error_not_a_shorter_list) {
  // Other code of the process (a profiler's hooks, say) closes a descriptor in a walking thread's
  // table and opens a file under its number: each thread of the walk does that to itself after
  // so many entries. The listing it was reading is lost, so the search must fail; where the
  // descriptor was no longer needed it may give the full result.
  for_each_random_start(6, [&](const std::string& start) {
    const Paths expected = search_files("", start, WalkLimits{1, 1024});
    for (const std::size_t after : {std::size_t{1}, std::size_t{9}, std::size_t{60}}) {
      WalkTrial trial;
      trial.replace_descriptor_after = after;
      for (const unsigned threads : {1u, 4u, 15u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, after " + std::to_string(after));
        try {
          EXPECT_EQ(search_files("", start, WalkLimits{threads, 1024}, trial), expected);
          // The first listing's descriptor is needed after its first entry.
          EXPECT_NE(after, 1u) << "no error";
        } catch (const std::system_error& error) {
          EXPECT_EQ(error.code(), std::errc::bad_file_descriptor) << error.what();
        }
      }
    }
  });
}

TEST(parallel_test, few_descriptors_give_the_full_result_or_a_clear_error) {
  // Folders three levels down beside a wide and deep part, searched by a child process whose
  // descriptor limit leaves it many, some, one or no descriptors to spare.
  TempTree tree({}, {"top.txt", "a/mid.txt", "a/b/low.txt"});
  for (int i = 0; i < 40; ++i) {
    tree.add_chain("w" + std::to_string(i), "d", 20, [](std::size_t level) {
      return std::vector<std::string>{"f" + std::to_string(level) + ".txt"};
    });
  }
  const Paths expected = search_files("", tree.root(), WalkLimits{1, 1024});
  // The lowest free descriptor here, which the child has free too.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  struct Case {
    rlim_t limit;  // 0: the limit as it is
    bool must_finish;
  };
  const auto spare = [lowest_free](int n) { return static_cast<rlim_t>(lowest_free + n); };
  const Case kCases[] = {{16, true},        {24, true},        {64, true},
                         {0, true},         {spare(0), false}, {spare(1), false},
                         {spare(2), false}, {spare(5), false}};
  for (const Case& limit_case : kCases) {
    for (const unsigned threads : {1u, 15u}) {
      SCOPED_TRACE("limit " + std::to_string(limit_case.limit) + ", " + std::to_string(threads) +
                   " threads");
      const auto found = run_in_child([&]() -> std::optional<Paths> {
        if (limit_case.limit != 0) {
          const rlimit limit{limit_case.limit, limit_case.limit};
          if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
        }
        try {
          return search_files("", tree.root(), WalkLimits{threads, 1024});
        } catch (const std::system_error& error) {
          return Paths{"error", error.code() == std::errc::too_many_files_open ? "EMFILE" : "other",
                       error.what()};
        }
      });
      ASSERT_TRUE(found.has_value());
      if (limit_case.must_finish || found->empty() || found->front() != "error") {
        EXPECT_EQ(*found, expected);
      } else {
        EXPECT_EQ(found->at(1), "EMFILE") << found->at(2);
      }
    }
  }
}

TEST(parallel_test, a_search_given_fewer_threads_than_asked_for_gives_the_same_result) {
  // A user allowed no more processes than a few: thread creation fails part-way (EAGAIN) and the
  // threads there are, down to the caller's alone, do the walk.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user of its own with a limit";
  TempTree tree;
  for (int i = 0; i < 60; ++i) {
    const std::string top = "t" + std::to_string(i);
    tree.add_files({top + "/s/f" + std::to_string(i) + ".txt", top + "/g.md"});
    if (i % 3 == 0) tree.add_symlink(top + "/to-next", tree.path("t" + std::to_string(i + 3)));
  }
  ::chmod(tree.root().c_str(), 0755);
  const Paths expected = search_files("", tree.root(), WalkLimits{1, 1024});
  for (const rlim_t processes : {rlim_t{1}, rlim_t{3}, rlim_t{6}}) {
    SCOPED_TRACE(std::to_string(processes) + " processes");
    const auto found = run_in_child([&]() -> std::optional<Paths> {
      const rlimit limit{processes, processes};
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
          ::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setuid(65534) != 0) {
        return std::nullopt;
      }
      return search_files("", tree.root(), WalkLimits{15, 1024});
    });
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, expected);
  }
}

TEST(parallel_test,
     a_tree_that_changes_during_the_search_gives_each_path_once_and_still_folders_whole) {
  // Groups g0..g5, each renamed and back or swapped for a link to its parent and back, over and
  // over, while files come and go in their folders v0..v2; their folders s0..s3 (and those below
  // them) never change, nor does anything in g6 and g7. Every search gives each path once, every
  // path is of a file that existed at some moment, and every unchanged folder is listed whole,
  // whatever its group was called when the search met it. A group changed between the listing
  // that names it and its opening is left out whole, as by any walk.
  constexpr int kGroups = 6;
  constexpr int kStillGroups = 2;
  TempTree tree;
  std::set<std::string> known;     // relative paths of every file there ever was, guarded below
  std::vector<std::string> still;  // those of the unchanged folders
  for (int g = 0; g < kGroups + kStillGroups; ++g) {
    const std::string group = "start/g" + std::to_string(g);
    for (int s = 0; s < 4; ++s) {
      for (const std::string& dir :
           {group + "/s" + std::to_string(s), group + "/s" + std::to_string(s) + "/t",
            group + "/s" + std::to_string(s) + "/t/u"}) {
        for (int f = 0; f < 5; ++f) still.push_back(dir + "/f" + std::to_string(f) + ".txt");
      }
    }
    for (int v = 0; v < 3; ++v) {
      for (int f = 0; f < 3; ++f) {
        known.insert(group + "/v" + std::to_string(v) + "/o" + std::to_string(f) + ".txt");
      }
    }
  }
  for (const std::string& file : still) tree.add_files({file});
  for (const std::string& file : known) tree.add_files({file});
  known.insert(still.begin(), still.end());
  std::mutex known_mutex;
  // What a path says once every group has its own name again.
  const std::string start = tree.path("start");
  const auto as_if_unchanged = [&start](std::string path) {
    path.erase(0, start.size() - 5);  // keeps "start/..."
    for (const char* suffix : {"_r/", ".away/"}) {
      const std::size_t at = path.find(suffix);
      if (at != std::string::npos) path.erase(at, std::strlen(suffix) - 1);
    }
    return path;
  };
  std::atomic<bool> searching{true};
  std::thread storm([&] {
    std::mt19937 random(7);
    int state[kGroups] = {};  // 0 as built, 1 renamed, 2 swapped for a link
    std::size_t created = 0;
    std::vector<std::string> removable(known.begin(), known.end());
    std::erase_if(removable,
                  [](const std::string& file) { return file.find("/v") == std::string::npos; });
    while (searching) {
      const int g = static_cast<int>(random() % kGroups);
      const std::string group = start + "/g" + std::to_string(g);
      switch (random() % 4) {
        case 0:
        case 1:
          if (state[g] == 0) {
            if (random() % 2 == 0) {
              ::rename(group.c_str(), (group + "_r").c_str());
              state[g] = 1;
            } else {
              ::rename(group.c_str(), (group + ".away").c_str());
              ::symlink("..", group.c_str());
              state[g] = 2;
            }
          } else if (state[g] == 1) {
            ::rename((group + "_r").c_str(), group.c_str());
            state[g] = 0;
          } else {
            ::unlink(group.c_str());
            ::rename((group + ".away").c_str(), group.c_str());
            state[g] = 0;
          }
          break;
        case 2: {
          if (state[g] != 0) break;
          const std::string file = "start/g" + std::to_string(g) + "/v" +
                                   std::to_string(random() % 3) + "/n" + std::to_string(created++) +
                                   ".txt";
          {
            const std::lock_guard lock(known_mutex);
            known.insert(file);
          }
          const int fd = ::open(tree.path(file).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
          if (fd >= 0) ::close(fd);
          removable.push_back(file);
          break;
        }
        default: {
          if (state[g] != 0 || removable.empty()) break;
          const std::size_t pick = random() % removable.size();
          ::unlink(tree.path(removable[pick]).c_str());
          removable.erase(removable.begin() + static_cast<std::ptrdiff_t>(pick));
          break;
        }
      }
    }
    // Every group back under its own name, so that the tree can be removed.
    for (int g = 0; g < kGroups; ++g) {
      const std::string group = start + "/g" + std::to_string(g);
      if (state[g] == 1) ::rename((group + "_r").c_str(), group.c_str());
      if (state[g] == 2) {
        ::unlink(group.c_str());
        ::rename((group + ".away").c_str(), group.c_str());
      }
    }
  });
  for (const unsigned threads : {1u, 4u, 15u}) {
    for (int round = 0; round < 15; ++round) {
      SCOPED_TRACE(std::to_string(threads) + " threads, round " + std::to_string(round));
      const Paths found = search_files("", start, WalkLimits{threads, 1024});
      std::set<std::string> seen;
      for (const std::string& path : found) {
        EXPECT_TRUE(seen.insert(path).second) << "twice: " << path;
      }
      std::set<std::string> unchanged;
      for (const std::string& path : found) unchanged.insert(as_if_unchanged(path));
      {
        const std::lock_guard lock(known_mutex);
        for (const std::string& path : unchanged) {
          EXPECT_TRUE(known.count(path) == 1) << "never there: " << path;
        }
      }
      // Each group's unchanged files: all there, or (for a group that changes) none.
      std::map<std::string, std::pair<std::size_t, std::size_t>> groups;  // found, all
      for (const std::string& file : still) {
        auto& [in_result, all] = groups[file.substr(0, file.find('/', 6))];
        in_result += unchanged.count(file);
        ++all;
      }
      for (const auto& [group, counts] : groups) {
        const bool changes = group < "start/g" + std::to_string(kGroups);
        if (counts.first != counts.second && (!changes || counts.first != 0)) {
          ADD_FAILURE() << group << ": " << counts.first << " of its " << counts.second
                        << " unchanged files";
        }
      }
    }
  }
  searching = false;
  storm.join();
}

}  // namespace
}  // namespace pathmole

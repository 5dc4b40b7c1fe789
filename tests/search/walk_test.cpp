#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "search/order.h"
#include "search/parallel.h"
#include "search/search.h"
#include "search/walker.h"
#include "support/child.h"
#include "support/temp_tree.h"

namespace pathmole {
namespace {

using testing::listing_order;
using testing::make_mounts_private;
using testing::private_mounts_available;
using testing::run_in_child;
using testing::TempTree;
using Paths = std::vector<std::string>;

// A search on the default limits (or those given), with the names its opens of folders looked up:
// a walk that goes over a tree again and again shows in that count, whatever the machine's speed.
struct Counted {
  Paths found;
  std::size_t names;
};
Counted search_counting(std::string_view fragment, const std::string& dir,
                        const WalkLimits& limits = {}) {
  std::atomic<std::size_t> names{0};
  WalkTrial trial;
  trial.names_opened = &names;
  Paths found = search_files(fragment, dir, limits, trial);
  return {std::move(found), names.load()};
}

// The same paths in a fixed order, for checks where the listing order does not matter.
Paths sorted(Paths paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Whether the paths (all below root) come in the walk's order: depth-first, each directory's
// entries in the order its listing yields them.
bool in_walk_order(const std::string& root, const Paths& paths) {
  std::map<std::string, std::map<std::string, std::size_t>> positions;
  const auto position = [&](const std::string& dir, const std::string& name) {
    auto [it, inserted] = positions.try_emplace(dir);
    if (inserted) {
      std::size_t index = 0;
      for (const std::string& listed : listing_order(dir)) it->second[listed] = index++;
    }
    return it->second.at(name);
  };
  const auto before = [&](const std::string& a, const std::string& b) {
    std::size_t at = root.size() + 1;  // the first component of each
    for (;;) {
      const std::size_t end_a = std::min(a.find('/', at), a.size());
      const std::size_t end_b = std::min(b.find('/', at), b.size());
      if (a.compare(at, end_a - at, b, at, end_b - at) != 0) {
        const std::string dir = a.substr(0, at - 1);
        return position(dir, a.substr(at, end_a - at)) < position(dir, b.substr(at, end_b - at));
      }
      if (end_a == a.size() || end_b == b.size()) return end_a == a.size() && end_b != b.size();
      at = end_a + 1;
    }
  };
  return std::is_sorted(paths.begin(), paths.end(), before);
}

// How many times each file name comes in the paths.
std::map<std::string, int> name_counts(const Paths& paths) {
  std::map<std::string, int> counts;
  for (const std::string& path : paths) ++counts[path.substr(path.rfind('/') + 1)];
  return counts;
}

// The entries of dir in listing order that pass keep, as paths below prefix.
template <typename Keep>
Paths listed(const std::string& dir, const std::string& prefix, Keep keep) {
  Paths out;
  for (const std::string& name : listing_order(dir)) {
    if (keep(name)) out.push_back(prefix + name);
  }
  return out;
}

// Lowers the descriptor limit so that only `spare` more descriptors can be opened. New
// descriptors take the lowest free numbers below the limit, whatever stays open above it.
bool limit_descriptors(rlim_t spare) {
  std::vector<rlim_t> open_fds;
  for (const std::string& name : listing_order("/proc/self/fd")) {
    open_fds.push_back(std::stoul(name));
  }
  std::sort(open_fds.begin(), open_fds.end());
  rlim_t limit = 0;
  rlim_t free_below = 0;
  for (std::size_t i = 0; free_below < spare; ++limit) {
    if (i < open_fds.size() && open_fds[i] == limit) {
      ++i;
    } else {
      ++free_below;
    }
  }
  const rlimit lowered{limit, limit};
  return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

TEST(walk_test, subdirectory_matches_come_where_it_is_listed) {
  TempTree tree({"sub"}, {"a.txt", "b.txt", "sub/c.txt", "sub/d.txt"});
  Paths expected;
  for (const std::string& name : listing_order(tree.root())) {
    if (name != "sub") {
      expected.push_back(tree.path(name));
      continue;
    }
    for (const std::string& inner : listing_order(tree.path("sub"))) {
      expected.push_back(tree.path("sub/" + inner));
    }
  }
  EXPECT_EQ(search_files("", tree.root()), expected);
}

TEST(walk_test, deeper_trees_come_depth_first_in_listing_order) {
  TempTree tree({"x/y/z", "x/w", "v"}, {"1.a", "x/2.a", "x/y/3.a", "x/y/z/4.a", "x/y/z/5.a",
                                        "x/w/6.a", "x/7.a", "v/8.a", "9.a"});
  const Paths found = search_files("", tree.root());
  EXPECT_EQ(sorted(found),
            sorted({tree.path("1.a"), tree.path("x/2.a"), tree.path("x/y/3.a"),
                    tree.path("x/y/z/4.a"), tree.path("x/y/z/5.a"), tree.path("x/w/6.a"),
                    tree.path("x/7.a"), tree.path("v/8.a"), tree.path("9.a")}));
  EXPECT_TRUE(in_walk_order(tree.root(), found));
  EXPECT_EQ(search_files(".a", tree.root()), found);
}

TEST(walk_test, entry_paths_keep_the_start_text) {
  TempTree tree({"t/sub"}, {"t/a.txt", "t/sub/c.txt"});
  const std::string start = tree.path("t");
  struct Case {
    std::string dir;
    std::string prefix;
  };
  const Case cases[] = {
      {start, start + "/"},
      {start + "/", start + "/"},
      {start + "//", start + "//"},
      {tree.root() + "/./t", tree.root() + "/./t/"},
      {tree.root() + "/t/sub/..", tree.root() + "/t/sub/../"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Paths found = search_files("", c.dir);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Paths{c.prefix + "a.txt", c.prefix + "sub/c.txt"}));
  }
}

TEST(walk_test, relative_start_gives_relative_paths) {
  TempTree tree({"t/sub"}, {"t/a.txt", "t/sub/c.txt"});
  // In a child, so that the test process keeps its working directory whatever happens.
  const auto found = run_in_child([&]() -> std::optional<Paths> {
    if (::chdir(tree.root().c_str()) != 0) return std::nullopt;
    Paths all = search_files("", "t");
    for (const std::string& path : search_files("c", "./t/")) all.push_back(path);
    return all;
  });
  ASSERT_TRUE(found.has_value());
  Paths sorted(found->begin(), found->end() - 1);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Paths{"t/a.txt", "t/sub/c.txt"}));
  EXPECT_EQ(found->back(), "./t/sub/c.txt");
}

TEST(walk_test, only_names_with_an_extension_are_reported) {
  struct Case {
    std::string_view name;
    bool reported;
  };
  const Case cases[] = {
      {"report.txt", true}, {"archive.tar.gz", true},
      {"notes.", true},     {".config.json", true},
      {"..cache", true},    {"...", true},
      {"a.", true},         {"Makefile", false},
      {".profile", false},  {".", false},
      {"x", false},         {".hidden_", false},
  };
  TempTree tree;
  for (const Case& c : cases) {
    if (c.name != ".") tree.add_files({c.name});
  }
  Paths expected;
  for (const std::string& name : listing_order(tree.root())) {
    const auto known = std::find_if(std::begin(cases), std::end(cases),
                                    [&](const Case& c) { return c.name == name; });
    ASSERT_NE(known, std::end(cases)) << name;
    if (known->reported) expected.push_back(tree.path(name));
  }
  EXPECT_EQ(search_files("", tree.root()), expected);
}

TEST(walk_test, fragment_is_an_exact_byte_substring_of_the_own_name) {
  // "café" is written once precomposed (NFC) and once with a combining accent (NFD).
  TempTree tree({"report", "photos.2023"},
                {"report.txt", "Report.md", "report/inner.log", "photos.2023/photos.jpg",
                 "caf\xC3\xA9.txt", "cafe\xCC\x81.txt", "a*b.txt"});
  const std::string root = tree.root() + "/";
  struct Case {
    std::string fragment;
    Paths expected;  // in any order
  };
  const Case cases[] = {
      {"Report", {root + "Report.md"}},
      {"port", {root + "report.txt", root + "Report.md"}},
      {"txt",
       {root + "report.txt", root + "caf\xC3\xA9.txt", root + "cafe\xCC\x81.txt",
        root + "a*b.txt"}},
      {"report.txt", {root + "report.txt"}},
      {"report.txt.", {}},
      {"REPORT", {}},
      {"inner", {root + "report/inner.log"}},
      {"report/inner", {}},
      {"/", {}},
      {"photos", {root + "photos.2023/photos.jpg"}},
      {"2023", {}},
      {"\xC3\xA9", {root + "caf\xC3\xA9.txt"}},
      {"e\xCC\x81", {root + "cafe\xCC\x81.txt"}},
      {"*", {root + "a*b.txt"}},
      {"a?b", {}},
      {std::string("a\0b", 3), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    EXPECT_EQ(sorted(search_files(c.fragment, tree.root())), sorted(c.expected));
  }
}

TEST(walk_test, unusable_start_gives_nothing) {
  TempTree tree({"dir"}, {"file.txt", "dir/a.txt"});
  const std::string cases[] = {
      tree.path("file.txt"),
      tree.path("file.txt/"),
      tree.path("missing"),
      "",
      std::string(tree.path("dir") + std::string("\0/x", 3)),
      std::string("\0", 1) + tree.path("dir"),
      "/" + std::string(5000, 'x'),
  };
  for (const std::string& dir : cases) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(search_files("", dir), Paths{});
  }
  tree.add_dirs({"empty"});
  EXPECT_EQ(search_files("", tree.path("empty")), Paths{});
}

TEST(walk_test, links_are_followed_and_reported_under_their_own_path) {
  TempTree tree({"sub", "real.d", "other"},
                {"sub/c.txt", "target.txt", "real.d/inner.txt", "other/c2.txt"});
  tree.add_symlink("l", "sub");
  tree.add_symlink("abs", tree.path("other"));
  tree.add_symlink("gone.txt", "nowhere");
  tree.add_symlink("file-link.txt", "target.txt");
  tree.add_symlink("dirlink.d", "real.d");
  const std::string root = tree.root() + "/";
  struct Case {
    std::string fragment;
    Paths expected;
  };
  const Case cases[] = {
      {"c", {root + "sub/c.txt", root + "l/c.txt", root + "other/c2.txt", root + "abs/c2.txt"}},
      {"gone", {root + "gone.txt"}},
      {"target", {root + "target.txt"}},
      {"link", {root + "file-link.txt"}},
      {"d", {}},
      {"inner", {root + "real.d/inner.txt", root + "dirlink.d/inner.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    EXPECT_EQ(sorted(search_files(c.fragment, tree.root())), sorted(c.expected));
  }
  EXPECT_TRUE(in_walk_order(tree.root(), search_files("", tree.root())));
}

TEST(walk_test, link_cycles_end_and_report_each_path_once) {
  TempTree self({"d"}, {"d/x.txt"});
  self.add_symlink("d/self", ".");
  self.add_symlink("d/root", "..");
  self.add_symlink("d/start", self.root());

  TempTree mutual({"a", "b"}, {"a/x.txt", "b/y.txt"});
  mutual.add_symlink("a/to-b", "../b");
  mutual.add_symlink("b/to-a", "../a");

  // Every directory links to every other and to the start: without a cycle rule the number of
  // paths grows beyond any practical bound.
  TempTree many;
  const char* dirs[] = {"p", "q", "r", "s", "t", "u"};
  for (const char* dir : dirs) {
    many.add_files({std::string(dir) + "/" + dir + ".txt"});
    many.add_symlink(std::string(dir) + "/up", "..");
    for (const char* other : dirs) {
      if (std::string_view(dir) != other) {
        many.add_symlink(std::string(dir) + "/to-" + other, "../" + std::string(other));
      }
    }
  }

  {
    SCOPED_TRACE("self and ancestors");
    EXPECT_EQ(search_files("", self.root()), Paths{self.path("d/x.txt")});
  }
  {
    SCOPED_TRACE("mutual");
    Paths found = search_files("", mutual.root());
    EXPECT_TRUE(in_walk_order(mutual.root(), found));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Paths{mutual.path("a/to-b/y.txt"), mutual.path("a/x.txt"),
                            mutual.path("b/to-a/x.txt"), mutual.path("b/y.txt")}));
  }
  {
    SCOPED_TRACE("many");
    const auto [found, names] = search_counting("", many.root());
    // Each directory entered twice, and each of its links tried from each walk of it.
    EXPECT_LE(names, 4 * std::size(dirs) * std::size(dirs)) << "names: " << names;
    EXPECT_TRUE(in_walk_order(many.root(), found));
    // Each directory is walked once without a link and once below one.
    EXPECT_EQ(
        name_counts(found),
        (std::map<std::string, int>{
            {"p.txt", 2}, {"q.txt", 2}, {"r.txt", 2}, {"s.txt", 2}, {"t.txt", 2}, {"u.txt", 2}}));
  }
}

TEST(walk_test, link_webs_walk_each_directory_once_without_and_once_below_links) {
  // Twelve directories on two levels, each holding links to all the others: the paths of
  // distinct directories through such a web number in the hundreds of millions.
  TempTree web;
  std::vector<std::string> dirs;
  for (const char* top : {"p0", "p1", "p2", "p3"}) {
    dirs.push_back(top);
    for (const char* inner : {"q0", "q1"}) dirs.push_back(std::string(top) + "/" + inner);
  }
  std::map<std::string, int> expected;
  for (const std::string& dir : dirs) {
    std::string name = dir;
    std::replace(name.begin(), name.end(), '/', '-');
    web.add_files({dir + "/" + name + ".txt"});
    expected[name + ".txt"] = 2;
    for (const std::string& other : dirs) {
      std::string link = other;
      std::replace(link.begin(), link.end(), '/', '-');
      if (other != dir) web.add_symlink(dir + "/to-" + link, web.path(other));
    }
  }
  const auto [found, names] = search_counting("", web.root());
  // Each directory entered twice, and each of its links tried from each walk of it.
  EXPECT_LE(names, 4 * dirs.size() * dirs.size()) << "names: " << names;
  EXPECT_EQ(name_counts(found), expected);
  EXPECT_TRUE(in_walk_order(web.root(), found));
}

TEST(walk_test, links_to_ancestors_of_the_start_do_not_walk_the_start_again) {
  {
    SCOPED_TRACE("a link to the whole tree from deep inside it, as a Wine prefix has");
    TempTree tree({"home/user/docs", "other"}, {"top.txt", "other/o.txt", "home/user/docs/a.txt"});
    tree.add_symlink("home/user/wine/dosdevices/z:", tree.root());
    const std::string user = tree.path("home/user");
    EXPECT_EQ(sorted(search_files("", user)),
              sorted({user + "/docs/a.txt", user + "/wine/dosdevices/z:/top.txt",
                      user + "/wine/dosdevices/z:/other/o.txt"}));
  }
  {
    SCOPED_TRACE("a link to the start's parent");
    TempTree tree({"sub/deeper"}, {"t.txt", "sub/deeper/c2.txt"});
    tree.add_symlink("sub/up", "..");
    const std::string sub = tree.path("sub");
    EXPECT_EQ(sorted(search_files("", sub)), sorted({sub + "/deeper/c2.txt", sub + "/up/t.txt"}));
  }
  {
    SCOPED_TRACE("links to every ancestor");
    // Each walk below one of these links would meet the start again, and the ones below it.
    constexpr int kDepth = 24;
    TempTree tree;
    const std::string start = tree.add_chain("", "a", kDepth, [](std::size_t level) {
      return std::vector<std::string>{"at" + std::to_string(level) + ".txt"};
    });
    std::string up;
    std::map<std::string, int> expected{{"at" + std::to_string(kDepth) + ".txt", 1}};
    for (int k = 1; k <= kDepth; ++k) {
      up += "../";
      tree.add_symlink(start.substr(tree.root().size() + 1) + "/up" + std::to_string(k), up);
      if (k < kDepth) expected["at" + std::to_string(kDepth - k) + ".txt"] = 1;
    }
    const auto [found, names] = search_counting("", start);
    // Each link tried once; none walks the chain above again.
    EXPECT_LE(names, std::size_t{4} * kDepth) << "names: " << names;
    EXPECT_EQ(name_counts(found), expected);
  }
}

TEST(walk_test, bind_mounts_of_a_directory_below_itself_are_not_walked_again) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  if (!private_mounts_available()) GTEST_SKIP() << "no mount namespace of our own here (a chroot?)";
  TempTree tree({"b/sub/m", "b/sub/n", "c"}, {"b/x.txt", "b/sub/y.txt", "c/z.txt"});
  const std::string b = tree.path("b");
  const auto found = run_in_child([&]() -> std::optional<Paths> {
    // A mount namespace of the child's own, so that nothing outlives it.
    if (!make_mounts_private()) return std::nullopt;
    // b below itself without any link; another folder bound at n is walked as usual. Shared
    // propagation repeats every later mount inside the earlier ones.
    if (::mount(b.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, b.c_str(), nullptr, MS_SHARED, nullptr) != 0 ||
        ::mount(tree.path("c").c_str(), (b + "/sub/n").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::nullopt;
    }
    for (int i = 0; i < 3; ++i) {
      if (::mount(b.c_str(), (b + "/sub/m").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return std::nullopt;
      }
    }
    return search_files("", b);
  });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(sorted(*found), sorted({b + "/x.txt", b + "/sub/y.txt", b + "/sub/n/z.txt"}));
}

TEST(walk_test, folders_that_can_be_listed_but_not_entered_count_by_the_type_query) {
  // In a folder of mode 0744 its entries can be listed but not queried: subfolders count as
  // files, and what its listing says are files stays files.
  TempTree tree({"p/inner.d", "p/plain", "q"}, {"p/file.txt", "p/inner.d/deep.txt", "q/q.txt"});
  tree.set_mode("p", 0744);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look as another user";
  ::chmod(tree.root().c_str(), 0755);
  const auto found = run_in_child([&]() -> std::optional<Paths> {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return std::nullopt;
    }
    return search_files("", tree.root());
  });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(sorted(*found),
            sorted({tree.path("p/file.txt"), tree.path("p/inner.d"), tree.path("q/q.txt")}));
}

TEST(walk_test, deep_chains_are_walked_in_linear_time) {
  // Reopening each level from the start would take minutes at this depth.
  constexpr std::size_t kDepth = 20000;
  TempTree tree;
  const std::string bottom = tree.add_chain("", "d", kDepth, [](std::size_t level) {
    return level % 5000 == 0 ? std::vector<std::string>{"at.txt", "zz-at.txt", "0-at.txt"}
                             : std::vector<std::string>{};
  });
  // Counted in names looked up, not in time: each level is entered once and, parked, gone back
  // to once by its child's "..", where a walk that reopens each parked level from the start
  // would look up about kDepth * kDepth / 2 names.
  const auto [found, names] = search_counting("at", tree.root(), WalkLimits{1, 16});
  EXPECT_LE(names, 3 * kDepth) << "names: " << names;
  EXPECT_EQ(name_counts(found),
            (std::map<std::string, int>{{"at.txt", 4}, {"zz-at.txt", 4}, {"0-at.txt", 4}}));
  // The deepest level's three files come last.
  ASSERT_GE(found.size(), 3u);
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(found.end()[-static_cast<std::ptrdiff_t>(i)].substr(0, bottom.size() + 1),
              bottom + "/");
  }
}

TEST(walk_test, chains_with_folders_of_nothing_but_a_subfolder_are_walked_in_linear_time) {
  // Every other folder holds only its subfolder, so that its parked listing has nothing left
  // once the walk is below it, and the folder above it has files still to list (each subfolder
  // has a name of its own, so that most come before some file in any file system's order). Both
  // are gone back to at once from below, where reopening the upper one along its path from the
  // top would look up about kDepth * kDepth / 4 names.
  constexpr std::size_t kDepth = 200;
  TempTree tree;
  std::string dir;
  for (std::size_t level = 0; level < kDepth; ++level) {
    dir += (level == 0 ? "d" : "/d") + std::to_string(level);
    if (level % 2 == 1) continue;
    for (int i = 0; i < 8; ++i) tree.add_files({dir + "/f" + std::to_string(i) + ".txt"});
  }
  tree.add_dirs({dir});
  const auto [found, names] = search_counting("f0", tree.root(), WalkLimits{1, 16});
  EXPECT_LE(names, 3 * kDepth) << "names: " << names;
  EXPECT_EQ(name_counts(found), (std::map<std::string, int>{{"f0.txt", kDepth / 2}}));
}

TEST(walk_test, link_cycles_far_below_the_start_end) {
  TempTree tree;
  const std::string bottom =
      tree.add_chain("", "d", 120, [](std::size_t) { return std::vector<std::string>{"f.txt"}; });
  const std::string below = bottom.substr(tree.root().size() + 1);
  // Back to the start, to a level kept in the scanned part of the path and to one far down.
  tree.add_symlink(below + "/to-start", tree.root());
  tree.add_symlink(below + "/to-near", tree.path("d/d"));
  std::string far = "d";
  for (int i = 1; i < 100; ++i) far += "/d";
  tree.add_symlink(below + "/to-far", tree.path(far));
  // All three lead to a directory on the path, so none is walked.
  Paths expected;
  for (std::string dir = tree.path("d"); dir.size() <= bottom.size(); dir += "/d") {
    expected.push_back(dir + "/f.txt");
  }
  EXPECT_EQ(search_files("f", tree.root()), expected);
}

TEST(walk_test, special_files_and_odd_names_are_reported) {
  TempTree tree({"bad\xFF", "ok"}, {"bad\xFF/x.txt", "ok/caf\xE9.txt", "ok/\xE2\x82.log"});
  tree.add_fifo("pipe.fifo");
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(
      sorted(search_files("", tree.root())),
      sorted({tree.path("bad" + replacement + "/x.txt"), tree.path("ok/caf" + replacement + ".txt"),
              tree.path("ok/" + replacement + ".log"), tree.path("pipe.fifo")}));
  // The name test looks at the raw bytes, not at the text that is reported.
  EXPECT_EQ(search_files("\xE9", tree.root()), Paths{tree.path("ok/caf" + replacement + ".txt")});
  EXPECT_EQ(search_files(replacement, tree.root()), Paths{});
}

TEST(walk_test, unreadable_directory_is_left_out) {
  TempTree tree({"open", "closed"}, {"open/a.txt", "closed/secret.txt", "b.txt"});
  tree.set_mode("closed", 0);
  const auto search = [&]() -> std::optional<Paths> { return search_files("", tree.root()); };
  std::optional<Paths> found;
  if (::geteuid() == 0) {
    // Root reads everything, so look as an unprivileged user from a child.
    ::chmod(tree.root().c_str(), 0755);
    found = run_in_child([&]() -> std::optional<Paths> {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        return std::nullopt;
      }
      return search();
    });
  } else if (::access(tree.path("closed").c_str(), R_OK) == 0) {
    GTEST_SKIP() << "this user can read a directory of mode 000";
  } else {
    found = search();
  }
  ASSERT_TRUE(found.has_value());
  std::sort(found->begin(), found->end());
  EXPECT_EQ(*found, (Paths{tree.path("b.txt"), tree.path("open/a.txt")}));
}

TEST(walk_test, deep_chain_needs_few_descriptors) {
  TempTree tree;
  const std::string bottom = tree.add_chain("", "d", 1500);
  tree.add_files({bottom.substr(tree.root().size() + 1) + "/bottom.txt"});
  const auto found = run_in_child([&]() -> std::optional<Paths> {
    const rlimit limit{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    return search_files("bottom", tree.root());
  });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, Paths{bottom + "/bottom.txt"});
}

// Files before and after the subdirectory at every level, so that the order shows whether each
// level resumes exactly where it left off after its listing was closed and reopened.
TEST(walk_test, deep_levels_resume_in_order) {
  struct Case {
    const char* what;
    std::string name;
    std::size_t depth;
  };
  const Case cases[] = {
      {"short names", "level", 150},
      // Well past PATH_MAX in total: reopening has to go in several steps.
      {"long names", std::string(200, 'n'), 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    // Names that differ from level to level, so that even listings ordered by a hash of the
    // name put files after the subdirectory at many levels.
    tree.add_chain("", c.name, c.depth, [](std::size_t level) {
      const std::string n = std::to_string(level);
      return std::vector<std::string>{"a" + n + ".txt", "m" + n + ".txt", "z" + n + ".txt",
                                      "zz" + n + ".txt", "zzz" + n + ".txt"};
    });
    Paths expected;
    std::string dir = tree.root();
    for (std::size_t level = 1; level <= c.depth; ++level) {
      dir += "/" + c.name;
      const std::string n = std::to_string(level);
      for (const char* stem : {"a", "m", "z", "zz", "zzz"})
        expected.push_back(dir + "/" + stem + n + ".txt");
    }
    const Paths found = search_files("", tree.root());
    EXPECT_EQ(sorted(found), sorted(expected));
    EXPECT_TRUE(in_walk_order(tree.root(), found));
    // With the fewest listings open that a walk can work with, and with hardly any descriptors
    // left in the process, it still finds the same.
    for (const unsigned threads : {1u, 4u}) {
      EXPECT_EQ(search_files("", tree.root(), WalkLimits{threads, 3}), found);
    }
    const auto starved = run_in_child([&]() -> std::optional<Paths> {
      if (!limit_descriptors(4)) return std::nullopt;
      return search_files("", tree.root(), WalkLimits{1, 1024});
    });
    ASSERT_TRUE(starved.has_value());
    EXPECT_EQ(*starved, found);
  }
}

TEST(walk_test, large_listings_arrive_whole) {
  // Listings far larger than one read, one of them parked half-read while a deep chain below
  // it is walked.
  TempTree tree({"big"}, {});
  tree.add_chain("big", "deep", 70, [](std::size_t level) {
    return std::vector<std::string>{"deep" + std::to_string(level) + ".txt"};
  });
  for (int i = 0; i < 4000; ++i) {
    tree.add_files({"big/file-" + std::to_string(i) + "-with-a-name-long-enough-to-fill.txt"});
  }
  const Paths found = search_files("", tree.root(), WalkLimits{1, 8});
  ASSERT_EQ(found.size(), 4070u);
  EXPECT_TRUE(in_walk_order(tree.root(), found));
  EXPECT_EQ(name_counts(found).size(), 4070u);
}

TEST(walk_test, deep_paths_through_many_links_resume_in_order) {
  // x0/next -> x1, x1/next -> x2, ...: the path below x0 crosses more links than one lookup
  // may follow, and every xN is also reached straight from the start.
  // Several files beside each link, named differently in each directory so that listings
  // ordered by a hash of the name still put some after the link: those are lost if a level is
  // not reopened.
  constexpr int kLinks = 110;
  TempTree tree;
  for (int i = 0; i <= kLinks; ++i) {
    const std::string dir = "x" + std::to_string(i) + "/";
    const std::string n = std::to_string(i);
    tree.add_files({dir + "a" + n + ".txt", dir + "b" + n + ".txt", dir + "m" + n + ".txt",
                    dir + "q" + n + ".txt", dir + "z" + n + ".txt"});
    if (i < kLinks) tree.add_symlink(dir + "next", "../x" + std::to_string(i + 1));
  }
  // Every xN but x0 is walked once straight from the start and once below a link.
  const Paths found = search_files("", tree.root(), WalkLimits{1, 8});
  std::map<std::string, int> expected;
  for (int i = 0; i <= kLinks; ++i) {
    const std::string n = std::to_string(i);
    for (const char* stem : {"a", "b", "m", "q", "z"}) expected[stem + n + ".txt"] = i == 0 ? 1 : 2;
  }
  EXPECT_EQ(name_counts(found), expected);
  EXPECT_TRUE(in_walk_order(tree.root(), found));
}

// The identity of the directory at path, following links.
DirId id_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return DirId{st.st_dev, st.st_ino};
}

TEST(walk_test, folders_reopened_along_their_paths_are_found_past_renames_above_them) {
  // start/a/b/c and the folder p that the link start/a/b/l leads to, reopened along their paths
  // from start after a change: found by their identities where a folder above them was only
  // renamed or its name given to another; where one is in its parent under no name (moved
  // elsewhere or removed), `missing` says how much of the path named it. The walk of a folder
  // handed over without its descriptor ends so with an error that says what happened.
  struct Case {
    const char* change_name;
    std::function<void(const std::string& start)> change;
    const char* rel;
    std::size_t missing;  // 0: found
  };
  const auto move = [](const char* from, const char* to) {
    return [from, to](const std::string& start) {
      ASSERT_EQ(std::rename((start + from).c_str(), (start + to).c_str()), 0) << from;
    };
  };
  const Case kCases[] = {
      {"nothing", [](const std::string&) {}, "a/b/c", 0},
      {"a renamed", move("/a", "/a2"), "a/b/c", 0},
      {"a and b renamed",
       [&](const std::string& start) {
         move("/a/b", "/a/b2")(start);
         move("/a", "/a2")(start);
       },
       "a/b/c", 0},
      {"b's name given to another folder",
       [&](const std::string& start) {
         move("/a/b", "/a/old")(start);
         ASSERT_EQ(::mkdir((start + "/a/b").c_str(), 0755), 0);
       },
       "a/b/c", 0},
      {"b moved out of a", move("/a/b", "/b"), "a/b/c", 3},
      {"c removed",
       [](const std::string& start) {
         ASSERT_EQ(::unlink((start + "/a/b/c/f.txt").c_str()), 0);
         ASSERT_EQ(::rmdir((start + "/a/b/c").c_str()), 0);
       },
       "a/b/c", 5},
      {"a renamed, the link kept", move("/a", "/a2"), "a/b/l", 0},
      {"the link led elsewhere",
       [](const std::string& start) {
         ASSERT_EQ(::unlink((start + "/a/b/l").c_str()), 0);
         ASSERT_EQ(::symlink("../../../q", (start + "/a/b/l").c_str()), 0);
       },
       "a/b/l", 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.change_name) + ", " + c.rel);
    TempTree tree({"q"}, {"start/a/b/c/f.txt", "p/g.txt"});
    tree.add_symlink("start/a/b/l", "../../../p");
    const std::string start = tree.path("start");
    const std::string dir = start + "/" + c.rel;
    const std::vector<DirId> above{id_of(start), id_of(start + "/a"), id_of(start + "/a/b")};
    const DirId id = id_of(dir);
    c.change(start);
    const Fd start_fd(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(start_fd.valid());
    std::size_t missing = 0;
    const Fd fd = reopen_below(start_fd.get(), c.rel, std::span(above).subspan(1), id, missing);
    if (c.missing == 0) {
      ASSERT_TRUE(fd.valid()) << std::strerror(errno);
      struct stat st {};
      ASSERT_EQ(::fstat(fd.get(), &st), 0);
      EXPECT_EQ((DirId{st.st_dev, st.st_ino}), id);
    } else {
      EXPECT_FALSE(fd.valid());
      EXPECT_EQ(errno, ENOENT);
      EXPECT_EQ(missing, c.missing);
    }
    // The same folder handed to a walk without its descriptor.
    Walker walker("", 16, start_fd.get());
    Region region;
    region.id = id;
    region.path = dir;
    region.name_start = dir.rfind('/') + 1;
    region.rel_start = start.size() + 1;
    region.above = above;
    Segment out;
    Claims claims;
    try {
      walker.walk(std::move(region), out, nullptr, claims);
      EXPECT_EQ(c.missing, 0u) << "no error";
      std::string text;
      out.paths.views(0, out.paths.size(), [&text](std::string_view view) { text += view; });
      EXPECT_EQ(text, dir + (c.rel == std::string_view("a/b/c") ? "/f.txt" : "/g.txt") +
                          std::string(1, '\0'));
    } catch (const std::system_error& error) {
      EXPECT_NE(c.missing, 0u) << error.what();
      EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
      EXPECT_EQ(std::string(error.what()),
                "the folder " + (start + "/" + c.rel).substr(0, start.size() + 1 + c.missing) +
                    " was moved or removed during the search: No such file or directory");
    }
  }
}

TEST(walk_test, concurrent_searches_do_not_disturb_each_other) {
  TempTree tree;
  tree.add_chain("", "c", 80, [](std::size_t) {
    return std::vector<std::string>{"one.txt", "two.md"};
  });
  tree.add_chain("side", "s", 10, [](std::size_t) { return std::vector<std::string>{"one.txt"}; });
  Paths expected;
  for (std::string dir = tree.path("c"); dir.size() <= tree.path("c").size() + 2 * 79;
       dir += "/c") {
    expected.push_back(dir + "/one.txt");
  }
  for (std::string dir = tree.path("side/s"); dir.size() <= tree.path("side/s").size() + 2 * 9;
       dir += "/s") {
    expected.push_back(dir + "/one.txt");
  }
  expected = sorted(expected);
  std::vector<Paths> found(4);
  std::vector<std::thread> threads;
  for (Paths& slot : found) {
    threads.emplace_back([&tree, &slot] { slot = search_files("one", tree.root()); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Paths& paths : found) EXPECT_EQ(sorted(paths), expected);
}

}  // namespace
}  // namespace pathmole

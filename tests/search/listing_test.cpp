// Cutting a listing's rest into parts for several idle threads keeps every record, in order.
#include "search/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace pathmole {
namespace {

using testing::TempTree;

struct Taken {
  std::vector<std::string> names;
  std::size_t dirs = 0;  // entries typed as directories, links or unknown
};

Taken take_all(Listing& listing, BufferPool& pool) {
  Taken taken;
  for (Entry entry; listing.take(entry, pool);) {
    taken.names.emplace_back(entry.name, entry.size);
    if (entry.type == DT_DIR || entry.type == DT_LNK || entry.type == DT_UNKNOWN) ++taken.dirs;
  }
  return taken;
}

// A listing of the folder at path, read whole, with `skip` entries already taken.
Listing read_whole(const std::string& path, std::size_t skip, BufferPool& pool) {
  Listing listing;
  listing.start(Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), false);
  Entry entry;
  for (std::size_t i = 0; i < skip; ++i) EXPECT_TRUE(listing.take(entry, pool));
  return listing.hand_rest(pool);
}

TEST(listing_test, a_split_keeps_every_record_in_order_and_shares_the_folders) {
  // Folders and files mixed, more than one read's worth of records, and a folder of files only.
  TempTree tree;
  for (int i = 0; i < 1500; ++i) tree.add_files({"mixed/file" + std::to_string(i) + ".txt"});
  for (int i = 0; i < 37; ++i) tree.add_dirs({"mixed/dir" + std::to_string(i)});
  tree.add_symlink("mixed/link", ".");
  tree.add_files({"files/a.txt", "files/b.txt", "files/c.txt"});
  struct Case {
    const char* folder;
    std::size_t skip;   // entries taken before the rest is split
    std::size_t parts;  // asked for
  };
  const Case kCases[] = {{"mixed", 0, 1},  {"mixed", 0, 4}, {"mixed", 700, 15}, {"mixed", 0, 38},
                         {"mixed", 0, 64}, {"mixed", 0, 0}, {"files", 0, 8},    {"files", 3, 8}};
  BufferPool pool;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.folder) + ", " + std::to_string(c.skip) + " taken, " +
                 std::to_string(c.parts) + " parts");
    Listing whole = read_whole(tree.path(c.folder), c.skip, pool);
    std::vector<Listing> parts = read_whole(tree.path(c.folder), c.skip, pool).split(c.parts);
    const Taken expected = take_all(whole, pool);
    // As many parts as asked for, but none without a folder, and always one.
    ASSERT_EQ(parts.size(),
              std::clamp<std::size_t>(c.parts, 1, std::max<std::size_t>(expected.dirs, 1)));
    std::vector<std::string> joined;
    std::vector<std::size_t> dirs;
    for (Listing& part : parts) {
      const Taken taken = take_all(part, pool);
      joined.insert(joined.end(), taken.names.begin(), taken.names.end());
      dirs.push_back(taken.dirs);
    }
    EXPECT_EQ(joined, expected.names);
    if (expected.dirs > 0) {
      // Every part holds a folder, and no part many more than another.
      for (const std::size_t n : dirs) {
        EXPECT_GE(n, expected.dirs / parts.size());
        EXPECT_LE(n, expected.dirs / parts.size() + 1);
      }
    }
  }
}

}  // namespace
}  // namespace pathmole

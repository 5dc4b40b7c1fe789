// A temporary directory tree for tests: built from short lists, removed with all it holds.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pathmole::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything below it on destruction.
// Relative paths name places below the root; parents are created as needed. Every operation
// throws std::runtime_error, naming the path and the system's reason, when the system refuses.
class TempTree {
 public:
  // An empty tree.
  TempTree();
  // A tree holding these directories and then these empty files.
  TempTree(std::initializer_list<std::string_view> dirs,
           std::initializer_list<std::string_view> files);
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree();

  // The root's absolute path, without a trailing "/".
  const std::string& root() const { return root_; }
  // root() joined with relative by one "/"; root() itself for the empty text.
  std::string path(std::string_view relative) const;

  // Creates each directory (and its missing parents).
  void add_dirs(std::initializer_list<std::string_view> relative);
  // Creates each file empty (and its missing parent directories).
  void add_files(std::initializer_list<std::string_view> relative);
  // Creates a symbolic link at relative whose text is target (not checked to exist).
  void add_symlink(std::string_view relative, std::string_view target);
  // Creates a named pipe.
  void add_fifo(std::string_view relative);
  // Changes a mode; the tree gives itself access back before it is removed.
  void set_mode(std::string_view relative, mode_t mode);
  // Creates a chain of `depth` nested directories each named `name` below relative `under`;
  // directory number n (1 for the top one) gets the empty files files_at(n) names, half of them
  // created before its subdirectory and half after. Works past the system's path-length limit.
  // Returns the full path of the deepest directory.
  std::string add_chain(std::string_view under, std::string_view name, std::size_t depth,
                        const std::function<std::vector<std::string>(std::size_t)>& files_at = {});

 private:
  std::string root_;
  std::vector<std::string> changed_modes_;
};

// The names in a directory's listing, in the order the file system yields them, without "."
// and ".."; throws std::runtime_error if it cannot be listed.
std::vector<std::string> listing_order(const std::string& dir);

}  // namespace pathmole::testing

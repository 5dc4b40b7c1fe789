// A small directory tree under the system's temporary folder, removed again with its owner.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pathmole::test {

class TempTree {
 public:
  // Creates an empty directory with a unique name; throws when that is impossible.
  TempTree() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pathmole-main-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The tree's root directory, without a trailing "/".
  const std::string& root() const { return root_; }

  // Creates each relative path as an empty file, with the directories above it.
  void add_files(std::initializer_list<std::string> relative_paths) const {
    for (const std::string& relative : relative_paths) {
      const std::filesystem::path path = std::filesystem::path(root_) / relative;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path).put('\n');
    }
  }

  // `root()` joined with `relative` by one "/".
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

 private:
  std::string root_;
};

}  // namespace pathmole::test

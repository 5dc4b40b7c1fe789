/*
 * Builds throwaway directory trees on the real file system and lists directories in their raw
 * order. The constructor makes a unique root, the add functions resolve relative paths against it,
 * and the destructor hands the root to rm. Building errors go through fail, which turns errno into
 * an exception; the destructor ignores errors, as throwing there would end the program. add_chain
 * and listing_order move one name at a time from an open directory descriptor instead of using
 * whole paths.
 */
#include "support/temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pathmole::testing {

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view path) {
  throw std::runtime_error(std::string(what) + " " + std::string(path) + ": " +
                           std::strerror(errno));
}

// Starts looking at index 1 so that a leading "/" yields no empty parent: "/tmp/a/b" makes "/tmp",
// "/tmp/a", then "/tmp/a/b". EEXIST is accepted because the upper levels usually exist already.
void make_dirs(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir", parent);
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir", path);
}

void make_parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
}

// O_EXCL makes a name that already exists an error. shown_as serves only the error text, since
// name may be relative to dir_fd.
void make_file_at(int dir_fd, const std::string& name, std::string_view shown_as) {
  const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("create", shown_as);
  ::close(fd);
}

std::string temp_base() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

TempTree::TempTree() {
  std::string pattern = temp_base() + "/pathmole-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", pattern);
  root_ = std::move(pattern);
}

// Once the delegated constructor has finished, the destructor runs even if add_dirs or add_files
// throws, so a half-built tree is still removed.
TempTree::TempTree(std::initializer_list<std::string_view> dirs,
                   std::initializer_list<std::string_view> files)
    : TempTree() {
  add_dirs(dirs);
  add_files(files);
}

TempTree::~TempTree() {
  // rm cannot list or empty a directory whose mode denies that to its owner.
  for (const std::string& changed : changed_modes_) ::chmod(changed.c_str(), 0700);
  // rm walks trees of any depth and length with bounded descriptors, which a short recursive
  // remover here could not; the deep-chain tests need exactly that.
  const char* argv[] = {"rm", "-rf", "--", root_.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
    int status = 0;
    // Waiting leaves no zombie and lets rm finish before the destructor returns.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string TempTree::path(std::string_view relative) const {
  if (relative.empty()) return root_;
  return root_ + "/" + std::string(relative);
}

void TempTree::add_dirs(std::initializer_list<std::string_view> relative) {
  for (std::string_view dir : relative) make_dirs(path(dir));
}

void TempTree::add_files(std::initializer_list<std::string_view> relative) {
  for (std::string_view file : relative) {
    const std::string full = path(file);
    make_parent(full);
    make_file_at(AT_FDCWD, full, full);
  }
}

void TempTree::add_symlink(std::string_view relative, std::string_view target) {
  const std::string full = path(relative);
  make_parent(full);
  if (::symlink(std::string(target).c_str(), full.c_str()) != 0) fail("symlink", full);
}

void TempTree::add_fifo(std::string_view relative) {
  const std::string full = path(relative);
  make_parent(full);
  if (::mkfifo(full.c_str(), 0644) != 0) fail("mkfifo", full);
}

void TempTree::set_mode(std::string_view relative, mode_t mode) {
  const std::string full = path(relative);
  if (::chmod(full.c_str(), mode) != 0) fail("chmod", full);
  changed_modes_.push_back(full);
}

// At the top of each pass, fd is the directory that receives the next subdirectory, full is its
// path, and after_subdir holds its files still to come. With three names from files_at, 3 / 2 = 1
// is created before the subdirectory and two after. A depth of 0 creates only under and returns
// its path.
std::string TempTree::add_chain(
    std::string_view under, std::string_view name, std::size_t depth,
    const std::function<std::vector<std::string>(std::size_t)>& files_at) {
  std::string full = path(under);
  make_dirs(full);
  // Each step goes relative to the directory above, so the chain may outgrow PATH_MAX.
  int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("open", full);
  const std::string dir_name(name);
  std::vector<std::string> after_subdir;  // files of the directory open on fd still to create
  // Captures fd by reference, so it writes into whichever directory the loop has reached, and
  // closes it before an error leaves add_chain.
  const auto make_files = [&](const std::vector<std::string>& names, std::size_t from,
                              std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      try {
        make_file_at(fd, names[i], full + "/" + names[i]);
      } catch (...) {
        ::close(fd);
        throw;
      }
    }
  };
  for (std::size_t level = 1; level <= depth; ++level) {
    if (::mkdirat(fd, dir_name.c_str(), 0755) != 0) {
      ::close(fd);
      fail("mkdir", full + "/" + dir_name);
    }
    // fd still names the parent here, so its second half lands after the subdirectory just made.
    // On the first pass the list is empty: under itself gets no files.
    make_files(after_subdir, 0, after_subdir.size());
    const int next = ::openat(fd, dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    full += "/" + dir_name;
    if (next < 0) fail("open", full);
    fd = next;
    // Calling an empty std::function would throw, so the default argument means no files.
    after_subdir = files_at ? files_at(level) : std::vector<std::string>{};
    make_files(after_subdir, 0, after_subdir.size() / 2);
    after_subdir.erase(after_subdir.begin(),
                       after_subdir.begin() + static_cast<std::ptrdiff_t>(after_subdir.size() / 2));
  }
  // The deepest directory has no subdirectory, so its second half is still pending.
  make_files(after_subdir, 0, after_subdir.size());
  ::close(fd);
  return full;
}

std::vector<std::string> listing_order(const std::string& dir) {
  // One name at a time, so that paths longer than the system's limit, or crossing more links than
  // one lookup may follow, can be listed too.
  int fd = ::open(dir.empty() || dir[0] != '/' ? "." : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t at = 0; fd >= 0 && at < dir.size();) {
    std::size_t end = dir.find('/', at);
    if (end == std::string::npos) end = dir.size();
    // Empty components are skipped: "/a//b/" opens "a", then "b". A failed open leaves fd
    // negative, which ends the loop.
    if (end > at) {
      const int next =
          ::openat(fd, dir.substr(at, end - at).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    at = end + 1;
  }
  // On success the stream owns fd and closedir closes it; on failure fd still has to be closed
  // here.
  DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
  if (listing == nullptr) {
    if (fd >= 0) ::close(fd);
    fail("opendir", dir);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // The name is copied because the next readdir may overwrite the entry.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace pathmole::testing

#include "search/apart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <new>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "search/fd.h"

namespace pathmole {

namespace {

// The child writes the paths, packed, into a memory file (which never makes it wait for the
// parent, as a pipe would, at every turn of a loaded machine's scheduler) and then its outcome on
// a pipe: one letter, then for `kFound` the number of paths in decimal, for `kFailed` the
// failure's text. The pipe's end, the child's exit, tells the parent the answer is all there.
constexpr char kFound = 'f';
constexpr char kOutOfMemory = 'm';
constexpr char kFailed = 'e';

// The child's descriptors for the outcome and the paths.
constexpr int kOutcomeFd = 3;
constexpr int kPathsFd = 4;

constexpr std::size_t kChunk = 1 << 20;

std::string pack(const std::vector<std::string>& paths) {
  std::size_t size = 0;
  for (const std::string& path : paths) size += path.size() + 1;
  std::string packed;
  packed.reserve(size);
  for (const std::string& path : paths) {
    packed += path;
    packed += '\0';
  }
  return packed;
}

// The search on this thread, its exceptions made values; its paths in `paths`.
SearchOutcome search_here(std::string_view name, std::string_view dir, const WalkLimits& limits,
                          const std::stop_token& stop, std::vector<std::string>& paths) {
  SearchOutcome outcome;
  try {
    paths = search_files(name, dir, limits, stop);
    outcome.count = paths.size();
  } catch (const SearchStopped&) {
    outcome.kind = SearchOutcome::Kind::stopped;
  } catch (const std::bad_alloc&) {
    outcome.kind = SearchOutcome::Kind::out_of_memory;
  } catch (const std::system_error& error) {
    outcome.kind = SearchOutcome::Kind::failed;
    try {
      outcome.error = error.what();
    } catch (const std::bad_alloc&) {
      outcome.kind = SearchOutcome::Kind::out_of_memory;
    }
  }
  return outcome;
}

// search_here with the paths packed, where no child can search.
SearchOutcome search_here(std::string_view name, std::string_view dir, const WalkLimits& limits,
                          const std::stop_token& stop) {
  std::vector<std::string> paths;
  SearchOutcome outcome = search_here(name, dir, limits, stop, paths);
  if (outcome.kind == SearchOutcome::Kind::found) {
    try {
      outcome.packed = pack(paths);
    } catch (const std::bad_alloc&) {
      outcome = SearchOutcome{SearchOutcome::Kind::out_of_memory, {}, 0, {}};
    }
  }
  return outcome;
}

// Writes all of text to fd; false when it cannot.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The child's whole life: searches and writes its answer (see kFound). Only the standard streams
// and its two descriptors stay open, so that a child the kernel holds up keeps nothing of its
// parent's open (the window's display connection among them) once the parent has ended.
[[noreturn]] void be_the_search(int outcome_fd, int paths_fd, pid_t parent, std::string_view name,
                                std::string_view dir, const WalkLimits& limits) {
  // Ends with the thread that started it, which lives as long as its process: a search nobody
  // waits for any more (the program has ended) does not walk on. A parent gone already is seen
  // at once.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
  // Moved out of the way first, then into place.
  const int outcome_copy = ::fcntl(outcome_fd, F_DUPFD, 10);
  const int paths_copy = ::fcntl(paths_fd, F_DUPFD, 10);
  if (outcome_copy < 0 || paths_copy < 0 || ::dup2(outcome_copy, kOutcomeFd) != kOutcomeFd ||
      ::dup2(paths_copy, kPathsFd) != kPathsFd) {
    ::_exit(1);
  }
  ::close_range(kPathsFd + 1, ~0U, 0);
  // Standard error stays for what a checking build reports; a held-up child keeps no reader of
  // the parent's output waiting.
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing >= 0) {
    ::dup2(nothing, 0);
    ::dup2(nothing, 1);
    ::close(nothing);
  }
  int status = 0;
  try {
    // The parent ends this process when it no longer wants the answer.
    std::vector<std::string> paths;
    const SearchOutcome outcome = search_here(name, dir, limits, {}, paths);
    std::string chunk;
    chunk.reserve(kChunk);
    bool written = true;
    for (const std::string& path : paths) {
      chunk.append(path);
      chunk.push_back('\0');
      if (chunk.size() >= kChunk) {
        written = write_all(kPathsFd, chunk);
        if (!written) break;
        chunk.clear();
      }
    }
    written = written && write_all(kPathsFd, chunk);
    std::string told;
    if (!written || outcome.kind == SearchOutcome::Kind::out_of_memory) {
      // A memory file that cannot grow is memory run out.
      told = kOutOfMemory;
    } else if (outcome.kind == SearchOutcome::Kind::failed) {
      told = kFailed + outcome.error;
    } else {
      told = kFound + std::to_string(paths.size());
    }
    if (!write_all(kOutcomeFd, told)) status = 1;
  } catch (...) {
    // Out of memory while writing: the parent sees no outcome and says so.
    status = 1;
  }
  // The answer is complete here, before the system takes this process's memory down, which for a
  // long list takes a while.
  ::close(kOutcomeFd);
  ::_exit(status);
}

// How reading the child's outcome ended.
enum class Reading { closed, stopped, broken };

// Reads what the child answers on `from` into `told` until the child closes it or the stop is
// requested, whichever comes first; `woken` becomes readable on the stop.
Reading read_outcome(int from, int woken, std::string& told) {
  for (;;) {
    pollfd ends[2] = {{from, POLLIN, 0}, {woken, POLLIN, 0}};
    if (::poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Reading::broken;
    }
    if (ends[1].revents != 0) return Reading::stopped;
    char buffer[4096];
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got > 0) told.append(buffer, static_cast<std::size_t>(got));
    if (got == 0) return Reading::closed;
    if (got < 0 && errno != EINTR && errno != EAGAIN) return Reading::broken;
  }
}

// The whole content of the memory file on fd.
std::string read_paths(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category());
  std::string packed(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t at = 0;
  while (at < packed.size()) {
    const ssize_t got = ::pread(fd, packed.data() + at, packed.size() - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::system_error(got < 0 ? errno : EIO, std::generic_category());
    at += static_cast<std::size_t>(got);
  }
  return packed;
}

// Waits for the child `pid` on a thread of its own, so that a child the kernel holds up holds up
// nobody. Where no thread can be started, the child stays unwaited for (a zombie) until the
// program ends.
void reap_later(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
}

// Why a child that gave no outcome ended.
std::string ended_without_outcome(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    return "the search's process was ended by signal " + std::to_string(WTERMSIG(status));
  }
  return "the search's process ended without an answer";
}

}  // namespace

std::vector<std::string> unpack_paths(std::string_view packed) {
  std::vector<std::string> paths;
  for (std::size_t at = 0; at < packed.size();) {
    const std::size_t end = packed.find('\0', at);
    if (end == std::string_view::npos) break;
    paths.emplace_back(packed.substr(at, end - at));
    at = end + 1;
  }
  return paths;
}

SearchOutcome search_files_apart(std::string_view name, std::string_view dir,
                                 const WalkLimits& limits, const std::stop_token& stop) {
  if (stop.stop_requested()) return SearchOutcome{SearchOutcome::Kind::stopped, {}, 0, {}};
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return search_here(name, dir, limits, stop);
  Fd from(ends[0]);
  Fd to(ends[1]);
  Fd paths(::memfd_create("pathmole-search", MFD_CLOEXEC));
  Fd woken(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!paths.valid() || !woken.valid()) return search_here(name, dir, limits, stop);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return search_here(name, dir, limits, stop);
  if (pid == 0) be_the_search(to.get(), paths.get(), parent, name, dir, limits);
  to.reset();
  std::string told;
  Reading reading = Reading::broken;
  {
    const int wake = woken.get();
    const std::stop_callback on_stop(stop, [wake] {
      const std::uint64_t one = 1;
      static_cast<void>(::write(wake, &one, sizeof one));
    });
    reading = read_outcome(from.get(), woken.get(), told);
  }
  if (reading != Reading::closed) {
    ::kill(pid, SIGKILL);
    reap_later(pid);
    if (reading == Reading::stopped) return SearchOutcome{SearchOutcome::Kind::stopped, {}, 0, {}};
    return SearchOutcome{SearchOutcome::Kind::failed, {}, 0, "its answer could not be read"};
  }
  if (told.empty()) {
    return SearchOutcome{SearchOutcome::Kind::failed, {}, 0, ended_without_outcome(pid)};
  }
  // A whole outcome needs nothing more of the child, which may still be ending.
  reap_later(pid);
  SearchOutcome outcome;
  switch (told.front()) {
    case kFound: {
      const auto [end, error] =
          std::from_chars(told.data() + 1, told.data() + told.size(), outcome.count);
      if (error != std::errc{} || end != told.data() + told.size()) break;
      try {
        outcome.packed = read_paths(paths.get());
      } catch (const std::bad_alloc&) {
        return SearchOutcome{SearchOutcome::Kind::out_of_memory, {}, 0, {}};
      } catch (const std::system_error& failure) {
        return SearchOutcome{SearchOutcome::Kind::failed,
                             {},
                             0,
                             std::string("its answer could not be read: ") + failure.what()};
      }
      return outcome;
    }
    case kOutOfMemory:
      return SearchOutcome{SearchOutcome::Kind::out_of_memory, {}, 0, {}};
    case kFailed:
      return SearchOutcome{SearchOutcome::Kind::failed, {}, 0, told.substr(1)};
    default:
      break;
  }
  return SearchOutcome{SearchOutcome::Kind::failed, {}, 0, "its answer could not be read"};
}

}  // namespace pathmole

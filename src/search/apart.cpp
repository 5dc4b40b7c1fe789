#include "search/apart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// What the child writes on its pipe: every path followed by a NUL (a path is never empty), then an
// empty record, then one letter for the outcome and, for a failure, the failure's text.
constexpr char kFound = 'f';
constexpr char kOutOfMemory = 'm';
constexpr char kFailed = 'e';

// The search on this thread, its exceptions made values.
SearchOutcome search_here(std::string_view name, std::string_view dir, const WalkLimits& limits,
                          const std::stop_token& stop) {
  SearchOutcome outcome;
  try {
    outcome.paths = search_files(name, dir, limits, stop);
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

// Writes all of text to fd; false when the reader has gone.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The child's whole life: searches and writes its outcome to out. Only the standard streams and
// out stay open, so that a child the kernel holds up keeps nothing of its parent's open (the
// window's display connection among them) after the parent has ended.
[[noreturn]] void be_the_search(int out, std::string_view name, std::string_view dir,
                                const WalkLimits& limits) {
  if (out != 3) {
    if (::dup2(out, 3) != 3) ::_exit(1);
    out = 3;
  }
  ::close_range(4, ~0U, 0);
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
    SearchOutcome outcome = search_here(name, dir, limits, {});
    std::string chunk;
    chunk.reserve(1 << 20);
    bool going = true;
    for (const std::string& path : outcome.paths) {
      chunk.append(path);
      chunk.push_back('\0');
      if (chunk.size() >= (1 << 20)) {
        going = write_all(out, chunk);
        if (!going) break;
        chunk.clear();
      }
    }
    chunk.push_back('\0');
    switch (outcome.kind) {
      case SearchOutcome::Kind::out_of_memory:
        chunk.push_back(kOutOfMemory);
        break;
      case SearchOutcome::Kind::failed:
        chunk.push_back(kFailed);
        chunk.append(outcome.error);
        break;
      default:
        chunk.push_back(kFound);
        break;
    }
    if (going && !write_all(out, chunk)) status = 1;
  } catch (...) {
    // Out of memory while writing: the parent sees no answer and says so.
    status = 1;
  }
  ::_exit(status);
}

// How reading the child's answer ended.
enum class Reading { closed, stopped, broken };

// Reads what the child answers on `from` into `answer` until the child closes it or the stop is
// requested, whichever comes first; `woken` becomes readable on the stop.
Reading read_answer(int from, int woken, std::string& answer) {
  constexpr std::size_t kChunk = 1 << 20;
  for (;;) {
    pollfd ends[2] = {{from, POLLIN, 0}, {woken, POLLIN, 0}};
    if (::poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Reading::broken;
    }
    if (ends[1].revents != 0) return Reading::stopped;
    const std::size_t had = answer.size();
    answer.resize(had + kChunk);
    const ssize_t got = ::read(from, answer.data() + had, kChunk);
    answer.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got == 0) return Reading::closed;
    if (got < 0 && errno != EINTR && errno != EAGAIN) return Reading::broken;
  }
}

// The outcome that the child's answer tells; `failed` when it broke off.
SearchOutcome read_outcome(const std::string& answer, int status) {
  SearchOutcome outcome;
  std::size_t at = 0;
  std::vector<std::string> paths;
  for (;;) {
    const std::size_t end = answer.find('\0', at);
    if (end == std::string::npos) {
      outcome.kind = SearchOutcome::Kind::failed;
      outcome.error = WIFSIGNALED(status) ? "the search's process was ended by signal " +
                                                std::to_string(WTERMSIG(status))
                                          : "the search's process ended without an answer";
      return outcome;
    }
    if (end == at) break;
    paths.emplace_back(answer, at, end - at);
    at = end + 1;
  }
  const std::string_view tail = std::string_view(answer).substr(at + 1);
  if (tail.empty()) {
    outcome.kind = SearchOutcome::Kind::failed;
    outcome.error = "the search's process ended without an answer";
  } else if (tail.front() == kOutOfMemory) {
    outcome.kind = SearchOutcome::Kind::out_of_memory;
  } else if (tail.front() == kFailed) {
    outcome.kind = SearchOutcome::Kind::failed;
    outcome.error = std::string(tail.substr(1));
  } else {
    outcome.paths = std::move(paths);
  }
  return outcome;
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

}  // namespace

SearchOutcome search_files_apart(std::string_view name, std::string_view dir,
                                 const WalkLimits& limits, const std::stop_token& stop) {
  if (stop.stop_requested()) return SearchOutcome{SearchOutcome::Kind::stopped, {}, {}};
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return search_here(name, dir, limits, stop);
  Fd from(ends[0]);
  Fd to(ends[1]);
  Fd woken(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!woken.valid()) return search_here(name, dir, limits, stop);
  // A larger pipe takes a long list in fewer turns; the default size works too.
  ::fcntl(to.get(), F_SETPIPE_SZ, 1 << 20);
  const pid_t pid = ::fork();
  if (pid < 0) return search_here(name, dir, limits, stop);
  if (pid == 0) be_the_search(to.get(), name, dir, limits);
  to.reset();
  std::string answer;
  Reading reading = Reading::broken;
  {
    const int wake = woken.get();
    const std::stop_callback on_stop(stop, [wake] {
      const std::uint64_t one = 1;
      static_cast<void>(::write(wake, &one, sizeof one));
    });
    reading = read_answer(from.get(), woken.get(), answer);
  }
  if (reading != Reading::closed) {
    ::kill(pid, SIGKILL);
    reap_later(pid);
    if (reading == Reading::stopped) return SearchOutcome{SearchOutcome::Kind::stopped, {}, {}};
    return SearchOutcome{SearchOutcome::Kind::failed, {}, "its answer could not be read"};
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return read_outcome(answer, status);
}

}  // namespace pathmole

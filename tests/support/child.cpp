/*
 * Runs a callback in a forked process and carries its result back over a pipe. The child writes
 * each string followed by a NUL and reports success through its exit status; the parent reads to
 * end of file, reaps the child and only then splits the bytes. Any other ending discards what was
 * received, so callers never see partial output. The mount probe goes through the same path
 * because unshare changes the process that calls it.
 */
#include "support/child.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace pathmole::testing {

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

[[noreturn]] void child_main(int out,
                             const std::function<std::optional<std::vector<std::string>>()>& body) {
  int status = 1;
  try {
    if (const auto lines = body()) {
      status = 0;
      for (const std::string& line : *lines) {
        if (!write_all(out, line.c_str(), line.size() + 1)) status = 1;
      }
    }
  } catch (...) {
    status = 1;
  }
  // _exit: the child must not run the parent's exit handlers or flush its test output.
  ::_exit(status);
}

}  // namespace

std::optional<std::vector<std::string>> run_in_child(
    const std::function<std::optional<std::vector<std::string>>()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    child_main(pipe_fds[1], body);
  }
  ::close(pipe_fds[1]);
  // Drain the pipe before waiting: a child with more output than the pipe holds would block in
  // write and never exit.
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < received.size();) {
    // child_main exits with 0 only if each line went out with its NUL, so find succeeds here; npos
    // + 1 would wrap start to 0 and loop forever.
    const std::size_t end = received.find('\0', start);
    lines.push_back(received.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool make_mounts_private() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool private_mounts_available() {
  const auto probe = run_in_child([]() -> std::optional<std::vector<std::string>> {
    if (!make_mounts_private()) return std::nullopt;
    // An empty list is still a value, so it counts as success.
    return std::vector<std::string>{};
  });
  return probe.has_value();
}

}  // namespace pathmole::testing

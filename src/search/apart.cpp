#include "search/apart.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/json_strings.h"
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

// The paths of `paths` as one text.
std::string joined(const PackedPaths& paths) {
  std::string packed;
  packed.reserve(paths.size);
  for (const std::string_view part : paths.parts) packed.append(part);
  return packed;
}

// The search on this thread, its exceptions made values; its result goes to take.
SearchOutcome search_here(std::string_view name, std::string_view dir, const WalkLimits& limits,
                          const std::stop_token& stop, const TakeResult& take) {
  SearchOutcome outcome;
  try {
    search_files(name, dir, limits, stop, take);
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

// The compact JSON array of the strings that `packed` holds (see PackedPaths).
std::string json_array(std::string_view packed) {
  std::string json = "[";
  append_json_strings_packed(json, packed);
  // The comma after the last string gives way to the array's end.
  if (json.size() > 1) json.pop_back();
  json.push_back(']');
  return json;
}

// search_here with the paths in `form` in the outcome, where no child can search.
SearchOutcome search_here(std::string_view name, std::string_view dir, const WalkLimits& limits,
                          const std::stop_token& stop, PathsForm form) {
  std::string packed;
  std::size_t count = 0;
  SearchOutcome outcome = search_here(name, dir, limits, stop,
                                      [&](const PackedPaths& paths, const ResultThreads& threads) {
                                        count = count_packed_paths(paths, threads);
                                        packed = joined(paths);
                                      });
  if (outcome.kind == SearchOutcome::Kind::found) {
    try {
      if (form == PathsForm::json) {
        outcome.json = SharedText(json_array(packed));
      } else {
        outcome.packed = SharedText(std::move(packed));
      }
    } catch (const std::bad_alloc&) {
      return SearchOutcome{SearchOutcome::Kind::out_of_memory, {}, 0, {}, {}};
    }
    outcome.count = count;
  }
  return outcome;
}

// A mapping of a memory file, given back when it goes.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* data, std::size_t size) : data_(data), size_(size) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Mapping& operator=(Mapping&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  char* data() const { return static_cast<char*>(data_); }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Takes the memory of bytes [from, to) of the file on fd, mapped at `mapped`, which must be
// whole pages of it. The memory is taken before the copy, where running out of it is an error to
// report; taken while copying, it would end this process. Each thread takes that of its own
// stretch: taking the whole file's at once (fallocate) runs on one thread, for a million paths
// about a tenth of an every-file search. False where the system gives none.
bool take_memory(int fd, char* mapped, std::size_t from, std::size_t to) {
  if (::madvise(mapped + from, to - from, MADV_POPULATE_WRITE) == 0) return true;
  // A system from before Linux 5.14 knows no MADV_POPULATE_WRITE.
  return errno == EINVAL &&
         ::fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(to - from)) == 0;
}

// Makes the memory file on fd `size` bytes long and has each thread write a stretch of it, i from
// starts[i] to starts[i + 1], with write(i, where), through a mapping that `kept` holds on
// return; false when the file cannot hold them.
bool write_in_stretches(int fd, std::size_t size, const std::vector<std::size_t>& starts,
                        const ResultThreads& threads, Mapping& kept,
                        const std::function<void(std::size_t, char*)>& write) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
  void* const mapped = ::mmap(nullptr, size, PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return false;
  kept = Mapping(mapped, size);
  char* const out = kept.data();
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::atomic<bool> taken{true};
  threads.run(starts.size() - 1, [&](std::size_t i) {
    // The pages that the stretch touches; those it shares with the next are taken by both.
    const std::size_t from = starts[i] / page * page;
    const std::size_t to =
        std::min((starts[i + 1] + page - 1) / page * page, (size + page - 1) / page * page);
    if (from == to) return;
    if (!take_memory(fd, out, from, to)) {
      taken.store(false, std::memory_order_relaxed);
      return;
    }
    write(i, out + starts[i]);
  });
  return taken.load(std::memory_order_relaxed);
}

// Writes `paths` into the memory file on fd, which it makes just large enough, each thread a
// stretch of it, through a mapping that `kept` holds on return; false when the file cannot hold
// them.
bool write_packed(int fd, const PackedPaths& paths, const ResultThreads& threads, Mapping& kept) {
  if (paths.size == 0) return true;
  const std::vector<PackedPlace> places = packed_stretches(paths, threads.parts_for(paths.size));
  // Where each stretch begins in the file.
  std::vector<std::size_t> starts;
  starts.reserve(places.size());
  std::size_t passed = 0;  // bytes of the parts before places[i].part
  std::size_t part = 0;
  for (const PackedPlace& place : places) {
    for (; part < place.part; ++part) passed += paths.parts[part].size();
    starts.push_back(passed + place.offset);
  }
  return write_in_stretches(fd, paths.size, starts, threads, kept, [&](std::size_t i, char* at) {
    for_each_packed_view(paths, places[i], places[i + 1], [&](std::string_view text) {
      std::memcpy(at, text.data(), text.size());
      at += text.size();
    });
  });
}

// Writes the compact JSON array of `paths` into the memory file on fd as write_packed writes
// them, each thread escaping its stretch straight into the file once each has counted the size
// of its own; `count` gets the number of paths.
bool write_json(int fd, const PackedPaths& paths, const ResultThreads& threads, Mapping& kept,
                std::size_t& count) {
  count = 0;
  if (paths.size == 0) return ::pwrite(fd, "[]", 2, 0) == 2;
  const std::vector<PackedPlace> places = packed_stretches(paths, threads.parts_for(paths.size));
  const std::size_t stretches = places.size() - 1;
  std::vector<std::size_t> sizes(stretches, 0);
  std::vector<std::size_t> counts(stretches, 0);
  threads.run(stretches, [&](std::size_t i) {
    for_each_packed_view(paths, places[i], places[i + 1], [&](std::string_view text) {
      sizes[i] += json_strings_packed_size(text);
      counts[i] += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0'));
    });
  });
  // "[", then each string and a comma; the last comma gives way to "]".
  std::vector<std::size_t> starts{1};
  for (std::size_t i = 0; i < stretches; ++i) {
    starts.push_back(starts.back() + sizes[i]);
    count += counts[i];
  }
  const std::size_t size = starts.back();
  if (!write_in_stretches(fd, size, starts, threads, kept, [&](std::size_t i, char* at) {
        for_each_packed_view(paths, places[i], places[i + 1], [&](std::string_view text) {
          at = write_json_strings_packed(at, text);
        });
      })) {
    return false;
  }
  kept.data()[0] = '[';
  kept.data()[size - 1] = ']';
  return true;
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

// The whole content of the memory file on fd.
std::string read_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category());
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t at = 0;
  while (at < content.size()) {
    const ssize_t got =
        ::pread(fd, content.data() + at, content.size() - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::system_error(got < 0 ? errno : EIO, std::generic_category());
    at += static_cast<std::size_t>(got);
  }
  return content;
}

// The memory file on fd, mapped as it is, for as long as any copy of the text is kept: a long
// list is neither copied nor freed here.
SharedText mapped_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category());
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return {};
  void* const data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) throw std::system_error(errno, std::generic_category());
  // Should making the owner fail, it unmaps the file itself.
  std::shared_ptr<const void> owner(
      data, [size](const void* mapped) { ::munmap(const_cast<void*>(mapped), size); });
  return SharedText(std::string_view(static_cast<const char*>(data), size), std::move(owner));
}

// What a search is asked for, as the parent writes it into the memory file that the child then
// writes its paths into: the thread count and the descriptor limit as decimal numbers, the form
// (0 packed, 1 JSON) and the size of the fragment, each followed by a space, then the fragment
// and the start directory.
std::string request_text(std::string_view name, std::string_view dir, const WalkLimits& limits,
                         PathsForm form) {
  std::string text = std::to_string(limits.threads) + ' ' + std::to_string(limits.max_open) + ' ' +
                     (form == PathsForm::json ? "1 " : "0 ") + std::to_string(name.size()) + ' ';
  text.append(name);
  text.append(dir);
  return text;
}

struct Request {
  std::string name;
  std::string dir;
  WalkLimits limits;
  PathsForm form = PathsForm::packed;
};

// The request that request_text wrote; false when the text is not one.
bool read_request(const std::string& text, Request& request) {
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  std::size_t name_size = 0;
  unsigned form = 0;
  const auto read_number = [&](auto& number) {
    const auto [next, error] = std::from_chars(at, end, number);
    if (error != std::errc{} || next == end || *next != ' ') return false;
    at = next + 1;
    return true;
  };
  if (!read_number(request.limits.threads) || !read_number(request.limits.max_open) ||
      !read_number(form) || form > 1 || !read_number(name_size) ||
      static_cast<std::size_t>(end - at) < name_size) {
    return false;
  }
  request.form = form == 1 ? PathsForm::json : PathsForm::packed;
  request.name.assign(at, name_size);
  request.dir.assign(at + name_size, end);
  return true;
}

// Tells the parent `told` and ends the search's process, its threads with it. The answer is
// complete before the system takes this process's memory down, which for a long list takes a
// while.
[[noreturn]] void answer_and_end(const std::string& told) {
  const int status = write_all(kOutcomeFd, told) ? 0 : 1;
  ::close(kOutcomeFd);
  ::_exit(status);
}

// The child's whole life: reads its request from the memory file on paths_fd, searches and writes
// its answer there (see kFound). Only the standard streams and its two descriptors stay open, so
// that a child the kernel holds up keeps nothing of its parent's open (the window's display
// connection among them) once the parent has ended.
[[noreturn]] void be_the_search(int outcome_fd, int paths_fd, pid_t parent) {
  // Ends with the thread that started it: a search nobody waits for any more (the program has
  // ended) does not walk on. A parent gone already is seen at once.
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
  try {
    Request request;
    if (!read_request(read_file(kPathsFd), request) || ::ftruncate(kPathsFd, 0) != 0) ::_exit(1);
    // The parent ends this process when it no longer wants the answer.
    const PathsForm form = request.form;
    const SearchOutcome outcome = search_here(
        request.name, request.dir, request.limits, {},
        [form](const PackedPaths& paths, const ResultThreads& threads) {
          // Nothing can fail once the result is taken, so the answer goes out from here: what
          // the search would do after it (end its threads, give back the blocks its paths were
          // written into, free its pieces) is a tenth of an every-file search, and the system
          // does it anyway as this process ends. So is the mapping the paths were written
          // through, which `written` holds until then.
          Mapping written;
          std::size_t count = 0;
          bool fits = false;
          if (form == PathsForm::json) {
            fits = write_json(kPathsFd, paths, threads, written, count);
          } else {
            count = count_packed_paths(paths, threads);
            fits = write_packed(kPathsFd, paths, threads, written);
          }
          // A memory file that cannot grow is memory run out.
          answer_and_end(fits ? kFound + std::to_string(count) : std::string(1, kOutOfMemory));
        });
    // Here the result was not taken: a start that cannot be walked finds nothing.
    switch (outcome.kind) {
      case SearchOutcome::Kind::out_of_memory:
        answer_and_end(std::string(1, kOutOfMemory));
      case SearchOutcome::Kind::failed:
        answer_and_end(kFailed + outcome.error);
      default:
        if (form == PathsForm::json && ::pwrite(kPathsFd, "[]", 2, 0) != 2) {
          answer_and_end(std::string(1, kOutOfMemory));
        }
        answer_and_end(kFound + std::string("0"));
    }
  } catch (...) {
    // Out of memory while writing: the parent sees no outcome and says so.
  }
  ::close(kOutcomeFd);
  ::_exit(1);
}

// How waiting for the child's outcome ended.
enum class Reading { closed, stopped, broken };

// Reads what the child answers on `from` into `told` until the child closes it or the stop is
// requested, whichever comes first; `woken` is an eventfd that the stop makes readable.
Reading await_outcome(int from, int woken, const std::stop_token& stop, std::string& told) {
  const std::stop_callback on_stop(stop, [woken] {
    const std::uint64_t one = 1;
    static_cast<void>(::write(woken, &one, sizeof one));
  });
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

SearchOutcome stopped_outcome() {
  return SearchOutcome{SearchOutcome::Kind::stopped, {}, 0, {}, {}};
}

SearchOutcome failed_outcome(std::string why) {
  return SearchOutcome{SearchOutcome::Kind::failed, {}, 0, std::move(why), {}};
}

// The outcome that a child's whole answer tells: `told`, and the paths in its memory file.
SearchOutcome outcome_of(const std::string& told, int paths_fd, PathsForm form) {
  SearchOutcome outcome;
  switch (told.empty() ? '\0' : told.front()) {
    case kFound: {
      const auto [end, error] =
          std::from_chars(told.data() + 1, told.data() + told.size(), outcome.count);
      if (error != std::errc{} || end != told.data() + told.size()) break;
      try {
        (form == PathsForm::json ? outcome.json : outcome.packed) = mapped_file(paths_fd);
      } catch (const std::bad_alloc&) {
        return SearchOutcome{SearchOutcome::Kind::out_of_memory, {}, 0, {}, {}};
      } catch (const std::system_error& failure) {
        return failed_outcome(std::string("its answer could not be read: ") + failure.what());
      }
      return outcome;
    }
    case kOutOfMemory:
      return SearchOutcome{SearchOutcome::Kind::out_of_memory, {}, 0, {}, {}};
    case kFailed:
      return failed_outcome(told.substr(1));
    default:
      break;
  }
  return failed_outcome("its answer could not be read");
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

// What a search apart needs before its child starts: the outcome's pipe, the memory file with
// the request in it, and the eventfd that a stop wakes the wait with.
struct Ends {
  Fd from;
  Fd to;
  Fd paths;
  Fd woken;
};

// The ends for a search of name in dir, or none (all invalid) where the system gives none.
Ends make_ends(std::string_view name, std::string_view dir, const WalkLimits& limits,
               PathsForm form) {
  Ends ends;
  int pipe_ends[2] = {-1, -1};
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
  ends.from = Fd(pipe_ends[0]);
  ends.to = Fd(pipe_ends[1]);
  ends.paths = Fd(::memfd_create("pathmole-search", MFD_CLOEXEC));
  ends.woken = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ends.paths.valid() || !ends.woken.valid()) return {};
  try {
    if (!write_all(ends.paths.get(), request_text(name, dir, limits, form))) return {};
  } catch (const std::bad_alloc&) {
    return {};
  }
  return ends;
}

// Sends `byte` over the socket `to`, with the descriptors `fds` (none to 2); false if it did not
// go.
bool send_with_fds(int to, char byte, const int* fds, std::size_t count) {
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
  }
  for (;;) {
    const ssize_t sent = ::sendmsg(to, &message, MSG_NOSIGNAL);
    if (sent == 1) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

// Receives one byte from the socket `from` with up to 2 descriptors, which go into fds (-1 for
// those that did not come); 0 when the socket ended or failed.
char receive_with_fds(int from, int (&fds)[2]) {
  fds[0] = fds[1] = -1;
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  while ((got = ::recvmsg(from, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (got != 1) return 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count =
        std::min<std::size_t>((header->cmsg_len - CMSG_LEN(0)) / sizeof(int), 2);
    std::memcpy(fds, CMSG_DATA(header), count * sizeof(int));
  }
  return byte;
}

// The starter's whole life: for each request on `socket` (a byte, with the outcome pipe's write
// end and the memory file), forks a search child and answers with a pidfd for it, until the
// socket ends. Single-threaded, so that each fork is safe.
[[noreturn]] void be_the_starter(int socket, pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
  // Its children end without being waited for.
  ::signal(SIGCHLD, SIG_IGN);
  if (::dup2(socket, 3) != 3) ::_exit(1);
  ::close_range(4, ~0U, 0);
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing >= 0) {
    ::dup2(nothing, 0);
    ::dup2(nothing, 1);
    ::close(nothing);
  }
  const pid_t self = ::getpid();
  for (;;) {
    int fds[2];
    if (receive_with_fds(3, fds) == 0) ::_exit(0);
    pid_t pid = -1;
    if (fds[0] >= 0 && fds[1] >= 0) {
      pid = ::fork();
      if (pid == 0) be_the_search(fds[0], fds[1], self);
    }
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    // As a system call: glibc 2.36's <sys/pidfd.h> declares its functions without C linkage.
    const int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (pid > 0 && pidfd < 0) ::kill(pid, SIGKILL);  // it could not be stopped
    if (!send_with_fds(3, pidfd >= 0 ? 'y' : 'n', &pidfd, pidfd >= 0 ? 1 : 0)) ::_exit(0);
    if (pidfd >= 0) ::close(pidfd);
  }
}

}  // namespace

struct SearchStarter::Channel {
  Fd socket;
  std::mutex mutex;  // one request and its answer at a time
};

SearchStarter SearchStarter::start() {
  int sockets[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return {};
  Fd ours(sockets[0]);
  Fd theirs(sockets[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) be_the_starter(theirs.get(), parent);
  SearchStarter starter;
  try {
    starter.channel_ = std::make_shared<Channel>();
  } catch (const std::bad_alloc&) {
    return {};  // the starter ends with its socket
  }
  starter.channel_->socket = std::move(ours);
  return starter;
}

SearchOutcome SearchStarter::search(std::string_view name, std::string_view dir,
                                    const WalkLimits& limits, const std::stop_token& stop,
                                    PathsForm form) const {
  if (!channel_) return search_files_apart(name, dir, limits, stop, form);
  if (stop.stop_requested()) return stopped_outcome();
  Ends ends = make_ends(name, dir, limits, form);
  if (!ends.from.valid()) return search_here(name, dir, limits, stop, form);
  Fd pidfd;
  {
    const std::lock_guard lock(channel_->mutex);
    const int fds[2] = {ends.to.get(), ends.paths.get()};
    int answer[2] = {-1, -1};
    if (send_with_fds(channel_->socket.get(), 's', fds, 2) &&
        receive_with_fds(channel_->socket.get(), answer) == 'y') {
      pidfd = Fd(answer[0]);
    }
    if (answer[1] >= 0) ::close(answer[1]);
  }
  // The starter is gone (or could not start this one): this thread starts it.
  if (!pidfd.valid()) return search_files_apart(name, dir, limits, stop, form);
  ends.to.reset();
  std::string told;
  const Reading reading = await_outcome(ends.from.get(), ends.woken.get(), stop, told);
  if (reading != Reading::closed) {
    // The starter waits for it.
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    return reading == Reading::stopped ? stopped_outcome()
                                       : failed_outcome("its answer could not be read");
  }
  if (told.empty()) return failed_outcome("the search's process ended without an answer");
  return outcome_of(told, ends.paths.get(), form);
}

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

// Whether this process has threads beside the calling one (or cannot tell).
bool has_other_threads() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return true;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
  ::closedir(tasks);
  return count != 1;
}

SearchOutcome search_files_apart(std::string_view name, std::string_view dir,
                                 const WalkLimits& limits, const std::stop_token& stop,
                                 PathsForm form) {
  if (stop.stop_requested()) return stopped_outcome();
  // A child forked from a process with several threads walks on one thread: a lock that another
  // thread held at the fork stays held in the child for good, and starting threads there is what
  // ThreadSanitizer, for one, refuses ("starting new threads after multi-threaded fork"). The
  // window forks its searches from a starter of one thread instead (SearchStarter), whose
  // children walk on every thread.
  WalkLimits child_limits = limits;
  if (has_other_threads()) child_limits.threads = 1;
  Ends ends = make_ends(name, dir, child_limits, form);
  if (!ends.from.valid()) return search_here(name, dir, limits, stop, form);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return search_here(name, dir, limits, stop, form);
  if (pid == 0) be_the_search(ends.to.get(), ends.paths.get(), parent);
  ends.to.reset();
  std::string told;
  const Reading reading = await_outcome(ends.from.get(), ends.woken.get(), stop, told);
  if (reading != Reading::closed) {
    ::kill(pid, SIGKILL);
    reap_later(pid);
    return reading == Reading::stopped ? stopped_outcome()
                                       : failed_outcome("its answer could not be read");
  }
  if (told.empty()) return failed_outcome(ended_without_outcome(pid));
  // A whole outcome needs nothing more of the child, which may still be ending.
  reap_later(pid);
  return outcome_of(told, ends.paths.get(), form);
}

}  // namespace pathmole

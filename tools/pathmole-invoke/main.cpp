// pathmole-invoke COMMAND ARGS_JSON: runs one invoke through the command dispatcher, as the page
// would, and prints its reply. For trying a command from a shell and for scripted tests.
//
// Exit status: 0 and the reply's JSON on one line on success; 1 and the error text on one line on
// a failure reply; 2 and a message on standard error when the tool itself is used wrongly (bad
// JSON included); 3 when the dispatcher did not reply or the reply could not be written.
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_strings.h"
#include "main/dispatch.h"
#include "shell/invoke.h"

namespace {

constexpr int kExitFailureReply = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInternal = 3;

// A reply of a million paths is tens of megabytes: written in blocks of this size as it is made.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;

// Writes all of `bytes` to standard output; false (with errno set) when the system refuses.
bool write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Writes all of `texts` to standard output, in order, with as few writev calls as they take;
// false (with errno set) when the system refuses.
bool write_stdout_all(std::vector<iovec> texts) {
  std::size_t next = 0;
  while (next < texts.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(texts.size() - next, IOV_MAX));
    ssize_t written = ::writev(STDOUT_FILENO, texts.data() + next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Past what went whole, then into the one that went in part.
    while (next < texts.size() && static_cast<std::size_t>(written) >= texts[next].iov_len) {
      written -= static_cast<ssize_t>(texts[next++].iov_len);
    }
    if (written > 0) {
      texts[next].iov_base = static_cast<char*>(texts[next].iov_base) + written;
      texts[next].iov_len -= static_cast<std::size_t>(written);
    }
  }
  return true;
}

// Bytes of packed strings made into JSON at once at most: a reply of millions of paths is not
// held whole twice.
constexpr std::size_t kJsonRound = std::size_t{64} << 20;

// Where a stretch of `packed` that should end near `end` ends: after the first NUL from there
// on, or at the end.
std::size_t stretch_end(std::string_view packed, std::size_t end) {
  if (end == 0) return 0;
  if (end >= packed.size()) return packed.size();
  const std::size_t nul = packed.find('\0', end - 1);
  return nul == std::string_view::npos ? packed.size() : nul + 1;
}

// Memory of its own from the system for one stretch of a reply, given back when it goes. Not the
// allocator's: a thread's first allocation makes the allocator an arena for it, tens of
// megabytes of mappings made and trimmed, which holds up every other thread's page faults.
class Text {
 public:
  Text() = default;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text() { reset(); }

  // Room for `size` bytes, the text held before given back; false (errno set) where the system
  // gives none.
  bool make_room(std::size_t size) {
    reset();
    if (size == 0) return true;
    void* const data =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return false;
    data_ = static_cast<char*>(data);
    size_ = size;
    return true;
  }
  void reset() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Writes the compact JSON array of the strings that `packed` holds (each followed by one NUL), and
// a newline, to standard output. A round of it at a time is made in stretches, one on each core,
// each counted first and then written into memory of its own, and written out with one writev: a
// million paths are escaped in a few milliseconds rather than in tens on one thread. False (with
// errno set) when the system refuses the text or the memory for it.
bool write_packed_json(std::string_view packed) {
  if (packed.empty()) return write_stdout("[]\n");
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Text> texts(cores);
  std::string_view opening = "[";
  for (std::size_t from = 0; from < packed.size();) {
    const std::size_t to = stretch_end(packed, from + kJsonRound);
    const std::string_view round = packed.substr(from, to - from);
    std::vector<std::size_t> ends{0};
    for (std::size_t i = 1; i <= cores; ++i) {
      ends.push_back(std::max(ends.back(), stretch_end(round, round.size() * i / cores)));
    }
    std::atomic<int> failure{0};
    const auto make = [&](std::size_t i) {
      const std::string_view stretch = round.substr(ends[i], ends[i + 1] - ends[i]);
      if (!texts[i].make_room(pathmole::json_strings_packed_size(stretch))) {
        failure.store(errno, std::memory_order_relaxed);
        return;
      }
      pathmole::write_json_strings_packed(texts[i].data(), stretch);
    };
    // Each helper gives its stretch's memory back itself once the round is written.
    std::latch made(static_cast<std::ptrdiff_t>(cores));
    std::latch written(1);
    std::vector<std::thread> helpers;
    std::size_t started = 1;
    try {
      for (; started < cores; ++started) {
        helpers.emplace_back([&, i = started] {
          make(i);
          made.count_down();
          written.wait();
          texts[i].reset();
        });
      }
    } catch (const std::system_error&) {
      // No more threads: this one makes the rest.
    }
    for (std::size_t i = 0; i < cores; ++i) {
      if (i == 0 || i >= started) {
        make(i);
        made.count_down();
      }
    }
    made.wait();
    from = to;
    const std::string_view closing = from == packed.size() ? "]\n" : "";
    std::size_t last = cores;  // the last stretch with text, plus one
    while (last > 0 && texts[last - 1].size() == 0) --last;
    std::vector<iovec> out;
    out.reserve(cores + 2);
    const auto add = [&out](std::string_view text) {
      if (!text.empty()) out.push_back(iovec{const_cast<char*>(text.data()), text.size()});
    };
    add(opening);
    for (std::size_t i = 0; i < last; ++i) {
      // The comma after the last string gives way to the array's end.
      const bool ends_array = i + 1 == last && !closing.empty();
      add(std::string_view(texts[i].data(), texts[i].size() - (ends_array ? 1 : 0)));
    }
    add(closing);
    const int refused = failure.load(std::memory_order_relaxed);
    const bool printed = refused == 0 && write_stdout_all(std::move(out));
    const int printed_errno = refused != 0 ? refused : errno;
    written.count_down();
    for (std::thread& helper : helpers) helper.join();
    if (!printed) {
      errno = printed_errno;
      return false;
    }
    opening = {};
  }
  return true;
}

// What came of the one reply; filled in by `PrintingChannel`, read by `main`.
struct Outcome {
  bool succeeded = false;
  bool printed = false;  // false when writing the reply to standard output failed
  int write_errno = 0;
};

// Prints the reply as one line on standard output the moment it arrives.
class PrintingChannel final : public pathmole::ReplyChannel {
 public:
  explicit PrintingChannel(std::optional<Outcome>& outcome) : outcome_(outcome) {}

  void succeed(nlohmann::json value) override {
    // A path that is not UTF-8 would make dump() throw; print U+FFFD in its place instead.
    print(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }

  void succeed_strings(std::vector<std::string> values) override {
    const bool printed =
        pathmole::write_json_string_array(values, kBlockSize, write_stdout) && write_stdout("\n");
    outcome_ = Outcome{true, printed, printed ? 0 : errno};
  }

  // A search's paths, packed as the search gives them, go out as JSON without a string for each.
  void succeed_packed_strings(pathmole::SharedText packed, std::size_t) override {
    const bool printed = write_packed_json(packed.view());
    outcome_ = Outcome{true, printed, printed ? 0 : errno};
  }

  void fail(std::string error) override { print(false, std::move(error) + "\n"); }

 private:
  void print(bool succeeded, const std::string& line) {
    const bool printed = write_stdout(line);
    outcome_ = Outcome{succeeded, printed, printed ? 0 : errno};
  }

  std::optional<Outcome>& outcome_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(
        "usage: pathmole-invoke COMMAND ARGS_JSON\n"
        "  e.g. pathmole-invoke search_files '{\"name\": \"report\", \"dir\": \"/home\"}'\n",
        stderr);
    return kExitUsage;
  }

  nlohmann::json args;
  try {
    args = nlohmann::json::parse(argv[2]);
  } catch (const nlohmann::json::exception& error) {
    // Syntax errors and numbers too large for a double ("1e400") alike: the text is no usable
    // JSON value.
    std::fprintf(stderr, "pathmole-invoke: ARGS_JSON is not valid JSON: %s\n", error.what());
    return kExitUsage;
  }

  std::optional<Outcome> outcome;
  pathmole::handle_invoke(
      pathmole::Invoke(argv[1], std::move(args), std::make_unique<PrintingChannel>(outcome)));
  if (!outcome) {
    std::fputs("pathmole-invoke: the dispatcher returned without replying\n", stderr);
    return kExitInternal;
  }
  if (!outcome->printed) {
    std::fprintf(stderr, "pathmole-invoke: writing the reply: %s\n",
                 std::strerror(outcome->write_errno));
    return kExitInternal;
  }
  return outcome->succeeded ? 0 : kExitFailureReply;
}

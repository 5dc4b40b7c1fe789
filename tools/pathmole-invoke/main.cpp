// pathmole-invoke COMMAND ARGS_JSON: runs one invoke through the command dispatcher, as the page
// would, and prints its reply. For trying a command from a shell and for scripted tests.
//
// Exit status: 0 and the reply's JSON on one line on success; 1 and the error text on one line on
// a failure reply; 2 and a message on standard error when the tool itself is used wrongly (bad
// JSON included); 3 when the dispatcher did not reply or the reply could not be written.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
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

  // A search's paths come as their JSON text, made on the search's own threads.
  bool takes_json_strings() const override { return true; }
  void succeed_json_strings(pathmole::SharedText json, std::size_t) override {
    const std::string_view text = json.view();
    const bool printed = write_stdout_all(
        {iovec{const_cast<char*>(text.data()), text.size()}, iovec{const_cast<char*>("\n"), 1}});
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

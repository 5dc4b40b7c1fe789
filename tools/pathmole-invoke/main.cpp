// pathmole-invoke COMMAND ARGS_JSON: runs one invoke through the command dispatcher, as the page
// would, and prints its reply. For trying a command from a shell and for scripted tests.
//
// Exit status: 0 and the reply's JSON on one line on success; 1 and the error text on one line on
// a failure reply; 2 and a message on standard error when the tool itself is used wrongly.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "main/dispatch.h"
#include "shell/invoke.h"

namespace {

constexpr int kExitFailureReply = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInternal = 3;

// What came back on the channel; filled in by `RecordingChannel`, read by `main`.
struct Outcome {
  bool succeeded = false;
  std::string text;  // the reply's JSON or the error string
};

// Keeps the reply so that it is printed once, after the dispatcher has returned.
class RecordingChannel final : public pathmole::ReplyChannel {
 public:
  explicit RecordingChannel(std::optional<Outcome>& outcome) : outcome_(outcome) {}
  void succeed(nlohmann::json value) override {
    // A path that is not UTF-8 would make dump() throw; print U+FFFD in its place instead.
    outcome_ = Outcome{true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
  void fail(std::string error) override { outcome_ = Outcome{false, std::move(error)}; }

 private:
  std::optional<Outcome>& outcome_;
};

// One write for the whole reply: results can run to many megabytes.
bool print_line(std::string text) {
  text.push_back('\n');
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0;
}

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
  } catch (const nlohmann::json::parse_error& error) {
    std::fprintf(stderr, "pathmole-invoke: ARGS_JSON is not valid JSON: %s\n", error.what());
    return kExitUsage;
  }

  std::optional<Outcome> outcome;
  pathmole::handle_invoke(
      pathmole::Invoke(argv[1], std::move(args), std::make_unique<RecordingChannel>(outcome)));
  if (!outcome) {
    std::fputs("pathmole-invoke: the dispatcher returned without replying\n", stderr);
    return kExitInternal;
  }
  if (!print_line(std::move(outcome->text))) {
    std::perror("pathmole-invoke: writing the reply");
    return kExitInternal;
  }
  return outcome->succeeded ? 0 : kExitFailureReply;
}

// libFuzzer target for the dispatcher's handling of command names and arguments.
//
// An input is a command name, a newline and the arguments: JSON text, or else CBOR (whose type
// bytes let single mutations turn a string into a number, a map or raw bytes, and which can hold
// NaN, infinities and text that is not UTF-8), or else one JSON string holding the bytes. An input
// without a newline is a command name with an empty object. Every input must get exactly one reply,
// of the kind and shape that the command name and the argument types call for.
//
// A fuzzed "dir" could name "/" and walk the whole machine, so every string "dir" is confined to a
// small tree made at start-up: relative texts are taken below it, absolute texts and texts with
// ".." are replaced by its root. The empty text is kept, since it is an argument of its own.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "main/dispatch.h"
#include "search/apart.h"
#include "shell/invoke.h"
#include "support/recording_channel.h"

namespace {

using nlohmann::json;

// The tree that every fuzzed "dir" is confined to; removed when the process ends.
class ConfinementTree {
 public:
  ConfinementTree() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pathmole-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("fuzz-handle-invoke: mkdtemp");
      std::abort();
    }
    root_ = pattern;
    for (const char* dir : {"sub", "sub/deeper", "a b", ".hidden"}) {
      std::filesystem::create_directories(root_ + "/" + dir);
    }
    for (const char* file : {"a.txt", "Makefile", ".profile", "sub/b.md", "sub/deeper/c.tar.gz",
                             "a b/notes.", ".hidden/..cache"}) {
      if (std::FILE* out = std::fopen((root_ + "/" + file).c_str(), "w")) std::fclose(out);
    }
  }
  ConfinementTree(const ConfinementTree&) = delete;
  ConfinementTree& operator=(const ConfinementTree&) = delete;
  ~ConfinementTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The fuzzed `dir` text moved inside the tree.
  std::string confine(const std::string& dir) const {
    if (dir.empty()) return dir;
    if (dir.front() == '/' || dir.find("..") != std::string::npos) return root_;
    return root_ + "/" + dir;
  }

 private:
  std::string root_;
};

const ConfinementTree& confinement_tree() {
  static const ConfinementTree tree;
  return tree;
}

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "fuzz-handle-invoke: %s\n", what);
  std::abort();
}

// Where each search's process is forked from. libFuzzer runs threads of its own (its memory
// watch), and the searches leave a thread that waits for each child: a child forked beside them
// was seen to wait for good on a lock of AddressSanitizer's allocator that one of them held.
const pathmole::SearchStarter* searches = nullptr;

bool is_string_arg(const json& args, const char* key) {
  if (!args.is_object()) return false;
  const auto found = args.find(key);
  return found != args.end() && found->is_string();
}

}  // namespace

// Runs before libFuzzer starts its threads: the starter is forked while the process has one.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const pathmole::SearchStarter starter = pathmole::SearchStarter::start();
  searches = &starter;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string command(input.substr(0, newline));
  json args = json::object();
  if (newline != std::string_view::npos) {
    const std::string_view args_text = input.substr(newline + 1);
    args = json::parse(args_text, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) {
      // The CBOR reader throws on a declared size it cannot reserve, even when asked not to.
      try {
        args = json::from_cbor(args_text, /*strict=*/true, /*allow_exceptions=*/false);
      } catch (const json::exception&) {
      }
    }
    if (args.is_discarded()) args = std::string(args_text);
  }
  std::string dir;
  if (is_string_arg(args, "dir")) {
    dir = confinement_tree().confine(args["dir"].get<std::string>());
    args["dir"] = dir;
  }

  const bool is_command = command == "search_files";
  const bool well_formed = is_command && is_string_arg(args, "name") && is_string_arg(args, "dir");
  const bool name_ok = is_string_arg(args, "name");

  pathmole::testing::ReplyRecord record;
  pathmole::handle_invoke(
      pathmole::Invoke(command, std::move(args),
                       std::make_unique<pathmole::testing::RecordingChannel>(record)),
      *searches);

  if (record.successes + record.failures != 1) violated("an invoke did not get exactly one reply");
  if ((record.successes == 1) != well_formed) {
    violated("success where a failure was due, or the reverse");
  }
  if (!is_command) {
    if (record.error != "command " + command + " not found")
      violated("wrong unknown-command reply");
    return 0;
  }
  if (!well_formed) {
    const std::string prefix = std::string("invalid args `") + (name_ok ? "dir" : "name") +
                               "` for command `search_files`: ";
    if (record.error.rfind(prefix, 0) != 0) violated("failure reply names the wrong argument");
    return 0;
  }
  if (!record.value.is_array()) violated("success reply is not an array");
  for (const json& path : record.value) {
    if (!path.is_string() || path.get_ref<const std::string&>().rfind(dir, 0) != 0) {
      violated("a result path does not start with the dir text");
    }
  }
  // The shell serializes the reply; it must not throw whatever the paths hold.
  (void)record.value.dump(-1, ' ', false, json::error_handler_t::replace);
  return 0;
}

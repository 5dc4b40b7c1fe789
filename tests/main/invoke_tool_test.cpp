// Runs the pathmole-invoke executable and checks its exit status and what it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_tree.h"

// Starts the tool as a child process for each check, so arguments, exit status and both output
// streams are tested as a caller would meet them. Each test passes a command name and its JSON
// arguments to `run_tool`, which sends the child's output to files, waits for it and returns a
// `ToolRun` to compare. The tests together pin down the statuses: 0 for a success reply, 1 for a
// failure reply, 2 for unusable input and 3 for a reply that cannot be written.
extern char** environ;

namespace pathmole {
namespace {

struct ToolRun {
  int status = -1;  // the exit status, or -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // Opening at the end makes `tellg` the file's size. It gives -1 for a file that did not open,
  // which the clamp turns into an empty string.
  std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// Runs the tool with `args` (without the program name); its output goes to files in `scratch`.
ToolRun run_tool(const std::vector<std::string>& args, const testing::TempTree& scratch,
                 const std::string& stdout_path = {}) {
  const std::string out_path = stdout_path.empty() ? scratch.path("stdout") : stdout_path;
  const std::string err_path = scratch.path("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncation matters because tests that loop reuse one scratch folder: without it, a shorter
  // output would keep the tail of the previous run's.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::string program = PATHMOLE_INVOKE_PATH;
  std::vector<char*> argv = {program.data()};
  // `posix_spawn` takes pointers to mutable characters, so the arguments are copied. `argv` points
  // into these strings, which must stay unchanged until the spawn returns.
  std::vector<std::string> owned = args;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  ToolRun run;
  pid_t pid = 0;
  const int spawn_error =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // An ASSERT cannot be used in a function that returns a value, hence the expectation followed by
  // an early return with status -1.
  EXPECT_EQ(spawn_error, 0) << "cannot start " << program;
  if (spawn_error != 0) return run;
  int wait_status = 0;
  // The files are read only after this wait, when the child has finished writing them.
  EXPECT_EQ(waitpid(pid, &wait_status, 0), pid);
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  // With a `stdout_path` of the caller's, such as a device, `out` stays empty.
  if (stdout_path.empty()) run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

class InvokeToolTest : public ::testing::Test {
 protected:
  // Kept apart from the trees being searched, so that the captured output files never turn up
  // among the results.
  testing::TempTree scratch_;
};

TEST_F(InvokeToolTest, prints_a_success_reply_as_one_line_of_json_and_exits_0) {
  const ToolRun run =
      run_tool({"search_files", R"({"name": "", "dir": "/nonexistent-pathmole"})"}, scratch_);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "[]\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(InvokeToolTest, prints_the_found_paths) {
  testing::TempTree tree;
  tree.add_files({"one.txt", "sub/two.txt", "sub/skip.md", "three"});
  const ToolRun run = run_tool(
      {"search_files", nlohmann::json{{"name", ".txt"}, {"dir", tree.root()}}.dump()}, scratch_);
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(run.out.ends_with("\n"));
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << "compact, on one line";
  auto paths = nlohmann::json::parse(run.out).get<std::vector<std::string>>();
  // The order of a directory listing depends on the file system, so the paths are sorted before
  // comparing.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{tree.path("one.txt"), tree.path("sub/two.txt")}));
}

TEST_F(InvokeToolTest, escapes_paths_as_json_and_replaces_bytes_that_are_not_utf8) {
  testing::TempTree tree;
  // 0xff never occurs in UTF-8, and 0xe2 opens a three-byte sequence that "(" (0x28) cannot
  // continue. Each becomes one U+FFFD (EF BF BD), and the "(" is kept.
  tree.add_files({"say \"hi\"\\\x01\xff\xe2\x28.txt"});
  const ToolRun run = run_tool(
      {"search_files", nlohmann::json{{"name", ""}, {"dir", tree.root()}}.dump()}, scratch_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "[\"" + tree.root() + "/say \\\"hi\\\"\\\\\\u0001\xEF\xBF\xBD\xEF\xBF\xBD(.txt\"]\n");
}

TEST_F(InvokeToolTest, exits_3_when_the_reply_cannot_be_written) {
  // The first arguments yield a success reply and "{}" a failure reply; on /dev/full, where every
  // write fails for lack of space, both must end in 3.
  for (const std::string args : {R"({"name": "", "dir": "/nonexistent-pathmole"})", "{}"}) {
    SCOPED_TRACE(args);
    const ToolRun run = run_tool({"search_files", args}, scratch_, "/dev/full");
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("writing the reply"), std::string::npos) << run.err;
  }
}

TEST_F(InvokeToolTest, prints_a_failure_reply_as_its_text_and_exits_1) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"Search_files", "{}"}, "command Search_files not found\n"},
      {{"", "{}"}, "command  not found\n"},
      {{"search_files", R"({"dir": "/"})"},
       "invalid args `name` for command `search_files`: command search_files missing required key "
       "name\n"},
      {{"search_files", R"({"name": "x", "dir": 1.5})"},
       "invalid args `dir` for command `search_files`: invalid type: floating point `1.5`, "
       "expected a borrowed string\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ToolRun run = run_tool(c.args, scratch_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(InvokeToolTest, rejects_wrong_usage_and_bad_json_with_status_2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"search_files"},
      {"search_files", "{}", "extra"},
      {"search_files", ""},
      {"search_files", "{\"name\": "},
      {"search_files", "{'name': 'x'}"},
      {"search_files", "{} {}"},
      // Numbers beyond a double's range are no JSON value that the tool can hand over.
      {"search_files", R"({"name": 1e400, "dir": "x"})"},
      {"search_files", "[1e309]"},
      {"search_files", R"({"name": "x", "dir": "x", "extra": -1E+999})"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string shown;
    // The brackets make an empty argument visible: "[search_files] []" differs from
    // "[search_files]".
    for (const std::string& arg : args) shown += "[" + arg + "] ";
    SCOPED_TRACE(shown);
    const ToolRun run = run_tool(args, scratch_);
    EXPECT_EQ(run.status, 2);
    // Failure replies with status 1 go to standard output, so here it must stay empty and the
    // message go to standard error.
    EXPECT_EQ(run.out, "") << "nothing that could be taken for a reply";
    EXPECT_NE(run.err, "");
    EXPECT_TRUE(run.err.ends_with("\n"));
  }
}

}  // namespace
}  // namespace pathmole

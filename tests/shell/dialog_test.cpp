/*
 * Checks the two decisions made before a dialog opens: which request the page's JSON options stand
 * for, and in which folder and with which proposed name the chooser starts. Both are tested as
 * functions of their inputs, with the kind of path passed in, so no dialog or real file is needed.
 */
#include "shell/dialog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace pathmole {
namespace {

TEST(parse_dialog_options, serves_exactly_the_two_forms_the_page_sends) {
  EXPECT_TRUE(
      std::holds_alternative<FolderDialogRequest>(parse_dialog_options(R"({"directory":true})")));
  auto file = parse_dialog_options(R"({"defaultPath":"/home/u/a b.txt"})");
  // Stops the test here on a wrong alternative, since `std::get` below would throw.
  ASSERT_TRUE(std::holds_alternative<FileDialogRequest>(file));
  EXPECT_EQ(std::get<FileDialogRequest>(file).default_path, "/home/u/a b.txt");
  EXPECT_EQ(std::get<FileDialogRequest>(parse_dialog_options(R"({"defaultPath":""})")).default_path,
            "");

  // Matching is strict: the value must have the exact type, and a second key leads to refusal even
  // beside a valid `directory` or `defaultPath`.
  for (const char* json :
       {"", "null", "true", "[]", "{}", R"({"directory":false})", R"({"directory":1})",
        R"({"directory":"true"})", R"({"defaultPath":null})", R"({"defaultPath":["/a"]})",
        R"({"directory":true,"defaultPath":"/a"})", R"({"directory":true,"multiple":true})",
        R"({"title":"x"})"}) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_dialog_options(json)));
  }
}

TEST(plan_file_chooser_start, opens_folders_at_themselves_and_files_at_their_parent) {
  struct Case {
    const char* path;
    PathKind kind;
    ChooserStart start;
  };
  // A missing path is split like a file, so `/home/u/gone.txt` opens `/home/u` and proposes
  // `gone.txt`. The kind matters for `/home/u`, which as a container opens at itself with no name
  // proposed.
  const Case cases[] = {
      {"/home/u", PathKind::container, {"/home/u", ""}},
      {"/home/u/", PathKind::container, {"/home/u/", ""}},
      {"/", PathKind::container, {"/", ""}},
      {"/home/u/a.txt", PathKind::file, {"/home/u", "a.txt"}},
      {"/home/u/gone.txt", PathKind::missing, {"/home/u", "gone.txt"}},
      {"/a.txt", PathKind::file, {"/", "a.txt"}},
      {"/home//u//a.txt", PathKind::file, {"/home//u", "a.txt"}},
      {"/home/u/a.txt/", PathKind::missing, {"/home/u", "a.txt"}},
      {"/home/u/./a.txt", PathKind::file, {"/home/u/.", "a.txt"}},
      {"/home/u/a.txt/.", PathKind::missing, {"/home/u", "a.txt"}},
      // No parent, or no last component: the chooser opens at the path itself.
      {"/", PathKind::missing, {"/", ""}},
      {"//", PathKind::missing, {"//", ""}},
      {"", PathKind::missing, {"", ""}},
      {"/home/..", PathKind::missing, {"/home/..", ""}},
      {"..", PathKind::missing, {"..", ""}},
      {".", PathKind::missing, {".", ""}},
      // An empty parent: no folder to open, the name is still proposed.
      {"a.txt", PathKind::file, {"", "a.txt"}},
      {"a.txt", PathKind::missing, {"", "a.txt"}},
      {"dir/a.txt", PathKind::missing, {"dir", "a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.path + "\" kind " +
                 std::to_string(static_cast<int>(c.kind)));
    EXPECT_EQ(plan_file_chooser_start(c.path, c.kind), c.start);
  }
}

}  // namespace
}  // namespace pathmole

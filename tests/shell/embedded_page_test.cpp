// The page table built into the program: exactly the document, one script and one style sheet,
// each served with its type, and the document referring to both by their embedded paths.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "shell/page_files.h"

namespace pathmole {
namespace {

TEST(embedded_page_test, holds_the_document_its_script_and_its_style_sheet) {
  // `regex_match` must cover the whole key, so a longer name or a subfolder does not pass; the
  // eight characters before the extension must be lowercase hex digits.
  const std::regex script_key(R"(/assets/index-[0-9a-f]{8}\.js)");
  const std::regex sheet_key(R"(/assets/index-[0-9a-f]{8}\.css)");
  std::string script;
  std::string sheet;
  std::vector<std::string> others;
  for (const PageFile& file : embedded_page_files()) {
    std::string key(file.path);
    // Only the first match is taken. A second script or style sheet fails the `empty()` test,
    // falls through to `others` and is reported there by name.
    if (std::regex_match(key, script_key) && script.empty()) {
      script = key;
    } else if (std::regex_match(key, sheet_key) && sheet.empty()) {
      sheet = key;
    } else if (key != "/index.html") {
      others.push_back(key);
    }
  }
  EXPECT_NE(script, "");
  EXPECT_NE(sheet, "");
  EXPECT_EQ(others, std::vector<std::string>{});
  // Together with the checks above, this proves that `/index.html` is present exactly once: the
  // loop skips that key without recording it, so one script, one sheet and no others leave one
  // entry for it.
  EXPECT_EQ(embedded_page_files().size(), 3U);

  const PageResponse document =
      resolve_page_request(embedded_page_files(), "pathmole://localhost/index.html", nullptr);
  EXPECT_EQ(document.status, 200);
  EXPECT_EQ(document.content_type, "text/html");
  // The quotes are part of the search, so the attribute must hold exactly the embedded path; the
  // body is printed on failure.
  EXPECT_NE(document.body.find("src=\"" + script + "\""), std::string::npos) << document.body;
  EXPECT_NE(document.body.find("href=\"" + sheet + "\""), std::string::npos) << document.body;

  struct Case {
    std::string path;
    std::string_view content_type;
  };
  for (const Case& c : {Case{sheet, "text/css"}, Case{script, "text/javascript"}}) {
    SCOPED_TRACE(c.path);
    const PageResponse response =
        resolve_page_request(embedded_page_files(), "pathmole://localhost" + c.path, nullptr);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, c.content_type);
    EXPECT_FALSE(response.body.empty());
  }
}

}  // namespace
}  // namespace pathmole

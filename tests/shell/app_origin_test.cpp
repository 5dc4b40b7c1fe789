/*
 * Checks which addresses count as the app's own pages, with one loop of accepted addresses and one
 * of refused ones.
 */
#include "shell/app_origin.h"

#include <gtest/gtest.h>

namespace pathmole {
namespace {

TEST(is_app_page_uri, admits_only_the_apps_own_origin) {
  for (const char* uri : {"pathmole://localhost", "pathmole://localhost/",
                          "pathmole://localhost/index.html", "pathmole://localhost/assets/x.js?v=1",
                          "pathmole://localhost#top", "pathmole://localhost?q"}) {
    SCOPED_TRACE(uri);
    EXPECT_TRUE(is_app_page_uri(uri));
  }
  for (const char* uri :
       {"", "about:blank", "https://example.org/", "file:///etc/passwd",
        "pathmole://localhost.example.org/", "pathmole://localhost:8080/", "pathmole://localhostx/",
        "pathmole://other/index.html", "pathmole:/localhost/", "http://localhost/",
        "xpathmole://localhost/", "data:text/html,<p>", "javascript:alert(1)"}) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(is_app_page_uri(uri));
  }
}

}  // namespace
}  // namespace pathmole

// The application's own origin: the address its pages are served from.
#pragma once

#include <string_view>

namespace pathmole {

// The address of the application's own pages, which is all the web view may ever load.
inline constexpr std::string_view app_origin = "pathmole://localhost";

// True for an address under `app_origin` (its root or any path below it).
bool is_app_page_uri(std::string_view uri);

}  // namespace pathmole

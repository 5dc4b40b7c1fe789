// The application's compiled-in configuration: every value is a constant of the build.
#pragma once

#include <string_view>

#include "main/build_info.h"
#include "shell/shell.h"

namespace pathmole::config {

// The product's name: the window title, the application menu's name and the package name.
inline constexpr std::string_view product_name = "Pathmole";

// The licence, as its SPDX identifier.
inline constexpr std::string_view license = "MIT";

// The project's web address.
inline constexpr std::string_view website = "https://github.com/pathmole/pathmole";

// The application configuration: identity and the one window `main`. (The icon, icons/icon.png,
// is packaged by the build, and the shell brings its own copy.)
AppConfig app_config();

}  // namespace pathmole::config

// The application's compiled-in configuration: every value is a constant of the build.
#pragma once

#include <string_view>

#include "shell/shell.h"

namespace pathmole::config {

// The product's name: the window title, the application menu's name and the package name.
inline constexpr std::string_view product_name = "Pathmole";

// The version, as text; start-up parses it for the package information.
inline constexpr std::string_view version_text = "0.0.0";

// The reverse-DNS application identifier.
inline constexpr std::string_view identifier = "io.github.pathmole.Pathmole";

// The application configuration: identity, icons and the one window `main`.
AppConfig app_config();

}  // namespace pathmole::config

// The web-view shell's interface to the application: the settings and the application context
// that start-up builds, and the one operation that hands them over. Plain C++, so another
// platform's shell can sit beside src/shell/linux/ behind the same declarations; what it says to
// the page is written down in PROTOCOL.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "shell/invoke.h"
#include "shell/page_files.h"

namespace pathmole {

// What the shell is asked to provide besides the window itself.
struct Settings {
  // Whether the shell installs its standard menu bar (the application brings no menu of its own).
  bool standard_menu_bar = true;
  // The one handler that every invoke from the page reaches; empty until start-up registers it.
  InvokeHandler invoke_handler;
};

// The shell's default settings: the standard menu bar on, no invoke handler yet.
Settings default_settings();

// The application's window: the settings the shell applies. The defaults are the shell's
// defaults, except `title`. Every other setting of the window is the shell's default too, which
// nothing changes: it is placed by the system, resizable, closable, with the standard frame and
// title bar, shown and focused at once, neither maximized nor full screen, following the system's
// light or dark mode, and its web view sends the web view's own user agent.
struct WindowConfig {
  std::string label = "main";      // the window's name (its widget name)
  std::string url = "index.html";  // a page path, resolved against the page-file table
  std::string title;
  double width = 800.0;   // of the content area (the web view), in logical pixels
  double height = 600.0;  // of the content area, in logical pixels
};

// The compiled-in configuration of the application.
struct AppConfig {
  std::string product_name;  // the window title and the application menu's name
  std::string version;       // as text, e.g. "0.0.0"
  std::string identifier;    // reverse-DNS application id
  std::string summary;       // one line on what the program does, for the about panel
  std::string license;       // the licence's SPDX identifier, e.g. "MIT"
  std::string website;       // the project's web address
  WindowConfig window;       // the one window, `main`
};

// A semantic version (semver.org 2.0.0).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // dot-separated identifiers after "-", empty when absent
  std::string build;        // dot-separated identifiers after "+", empty when absent

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Why a text is not a semantic version.
struct SemVerError {
  std::string message;
};

// Reads `text` as a strict semantic version: MAJOR.MINOR.PATCH with no leading zeros, an optional
// pre-release and an optional build part; nothing around it (no "v", no spaces).
std::variant<SemVer, SemVerError> parse_semver(std::string_view text);

// The product's name and version.
struct PackageInfo {
  std::string name;
  SemVer version;
};

// Everything start-up hands the shell; the shell owns it from then on.
struct ApplicationContext {
  AppConfig config;
  PageFileTable page_files;  // served to the web view; the storage is static
  PackageInfo package_info;
};

// Creates the window, loads its page and runs the event loop on the calling (main) thread.
// When the last window closes or the user quits, the process ends with status 0 and this does not
// return; it returns only when the application could not be run, with the error's description.
[[nodiscard]] std::string run(Settings settings, ApplicationContext context);

}  // namespace pathmole

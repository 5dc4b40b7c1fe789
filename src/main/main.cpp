// Pathmole: finds files by a fragment of their name, in a window that shows a web page.
//
// Map of the program:
//   main/main.cpp      start-up: settings, the invoke handler, the context, then the shell's run
//   main/config.*      the compiled-in application and window configuration
//   main/dispatch.*    the command dispatcher behind the page's invoke bridge
//   search/            the recursive file search
//   shell/             the web-view shell; shell/linux/ is its GTK 4 + WebKitGTK implementation
//
// Start-up reads no argument, environment variable or file: everything comes from constants.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "main/config.h"
#include "main/dispatch.h"
#include "shell/page_files.h"
#include "shell/shell.h"

int main() {
  // Before any thread starts: the process that starts each search's own process is forked here,
  // while forking is safe (see SearchStarter).
  auto searches = std::make_shared<const pathmole::SearchStarter>(pathmole::SearchStarter::start());
  pathmole::Settings settings = pathmole::default_settings();
  settings.invoke_handler = [searches](pathmole::Invoke invoke) {
    pathmole::handle_invoke(std::move(invoke), *searches);
  };

  auto version = pathmole::parse_semver(pathmole::config::version_text);
  if (const auto* error = std::get_if<pathmole::SemVerError>(&version)) {
    std::fprintf(stderr,
                 "pathmole: fatal: start-up failed while building the package information: the "
                 "version \"%.*s\" is not a semantic version: %s\n",
                 static_cast<int>(pathmole::config::version_text.size()),
                 pathmole::config::version_text.data(), error->message.c_str());
    return 1;
  }

  pathmole::ApplicationContext context{
      pathmole::config::app_config(),
      pathmole::embedded_page_files(),
      pathmole::PackageInfo{std::string(pathmole::config::product_name),
                            std::get<pathmole::SemVer>(std::move(version))},
  };

  std::string error = pathmole::run(std::move(settings), std::move(context));
  std::fprintf(stderr, "pathmole: fatal: running the application failed: %s\n", error.c_str());
  return 1;
}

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
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <utility>
#include <variant>

#include "main/config.h"
#include "main/dispatch.h"
#include "shell/page_files.h"
#include "shell/shell.h"

namespace {

// Lets the C library's allocator give a search's memory back to the system once it is freed. A
// search of a million paths makes a million small strings on up to one thread per core, each
// thread in an arena of its own, and frees them once the reply is packed; by default the allocator
// keeps nearly all of it (measured: +130 to +190 MB after each search of 1,000,000 paths, of a
// 49 MB reply), for two reasons. Freed small blocks wait in its "fast bins", which never merge
// with their neighbours, so the free space of an arena is never whole pages at its end, the only
// place from which an arena other than the main one gives memory back (malloc_trim does not reach
// there either). And once a large block is freed (the search's list: a million strings take 32 MB),
// the allocator raises the size above which blocks get mappings of their own to that block's
// size, and the free space an arena keeps at its end to twice that. So: no fast bins (the
// per-thread caches in front of them stay, and the walk took as long without them), blocks of
// 1 MiB and more mapped on their own, and an arena's end given back once 2 MiB of it is free;
// fixing these two sizes also stops the raising.
void let_memory_go_back() {
#if defined(__GLIBC__)
  mallopt(M_MXFAST, 0);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
#endif
}

}  // namespace

int main() {
  let_memory_go_back();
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

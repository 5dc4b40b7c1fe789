// bench-search [--count] [--apart | --packed] FRAGMENT DIR [THREADS [MAX_OPEN]]: prints what
// search_files returns, one path a line, so that the benchmark can time the walk without the
// dispatcher and JSON around it; with --count only the number of paths, to time the walk and its
// result list without printing; with --apart the search runs in a process of its own, as the
// dispatcher runs it (search/apart.h); with --packed it takes the result as the walk wrote it
// (search.h, TakeResult), as the process of its own does, and makes no string for each path.
// THREADS (0 for one per core, the default) and MAX_OPEN set the walk's limits.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "search/apart.h"
#include "search/search.h"

int main(int argc, char** argv) {
  const bool count = argc > 1 && std::strcmp(argv[1], "--count") == 0;
  if (count) {
    --argc;
    ++argv;
  }
  const bool apart = argc > 1 && std::strcmp(argv[1], "--apart") == 0;
  if (apart) {
    --argc;
    ++argv;
  }
  const bool packed = !apart && argc > 1 && std::strcmp(argv[1], "--packed") == 0;
  if (packed) {
    --argc;
    ++argv;
  }
  if (argc < 3 || argc > 5) {
    std::fputs(
        "usage: bench-search [--count] [--apart | --packed] FRAGMENT DIR [THREADS [MAX_OPEN]]\n",
        stderr);
    return 2;
  }
  pathmole::WalkLimits limits;
  if (argc > 3) limits.threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  if (argc > 4) limits.max_open = std::strtoul(argv[4], nullptr, 10);
  std::vector<std::string> paths;
  if (apart) {
    pathmole::SearchOutcome outcome = pathmole::search_files_apart(argv[1], argv[2], limits, {});
    if (outcome.kind != pathmole::SearchOutcome::Kind::found) {
      std::fprintf(stderr, "bench-search: the search failed: %s\n", outcome.error.c_str());
      return 1;
    }
    if (count) return std::printf("%zu\n", outcome.count) > 0 ? 0 : 1;
    paths = pathmole::unpack_paths(outcome.packed.view());
  } else if (packed) {
    std::string text;
    std::size_t found = 0;
    pathmole::search_files(
        argv[1], argv[2], limits, {},
        [&](const pathmole::PackedPaths& result, const pathmole::ResultThreads& threads) {
          found = pathmole::count_packed_paths(result, threads);
          if (count) return;
          text.reserve(result.size);
          for (const std::string_view part : result.parts) text.append(part);
        });
    if (count) return std::printf("%zu\n", found) > 0 ? 0 : 1;
    for (char& c : text) {
      if (c == '\0') c = '\n';
    }
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
  } else {
    paths = pathmole::search_files(argv[1], argv[2], limits);
  }
  if (count) return std::printf("%zu\n", paths.size()) > 0 ? 0 : 1;
  std::string out;
  for (const std::string& path : paths) {
    out += path;
    out += '\n';
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}

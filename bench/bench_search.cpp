// bench-search [--count] FRAGMENT DIR: prints what search_files returns, one path a line, so that
// the benchmark can time the walk without the dispatcher and JSON around it; with --count only
// the number of paths, which times the walk and its result list alone.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "search/search.h"

int main(int argc, char** argv) {
  const bool count_only = argc == 4 && std::string_view(argv[1]) == "--count";
  if (argc != 3 && !count_only) {
    std::fputs("usage: bench-search [--count] FRAGMENT DIR\n", stderr);
    return 2;
  }
  const int first = count_only ? 2 : 1;
  const std::vector<std::string> paths = pathmole::search_files(argv[first], argv[first + 1]);
  if (count_only) return std::printf("%zu\n", paths.size()) > 0 ? 0 : 1;
  std::string out;
  for (const std::string& path : paths) {
    out += path;
    out += '\n';
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}

// bench-search-count FRAGMENT DIR: prints only the number of paths that search_files returns, so
// that the benchmark can time the walk and its result list without printing them.
#include <cstdio>
#include <string>
#include <vector>

#include "search/search.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench-search-count FRAGMENT DIR\n", stderr);
    return 2;
  }
  const std::vector<std::string> paths = pathmole::search_files(argv[1], argv[2]);
  return std::printf("%zu\n", paths.size()) > 0 ? 0 : 1;
}

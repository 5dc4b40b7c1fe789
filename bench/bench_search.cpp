// bench-search FRAGMENT DIR: prints what search_files returns, one path a line, so that the
// benchmark can time the walk without the dispatcher and JSON around it.
#include <cstdio>
#include <string>
#include <vector>

#include "search/search.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench-search FRAGMENT DIR\n", stderr);
    return 2;
  }
  const std::vector<std::string> paths = pathmole::search_files(argv[1], argv[2]);
  std::string out;
  for (const std::string& path : paths) {
    out += path;
    out += '\n';
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}

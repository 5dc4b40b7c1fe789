// The recursive file search: the program's one piece of native work.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pathmole {

// Paths of every file below `dir` whose name has an extension and contains `name`, depth-first
// in listing order. Each path is `dir` exactly as given, joined level by level with entry names.
// Never fails: whatever cannot be listed or queried is left out. Every path is valid UTF-8.
std::vector<std::string> search_files(std::string_view name, std::string_view dir);

}  // namespace pathmole

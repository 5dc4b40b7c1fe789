#include "search/search.h"

namespace pathmole {

std::vector<std::string> search_files(std::string_view, std::string_view) { return {}; }

}  // namespace pathmole

// Which names a search reports: the rule apart from the walk that meets them.
#pragma once

#include <cstring>
#include <string_view>

namespace pathmole {

// Whether a file called `name` is reported for fragment: its name has an extension (a "." after
// its first character) and holds fragment, byte for byte.
inline bool is_wanted(std::string_view name, std::string_view fragment) {
  return name.size() >= 2 && std::memchr(name.data() + 1, '.', name.size() - 1) != nullptr &&
         name.find(fragment) != std::string_view::npos;
}

}  // namespace pathmole

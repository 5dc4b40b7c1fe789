// UTF-8 checks for the paths the search reports: file names are bytes, results are text.
#pragma once

#include <string>
#include <string_view>

namespace pathmole {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed subpart replaced by U+FFFD, as the Unicode standard
// recommends (and as WHATWG decoders and Python's "replace" do); well-formed input is returned as
// is.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace pathmole

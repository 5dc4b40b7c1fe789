// UTF-8 checks for paths, which are bytes where results and replies are text: the search and the
// JSON writer read them with the same decoder, so both replace the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pathmole {

// The length of the sequence that starts at bytes[at] (at < bytes.size()): positive when it is
// well-formed, otherwise the negated length of its maximal ill-formed subpart (at least 1), the
// bytes that one U+FFFD stands for.
std::ptrdiff_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed subpart replaced by U+FFFD, as the Unicode standard
// recommends (and as WHATWG decoders and Python's "replace" do); well-formed input is returned as
// is.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace pathmole

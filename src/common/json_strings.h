// Compact JSON text for strings and lists of strings, written straight from the bytes: the same
// text that nlohmann::json's dump() gives with error_handler_t::replace, without building a JSON
// value first. Plain C++, no JSON library.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pathmole {

// Appends `text` as a JSON string, quotes included: '"' and '\' escaped with a backslash, control
// characters as \b \t \n \f \r or \u00xx, every other well-formed UTF-8 character as it is, and
// each ill-formed UTF-8 sequence as one U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Hands the compact JSON array of `values` ("[", the strings in order joined by ",", "]") to
// `write` in consecutive blocks of about `block_size` bytes (a block ends after a whole string),
// never holding the whole text at once. Stops at the first block that `write` refuses (returns
// false) and returns false then.
bool write_json_string_array(const std::vector<std::string>& values, std::size_t block_size,
                             const std::function<bool(std::string_view)>& write);

// Appends each string of `packed` (each followed by one NUL, as a search's packed paths) as
// append_json_string does, each followed by a comma: a stretch of a JSON array's text, so that
// stretches of one list made apart join into it.
void append_json_strings_packed(std::string& out, std::string_view packed);

// How many bytes append_json_strings_packed appends for `packed`.
std::size_t json_strings_packed_size(std::string_view packed);

// Writes the text that append_json_strings_packed appends for `packed` from `out` on, which has
// room for json_strings_packed_size(packed) bytes; returns where it ends.
char* write_json_strings_packed(char* out, std::string_view packed);

}  // namespace pathmole

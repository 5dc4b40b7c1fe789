// libFuzzer target for the JSON string-list writer: an input is a list of strings separated by
// newlines (any bytes, so invalid UTF-8 and control characters too). The writer's text must be
// byte for byte what nlohmann::json's dump() writes with error_handler_t::replace, in any
// blocks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_strings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t newline = std::min(input.find('\n', start), input.size());
    values.emplace_back(input.substr(start, newline - start));
    start = newline + 1;
  }
  const std::string expected =
      nlohmann::json(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // In blocks of a few strings and in one block, as the command-line tool writes it.
  for (const std::size_t block_size : {std::size_t{7}, std::size_t{1} << 20}) {
    std::string joined;
    pathmole::write_json_string_array(values, block_size, [&](std::string_view block) {
      joined += block;
      return true;
    });
    if (joined != expected) {
      std::fputs("fuzz-json-strings: the blocks differ from dump()\n", stderr);
      std::abort();
    }
  }
  return 0;
}

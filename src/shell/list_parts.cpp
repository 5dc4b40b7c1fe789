/*
 * Cuts a packed text into parts at string boundaries and sizes each part by how long the one
 * before it took.
 */
#include "shell/list_parts.h"

#include <algorithm>

namespace pathmole {

std::size_t string_list_part_end(std::string_view packed, std::size_t from, std::size_t size) {
  // `from` must not lie past the end, or the unsigned subtraction wraps.
  if (packed.size() - from <= size) return packed.size();
  std::size_t nul = size == 0 ? std::string_view::npos : packed.rfind('\0', from + size - 1);
  if (nul == std::string_view::npos || nul < from) nul = packed.find('\0', from + size);
  return nul == std::string_view::npos ? packed.size() : nul + 1;
}

std::size_t next_string_list_part_size(std::size_t size, double elapsed_ms) {
  constexpr double smallest = 256.0 * 1024;
  constexpr double largest = 8.0 * 1024 * 1024;
  const double grown = 1.25 * static_cast<double>(size);
  // 2 MiB in 48 ms gives 0.5 MiB; a time of zero counts as growth.
  const double scaled =
      elapsed_ms > 0 ? static_cast<double>(size) * string_list_part_target_ms / elapsed_ms : grown;
  return static_cast<std::size_t>(std::clamp(std::min(scaled, grown), smallest, largest));
}

}  // namespace pathmole

#include "common/json_strings.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/utf8.h"

namespace pathmole {

namespace {

// Bytes that stand for themselves in a JSON string: printable ASCII but the quote and backslash.
// Bytes from 0x80 on are checked as UTF-8 sequences.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x80; ++byte) plain[static_cast<std::size_t>(byte)] = true;
  plain['"'] = false;
  plain['\\'] = false;
  return plain;
}();

// Whether any of the eight bytes in `word` is not plain ASCII (a control character, the quote,
// the backslash, or a byte from 0x80 on). Paths are almost all plain, so they are checked eight
// bytes at a time.
bool any_not_plain(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (word - 0x20 * ones) & ~word & highs;
  return ((word & highs) | below_space | has_zero(word ^ ('"' * ones)) |
          has_zero(word ^ ('\\' * ones))) != 0;
}

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  constexpr std::string_view hex = "0123456789abcdef";
  out += "\\u00";
  out.push_back(hex[byte >> 4]);
  out.push_back(hex[byte & 0xF]);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out.push_back('"');
  // Bytes that stand for themselves are copied in runs; only escapes and replacements end a run.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < size) {
    for (std::uint64_t word = 0; size - i >= sizeof word; i += sizeof word) {
      std::memcpy(&word, bytes + i, sizeof word);
      if (any_not_plain(word)) break;
    }
    if (i == size) break;
    const unsigned char byte = bytes[i];
    if (kPlainAscii[byte]) {
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      // The same decoder as nlohmann::json's dump(): the replacements land in the same places.
      const std::ptrdiff_t length = utf8_sequence_length(text, i);
      if (length > 0) {
        i += static_cast<std::size_t>(length);
        continue;
      }
      out.append(text.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-length);
    } else {
      out.append(text.data() + run, i - run);
      append_escape(out, byte);
      ++i;
    }
    run = i;
  }
  out.append(text.data() + run, size - run);
  out.push_back('"');
}

void append_json_strings_packed(std::string& out, std::string_view packed) {
  for (std::size_t at = 0; at < packed.size();) {
    const std::size_t end = std::min(packed.find('\0', at), packed.size());
    append_json_string(out, packed.substr(at, end - at));
    out.push_back(',');
    at = end + 1;
  }
}

bool write_json_string_array(const std::vector<std::string>& values, std::size_t block_size,
                             const std::function<bool(std::string_view)>& write) {
  std::string block;
  block.reserve(block_size + 4096);
  block.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) block.push_back(',');
    append_json_string(block, values[i]);
    if (block.size() >= block_size) {
      if (!write(block)) return false;
      block.clear();
    }
  }
  block.push_back(']');
  return write(block);
}

}  // namespace pathmole

#include "common/json_strings.h"

#include <array>
#include <cstdint>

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

// One step of UTF-8 decoding at a byte from 0x80 on.
struct Utf8Step {
  bool well_formed;
  // Well-formed: the length of the character. Ill-formed: the bytes to replace by one U+FFFD,
  // which are the bytes read before the one that does not fit (that one is read again as the
  // start of what follows), or the offending first byte alone.
  std::size_t length;
};

// Follows the well-formed sequences of the Unicode standard (no overlong forms, no surrogates,
// nothing above U+10FFFF), which is the decoder that dump() uses, and cuts ill-formed sequences
// where it does, so that the replacement characters land in the same places.
Utf8Step utf8_step(const unsigned char* bytes, std::size_t available) {
  const unsigned char first = bytes[0];
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) second_low = 0xA0;
    if (first == 0xED) second_high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) second_low = 0x90;
    if (first == 0xF4) second_high = 0x8F;
  } else {
    return {false, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= available) return {false, i};
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    if (bytes[i] < low || bytes[i] > high) return {false, i};
  }
  return {true, length};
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
    const unsigned char byte = bytes[i];
    if (kPlainAscii[byte]) {
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      const Utf8Step step = utf8_step(bytes + i, size - i);
      if (step.well_formed) {
        i += step.length;
        continue;
      }
      out.append(text.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      i += step.length;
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

std::string json_string_array(const std::vector<std::string>& values) {
  std::string out;
  std::size_t estimate = 2;
  for (const std::string& value : values) estimate += value.size() + 3;
  out.reserve(estimate);
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, values[i]);
  }
  out.push_back(']');
  return out;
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

#include "common/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pathmole {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The high bit of each byte of a 64-bit word: none is set where all eight bytes are ASCII.
constexpr std::uint64_t kHighBits = 0x8080808080808080;

}  // namespace

std::ptrdiff_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The second byte's range narrows for E0, ED, F0 and F4: that is what rules out overlong
  // forms, surrogates and values above U+10FFFF (Unicode Table 3-7).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Here i is the number of bytes accepted so far: E2 82 at the end of the text gives -2, and so
    // does E2 82 41, which leaves 41 to be read as a lead byte.
    if (at + i >= bytes.size()) return -static_cast<std::ptrdiff_t>(i);
    const auto next = static_cast<unsigned char>(bytes[at + i]);
    if (next < low || next > high) return -static_cast<std::ptrdiff_t>(i);
    low = 0x80;
    high = 0xBF;
  }
  return static_cast<std::ptrdiff_t>(length);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Eight ASCII bytes at a time: the search checks the name of every path it reports, and
    // nearly all are ASCII.
    if (std::uint64_t eight = 0; at + sizeof eight <= bytes.size()) {
      std::memcpy(&eight, bytes.data() + at, sizeof eight);
      if ((eight & kHighBits) == 0) {
        at += sizeof eight;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::ptrdiff_t length = utf8_sequence_length(bytes, at);
    if (length < 0) return false;
    at += static_cast<std::size_t>(length);
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string text;
  // A lone bad byte becomes three, so the text can outgrow this reserve and then reallocates.
  text.reserve(bytes.size() + 8);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::ptrdiff_t length = utf8_sequence_length(bytes, at);
    if (length > 0) {
      text.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      text.append(kReplacement);
      at += static_cast<std::size_t>(-length);
    }
  }
  return text;
}

}  // namespace pathmole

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

// Where escaped text goes: appended to a string, written from a place in memory on, or only
// counted. One escaper writes into each, so that a size counted is the size written.
class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void put(std::string_view text) { out_.append(text); }
  void put(char c) { out_.push_back(c); }

 private:
  std::string& out_;
};

class MemorySink {
 public:
  explicit MemorySink(char* at) : at_(at) {}
  void put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void put(char c) { *at_++ = c; }
  char* at() const { return at_; }

 private:
  char* at_;
};

class CountingSink {
 public:
  void put(std::string_view text) { size_ += text.size(); }
  void put(char) { ++size_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

template <typename Sink>
void put_escape(Sink& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out.put("\\\"");
      return;
    case '\\':
      out.put("\\\\");
      return;
    case '\b':
      out.put("\\b");
      return;
    case '\t':
      out.put("\\t");
      return;
    case '\n':
      out.put("\\n");
      return;
    case '\f':
      out.put("\\f");
      return;
    case '\r':
      out.put("\\r");
      return;
    default:
      break;
  }
  constexpr std::string_view hex = "0123456789abcdef";
  out.put("\\u00");
  out.put(hex[byte >> 4]);
  out.put(hex[byte & 0xF]);
}

template <typename Sink>
void put_json_string(Sink& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out.put('"');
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
      out.put(text.substr(run, i - run));
      out.put("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-length);
    } else {
      out.put(text.substr(run, i - run));
      put_escape(out, byte);
      ++i;
    }
    run = i;
  }
  out.put(text.substr(run, size - run));
  out.put('"');
}

template <typename Sink>
void put_json_strings_packed(Sink& out, std::string_view packed) {
  for (std::size_t at = 0; at < packed.size();) {
    const std::size_t end = std::min(packed.find('\0', at), packed.size());
    put_json_string(out, packed.substr(at, end - at));
    out.put(',');
    at = end + 1;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  StringSink sink(out);
  put_json_string(sink, text);
}

void append_json_strings_packed(std::string& out, std::string_view packed) {
  StringSink sink(out);
  put_json_strings_packed(sink, packed);
}

std::size_t json_strings_packed_size(std::string_view packed) {
  CountingSink sink;
  put_json_strings_packed(sink, packed);
  return sink.size();
}

char* write_json_strings_packed(char* out, std::string_view packed) {
  MemorySink sink(out);
  put_json_strings_packed(sink, packed);
  return sink.at();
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

#include "shell/page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

namespace pathmole {
namespace {

// The path part of `uri`: everything from the first "/" after "scheme://host", or the whole text
// when it carries no scheme (a bare path is answered the same way).
std::string_view strip_scheme_and_host(std::string_view uri) {
  const auto separator = uri.find("://");
  if (separator == std::string_view::npos || separator == 0) return uri;
  // Only a real scheme name counts, so a path such as "/a://b" keeps its text.
  for (std::size_t i = 0; i < separator; ++i) {
    const char c = uri[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(i > 0 && (digit || c == '+' || c == '-' || c == '.'))) return uri;
  }
  const auto after_host = uri.find('/', separator + 3);
  return after_host == std::string_view::npos ? std::string_view{} : uri.substr(after_host);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" that is not followed by two hex digits stays in the path as it is, as browsers and most
// servers treat it: the lookup then simply misses or hits a key that holds the literal text, and
// no escape can make the decoder read past the end of the request.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

const PageFile* find_entry(PageFileTable table, std::string_view path) {
  for (const PageFile& file : table) {
    if (file.path.size() == path.size() + 1 && file.path.front() == '/' &&
        file.path.substr(1) == path) {
      return &file;
    }
  }
  return nullptr;
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The entry's contents, or nothing when the stream is corrupt, truncated or followed by stray
// bytes. The decompressed size is not stored, so the buffer grows until the stream ends.
std::optional<std::string> decompress(std::span<const std::uint8_t> compressed) {
  const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::string out(std::max<std::size_t>(compressed.size() * 4, 4096), '\0');
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::size_t written = 0;
  for (;;) {
    std::size_t available_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole entry was given: it is cut short
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

bool starts_with_bytes(std::string_view body, std::size_t offset, std::string_view magic) {
  return body.size() >= offset + magic.size() && body.substr(offset, magic.size()) == magic;
}

// The formats a page could carry whose leading bytes name them. Signatures that a text file
// could begin with by chance ("BM", "OTTO", "ID3") are checked together with a byte that text
// never holds, so a script or style sheet is never taken for an image or a font.
std::optional<std::string_view> sniff(std::string_view body) {
  using std::string_view_literals::operator""sv;
  struct Signature {
    std::size_t offset;
    std::string_view magic;
    std::string_view type;
  };
  static constexpr std::array signatures{
      Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"sv},
      Signature{0, "\xff\xd8\xff"sv, "image/jpeg"sv},
      Signature{0, "GIF87a"sv, "image/gif"sv},
      Signature{0, "GIF89a"sv, "image/gif"sv},
      Signature{0, "II*\0"sv, "image/tiff"sv},
      Signature{0, "MM\0*"sv, "image/tiff"sv},
      Signature{0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"sv},
      Signature{0, "\0\0\2\0"sv, "image/vnd.microsoft.icon"sv},
      Signature{0, "wOFF"sv, "font/woff"sv},
      Signature{0, "wOF2"sv, "font/woff2"sv},
      Signature{0, "\0\1\0\0\0"sv, "font/ttf"sv},
      Signature{0, "OTTO\0"sv, "font/otf"sv},
      Signature{0, "%PDF-"sv, "application/pdf"sv},
      Signature{0, "\0asm"sv, "application/wasm"sv},
      Signature{0, "PK\3\4"sv, "application/zip"sv},
      Signature{0, "PK\5\6"sv, "application/zip"sv},
      Signature{0, "\x1f\x8b\x08"sv, "application/gzip"sv},
      Signature{0, "\xfd\x37zXZ\0"sv, "application/x-xz"sv},
      Signature{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"sv},
      Signature{0, "\x28\xb5\x2f\xfd"sv, "application/zstd"sv},
      Signature{257, "ustar"sv, "application/x-tar"sv},
      Signature{0, "OggS\0"sv, "audio/ogg"sv},
      Signature{0, "fLaC\0"sv, "audio/flac"sv},
      Signature{0, "fLaC\x80"sv, "audio/flac"sv},
      Signature{0, "\x1a\x45\xdf\xa3"sv, "video/webm"sv},
  };
  for (const Signature& signature : signatures) {
    if (starts_with_bytes(body, signature.offset, signature.magic)) return signature.type;
  }
  if (starts_with_bytes(body, 0, "RIFF") && body.size() >= 12) {
    const std::string_view form = body.substr(8, 4);
    if (form == "WEBP") return "image/webp";
    if (form == "WAVE") return "audio/wav";
    if (form == "AVI ") return "video/x-msvideo";
  }
  // A bitmap's header holds four reserved zero bytes after its size.
  if (starts_with_bytes(body, 0, "BM") && starts_with_bytes(body, 6, "\0\0\0\0"sv) &&
      body.size() >= 14) {
    return "image/bmp";
  }
  // An MP3 tag's version bytes: major 2 to 4, then a zero revision.
  if (starts_with_bytes(body, 0, "ID3") && body.size() >= 5 && body[3] >= 2 && body[3] <= 4 &&
      body[4] == 0) {
    return "audio/mpeg";
  }
  // An ISO media file opens with a box size (its first byte zero in any real file) and "ftyp".
  if (body.size() >= 12 && body[0] == 0 && starts_with_bytes(body, 4, "ftyp")) {
    const std::string_view brand = body.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1") return "image/heic";
    return "video/mp4";
  }
  return std::nullopt;
}

}  // namespace

std::string page_content_type(std::string_view path, std::string_view body) {
  if (!path.ends_with(".svg")) {
    if (const auto sniffed = sniff(body)) return std::string(*sniffed);
  }
  const auto dot = path.rfind('.');
  const std::string_view suffix =
      dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  if (suffix == "js") return "text/javascript";
  if (suffix == "css") return "text/css";
  return "text/html";
}

PageResponse resolve_page_request(PageFileTable table, std::string_view uri, const PageLog& log) {
  std::string_view address = uri.substr(0, uri.find_first_of("?#"));
  address = strip_scheme_and_host(address);
  if (address.ends_with('/')) address.remove_suffix(1);
  std::string path = percent_decode(address);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  const PageFile* entry = find_entry(table, path);
  if (entry == nullptr) {
    if (log) log("Asset `" + path + "` not found; fallback to " + path + ".html");
    entry = find_entry(table, path + ".html");
    if (entry == nullptr) entry = find_entry(table, path + "/index.html");
    if (entry == nullptr) entry = find_entry(table, "index.html");
  }
  if (entry == nullptr) return PageResponse{404, {}, {}};

  // A corrupt entry is a broken build, not a missing page: it answers like a missing file, and
  // no other file is served under its name.
  auto body = decompress(entry->brotli);
  if (!body) return PageResponse{404, {}, {}};

  // The type follows the entry that answers, so a fallback to a page document is always served
  // as a document, even for a request such as "/missing.js".
  std::string content_type = page_content_type(entry->path, *body);
  return PageResponse{200, std::move(content_type), std::move(*body)};
}

}  // namespace pathmole

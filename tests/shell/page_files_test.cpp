/*
 * These tests check how a page address is resolved against a table of Brotli-compressed files:
 * which entry answers, with what status and content type, and what is logged on a miss. TestTable
 * compresses the files given by a test and owns the bytes that the table entries refer to. The
 * request helper runs one address through resolve_page_request and gathers the response and the
 * log lines together. Expected bodies come from the uncompressed copies kept beside the table, so
 * a match also proves the decompression.
 */
#include "shell/page_files.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace pathmole {
namespace {

using std::string_literals::operator""s;

// One-shot compression. The size variable goes in as the buffer's capacity and comes back as the
// bytes written, and the buffer is then trimmed to it; untrimmed, the entry would carry extra
// bytes after the end of its stream.
std::vector<std::uint8_t> brotli_compress(std::string_view text) {
  // The library's worst-case bound, so even input that does not compress fits in the buffer.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  const bool ok =
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                            reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

// A page-file table over files given in the test, owning the compressed bytes.
class TestTable {
 public:
  // Files go through add, so each is stored compressed and its plain text stays available to
  // contents().
  TestTable(std::initializer_list<std::pair<std::string, std::string>> files) {
    for (const auto& [path, text] : files) add(path, text);
  }

  // Adds a file, stored compressed like the embedded ones.
  void add(const std::string& path, const std::string& text) {
    add_stored(path, brotli_compress(text));
    // Only files added this way have known contents. Asking contents() for a path given to
    // add_stored fails the test.
    contents_.emplace_back(path, text);
  }
  // Adds an entry whose stored bytes are taken as they are.
  void add_stored(const std::string& path, std::vector<std::uint8_t> bytes) {
    // The bytes move into the deque first, and the entry is then built from the stored element.
    // Built from the parameters, it would refer to memory that ends with this call.
    const Stored& stored = stored_.emplace_back(Stored{path, std::move(bytes)});
    entries_.push_back(PageFile{stored.path, stored.bytes});
  }

  // The entries refer to paths and bytes held by this object, so it must outlive any use of the
  // table.
  PageFileTable table() const { return entries_; }

  // The uncompressed text of the file stored under `path`.
  std::string contents(std::string_view path) const {
    for (const auto& [key, text] : contents_) {
      if (key == path) return text;
    }
    // A mistyped key in a test case is reported as a failure here, so the empty text returned next
    // cannot pass for an expected empty body.
    ADD_FAILURE() << "no file " << path << " in the test table";
    return {};
  }

 private:
  struct Stored {
    std::string path;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Stored> stored_;  // a deque keeps the entries' views valid as it grows
  std::vector<PageFile> entries_;
  std::vector<std::pair<std::string, std::string>> contents_;
};

// What one request produced: the answer, and the lines it logged in order.
struct Served {
  PageResponse response;
  std::vector<std::string> log;
};

// Each logged line arrives as a view and is copied into a string, so the log does not depend on
// how long the resolver keeps the text.
Served request(const TestTable& files, std::string_view uri) {
  Served served;
  served.response = resolve_page_request(
      files.table(), uri, [&](std::string_view line) { served.log.emplace_back(line); });
  return served;
}

// The s suffix matters: without it the string would end at the first NUL byte.
const std::string png_bytes = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1"s;

// Some names here contain characters that need escaping in an address, and others contain a
// literal "%" that is not a valid escape. The table is built directly in the caller's variable; a
// copy would hold entries still referring to the original's storage.
TestTable page_table() {
  return TestTable{
      {"/index.html", "<!doctype html><html lang=\"en\"><div id=\"root\"></div></html>"},
      {"/assets/index-26a1de0d.js", "console.log('page');"},
      {"/assets/index-cdf5e78e.css", ".link{color:#000}"},
      {"/docs.html", "<p>docs</p>"},
      {"/guide/index.html", "<p>guide</p>"},
      {"/space name.txt", "spaced"},
      {"/a#b.css", "hash in a name"},
      {"/100%.css", "percent in a name"},
      {"/a%zz.js", "invalid escape kept"},
      {"/x%4", "short escape kept"},
      {"/img/logo.png", png_bytes},
      {"/logo.svg", png_bytes + "<svg/>"},
      {"/fonts/a.woff2", "wOF2\0\1\0\0"s},
      {"/README", "readme"},
  };
}

TEST(page_files_test, answers_each_address_from_the_table) {
  struct Case {
    std::string_view uri;
    std::string_view key;  // the entry whose contents answer
    std::string_view content_type;
    // No value means that the address must be a direct hit, with nothing logged.
    std::optional<std::string_view> log;
  };
  // clang-format off
  const Case cases[] = {
      {"pathmole://localhost/index.html", "/index.html", "text/html", {}},
      {"pathmole://localhost/", "/index.html", "text/html", {}},
      {"pathmole://localhost", "/index.html", "text/html", {}},
      {"pathmole:///index.html", "/index.html", "text/html", {}},
      {"/assets/index-cdf5e78e.css", "/assets/index-cdf5e78e.css", "text/css", {}},
      {"pathmole://localhost/assets/index-26a1de0d.js", "/assets/index-26a1de0d.js",
       "text/javascript", {}},
      {"pathmole://localhost/assets/index-cdf5e78e.css?v=2#top", "/assets/index-cdf5e78e.css",
       "text/css", {}},
      {"pathmole://localhost/index.html#/assets/index-26a1de0d.js", "/index.html", "text/html", {}},
      {"pathmole://localhost/?page=/docs", "/index.html", "text/html", {}},
      {"pathmole://localhost/assets/index-26a1de0d.js/", "/assets/index-26a1de0d.js",
       "text/javascript", {}},
      {"pathmole://localhost/space%20name.txt", "/space name.txt", "text/html", {}},
      {"pathmole://localhost/%61ssets/index-26a1de0d.%6As", "/assets/index-26a1de0d.js",
       "text/javascript", {}},
      {"pathmole://localhost/a%23b.css", "/a#b.css", "text/css", {}},
      {"pathmole://localhost/100%25.css", "/100%.css", "text/css", {}},
      {"pathmole://localhost/100%.css", "/100%.css", "text/css", {}},
      {"pathmole://localhost/a%zz.js", "/a%zz.js", "text/javascript", {}},
      {"pathmole://localhost/x%4", "/x%4", "text/html", {}},
      {"pathmole://localhost/img/logo.png", "/img/logo.png", "image/png", {}},
      {"pathmole://localhost/logo.svg", "/logo.svg", "text/html", {}},
      {"pathmole://localhost/fonts/a.woff2", "/fonts/a.woff2", "font/woff2", {}},
      {"pathmole://localhost/README", "/README", "text/html", {}},
      // Misses: one line on standard error, then the fallbacks in order.
      {"pathmole://localhost/docs", "/docs.html", "text/html",
       "Asset `docs` not found; fallback to docs.html"},
      {"pathmole://localhost/guide", "/guide/index.html", "text/html",
       "Asset `guide` not found; fallback to guide.html"},
      {"pathmole://localhost/guide/?tab=1", "/guide/index.html", "text/html",
       "Asset `guide` not found; fallback to guide.html"},
      {"pathmole://localhost/missing.js", "/index.html", "text/html",
       "Asset `missing.js` not found; fallback to missing.js.html"},
      {"pathmole://localhost/Index.html", "/index.html", "text/html",
       "Asset `Index.html` not found; fallback to Index.html.html"},
      // Only one trailing and one leading "/" go, and only before decoding.
      {"pathmole://localhost/assets//", "/index.html", "text/html",
       "Asset `assets/` not found; fallback to assets/.html"},
      {"pathmole://localhost//index.html", "/index.html", "text/html",
       "Asset `/index.html` not found; fallback to /index.html.html"},
      {"pathmole://localhost/assets/index-26a1de0d.js%2F", "/index.html", "text/html",
       "Asset `assets/index-26a1de0d.js/` not found; fallback to assets/index-26a1de0d.js/.html"},
  };
  // clang-format on
  const TestTable files = page_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const Served served = request(files, c.uri);
    EXPECT_EQ(served.response.status, 200);
    EXPECT_EQ(served.response.content_type, c.content_type);
    EXPECT_EQ(served.response.body, files.contents(c.key));
    if (c.log) {
      // Comparing the whole list requires exactly one line. It names just the first fallback, even
      // when a later one answers.
      EXPECT_EQ(served.log, std::vector<std::string>{std::string(*c.log)});
    } else {
      EXPECT_TRUE(served.log.empty());
    }
  }
}

TEST(page_files_test, answers_404_with_no_body_when_even_index_html_is_missing) {
  // The /index.htm entry is a near match that must not be taken for the document.
  const TestTable files{{"/a.js", "a"}, {"/index.htm", "not the document"}};
  struct Case {
    std::string_view uri;
    std::string_view log;
  };
  // An address of "/" means index.html from the start, so when that file is absent it is itself
  // reported as the miss, with index.html.html as the first fallback.
  const Case cases[] = {
      {"pathmole://localhost/b", "Asset `b` not found; fallback to b.html"},
      {"pathmole://localhost/", "Asset `index.html` not found; fallback to index.html.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const Served served = request(files, c.uri);
    EXPECT_EQ(served.response.status, 404);
    EXPECT_EQ(served.response.content_type, "");
    EXPECT_EQ(served.response.body, "");
    EXPECT_EQ(served.log, std::vector<std::string>{std::string(c.log)});
  }
  // The same table still serves a file it does have, so the 404s above come from the missing
  // names.
  EXPECT_EQ(request(files, "pathmole://localhost/a.js").response.body, "a");
  EXPECT_EQ(request(TestTable{}, "pathmole://localhost/index.html").response.status, 404);
}

TEST(page_files_test, decompresses_large_and_empty_files_whole) {
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(3 * 1024 * 1024, '\0');
  // The generator yields 32-bit numbers and the cast keeps the low byte. Such noise hardly
  // compresses, so this covers large stored input.
  for (char& c : noise) c = static_cast<char>(random());
  // The opposite extreme: 5 MiB of one letter shrinks to very few bytes, so the output is vastly
  // larger than what is stored.
  const std::string text(5 * 1024 * 1024, 'x');
  const TestTable files{{"/noise.js", noise}, {"/text.css", text}, {"/empty.css", ""}};

  EXPECT_EQ(request(files, "pathmole://localhost/noise.js").response.body, noise);
  EXPECT_EQ(request(files, "pathmole://localhost/text.css").response.body, text);
  // An empty file is still a valid compressed stream, so it answers 200 with an empty body. An
  // entry with no stored bytes at all is corrupt and answers 404, as the next test shows.
  const Served empty = request(files, "pathmole://localhost/empty.css");
  EXPECT_EQ(empty.response.status, 200);
  EXPECT_EQ(empty.response.content_type, "text/css");
  EXPECT_EQ(empty.response.body, "");
}

TEST(page_files_test, a_corrupt_entry_answers_404_and_serves_no_other_file) {
  // With index.html present, falling back after a failed decompression would show up as a 200 with
  // the document.
  TestTable files{{"/index.html", "<p>document</p>"}};
  std::vector<std::uint8_t> truncated = brotli_compress(std::string(10000, 'q') + "end");
  // Cutting the last two bytes leaves a stream that starts properly but never reaches its end.
  truncated.resize(truncated.size() - 2);
  std::vector<std::uint8_t> trailing = brotli_compress("complete");
  // Here the stream is complete, and the one byte after it must be enough to reject the entry.
  trailing.push_back('x');
  const std::string garbage = "this is not a brotli stream at all";
  files.add_stored("/truncated.js", truncated);
  files.add_stored("/trailing.js", trailing);
  files.add_stored("/garbage.js", {garbage.begin(), garbage.end()});
  files.add_stored("/nothing.js", {});

  for (const char* uri : {"pathmole://localhost/truncated.js", "pathmole://localhost/trailing.js",
                          "pathmole://localhost/garbage.js", "pathmole://localhost/nothing.js"}) {
    SCOPED_TRACE(uri);
    const Served served = request(files, uri);
    EXPECT_EQ(served.response.status, 404);
    EXPECT_EQ(served.response.content_type, "");
    EXPECT_EQ(served.response.body, "");
    // The path was found, so this is not a miss and no fallback line is logged.
    EXPECT_TRUE(served.log.empty());
  }
}

TEST(page_files_test, hostile_addresses_only_ever_get_table_entries) {
  const TestTable files = page_table();
  const std::string document = files.contents("/index.html");
  const std::string megabyte(1024 * 1024, 'a');
  // Appends whole pieces until the total is reached, so the result may run slightly over: "../" up
  // to 1048576 bytes gives 349526 pieces, or 1048578 bytes. The piece must not be empty, or the
  // loop would not end.
  auto repeat = [](std::string_view piece, std::size_t total) {
    std::string out;
    while (out.size() < total) out += piece;
    return out;
  };
  // Dot segments are not resolved. The address assets/../assets/index-26a1de0d.js would name a
  // real entry if they were, yet the document is expected. The long inputs put a megabyte of
  // repeated escapes, slashes or separators through the same steps.
  const std::vector<std::string> uris = {
      "pathmole://localhost/../../../../etc/passwd",
      "../../etc/passwd",
      "pathmole://localhost/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "pathmole://localhost/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
      "pathmole://localhost/assets/../assets/index-26a1de0d.js",
      "pathmole://localhost/./index.html.",
      "pathmole://localhost/%00",
      "pathmole://localhost/index.html%00",
      "pathmole://localhost/index.html%00.js",
      "pathmole://localhost/%",
      "pathmole://localhost/%%",
      "pathmole://localhost/%zz",
      "pathmole://localhost/%4",
      "pathmole://localhost/%%41",
      "%",
      "%2",
      "://",
      "pathmole://",
      "pathmole://localhost/" + megabyte,
      "pathmole://localhost/" + repeat("%", 1024 * 1024),
      "pathmole://localhost/" + repeat("%2e%2e%2f", 1024 * 1024),
      "pathmole://localhost/" + repeat("../", 1024 * 1024),
      repeat("/", 1024 * 1024),
      "pathmole://localhost/" + repeat("?#", 1024 * 1024),
  };
  for (const std::string& uri : uris) {
    // Some addresses are a megabyte long, so the trace shows only their start.
    SCOPED_TRACE(uri.substr(0, 60));
    const Served served = request(files, uri);
    EXPECT_EQ(served.response.status, 200);
    EXPECT_EQ(served.response.body, document);
    EXPECT_EQ(served.response.content_type, "text/html");
    // A miss logs one line however long the address is. An address that comes down to "/" is a
    // direct hit on index.html and logs none.
    EXPECT_LE(served.log.size(), 1U);
  }
  // The decoded NUL is part of the path: it never shortens it to a name that exists.
  EXPECT_EQ(request(files, "pathmole://localhost/index.html%00").log.size(), 1U);
}

// The body's leading bytes are looked at first, then the suffix, and anything else is text/html.
// So PNG bytes in a.js give image/png, while a.svg gives text/html even with those bytes. Suffixes
// are case-sensitive and only the last one counts: a.JS and a.js.map are both text/html.
TEST(page_files_test, content_type_comes_from_known_bytes_then_from_the_suffix) {
  struct Case {
    std::string_view path;
    // A std::string, because many signatures contain NUL bytes that have to count towards the
    // length.
    std::string body;
    std::string_view content_type;
  };
  const Case cases[] = {
      {"a.js", "console.log(1)", "text/javascript"},
      {"a.css", "", "text/css"},
      {"a.html", "<p>", "text/html"},
      {"a.txt", "text", "text/html"},
      {"noext", "text", "text/html"},
      {"dir.d/file", "text", "text/html"},
      {"a.js.map", "{}", "text/html"},
      {"a.JS", "x", "text/html"},
      // Bytes that name a format win over the suffix, except for SVG paths.
      {"a.js", png_bytes, "image/png"},
      {"a.svg", png_bytes, "text/html"},
      {"a.png", "\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"a", "GIF87a..", "image/gif"},
      {"a", "GIF89a..", "image/gif"},
      {"a", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"a", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wav"},
      {"a", "BM\x3a\0\0\0\0\0\0\0\x36\0\0\0"s, "image/bmp"},
      {"a", "\0\0\1\0\1\0\x10\x10"s, "image/vnd.microsoft.icon"},
      {"a", "II*\0\x08\0\0\0"s, "image/tiff"},
      {"a", "\0\0\0\034ftypavif"s, "image/avif"},
      {"a", "\0\0\0\030ftypisom"s, "video/mp4"},
      {"a", "wOFF\0\1\0\0"s, "font/woff"},
      {"a", "wOF2\0\1\0\0"s, "font/woff2"},
      {"a", "\0\1\0\0\0\x10\0\x80"s, "font/ttf"},
      {"a", "OTTO\0\x0b\0\x80"s, "font/otf"},
      {"a", "%PDF-1.7\n", "application/pdf"},
      {"a", "\0asm\1\0\0\0"s, "application/wasm"},
      {"a", "PK\3\4\x14\0"s, "application/zip"},
      {"a", "\x1f\x8b\x08\0\0\0"s, "application/gzip"},
      {"a", "\x28\xb5\x2f\xfd\0"s, "application/zstd"},
      {"a", std::string(257, '\0') + "ustar", "application/x-tar"},
      {"a", "ID3\3\0\0\0\0"s, "audio/mpeg"},
      {"a", "OggS\0\2"s, "audio/ogg"},
      {"a", "\x1a\x45\xdf\xa3\x9f"s, "video/webm"},
      // Text that merely starts like a signature stays text.
      {"a.css", "BMW{color:red}", "text/css"},
      {"a.js", "OTTO = 1;", "text/javascript"},
      {"a.js", "ID3 = 2;", "text/javascript"},
      {"a.js", "RIFF", "text/javascript"},
      {"a.js", "GIF8", "text/javascript"},
      {"a.css", "PK{}", "text/css"},
      {"a.js", "var ftypisom = 1;", "text/javascript"},
      {"a.js", "\357\273\277console.log(1)", "text/javascript"},
  };
  for (const Case& c : cases) {
    // Several cases share the path "a", so the first bytes of the body are added to tell them
    // apart.
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 8));
    EXPECT_EQ(page_content_type(c.path, c.body), c.content_type);
  }
}

}  // namespace
}  // namespace pathmole

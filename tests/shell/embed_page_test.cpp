// Compiles the table that embed-page wrote for a fixture folder (see embed_fixture.cmake) and
// checks it against the folder itself: every file, under its key, byte for byte, in key order.
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "shell/page_files.h"

namespace pathmole {
namespace {

namespace fs = std::filesystem;

// Binary mode prevents newline translation, which would break the byte-for-byte comparison on some
// platforms.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// `size` is the room for the output, not its expected length. `decoded` goes in as that capacity
// and comes back as the number of bytes written, to which the string is then cut.
std::string decompress(std::span<const std::uint8_t> brotli, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  const auto result = BrotliDecoderDecompress(brotli.size(), brotli.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(decoded);
  return out;
}

TEST(embed_page_test, table_holds_every_file_of_the_folder_byte_for_byte_in_key_order) {
  const fs::path fixture = PATHMOLE_EMBED_FIXTURE;
  // The map sorts its keys, while the directory iterator gives no particular order; walking the
  // map beside the table therefore checks the table's order too.
  std::map<std::string, std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(fixture)) {
    if (entry.is_regular_file()) {
      expected["/" + entry.path().lexically_relative(fixture).generic_string()] =
          read_file(entry.path());
    }
  }
  // Guards against an empty or wrong fixture folder, which could otherwise match an equally empty
  // table.
  ASSERT_EQ(expected.size(), 9U);

  const PageFileTable table = embedded_page_files();
  // Must stop the test on a mismatch, since the loop below advances `want` without checking for
  // the end.
  ASSERT_EQ(table.size(), expected.size());
  auto want = expected.begin();
  for (const PageFile& file : table) {
    SCOPED_TRACE(std::string(file.path));
    EXPECT_EQ(file.path, want->first);
    // The spare byte gives even an empty file a non-empty buffer and lets content that is one byte
    // too long show up as a difference.
    EXPECT_EQ(decompress(file.brotli, want->second.size() + 1), want->second);
    ++want;
  }
}

TEST(embed_page_test, embedded_files_are_served_by_the_lookup) {
  const PageResponse page =
      resolve_page_request(embedded_page_files(), "pathmole://localhost/", nullptr);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html>\n<div id=\"root\"></div>\n");
  const PageResponse image = resolve_page_request(
      embedded_page_files(), "pathmole://localhost/assets/binary.png", nullptr);
  EXPECT_EQ(image.content_type, "image/png");
  // The escapes decode to `"`, `\` and `?`, so the encoded question mark belongs to the file name
  // and starts no query.
  const PageResponse odd = resolve_page_request(
      embedded_page_files(), "pathmole://localhost/q%22uote%5Cback%3F.txt", nullptr);
  EXPECT_EQ(odd.body, "odd name\n");
}

}  // namespace
}  // namespace pathmole

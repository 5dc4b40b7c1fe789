// The page files embedded in the executable, and how a request from the web view is answered
// from them. Plain C++ (Brotli for decompression), so it is tested without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace pathmole {

// One embedded file: its key ("/index.html") and its contents compressed with Brotli.
struct PageFile {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// The read-only table of embedded files, generated at build time.
using PageFileTable = std::span<const PageFile>;

// What the shell sends back for one request.
struct PageResponse {
  int status = 200;          // 200, or 404 with an empty body
  std::string content_type;  // empty for a 404
  std::string body;          // the decompressed file
};

// Receives the lines that a lookup writes to standard error (without the newline); tests
// capture them.
using PageLog = std::function<void(std::string_view line)>;

// Answers a request for `uri` (scheme, host, path, query, fragment as the web view gives it)
// from `table` alone: never touches the file system.
PageResponse resolve_page_request(PageFileTable table, std::string_view uri, const PageLog& log);

// The content type for `body` served under `path`: the format that the bytes identify (unless the
// path ends in ".svg"), else from the text after the path's last ".".
std::string page_content_type(std::string_view path, std::string_view body);

// The table built into this executable (defined by the generated source).
PageFileTable embedded_page_files();

}  // namespace pathmole

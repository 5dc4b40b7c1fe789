/*
 * Builds the replies to a page's call, with JSON text as the fallback for a list that cannot be
 * packed.
 */
#include "shell/reply_payload.h"

#include <utility>

namespace pathmole {

ReplyPayload success_payload(const nlohmann::json& value) {
  return {ReplyPayload::Kind::value,
          value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

ReplyPayload string_list_payload(const std::vector<std::string>& values) {
  std::size_t size = 0;
  for (const std::string& value : values) {
    if (value.find('\0') != std::string::npos) return success_payload(values);
    // One more byte for the closing NUL: "a" and "bc" take 2 + 3 = 5.
    size += value.size() + 1;
  }
  std::string bytes;
  // Reserving the exact total spares a long list repeated reallocation.
  bytes.reserve(size);
  for (const std::string& value : values) {
    bytes += value;
    bytes += '\0';
  }
  return {ReplyPayload::Kind::string_list, {}, values.size(), SharedText(std::move(bytes))};
}

ReplyPayload failure_payload(std::string error) {
  return {ReplyPayload::Kind::error, std::move(error)};
}

}  // namespace pathmole

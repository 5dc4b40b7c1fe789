// What the shell puts into the page for one call, as plain data: a value as JSON text, a long list
// of strings packed into one text, or an error message.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/shared_text.h"

namespace pathmole {

// What the shell puts into the page for one call: a value or a list of strings that resolves its
// promise, or an error message that rejects it.
struct ReplyPayload {
  enum class Kind {
    value,        // `text` is the value as JSON text
    string_list,  // `list` is a list of strings packed as `string_list_payload` packs them
    error,        // `text` is the error message
  };
  Kind kind = Kind::error;
  std::string text;       // value, error
  std::size_t count = 0;  // string_list: how many strings `list` holds
  SharedText list = {};   // string_list: a search's is its mapped memory file

  friend bool operator==(const ReplyPayload&, const ReplyPayload&) = default;
};

// The payload that resolves a call with `value`. Strings that are not UTF-8 (file names may be
// anything) get U+FFFD in place of the bad bytes, because the page can only take UTF-8.
ReplyPayload success_payload(const nlohmann::json& value);

// The payload that resolves a call with the list `values`. A reply can hold a million paths, and
// a JavaScript array of them costs the web view seconds to take, so the list is packed into one
// text that the page splits again: each string followed by one NUL, in order (nothing at all for
// the empty list), nothing escaped. The strings must be UTF-8 already. A list with a string that
// holds a NUL itself (a path never does) cannot be split that way and goes as a JSON value.
ReplyPayload string_list_payload(const std::vector<std::string>& values);

// The payload that rejects a call with `error`.
ReplyPayload failure_payload(std::string error);

}  // namespace pathmole

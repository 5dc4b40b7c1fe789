// A long list of strings goes into the page in parts, which the page asks for one by one with
// `more` messages: how large each part is, where it ends, and the lists whose parts are still to
// go. Plain C++; the platform only makes each part a JavaScript value and times it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/shared_text.h"

namespace pathmole {

// How much of a packed list goes into the page in one message. Making a JavaScript string of a
// part and handing it to WebKit holds the main thread up for about 3 ms per MiB here, twice that
// when the part holds characters beyond Latin-1 and more on a slower machine, so the shell times
// each part and sizes the next one to take about `string_list_part_target_ms`. A part's time
// varies twofold from one to the next (collections in JavaScriptCore, other work on the machine),
// so the target leaves room for that below the 50 ms that the window may be held up for, and a
// part grows only slowly.
inline constexpr std::size_t string_list_first_part_size = std::size_t{2} << 20;
inline constexpr double string_list_part_target_ms = 12.0;

// The size of the part after one of `size` bytes that took `elapsed_ms`: scaled to take
// `string_list_part_target_ms`, at most a quarter larger than `size`, and between 256 KiB and
// 8 MiB.
std::size_t next_string_list_part_size(std::size_t size, double elapsed_ms);

// Where the part of `packed` that starts at `from` ends: after the last NUL within `size` bytes,
// so that every part holds whole strings; after the first NUL beyond them when one string is
// longer than that; at the end when the rest fits.
std::size_t string_list_part_end(std::string_view packed, std::size_t from, std::size_t size);

// Each packed list whose first part has gone into the page, until the page has asked for the
// others with `more` messages. The page asks ahead, so a list that has gone entirely stays known
// (without its bytes) to answer a request past its end. A page that stops asking (it was reloaded
// while collecting) leaves its list behind, so only the latest few are kept: the page collects
// one list at a time, and a search rarely overlaps another. The platform keeps one per page.
class ListRests {
 public:
  struct Rest {
    SharedText packed;                                    // let go once the last part has gone
    std::size_t count = 0;                                // how many strings the list holds
    std::size_t offset = 0;                               // where the next part starts
    std::size_t part_size = string_list_first_part_size;  // of the next part, about
    bool done = false;                                    // the last part has gone

    // Marks the last part as gone and lets go of the bytes, which a list of 50 MB needs.
    void finish() {
      done = true;
      packed = SharedText();
      offset = 0;
    }
  };

  // Keeps `packed`, which holds `count` strings; returns the number the page asks for its parts
  // by (never 0).
  std::uint64_t keep(SharedText packed, std::size_t count) {
    if (rests_.size() >= kept_at_most) rests_.erase(rests_.begin());  // the oldest
    rests_.emplace(++last_, Rest{std::move(packed), count});
    return last_;
  }
  // The rest kept under `id`, or null.
  Rest* find(std::uint64_t id) {
    auto found = rests_.find(id);
    return found == rests_.end() ? nullptr : &found->second;
  }

 private:
  static constexpr std::size_t kept_at_most = 4;
  std::map<std::uint64_t, Rest> rests_;  // by number, so the oldest comes first
  std::uint64_t last_ = 0;
};

}  // namespace pathmole

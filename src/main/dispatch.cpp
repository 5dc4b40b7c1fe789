#include "main/dispatch.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pathmole {

namespace {

using nlohmann::json;

constexpr std::string_view kSearchFiles = "search_files";

// The words for a JSON value of the wrong type, as they appear in "invalid type: {found}".
std::string describe_found(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // The parser keeps a number as an integer only when it was written without fraction or
    // exponent and fits in 64 bits: non-negative ones as unsigned, negative ones as signed.
    // Anything else, including integers too large for 64 bits, arrives as a double.
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + plain_shortest_decimal(value.get<double>()) + "`";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      // Never produced by parsing text; only a value built in code can hold bytes.
      return "byte array";
    case json::value_t::string:
    case json::value_t::discarded:
      break;
  }
  return "unknown value";
}

// The text of argument `key`, or the failure reply that explains why there is none.
struct TakenArg {
  std::string_view text;
  std::string error;  // empty when `text` holds the argument
};

TakenArg take_string_arg(const json& args, std::string_view key) {
  const std::string prefix =
      "invalid args `" + std::string(key) + "` for command `" + std::string(kSearchFiles) + "`: ";
  if (!args.is_object()) {
    return {{}, prefix + "command search_files missing required key " + std::string(key)};
  }
  // Looked up in the object itself: through json's own iterator GCC 14 cannot see that the
  // value it yields is never null, and warns.
  const auto& object = args.get_ref<const json::object_t&>();
  const auto found = object.find(key);
  if (found == object.end()) {
    return {{}, prefix + "command search_files missing required key " + std::string(key)};
  }
  const json& value = found->second;
  if (!value.is_string()) {
    return {{}, prefix + "invalid type: " + describe_found(value) + ", expected a borrowed string"};
  }
  // Read in place: the invoke owns the text for as long as the handling runs.
  return {value.get_ref<const json::string_t&>(), {}};
}

}  // namespace

std::string plain_shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The scientific form gives the shortest round-trip digits and their exponent in a shape that
  // is easy to take apart: "-d.ddde+XX". A double needs at most 17 digits and a 3-digit exponent.
  std::array<char, 32> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";  // cannot happen with this buffer size
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));

  const bool negative = scientific.front() == '-';
  const std::size_t e_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e_at + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // The decimal point sits after `point` digits of `digits`.
  const long point = 1L + exponent;
  const long count = static_cast<long>(digits.size());
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

void handle_invoke(Invoke invoke) {
  handle_invoke(std::move(invoke), SearchStarter());
}

void handle_invoke(Invoke invoke, const SearchStarter& searches) {
  // Byte-exact: same length and same bytes, no case folding or trimming.
  if (invoke.command() != kSearchFiles) {
    invoke.fail("command " + invoke.command() + " not found");
    return;
  }

  const TakenArg name = take_string_arg(invoke.args(), "name");
  if (!name.error.empty()) {
    invoke.fail(name.error);
    return;
  }
  const TakenArg dir = take_string_arg(invoke.args(), "dir");
  if (!dir.error.empty()) {
    invoke.fail(dir.error);
    return;
  }

  // The walk runs in a process of its own (search/apart.h), so that a folder the kernel never
  // answers holds up neither this call once the page stops it nor the calls after it. It gives
  // its whole result or why not: a search that ran out of memory or of descriptors is answered
  // with why, never with a shorter list, and the page keeps what it showed.
  // A channel that sends JSON has the search's threads make it.
  const PathsForm form = invoke.takes_json_strings() ? PathsForm::json : PathsForm::packed;
  SearchOutcome outcome = searches.search(name.text, dir.text, WalkLimits{}, invoke.stop(), form);
  switch (outcome.kind) {
    case SearchOutcome::Kind::found:
      if (form == PathsForm::json) {
        invoke.succeed_json_strings(std::move(outcome.json), outcome.count);
      } else {
        invoke.succeed_packed_strings(std::move(outcome.packed), outcome.count);
      }
      return;
    case SearchOutcome::Kind::stopped:
      invoke.fail("search_files was stopped");
      return;
    case SearchOutcome::Kind::out_of_memory:
      invoke.fail("search_files ran out of memory");
      return;
    case SearchOutcome::Kind::failed:
      invoke.fail("search_files failed: " + outcome.error);
      return;
  }
}

}  // namespace pathmole

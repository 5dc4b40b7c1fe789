// The platform-neutral part of the shell's interface: default settings and version parsing.
#include "shell/shell.h"

#include <limits>
#include <optional>

namespace pathmole {

Settings default_settings() {
  return Settings{};
}

namespace {

// A plain range test, independent of the locale and defined for negative chars, which std::isdigit
// is not.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads one version number (major, minor or patch) from the front of `rest`.
std::variant<std::uint64_t, SemVerError> take_number(std::string_view& rest, const char* what) {
  std::size_t length = 0;
  while (length < rest.size() && is_digit(rest[length])) ++length;
  if (length == 0) {
    // The empty case comes first because `rest.front()` below needs at least one character.
    if (rest.empty())
      return SemVerError{std::string("unexpected end of input while parsing ") + what};
    return SemVerError{std::string("unexpected character '") + rest.front() + "' while parsing " +
                       what};
  }
  // A lone "0" passes, while "01" and "00" are refused.
  if (length > 1 && rest.front() == '0') {
    return SemVerError{std::string("invalid leading zero in ") + what};
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < length; ++i) {
    auto digit = static_cast<std::uint64_t>(rest[i] - '0');
    // Tested before the multiplication, which would wrap silently. With `value` at
    // 1844674407370955161, a digit of 5 still fits and gives the maximum; a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (max - digit) / 10)
      return SemVerError{std::string("value out of range in ") + what};
    value = value * 10 + digit;
  }
  // Digits are consumed only on success, so the caller goes on at the character right after the
  // number.
  rest.remove_prefix(length);
  return value;
}

// Checks the dot-separated identifiers of a pre-release (`numeric_rules`: numeric identifiers
// may not have leading zeros) or build part.
std::optional<SemVerError> check_identifiers(std::string_view part, bool numeric_rules,
                                             const char* what) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = part.find('.', start);
    std::string_view identifier =
        part.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Catches an empty part as well as a leading, doubled or trailing dot: after "a." `start`
    // equals the part's size, where substr still returns an empty view.
    if (identifier.empty()) return SemVerError{std::string("empty identifier in ") + what};
    bool numeric = true;
    for (char c : identifier) {
      if (!is_identifier_char(c)) {
        return SemVerError{std::string("unexpected character '") + c + "' in " + what};
      }
      numeric = numeric && is_digit(c);
    }
    // "rc.01" is refused, but "rc.0" and "rc.01a" pass, since a letter or hyphen makes an
    // identifier non-numeric.
    if (numeric_rules && numeric && identifier.size() > 1 && identifier.front() == '0') {
      return SemVerError{std::string("invalid leading zero in ") + what};
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace

// Consumes `rest` from the front, piece by piece, and returns the first error met. The order
// matters: each step relies on the one before having removed exactly its own text.
std::variant<SemVer, SemVerError> parse_semver(std::string_view text) {
  if (text.empty()) return SemVerError{"empty string, expected a semantic version"};
  SemVer version;
  std::string_view rest = text;
  struct Field {
    std::uint64_t* target;
    const char* what;
  };
  const Field fields[] = {{&version.major, "major version number"},
                          {&version.minor, "minor version number"},
                          {&version.patch, "patch version number"}};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = take_number(rest, fields[i].what);
    if (auto* error = std::get_if<SemVerError>(&number)) return *error;
    *fields[i].target = std::get<std::uint64_t>(number);
    if (i < 2) {
      if (rest.empty()) {
        return SemVerError{std::string("unexpected end of input after ") + fields[i].what +
                           ", expected '.'"};
      }
      if (rest.front() != '.') {
        return SemVerError{std::string("unexpected character '") + rest.front() + "' after " +
                           fields[i].what + ", expected '.'"};
      }
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    // The pre-release runs to the first "+", or to the end without one; later hyphens belong to
    // it, so "1.0.0-a-b+c" yields "a-b" and "c".
    std::string_view part = rest.substr(0, rest.find('+'));
    if (auto error = check_identifiers(part, true, "pre-release identifier")) return *error;
    version.pre_release = part;
    rest.remove_prefix(part.size());
  }
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    // A second "+" is no identifier character, so it is refused here.
    if (auto error = check_identifiers(rest, false, "build metadata")) return *error;
    version.build = rest;
    rest = {};
  }
  if (!rest.empty()) {
    return SemVerError{std::string("unexpected character '") + rest.front() +
                       "' after patch version number"};
  }
  return version;
}

}  // namespace pathmole

/*
 * These tests pin down parse_semver from both sides, with one table of versions it must accept and
 * one of texts it must refuse. The parser returns a variant holding either a SemVer or a
 * SemVerError. Each loop first asserts which of the two it got and only then reads it, comparing
 * every field of a version or the full wording of an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "shell/shell.h"

namespace pathmole {
namespace {

// The version is listed as its three numbers, then the pre-release text, then the build text, with
// an empty string for a part that is absent.
struct Accepted {
  const char* text;
  SemVer version;
};

// The limits of what is allowed: 18446744073709551615 is 2^64 - 1, the largest 64-bit number. A
// leading zero is fine in build metadata ("001") and in a pre-release identifier that is not all
// digits ("0A").
TEST(parse_semver, reads_every_part_of_a_valid_version) {
  const Accepted cases[] = {
      {"0.0.0", {0, 0, 0, "", ""}},
      {"1.2.3", {1, 2, 3, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha", {1, 0, 0, "alpha", ""}},
      {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
      {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
      {"1.0.0-x.7.z.92", {1, 0, 0, "x.7.z.92", ""}},
      {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
      {"1.0.0-alpha+001", {1, 0, 0, "alpha", "001"}},
      {"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
      {"1.0.0+21AF26D3----117B344092BD", {1, 0, 0, "", "21AF26D3----117B344092BD"}},
      {"1.0.0-0A.is.legal", {1, 0, 0, "0A.is.legal", ""}},
      {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, "", ""}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_semver(c.text);
    // The streamed message is evaluated only when the assertion fails, which is when the variant
    // does hold an error. Read after a successful parse, std::get would throw.
    ASSERT_TRUE(std::holds_alternative<SemVer>(parsed)) << std::get<SemVerError>(parsed).message;
    EXPECT_EQ(std::get<SemVer>(parsed), c.version);
  }
}

struct Rejected {
  const char* text;
  const char* message;
};

// The messages are part of the contract, so rewording one in the parser means changing it here.
// They name the part being read: 18446744073709551616 is one past the 64-bit range and fails in
// the major number, while "1.2.3-01" fails in the pre-release because an all-digit identifier
// there may not start with a zero.
TEST(parse_semver, rejects_what_strict_semver_does_not_allow_and_says_why) {
  const Rejected cases[] = {
      {"", "empty string, expected a semantic version"},
      {"1", "unexpected end of input after major version number, expected '.'"},
      {"1.2", "unexpected end of input after minor version number, expected '.'"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"1,2.3", "unexpected character ',' after major version number, expected '.'"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.03", "invalid leading zero in patch version number"},
      {"18446744073709551616.0.0", "value out of range in major version number"},
      {"1.2.3-", "empty identifier in pre-release identifier"},
      {"1.2.3-alpha..1", "empty identifier in pre-release identifier"},
      {"1.2.3-alpha.", "empty identifier in pre-release identifier"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-alpha.01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-al_pha", "unexpected character '_' in pre-release identifier"},
      {"1.2.3+", "empty identifier in build metadata"},
      {"1.2.3+a..b", "empty identifier in build metadata"},
      {"1.2.3+a+b", "unexpected character '+' in build metadata"},
      {"1.2.3-a+b_c", "unexpected character '_' in build metadata"},
      {"-1.2.3", "unexpected character '-' while parsing major version number"},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_semver(c.text);
    // This stops the test at a text that was wrongly accepted, before std::get is asked for an
    // error that is not there.
    ASSERT_TRUE(std::holds_alternative<SemVerError>(parsed));
    EXPECT_EQ(std::get<SemVerError>(parsed).message, c.message);
  }
}

}  // namespace
}  // namespace pathmole

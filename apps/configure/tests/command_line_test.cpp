/*
 * Checks parse_command_line against a table of argument lists, each giving either the owner window
 * number it must yield or the exact error text it must refuse with. The accepted shape is one
 * --owner-window followed by a separate value that parses as a nonzero signed 64-bit decimal, with
 * an optional sign. A malformed, zero, overflowing or absent value gives the missing-owner text. A
 * second valid option, a joined form, an extra argument or differently cased spelling gives the
 * invalid-arguments text.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brenvia::configure {
namespace {

TEST(CommandLine, AcceptsOneOwnerAndRefusesEveryOtherShape) {
  const std::string invalid(kArgumentsInvalidText);
  const std::string missing(kOwnerMissingText);
  struct Case {
    std::vector<std::string_view> arguments;
    // Zero marks an expected refusal; the table itself shows that "0" as a value is refused, so no
    // valid case can need it.
    std::int64_t owner;  // 0: the text below
    std::string text;
  };
  const Case cases[] = {
      {{"--owner-window", "4194307"}, 4194307, ""},
      {{"--owner-window", "+5"}, 5, ""},
      {{"--owner-window", "-5"}, -5, ""},
      {{"--owner-window", "9223372036854775807"}, 9223372036854775807, ""},
      {{}, 0, missing},
      {{"--owner-window", "0"}, 0, missing},
      {{"--owner-window", "12ab"}, 0, missing},
      {{"--owner-window", ""}, 0, missing},
      {{"--owner-window", "+-5"}, 0, missing},
      {{"--owner-window", "9223372036854775808"}, 0, missing},
      {{"--owner-window"}, 0, missing},
      // A bad value leaves the owner unset, so a second option may still give it.
      {{"--owner-window", "x", "--owner-window", "7"}, 7, ""},
      // The value is the option's even when it looks like an option.
      {{"--owner-window", "--owner-window"}, 0, missing},
      {{"--owner-window", "5", "--owner-window", "6"}, 0, invalid},
      {{"--owner-window=5"}, 0, invalid},
      {{"--owner-window", "5", "extra"}, 0, invalid},
      {{"--Owner-Window", "5"}, 0, invalid},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make empty arguments visible in the trace, e.g. an empty value shows as
    // [--owner-window][].
    for (auto a : c.arguments) shown += "[" + std::string(a) + "]";
    SCOPED_TRACE(shown);
    auto parsed = parse_command_line(c.arguments);
    if (c.owner != 0) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, c.owner);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.text);
    }
  }
}

}  // namespace
}  // namespace brenvia::configure

/*
 * Tests the UTF-8 and character-set helpers. It covers strict decoding and encoding, the
 * White_Space and control sets checked against ICU on every code point, trimming, control
 * replacement, single-line cleaning, collapsing, truncation on character boundaries and NFKC. The
 * second half compares the word-at-a-time scans with a plain per-character reading, plain_decode
 * and plain_reading. It runs them over every short byte string built from chosen bytes and over
 * bad pieces placed at many offsets, because scan faults appear only at particular alignments.
 */
#include "agent-core/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <optional>
#include <string>
#include <vector>

namespace brenvia {
namespace {

// Each case is the first or last value of its encoded length, and encoding the value must give
// back the same bytes. The NUL case is built with std::string(1, '\0') because a literal would end
// at it.
TEST(Utf8, DecodesEveryLengthAtItsEdges) {
  const std::pair<std::string, char32_t> cases[] = {
      {"A", U'A'},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
      {std::string(1, '\0'), 0},
  };
  for (const auto& [bytes, value] : cases) {
    auto decoded = decode_utf8_at(bytes, 0);
    ASSERT_TRUE(decoded) << std::hex << static_cast<std::uint32_t>(value);
    EXPECT_EQ(decoded->value, value);
    EXPECT_EQ(decoded->length, bytes.size());
    std::string encoded;
    append_utf8(encoded, value);
    EXPECT_EQ(encoded, bytes);
  }
  // utf8_decode returns a UTF-32 string of the whole input.
  EXPECT_EQ(utf8_decode("a中😀").value(), U"a中😀");
}

TEST(Utf8, RefusesOverlongsSurrogatesAndBrokenSequences) {
  const char* cases[] = {
      "\xC0\x80",         "\xC1\xBF",         "\xE0\x80\x80",     "\xE0\x9F\xBF",  // overlong
      "\xED\xA0\x80",     "\xED\xBF\xBF",                                          // surrogates
      "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF",                                      // overlong
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",                              // above U+10FFFF
      "\x80",             "\xBF",                                                  // stray continuation
      "\xC2",             "\xE4\xB8",         "\xF0\x9F\x98",                      // cut off
      "\xC2\x41",         "\xE4\x41\x80",                                          // bad continuation
  };
  // The "ok" prefix puts every broken sequence at offset 2. first_invalid_utf8 must report where
  // the bad sequence starts, not the byte where it was found to fail.
  for (const char* bytes : cases) {
    const std::string text = std::string("ok") + bytes;
    EXPECT_FALSE(is_valid_utf8(text)) << text;
    EXPECT_EQ(first_invalid_utf8(text), 2u) << text;
    EXPECT_EQ(utf8_decode(text).error(), UnicodeError::InvalidUtf8);
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("设备 Token"));
  // Valid text gives an empty optional, not an offset.
  EXPECT_FALSE(first_invalid_utf8("设备").has_value());

  // append_utf8 writes U+FFFD (EF BF BD) for a surrogate or a value above U+10FFFF instead of
  // failing.
  std::string replaced;
  append_utf8(replaced, 0xD800);
  append_utf8(replaced, 0x110000);
  EXPECT_EQ(replaced, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A brute force over all 0x110000 code points, so any extra member of the set would show up in
// found.
TEST(CharacterSets, WhiteSpaceIsExactlyTheTwentyFiveCodePoints) {
  const std::vector<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                          0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                          0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::vector<char32_t> found;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) found.push_back(c);
  }
  EXPECT_EQ(found, expected);
  // Look-alikes that are not White_Space.
  for (char32_t c : {0x1C, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF}) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

// ASSERT stops at the first disagreement and prints its code point in hex, instead of reporting up
// to a million failures.
TEST(CharacterSets, AgreeWithIcuOnEveryCodePoint) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(static_cast<char32_t>(c)), static_cast<bool>(u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)))
        << std::hex << c;
    ASSERT_EQ(is_control(static_cast<char32_t>(c)), u_charType(c) == U_CONTROL_CHAR) << std::hex << c;
  }
}

// Only the ends are trimmed and inner blanks stay. A malformed byte counts as non-white, so it
// stops trimming and is kept. is_blank must be true exactly when trimming leaves nothing.
TEST(Trim, RemovesWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  token\t\n", "token"},
      {"\xE3\x80\x80" "a b" "\xC2\xA0", "a b"},          // U+3000 and U+00A0
      {"\xE2\x80\xA8x\xE2\x80\x8A", "x"},                // U+2028, U+200A
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                // U+200B is not white space
      {"\x1Fx", "\x1Fx"},
      {" \t\r\n\xE3\x80\x80 ", ""},
      {"", ""},
      {" \xFF ", "\xFF"},                                // a malformed byte is kept, not an error
      {" a\xC2", "a\xC2"},
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trim_white_space(text), trimmed) << text;
    EXPECT_EQ(is_blank(text), trimmed.empty()) << text;
  }
}

// Controls are C0, DEL and C1 such as U+0085 and U+009F, but not NBSP. In "bad\xFF\x85" the 0x85
// is a stray continuation byte, not U+0085, so no control is found.
TEST(Controls, DetectionAndReplacement) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", false},        {"tab\there", true},  {std::string("nul\0x", 5), true}, {"del\x7F", true},
      {"nel\xC2\x85", true},   {"c1\xC2\x9F", true}, {"nbsp\xC2\xA0", false},           {"中文", false},
      {"bad\xFF\x85", false},  {"token\n", true},
  };
  for (const auto& [text, has_control] : cases) EXPECT_EQ(contains_control(text), has_control) << text;

  // Each control code point becomes one blank: "\r\n" gives two blanks, and the two bytes of
  // U+0085 give one.
  EXPECT_EQ(replace_control_characters("a\x01" "b\xC2\x85" "c\r\n"), "a b c  ");
  // A malformed byte is passed through unchanged.
  EXPECT_EQ(replace_control_characters("中\xFF文"), "中\xFF文");
}

// What breaks a line in a text view or reorders what follows becomes a blank; other format characters stay.
TEST(Controls, SingleLineTextBlanksSeparatorsAndBidiControls) {
  // single_line_text also blanks U+2028, U+2029 and the bidi embedding, override, isolate and mark
  // characters, while ZWJ, NBSP and U+3000 stay. A right-to-left override placed before ".exe" is
  // therefore neutralized.
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\x01" "c\xC2\x85", "a  b c "},
      {"line\u2028para\u2029end", "line para end"},
      {"\u202A\u202B\u202C\u202D\u202E|", "     |"},
      {"\u2066\u2067\u2068\u2069|", "    |"},
      {"\u200E\u200F\u061C|", "   |"},
      {"zwj\u200D nbsp\u00A0 ideo\u3000 tag\u2029\xFF", "zwj\u200D nbsp\u00A0 ideo\u3000 tag \xFF"},
      {"下载\u202E.exe", "下载 .exe"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(single_line_text(text), expected) << text;
}

TEST(Collapse, SplitsAtWhiteSpaceAndJoinsWithOneBlank) {
  // Both U+3000 characters and the tab-blank pair each become one separator, and blanks at either
  // end vanish.
  EXPECT_EQ(collapse_white_space("  a\xE3\x80\x80\xE3\x80\x80" "b\t c  "), "a b c");
  EXPECT_EQ(collapse_white_space(" \n "), "");
  EXPECT_EQ(collapse_white_space("one"), "one");
}

// truncate_utf8_bytes keeps the longest prefix within the limit that ends on a character boundary.
// A limit of 3 ends inside the three-byte 中 (bytes 1 to 3), so only "a" remains; a limit of 7
// likewise drops 文.
TEST(Truncate, CutsOnCharacterBoundaries) {
  const std::string text = "a中b文";  // 1 + 3 + 1 + 3 bytes
  const std::pair<std::size_t, std::string> by_bytes[] = {
      {0, ""}, {1, "a"}, {3, "a"}, {4, "a中"}, {5, "a中b"}, {7, "a中b"}, {8, "a中b文"}, {100, "a中b文"},
  };
  for (const auto& [limit, expected] : by_bytes) EXPECT_EQ(truncate_utf8_bytes(text, limit), expected) << limit;

  EXPECT_EQ(truncate_code_points(text, 0), "");
  EXPECT_EQ(truncate_code_points(text, 2), "a中");
  EXPECT_EQ(truncate_code_points(text, 4), text);
  EXPECT_EQ(truncate_code_points(text, 9), text);
  EXPECT_EQ(count_code_points(text), 4u);
  // A malformed byte counts as one code point on its own.
  EXPECT_EQ(count_code_points("😀\xFF"), 2u);
  // A limit of 3 keeps the lone \xFF because each invalid byte is its own unit.
  EXPECT_EQ(truncate_utf8_bytes("ab\xFF\xFE", 3), "ab\xFF");
}

// ---- The fast scans against a plain, independent reading --------------------------------------------------
// The validity check, trimming and control detection skip ASCII a word at a time and trim from the end; here
// they are compared with a one-character-at-a-time reading that decodes by bit pattern and only then refuses
// overlongs, surrogates and values above U+10FFFF.

std::optional<DecodedCodePoint> plain_decode(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned b0 = byte(offset);
  // The length comes from the lead byte's bit pattern: 0xxxxxxx gives 1, 110xxxxx gives 2,
  // 1110xxxx gives 3 and 11110xxx gives 4. Anything else, including continuation bytes and F8..FF,
  // gives 0. For example, 0xE4 >> 4 is 14, so its length is 3.
  const std::size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (length == 0 || offset + length > text.size()) return std::nullopt;
  // 0x7F >> length keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
  // for four.
  char32_t value = length == 1 ? b0 : b0 & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(offset + i) & 0xC0) != 0x80) return std::nullopt;
    value = value << 6 | (byte(offset + i) & 0x3F);
  }
  // The smallest value each length may carry; anything below is overlong. For example, C0 80
  // decodes to 0, which is below 0x80.
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kShortest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return std::nullopt;
  return DecodedCodePoint{value, static_cast<std::uint8_t>(length)};
}

// The answers the fast scans must match, computed the slow way.
struct PlainReading {
  std::optional<std::size_t> first_invalid;
  std::string trimmed;
  bool control = false;
};

// One pass over the text in which an undecodable position counts as one byte and as non-white.
// begin and end mark the first and last non-white units, and the trim is taken between them.
PlainReading plain_reading(std::string_view text) {
  PlainReading out;
  // begin starts at text.size() to mean nothing non-white has been seen yet, so empty or all-white
  // text leaves trimmed empty.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = plain_decode(text, pos);
    if (!decoded && !out.first_invalid) out.first_invalid = pos;
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !is_white_space(decoded->value)) {
      if (begin == text.size()) begin = pos;
      end = pos + length;
    }
    if (decoded && is_control(decoded->value)) out.control = true;
    pos += length;
  }
  if (begin < text.size()) out.trimmed = std::string(text.substr(begin, end - begin));
  return out;
}

// Compares the four whole-string answers, then decode_utf8_at at every byte offset, including
// offsets inside sequences that must fail.
void expect_same_reading(const std::string& text) {
  const PlainReading plain = plain_reading(text);
  ASSERT_EQ(first_invalid_utf8(text), plain.first_invalid) << testing::PrintToString(text);
  ASSERT_EQ(is_valid_utf8(text), !plain.first_invalid) << testing::PrintToString(text);
  ASSERT_EQ(trim_white_space(text), plain.trimmed) << testing::PrintToString(text);
  ASSERT_EQ(contains_control(text), plain.control) << testing::PrintToString(text);
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const auto fast = decode_utf8_at(text, pos);
    const auto slow = plain_decode(text, pos);
    ASSERT_EQ(fast.has_value(), slow.has_value()) << testing::PrintToString(text) << " at " << pos;
    if (fast) {
      ASSERT_EQ(fast->value, slow->value) << testing::PrintToString(text) << " at " << pos;
    }
  }
}

// With 19 bytes and lengths 0 to 4 this checks 1+19+361+6859+130321 = 137561 strings.
TEST(FastScans, AgreeWithThePlainReadingOnEveryShortByteString) {
  // Bytes that matter: ASCII blank, letter, C0, DEL; continuation bytes at the edges of the narrowed ranges;
  // every kind of lead byte; bytes that never occur; the pieces of the multi-byte white space and of C1.
  const unsigned char bytes[] = {0x09, 0x20, 'a',  0x7F, 0x80, 0x85, 0x8F, 0x90, 0x9F, 0xA0,
                                 0xBF, 0xC0, 0xC2, 0xE0, 0xE3, 0xED, 0xF0, 0xF4, 0xFF};
  std::string text;
  // The recursive lambda receives itself as a parameter. It checks the current string before
  // extending it, so every prefix is also tested, and it stops once a fatal failure has been
  // recorded.
  const auto every = [&](auto&& self, std::size_t length) -> void {
    expect_same_reading(text);
    if (testing::Test::HasFatalFailure() || length == 0) return;
    for (unsigned char b : bytes) {
      text.push_back(static_cast<char>(b));
      self(self, length - 1);
      text.pop_back();
      if (testing::Test::HasFatalFailure()) return;
    }
  };
  every(every, 4);
}

TEST(FastScans, AgreeAroundWordEdgesOfAsciiRuns) {
  const std::string pieces[] = {
      "",
      "\xC3\xA9",          "\xE4\xB8\xAD",      "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",  // well-formed, 2-4 bytes
      "\xC0\x80",          "\xE0\x9F\xBF",      "\xF0\x8F\xBF\xBF",                       // overlong
      "\xED\xA0\x80",      "\xED\xBF\xBF",      "\xF4\x90\x80\x80",                       // surrogate, too large
      "\xC2",              "\xE4\xB8",          "\xF0\x9F\x98",                           // cut off
      "\x80",              "\xFF",              "\xE3\x80\x80",     "\xC2\xA0",  "\xC2\x85",  "\x7F",  "\n",
  };
  // ASCII runs from 0 to 18 bytes put each piece at many different positions relative to the edges
  // of the words the scans read.
  for (std::size_t run = 0; run <= 18; ++run) {
    for (const std::string& piece : pieces) {
      for (const std::string& other : pieces) {
        const std::string ascii(run, 'x');
        expect_same_reading(ascii + piece);                  // the piece at the very end of the buffer
        expect_same_reading(piece + ascii + other);          // ASCII between two pieces
        // Varying the leading blanks moves where trimming starts, and the trailing U+3000 forces
        // trimming from the end to cross a multi-byte white space before it reaches the pieces.
        expect_same_reading(std::string(run, ' ') + piece + std::string(run % 5, ' ') + other + "\xE3\x80\x80");
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Long runs of multi-byte characters (a Chinese product name has no ASCII to skip), with one bad piece at
// every place: the validity check must carry a character across the edges of the words it reads.
TEST(FastScans, AgreeInsideLongRunsOfMultiByteCharacters) {
  const std::string run = "阿莫西林胶囊常用药品，注意储存😀é";
  const std::string bad[] = {"\xE4\xB8", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xC0\x80", "\xFF"};
  expect_same_reading(run + run);
  for (const std::string& piece : bad) {
    // at takes every byte offset, including offsets inside multi-byte characters, so the bad piece
    // also splits a good character in two.
    for (std::size_t at = 0; at <= run.size(); ++at) {
      expect_same_reading(run.substr(0, at) + piece + run.substr(at) + run);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(Nfkc, CompatibilityFormsFold) {
  const std::pair<const char*, const char*> cases[] = {
      {"ＡＢＣ１", "ABC1"},
      {"ｶﾞ", "ガ"},
      {"①", "1"},
      {"ﬁ", "fi"},
      {"\xE3\x80\x80", " "},   // U+3000
      {"e\xCC\x81", "\xC3\xA9"},  // composed
      {"京东", "京东"},
      {"", ""},
  };
  // Full-width, half-width, circled and ligature forms fold to their plain equivalents, and a base
  // letter with a combining accent is composed.
  for (const auto& [text, expected] : cases) EXPECT_EQ(nfkc(text).value(), expected) << text;
  // What the order-review value rule builds from these two helpers.
  EXPECT_EQ(collapse_white_space(nfkc(" 京东\xE3\x80\x80 ＪＤ ").value()), "京东 JD");
  // Unlike trimming, NFKC refuses malformed input such as an overlong sequence with InvalidUtf8.
  EXPECT_EQ(nfkc("ab\xC0\x80").error(), UnicodeError::InvalidUtf8);
}

}  // namespace
}  // namespace brenvia

// The text helpers every room shares: the UTF-8 decoder (well-formedness, code points, the
// length of an ill-formed part), the ASCII helpers for protocol text, strict decimals and the
// trimming of Unicode white space.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace qlr::text {
namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char ch : bytes) out += std::to_string(ch) + " ";
  return out;
}

// Every boundary of the table of well-formed byte sequences, on both sides.
TEST(Utf8, WellFormedSequencesAreExactlyTheUnicodeTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"text/html", true},
      {std::string("\0", 1), true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},
      {"\xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\x80", false},
      {"\xBF", false},
      {"\xC0\xAF", false},
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},
      {"\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},
      {"\xF0\x80\x80\xAF", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xC2", false},
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xE2\x28\xA1", false},
      {"\xE2\x82\x28", false},
      {"ok\xC3", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_utf8(bytes), valid) << hex(bytes);
}

TEST(Utf8, SequenceGivesTheCodePointOrTheIllFormedPart) {
  const struct {
    std::string bytes;
    std::size_t length;      // 0: ill-formed
    char32_t cp;             // when well formed
    std::size_t ill_formed;  // when not
  } cases[] = {
      {"A", 1, U'A', 0},
      {"\xC3\xA9", 2, U'\u00E9', 0},
      {"\xE2\x82\xAC", 3, U'\u20AC', 0},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600', 0},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF', 0},
      {"\xE2\x82(", 0, 0, 2},  // the '(' is not swallowed: it starts the next sequence
      {"\xF0\x9F\x98", 0, 0, 3},
      {"\xED\xA0\x80", 0, 0, 1},  // a surrogate: the second byte is already out of range
      {"\xFF", 0, 0, 1},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    std::size_t ill_formed = 0;
    EXPECT_EQ(utf8_sequence(c.bytes, 0, cp, ill_formed), c.length) << hex(c.bytes);
    if (c.length > 0) {
      EXPECT_EQ(cp, c.cp) << hex(c.bytes);
    } else {
      EXPECT_EQ(ill_formed, c.ill_formed) << hex(c.bytes);
    }
  }
}

TEST(Utf8, ReplacingErrorsPutsOneReplacementPerIllFormedPart) {
  std::string out;
  append_utf8_replacing_errors(out, "a\xE2\x82(b\xFF\xFE\xC3\xA9");
  EXPECT_EQ(out, "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9");
}

TEST(Ascii, FoldsComparesAndTrimsOnlyAscii) {
  EXPECT_EQ(ascii_lower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_TRUE(iequals("Content-Length", "content-length"));
  EXPECT_FALSE(iequals("content-length", "content-lengths"));
  EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));  // no folding beyond ASCII
  EXPECT_EQ(trim_ows(" \t chunked\t "), "chunked");
  EXPECT_EQ(trim_ows(" \t "), "");
  EXPECT_EQ(trim_ows("a b"), "a b");
}

TEST(ParseDecimal, Grammar) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"007", 7},
      {"+0", 0},
      {"18446744073709551615", kMax},
      {"000018446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(TrimWhiteSpace, UnicodeWhiteSpace) {
  // clang-format off
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {"\t\n\v\f\ra\r\n", "a"},
      {"\xC2\xA0" "a" "\xC2\xA0", "a"},        // U+00A0 NO-BREAK SPACE
      {"\xE3\x80\x80" "a" "\xE3\x80\x80", "a"},  // U+3000 IDEOGRAPHIC SPACE
      {"\xC2\x85" "a" "\xE1\x9A\x80", "a"},      // U+0085, U+1680
      {"\xE2\x80\x80\xE2\x80\x8A" "a" "\xE2\x80\xA8\xE2\x80\xA9", "a"},  // U+2000, 200A, 2028, 2029
      {"\xE2\x80\xAF" "a" "\xE2\x81\x9F", "a"},  // U+202F, U+205F
      {" \xC2\xA0\t\xE3\x80\x80 ", ""},
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},  // inner white space stays
      // Not White_Space: the information separators, U+200B ZERO WIDTH SPACE, U+FEFF, U+180E.
      {"\x1F" "a" "\x1C", "\x1F" "a" "\x1C"},
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},
      {"\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a"},
      // Pieces of a sequence are not white space.
      {"\xC2" "a" "\xA0", "\xC2" "a" "\xA0"},
      {"a\xE3\x80", "a\xE3\x80"},
      {"\x80\x80" "a", "\x80\x80" "a"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.expected) << testing::PrintToString(std::string(c.text));
  }
}

TEST(IsVisibleAscii, Bytes) {
  const struct {
    std::string_view text;
    bool expected;
  } cases[] = {
      {"", true},
      {"bytes=0-1", true},
      {" ~\t!", true},
      {"a\x7F", false},
      {"a\x1F", false},
      {"a\n", false},
      {"a\r", false},
      {std::string_view("a\0", 2), false},
      {"caf\xC3\xA9", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_visible_ascii(c.text), c.expected) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace qlr::text

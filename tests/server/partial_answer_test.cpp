// The check a fetched 206 passes before its bytes are used: the content-range grammar, and the
// answer against the request, its body and the object size the read declared.
#include "server/partial_answer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace qlr::test {
namespace {

using server::AnswerFault;
using server::ContentRange;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Blanks around the numbers and the case of the unit are tolerated, but the blank after "bytes" is
// required and both ends must be present. The numeric limit is tested from both sides: a total of
// 2^64 - 1 is accepted with 2^64 - 2 as its last byte, while a total of 2^64 does not fit and
// fails the parse.
TEST(PartialAnswer, ParsesContentRange) {
  const struct {
    const char* text;
    // Empty when the text is refused. An asterisk for the total is different: the range parses and
    // just its total is empty.
    std::optional<ContentRange> expected;
  } cases[] = {
      {"bytes 100000-299999/4194304", ContentRange{100000, 299999, 4194304}},
      {"bytes 0-0/1", ContentRange{0, 0, 1}},
      {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
      {"  BYTES 5-9/10 ", ContentRange{5, 9, 10}},
      {"bytes 5 - 9 / 10", ContentRange{5, 9, 10}},
      {"bytes 0-18446744073709551614/18446744073709551615", ContentRange{0, kMax - 1, kMax}},
      // A total below the last byte, or equal to it, cannot be.
      {"bytes 100000-299999/299999", std::nullopt},
      {"bytes 100000-299999/200000", std::nullopt},
      {"bytes 9-5/10", std::nullopt},
      {"bytes */4194304", std::nullopt},
      {"bytes 5-9", std::nullopt},
      {"bytes 5-/10", std::nullopt},
      {"bytes -9/10", std::nullopt},
      {"bytes=5-9/10", std::nullopt},
      {"bits 5-9/10", std::nullopt},
      {"bytes5-9/10", std::nullopt},
      {"bytes 5-9/1x", std::nullopt},
      {"bytes 5-9/18446744073709551616", std::nullopt},
      {"bytes -5-9/10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::parse_content_range(c.text), c.expected) << c.text;
  }
}

// The start must match exactly and the end may not pass the one asked for. A shorter answer is
// accepted if it reaches the end of the object, as 100000-199999 of 200000 does, or if the total
// is unknown, since then nothing contradicts it. With a total of 4194304 the same range is a
// fault.
TEST(PartialAnswer, HeadMustBeTheRangeAskedFor) {
  // The request is bytes=100000-299999 unless a case says otherwise.
  const struct {
    const char* name;
    std::optional<ContentRange> range;
    // Size the read already expects. It is compared only if both it and the answer's total are
    // known, and a mismatch gives ObjectSize even though the range itself is right.
    std::optional<std::uint64_t> declared;
    AnswerFault expected;
  } cases[] = {
      {"exact", ContentRange{100000, 299999, 4194304}, std::nullopt, AnswerFault::None},
      {"exact, unknown total", ContentRange{100000, 299999, std::nullopt}, std::nullopt,
       AnswerFault::None},
      {"shifted", ContentRange{95904, 295903, 4194304}, std::nullopt, AnswerFault::ContentRange},
      {"starts later", ContentRange{100001, 299999, 4194304}, std::nullopt,
       AnswerFault::ContentRange},
      {"longer", ContentRange{100000, 300000, 4194304}, std::nullopt, AnswerFault::ContentRange},
      {"shorter where the object ends", ContentRange{100000, 199999, 200000}, std::nullopt,
       AnswerFault::None},
      {"shorter before the object ends", ContentRange{100000, 199999, 4194304}, std::nullopt,
       AnswerFault::ContentRange},
      {"shorter, unknown total", ContentRange{100000, 199999, std::nullopt}, std::nullopt,
       AnswerFault::None},
      {"no content-range", std::nullopt, std::nullopt, AnswerFault::ContentRange},
      {"the declared size", ContentRange{100000, 299999, 4194304}, 4194304, AnswerFault::None},
      {"another size than declared", ContentRange{100000, 299999, 4194305}, 4194304,
       AnswerFault::ObjectSize},
      {"declared, total unknown", ContentRange{100000, 299999, std::nullopt}, 4194304,
       AnswerFault::None},
  };
  for (const auto& c : cases) {
    // Both ends are inclusive, so the request is for 200000 bytes.
    EXPECT_EQ(server::check_partial_head(c.range, 100000, 299999, c.declared), c.expected)
        << c.name;
  }
}

TEST(PartialAnswer, BodyMustHoldTheRangeExactly) {
  const ContentRange range{100000, 299999, 4194304};
  // 299999 - 100000 + 1 = 200000, since the last byte counts. One byte less or more is refused, as
  // is an empty body.
  EXPECT_TRUE(server::body_matches(range, 200000));
  EXPECT_FALSE(server::body_matches(range, 199999));
  EXPECT_FALSE(server::body_matches(range, 200001));
  EXPECT_FALSE(server::body_matches(range, 0));
  // Equal ends still mean one byte.
  EXPECT_TRUE(server::body_matches(ContentRange{7, 7, 8}, 1));
}

}  // namespace
}  // namespace qlr::test

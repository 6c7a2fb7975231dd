/*
 * Checks how a 206 answer is built from a cached entry: its headers, in order, and a body that is
 * a view into the entry's buffer. The table runs synth_206 on entries from make_entry and compares
 * the offset and length of the view as well as the headers. Separate tests cover partial_content,
 * which writes the head without a body, and entry_holds, which says whether an offset lies inside
 * an entry. Entries near the top of the 64-bit range recur because start plus length wraps there.
 */
#include "server/synth_206.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qlr::server {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Payload byte i holds 'A' + i % 26, so a slice's position in the buffer shows in its text.
RangeEntry make_entry(std::uint64_t start, std::size_t len, std::uint64_t total,
                      std::optional<std::string> content_type = std::nullopt) {
  std::string bytes;
  // The letters repeat every 26 bytes, so offsets 0 and 26 look alike. That is why the table test
  // also compares addresses.
  for (std::size_t i = 0; i < len; ++i) bytes.push_back(static_cast<char>('A' + i % 26));
  return RangeEntry{std::move(content_type), std::make_shared<const std::string>(std::move(bytes)),
                    start, total};
}

// One call of synth_206 and what it must give. The offsets follow from the entry: bytes 100 to 149
// asked for 120-500 are cut to 120-149, which is offset 20 and 30 bytes.
struct SynthCase {
  const char* name;
  std::uint64_t entry_start;
  std::size_t entry_len;
  // 0 means unknown and is written as "*".
  std::uint64_t total;
  std::optional<std::string> content_type;
  ByteRange range;
  // Written even when the body is empty, so it can read "150-149" for a range that starts just
  // past the entry.
  std::string content_range;
  std::size_t body_offset;  // index into the entry's buffer of the first body byte
  std::size_t body_len;     // 0: empty body
};

// clang-format off
const std::string kMaxText = std::to_string(kMax);
// Must stay below kMaxText, which its rows use: within a file, globals of this kind are
// initialised from top to bottom. For the start kMax - 9, fifty bytes would run past 2^64 - 1, so
// just ten can be addressed, and an open range from kMax - 4 gets the last five.
const std::vector<SynthCase> kSynthCases = {
  // name                            start     len total  type          range                    content-range                       off len
  {"inside_entry",                   100,      50, 1000, std::nullopt, {120, 129},               "bytes 120-129/1000",                20, 10},
  {"end_clipped_to_entry",           100,      50, 1000, std::nullopt, {120, 500},               "bytes 120-149/1000",                20, 30},
  {"open_end_runs_to_entry_end",     100,      50, 1000, std::nullopt, {120, std::nullopt},      "bytes 120-149/1000",                20, 30},
  {"unknown_total_is_asterisk",      100,      50, 0,    std::nullopt, {120, 129},               "bytes 120-129/*",                   20, 10},
  {"content_type_passed_on",         100,      50, 1000, "image/png",  {120, 129},               "bytes 120-129/1000",                20, 10},
  {"whole_entry",                    100,      50, 1000, std::nullopt, {100, std::nullopt},      "bytes 100-149/1000",                0,  50},
  {"last_byte_only",                 100,      50, 1000, std::nullopt, {149, 149},               "bytes 149-149/1000",                49, 1},
  {"entry_at_zero",                  0,        3,  3,    std::nullopt, {0, 0},                   "bytes 0-0/3",                       0,  1},
  // Requests callers never make: the body stays empty and nothing outside the buffer is read.
  {"first_just_past_end",            100,      50, 1000, std::nullopt, {150, 160},               "bytes 150-149/1000",                0,  0},
  {"first_far_past_end_open",        100,      50, 1000, std::nullopt, {200, std::nullopt},      "bytes 200-149/1000",                0,  0},
  {"first_before_start",             100,      50, 1000, std::nullopt, {50, 60},                 "bytes 50-60/1000",                  0,  0},
  {"first_before_start_spanning_it", 100,      50, 1000, std::nullopt, {50, 120},                "bytes 50-120/1000",                 0,  0},
  {"end_below_first",                100,      50, 1000, std::nullopt, {130, 120},               "bytes 130-120/1000",                0,  0},
  {"empty_entry",                    100,      0,  1000, "text/plain", {100, 109},               "bytes 100-109/1000",                0,  0},
  {"empty_entry_open_end",           0,        0,  0,    std::nullopt, {5, std::nullopt},        "bytes 5-5/*",                       0,  0},
  // An entry whose bytes would run past offset 2^64 - 1 answers only for offsets that exist.
  {"start_near_max_capped_last",     kMax - 9, 50, 0,    std::nullopt, {kMax - 4, std::nullopt}, "bytes 18446744073709551611-" + kMaxText + "/*", 5, 5},
  {"start_near_max_full_range",      kMax - 9, 50, 0,    std::nullopt, {kMax - 9, kMax},         "bytes 18446744073709551606-" + kMaxText + "/*", 0, 10},
  {"start_near_max_first_before",    kMax - 9, 50, 0,    std::nullopt, {0, 10},                  "bytes 0-10/*",                      0,  0},
};
// clang-format on

class SynthTable : public ::testing::TestWithParam<SynthCase> {};

// Runs once per table row.
TEST_P(SynthTable, BuildsResponse) {
  const SynthCase& c = GetParam();
  const RangeEntry entry = make_entry(c.entry_start, c.entry_len, c.total, c.content_type);

  const http::Response r = synth_206(entry, c.range);

  EXPECT_EQ(r.status, 206u);
  // Compared as a list, so the order of the headers is part of the check. content-length is the
  // size of the body and not of the range asked for, which makes it 0 for an empty body.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"content-range", c.content_range},
      {"content-length", std::to_string(c.body_len)},
      {"accept-ranges", "bytes"}};
  // An entry without a type must produce no content-type header at all, and one with a type has it
  // last, even if the body is empty.
  if (c.content_type) expected.emplace_back("content-type", *c.content_type);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : r.headers) got.emplace_back(h.name, h.value);
  EXPECT_EQ(got, expected);

  // get_if gives null if the body holds another alternative, and the assertion then stops the test
  // before the pointer is used. An empty body must still be a ByteSlice.
  const auto* body = std::get_if<http::ByteSlice>(&r.body);
  ASSERT_NE(body, nullptr);
  ASSERT_EQ(body->size, c.body_len);
  // For an empty body just the size is checked, as its data pointer has no byte to point at.
  if (c.body_len > 0) {
    // A view into the entry's own buffer, kept alive by it: nothing was copied.
    EXPECT_EQ(body->data, entry.bytes->data() + c.body_offset);
    // The owner is compared as an untyped address: it must be the string object itself, so the
    // slice stays valid after the entry is gone.
    EXPECT_EQ(body->owner.get(), static_cast<const void*>(entry.bytes.get()));
    EXPECT_EQ(body->view(), std::string_view(*entry.bytes).substr(c.body_offset, c.body_len));
  }
}

// ValuesIn copies the rows during static initialisation, so this must come after kSynthCases in
// the file. The row names become test names, which limits them to letters, digits and underscores
// and requires them to be unique.
INSTANTIATE_TEST_SUITE_P(Synth206, SynthTable, ::testing::ValuesIn(kSynthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The head alone, as the whole-range answer uses it: the length and the total are written as
// given, and the body is left to the caller.
TEST(Synth206, PartialContentHead) {
  // The length passed in agrees with the range, 200000 - 1000 + 1 = 199001, but it is a separate
  // argument.
  const http::Response r = partial_content(1000, 200000, 328914, 199001, "video/mp4");
  EXPECT_EQ(r.status, 206u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : r.headers) got.emplace_back(h.name, h.value);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"content-range", "bytes 1000-200000/328914"},
      {"content-length", "199001"},
      {"accept-ranges", "bytes"},
      {"content-type", "video/mp4"}};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.body)) << "the caller sets the body";

  const http::Response untyped = partial_content(5, 9, 0, 5, std::nullopt);
  // Without a type there are three headers. The assertion stops the test before the next line
  // could index an empty list.
  ASSERT_EQ(untyped.headers.size(), 3u);
  EXPECT_EQ(untyped.headers[0].value, "bytes 5-9/*");
}

// An entry given by start and length, and whether it contains the byte at `first`.
struct HoldsCase {
  std::uint64_t start;
  std::size_t len;
  std::uint64_t first;
  bool holds;
};

// The first and last byte count as held and the offsets beside them do not, so 100 with length 50
// holds 100 to 149. An empty entry holds nothing, not even its own start. For start kMax - 9 and
// length 50 the sum wraps to 40, yet offset kMax must be held and offset 0 must not.
TEST(Synth206, EntryHolds) {
  const std::vector<HoldsCase> cases = {
      {100, 50, 99, false},     {100, 50, 100, true},  {100, 50, 149, true},
      {100, 50, 150, false},    {100, 0, 100, false},  {0, 1, 0, true},
      {0, 1, 1, false},         {kMax, 1, kMax, true}, {kMax - 9, 50, kMax, true},
      {kMax - 9, 50, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_holds(make_entry(c.start, c.len, 0), c.first), c.holds)
        << "start " << c.start << " len " << c.len << " first " << c.first;
  }
}

}  // namespace
}  // namespace qlr::server

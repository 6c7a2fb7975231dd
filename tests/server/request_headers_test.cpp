/*
 * Pins down how text from request headers becomes ranges, cache keys and sizes, and which text is
 * refused. Each parser has a table of inputs with either the parsed value or nullopt, so refusal
 * is an ordinary result and not an exception. The grammars differ on purpose-like details such as
 * commas, blanks and equal ends, so a row in one table says nothing about another parser. The last
 * two tests cover building a fixed-length head key from a parsed extent and looking up a header by
 * its first occurrence.
 */
#include "server/request_headers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace qlr::server {

// Readable failure messages for the parsed values.
void PrintTo(const ByteRange& r, std::ostream* os) {
  *os << "{start=" << r.start << " end=";
  // An open range has no end, and reading the empty optional would be undefined behaviour.
  if (r.end) {
    *os << *r.end;
  } else {
    *os << "none";
  }
  *os << "}";
}
void PrintTo(const HeadExtent& e, std::ostream* os) {
  *os << "{key=\"" << e.key << "\" start=" << e.start << " end=" << e.end << "}";
}
void PrintTo(const TailPolicy& t, std::ostream* os) {
  *os << "{key=\"" << t.key << "\" object_size=" << t.object_size << " max_tail=" << t.max_tail
      << "}";
}

namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

// The prefix "bytes=" must match exactly, in lower case and with nothing before it, while blanks
// around each number, a plus sign and leading zeros are accepted. A no-break space counts as
// blank, so "bytes=1-" followed by one is an open range. Suffix ranges such as "bytes=-500", lists
// and reversed ends are refused, and so is a number of 2^64, which does not fit.
TEST(ByteRangeParse, Grammar) {
  const struct {
    std::string_view text;
    std::optional<ByteRange> expected;
  } cases[] = {
      {"bytes=0-0", ByteRange{0, 0}},
      {"bytes=100-", ByteRange{100, std::nullopt}},
      {"bytes= 10 - 20 ", ByteRange{10, 20}},
      {"bytes=+10-+20", ByteRange{10, 20}},
      {"bytes=5-5", ByteRange{5, 5}},
      {"bytes=0-18446744073709551615", ByteRange{0, kMax}},
      {"bytes=18446744073709551615-", ByteRange{kMax, std::nullopt}},
      {"bytes=007-010", ByteRange{7, 10}},
      {"bytes=1-\xC2\xA0", ByteRange{1, std::nullopt}},
      {"bytes=5-4", std::nullopt},
      {"bytes=-500", std::nullopt},
      {"bytes=0-1,5-6", std::nullopt},
      {"bytes=0-1,", std::nullopt},
      {"Bytes=0-1", std::nullopt},
      {"BYTES=0-1", std::nullopt},
      {" bytes=0-1", std::nullopt},
      {"bytes =0-1", std::nullopt},
      {"bytes=1-2-3", std::nullopt},
      {"bytes=abc-", std::nullopt},
      {"bytes=18446744073709551616-", std::nullopt},
      {"bytes=0-18446744073709551616", std::nullopt},
      {"bytes=10", std::nullopt},
      {"bytes=", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=1 0-20", std::nullopt},
      {"bytes=-1-2", std::nullopt},
      {"items=0-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing blanks visible in a failure message.
    EXPECT_EQ(ByteRange::parse(c.text), c.expected) << '"' << c.text << '"';
  }
}

// The extent is read after the last '@', so "a@b@0-9" belongs to "a@b". Outer blanks are trimmed,
// but the rest of the key stays as written, including inner blanks, plus signs and leading zeros.
// Unlike a byte range, an extent needs its end above its start, so 5-5 is refused, and a comma
// anywhere refuses the key.
TEST(ParseCacheKey, Grammar) {
  const struct {
    std::string_view text;
    std::optional<HeadExtent> expected;
  } cases[] = {
      {"obj@0-262143", HeadExtent{"obj@0-262143", 0, 262143}},
      {"a@b@0-9", HeadExtent{"a@b@0-9", 0, 9}},
      {"  obj@0-99  ", HeadExtent{"obj@0-99", 0, 99}},
      {"obj@0 - 99", HeadExtent{"obj@0 - 99", 0, 99}},
      {"\xE3\x80\x80obj@0-99\xC2\xA0", HeadExtent{"obj@0-99", 0, 99}},
      {"@1-2", HeadExtent{"@1-2", 1, 2}},
      {"ob j@+01-0018446744073709551615", HeadExtent{"ob j@+01-0018446744073709551615", 1, kMax}},
      {"obj@5-5", std::nullopt},
      {"obj@6-5", std::nullopt},
      {"obj@0-", std::nullopt},
      {"obj@-9", std::nullopt},
      {"obj@0-9,x", std::nullopt},
      {"o,bj@0-9", std::nullopt},
      {"obj", std::nullopt},
      {"obj@", std::nullopt},
      {"obj@0-9@", std::nullopt},
      {"obj@09", std::nullopt},
      {"obj@0-9-10", std::nullopt},
      {"obj@0-18446744073709551616", std::nullopt},
      {"obj@x-9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cache_key(c.text), c.expected) << '"' << c.text << '"';
  }
}

// The key is rebuilt from the text before the last '@' and the size as a plain number, so
// "obj@+0100;max=5" becomes "obj@tail:100". The first max that parses wins: "max=abc;;max=50"
// gives 50, and "max=1;max=2" gives 1. Blanks around a whole parameter are trimmed, but one right
// after "max=" makes it unusable. Without a usable max there is no policy. Commas are allowed
// here.
TEST(ParseTailPolicy, Grammar) {
  const struct {
    std::string_view text;
    std::optional<TailPolicy> expected;
  } cases[] = {
      {"obj@1000;max=300", TailPolicy{"obj@tail:1000", 1000, 300}},
      {"obj@1000;x=1;max=abc;;max=50", TailPolicy{"obj@tail:1000", 1000, 50}},
      {"obj@+0100;max=5", TailPolicy{"obj@tail:100", 100, 5}},
      {"obj@0;max=0", TailPolicy{"obj@tail:0", 0, 0}},
      {"obj@1000;max=1;max=2", TailPolicy{"obj@tail:1000", 1000, 1}},
      {"obj@1000; max=7 ;", TailPolicy{"obj@tail:1000", 1000, 7}},
      {"obj@ 1000 ;max=+07", TailPolicy{"obj@tail:1000", 1000, 7}},
      {"a,b@c@1000;max=2", TailPolicy{"a,b@c@tail:1000", 1000, 2}},
      {"  my obj \xC2\xA0@1000;max=2  ", TailPolicy{"my obj \xC2\xA0@tail:1000", 1000, 2}},
      {"@18446744073709551615;max=18446744073709551615",
       TailPolicy{"@tail:18446744073709551615", kMax, kMax}},
      {"obj@1000", std::nullopt},
      {"obj@1000;MAX=5", std::nullopt},
      {"obj@1000;max=", std::nullopt},
      {"obj@1000;max= 5", std::nullopt},
      {"obj@1000;max=-5", std::nullopt},
      {"obj@1000;max=18446744073709551616", std::nullopt},
      {"obj@1000;", std::nullopt},
      {"obj@1000;;", std::nullopt},
      {"obj@;max=5", std::nullopt},
      {"obj@-1;max=5", std::nullopt},
      {"obj@1000;max=5@x", std::nullopt},
      {"obj1000;max=5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_tail_policy(c.text), c.expected) << '"' << c.text << '"';
  }
}

// Reads just the number after the last slash, or the whole text if there is no slash, and does not
// check what comes before: "a/b/+07" gives 7. A trailing slash leaves nothing to parse, so "1000/"
// is refused.
TEST(ParseContentRangeTotal, Grammar) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"bytes 0-99/1000", 1000},
      {"bytes */1000", 1000},
      {"1234", 1234},
      {"bytes 0-99/ 1000 ", 1000},
      {"a/b/+07", 7},
      {"bytes 0-99/18446744073709551615", kMax},
      {"bytes 0-99/*", std::nullopt},
      {"bytes 0-99/", std::nullopt},
      {"bytes 0-99/1000/", std::nullopt},
      {"bytes 0-99/18446744073709551616", std::nullopt},
      {"bytes 0-99/1 000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_content_range_total(c.text), c.expected) << '"' << c.text << '"';
  }
}

// The new key keeps the text before the last '@' and the start, and its end is start + 262143
// whatever the extent's own end was. The start is printed as a plain number, so "obj@+0010-99"
// becomes "obj@10-262153". Start 18446744073709289472 is the largest that works, because its end
// is exactly 2^64 - 1; one more would overflow and gives no key.
TEST(LegacyHeadKey, FixedHead) {
  const struct {
    HeadExtent extent;
    const char* expected;  // nullptr: no key
  } cases[] = {
      {{"obj@0-99", 0, 99}, "obj@0-262143"},
      {{"obj@+0010-99", 10, 99}, "obj@10-262153"},
      {{"a@b@0 - 9", 0, 9}, "a@b@0-262143"},
      {{"@5-6", 5, 6}, "@5-262148"},
      {{"obj@18446744073709289472-18446744073709551615", 18446744073709289472u, kMax},
       "obj@18446744073709289472-18446744073709551615"},
      {{"obj@18446744073709289473-18446744073709551615", 18446744073709289473u, kMax}, nullptr},
      {{"no-at-sign", 0, 9}, nullptr},
  };
  for (const auto& c : cases) {
    // A null pointer must be turned into nullopt first, since building a std::string from it is
    // undefined behaviour.
    const std::optional<std::string> expected =
        c.expected ? std::optional<std::string>(c.expected) : std::nullopt;
    EXPECT_EQ(legacy_head_key(c.extent), expected) << c.extent.key;
  }
}

// The first header with the name decides alone. If its value holds a control byte, DEL or a
// non-ASCII byte the result is null, even when a later header of that name is readable. Tabs and
// blanks are allowed and are not trimmed.
TEST(FirstVisibleHeader, FirstOccurrenceOnly) {
  const struct {
    const char* name;
    http::Headers headers;
    std::string_view lookup;
    std::optional<std::string> expected;
  } cases[] = {
      {"present", {{"range", "bytes=0-1"}}, "range", "bytes=0-1"},
      {"case-insensitive name", {{"Range", "bytes=0-1"}}, "RANGE", "bytes=0-1"},
      {"first of several", {{"range", "bytes=0-1"}, {"range", "bytes=2-3"}}, "range", "bytes=0-1"},
      {"tab and blank are visible",
       {{"x-l2-cache-range", "\tobj@0-9 "}},
       "x-l2-cache-range",
       "\tobj@0-9 "},
      {"empty value", {{"x-request-size", ""}}, "x-request-size", ""},
      {"absent", {{"accept", "*/*"}}, "range", std::nullopt},
      {"non-ASCII first occurrence",
       {{"range", "bytes=0-1\xC2\xA0"}, {"range", "bytes=2-3"}},
       "range",
       std::nullopt},
      {"control byte", {{"range", "bytes=0-1\x7F"}}, "range", std::nullopt},
      {"invisible later occurrence ignored",
       {{"range", "bytes=0-1"}, {"range", "\x01"}},
       "range",
       "bytes=0-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string* value = first_visible_header(c.headers, c.lookup);
    // Compares the text and not the address, and keeps null apart from an empty value.
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.expected);
    if (value != nullptr) {
      // A pointer into the map, not a copy.
      EXPECT_EQ(value, http::find_header(c.headers, c.lookup));
    }
  }
}

}  // namespace
}  // namespace qlr::server

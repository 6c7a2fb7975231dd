// The pure arithmetic of the routing rules: the chunk size of R3 and the overflow-safe span length.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "server/routing.hpp"

namespace qlr::test {
namespace {

using server::HeadExtent;
using server::TailPolicy;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// With both a head and a tail declared, the chunk is (object_size - head start) / 48, rounded down
// and held between 262144 and 2097152. For 4194304 bytes from 0 that is 87381, raised to 262144;
// for 50331648 it is 1048576. If either is missing, or the object does not reach past the head
// start, the configured size is used unchanged. Checking that first also keeps the subtraction
// from wrapping below zero.
TEST(RoutingRules, R3ChunkBytes) {
  // Plain fields (not optionals of structs holding strings) keep the table an aggregate of scalars.
  const struct {
    const char* name;
    std::uint64_t configured;
    bool has_head;
    std::uint64_t head_start;
    bool has_tail;
    std::uint64_t object_size;
    std::uint64_t expected;
  } cases[] = {
      {"neither declared", 1048576, false, 0, false, 0, 1048576},
      {"neither declared, other setting", 4096, false, 0, false, 0, 4096},
      {"head only", 4096, true, 0, false, 0, 4096},
      {"tail only", 4096, false, 0, true, 100663296, 4096},
      {"96 MiB object: capped at 2 MiB", 4096, true, 0, true, 100663296, 2097152},
      {"4 MiB object: raised to 256 KiB", 4096, true, 0, true, 4194304, 262144},
      {"48 MiB object: a 48th", 4096, true, 0, true, 50331648, 1048576},
      {"lower bound exactly", 4096, true, 0, true, 48 * 262144, 262144},
      {"just above the lower bound", 4096, true, 0, true, 48 * 262145, 262145},
      {"upper bound exactly", 4096, true, 0, true, 48 * 2097152, 2097152},
      {"just above the upper bound", 4096, true, 0, true, 48 * 2097153, 2097152},
      {"size beyond the head start only", 4096, true, 1000, true, 1000 + 48 * 300000, 300000},
      {"rounds down", 4096, true, 0, true, 48 * 300000 + 47, 300000},
      {"largest object", 4096, true, 0, true, kMax, 2097152},
      {"object size equal to the head start", 4096, true, 5000000, true, 5000000, 4096},
      {"object size below the head start", 4096, true, 5000000, true, 4194304, 4096},
  };
  for (const auto& c : cases) {
    std::optional<HeadExtent> head;
    if (c.has_head) {
      head.emplace();
      head->key = "obj@x";
      head->start = c.head_start;
      // Makes every head 1 MiB long. The expected sizes follow from the start alone, so the end
      // and the key can be the same in each case.
      head->end = c.head_start + 1048575;
    }
    std::optional<TailPolicy> tail;
    if (c.has_tail) {
      tail.emplace();
      tail->key = "obj@tail:x";
      tail->object_size = c.object_size;
      tail->max_tail = 1000;
    }
    EXPECT_EQ(server::r3_chunk_bytes(c.configured, head, tail), c.expected) << c.name;
  }
}

// Counts both ends, so 100..200 is 101. A reversed pair gives 1, and 0..kMax gives kMax because
// its true length, 2^64, does not fit in 64 bits.
TEST(RoutingRules, SpanLength) {
  const struct {
    std::uint64_t a;
    std::uint64_t b;
    std::uint64_t expected;
  } cases[] = {
      {0, 0, 1},           {5, 5, 1},       {0, 9, 10},          {100, 200, 101},
      {10, 5, 1},          {kMax, 0, 1},    {kMax, kMax, 1},     {0, kMax, kMax},
      {0, kMax - 1, kMax}, {1, kMax, kMax}, {2, kMax, kMax - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::span_length(c.a, c.b), c.expected) << c.a << ".." << c.b;
  }
}

// An entry of `size` bytes from `start` with `total`.
RangeEntry entry_of(std::uint64_t start, std::uint64_t size, std::uint64_t total) {
  RangeEntry e;
  e.start = start;
  // make_shared builds the string with parentheses, so this is `size` copies of 'x'. A size of 0
  // gives an empty buffer, not a null pointer.
  e.bytes = std::make_shared<const std::string>(size, 'x');
  e.total = total;
  return e;
}

// Two different checks share entry_of, and in both a total of 0 stands for unknown. An extent must
// start exactly at the head's start and not run longer. It may be short only where a known total
// proves that the object ends there: 1000 + 500 = 1500 is complete with a total of 1500, but not
// with 4194304 or an unknown one.
TEST(RoutingRules, CachedEntriesAreCompleteOrAbsent) {
  HeadExtent head;
  head.key = "obj@1000-1999";
  head.start = 1000;
  head.end = 1999;
  const struct {
    const char* name;
    std::uint64_t start, size, total;
    bool expected;
  } extents[] = {
      {"the whole extent", 1000, 1000, 4194304, true},
      {"the whole extent, total unknown", 1000, 1000, 0, true},
      {"short where the object ends", 1000, 500, 1500, true},
      {"short before the object ends", 1000, 500, 4194304, false},
      {"short, total unknown", 1000, 500, 0, false},
      {"longer than the extent", 1000, 1001, 4194304, false},
      {"another start", 999, 1000, 4194304, false},
      {"empty", 1000, 0, 4194304, false},
      {"a total below its last byte", 1000, 1000, 1500, false},
      {"a total below its start", 1000, 1000, 10, false},
  };
  for (const auto& c : extents) {
    EXPECT_EQ(server::extent_complete(entry_of(c.start, c.size, c.total), head), c.expected)
        << c.name;
  }

  // A tail must end exactly at the declared size, as 800 + 200 = 1000 does, and a known total must
  // equal that size. The last row starts at 2^64 - 1 with two bytes, where a plain sum would wrap
  // to 1, and must be refused.
  const struct {
    const char* name;
    std::uint64_t start, size, total;
    bool expected;
  } tails[] = {
      {"reaches the end", 800, 200, 1000, true},
      {"reaches the end, total unknown", 800, 200, 0, true},
      {"stops short of the end", 800, 100, 1000, false},
      {"another total than declared", 800, 200, 1200, false},
      {"empty", 1000, 0, 1000, false},
      {"runs past the last offset", kMax, 2, 0, false},
  };
  for (const auto& c : tails) {
    // 1000 is the declared object size for each of these cases.
    EXPECT_EQ(server::tail_complete(entry_of(c.start, c.size, c.total), 1000), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace qlr::test

/*
 * Checks that a byte-bounded cache evicts in least-recently-used order and hands out shared
 * buffers. A table of small scripts drives most of it: the helper functions build the steps, one
 * parameterised test replays each script on a fresh cache, then compares the surviving keys, their
 * order and the byte count. Two separate tests use real payloads to check buffer identity and
 * lifetime, which the table does not look at.
 */
#include "cache/rangecache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qlr {
namespace {

// The parentheses matter: make_shared passes them on as a count and a character, so len 3 gives
// "xxx" and the payload weighs exactly len bytes.
RangeEntry entry_of(std::size_t len, char fill = 'x') {
  return RangeEntry{std::nullopt, std::make_shared<const std::string>(len, fill), 0, 0};
}

enum class Kind { Insert, Get, Remove };

// The runner reads len for inserts and hit for lookups only, so the builders below fill the unused
// one with a neutral value.
struct Op {
  Kind kind;
  std::string key;
  std::size_t len = 0;  // Insert: payload length
  bool hit = false;     // Get: whether the key should be found
};

Op ins(std::string key, std::size_t len) {
  return {Kind::Insert, std::move(key), len, false};
}
Op get(std::string key, bool hit) {
  return {Kind::Get, std::move(key), 0, hit};
}
Op rem(std::string key) {
  return {Kind::Remove, std::move(key), 0, false};
}

// The used value must equal the summed lengths of the surviving keys. With capacity 10, a(4),
// b(6), then a again with 5 gives 6 + 5 = 11, so b goes and 5 remains.
struct LruCase {
  const char* name;
  std::uint64_t capacity;
  std::vector<Op> ops;
  std::vector<std::string> keys;  // afterwards, least recently used first
  std::uint64_t used;
};

// clang-format off
const std::vector<LruCase> kLruCases = {
  {"capacity_zero_retains_nothing", 0, {ins("a", 1), ins("b", 5)}, {}, 0},
  // The stopping rule is strict: an empty payload never pushes used past even a zero capacity.
  {"capacity_zero_keeps_empty_payload", 0, {ins("a", 0)}, {"a"}, 0},
  {"longer_than_capacity_empties_full_cache", 10,
   {ins("a", 4), ins("b", 6), ins("c", 11)}, {}, 0},
  {"used_equal_to_capacity_evicts_nothing", 10,
   {ins("a", 4), ins("b", 6)}, {"a", "b"}, 10},
  {"one_byte_over_evicts_from_front", 10,
   {ins("a", 4), ins("b", 6), ins("c", 1)}, {"b", "c"}, 7},
  {"eviction_goes_as_far_as_needed", 10,
   {ins("a", 3), ins("b", 3), ins("c", 3), ins("d", 7)}, {"c", "d"}, 10},
  {"reinsert_counts_new_length_and_becomes_recent", 10,
   {ins("a", 4), ins("b", 3), ins("a", 2)}, {"b", "a"}, 5},
  {"reinsert_longer_evicts_others_first", 10,
   {ins("a", 4), ins("b", 6), ins("a", 5)}, {"a"}, 5},
  {"hit_protects_from_eviction", 20,
   {ins("A", 10), ins("B", 10), get("A", true), ins("C", 10), get("B", false)}, {"A", "C"}, 20},
  {"hit_moves_key_to_back", 100,
   {ins("a", 1), ins("b", 1), ins("c", 1), get("a", true)}, {"b", "c", "a"}, 3},
  {"miss_changes_no_recency", 2,
   {ins("a", 1), ins("b", 1), get("z", false), ins("c", 1)}, {"b", "c"}, 2},
  {"remove_absent_changes_nothing", 100,
   {ins("a", 2), ins("b", 3), rem("z")}, {"a", "b"}, 5},
  {"remove_present_uncounts_it", 100,
   {ins("a", 2), ins("b", 3), ins("c", 4), rem("b")}, {"a", "c"}, 6},
  {"removed_key_misses_and_can_return", 100,
   {ins("a", 2), rem("a"), get("a", false), ins("a", 7)}, {"a"}, 7},
};
// clang-format on

class LruTable : public ::testing::TestWithParam<LruCase> {};

TEST_P(LruTable, EndsInExpectedState) {
  const LruCase& c = GetParam();
  RangeLru cache(c.capacity);
  for (std::size_t i = 0; i < c.ops.size(); ++i) {
    const Op& op = c.ops[i];
    switch (op.kind) {
      case Kind::Insert:
        cache.insert(op.key, entry_of(op.len));
        break;
      case Kind::Get:
        // A hit also makes the key most recent, so an extra lookup added here would change the
        // order checked at the end.
        EXPECT_EQ(cache.get(op.key).has_value(), op.hit) << "op " << i << " get " << op.key;
        break;
      case Kind::Remove:
        cache.remove(op.key);
        break;
    }
    // Checked after every step, because a later eviction could hide a moment over capacity from
    // the final checks.
    EXPECT_LE(cache.used_bytes(), c.capacity) << "after op " << i;
  }
  EXPECT_EQ(cache.keys_by_recency(), c.keys);
  EXPECT_EQ(cache.used_bytes(), c.used);
  EXPECT_EQ(cache.size(), c.keys.size());
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(RangeCache, LruTable, ::testing::ValuesIn(kLruCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RangeCache, HitSharesBufferAndFields) {
  // One MiB is far above the payload size, so eviction plays no part.
  RangeLru cache(1 << 20);
  auto bytes = std::make_shared<const std::string>("payload");
  cache.insert("k", RangeEntry{"video/mp4", bytes, 100, 1000});

  const std::optional<RangeEntry> hit = cache.get("k");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->bytes.get(), bytes.get());  // the same buffer, not a copy of it
  EXPECT_EQ(hit->content_type, std::optional<std::string>("video/mp4"));
  EXPECT_EQ(hit->start, 100u);
  EXPECT_EQ(hit->total, 1000u);
}

TEST(RangeCache, ReplacementDropsOldBuffer) {
  RangeLru cache(1 << 20);
  auto first = std::make_shared<const std::string>("one");
  std::weak_ptr<const std::string> watch = first;
  // Moved, not copied: a reference left in the test would keep the buffer alive and the expiry
  // check below would fail.
  cache.insert("k", RangeEntry{std::nullopt, std::move(first), 0, 0});
  auto second = std::make_shared<const std::string>("two!");
  cache.insert("k", RangeEntry{std::nullopt, second, 0, 0});

  EXPECT_TRUE(watch.expired());  // the cache held the only reference and let go of it
  ASSERT_TRUE(cache.get("k").has_value());
  EXPECT_EQ(cache.get("k")->bytes.get(), second.get());
  // Only "two!" counts; 7 would mean that the 3 bytes of "one" were still included.
  EXPECT_EQ(cache.used_bytes(), 4u);
}

}  // namespace
}  // namespace qlr

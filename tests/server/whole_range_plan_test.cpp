/*
 * Checks how WholeRangePlan cuts an inclusive byte range into steps, each either fetched or
 * answered from a span that is already held. A table lists the range, the held spans, the chunk
 * size and the exact steps expected; all_steps drains a plan through next() so that the two lists
 * can be compared. A last test covers what next() gives once the plan has run out.
 */
#include "server/whole_range_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace qlr::server {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
using Held = WholeRangePlan::Held;
using Step = WholeRangePlan::Step;

// A fetched step (no source) and a step answered from held span `i`.
Step fetch(std::uint64_t first, std::uint64_t last) {
  return Step{first, last, std::nullopt};
}
Step from(std::size_t i, std::uint64_t first, std::uint64_t last) {
  return Step{first, last, i};
}

// Takes the plan by value, since next() advances it and draining uses it up.
std::vector<Step> all_steps(WholeRangePlan plan) {
  std::vector<Step> steps;
  while (std::optional<Step> s = plan.next()) {
    steps.push_back(*s);
    if (steps.size() > 1000) break;  // a plan that never ends fails below, not by hanging
  }
  return steps;
}

struct PlanCase {
  const char* name;
  std::uint64_t first;
  std::uint64_t last;
  // A span is a start and a length: {900, 100} covers bytes 900 to 999. Its position in this list
  // is the index that a step's source refers to.
  std::vector<Held> held;
  std::uint64_t chunk;
  std::vector<Step> steps;
};

// Chunks are counted from where a fetch begins, not from multiples of the chunk size: after a held
// span ending at 249, with a chunk of 100, the next fetch is 250 to 349. The cases near kMax use
// sums such as kMax - 2 + 100 that do not fit in 64 bits.
const PlanCase kCases[] = {
    {"nothing held: chunks, the last one short",
     0,
     249,
     {},
     100,
     {fetch(0, 99), fetch(100, 199), fetch(200, 249)}},
    {"one byte", 7, 7, {}, 100, {fetch(7, 7)}},
    {"exactly one chunk", 100, 199, {}, 100, {fetch(100, 199)}},
    {"chunk of one byte", 5, 7, {}, 1, {fetch(5, 5), fetch(6, 6), fetch(7, 7)}},
    {"inside a held head", 10, 20, {{0, 100}}, 50, {from(0, 10, 20)}},
    {"across the head's end",
     50,
     299,
     {{0, 100}},
     100,
     {from(0, 50, 99), fetch(100, 199), fetch(200, 299)}},
    {"head, middle, tail",
     0,
     999,
     {{0, 200}, {900, 100}},
     300,
     {from(0, 0, 199), fetch(200, 499), fetch(500, 799), fetch(800, 899), from(1, 900, 999)}},
    {"fetch stops where a held span starts",
     0,
     999,
     {{150, 100}},
     100,
     {fetch(0, 99), fetch(100, 149), from(0, 150, 249), fetch(250, 349), fetch(350, 449),
      fetch(450, 549), fetch(550, 649), fetch(650, 749), fetch(750, 849), fetch(850, 949),
      fetch(950, 999)}},
    {"ends inside the tail", 800, 950, {{900, 100}}, 1000, {fetch(800, 899), from(0, 900, 950)}},
    {"a held span before the read is not used", 500, 600, {{0, 100}}, 1000, {fetch(500, 600)}},
    {"overlapping spans: the earlier listed wins",
     0,
     299,
     {{0, 200}, {100, 200}},
     1000,
     {from(0, 0, 199), from(1, 200, 299)}},
    {"empty held span holds nothing", 0, 9, {{5, 0}}, 100, {fetch(0, 9)}},
    {"first chunk fetched ahead, then chunks",
     1000,
     3999,
     {{1000, 1000}},
     1000,
     {from(0, 1000, 1999), fetch(2000, 2999), fetch(3000, 3999)}},
    {"huge chunk does not overflow", 10, 20, {}, kMax, {fetch(10, 20)}},
    {"last byte of the 64-bit space",
     kMax - 1,
     kMax,
     {},
     1,
     {fetch(kMax - 1, kMax - 1), fetch(kMax, kMax)}},
    {"held span reaching the top",
     kMax - 5,
     kMax,
     {{kMax - 2, 100}},
     10,
     {fetch(kMax - 5, kMax - 3), from(0, kMax - 2, kMax)}},
    {"chunk 0 is taken as 1", 0, 1, {}, 0, {fetch(0, 0), fetch(1, 1)}},
    {"first after last plans nothing", 5, 4, {}, 10, {}},
};

TEST(WholeRangePlan, Steps) {
  for (const PlanCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(all_steps(WholeRangePlan(c.first, c.last, c.held, c.chunk)), c.steps);
  }
}

TEST(WholeRangePlan, EndsAndStaysEnded) {
  WholeRangePlan plan(0, 9, {}, 10);
  EXPECT_EQ(plan.next(), fetch(0, 9));
  // Asked twice, because a finished plan must keep answering nullopt and not start over.
  EXPECT_EQ(plan.next(), std::nullopt);
  EXPECT_EQ(plan.next(), std::nullopt);
}

}  // namespace
}  // namespace qlr::server

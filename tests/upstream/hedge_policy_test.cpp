// When a request is hedged: after a fixed delay or the host's recent p95, within the budget of
// 5 % of the requests of the last ten seconds. The time is the test's own.
#include "upstream/hedge_policy.hpp"

#include <gtest/gtest.h>

namespace qlr::upstream {
namespace {

using namespace std::chrono_literals;
using Clock = HedgePolicy::Clock;

const Clock::time_point kStart = Clock::time_point(1000s);

TEST(HedgePolicy, OffNeverHedgesAndAFixedDelayIsThatDelay) {
  HedgePolicy off(HedgeSetting{});
  off.note_head_time(10ms);
  EXPECT_FALSE(off.delay());

  HedgePolicy fixed({HedgeSetting::Mode::Fixed, 40ms});
  EXPECT_EQ(fixed.delay(), Clock::duration(40ms));
}

TEST(HedgePolicy, AutoWaitsForSamplesThenTakesTheirP95WithinFloorAndCap) {
  HedgePolicy p({HedgeSetting::Mode::Auto, {}});
  for (int i = 0; i < 19; ++i) p.note_head_time(10ms);
  EXPECT_FALSE(p.delay()) << "too few samples to know the host";
  p.note_head_time(10ms);
  EXPECT_EQ(p.delay(), Clock::duration(10ms));

  // 97 fast, 3 slow: the p95 is a fast one.
  HedgePolicy mixed({HedgeSetting::Mode::Auto, {}});
  for (int i = 0; i < 100; ++i) mixed.note_head_time(i % 33 == 0 ? 800ms : 10ms + i * 10us);
  ASSERT_TRUE(mixed.delay());
  EXPECT_GE(*mixed.delay(), Clock::duration(10ms));
  EXPECT_LT(*mixed.delay(), Clock::duration(12ms));

  HedgePolicy fast({HedgeSetting::Mode::Auto, {}});
  for (int i = 0; i < 50; ++i) fast.note_head_time(100us);
  EXPECT_EQ(fast.delay(), Clock::duration(HedgePolicy::kAutoFloor));
  HedgePolicy slow({HedgeSetting::Mode::Auto, {}});
  for (int i = 0; i < 50; ++i) slow.note_head_time(30s);
  EXPECT_EQ(slow.delay(), Clock::duration(HedgePolicy::kAutoCap));

  // Only recent samples count: a host that became slow is judged by its recent answers.
  HedgePolicy changed({HedgeSetting::Mode::Auto, {}});
  for (int i = 0; i < 300; ++i) changed.note_head_time(10ms);
  for (int i = 0; i < 256; ++i) changed.note_head_time(100ms);
  EXPECT_EQ(changed.delay(), Clock::duration(100ms));
}

TEST(HedgePolicy, HedgesStayWithinFivePercentOfTheRecentRequests) {
  HedgePolicy p({HedgeSetting::Mode::Fixed, 10ms});
  for (int i = 0; i < 19; ++i) p.note_request(kStart);
  EXPECT_FALSE(p.take_hedge(kStart)) << "19 requests allow no hedge";
  p.note_request(kStart);
  EXPECT_TRUE(p.take_hedge(kStart));
  EXPECT_FALSE(p.take_hedge(kStart)) << "one hedge per 20 requests";
  for (int i = 0; i < 20; ++i) p.note_request(kStart + 3s);
  EXPECT_TRUE(p.take_hedge(kStart + 3s));
  EXPECT_FALSE(p.take_hedge(kStart + 3s));

  // Ten seconds on, the requests and hedges of then have left the window.
  EXPECT_FALSE(p.take_hedge(kStart + 13s + 500ms));
  for (int i = 0; i < 20; ++i) p.note_request(kStart + 14s);
  EXPECT_TRUE(p.take_hedge(kStart + 14s));
}

}  // namespace
}  // namespace qlr::upstream

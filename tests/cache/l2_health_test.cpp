// L2Health, the in-service decision of the L2 tier, driven with times passed in: the run of
// failures that marks it down, what resets the run and what leaves it alone, the probe schedule
// (one at a time, doubling from 1 s to 30 s) and the probe that brings it back; and how I/O errors
// of reads, stores and probes count.
#include "cache/l2_health.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

namespace qlr {
namespace {

using namespace std::chrono_literals;
using Clock = L2Health::Clock;
using Outcome = L2Health::Outcome;
using Change = L2Health::Change;

// Each value stands for one call on L2Health, made by apply(), so a case can be written as a table
// of steps.
enum class Act { Success, Failure, Neutral, StartProbe, ProbeOk, ProbeFails };

struct Step {
  // Added to one fixed start time. Nothing sleeps, so a probe 30 s away costs the test no time.
  Clock::duration at;  // since the start of the case
  Act act;
  // What the step answers: the change for reports and probe results; for StartProbe, WentDown
  // stands for "started" and None for "refused".
  Change want;
  bool up_after;
};

// start_probe answers with a bool. These two names turn it into a Change, so one column can hold
// the expected answer of any step.
constexpr Change kStarted = Change::WentDown;
constexpr Change kRefused = Change::None;

// The steps of one case act on the same L2Health in order, so each expectation depends on all the
// steps before it.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Translates a step into the matching call and returns its answer in the form that Step::want
// uses.
Change apply(L2Health& h, const Step& s, Clock::time_point now) {
  switch (s.act) {
    case Act::Success:
      return h.report(Outcome::Success, now);
    case Act::Failure:
      return h.report(Outcome::Failure, now);
    case Act::Neutral:
      return h.report(Outcome::Neutral, now);
    case Act::StartProbe:
      return h.start_probe(now) ? kStarted : kRefused;
    case Act::ProbeOk:
      return h.probe_done(true, now);
    case Act::ProbeFails:
      return h.probe_done(false, now);
  }
  // Not reached for the listed values, which all return inside the switch. With no default label
  // there, a compiler can still warn when a new Act is not handled.
  return Change::None;
}

// Runs with the default settings: three failures in a row mark the tier down, the first probe is
// due 1 s later, and the wait doubles up to 30 s. A change is returned only by the step that
// causes it, so a fourth failure while down answers None.
TEST(L2Health, StateTable) {
  // The next probe is timed from the result of the last one, not from its start: a probe begun at
  // 1 s that fails at 6 s doubles the wait to 2 s, so 7 s is refused and 8 s accepted. In the long
  // case the waits are 1, 2, 4, 8 and 16 s, which leads to 31 s; the next would be 32 s but is cut
  // to 30 s, giving 61 s and then 91 s.
  const Case cases[] = {
      {"one or two failures leave it up",
       {{0ms, Act::Failure, Change::None, true}, {10ms, Act::Failure, Change::None, true}}},
      {"the third failure in a row marks it down, once",
       {{0ms, Act::Failure, Change::None, true},
        {1ms, Act::Failure, Change::None, true},
        {2ms, Act::Failure, Change::WentDown, false},
        {3ms, Act::Failure, Change::None, false}}},
      {"a success ends the run",
       {{0ms, Act::Failure, Change::None, true},
        {1ms, Act::Failure, Change::None, true},
        {2ms, Act::Success, Change::None, true},
        {3ms, Act::Failure, Change::None, true},
        {4ms, Act::Failure, Change::None, true},
        {5ms, Act::Failure, Change::WentDown, false}}},
      {"a neutral outcome (corrupt file, no permit) neither counts nor resets",
       {{0ms, Act::Failure, Change::None, true},
        {1ms, Act::Neutral, Change::None, true},
        {2ms, Act::Failure, Change::None, true},
        {3ms, Act::Neutral, Change::None, true},
        {4ms, Act::Failure, Change::WentDown, false}}},
      {"neutral outcomes alone never mark it down",
       {{0ms, Act::Neutral, Change::None, true},
        {1ms, Act::Neutral, Change::None, true},
        {2ms, Act::Neutral, Change::None, true},
        {3ms, Act::Neutral, Change::None, true}}},
      {"first probe one second after going down, not before",
       {{0ms, Act::Failure, Change::None, true},
        {0ms, Act::Failure, Change::None, true},
        {0ms, Act::Failure, Change::WentDown, false},
        {999ms, Act::StartProbe, kRefused, false},
        {1000ms, Act::StartProbe, kStarted, false},
        {1000ms, Act::ProbeOk, Change::CameUp, true}}},
      {"one probe at a time",
       {{0ms, Act::Failure, Change::None, true},
        {0ms, Act::Failure, Change::None, true},
        {0ms, Act::Failure, Change::WentDown, false},
        {1s, Act::StartProbe, kStarted, false},
        {5s, Act::StartProbe, kRefused, false},
        {6s, Act::ProbeFails, Change::None, false},
        {7s, Act::StartProbe, kRefused, false},
        {8s, Act::StartProbe, kStarted, false}}},
      {"the interval doubles up to 30 s: probes at 1, 3, 7, 15, 31, 61, 91 s",
       {{0s, Act::Failure, Change::None, true},
        {0s, Act::Failure, Change::None, true},
        {0s, Act::Failure, Change::WentDown, false},
        {1s, Act::StartProbe, kStarted, false},
        {1s, Act::ProbeFails, Change::None, false},
        {3s - 1ms, Act::StartProbe, kRefused, false},
        {3s, Act::StartProbe, kStarted, false},
        {3s, Act::ProbeFails, Change::None, false},
        {7s, Act::StartProbe, kStarted, false},
        {7s, Act::ProbeFails, Change::None, false},
        {15s, Act::StartProbe, kStarted, false},
        {15s, Act::ProbeFails, Change::None, false},
        {31s, Act::StartProbe, kStarted, false},
        {31s, Act::ProbeFails, Change::None, false},
        {61s - 1ms, Act::StartProbe, kRefused, false},
        {61s, Act::StartProbe, kStarted, false},
        {61s, Act::ProbeFails, Change::None, false},
        {91s, Act::StartProbe, kStarted, false},
        {91s, Act::ProbeOk, Change::CameUp, true}}},
      {"while down, ordinary outcomes change nothing; only a probe brings it back",
       {{0ms, Act::Failure, Change::None, true},
        {0ms, Act::Failure, Change::None, true},
        {0ms, Act::Failure, Change::WentDown, false},
        {10ms, Act::Success, Change::None, false},
        {20ms, Act::Success, Change::None, false},
        {1s, Act::StartProbe, kStarted, false},
        {1s, Act::ProbeOk, Change::CameUp, true}}},
      {"back up: a fresh run of failures and a fresh first interval",
       {{0s, Act::Failure, Change::None, true},
        {0s, Act::Failure, Change::None, true},
        {0s, Act::Failure, Change::WentDown, false},
        {1s, Act::StartProbe, kStarted, false},
        {1s, Act::ProbeFails, Change::None, false},
        {3s, Act::StartProbe, kStarted, false},
        {3s, Act::ProbeOk, Change::CameUp, true},
        {4s, Act::Failure, Change::None, true},
        {4s, Act::Failure, Change::None, true},
        {4s, Act::Failure, Change::WentDown, false},
        {5s - 1ms, Act::StartProbe, kRefused, false},
        {5s, Act::StartProbe, kStarted, false}}},
      {"no probe while up; a probe result without a probe changes nothing",
       {{0s, Act::StartProbe, kRefused, true},
        {1s, Act::ProbeOk, Change::None, true},
        {2s, Act::ProbeFails, Change::None, true}}},
  };
  // Starting well after the clock's epoch keeps the times of the table apart from a
  // default-constructed time point.
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so no failure run or probe interval carries over from the case
    // before.
    L2Health h;
    std::size_t i = 0;
    for (const Step& s : c.steps) {
      // Steps are numbered from 0. A mismatch does not stop the case, and later steps build on the
      // state it left, so the first step reported is the one to look at.
      SCOPED_TRACE("step " + std::to_string(i++));
      EXPECT_EQ(apply(h, s, t0 + s.at), s.want);
      EXPECT_EQ(h.up(), s.up_after);
    }
  }
}

TEST(L2Health, SettingsAreHonoured) {
  // One failure is enough here, and the short intervals reach the cap after a single doubling.
  L2Health h({.failures_to_down = 1, .first_probe = 200ms, .max_probe = 500ms});
  const Clock::time_point t0{};
  EXPECT_EQ(h.report(Outcome::Failure, t0), Change::WentDown);
  EXPECT_EQ(h.next_probe_at(), t0 + 200ms);
  // Must succeed before probe_done is called, because a result without a running probe changes
  // nothing and the times below would then mean little.
  ASSERT_TRUE(h.start_probe(t0 + 200ms));
  h.probe_done(false, t0 + 200ms);
  // The wait doubles from 200 ms to 400 ms, counted from the failed probe at 200 ms.
  EXPECT_EQ(h.next_probe_at(), t0 + 600ms);
  ASSERT_TRUE(h.start_probe(t0 + 600ms));
  h.probe_done(false, t0 + 600ms);
  // Doubling 400 ms would give 800 ms. The cap makes it 500 ms, so the next probe is due at 600 +
  // 500 = 1100 ms.
  EXPECT_EQ(h.next_probe_at(), t0 + 1100ms) << "capped at 500 ms";
}

// The same error can weigh differently by operation. ENOENT is a success for a read, because the
// directory did answer. A store without an error is only Neutral, so it does not end a run of
// failures.
TEST(L2Health, HowErrorsCount) {
  struct Case {
    int err;  // 0: no error
    Outcome read, store;
    bool probe_ok;
  };
  // Errors such as EIO, ESTALE or ETIMEDOUT count against the tier for reads and stores alike.
  // ENOSPC, EROFS or EACCES count for reads only: three stores in a row on a full disk leave the
  // tier up, and it can go on serving reads. A probe is stricter and accepts only no error or
  // ENOENT.
  const Case cases[] = {
      {0, Outcome::Success, Outcome::Neutral, true},
      {ENOENT, Outcome::Success, Outcome::Neutral, true},
      {ENOMEM, Outcome::Neutral, Outcome::Neutral, false},
      {EIO, Outcome::Failure, Outcome::Failure, false},
      {ESTALE, Outcome::Failure, Outcome::Failure, false},
      {ENOTCONN, Outcome::Failure, Outcome::Failure, false},
      {ETIMEDOUT, Outcome::Failure, Outcome::Failure, false},
      {EACCES, Outcome::Failure, Outcome::Neutral, false},
      {ENOTDIR, Outcome::Failure, Outcome::Neutral, false},
      {ENOSPC, Outcome::Failure, Outcome::Neutral, false},
      {EDQUOT, Outcome::Failure, Outcome::Neutral, false},
      {EROFS, Outcome::Failure, Outcome::Neutral, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const std::error_code ec =
        c.err == 0 ? std::error_code{} : std::error_code(c.err, std::generic_category());
    EXPECT_EQ(read_error_outcome(ec), c.read);
    EXPECT_EQ(store_error_outcome(ec), c.store);
    EXPECT_EQ(probe_succeeded(ec), c.probe_ok);
  }
  EXPECT_EQ(read_error_outcome(std::make_error_code(std::errc::io_error)), Outcome::Failure);
  // The rows above use the generic category, while errors from system calls usually carry the
  // system category. Both must be classified alike.
  EXPECT_EQ(store_error_outcome(std::error_code(EIO, std::system_category())), Outcome::Failure);
}

}  // namespace
}  // namespace qlr

/*
 * Checks the counters of Metrics: requests in total, in flight and per host, and upstream requests
 * in total and per id. start_request adds to the first group and returns a guard whose lifetime is
 * the in-flight share, while note_upstream_request_for feeds the second, which can be read or
 * taken. The cases run from single calls through guard moves and takes to several threads updating
 * one object. Expected values are absolute, so each case or test starts from a fresh
 * Metrics::create().
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qlr {
namespace {

using HostCounts = std::vector<std::pair<std::string, std::uint64_t>>;

HostCounts sorted_hosts(const Metrics& metrics) {
  // Sorted so that the comparisons do not depend on the snapshot's order. Pairs compare by host
  // first, so expected lists must be written in that order, with "A" before "a" and "" first.
  HostCounts hosts = metrics.per_host_snapshot();
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

std::uint64_t in_flight(const Metrics& metrics) {
  return metrics.requests_in_flight.load();
}

TEST(Metrics, StartRequestCountsPerHost) {
  const struct {
    const char* name;
    std::vector<std::string> hosts;
    HostCounts expected;
  } cases[] = {
      {"one host", {"s3.example"}, {{"s3.example", 1}}},
      {"repeated host", {"a", "b", "a", "a"}, {{"a", 3}, {"b", 1}}},
      {"hosts are case-sensitive", {"A", "a"}, {{"A", 1}, {"a", 1}}},
      {"empty and unknown host texts", {"", "unknown", ""}, {{"", 2}, {"unknown", 1}}},
      {"bytes kept as given", {"h\xFF", "h\xFF"}, {{"h\xFF", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metrics = Metrics::create();
    // Holds every guard until clear(), so the in-flight count equals the number of hosts. As the
    // vector grows it relocates guards it already holds, which must not change the count.
    std::vector<InFlightGuard> guards;
    for (const auto& host : c.hosts) guards.push_back(start_request(metrics, host));
    EXPECT_EQ(metrics->requests_total.load(), c.hosts.size());
    EXPECT_EQ(in_flight(*metrics), c.hosts.size());
    EXPECT_EQ(sorted_hosts(*metrics), c.expected);
    guards.clear();
    EXPECT_EQ(in_flight(*metrics), 0u);
    // Finishing requests takes nothing away from the totals.
    EXPECT_EQ(metrics->requests_total.load(), c.hosts.size());
    EXPECT_EQ(sorted_hosts(*metrics), c.expected);
  }
}

// A guard counts its request as in flight from start_request until it is destroyed or overwritten,
// exactly once whatever moves it went through, and keeps the metrics it counts into alive for as
// long as it needs them, also when the caller's own handle is gone.
struct GuardSlots {
  // Must stay declared before watch, which is initialized from it.
  std::shared_ptr<Metrics> handle = Metrics::create();  // the caller's own handle
  // Weak, so that watching does not itself keep the metrics alive and hide a guard that fails to.
  std::weak_ptr<Metrics> watch = handle;
  // Optional slots let a step destroy one guard at a chosen moment. After a move the source slot
  // is still engaged, so its reset() runs the destructor of a moved-from guard.
  std::optional<InFlightGuard> a;
  std::optional<InFlightGuard> b;

  void start_a() { a.emplace(start_request(handle, "h")); }
  void start_b() { b.emplace(start_request(handle, "h")); }
  // The in-flight count, or none once the metrics are gone.
  std::optional<std::uint64_t> in_flight() const {
    // Locking holds the metrics for the length of the read. An empty result means they were
    // destroyed, which differs from a count of 0.
    const std::shared_ptr<Metrics> metrics = watch.lock();
    if (!metrics) return std::nullopt;
    return metrics->requests_in_flight.load();
  }
};

struct GuardStep {
  const char* what;
  // A plain function pointer is enough because the steps' lambdas capture nothing and reach all
  // state through the slots.
  void (*act)(GuardSlots&);
  std::optional<std::uint64_t> in_flight;  // afterwards; none: the metrics are gone
};

// In the move assignment case, assigning b to a drops a's first request (2 to 1), and a then
// carries b's, so destroying b changes nothing. Assigning a new guard counts up to 2 before the
// old one is released, ending at 1 again. In the last case b is the final owner, so destroying it
// ends the metrics and the count becomes none.
TEST(InFlightGuard, CountsEachRequestOnceAcrossMovesAndKeepsTheMetricsAlive) {
  const struct {
    const char* name;
    std::vector<GuardStep> steps;
  } cases[] = {
      {"destroyed guards decrement once each",
       {{"start a", [](GuardSlots& s) { s.start_a(); }, 1},
        {"start b", [](GuardSlots& s) { s.start_b(); }, 2},
        {"destroy a", [](GuardSlots& s) { s.a.reset(); }, 1},
        {"destroy b", [](GuardSlots& s) { s.b.reset(); }, 0}}},
      {"a moved-from guard does nothing",
       {{"start a", [](GuardSlots& s) { s.start_a(); }, 1},
        {"move a into b", [](GuardSlots& s) { s.b.emplace(std::move(*s.a)); }, 1},
        {"destroy the moved-from a", [](GuardSlots& s) { s.a.reset(); }, 1},
        {"destroy b", [](GuardSlots& s) { s.b.reset(); }, 0}}},
      {"move assignment releases the overwritten guard",
       {{"start a", [](GuardSlots& s) { s.start_a(); }, 1},
        {"start b", [](GuardSlots& s) { s.start_b(); }, 2},
        {"assign b to a", [](GuardSlots& s) { *s.a = std::move(*s.b); }, 1},
        {"destroy the moved-from b", [](GuardSlots& s) { s.b.reset(); }, 1},
        {"assign a new guard to a", [](GuardSlots& s) { *s.a = start_request(s.handle, "h"); }, 1},
        {"destroy a", [](GuardSlots& s) { s.a.reset(); }, 0}}},
      {"the guard outlives the caller's handle",
       {{"start a", [](GuardSlots& s) { s.start_a(); }, 1},
        {"drop the caller's handle", [](GuardSlots& s) { s.handle.reset(); }, 1},
        {"move a into b", [](GuardSlots& s) { s.b.emplace(std::move(*s.a)); }, 1},
        {"destroy the moved-from a", [](GuardSlots& s) { s.a.reset(); }, 1},
        {"destroy b", [](GuardSlots& s) { s.b.reset(); }, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardSlots slots;
    for (const GuardStep& step : c.steps) {
      // Steps share the slots of their case and build on each other, so their order matters.
      step.act(slots);
      EXPECT_EQ(slots.in_flight(), step.in_flight) << step.what;
    }
  }
}

TEST(Metrics, NoteUpstreamRequest) {
  const struct {
    const char* name;
    std::optional<std::string> id;
    // An absent or empty id is counted under no id, not even "", though the upstream total still
    // rises by one.
    std::uint64_t count_for_id;  // s3_request_count_for(id or "") afterwards
  } cases[] = {
      {"no id", std::nullopt, 0},
      {"empty id", std::string(), 0},
      {"id", std::string("job-1"), 1},
      {"id with blanks and percent", std::string("a b%20"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metrics = Metrics::create();
    metrics->note_upstream_request_for(c.id);
    EXPECT_EQ(metrics->upstream_requests_total.load(), 1u);
    // The plain read has to come before the take, which resets the count.
    EXPECT_EQ(metrics->s3_request_count_for(c.id.value_or("")), c.count_for_id);
    EXPECT_EQ(metrics->take_s3_request_count_for(c.id.value_or("")), c.count_for_id);
    // Only the upstream total moves.
    EXPECT_EQ(metrics->requests_total.load(), 0u);
    EXPECT_TRUE(metrics->per_host_snapshot().empty());
  }
}

TEST(Metrics, CountThenTake) {
  const auto metrics = Metrics::create();
  for (int i = 0; i < 3; ++i) metrics->note_upstream_request_for("job");
  metrics->note_upstream_request_for("other");
  metrics->note_upstream_request_for("JOB");

  // clang-format off
  const struct {
    const char* step;
    // True reads through the resetting call, false through the one that leaves the count as it is.
    // All steps work on the same metrics, so each expected value depends on the takes before it.
    bool take;
    const char* id;
    std::uint64_t expected;
  } steps[] = {
      {"count",                  false, "job",   3},
      {"count again",            false, "job",   3},
      {"take",                   true,  "job",   3},
      {"take again",             true,  "job",   0},
      {"count after take",       false, "job",   0},
      {"ids are case-sensitive", false, "JOB",   1},
      {"other id untouched",     false, "other", 1},
      {"never seen",             false, "nope",  0},
      {"take never seen",        true,  "nope",  0},
      {"still never seen",       false, "nope",  0},
  };
  // clang-format on
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    const std::uint64_t got =
        s.take ? metrics->take_s3_request_count_for(s.id) : metrics->s3_request_count_for(s.id);
    EXPECT_EQ(got, s.expected);
  }
  // 3 for "job", 1 for "other" and 1 for "JOB"; taking an id's count leaves this total alone.
  EXPECT_EQ(metrics->upstream_requests_total.load(), 5u);

  // Counting resumes from zero after a take.
  metrics->note_upstream_request_for("job");
  EXPECT_EQ(metrics->take_s3_request_count_for("job"), 1u);
}

TEST(Metrics, ConcurrentUpdatesAreNotLost) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  const auto metrics = Metrics::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The
    // reference to metrics holds because all threads are joined before the test ends.
    threads.emplace_back([&metrics, t] {
      const std::string host = t % 2 == 0 ? "even" : "odd";
      for (int i = 0; i < kPerThread; ++i) {
        // Lives for one iteration, so increments and decrements of the in-flight count from
        // different threads interleave, and the count must still end at 0.
        const InFlightGuard guard = start_request(metrics, host);
        metrics->note_upstream_request_for("shared");
      }
    });
  }
  // Joining comes before the reads, so the totals are final; destroying a thread still joinable
  // would also terminate the program.
  for (auto& thread : threads) thread.join();
  // 4 * 2000 = 8000. Threads 0 and 2 use "even", 1 and 3 use "odd", so each host gets 4000 from
  // two competing threads, while all four compete for the id "shared".
  constexpr std::uint64_t kTotal = kThreads * kPerThread;
  EXPECT_EQ(metrics->requests_total.load(), kTotal);
  EXPECT_EQ(in_flight(*metrics), 0u);
  EXPECT_EQ(metrics->upstream_requests_total.load(), kTotal);
  EXPECT_EQ(metrics->s3_request_count_for("shared"), kTotal);
  EXPECT_EQ(sorted_hosts(*metrics), (HostCounts{{"even", kTotal / 2}, {"odd", kTotal / 2}}));
}

}  // namespace
}  // namespace qlr

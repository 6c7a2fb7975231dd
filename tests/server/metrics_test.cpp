/*
 * Checks the counters behind Metrics and the guard that ties a request's in-flight count to a
 * scope. start_request raises the total, the host's count and the in-flight count together, and
 * the InFlightGuard it returns lowers just the last of these when it is released. Upstream
 * requests are counted apart from that, as a total and by id, and a take reads an id's count and
 * resets it. Each test creates its own Metrics, so no counts carry over between tests. The last
 * test repeats the updates from several threads.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qlr {
namespace {

using HostCounts = std::vector<std::pair<std::string, std::uint64_t>>;

// Sorts the snapshot by host, so the expected lists need not depend on the order in which
// per_host_snapshot returns its entries.
HostCounts sorted_hosts(const Metrics& metrics) {
  HostCounts hosts = metrics.per_host_snapshot();
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

std::uint64_t in_flight(const Metrics& metrics) {
  return metrics.requests_in_flight.load();
}

TEST(Metrics, StartsAtZero) {
  const auto metrics = Metrics::create();
// QLR_METRICS_COUNTERS applies this macro to its counters, so one added to that list is checked
// here without an edit. #name puts the counter's name in the failure message.
#define QLR_EXPECT_ZERO(name, type, help) EXPECT_EQ(metrics->name.load(), 0u) << #name;
  QLR_METRICS_COUNTERS(QLR_EXPECT_ZERO)
#undef QLR_EXPECT_ZERO
  EXPECT_TRUE(metrics->per_host_snapshot().empty());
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
    std::vector<InFlightGuard> guards;
    // The guards must be stored, because a discarded one would end its request at once. As the
    // vector grows it relocates the guards it holds, so the count also relies on a moved-from
    // guard releasing nothing.
    for (const auto& host : c.hosts) guards.push_back(start_request(metrics, host));
    EXPECT_EQ(metrics->requests_total.load(), c.hosts.size());
    EXPECT_EQ(in_flight(*metrics), c.hosts.size());
    EXPECT_EQ(sorted_hosts(*metrics), c.expected);
    // Destroys the guards together, which must bring the in-flight count back to zero. For the
    // hosts a, b, a, a it falls from 4 to 0 while the total stays 4.
    guards.clear();
    EXPECT_EQ(in_flight(*metrics), 0u);
    // Finishing requests takes nothing away from the totals.
    EXPECT_EQ(metrics->requests_total.load(), c.hosts.size());
    EXPECT_EQ(sorted_hosts(*metrics), c.expected);
  }
}

TEST(InFlightGuard, DestroyedGuardDecrementsOnce) {
  const auto metrics = Metrics::create();
  {
    const InFlightGuard guard = start_request(metrics, "h");
    EXPECT_EQ(in_flight(*metrics), 1u);
  }
  EXPECT_EQ(in_flight(*metrics), 0u);
}

TEST(InFlightGuard, MovedFromGuardDoesNothing) {
  const auto metrics = Metrics::create();
  std::optional<InFlightGuard> source(start_request(metrics, "h"));
  std::optional<InFlightGuard> target(std::move(*source));
  EXPECT_EQ(in_flight(*metrics), 1u);
  // Destroys the moved-from guard while the target still holds the request, so a second decrement
  // would show here as 0.
  source.reset();
  EXPECT_EQ(in_flight(*metrics), 1u);
  target.reset();
  EXPECT_EQ(in_flight(*metrics), 0u);
}

TEST(InFlightGuard, MoveAssignmentReleasesTheOverwrittenGuard) {
  const auto metrics = Metrics::create();
  InFlightGuard first = start_request(metrics, "h");
  std::optional<InFlightGuard> second(start_request(metrics, "h"));
  EXPECT_EQ(in_flight(*metrics), 2u);
  // The request first held until now ends, taking the count from 2 to 1, and first takes over the
  // request of second.
  first = std::move(*second);
  EXPECT_EQ(in_flight(*metrics), 1u);
  second.reset();
  EXPECT_EQ(in_flight(*metrics), 1u);
  // The right side runs before the assignment, so the count rises to 2 and drops back to 1 when
  // the old request is released.
  first = start_request(metrics, "h");
  EXPECT_EQ(in_flight(*metrics), 1u);
}

TEST(InFlightGuard, HoldsItsOwnHandleUntilReleased) {
  const auto metrics = Metrics::create();
  std::optional<InFlightGuard> guard(start_request(metrics, "h"));
  // One handle is the local metrics and the other is the guard's, which keeps the counters alive
  // until the guard is released. Moving the guard passes that handle on without adding a third.
  EXPECT_EQ(metrics.use_count(), 2);
  std::optional<InFlightGuard> moved(std::move(*guard));
  EXPECT_EQ(metrics.use_count(), 2);
  moved.reset();
  EXPECT_EQ(metrics.use_count(), 1);
}

TEST(Metrics, NoteUpstreamRequest) {
  const struct {
    const char* name;
    std::optional<std::string> id;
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
    // A missing id is looked up as the empty string, and neither may have a count. This read comes
    // before the take below because the take clears the count.
    EXPECT_EQ(metrics->s3_request_count_for(c.id.value_or("")), c.count_for_id);
    EXPECT_EQ(metrics->take_s3_request_count_for(c.id.value_or("")), c.count_for_id);
    // Only the upstream total moves.
    EXPECT_EQ(metrics->requests_total.load(), 0u);
    EXPECT_TRUE(metrics->per_host_snapshot().empty());
  }
}

// The steps run in table order on one Metrics, and later rows depend on earlier takes: "job" gives
// 3 until it is taken, then 0. Reordering the rows changes their expected values.
TEST(Metrics, CountThenTake) {
  const auto metrics = Metrics::create();
  for (int i = 0; i < 3; ++i) metrics->note_upstream_request_for("job");
  metrics->note_upstream_request_for("other");
  metrics->note_upstream_request_for("JOB");

  // clang-format off
  const struct {
    const char* step;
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
  // 3 for "job" plus one each for "other" and "JOB". Takes leave this total alone.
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
    // t is captured by value because the loop changes it while the thread may still be reading it.
    // metrics can be captured by reference since the threads are joined before it goes out of
    // scope.
    threads.emplace_back([&metrics, t] {
      const std::string host = t % 2 == 0 ? "even" : "odd";
      for (int i = 0; i < kPerThread; ++i) {
        // Lives for one pass of the loop, so each pass both raises and lowers the in-flight count.
        const InFlightGuard guard = start_request(metrics, host);
        metrics->note_upstream_request_for("shared");
      }
    });
  }
  // The exact totals below hold only once the threads are done, and destroying a std::thread that
  // is still joinable would terminate the program.
  for (auto& thread : threads) thread.join();
  constexpr std::uint64_t kTotal = kThreads * kPerThread;
  EXPECT_EQ(metrics->requests_total.load(), kTotal);
  EXPECT_EQ(in_flight(*metrics), 0u);
  EXPECT_EQ(metrics->upstream_requests_total.load(), kTotal);
  EXPECT_EQ(metrics->s3_request_count_for("shared"), kTotal);
  // Threads 0 and 2 use "even", 1 and 3 use "odd", so two threads compete for each host and each
  // host ends at 4000 of the 8000 requests.
  EXPECT_EQ(sorted_hosts(*metrics), (HostCounts{{"even", kTotal / 2}, {"odd", kTotal / 2}}));
}

}  // namespace
}  // namespace qlr

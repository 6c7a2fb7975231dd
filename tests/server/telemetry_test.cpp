/*
 * Pins the exact JSON text that snapshot_line and count_document produce, so a change in key
 * order, number format or escaping fails here. The snapshot cases build a Metrics, drive it
 * through start_request and direct writes to its counters, then compare the whole line or its
 * per_host part. The expected keys stand in byte order, which puts "event" between the counters.
 */
#include "telemetry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "metrics.hpp"

namespace qlr {
namespace {

TEST(SnapshotLine, FreshMetrics) {
  const Metrics metrics;
  EXPECT_EQ(snapshot_line(metrics),
            "{\"bytes_from_ssd_total\":0,\"bytes_total\":0,\"cache_hits_total\":0,"
            "\"event\":\"quarry_relay_lane_snapshot\",\"l2cache_errors_total\":0,"
            "\"l2cache_hits_total\":0,\"l2cache_misses_total\":0,"
            "\"l2cache_stores_failed_total\":0,\"l2cache_stores_ok_total\":0,\"per_host\":{},"
            "\"requests_in_flight\":0,\"requests_total\":0,\"upstream_requests_total\":0}");
}

// Every counter gets its own value, so a counter written under another's name shows up.
TEST(SnapshotLine, EachCounterUnderItsOwnName) {
  const auto metrics = Metrics::create();
  {
    // Both guards end with this block, so these two requests stay in requests_total and per_host
    // but no longer count in requests_in_flight.
    const InFlightGuard a = start_request(metrics, "a");
    const InFlightGuard b = start_request(metrics, "B");
  }
  // Held until the test ends: this third request is the one in flight, and it brings host "a" to 2
  // and requests_total to 3.
  const InFlightGuard a = start_request(metrics, "a");
  metrics->bytes_total = 3;
  metrics->upstream_requests_total = 4;
  metrics->cache_hits_total = 5;
  metrics->l2cache_hits_total = 6;
  metrics->l2cache_misses_total = 7;
  metrics->l2cache_errors_total = 8;
  metrics->l2cache_stores_ok_total = 9;
  metrics->l2cache_stores_failed_total = 10;
  // The largest 64-bit value has to come out digit for digit; a detour through a double would
  // round it up to 2^64.
  metrics->bytes_from_ssd_total = UINT64_MAX;
  EXPECT_EQ(snapshot_line(*metrics),
            "{\"bytes_from_ssd_total\":18446744073709551615,\"bytes_total\":3,"
            "\"cache_hits_total\":5,\"event\":\"quarry_relay_lane_snapshot\","
            "\"l2cache_errors_total\":8,\"l2cache_hits_total\":6,\"l2cache_misses_total\":7,"
            "\"l2cache_stores_failed_total\":10,\"l2cache_stores_ok_total\":9,"
            "\"per_host\":{\"B\":1,\"a\":2},\"requests_in_flight\":1,\"requests_total\":3,"
            "\"upstream_requests_total\":4}");
}

TEST(SnapshotLine, PerHostOrderAndEscaping) {
  const struct {
    const char* name;
    // A host with a nul byte is built with an explicit length, because the const char* constructor
    // would stop at the nul.
    std::vector<std::string> hosts;
    std::string per_host;  // the expected "per_host" member
  } cases[] = {
      {"byte order: upper case first",
       {"b", "a", "B", "A"},
       R"("per_host":{"A":1,"B":1,"a":1,"b":1})"},
      {"shorter prefix first", {"ab", "a", "a.b"}, R"("per_host":{"a":1,"a.b":1,"ab":1})"},
      {"non-ASCII sorts after ASCII", {"\xC3\xA9", "z"}, "\"per_host\":{\"z\":1,\"\xC3\xA9\":1}"},
      {"quotation mark", {"a\"b"}, R"("per_host":{"a\"b":1})"},
      {"backslash", {"a\\b"}, R"("per_host":{"a\\b":1})"},
      {"control characters",
       {std::string("\x01\n\t\x1F", 4)},
       R"("per_host":{"\u0001\n\t\u001f":1})"},
      {"nul byte", {std::string("a\0b", 3)}, R"("per_host":{"a\u0000b":1})"},
      {"invalid UTF-8 is replaced", {"h\xFF"}, "\"per_host\":{\"h\xEF\xBF\xBD\":1}"},
      {"truncated UTF-8 is replaced", {"h\xE3\x80"}, "\"per_host\":{\"h\xEF\xBF\xBD\":1}"},
      {"empty host", {""}, R"("per_host":{"":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metrics = Metrics::create();
    // The discarded guard ends at once, which is why the expected text below has
    // requests_in_flight at 0.
    for (const auto& host : c.hosts) (void)start_request(metrics, host);
    std::string line;
    ASSERT_NO_THROW(line = snapshot_line(*metrics));
    // Matching on into the next key pins the end of the per_host object too, so a surplus host
    // fails the case.
    EXPECT_NE(line.find(c.per_host + ",\"requests_in_flight\":0,"), std::string::npos) << line;
  }
}

TEST(CountDocument, Values) {
  const struct {
    std::uint64_t count;
    const char* expected;
  } cases[] = {
      {0, R"({"s3_requests_total":0})"},
      {3, R"({"s3_requests_total":3})"},
      {UINT64_MAX, R"({"s3_requests_total":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_document(c.count), c.expected);
  }
}

}  // namespace
}  // namespace qlr

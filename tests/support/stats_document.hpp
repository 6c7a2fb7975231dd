// The statistics document of a process that has served nothing yet, as GET /stats and the telemetry
// line on standard output both give it: compact, members in ascending byte order. Kept here once
// for the unit test of the document and the tests of the binary that serve and print it.
#pragma once

#include <string_view>

namespace qlr::test {

inline constexpr std::string_view kFreshStatsDocument =
    R"({"bytes_from_ssd_total":0,"bytes_total":0,"cache_hits_total":0,)"
    R"("event":"quarry_relay_lane_snapshot","l2cache_errors_total":0,)"
    R"("l2cache_hits_total":0,"l2cache_misses_total":0,"l2cache_stores_failed_total":0,)"
    R"("l2cache_stores_ok_total":0,"per_host":{},"requests_in_flight":0,)"
    R"("requests_total":0,"upstream_requests_total":0})";

}  // namespace qlr::test

// The statistics document: the counters of `Metrics` as one compact JSON object.
//
// The same text answers "/stats" and is printed, one line at a time, by the periodic telemetry
// loop; the count endpoints answer the smaller count document. Members appear in ascending byte
// order of their names, strings are escaped as JSON requires, and nothing here can throw on odd
// input (bytes that are not UTF-8 in a host text are replaced, not rejected). The functions keep
// no state and may be called from any thread; reading `Metrics` follows its own rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/metrics.hpp"

namespace qlr {

// The "event" member of every statistics document; tells snapshot lines apart from other output.
// Its words are not in the program's order, and must stay so: it is the fixed text that readers of
// the line match on.
inline constexpr std::string_view kSnapshotEvent = "quarry_relay_lane_snapshot";

// The statistics document, without a line end: the eleven counters (each loaded on its own),
// "event" and "per_host" (one member per host, in ascending byte order of the host text; an empty
// object when no request was counted yet), written compactly in ascending byte order of names.
std::string snapshot_line(const Metrics& metrics);

// The count document {"s3_requests_total":N}.
std::string count_document(std::uint64_t s3_requests_total);

}  // namespace qlr

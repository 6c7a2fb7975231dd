// The counters of `Metrics` in the Prometheus text exposition format (version 0.0.4), for
// "GET /metrics": one metric family per counter of the statistics document (counters as
// `counter`, requests_in_flight as `gauge`), the memory tier's byte usage and capacity as gauges,
// the per-host request counts as one family with a `host` label and the per-metrics-id S3 request
// counts as one family with a `metrics_id` label. Label values are escaped as the format requires
// (backslash, double quote, line feed) and bytes that are not UTF-8 are replaced by U+FFFD.
// Reading never resets anything. Keeps no state; may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/metrics.hpp"

namespace qlr {

// The content type of the text format.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// The exposition document; `cache_used_bytes` and `cache_capacity_bytes` describe the memory tier.
std::string prometheus_text(const Metrics& metrics, std::uint64_t cache_used_bytes,
                            std::uint64_t cache_capacity_bytes);

// `value` as a label value inside double quotes: escaped, and valid UTF-8.
std::string label_value(std::string_view value);

}  // namespace qlr

// Metrics: the process-wide record of what the proxy has done.
//
// One `Metrics` is created at start-up and shared by handle (std::shared_ptr) with the request
// handlers, the range cache, the L2 cache and the telemetry loop; it is never reset as a whole.
// It holds eleven atomic counters, the counts of refused upstream answers by reason and of expired
// upstream deadlines by wait, and two
// counting maps: requests per upstream host and S3 requests per caller-chosen metrics id.
//
// Thread-safety: every member may be used from any thread at the same time. The counters are
// lock-free `Counter`s and `Gauge`s (counter.hpp); users bump them directly
// (`metrics.bytes_total.add(n)`, `metrics.cache_hits_total.inc()`). Each map has its own mutex,
// held only for one lookup, update, removal or copy, and no operation holds both. Readers load
// each counter on its own, so several counters read together are not a consistent cut.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.hpp"
#include "metrics/counter.hpp"

// The eleven counters, declared once: this table generates the `Metrics` fields, their JSON member
// names in the statistics document (the field name itself) and their families in the Prometheus
// exposition (name, type, help), so none of them can drift. X(name, type, help) is applied to each
// counter in field order; `type` is `counter` or `gauge`.
#define QLR_METRICS_COUNTERS(X)                                                              \
  X(requests_total, counter, "Proxied requests accepted.")                                   \
  X(requests_in_flight, gauge, "Proxied requests not finished yet.")                         \
  X(bytes_total, counter, "Payload bytes fetched from S3 or relayed from it.")               \
  X(upstream_requests_total, counter, "Requests sent to S3.")                                \
  X(cache_hits_total, counter, "Reads answered from the range cache (memory or L2).")        \
  X(l2cache_hits_total, counter, "L2 entry files read and decoded.")                         \
  X(l2cache_misses_total, counter, "L2 lookups that found no entry file.")                   \
  X(l2cache_errors_total, counter, "L2 lookups that failed, timed out or found a bad file.") \
  X(l2cache_stores_ok_total, counter, "L2 entry files written.")                             \
  X(l2cache_stores_failed_total, counter, "L2 entry files that could not be written.")       \
  X(bytes_from_ssd_total, counter, "Payload bytes read from L2 entry files.")

// Upstream answers refused by the checks an answer passes before any byte of it is served or
// cached, by reason, declared once: this table generates the `Metrics::refused` fields and the
// `reason` label values of the Prometheus family `upstream_answers_refused_total`. They stay out
// of the statistics document, whose members are fixed. X(reason, help) in field order.
#define QLR_METRICS_REFUSALS(X)                                                                  \
  X(content_range, "a 206 whose content-range is missing, malformed or not the range asked for") \
  X(object_size, "a 206 whose total is not the object size the read declared")                   \
  X(body_length, "a body longer or shorter than its head announced")                             \
  X(unsolicited_bytes, "bytes that no request asked for")                                        \
  X(flow_control, "HTTP/2 data beyond the window the proxy granted")                             \
  X(protocol_error, "another breach of the HTTP protocol")

// Upstream waits whose deadline passed, by wait, declared once like the refusals: the
// `Metrics::deadlines` fields and the `wait` label values of `upstream_deadlines_expired_total`.
#define QLR_METRICS_DEADLINES(X)                                                           \
  X(connect, "opening a connection: resolving, connecting, the tunnel, the TLS handshake") \
  X(head, "the response head")                                                             \
  X(body, "the next body bytes")

// What the upstream client did beyond one request per read, declared once: the `Metrics::upstream`
// fields and their Prometheus counter families. X(field, family, help) in field order.
#define QLR_METRICS_UPSTREAM(X)                                                               \
  X(hedges_sent, upstream_hedges_sent_total,                                                  \
    "Hedged requests: second copies of a request that had no response head after the delay.") \
  X(hedges_won, upstream_hedges_won_total, "Hedged requests whose head came first.")          \
  X(connections_opened, upstream_connections_opened_total, "Upstream connections opened.")    \
  X(sessions_resumed, upstream_tls_sessions_resumed_total,                                    \
    "Upstream connections whose TLS handshake resumed an earlier session.")                   \
  X(requests_resent, upstream_requests_resent_total,                                          \
    "Requests sent again after a reused connection was closed under them.")

// Latency histograms (buckets: kLatencyBuckets), declared once: the `Metrics` fields and their
// Prometheus families. X(name, help).
#define QLR_METRICS_HISTOGRAMS(X)   \
  X(upstream_response_head_seconds, \
    "Time from an upstream request's first send to its response head.")

// How a proxied read was served, the `served` label of the histogram `read_seconds` (the time
// from the read's arrival to its answer's head): X(served, help) in field order.
#define QLR_METRICS_SERVED(X)                                     \
  X(memory, "from the memory tier, or from another read's fetch") \
  X(l2, "from an L2 entry file")                                  \
  X(fetched, "from a fetch of its own from S3")                   \
  X(pass_through, "relayed from S3 as it answered")

namespace qlr {

class InFlightGuard;
class Metrics;

// Counts one accepted proxied request: requests_total +1, requests_in_flight +1 and
// per_host[host] +1 (the entry is created at 1). The returned guard gives back the in-flight
// count when it is destroyed. REQUIRES: `metrics` is not null.
InFlightGuard start_request(const std::shared_ptr<Metrics>& metrics, std::string_view host);

class Metrics {
 public:
#define QLR_METRICS_DECLARE_COUNTER(name, type, help) metric_type_##type name;
  QLR_METRICS_COUNTERS(QLR_METRICS_DECLARE_COUNTER)
#undef QLR_METRICS_DECLARE_COUNTER

  // Refused upstream answers, one counter per reason of QLR_METRICS_REFUSALS.
  struct Refusals {
#define QLR_METRICS_DECLARE_REFUSAL(reason, help) Counter reason;
    QLR_METRICS_REFUSALS(QLR_METRICS_DECLARE_REFUSAL)
#undef QLR_METRICS_DECLARE_REFUSAL
  };
  Refusals refused;

  // Expired upstream deadlines, one counter per wait of QLR_METRICS_DEADLINES.
  struct Deadlines {
#define QLR_METRICS_DECLARE_DEADLINE(wait, help) Counter wait;
    QLR_METRICS_DEADLINES(QLR_METRICS_DECLARE_DEADLINE)
#undef QLR_METRICS_DECLARE_DEADLINE
  };
  Deadlines deadlines;

  // The upstream client's counters, one per QLR_METRICS_UPSTREAM.
  struct Upstream {
#define QLR_METRICS_DECLARE_UPSTREAM(field, family, help) Counter field;
    QLR_METRICS_UPSTREAM(QLR_METRICS_DECLARE_UPSTREAM)
#undef QLR_METRICS_DECLARE_UPSTREAM
  };
  Upstream upstream;

#define QLR_METRICS_DECLARE_HISTOGRAM(name, help) Histogram name;
  QLR_METRICS_HISTOGRAMS(QLR_METRICS_DECLARE_HISTOGRAM)
#undef QLR_METRICS_DECLARE_HISTOGRAM

  // read_seconds, one histogram per QLR_METRICS_SERVED.
  struct ReadTimes {
#define QLR_METRICS_DECLARE_SERVED(served, help) Histogram served;
    QLR_METRICS_SERVED(QLR_METRICS_DECLARE_SERVED)
#undef QLR_METRICS_DECLARE_SERVED
  };
  ReadTimes read_seconds;

  // All counters 0, both maps empty. Prefer create(): start_request needs a shared handle.
  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  static std::shared_ptr<Metrics> create();

  // Counts one S3 request, just before it is sent: upstream_requests_total +1 and, when `id` is
  // present and not empty, s3_requests_by_id[id] +1 (the entry is created at 1).
  void note_upstream_request_for(std::optional<std::string_view> id);

  // The S3 request count recorded for `id`, 0 when it has none. Creates nothing.
  std::uint64_t s3_request_count_for(std::string_view id) const;

  // Removes the entry of `id` and returns its count, 0 when it had none. A count is therefore
  // handed out once; a second take returns only what was counted in between.
  std::uint64_t take_s3_request_count_for(std::string_view id);

  // A copy of the per-host request counts, in no particular order.
  std::vector<std::pair<std::string, std::uint64_t>> per_host_snapshot() const;
  // A copy of the per-metrics-id S3 request counts, in no particular order. Reads, never resets.
  std::vector<std::pair<std::string, std::uint64_t>> s3_requests_snapshot() const;

 private:
  // Hashes std::string and std::string_view alike so lookups by view need no temporary string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using CountMap = std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>>;

  friend InFlightGuard start_request(const std::shared_ptr<Metrics>&, std::string_view);

  mutable Mutex per_host_mutex_;
  CountMap per_host_ GUARDED_BY(per_host_mutex_);  // entries are never removed
  mutable Mutex s3_requests_mutex_;
  CountMap s3_requests_by_id_ GUARDED_BY(s3_requests_mutex_);
};

// Keeps one request counted in requests_in_flight. Move-only: destroying (or assigning over) a
// guard that still holds its handle decrements requests_in_flight exactly once; a moved-from
// guard holds nothing and does nothing. Not synchronised; one owner at a time. Discarding the
// guard that start_request returns would end the request's in-flight count at once.
class [[nodiscard]] InFlightGuard {
 public:
  InFlightGuard(InFlightGuard&& other) noexcept = default;
  InFlightGuard& operator=(InFlightGuard&& other) noexcept;
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard();

 private:
  friend InFlightGuard start_request(const std::shared_ptr<Metrics>&, std::string_view);
  explicit InFlightGuard(std::shared_ptr<Metrics> metrics) noexcept
      : metrics_(std::move(metrics)) {}

  void release() noexcept;

  std::shared_ptr<Metrics> metrics_;  // null once released or moved from
};

}  // namespace qlr

/*
 * Renders the metrics as one text document, appending every piece to a single output string. Fixed
 * families come from the metric tables through macros, so a new table row appears here without
 * further edits. Families keyed by runtime text are built from snapshots, sorted and escaped. Each
 * family header must be written before its samples, and a header shared by several labelled
 * samples is written once.
 */
#include "metrics/exposition.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "text/utf8.hpp"

namespace qlr {

namespace {

// The help text is copied unescaped, so it must contain no line feed or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::uint64_t value) {
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

// One family with one label, its samples in ascending byte order of the label value.
// One sample of a family with one label whose values are fixed names: name{label="value"} count.
void labelled_sample(std::string& out, std::string_view name, std::string_view label,
                     std::string_view value, std::uint64_t count) {
  // The value is not escaped here, which suits the table identifiers passed in; runtime text goes
  // through labelled_family() instead.
  out.append(name).append("{").append(label).append("=\"").append(value).append("\"} ");
  out.append(std::to_string(count)).append("\n");
}

// The samples of histogram `name`: cumulative buckets, sum and count. `labels` is empty or
// "name=\"value\"," (it comes before `le`).
void histogram(std::string& out, std::string_view name, std::string_view labels,
               const Histogram& h) {
  // Since labels carries its own trailing comma, le can follow directly: `served="l2",` leads to
  // `{served="l2",le="0.005"}`.
  auto bucket = [&](std::string_view le, std::uint64_t n) {
    out.append(name).append("_bucket{").append(labels).append("le=\"").append(le).append("\"} ");
    out.append(std::to_string(n)).append("\n");
  };
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    char le[32];
    // %g drops trailing zeros, so the bounds print as "0.0001", "0.25" or "60".
    std::snprintf(le, sizeof le, "%g", kLatencyBuckets[i]);
    bucket(le, h.cumulative(i));
  }
  // The index one past the last bound also takes in the overflow bucket, which holds observations
  // longer than 60 seconds.
  bucket("+Inf", h.cumulative(kLatencyBuckets.size()));
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on a chain of operator+ here.
  std::string braces;
  // The sum and count lines have no le label, so the trailing comma is cut off: `served="l2",`
  // becomes `{served="l2"}`. With no labels the braces are left out altogether.
  if (!labels.empty()) braces.append("{").append(labels.substr(0, labels.size() - 1)).append("}");
  char sum[64];
  std::snprintf(sum, sizeof sum, "%.9g", h.sum_seconds());
  out.append(name).append("_sum").append(braces).append(" ").append(sum).append("\n");
  out.append(name).append("_count").append(braces).append(" ");
  out.append(std::to_string(h.count())).append("\n");
}

void labelled_family(std::string& out, std::string_view name, std::string_view help,
                     std::string_view label,
                     std::vector<std::pair<std::string, std::uint64_t>> counts) {
  family(out, name, "counter", help);
  // The snapshots come from hash maps in no fixed order; sorting keeps the output order steady
  // between scrapes. Keys are unique within a map, so the counts never decide the order.
  std::sort(counts.begin(), counts.end());
  for (const auto& [key, count] : counts) {
    out.append(name).append("{").append(label).append("=\"").append(label_value(key));
    out.append("\"} ").append(std::to_string(count)).append("\n");
  }
}

}  // namespace

// Walks the text one UTF-8 sequence at a time. Every pass removes at least one byte, so the loop
// ends on malformed input too. The reserved size is a starting point: an escape doubles a byte and
// a replacement character takes three.
std::string label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  char32_t cp = 0;
  std::size_t ill_formed = 0;
  while (!value.empty()) {
    const std::size_t n = text::utf8_sequence(value, 0, cp, ill_formed);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD for each byte that starts no valid sequence
      value.remove_prefix(1);
      continue;
    }
    // These three characters would otherwise end the quoted value, begin an escape or break the
    // line: `a"b` becomes `a\"b`. Longer sequences are copied whole by the last branch.
    if (n == 1 && value[0] == '\\') {
      out.append("\\\\");
    } else if (n == 1 && value[0] == '"') {
      out.append("\\\"");
    } else if (n == 1 && value[0] == '\n') {
      out.append("\\n");
    } else {
      out.append(value.substr(0, n));
    }
    value.remove_prefix(n);
  }
  return out;
}

std::string prometheus_text(const Metrics& metrics, std::uint64_t cache_used_bytes,
                            std::uint64_t cache_capacity_bytes) {
  std::string out;
// The name token serves both as the field to load and, stringized, as the family name, so the two
// cannot differ. Counter and Gauge both offer load(), which lets one macro handle either type.
#define QLR_EXPOSE_COUNTER(name, type, help) \
  family(out, #name, #type, help);           \
  sample(out, #name, metrics.name.load());
  QLR_METRICS_COUNTERS(QLR_EXPOSE_COUNTER)
#undef QLR_EXPOSE_COUNTER
  family(out, "upstream_answers_refused_total", "counter",
         "Upstream answers refused before any byte of them was used, by reason.");
// Expands to samples alone, because the family header above covers all the reasons. The help
// argument of each row is not written out.
#define QLR_EXPOSE_REFUSAL(reason, help)                                    \
  labelled_sample(out, "upstream_answers_refused_total", "reason", #reason, \
                  metrics.refused.reason.load());
  QLR_METRICS_REFUSALS(QLR_EXPOSE_REFUSAL)
#undef QLR_EXPOSE_REFUSAL
  family(out, "upstream_deadlines_expired_total", "counter",
         "Upstream waits that lasted past their deadline, by wait.");
#define QLR_EXPOSE_DEADLINE(wait, help)                                   \
  labelled_sample(out, "upstream_deadlines_expired_total", "wait", #wait, \
                  metrics.deadlines.wait.load());
  QLR_METRICS_DEADLINES(QLR_EXPOSE_DEADLINE)
#undef QLR_EXPOSE_DEADLINE
#define QLR_EXPOSE_UPSTREAM(field, name, help) \
  family(out, #name, "counter", help);         \
  sample(out, #name, metrics.upstream.field.load());
  QLR_METRICS_UPSTREAM(QLR_EXPOSE_UPSTREAM)
#undef QLR_EXPOSE_UPSTREAM
#define QLR_EXPOSE_HISTOGRAM(name, help) \
  family(out, #name, "histogram", help); \
  histogram(out, #name, "", metrics.name);
  QLR_METRICS_HISTOGRAMS(QLR_EXPOSE_HISTOGRAM)
#undef QLR_EXPOSE_HISTOGRAM
  family(out, "read_seconds", "histogram",
         "Time from a proxied read's arrival to its answer's head, by how it was served.");
// Builds the label prefix with the trailing comma that histogram() expects; for the row l2 it is
// `served="l2",`.
#define QLR_EXPOSE_SERVED(served, help) \
  histogram(out, "read_seconds", "served=\"" #served "\",", metrics.read_seconds.served);
  QLR_METRICS_SERVED(QLR_EXPOSE_SERVED)
#undef QLR_EXPOSE_SERVED
  family(out, "range_cache_bytes", "gauge", "Payload bytes held in the memory tier.");
  // The two cache figures are supplied by the caller, as Metrics does not hold them.
  sample(out, "range_cache_bytes", cache_used_bytes);
  family(out, "range_cache_capacity_bytes", "gauge", "Payload bytes the memory tier may hold.");
  sample(out, "range_cache_capacity_bytes", cache_capacity_bytes);
  // The snapshot is a copy made under the map's mutex, so sorting and formatting run after the
  // lock is released and do not hold up request counting.
  labelled_family(out, "requests_by_host_total", "Proxied requests accepted, by upstream host.",
                  "host", metrics.per_host_snapshot());
  // Uses the reading snapshot rather than the take call, so a scrape leaves the per-id counts in
  // place.
  labelled_family(out, "s3_requests_by_metrics_id_total",
                  "S3 requests, by the metrics id of the read that made them (a take resets).",
                  "metrics_id", metrics.s3_requests_snapshot());
  return out;
}

}  // namespace qlr

#include "metrics/telemetry.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

namespace qlr {
namespace {

// Compact output. Host texts come from client-supplied URLs and need not be valid UTF-8; the
// default handler would throw, so such bytes are replaced by U+FFFD instead.
std::string dump_compact(const nlohmann::json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string snapshot_line(const Metrics& metrics) {
  // A json object is an ordered std::map keyed by std::string, whose comparison is by unsigned
  // bytes: both the document's members and "per_host" come out in ascending byte order without
  // any sorting here.
  nlohmann::json per_host = nlohmann::json::object();
  for (auto& [host, count] : metrics.per_host_snapshot()) {
    per_host[std::move(host)] = count;
  }

  nlohmann::json document = nlohmann::json::object();
#define QLR_TELEMETRY_PUT_COUNTER(name, type, help) document[#name] = metrics.name.load();
  QLR_METRICS_COUNTERS(QLR_TELEMETRY_PUT_COUNTER)
#undef QLR_TELEMETRY_PUT_COUNTER
  document["event"] = kSnapshotEvent;
  document["per_host"] = std::move(per_host);
  return dump_compact(document);
}

std::string count_document(std::uint64_t s3_requests_total) {
  return dump_compact(nlohmann::json{{"s3_requests_total", s3_requests_total}});
}

}  // namespace qlr

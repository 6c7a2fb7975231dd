#include "metrics/metrics.hpp"

namespace qlr {
namespace {

// Adds 1 to the entry of `key`. The lookup goes by view, so the key text is copied only when the
// entry is created. REQUIRES: the map's mutex is held.
template <class Map>
void bump(Map& map, std::string_view key) {
  if (auto it = map.find(key); it != map.end()) {
    ++it->second;
  } else {
    map.emplace(std::string(key), 1);
  }
}

}  // namespace

std::shared_ptr<Metrics> Metrics::create() {
  return std::make_shared<Metrics>();
}

InFlightGuard start_request(const std::shared_ptr<Metrics>& metrics, std::string_view host) {
  metrics->requests_total.inc();
  metrics->requests_in_flight.inc();
  {
    const MutexLock lock(metrics->per_host_mutex_);
    bump(metrics->per_host_, host);
  }
  return InFlightGuard(metrics);
}

void Metrics::note_upstream_request_for(std::optional<std::string_view> id) {
  upstream_requests_total.inc();
  // Requests without an id (or with an empty one) are counted only in the total: an empty id
  // could never be asked for through the count endpoints anyway.
  if (!id || id->empty()) return;
  const MutexLock lock(s3_requests_mutex_);
  bump(s3_requests_by_id_, *id);
}

std::uint64_t Metrics::s3_request_count_for(std::string_view id) const {
  const MutexLock lock(s3_requests_mutex_);
  const auto it = s3_requests_by_id_.find(id);
  return it == s3_requests_by_id_.end() ? 0 : it->second;
}

std::uint64_t Metrics::take_s3_request_count_for(std::string_view id) {
  const MutexLock lock(s3_requests_mutex_);
  // erase() by key does not accept a view before C++23; find first, then erase the node.
  const auto it = s3_requests_by_id_.find(id);
  if (it == s3_requests_by_id_.end()) return 0;
  const std::uint64_t count = it->second;
  s3_requests_by_id_.erase(it);
  return count;
}

std::vector<std::pair<std::string, std::uint64_t>> Metrics::per_host_snapshot() const {
  const MutexLock lock(per_host_mutex_);
  return std::vector<std::pair<std::string, std::uint64_t>>(per_host_.begin(), per_host_.end());
}

std::vector<std::pair<std::string, std::uint64_t>> Metrics::s3_requests_snapshot() const {
  const MutexLock lock(s3_requests_mutex_);
  return std::vector<std::pair<std::string, std::uint64_t>>(s3_requests_by_id_.begin(),
                                                            s3_requests_by_id_.end());
}

InFlightGuard& InFlightGuard::operator=(InFlightGuard&& other) noexcept {
  if (this != &other) {
    // The request this guard was keeping counted is over; give its count back before adopting
    // the other one, or it would stay in flight forever.
    release();
    metrics_ = std::move(other.metrics_);
  }
  return *this;
}

InFlightGuard::~InFlightGuard() {
  release();
}

void InFlightGuard::release() noexcept {
  if (!metrics_) return;
  metrics_->requests_in_flight.dec();
  metrics_.reset();
}

}  // namespace qlr

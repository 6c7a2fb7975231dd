// AppState: the proxy application's shared state, handed to every handler.
//
// A small value copied into every handler: copying it takes one more reference on each shared
// object and copies two plain values. Its members are set once before serving starts and never
// replaced; the shared objects synchronise themselves.
#pragma once

#include <cstdint>
#include <memory>

#include "cache/rangecache.hpp"
#include "metrics/metrics.hpp"
#include "server/shared_fetches.hpp"
#include "upstream/client.hpp"

namespace qlr::server {

struct AppState {
  std::shared_ptr<upstream::Client> client;  // the upstream client: a pool per worker
  std::shared_ptr<Metrics> metrics;          // the one set of counters
  std::shared_ptr<RangeCache> range_cache;   // memory tier, and the L2 directory when configured
  // Fetches of cached ranges in flight, shared by concurrent misses of one key; none: not shared.
  std::shared_ptr<SharedFetches> fetches;
  // Chunk size of reads served by the chunked rule; 0 passes such reads through verbatim.
  std::uint64_t upstream_chunk_bytes = 0;
  // Ranged reads the proxy answers itself get the whole range asked for, not one chunk of it.
  bool whole_ranges = false;
};

}  // namespace qlr::server

// AppState: the proxy application's shared state, handed to every handler.
//
// A small value copied into every handler: copying it takes one more reference on each shared
// object and copies two plain values. Its members are set once before serving starts and never
// replaced, but for the trace, which each read's own copy gets; the shared objects synchronise
// themselves, and a trace is used only by the coroutines of its read (on one thread).
#pragma once

#include <cstdint>
#include <memory>

#include "cache/rangecache.hpp"
#include "metrics/metrics.hpp"
#include "server/read_ahead_budget.hpp"
#include "server/shared_fetches.hpp"
#include "upstream/client.hpp"

namespace qlr::server {

class SequentialRuns;

// How one read was served, marked by the steps that serve it.
struct ReadTrace {
  bool fetched = false;  // from an S3 fetch the read made itself
  bool from_l2 = false;  // from an L2 entry file
};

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
  // What read streams may hold ahead of their readers, all together; none: no bound.
  std::shared_ptr<ReadAheadBudget> read_ahead;
  // The sequential runs of chunked reads, read ahead by streams; none: chunked reads fetch alone.
  std::shared_ptr<SequentialRuns> runs;
  // The read this copy serves (set by the proxy handler on its own copy; null elsewhere).
  std::shared_ptr<ReadTrace> trace;

  // Where a cache lookup marks an L2 hit, when a read is traced.
  bool* l2_mark() const { return trace ? &trace->from_l2 : nullptr; }
};

}  // namespace qlr::server

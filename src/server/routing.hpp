// The routing rules of a proxied read.
//
// `route_request` decides how one read is served: answered by the proxy itself with a 206 built
// from cached or freshly fetched bytes (`Respond`), or handed back to the handler to be passed
// through to S3, possibly with a replacement range (`Forward`). The rules, in order:
//   1. pass-through gate: no usable range, or an `x-request-size` header;
//   2. R1 lookup: a read inside the declared head extent, answered from the cached extent;
//   3. R2, the tail rule (`try_tail_cache`): reads ending at the object's last byte;
//   4. R1 fill: the whole extent fetched in one request, cached, then answered (never past its
//   end);
//   5. R3: any other read, fetched in one bounded chunk and not cached.
// Under `--whole-ranges`, `route_whole_range` replaces these rules (see there).
// A rule answers from an entry only when the entry holds the read's first byte; otherwise the read
// goes to S3, which gives the client its own answer (typically 416). Every failure on these paths
// degrades to a pass-through; nothing here is an error of the proxy's own. No lock is taken here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/byte_range.hpp"
#include "server/request_headers.hpp"

namespace qlr::server {

struct Respond {
  http::Response response;  // always a 206 built by synth_206
};
struct Forward {
  std::optional<ByteRange> range;  // replaces the client's range; always has an end
};
using Route = std::variant<Respond, Forward>;

boost::asio::awaitable<Route> route_request(
    const AppState& state, const upstream::UpstreamTarget& url, const http::Headers& headers,
    const std::optional<ByteRange>& range, const std::optional<HeadExtent>& head,
    const std::optional<TailPolicy>& tail, const std::optional<std::string>& metrics_id);

// The routing of `--whole-ranges`: the same rules, but an answer holds the whole range asked for,
// clamped to the object's size (`bytes=a-` runs to the object's last byte). The gate is
// unchanged: reads without a usable range (suffix and multi-range reads included) and
// `x-request-size` reads are passed through verbatim. In order:
//   1. R1 lookup and R2 as in `route_request` (their answers are already whole);
//   2. a read starting inside the head extent gets the extent (cached, or filled and shared as by
//      R1); a read that may reach the object's end gets a complete cached tail (looked up only);
//   3. when nothing of the range is held, the answer is one read stream's, whose first answer's
//      head (one chunk) tells the object's size before the answer's head; otherwise, when the
//      answer does not begin with held bytes or the object's size is not known yet, its first
//      chunk is fetched now;
//   4. an answer held by one entry is a 206 from memory; any other is a 206 whose body
//      (`WholeRangeBody`) streams the held slices and the remaining chunks, one read ahead, and
//      keeps `guard` until it ends.
// Every failure up to the answer's head falls back to passing the client's own range through; a
// failure after it ends the body with an error. A chunk size of 0 keeps fetched parts from being
// chunked: a read that needs any is passed through.
boost::asio::awaitable<Route> route_whole_range(
    const AppState& state, const upstream::UpstreamTarget& url, const http::Headers& headers,
    const std::optional<ByteRange>& range, const std::optional<HeadExtent>& head,
    const std::optional<TailPolicy>& tail, const std::optional<std::string>& metrics_id,
    InFlightGuard& guard);

// The tail rule's outcome: not a tail read under the policy; answered; or applicable but without
// the bytes (the caller passes the read through unchanged).
struct NotApplicable {};
struct Served {
  http::Response response;
};
struct Fallback {};
using TailOutcome = std::variant<NotApplicable, Served, Fallback>;

boost::asio::awaitable<TailOutcome> try_tail_cache(const AppState& state,
                                                   const upstream::UpstreamTarget& url,
                                                   const ByteRange& range, const TailPolicy& policy,
                                                   const std::optional<std::string>& metrics_id);

// Once a head extent longer than the legacy head is stored, the fixed 262144-byte head entry of
// earlier releases for the same object is dropped from memory and from the L2 directory.
void purge_legacy_head_entry(const AppState& state, const HeadExtent& head);

// The chunk size of R3 for a read: `upstream_chunk_bytes`, or, when both a head extent and a tail
// policy are declared and the object extends past the extent's start, about a 48th of the object
// beyond that start, kept within [262144, 2097152].
std::uint64_t r3_chunk_bytes(std::uint64_t upstream_chunk_bytes,
                             const std::optional<HeadExtent>& head,
                             const std::optional<TailPolicy>& tail) noexcept;

// The number of bytes from `a` to `b` inclusive: 1 when b < a, saturating at the u64 maximum.
std::uint64_t span_length(std::uint64_t a, std::uint64_t b) noexcept;

// Cached entries are complete or absent: an entry is used (and stored) under a head-extent key
// only when it starts at the extent's start and holds the whole extent, or ends exactly where the
// object does (by its total) before the extent's end; its total, when known, is not below its
// last byte. Anything else (a short answer stored by an earlier release, a foreign L2 file) is
// treated as a miss and fetched again.
bool extent_complete(const RangeEntry& entry, const HeadExtent& head) noexcept;

// The same for a tail entry of an object of `object_size` bytes: it holds at least one byte, ends
// at the object's last byte, and its total is unknown or `object_size`.
bool tail_complete(const RangeEntry& entry, std::uint64_t object_size) noexcept;

}  // namespace qlr::server

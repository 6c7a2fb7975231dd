// Partial responses built from cached bytes: the 206 answer the proxy sends when a range is served
// from a RangeEntry rather than relayed from S3.
//
// Pure functions without state; safe to call from any thread. The response body shares the
// entry's byte buffer (it keeps the buffer alive) and never copies the bytes.
#pragma once

#include <cstdint>

#include "cache/range_entry.hpp"
#include "http/message.hpp"
#include "server/byte_range.hpp"

namespace qlr::server {

// True when the entry holds object byte `first`: entry.start <= first <= entry.start + len - 1,
// where len is the payload length. An empty entry holds nothing. Computed without overflow, so an
// entry whose bytes would run past offset 2^64 - 1 holds only the offsets that exist.
bool entry_holds(const RangeEntry& entry, std::uint64_t first) noexcept;

// Answers `range` from `entry` with status 206 and, in this order, the headers
//   content-range  "bytes {first}-{last}/{total}"  (total "*" when entry.total is 0)
//   content-length the body length in decimal
//   accept-ranges  "bytes"
//   content-type   entry.content_type, only when the entry has one
// where first = range.start and last = min(range.end, entry's last byte) (range.end absent: the
// entry's last byte). The entry's last byte is entry.start + len - 1, capped at 2^64 - 1.
// The body is a ByteSlice over the entry's buffer holding bytes first..last.
//
// Callers answer only when entry_holds(entry, range.start). Anything else is still memory-safe
// and yields an empty body with content-length 0:
//   - first beyond the entry's last byte: content-range "bytes {first}-{last}" with last < first;
//   - first before entry.start: content-range computed as above (its numbers are not the body's);
//   - an empty entry: last = range.end, or first when the range has no end.
http::Response synth_206(const RangeEntry& entry, const ByteRange& range);

}  // namespace qlr::server

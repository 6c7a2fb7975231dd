// Partial responses the proxy builds rather than relays from S3: the head every such 206 carries,
// and the 206 answer built from a RangeEntry's cached bytes.
//
// Pure functions without state; safe to call from any thread. The response body shares the
// entry's byte buffer (it keeps the buffer alive) and never copies the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cache/range_entry.hpp"
#include "http/message.hpp"
#include "server/byte_range.hpp"

namespace qlr::server {

// True when the entry holds object byte `first`: entry.start <= first <= entry.start + len - 1,
// where len is the payload length. An empty entry holds nothing. Computed without overflow, so an
// entry whose bytes would run past offset 2^64 - 1 holds only the offsets that exist.
bool entry_holds(const RangeEntry& entry, std::uint64_t first) noexcept;

// A 206 with no body yet, for bytes first..last of an object of `total` bytes, with these headers
// in this order (every 206 the proxy builds itself carries them so):
//   content-range  "bytes {first}-{last}/{total}"  (total "*" when it is 0: not known)
//   content-length `length` in decimal
//   accept-ranges  "bytes"
//   content-type   `content_type`, only when there is one
// The caller sets the body, of `length` bytes.
http::Response partial_content(std::uint64_t first, std::uint64_t last, std::uint64_t total,
                               std::uint64_t length,
                               const std::optional<std::string>& content_type);

// Answers `range` from `entry`: the head of partial_content with total entry.total, the body's
// length and the entry's content type, where first = range.start and
// last = min(range.end, entry's last byte) (range.end absent: the entry's last byte). The entry's
// last byte is entry.start + len - 1, capped at 2^64 - 1. The body is a ByteSlice over the
// entry's buffer holding bytes first..last.
//
// Callers answer only when entry_holds(entry, range.start). Anything else is still memory-safe
// and yields an empty body with content-length 0:
//   - first beyond the entry's last byte: content-range "bytes {first}-{last}" with last < first;
//   - first before entry.start: content-range computed as above (its numbers are not the body's);
//   - an empty entry: last = range.end, or first when the range has no end.
http::Response synth_206(const RangeEntry& entry, const ByteRange& range);

}  // namespace qlr::server

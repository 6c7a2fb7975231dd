// The proxy's request-header vocabulary and the pure parsers that turn header values into typed
// values: the head extent (`x-l2-cache-range`), the tail policy (`x-l2-cache-tail`), the total
// length in an upstream `content-range`, and the first-occurrence lookup of a visible-ASCII
// header. `ByteRange::parse` (the `range` header) lives in server/byte_range.*; the trimming and
// the decimal numbers these parsers share live in text/.
//
// None of the parsers fails loudly: a value that does not match its grammar gives no value, and the
// caller behaves as if the header had not been sent. The cache-key texts built here name entries
// in the range cache and, hashed, the files of the shared L2 directory, so they must stay byte for
// byte identical across releases and processes. Everything here is a pure function: no state, safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "server/byte_range.hpp"

namespace qlr::server {

// The proxy's own request headers (lower case, as compared case-insensitively).
inline constexpr std::string_view kUpstreamUrlHeader = "x-upstream-url";
inline constexpr std::string_view kRangeHeader = "range";
inline constexpr std::string_view kCacheRangeHeader = "x-l2-cache-range";
inline constexpr std::string_view kCacheTailHeader = "x-l2-cache-tail";
inline constexpr std::string_view kMetricsIdHeader = "x-clipreader-metrics-id";
inline constexpr std::string_view kRequestSizeHeader = "x-request-size";

// Length of the fixed head extent of earlier releases, named by the legacy head key.
inline constexpr std::uint64_t kLegacyHeadBytes = 262144;

// The head extent a client declares in `x-l2-cache-range`. Invariant: start < end.
struct HeadExtent {
  std::string key;          // the trimmed header value, exactly as written: the cache key
  std::uint64_t start = 0;  // first byte of the extent
  std::uint64_t end = 0;    // last byte of the extent, inclusive

  bool operator==(const HeadExtent&) const = default;
};

// The tail-cache policy a client declares in `x-l2-cache-tail`.
struct TailPolicy {
  std::string key;                // "{prefix}@tail:{object_size}", size in plain decimal
  std::uint64_t object_size = 0;  // total length of the object, as declared
  std::uint64_t max_tail = 0;     // largest tail the tail rule will fetch and cache

  bool operator==(const TailPolicy&) const = default;
};

// Parses "{prefix}@{start}-{end}" after trimming `text`: no comma anywhere, split at the last '@',
// then at the first '-' after it; both numbers (each trimmed) must read as decimals with
// start < end. The key is the trimmed text itself, so "obj@0 - 9" and "obj@0-9" are different keys.
std::optional<HeadExtent> parse_cache_key(std::string_view text);

// Parses "{prefix}@{object_size};{param};..." after trimming `text`: split at the last '@', the
// size (trimmed) before the first ';' must read as a decimal, and the first trimmed param longer
// than four bytes that begins with "max=" and whose rest reads as a decimal (untrimmed) gives
// max_tail. Other params and unreadable "max=" params are skipped; no max_tail gives none.
std::optional<TailPolicy> parse_tail_policy(std::string_view text);

// The total length of an upstream `content-range` value: the trimmed text after the last '/' (the
// whole text when there is none) read as a decimal. "*" (unknown length) gives none.
std::optional<std::uint64_t> parse_content_range_total(std::string_view text);

// The key under which earlier releases cached the fixed-size head of the same object:
// "{prefix}@{start}-{start + 262143}" in plain decimal, where prefix is `extent.key` before its
// last '@'. None when the key has no '@' or when start + 262143 does not fit in 64 bits.
std::optional<std::string> legacy_head_key(const HeadExtent& extent);

// The value of the first header named `name` (ASCII case-insensitive) when that value is visible
// ASCII, else nullptr. A first occurrence that is not visible ASCII makes the header count as
// absent; later occurrences are never consulted. The pointer refers into `headers`.
const std::string* first_visible_header(const http::Headers& headers, std::string_view name);

}  // namespace qlr::server

#include "server/synth_206.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace qlr::server {
namespace {

constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint64_t>::max();

// Offset of the entry's last byte. REQUIRES: len >= 1. start + len - 1 can exceed 2^64 - 1 only for
// a malformed entry; capping keeps every later index (last - start <= len - 1) inside the buffer.
std::uint64_t entry_last(std::uint64_t start, std::uint64_t len) noexcept {
  return len - 1 > kMaxOffset - start ? kMaxOffset : start + (len - 1);
}

}  // namespace

bool entry_holds(const RangeEntry& entry, std::uint64_t first) noexcept {
  // first - start < len avoids forming start + len - 1, which may not fit.
  return first >= entry.start && first - entry.start < entry.size();
}

http::Response partial_content(std::uint64_t first, std::uint64_t last, std::uint64_t total,
                               std::uint64_t length,
                               const std::optional<std::string>& content_type) {
  http::Response response;
  response.status = 206;
  std::string content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/";
  content_range += total != 0 ? std::to_string(total) : std::string("*");
  response.headers.push_back({"content-range", std::move(content_range)});
  response.headers.push_back({"content-length", std::to_string(length)});
  response.headers.push_back({"accept-ranges", "bytes"});
  if (content_type) response.headers.push_back({"content-type", *content_type});
  return response;
}

http::Response synth_206(const RangeEntry& entry, const ByteRange& range) {
  const std::uint64_t len = entry.size();
  const std::uint64_t first = range.start;
  std::uint64_t last = 0;
  if (len == 0) {
    // Nothing to clip against; echo the request so the header still reads sensibly.
    last = range.end.value_or(first);
  } else {
    const std::uint64_t held_last = entry_last(entry.start, len);
    last = std::min(range.end.value_or(held_last), held_last);
  }

  http::ByteSlice body;
  // first <= last together with entry_holds(first) and last <= held_last puts the whole slice
  // inside the buffer; an out-of-entry first gets an empty body rather than a read before it.
  if (first <= last && entry_holds(entry, first)) {
    const std::uint64_t offset = first - entry.start;
    body = http::ByteSlice::share(entry.bytes, static_cast<std::size_t>(offset),
                                  static_cast<std::size_t>(last - first + 1));
  }

  http::Response response =
      partial_content(first, last, entry.total, body.size, entry.content_type);
  response.body = std::move(body);
  return response;
}

}  // namespace qlr::server

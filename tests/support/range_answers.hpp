// What tests of the proxy's range answers expect: the upstream ranges its read streams ask for,
// and a 206 over the pattern object.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"

namespace qlr::test {

using Ranges = std::vector<std::string>;

// "{prefix}{first}-{last}", e.g. span("bytes=", 0, 99) or span("bytes ", 0, 99).
inline std::string span(const char* prefix, std::uint64_t first, std::uint64_t last) {
  return prefix + std::to_string(first) + "-" + std::to_string(last);
}

// The requests of a stream over first..last whose first request asks for `chunk` bytes: each
// next one for twice as much as the one before, the last one stopping at `last`.
inline Ranges stream_ranges(std::uint64_t first, std::uint64_t last, std::uint64_t chunk) {
  Ranges out;
  std::uint64_t size = chunk;
  for (std::uint64_t a = first; a <= last; a += size, size *= 2) {
    out.push_back(span("bytes=", a, std::min(last, a + size - 1)));
  }
  return out;
}

inline Ranges sorted(Ranges r) {
  std::sort(r.begin(), r.end());
  return r;
}

// The `range` of every request `s3` has seen, sorted (a stream's requests may arrive in any
// order, each on a connection of its own); then forgets them.
inline Ranges take_upstream_ranges(FakeS3& s3) {
  Ranges ranges;
  for (const RecordedRequest& r : s3.requests()) ranges.push_back(r.header("range"));
  s3.clear_requests();
  return sorted(std::move(ranges));
}

// A complete 206 for first..last of the pattern object of `size` bytes, as the proxy builds it.
inline void expect_pattern_206(const HttpReply& r, std::uint64_t first, std::uint64_t last,
                               std::uint64_t size) {
  SCOPED_TRACE(span("answer ", first, last));
  ASSERT_EQ(r.error, CURLE_OK);
  ASSERT_EQ(r.status, 206) << r.body.substr(0, 200);
  EXPECT_EQ(r.header("content-range"), span("bytes ", first, last) + "/" + std::to_string(size));
  EXPECT_EQ(r.header("content-length"), std::to_string(last - first + 1));
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  ASSERT_EQ(r.body.size(), last - first + 1);
  EXPECT_TRUE(matches_pattern(first, r.body)) << "wrong bytes";
}

}  // namespace qlr::test

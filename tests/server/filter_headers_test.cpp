/*
 * Feeds one header list through filter_headers twice, once per direction, and compares each result
 * with its own expected list. A table holds the input beside the two outputs, so a rule that
 * applies to requests alone shows as a difference between the two columns. The comparison covers
 * order, letter case and repeated entries as well as which headers remain. The operators that the
 * assertions need are defined first, in the namespace of Header.
 */
#include "server/filter_headers.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace qlr::http {

// Compares name and value byte for byte, so an output that changed the case of a kept name would
// fail. It sits in qlr::http because argument-dependent lookup must find it from inside
// GoogleTest.
bool operator==(const Header& a, const Header& b) {
  return a.name == b.name && a.value == b.value;
}
// GoogleTest finds this by the same lookup and prints a failing list as readable "name: value"
// entries.
void PrintTo(const Header& h, std::ostream* os) {
  *os << h.name << ": " << h.value;
}

}  // namespace qlr::http

namespace qlr {
namespace {

using http::Headers;

// Connection headers are dropped themselves and also name others to drop. The value " X-A ,\tx-b,,
// " is split at commas, trimmed and compared without case, so it removes x-a and X-B, skips the
// empty pieces and leaves x-c. A Connection value with a control or non-ASCII byte is still
// dropped but names nothing, so x-a and x-b survive there.
TEST(FilterHeaders, Directions) {
  // clang-format off
  const struct {
    const char* name;
    Headers in;
    Headers request_out;   // filter_headers(in, ToUpstream)
    Headers response_out;  // filter_headers(in, ToClient)
  } cases[] = {
      {"nothing to remove",
       {{"accept", "*/*"}, {"range", "bytes=0-1"}},
       {{"accept", "*/*"}, {"range", "bytes=0-1"}},
       {{"accept", "*/*"}, {"range", "bytes=0-1"}}},
      {"hop-by-hop and host in both directions",
       {{"connection", "close"}, {"keep-alive", "timeout=5"}, {"proxy-authenticate", "Basic"},
        {"proxy-authorization", "Basic x"}, {"te", "trailers"}, {"trailer", "x-sum"},
        {"transfer-encoding", "chunked"}, {"upgrade", "h2c"}, {"host", "127.0.0.1:9"},
        {"etag", "\"1\""}},
       {{"etag", "\"1\""}},
       {{"etag", "\"1\""}}},
      {"names compared without case",
       {{"Connection", "Close"}, {"HOST", "h"}, {"Transfer-Encoding", "chunked"},
        {"X-Upstream-Url", "https://h/o"}, {"Content-Length", "0"}, {"X-Amz-Id", "1"}},
       {{"X-Amz-Id", "1"}},
       {{"X-Upstream-Url", "https://h/o"}, {"Content-Length", "0"}, {"X-Amz-Id", "1"}}},
      {"control headers and content-length only from requests",
       {{"x-upstream-url", "https://h/o"}, {"x-request-size", "1"}, {"x-l2-cache-tail", "o@1;max=1"},
        {"x-l2-cache-range", "o@0-9"}, {"x-clipreader-metrics-id", "m"}, {"content-length", "5"},
        {"accept", "*/*"}},
       {{"accept", "*/*"}},
       {{"x-upstream-url", "https://h/o"}, {"x-request-size", "1"}, {"x-l2-cache-tail", "o@1;max=1"},
        {"x-l2-cache-range", "o@0-9"}, {"x-clipreader-metrics-id", "m"}, {"content-length", "5"},
        {"accept", "*/*"}}},
      {"connection tokens name further headers",
       {{"x-a", "1"}, {"Connection", " X-A ,\tx-b,, "}, {"X-B", "2"}, {"x-c", "3"}},
       {{"x-c", "3"}},
       {{"x-c", "3"}}},
      {"tokens from every connection header",
       {{"connection", "x-a"}, {"connection", "x-b"}, {"x-a", "1"}, {"x-b", "2"}, {"x-c", "3"}},
       {{"x-c", "3"}},
       {{"x-c", "3"}}},
      {"a token may name a header the request keeps otherwise",
       {{"connection", "accept, content-type"}, {"accept", "*/*"}, {"content-type", "a/b"},
        {"range", "bytes=0-1"}},
       {{"range", "bytes=0-1"}},
       {{"range", "bytes=0-1"}}},
      {"invisible connection value names nothing",
       {{"connection", "x-a\xC2\xA0"}, {"x-a", "1"}, {"connection", "x-b\x01"}, {"x-b", "2"}},
       {{"x-a", "1"}, {"x-b", "2"}},
       {{"x-a", "1"}, {"x-b", "2"}}},
      {"a token matches the whole name only",
       {{"connection", "x-a"}, {"x-ab", "1"}, {"x", "2"}},
       {{"x-ab", "1"}, {"x", "2"}},
       {{"x-ab", "1"}, {"x", "2"}}},
      {"order and repeated values kept",
       {{"x-m", "1"}, {"accept", "a"}, {"host", "h"}, {"x-m", "2"}, {"accept", "b"}, {"x-m", "1"}},
       {{"x-m", "1"}, {"accept", "a"}, {"x-m", "2"}, {"accept", "b"}, {"x-m", "1"}},
       {{"x-m", "1"}, {"accept", "a"}, {"x-m", "2"}, {"accept", "b"}, {"x-m", "1"}}},
      {"similar names are kept",
       {{"hosts", "1"}, {"tex", "2"}, {"x-upstream-url2", "3"}, {"content-length-x", "4"}},
       {{"hosts", "1"}, {"tex", "2"}, {"x-upstream-url2", "3"}, {"content-length-x", "4"}},
       {{"hosts", "1"}, {"tex", "2"}, {"x-upstream-url2", "3"}, {"content-length-x", "4"}}},
      {"empty", {}, {}, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both calls read the same const input, so neither direction can depend on what the other
    // removed.
    EXPECT_EQ(filter_headers(c.in, server::HeaderDirection::ToUpstream), c.request_out);
    EXPECT_EQ(filter_headers(c.in, server::HeaderDirection::ToClient), c.response_out);
  }
}

}  // namespace
}  // namespace qlr

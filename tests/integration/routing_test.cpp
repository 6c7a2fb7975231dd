// The routing rules through the real binary against the fake S3: the head extent fetched whole and
// served from memory (R1) with the purge of the legacy head entry, the tail cached and grown
// backwards (R2), the chunked uncached read (R3) and its chunk size, the pass-through gate, the
// pass-through of failed fetches, entries that hold fewer bytes than declared, and the headers of
// the 206 answers the proxy builds itself. Every case checks the exact upstream requests: how many
// and the `range` each carried.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/proxy_fixture.hpp"
#include "support/proxy_process.hpp"

namespace qlr::test {
namespace {

using nlohmann::json;
using Ranges = std::vector<std::string>;

// The marker for an upstream request that carried no `range` header.
constexpr const char* kNoRange = "(none)";

std::string header_line(std::string_view name, std::string_view value) {
  std::string line(name);
  line += ": ";
  line += value;
  return line;
}

// "bytes=a-b" (the request form) when `prefix` is "bytes=", "bytes a-b/t" (the answer form) with
// prefix "bytes " and a total.
std::string byte_span(const char* prefix, std::uint64_t first, std::uint64_t last,
                      std::optional<std::uint64_t> total = std::nullopt) {
  std::string text(prefix);
  text += std::to_string(first);
  text += '-';
  text += std::to_string(last);
  if (total) {
    text += '/';
    text += std::to_string(*total);
  }
  return text;
}

std::string pattern_bytes(std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = pattern_byte(i);
  return bytes;
}

class RoutingTest : public ProxyFixture {
 protected:
  // One GET of the object at `path` through the proxy, on a fresh connection.
  HttpReply read(const std::string& path, std::vector<std::string> headers) {
    headers.push_back(upstream(path));
    CurlClient client(protocol_);
    return client.get(proxy_->url("/"), std::move(headers));
  }

  // The `range` of every upstream request so far, in order; then forgets them.
  Ranges take_upstream_ranges() {
    Ranges ranges;
    for (const RecordedRequest& r : s3_.requests()) {
      EXPECT_EQ(r.method, "GET");
      ranges.push_back(r.has_header("range") ? r.header("range") : kNoRange);
    }
    s3_.clear_requests();
    return ranges;
  }

  Protocol protocol_ = Protocol::Http1;
};

// A 206 whose content-range reads "bytes {first}-{last}/{total}" and whose body is that slice of
// the pattern object, with a matching content-length.
void expect_pattern_slice(const HttpReply& r, std::uint64_t first, std::uint64_t last,
                          std::uint64_t total) {
  EXPECT_EQ(r.error, CURLE_OK);
  EXPECT_EQ(r.status, 206) << r.body.substr(0, 200);
  EXPECT_EQ(r.header("content-range"), byte_span("bytes ", first, last, total));
  EXPECT_EQ(r.header("content-length"), std::to_string(last - first + 1));
  EXPECT_EQ(r.body.size(), last - first + 1);
  EXPECT_TRUE(matches_pattern(first, r.body)) << "wrong bytes for " << first << "-" << last;
}

// A 206 built by the proxy from an entry, not relayed from S3 (which always sends an etag).
void expect_built_by_proxy(const HttpReply& r) {
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_FALSE(r.has_header("etag"));
}

// ---- R1: the head extent ----

class RoutingHeadExtent : public RoutingTest, public ::testing::WithParamInterface<Protocol> {
 protected:
  void SetUp() override {
    protocol_ = GetParam();
    RoutingTest::SetUp();
  }
};
INSTANTIATE_TEST_SUITE_P(Routing, RoutingHeadExtent, both_protocols(), protocol_name);

TEST_P(RoutingHeadExtent, FetchedWholeOnceThenServedFromMemoryUpToItsEnd) {
  constexpr std::uint64_t kSize = 3u << 20;
  s3_.put_generated_object("/b/obj", kSize);
  const std::string extent = header_line("x-l2-cache-range", "obj@0-1048575");

  // The miss fetches the whole extent in one request and answers the asked slice.
  HttpReply miss = read("/b/obj", {extent, "range: bytes=0-99"});
  expect_pattern_slice(miss, 0, 99, kSize);
  expect_built_by_proxy(miss);
  EXPECT_EQ(miss.header("content-type"), "application/octet-stream");
  EXPECT_EQ(take_upstream_ranges(), Ranges{"bytes=0-1048575"});
  EXPECT_EQ(stats()["cache_hits_total"], 0);

  // Every later read starting inside the extent comes from memory, and stops at its end.
  const struct {
    const char* range;
    std::uint64_t first;
    std::uint64_t last;
  } hits[] = {
      {"range: bytes=0-99", 0, 99},
      {"range: bytes=1000000-1100000", 1000000, 1048575},
      {"range: bytes=1048000-", 1048000, 1048575},
      {"range: bytes=1048575-1048575", 1048575, 1048575},
  };
  int expected_hits = 0;
  for (const auto& h : hits) {
    HttpReply r = read("/b/obj", {extent, h.range});
    expect_pattern_slice(r, h.first, h.last, kSize);
    expect_built_by_proxy(r);
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(take_upstream_ranges(), Ranges{}) << h.range;
    EXPECT_EQ(stats()["cache_hits_total"], ++expected_hits) << h.range;
  }
  EXPECT_EQ(stats()["upstream_requests_total"], 1);
}

// ---- R3: reads R1 does not take ----

TEST_F(RoutingTest, ReadsOutsideTheExtentAreChunkedAndNeverCached) {
  constexpr std::uint64_t kSize = 3u << 20;
  s3_.put_generated_object("/b/obj", kSize);
  // Keys are the extent texts themselves, so each case names its own.
  const struct {
    const char* extent;
    const char* range;
    std::uint64_t first;  // the chunk asked for and answered
    std::uint64_t last;
    const char* inside;      // a read inside the extent afterwards...
    const char* extent_get;  // ...still has to fill the extent
  } cases[] = {
      // Open-ended past the extent: one default chunk of 1048576 bytes.
      {"a@0-1048575", "range: bytes=2000000-", 2000000, 3048575, "range: bytes=0-0",
       "bytes=0-1048575"},
      // Closed, just past the extent.
      {"b@0-1048575", "range: bytes=1048576-1048675", 1048576, 1048675, "range: bytes=0-0",
       "bytes=0-1048575"},
      // Starting before the extent's start, ending inside it.
      {"c@100-200", "range: bytes=50-150", 50, 150, "range: bytes=100-100", "bytes=100-200"},
      // Starting one byte before the extent, open-ended.
      {"d@1000-5000", "range: bytes=999-", 999, 1049574, "range: bytes=1000-1000",
       "bytes=1000-5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extent);
    const std::string extent = header_line("x-l2-cache-range", c.extent);
    const std::string chunk = byte_span("bytes=", c.first, c.last);
    for (int i = 0; i < 2; ++i) {
      HttpReply r = read("/b/obj", {extent, c.range});
      expect_pattern_slice(r, c.first, c.last, kSize);
      expect_built_by_proxy(r);
    }
    EXPECT_EQ(take_upstream_ranges(), (Ranges{chunk, chunk}));
    read("/b/obj", {extent, c.inside});
    EXPECT_EQ(take_upstream_ranges(), Ranges{c.extent_get});
  }
  EXPECT_EQ(stats()["upstream_requests_total"], 3 * 4);
}

// ---- Purge of the legacy head entry ----

TEST_F(RoutingTest, StoringALongerExtentDropsTheLegacyHeadEntry) {
  s3_.put_generated_object("/b/obj", 2u << 20);
  const struct {
    const char* legacy;      // exactly 262144 bytes: the head entry of earlier releases
    const char* longer;      // same object and start, longer
    const char* unrelated;   // another object's longer extent
    const char* legacy_get;  // the upstream range of each fill
    const char* longer_get;
    const char* unrelated_get;
    const char* range;  // the read, inside all three
    std::uint64_t first;
  } cases[] = {
      {"p@0-262143", "p@0-262144", "q@0-1048575", "bytes=0-262143", "bytes=0-262144",
       "bytes=0-1048575", "range: bytes=0-9", 0},
      {"r@1000-263143", "r@1000-1049575", "s@1000-1049575", "bytes=1000-263143",
       "bytes=1000-1049575", "bytes=1000-1049575", "range: bytes=1000-1009", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legacy);
    const std::string legacy = header_line("x-l2-cache-range", c.legacy);
    const std::string longer = header_line("x-l2-cache-range", c.longer);
    const std::string unrelated = header_line("x-l2-cache-range", c.unrelated);
    const std::uint64_t last = c.first + 9;

    // Control: an extent of exactly the legacy length is stored and kept, also when another
    // object stores a longer extent.
    expect_pattern_slice(read("/b/obj", {legacy, c.range}), c.first, last, 2u << 20);
    expect_pattern_slice(read("/b/obj", {legacy, c.range}), c.first, last, 2u << 20);
    expect_pattern_slice(read("/b/obj", {unrelated, c.range}), c.first, last, 2u << 20);
    expect_pattern_slice(read("/b/obj", {legacy, c.range}), c.first, last, 2u << 20);
    // The longer extent of the same object drops it: the legacy read goes upstream again.
    expect_pattern_slice(read("/b/obj", {longer, c.range}), c.first, last, 2u << 20);
    expect_pattern_slice(read("/b/obj", {legacy, c.range}), c.first, last, 2u << 20);
    // The longer extent itself stays.
    expect_pattern_slice(read("/b/obj", {longer, c.range}), c.first, last, 2u << 20);

    EXPECT_EQ(take_upstream_ranges(),
              (Ranges{c.legacy_get, c.unrelated_get, c.longer_get, c.legacy_get}));
  }
}

// ---- Failed fetches ----

TEST_F(RoutingTest, FailedFetchesPassTheReadThrough) {
  s3_.put_generated_object("/b/denied", 3u << 20);
  s3_.put_generated_object("/b/gone", 1000);
  const struct {
    const char* path;
    unsigned status;
    const char* code;
    const char* policy;
    const char* range;
    const char* fetched;   // the rule's own fetch
    const char* replayed;  // the pass-through that follows it
  } cases[] = {
      // R1 fill: the read goes through with its range clipped to the extent.
      {"/b/denied", 403, "AccessDenied", "x-l2-cache-range: den@0-1048575", "range: bytes=10-20",
       "bytes=0-1048575", "bytes=10-20"},
      {"/b/denied", 403, "AccessDenied", "x-l2-cache-range: den@0-1048575",
       "range: bytes=1000000-2000000", "bytes=0-1048575", "bytes=1000000-1048575"},
      {"/b/denied", 403, "AccessDenied", "x-l2-cache-range: den@0-1048575", "range: bytes=1048000-",
       "bytes=0-1048575", "bytes=1048000-1048575"},
      // R2: the read goes through as the client wrote it.
      {"/b/gone", 404, "NoSuchKey", "x-l2-cache-tail: gone@1000;max=300", "range: bytes=800-999",
       "bytes=800-999", "bytes=800-999"},
      // R3: likewise.
      {"/b/gone", 404, "NoSuchKey", nullptr, "range: bytes=10-", "bytes=10-1048585", "bytes=10-"},
  };
  Fault denied;
  denied.status = 403;
  s3_.set_fault("/b/denied", denied);
  Fault gone;
  gone.status = 404;
  s3_.set_fault("/b/gone", gone);
  std::uint64_t upstream = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::vector<std::string> headers{c.range};
    if (c.policy) headers.emplace_back(c.policy);
    HttpReply r = read(c.path, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.code), std::string::npos) << r.body;
    EXPECT_FALSE(r.has_header("content-range"));
    EXPECT_EQ(take_upstream_ranges(), (Ranges{c.fetched, c.replayed}));
    EXPECT_EQ(stats()["upstream_requests_total"], upstream += 2);
  }

  // Nothing was stored: once S3 answers, the rules fetch afresh.
  s3_.clear_fault("/b/denied");
  s3_.clear_fault("/b/gone");
  expect_pattern_slice(read("/b/denied", {"x-l2-cache-range: den@0-1048575", "range: bytes=10-20"}),
                       10, 20, 3u << 20);
  expect_pattern_slice(
      read("/b/gone", {"x-l2-cache-tail: gone@1000;max=300", "range: bytes=800-999"}), 800, 999,
      1000);
  EXPECT_EQ(take_upstream_ranges(), (Ranges{"bytes=0-1048575", "bytes=800-999"}));
}

// ---- R3 chunk size ----

TEST_F(RoutingTest, ChunkFollowsTheDeclaredObjectSize) {
  constexpr std::uint64_t kSize = 8u << 20;
  s3_.put_generated_object("/b/big", kSize);
  const struct {
    const char* extent;
    const char* tail;  // declares the object's size; none of these reads is a tail read
    const char* range;
    std::uint64_t first;  // the chunk asked for and answered
    std::uint64_t last;
  } cases[] = {
      {"ch@0-1048575", "ch@100663296;max=1000", "range: bytes=2000000-", 2000000, 4097151},
      {"ch@0-1048575", "ch@4194304;max=1000", "range: bytes=2000000-", 2000000, 2262143},
      {"ch@0-1048575", "ch@50331648;max=1000", "range: bytes=2000000-", 2000000, 3048575},
      // A closed read longer than the chunk gets one chunk; a shorter one exactly itself.
      {"ch@0-1048575", "ch@4194304;max=1000", "range: bytes=2000000-2999999", 2000000, 2262143},
      {"ch@0-1048575", "ch@100663296;max=1000", "range: bytes=2000000-2000099", 2000000, 2000099},
      // The declared size does not reach past the extent's start: the configured chunk.
      {"ch@3000000-4000000", "ch@2000000;max=1000", "range: bytes=5000000-", 5000000, 6048575},
      // Only a tail policy: the configured chunk.
      {nullptr, "ch@100663296;max=1000", "range: bytes=2000000-", 2000000, 3048575},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    SCOPED_TRACE(c.range);
    std::vector<std::string> headers{c.range, header_line("x-l2-cache-tail", c.tail)};
    if (c.extent) headers.push_back(header_line("x-l2-cache-range", c.extent));
    HttpReply r = read("/b/big", headers);
    expect_pattern_slice(r, c.first, c.last, kSize);
    expect_built_by_proxy(r);
    EXPECT_EQ(take_upstream_ranges(), Ranges{byte_span("bytes=", c.first, c.last)});
  }
}

TEST_F(RoutingTest, ChunkSettingBoundsOrDisablesChunkedReads) {
  constexpr std::uint64_t kSize = 65536;
  s3_.put_generated_object("/b/obj", kSize);

  ASSERT_NO_FATAL_FAILURE(start({"--upstream-chunk-bytes", "4096"}));
  HttpReply open = read("/b/obj", {"range: bytes=100-"});
  expect_pattern_slice(open, 100, 4195, kSize);
  expect_built_by_proxy(open);
  expect_pattern_slice(read("/b/obj", {"range: bytes=100-199"}), 100, 199, kSize);
  EXPECT_EQ(take_upstream_ranges(), (Ranges{"bytes=100-4195", "bytes=100-199"}));

  // 0: the read reaches S3 exactly as the client wrote it, and S3's own answer comes back.
  ASSERT_NO_FATAL_FAILURE(start({"--upstream-chunk-bytes", "0"}));
  const struct {
    const char* range;
    const char* sent;
    std::uint64_t first;
    std::uint64_t last;
  } cases[] = {
      {"range: bytes=100-", "bytes=100-", 100, kSize - 1},
      {"range: bytes=100-199", "bytes=100-199", 100, 199},
      {"range: bytes=60000-70000", "bytes=60000-70000", 60000, kSize - 1},
  };
  for (const auto& c : cases) {
    HttpReply r = read("/b/obj", {c.range});
    expect_pattern_slice(r, c.first, c.last, kSize);
    EXPECT_TRUE(r.has_header("etag")) << c.range << ": relayed from S3";
    EXPECT_EQ(take_upstream_ranges(), Ranges{c.sent});
  }
  // The head extent is still fetched whole and cached.
  const std::string extent = header_line("x-l2-cache-range", "z@0-1023");
  for (int i = 0; i < 2; ++i) {
    HttpReply r = read("/b/obj", {extent, "range: bytes=0-9"});
    expect_pattern_slice(r, 0, 9, kSize);
    expect_built_by_proxy(r);
  }
  EXPECT_EQ(take_upstream_ranges(), Ranges{"bytes=0-1023"});
}

// ---- The pass-through gate ----

TEST_F(RoutingTest, GatePassesReadsThroughUntouched) {
  constexpr std::uint64_t kSize = 4096;
  s3_.put_generated_object("/b/gate", kSize);
  const std::string extent = header_line("x-l2-cache-range", "gate@0-1023");
  const std::string tail = header_line("x-l2-cache-tail", "gate@4096;max=4096");
  const struct {
    std::vector<std::string> headers;
    const char* sent;  // the range S3 receives
    long status;
    std::uint64_t first;  // of S3's answer
    std::uint64_t last;
  } cases[] = {
      {{}, kNoRange, 200, 0, kSize - 1},
      {{"range: bytes=-500"}, "bytes=-500", 206, 3596, 4095},
      {{"range: bytes=0-1,5-6"}, "bytes=0-1,5-6", 200, 0, kSize - 1},
      {{"range: bytes=5-3"}, "bytes=5-3", 200, 0, kSize - 1},
      {{"range: items=0-9"}, "items=0-9", 200, 0, kSize - 1},
      {{"range: bytes=0-99", "x-request-size: 100"}, "bytes=0-99", 206, 0, 99},
      {{"range: bytes=3596-4095", "x-request-size: 0"}, "bytes=3596-4095", 206, 3596, 4095},
      {{"range: bytes=2000-", "X-Request-Size: not a number"}, "bytes=2000-", 206, 2000, 4095},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    std::vector<std::string> headers = c.headers;
    headers.push_back(extent);
    headers.push_back(tail);
    HttpReply r = read("/b/gate", headers);
    if (c.status == 206) {
      expect_pattern_slice(r, c.first, c.last, kSize);
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_FALSE(r.has_header("content-range"));
      EXPECT_EQ(r.body.size(), kSize);
      EXPECT_TRUE(matches_pattern(0, r.body));
    }
    EXPECT_TRUE(r.has_header("etag")) << "relayed from S3";
    EXPECT_EQ(take_upstream_ranges(), Ranges{c.sent});
  }
  // None of them touched the caches.
  expect_pattern_slice(read("/b/gate", {extent, tail, "range: bytes=0-9"}), 0, 9, kSize);
  expect_pattern_slice(read("/b/gate", {extent, tail, "range: bytes=3596-4095"}), 3596, 4095,
                       kSize);
  EXPECT_EQ(take_upstream_ranges(), (Ranges{"bytes=0-1023", "bytes=3596-4095"}));
  EXPECT_EQ(stats()["cache_hits_total"], 0);
}

// ---- R2: the tail ----

TEST_F(RoutingTest, TailIsCachedAndGrowsBackwards) {
  s3_.put_generated_object("/b/obj", 1000);
  const std::string policy = header_line("x-l2-cache-tail", "obj@1000;max=300");
  const struct {
    const char* range;
    const char* fetched;  // nullptr: served from memory
    std::uint64_t first;
  } steps[] = {
      {"range: bytes=800-999", "bytes=800-999", 800}, {"range: bytes=900-999", nullptr, 900},
      {"range: bytes=700-999", "bytes=700-799", 700},  // only the missing prefix
      {"range: bytes=700-999", nullptr, 700},         {"range: bytes=750-999", nullptr, 750},
      {"range: bytes=999-999", nullptr, 999},
  };
  for (const auto& s : steps) {
    HttpReply r = read("/b/obj", {policy, s.range, "x-clipreader-metrics-id: tail job"});
    expect_pattern_slice(r, s.first, 999, 1000);
    expect_built_by_proxy(r);
    EXPECT_EQ(take_upstream_ranges(), s.fetched ? Ranges{s.fetched} : Ranges{}) << s.range;
  }
  const json st = stats();
  EXPECT_EQ(st["upstream_requests_total"], 2);
  EXPECT_EQ(st["cache_hits_total"], 5);
  CurlClient client;
  EXPECT_EQ(client.get(proxy_->url("/s3-request-count/tail%20job")).body,
            R"({"s3_requests_total":2})");
}

// A prefix that comes back shorter than asked for (here the object shrank in S3) is never joined
// to the cached tail: that would move the cached bytes to wrong offsets. The read goes to S3.
TEST_F(RoutingTest, ShortTailPrefixIsNotJoined) {
  s3_.put_generated_object("/b/obj", 1000);
  const std::string policy = header_line("x-l2-cache-tail", "obj@1000;max=300");
  expect_built_by_proxy(read("/b/obj", {policy, "range: bytes=800-999"}));
  EXPECT_EQ(take_upstream_ranges(), Ranges{"bytes=800-999"});

  s3_.put_generated_object("/b/obj", 750);
  HttpReply r = read("/b/obj", {policy, "range: bytes=700-999"});
  EXPECT_EQ(take_upstream_ranges(), (Ranges{"bytes=700-799", "bytes=700-999"}));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("content-range"), "bytes 700-749/750") << "S3's own answer";
  EXPECT_EQ(r.body.size(), 50u);

  // The cached tail is untouched: a read it holds is still served from memory.
  expect_built_by_proxy(read("/b/obj", {policy, "range: bytes=900-999"}));
  EXPECT_EQ(take_upstream_ranges(), Ranges{});
}

TEST_F(RoutingTest, ReadsTheTailRuleDoesNotTakeAreChunked) {
  s3_.put_generated_object("/b/obj", 1000);
  const struct {
    const char* policy;
    const char* range;
    const char* chunk;  // the R3 request, the same on every read
    std::uint64_t first;
    std::uint64_t last;
  } cases[] = {
      {"nt1@1000;max=300", "range: bytes=600-999", "bytes=600-999", 600, 999},   // longer than max
      {"nt2@1000;max=300", "range: bytes=800-998", "bytes=800-998", 800, 998},   // not to the end
      {"nt3@1000;max=300", "range: bytes=800-", "bytes=800-1049375", 800, 999},  // open-ended
      {"nt4@0;max=300", "range: bytes=800-999", "bytes=800-999", 800, 999},      // size 0
      {"nt5@999;max=300", "range: bytes=800-999", "bytes=800-999", 800, 999},    // other size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    const std::string policy = header_line("x-l2-cache-tail", c.policy);
    for (int i = 0; i < 2; ++i) {
      HttpReply r = read("/b/obj", {policy, c.range});
      expect_pattern_slice(r, c.first, c.last, 1000);
      expect_built_by_proxy(r);
    }
    EXPECT_EQ(take_upstream_ranges(), (Ranges{c.chunk, c.chunk}));
  }
  EXPECT_EQ(stats()["cache_hits_total"], 0);
}

// ---- Entries that hold fewer bytes than declared ----

TEST_F(RoutingTest, EntriesShorterThanDeclaredNeverAnswerPastTheirBytes) {
  s3_.put_generated_object("/b/short", 500000);
  s3_.put_generated_object("/b/tail", 1000);
  const struct {
    const char* path;
    const char* policy;
    const char* range;
    Ranges fetched;
    long status;
    const char* content_range;
    std::uint64_t first;  // of a 206
  } steps[] = {
      // The extent claims 1 MiB; S3 has 500000 bytes, and the entry holds them.
      {"/b/short",
       "x-l2-cache-range: short@0-1048575",
       "range: bytes=0-99",
       {"bytes=0-1048575"},
       206,
       "bytes 0-99/500000",
       0},
      {"/b/short",
       "x-l2-cache-range: short@0-1048575",
       "range: bytes=499990-500100",
       {},
       206,
       "bytes 499990-499999/500000",
       499990},
      // An extent far larger than the object (or than memory): only what S3 sends is held.
      {"/b/short",
       "x-l2-cache-range: vast@0-99999999999",
       "range: bytes=100-199",
       {"bytes=0-99999999999"},
       206,
       "bytes 100-199/500000",
       100},
      // Past what the entry holds: S3's own answer, with the range clipped to the extent.
      {"/b/short",
       "x-l2-cache-range: short@0-1048575",
       "range: bytes=600000-600099",
       {"bytes=600000-600099"},
       416,
       "bytes */500000",
       0},
      {"/b/short",
       "x-l2-cache-range: short@0-1048575",
       "range: bytes=700000-",
       {"bytes=700000-1048575"},
       416,
       "bytes */500000",
       0},
      {"/b/short",
       "x-l2-cache-range: short@0-1048575",
       "range: bytes=500000-500000",
       {"bytes=500000-500000"},
       416,
       "bytes */500000",
       0},
      // The tail policy claims 2000 bytes; S3 has 1000.
      {"/b/tail",
       "x-l2-cache-tail: long@2000;max=1000",
       "range: bytes=1500-1999",
       {"bytes=1500-1999", "bytes=1500-1999"},
       416,
       "bytes */1000",
       0},
      // A tail that does not reach the declared end is answered but never served again.
      {"/b/tail",
       "x-l2-cache-tail: long@2000;max=1000",
       "range: bytes=900-1999",
       {"bytes=900-1999"},
       206,
       "bytes 900-999/1000",
       900},
      {"/b/tail",
       "x-l2-cache-tail: long@2000;max=1000",
       "range: bytes=900-1999",
       {"bytes=900-1999"},
       206,
       "bytes 900-999/1000",
       900},
      {"/b/tail",
       "x-l2-cache-tail: long@2000;max=1000",
       "range: bytes=950-1999",
       {"bytes=950-1999"},
       206,
       "bytes 950-999/1000",
       950},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.range);
    HttpReply r = read(s.path, {s.policy, s.range});
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.header("content-range"), s.content_range);
    if (s.status == 206) {
      EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
      EXPECT_TRUE(matches_pattern(s.first, r.body));
    }
    EXPECT_EQ(take_upstream_ranges(), s.fetched);
  }
}

// ---- Headers of the answers built from entries ----

TEST_F(RoutingTest, BuiltAnswersCarryTheObjectsContentType) {
  const struct {
    const char* content_type;  // nullptr: stored without one
    const char* extent;
    const char* tail;
  } cases[] = {
      {"video/mp4", "typed@0-1023", "typed@4096;max=1000"},
      {nullptr, "untyped@0-1023", "untyped@4096;max=1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extent);
    s3_.put_object("/b/obj", pattern_bytes(4096),
                   c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt);
    const std::string extent = header_line("x-l2-cache-range", c.extent);
    const std::string tail = header_line("x-l2-cache-tail", c.tail);
    const struct {
      std::vector<std::string> headers;
      std::uint64_t first;
      std::uint64_t last;
    } reads[] = {
        {{extent, "range: bytes=0-9"}, 0, 9},            // R1 fill
        {{extent, "range: bytes=10-19"}, 10, 19},        // R1 hit
        {{tail, "range: bytes=3996-4095"}, 3996, 4095},  // R2 fill
        {{tail, "range: bytes=3896-4095"}, 3896, 4095},  // R2 joined
        {{tail, "range: bytes=3900-4095"}, 3900, 4095},  // R2 hit
        {{"range: bytes=2000-2099"}, 2000, 2099},        // R3
    };
    for (const auto& rd : reads) {
      HttpReply r = read("/b/obj", rd.headers);
      expect_pattern_slice(r, rd.first, rd.last, 4096);
      expect_built_by_proxy(r);
      if (c.content_type) {
        EXPECT_EQ(r.header("content-type"), c.content_type);
      } else {
        EXPECT_FALSE(r.has_header("content-type")) << r.header("content-type");
      }
    }
    EXPECT_EQ(take_upstream_ranges(),
              (Ranges{"bytes=0-1023", "bytes=3996-4095", "bytes=3896-3995", "bytes=2000-2099"}));
  }
}

}  // namespace
}  // namespace qlr::test

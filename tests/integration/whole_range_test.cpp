// `--whole-ranges` through the real binary against the fake S3, over HTTP/1.1 and h2c: every
// ranged read the proxy answers itself holds the whole range asked for, clamped to the object's
// size, with its cached parts (head extent, tail) from the cache and the rest fetched from S3 (by
// a stream whose requests grow from one chunk; beside held parts, by a first chunk and a stream);
// failures before the answer's head fall back to S3's own answer, a failure after it cuts the
// response with an error; a client that goes away stops the fetches. The default mode keeps its
// short answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/proxy_fixture.hpp"
#include "support/range_answers.hpp"
#include "support/wait.hpp"

namespace qlr::test {
namespace {

constexpr std::uint64_t kChunk = 65536;
constexpr std::uint64_t kSize = 5 * kChunk + 1234;  // 328914 bytes: five chunks and a bit
const std::string kChunkArg = std::to_string(kChunk);

// The requests of a stream over first..last: one chunk, then each twice the one before.
Ranges stream_ranges(std::uint64_t first, std::uint64_t last) {
  return qlr::test::stream_ranges(first, last, kChunk);
}

// The requests for first..last, not held, of a read that also takes held bytes: its first chunk,
// fetched before the answer began, then a stream over the rest.
Ranges read_ranges(std::uint64_t first, std::uint64_t last) {
  Ranges out{span("bytes=", first, std::min(last, first + kChunk - 1))};
  if (last >= first + kChunk) {
    for (std::string& r : stream_ranges(first + kChunk, last)) out.push_back(std::move(r));
  }
  return out;
}

// The proxy in whole-range mode with the chunk size above, the pattern object at /b/obj, and a
// client speaking one of the two protocols.
class WholeRangeProxy : public ProxyFixture {
 protected:
  void start_reading_over(Protocol protocol) {
    protocol_ = protocol;
    s3_.put_generated_object("/b/obj", kSize);
    start({"--whole-ranges", "--upstream-chunk-bytes", kChunkArg});
  }

  // One GET of /b/obj through the proxy on a fresh connection.
  HttpReply read(std::vector<std::string> headers) {
    headers.push_back(upstream("/b/obj"));
    CurlClient client(protocol_);
    return client.get(proxy_->url("/"), std::move(headers));
  }

  Ranges take_upstream_ranges() { return qlr::test::take_upstream_ranges(s3_); }

  Protocol protocol_ = Protocol::Http1;
};

class WholeRange : public WholeRangeProxy, public ::testing::WithParamInterface<Protocol> {
 protected:
  void SetUp() override { start_reading_over(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(WholeRanges, WholeRange, both_protocols(), protocol_name);

// A whole 206 for first..last of the pattern object.
void expect_whole(const HttpReply& r, std::uint64_t first, std::uint64_t last) {
  expect_pattern_206(r, first, last, kSize);
}

// A ranged read of which nothing is held: the answer is the whole range, clamped to the object,
// and S3 is asked for it by one stream, in requests that double from one chunk.
struct ChunkedRead {
  const char* name;
  const char* range;    // the client's range
  std::uint64_t first;  // the answer's bytes
  std::uint64_t last;
  Ranges upstream;  // the ranges S3 is asked for, sorted
};

void PrintTo(const ChunkedRead& read, std::ostream* out) {
  *out << read.name;
}

std::vector<ChunkedRead> chunked_reads() {
  // The stream's first request is asked as the client's range allows; S3 clamps it and tells the
  // size, and the stream's later requests stop at the object's end.
  return {
      {"ClosedRange", "bytes=1000-200000", 1000, 200000, sorted(stream_ranges(1000, 200000))},
      {"OpenRangeRunsToTheLastByte", "bytes=100000-", 100000, kSize - 1,
       sorted(stream_ranges(100000, kSize - 1))},
      {"WholeObjectFromZero", "bytes=0-", 0, kSize - 1, sorted(stream_ranges(0, kSize - 1))},
      {"RangePastTheEndIsClamped", "bytes=200000-999999", 200000, kSize - 1,
       sorted(stream_ranges(200000, kSize - 1))},
      {"ReadInsideOneChunkIsOneRequest", "bytes=10-20", 10, 20, {"bytes=10-20"}},
  };
}

class ChunkedReads : public WholeRangeProxy,
                     public ::testing::WithParamInterface<std::tuple<ChunkedRead, Protocol>> {
 protected:
  void SetUp() override { start_reading_over(std::get<1>(GetParam())); }
};
INSTANTIATE_TEST_SUITE_P(WholeRanges, ChunkedReads,
                         ::testing::Combine(::testing::ValuesIn(chunked_reads()), both_protocols()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  (std::get<1>(info.param) == Protocol::Http1 ? "Http1" : "H2c");
                         });

TEST_P(ChunkedReads, AreWholeAndFetchedInChunks) {
  const ChunkedRead& c = std::get<0>(GetParam());
  const HttpReply r = read({std::string("range: ") + c.range});
  expect_whole(r, c.first, c.last);
  EXPECT_EQ(take_upstream_ranges(), c.upstream);
  // The session asks the body for its end just after the last byte has left.
  EXPECT_TRUE(eventually([&] { return stats()["requests_in_flight"] == 0; }));
  const nlohmann::json s = stats();
  EXPECT_EQ(s["upstream_requests_total"], c.upstream.size());
  EXPECT_EQ(s["bytes_total"], c.last - c.first + 1);
}

TEST_P(WholeRange, StartPastTheEndGetsTheAnswerOfS3) {
  const HttpReply r = read({"range: bytes=400000-"});
  EXPECT_EQ(r.status, 416);
  // The chunk fetch failed, and the read was passed through with the client's own range.
  EXPECT_EQ(take_upstream_ranges(),
            sorted({span("bytes=", 400000, 400000 + kChunk - 1), "bytes=400000-"}));
}

TEST_P(WholeRange, AcrossTheHeadExtentEnd) {
  const std::string extent = "x-l2-cache-range: obj@0-99999";
  const HttpReply r = read({extent, "range: bytes=50000-"});
  expect_whole(r, 50000, kSize - 1);
  Ranges expected = stream_ranges(100000, kSize - 1);
  expected.push_back("bytes=0-99999");
  EXPECT_EQ(take_upstream_ranges(), sorted(expected));

  // The extent is cached now: only the bytes after it are fetched.
  const HttpReply again = read({extent, "range: bytes=99000-150000"});
  expect_whole(again, 99000, 150000);
  EXPECT_EQ(take_upstream_ranges(), stream_ranges(100000, 150000));

  // A read inside the extent is answered from memory alone.
  const HttpReply inside = read({extent, "range: bytes=10-99999"});
  expect_whole(inside, 10, 99999);
  EXPECT_TRUE(take_upstream_ranges().empty());
}

TEST_P(WholeRange, EndingInTheCachedTail) {
  const std::string tail = "x-l2-cache-tail: obj@" + std::to_string(kSize) + ";max=50000";
  const std::uint64_t tail_start = kSize - 50000;
  // A tail read stores the tail.
  const HttpReply t = read({tail, "range: " + span("bytes=", tail_start, kSize - 1)});
  expect_whole(t, tail_start, kSize - 1);
  EXPECT_EQ(take_upstream_ranges(), Ranges{span("bytes=", tail_start, kSize - 1)});

  // A read from before the tail to the end fetches only the bytes before the tail.
  const HttpReply open = read({tail, "range: bytes=150000-"});
  expect_whole(open, 150000, kSize - 1);
  EXPECT_EQ(take_upstream_ranges(), sorted(read_ranges(150000, tail_start - 1)));

  // One ending inside the tail, but not at its end, too.
  const HttpReply inside = read({tail, "range: " + span("bytes=", 200000, kSize - 100)});
  expect_whole(inside, 200000, kSize - 100);
  EXPECT_EQ(take_upstream_ranges(), sorted(read_ranges(200000, tail_start - 1)));
}

// Concurrent reads that start inside one cold extent share its one fetch, as in the default mode:
// one S3 request for the extent, a cache hit for every read but the one that fetched, and each
// read whole.
TEST_P(WholeRange, ReadsInsideOneColdExtentShareItsFetch) {
  Fault slow;
  slow.delay = std::chrono::milliseconds(300);
  s3_.set_fault("/b/obj", slow);
  constexpr int kReaders = 6;
  std::vector<std::thread> readers;
  std::vector<HttpReply> replies(kReaders);
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      replies[i] =
          read({"x-l2-cache-range: obj@0-99999", span("range: bytes=", 1000 * i, 1000 * i + 999)});
    });
  }
  for (std::thread& r : readers) r.join();
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE(i);
    expect_whole(replies[i], 1000 * i, 1000 * i + 999);
  }
  EXPECT_EQ(take_upstream_ranges(), Ranges{"bytes=0-99999"});
  const nlohmann::json s = stats();
  EXPECT_EQ(s["upstream_requests_total"], 1);
  EXPECT_EQ(s["cache_hits_total"], kReaders - 1);
}

TEST_P(WholeRange, ReadsTheRulesDoNotTouchArePassedThrough) {
  const struct {
    const char* header;
    const char* upstream_range;
  } cases[] = {
      {"range: bytes=-1000", "bytes=-1000"},
      {"x-request-size: 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<std::string> headers{c.header};
    const HttpReply r = read(headers);
    EXPECT_TRUE(r.status == 206 || r.status == 200) << r.status;
    EXPECT_TRUE(r.has_header("etag"));  // relayed from S3, not built by the proxy
    EXPECT_EQ(take_upstream_ranges(), Ranges{c.upstream_range});
  }
}

TEST_P(WholeRange, FailedFirstFetchFallsBackToTheAnswerOfS3) {
  Fault forbidden;
  forbidden.status = 403;
  s3_.set_fault("/b/obj", forbidden);
  const HttpReply r = read({"range: bytes=0-"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(take_upstream_ranges(), sorted({span("bytes=", 0, kChunk - 1), "bytes=0-"}));
}

TEST_P(WholeRange, FailureAfterTheHeadCutsTheResponse) {
  Fault reset;
  reset.reset_after_bytes = kChunk / 2;
  reset.only_range = span("bytes=", kChunk, 3 * kChunk - 1);  // the stream's second request
  s3_.set_fault("/b/obj", reset);

  CurlClient client(protocol_);
  const HttpReply r = client.get(proxy_->url("/"), {upstream("/b/obj"), "range: bytes=0-"});
  EXPECT_NE(r.error, CURLE_OK);
  EXPECT_LT(r.body.size(), kSize);
  if (protocol_ == Protocol::Http1) {
    // The request before the failed one was written whole; over h2c the reset may discard DATA
    // frames still queued for the stream.
    EXPECT_GE(r.body.size(), kChunk);
  }
  EXPECT_TRUE(matches_pattern(0, r.body));
  EXPECT_TRUE(eventually([&] { return stats()["requests_in_flight"] == 0; }));

  s3_.clear_fault("/b/obj");
  if (protocol_ == Protocol::Http1) {
    // The same client again: the connection was closed, so it opens a new one, which works.
    const HttpReply next = client.get(proxy_->url("/"), {upstream("/b/obj"), "range: bytes=0-"});
    EXPECT_EQ(next.connects, 1);
    expect_whole(next, 0, kSize - 1);
  } else {
    expect_whole(read({"range: bytes=0-"}), 0, kSize - 1);
  }
}

TEST_P(WholeRange, ClientGoneStopsTheFetches) {
  constexpr std::uint64_t kBig = 64 * kChunk;
  s3_.put_generated_object("/b/big", kBig);
  Fault slow;
  slow.delay = std::chrono::milliseconds(50);  // each chunk takes 50 ms at least
  s3_.set_fault("/b/big", slow);

  {
    // Gone after the first chunk: the transfer is aborted and the connection closed (libcurl
    // leaves an aborted h2 stream open on a connection it keeps).
    CurlClient client(protocol_);
    RequestOptions o;
    o.headers = {upstream("/b/big"), "range: bytes=0-"};
    std::uint64_t received = 0;
    o.on_data = [&](std::string_view data) {
      received += data.size();
      return received < kChunk;
    };
    const HttpReply r = client.request(proxy_->url("/"), o);
    EXPECT_NE(r.error, CURLE_OK);
  }
  EXPECT_TRUE(eventually([&] { return stats()["requests_in_flight"] == 0; }));
  // What the proxy has sent, counted before each send (S3 may still be reading the last one).
  const std::uint64_t made = stats()["upstream_requests_total"].get<std::uint64_t>();
  // A window to watch in, long enough for many more chunks had they been fetched. Nothing the
  // proxy or S3 does marks the moment a fetch that outlived the body would have been sent (no
  // answer, close or count comes after it), so no event can stand in for the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(stats()["upstream_requests_total"].get<std::uint64_t>(), made);
  EXPECT_LE(s3_.request_count(), made);
  EXPECT_LE(made, 4u);  // the first chunk, the one read ahead, and at most one more
}

// ---- the default mode keeps its short answers ----

class DefaultMode : public ProxyFixture, public ::testing::WithParamInterface<Protocol> {};
INSTANTIATE_TEST_SUITE_P(WholeRanges, DefaultMode, both_protocols(), protocol_name);

TEST_P(DefaultMode, AnswersStayShort) {
  ASSERT_NO_FATAL_FAILURE(start({"--upstream-chunk-bytes", kChunkArg}));
  s3_.put_generated_object("/b/obj", kSize);
  const struct {
    std::vector<std::string> headers;
    std::uint64_t first;
    std::uint64_t last;
  } cases[] = {
      {{"range: bytes=1000-200000"}, 1000, 1000 + kChunk - 1},
      {{"range: bytes=100000-"}, 100000, 100000 + kChunk - 1},
      {{"x-l2-cache-range: obj@0-99999", "range: bytes=50000-"}, 50000, 99999},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = c.headers;
    headers.push_back(upstream("/b/obj"));
    CurlClient client(GetParam());
    const HttpReply r = client.get(proxy_->url("/"), headers);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("content-range"),
              span("bytes ", c.first, c.last) + "/" + std::to_string(kSize));
    EXPECT_EQ(r.body.size(), c.last - c.first + 1);
    EXPECT_TRUE(matches_pattern(c.first, r.body));
  }
}

}  // namespace
}  // namespace qlr::test

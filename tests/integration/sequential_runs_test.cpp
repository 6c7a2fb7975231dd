// `--sequential-streams` through the real binary against the fake S3, over HTTP/1.1 and h2c: a
// reader that loops over an object chunk by chunk gets exactly the answers it gets without the
// option (one chunk each, the same bytes and headers) from a few S3 requests that grow, read
// ahead of it; a jump begins a new run, a run left alone ends and its stream is cancelled, a
// stream that fails leaves the reader's chunks exact, and with the read-ahead budget spent the
// stream waits for its reader.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/proxy_fixture.hpp"
#include "support/range_answers.hpp"
#include "support/wait.hpp"

namespace qlr::test {
namespace {

constexpr std::uint64_t kChunk = 65536;
constexpr std::uint64_t kSize = 20 * kChunk + 1234;
const std::string kChunkArg = std::to_string(kChunk);
const std::string kId = "x-clipreader-metrics-id: run-reader";

// The requests of a stream over first..last: one chunk, then each twice the one before.
Ranges stream_ranges(std::uint64_t first, std::uint64_t last) {
  return qlr::test::stream_ranges(first, last, kChunk);
}

// One request per chunk from `first` to the object's end: what a reader's loop of open ranges
// costs without runs (the last asks for a whole chunk; S3 answers what is left).
Ranges chunk_ranges(std::uint64_t first) {
  Ranges out;
  for (std::uint64_t a = first; a < kSize; a += kChunk) {
    out.push_back(span("bytes=", a, a + kChunk - 1));
  }
  return out;
}

// A reader: over HTTP/1.1 one keep-alive connection for all its reads; over h2c a connection per
// read (libcurl does not send a second request on an h2c connection it reuses). Connections are
// spread over the proxy's workers, so a run is continued from other workers too.
class Reader {
 public:
  explicit Reader(Protocol protocol) : protocol_(protocol), kept_(protocol) {}
  HttpReply get(const std::string& url, std::vector<std::string> headers) {
    if (protocol_ == Protocol::Http1) return kept_.get(url, std::move(headers));
    return CurlClient(protocol_).get(url, std::move(headers));
  }

 private:
  Protocol protocol_;
  CurlClient kept_;
};

Ranges plus(Ranges a, const Ranges& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class SequentialRun : public ProxyFixture, public ::testing::WithParamInterface<Protocol> {
 protected:
  void SetUp() override { s3_.put_generated_object("/b/obj", kSize); }

  void start_with(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--upstream-chunk-bytes", kChunkArg};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(start(args));
  }

  // One chunked read from `first`, open or up to `last`, on the reader's own connection.
  HttpReply read_from(Reader& reader, std::uint64_t first,
                      std::optional<std::uint64_t> last = std::nullopt) {
    const std::string range =
        last ? span("range: bytes=", first, *last) : "range: bytes=" + std::to_string(first) + "-";
    return reader.get(proxy_->url("/"), {upstream("/b/obj"), kId, range});
  }

  // The reader's loop: from `first`, each read where the answer before it ended, up to `end`
  // (the object's last byte when open). Every answer is checked to be the one chunk expected.
  void loop(Reader& reader, std::uint64_t first, std::optional<std::uint64_t> last) {
    const std::uint64_t end = last.value_or(kSize - 1);
    for (std::uint64_t pos = first; pos <= end;) {
      const HttpReply r = read_from(reader, pos, last);
      const std::uint64_t chunk_last = std::min(end, pos + kChunk - 1);
      ASSERT_NO_FATAL_FAILURE(expect_chunk(r, pos, chunk_last));
      pos = chunk_last + 1;
    }
  }

  // The answer a chunked read gets with or without runs: a 206 for first..last of the object.
  static void expect_chunk(const HttpReply& r, std::uint64_t first, std::uint64_t last) {
    expect_pattern_206(r, first, last, kSize);
  }

  Ranges take_upstream_ranges() { return qlr::test::take_upstream_ranges(s3_); }

  std::uint64_t counted_for_reader() const {
    const HttpReply r = CurlClient().get(proxy_->url("/s3-request-count/run-reader"));
    return nlohmann::json::parse(r.body)["s3_requests_total"].get<std::uint64_t>();
  }
};
INSTANTIATE_TEST_SUITE_P(Runs, SequentialRun, both_protocols(), protocol_name);

// The same loop with and without the option: the same answers; one S3 request per chunk without
// it, the first chunk and a stream of growing requests with it, each counted for the reader.
TEST_P(SequentialRun, AReaderLoopGetsTheSameChunksFromAFewRequests) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::uint64_t> last;
    Ranges upstream;
  } cases[] = {
      {"without the option", {}, std::nullopt, chunk_ranges(0)},
      {"open ranges",
       {"--sequential-streams"},
       std::nullopt,
       plus({span("bytes=", 0, kChunk - 1)}, stream_ranges(kChunk, kSize - 1))},
      {"closed ranges",
       {"--sequential-streams"},
       12 * kChunk + 99,
       plus({span("bytes=", 0, kChunk - 1)}, stream_ranges(kChunk, 12 * kChunk + 99))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_with(c.args));
    s3_.clear_requests();
    Reader reader(GetParam());
    ASSERT_NO_FATAL_FAILURE(loop(reader, 0, c.last));
    EXPECT_EQ(take_upstream_ranges(), sorted(c.upstream));
    EXPECT_EQ(counted_for_reader(), c.upstream.size());
  }
}

// A closed range says the reader will come back: the stream's first request goes out with the
// run's first answer, before the reader asks for the second chunk.
TEST_P(SequentialRun, AClosedRangeIsReadAheadFromItsFirstAnswer) {
  ASSERT_NO_FATAL_FAILURE(start_with({"--sequential-streams"}));
  Reader reader(GetParam());
  expect_chunk(read_from(reader, 0, 5 * kChunk - 1), 0, kChunk - 1);
  wait_until("the stream's first request", [&] { return s3_.request_count() == 2; });
  EXPECT_EQ(take_upstream_ranges(),
            sorted({span("bytes=", 0, kChunk - 1), span("bytes=", kChunk, 2 * kChunk - 1)}));
}

// A read that continues no run is fetched alone and begins a run; a run nobody continues ends
// within a few seconds and its stream is cancelled, so a late read there is fetched alone again.
TEST_P(SequentialRun, AJumpBeginsANewRunAndARunLeftAloneEnds) {
  ASSERT_NO_FATAL_FAILURE(start_with({"--sequential-streams"}));
  Reader reader(GetParam());
  expect_chunk(read_from(reader, 0), 0, kChunk - 1);
  expect_chunk(read_from(reader, kChunk), kChunk, 2 * kChunk - 1);  // the stream begins
  // The stream's second request is in flight once its first answer's head came.
  wait_until("the stream's second request", [&] { return s3_.request_count() == 3; });
  EXPECT_EQ(take_upstream_ranges(),
            sorted({span("bytes=", 0, kChunk - 1), span("bytes=", kChunk, 2 * kChunk - 1),
                    span("bytes=", 2 * kChunk, 4 * kChunk - 1)}));

  // A jump: fetched alone, then its own run goes on from there.
  expect_chunk(read_from(reader, 10 * kChunk), 10 * kChunk, 11 * kChunk - 1);
  EXPECT_EQ(take_upstream_ranges(), Ranges{span("bytes=", 10 * kChunk, 11 * kChunk - 1)});
  expect_chunk(read_from(reader, 11 * kChunk), 11 * kChunk, 12 * kChunk - 1);
  wait_until("the new stream's requests", [&] { return s3_.request_count() == 2; });
  EXPECT_EQ(take_upstream_ranges(), sorted({span("bytes=", 11 * kChunk, 12 * kChunk - 1),
                                            span("bytes=", 12 * kChunk, 14 * kChunk - 1)}));

  // Left alone, both runs end: each stream's unread request is cancelled, its connection closed.
  const std::size_t closed = s3_.connections_closed();
  wait_until("both streams to be cancelled",
             [&] { return s3_.connections_closed() >= closed + 2; });
  expect_chunk(read_from(reader, 2 * kChunk), 2 * kChunk, 3 * kChunk - 1);
  EXPECT_EQ(take_upstream_ranges(), Ranges{span("bytes=", 2 * kChunk, 3 * kChunk - 1)});
}

// A stream whose answer is wrong or fails never costs the reader a byte: that read is fetched
// alone (and begins a new run), and every answer is the exact chunk.
TEST_P(SequentialRun, AFailedStreamLeavesEveryChunkExact) {
  const std::string second = span("bytes=", 2 * kChunk, 4 * kChunk - 1);  // the stream's 2nd
  Fault forbidden;
  forbidden.status = 403;
  Fault whole;
  whole.ignore_range = true;
  Fault cut;
  cut.reset_after_bytes = kChunk / 2;
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"a 403", forbidden},
      {"a 200 with the whole object", whole},
      {"a body cut in its middle", cut},
  };
  ASSERT_NO_FATAL_FAILURE(start_with({"--sequential-streams"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault fault = c.fault;
    fault.only_range = second;
    s3_.set_fault("/b/obj", fault);
    s3_.clear_requests();
    Reader reader(GetParam());
    ASSERT_NO_FATAL_FAILURE(loop(reader, 0, std::nullopt));
    const Ranges made = take_upstream_ranges();
    EXPECT_NE(std::find(made.begin(), made.end(), second), made.end());
    // Far fewer than one per chunk: the run began again after the failure.
    EXPECT_LT(made.size(), 14u);
  }
}

// With the read-ahead budget spent, a stream sends its next request only when its reader gets
// there: the sizes still grow, but nothing is asked for before it is read.
TEST_P(SequentialRun, WithTheBudgetSpentTheStreamWaitsForItsReader) {
  ASSERT_NO_FATAL_FAILURE(start_with({"--sequential-streams", "--read-stream-budget-bytes", "1"}));
  Reader reader(GetParam());
  // A closed range asks for read-ahead at once, which the budget does not allow.
  expect_chunk(read_from(reader, 0, 5 * kChunk - 1), 0, kChunk - 1);
  expect_chunk(read_from(reader, kChunk, 5 * kChunk - 1), kChunk, 2 * kChunk - 1);
  EXPECT_EQ(s3_.request_count(), 2u);
  expect_chunk(read_from(reader, 2 * kChunk, 5 * kChunk - 1), 2 * kChunk, 3 * kChunk - 1);
  expect_chunk(read_from(reader, 3 * kChunk, 5 * kChunk - 1), 3 * kChunk, 4 * kChunk - 1);
  EXPECT_EQ(s3_.request_count(), 3u);
  EXPECT_EQ(take_upstream_ranges(),
            sorted({span("bytes=", 0, kChunk - 1), span("bytes=", kChunk, 2 * kChunk - 1),
                    span("bytes=", 2 * kChunk, 4 * kChunk - 1)}));
}

// A reader that goes away while its chunk comes from the stream: the stream is cancelled at once
// (its connection closed) and the next read is fetched alone.
TEST_P(SequentialRun, AReaderGoneMidChunkCancelsTheStream) {
  ASSERT_NO_FATAL_FAILURE(start_with({"--sequential-streams"}));
  Reader reader(GetParam());
  expect_chunk(read_from(reader, 0), 0, kChunk - 1);
  Fault slow;
  slow.delay = std::chrono::milliseconds(400);
  s3_.set_fault("/b/obj", slow);
  const std::size_t closed = s3_.connections_closed();
  {
    CurlClient gone(GetParam());
    RequestOptions o;
    o.headers = {upstream("/b/obj"), kId, "range: bytes=" + std::to_string(kChunk) + "-"};
    o.deadline = std::chrono::milliseconds(100);  // gone while the stream waits for S3
    EXPECT_NE(gone.request(proxy_->url("/"), o).error, CURLE_OK);
  }
  wait_until("the stream to be cancelled", [&] { return s3_.connections_closed() > closed; });
  EXPECT_TRUE(eventually([&] { return stats()["requests_in_flight"] == 0; }));
  s3_.clear_fault("/b/obj");
  s3_.clear_requests();
  expect_chunk(read_from(reader, kChunk), kChunk, 2 * kChunk - 1);
  EXPECT_EQ(take_upstream_ranges(), Ranges{span("bytes=", kChunk, 2 * kChunk - 1)});
}

// A stop while a run waits for its reader, its stream's next answer held up by S3: the run is
// ended with the rest and the process exits promptly and cleanly.
TEST_P(SequentialRun, AStopEndsTheRunsKeptForTheirReaders) {
  ASSERT_NO_FATAL_FAILURE(start_with({"--sequential-streams"}));
  Reader reader(GetParam());
  expect_chunk(read_from(reader, 0), 0, kChunk - 1);
  Fault stalled;
  stalled.delay = std::chrono::seconds(60);
  stalled.only_range = span("bytes=", 2 * kChunk, 4 * kChunk - 1);  // the stream's second
  s3_.set_fault("/b/obj", stalled);
  expect_chunk(read_from(reader, kChunk), kChunk, 2 * kChunk - 1);
  wait_until("the stream's second request", [&] { return s3_.request_count() == 3; });
  proxy_->signal(SIGTERM);
  EXPECT_EQ(proxy_->wait_exit(std::chrono::seconds(10)), 0) << proxy_->err();
}

}  // namespace
}  // namespace qlr::test

// An upstream that answers wrongly, one way at a time, through the real binary: a TLS upstream of
// the tests' own sends exact bytes (HTTP/1.1 heads and bodies, HTTP/2 frames) on each of the
// proxy's paths, over both client protocols. Whatever it sends, a 206 the proxy builds carries
// only the object's own bytes, nothing wrong is cached (a later read from an honest upstream is
// exact), the proxy keeps no connection that carried a wrong answer, and the next read is served.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/front_and_upstream.hpp"
#include "support/proxy_process.hpp"
#include "support/scripted_upstream.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"

namespace qlr::test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Script = std::function<ScriptedReply(const ScriptedRequest&)>;

constexpr std::uint64_t kSize = 4194304;
constexpr std::uint64_t kChunk = 200000;
const std::string kChunkArg = std::to_string(kChunk);

// How the proxy serves the read: the rule it goes through, or a plain pass-through.
enum class Path { Chunked, HeadExtent, Tail, WholeRanges, SequentialRun, PassThrough };

const char* path_name(Path p) {
  switch (p) {
    case Path::Chunked:
      return "chunked";
    case Path::HeadExtent:
      return "head extent";
    case Path::Tail:
      return "tail";
    case Path::WholeRanges:
      return "whole ranges";
    case Path::SequentialRun:
      return "sequential run";
    case Path::PassThrough:
      return "pass-through";
  }
  return "?";
}

// A read on `path`: its control headers, and the upstream range the hostile answer goes to (the
// first fetch; under --whole-ranges the stream's second request, so that the answer's head has
// gone out; in a sequential run the first request of the stream that the lead-in read starts,
// which this read then takes its chunk from).
struct Read {
  std::vector<std::string> headers;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // the last byte a complete answer holds
  std::uint64_t target_first = 0;
  std::uint64_t target_last = 0;
  std::vector<std::string> lead_in = {};  // the range of a read made first, when any
};

Read read_on(Path p) {
  switch (p) {
    case Path::Chunked:
      return {{"range: bytes=100000-299999"}, 100000, 299999, 100000, 299999};
    case Path::HeadExtent:
      return {{"range: bytes=100000-199999", "x-l2-cache-range: obj@100000-299999"},
              100000,
              199999,
              100000,
              299999};
    case Path::Tail:
      return {{"range: bytes=3994304-4194303", "x-l2-cache-tail: obj@4194304;max=300000"},
              3994304,
              4194303,
              3994304,
              4194303};
    case Path::WholeRanges:
      return {{"range: bytes=100000-699999"}, 100000, 699999, 300000, 699999};
    case Path::SequentialRun:
      return {{"range: bytes=300000-699999"}, 300000, 499999, 300000, 499999,
              {"range: bytes=100000-699999"}};
    case Path::PassThrough:  // x-request-size: passed through whatever the range
      return {
          {"range: bytes=100000-299999", "x-request-size: 200000"}, 100000, 299999, 100000, 299999};
  }
  return {};
}

bool is_target(const ScriptedRequest& r, const Read& read) {
  const auto range = r.range();
  return range && range->first == read.target_first && range->second == read.target_last;
}

std::string range_text(std::uint64_t first, std::uint64_t last, std::uint64_t total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
         std::to_string(total);
}

std::string pattern(std::uint64_t first, std::uint64_t length) {
  std::string out(length, '\0');
  for (std::uint64_t i = 0; i < length; ++i) out[i] = pattern_byte(first + i);
  return out;
}

// A 206 head with `content_range` and a body of `body`, in the upstream's protocol; for HTTP/2
// on `stream`, END_STREAM with the body.
std::string answer_206(ScriptedProtocol up, std::int32_t stream, const std::string& content_range,
                       const std::string& body, std::optional<std::size_t> length = {}) {
  const std::string cl = std::to_string(length.value_or(body.size()));
  if (up == ScriptedProtocol::Http1) {
    return http1_response(206, {{"content-range", content_range}, {"content-length", cl}}, body);
  }
  return h2::headers(stream, {{":status", "206"}, {"content-range", content_range}}, false) +
         h2::data(stream, body, true);
}

// The honest answer, after which the upstream ends the connection (HTTP/1.1: says so and closes;
// HTTP/2: GOAWAY), so that every connection still open is one the proxy chose to keep.
ScriptedReply honest_and_close(ScriptedProtocol up, const ScriptedRequest& r) {
  ScriptedReply reply;
  reply.close = true;
  if (up == ScriptedProtocol::Http1) {
    std::string body;
    Fields fields = honest_answer_fields(r, kSize, body);
    const unsigned status = std::stoul(fields.front().second);
    fields.erase(fields.begin());
    fields.push_back({"connection", "close"});
    reply.bytes = http1_response(status, fields, body);
  } else {
    // GOAWAY that lets every stream already sent finish: the proxy opens no new stream here and
    // closes the connection once its streams have ended.
    reply.bytes = honest_h2_answer(r, kSize) + h2::goaway(0x7fffffff, 0);
    reply.close = false;
  }
  return reply;
}

// One way of answering wrongly: what it sends for the target request (the other requests are
// answered honestly), where it applies, and what the proxy must make of it.
struct Case {
  const char* name;
  std::vector<ScriptedProtocol> upstreams;
  std::vector<Path> paths;
  std::function<ScriptedReply(ScriptedProtocol, const ScriptedRequest&, const Read&)> wrong;
  const char* refused;          // the reason label counted, or "" for none
  bool every_time = false;      // wrong on every target request, not only the first
  const char* error_text = "";  // for a pass-through that fails: a text the 502 must hold
  bool send_settings = true;    // HTTP/2: the upstream's preface holds SETTINGS
};

const std::vector<ScriptedProtocol> kBoth{ScriptedProtocol::Http1, ScriptedProtocol::Http2};
const std::vector<Path> kFetchPaths{Path::Chunked, Path::HeadExtent, Path::Tail, Path::WholeRanges,
                                    Path::SequentialRun};

std::vector<Case> cases() {
  return {
      {"a range shifted 4096 bytes early, with those bytes", kBoth, kFetchPaths,
       [](ScriptedProtocol up, const ScriptedRequest& r, const Read& read) {
         const std::uint64_t first = read.target_first - 4096;
         const std::uint64_t last = read.target_last - 4096;
         ScriptedReply reply;
         reply.bytes = answer_206(up, r.stream_id, range_text(first, last, kSize),
                                  pattern(first, last - first + 1));
         return reply;
       },
       "content_range"},
      {"a range shifted 4096 bytes late, with those bytes", kBoth, kFetchPaths,
       [](ScriptedProtocol up, const ScriptedRequest& r, const Read& read) {
         const std::uint64_t first = read.target_first + 4096;
         const std::uint64_t last = std::min(read.target_last + 4096, kSize - 1);
         ScriptedReply reply;
         reply.bytes = answer_206(up, r.stream_id, range_text(first, last, kSize),
                                  pattern(first, last - first + 1));
         return reply;
       },
       "content_range"},
      {"a total below the last byte",
       kBoth,
       {Path::Chunked, Path::HeadExtent, Path::WholeRanges, Path::SequentialRun},
       [](ScriptedProtocol up, const ScriptedRequest& r, const Read& read) {
         ScriptedReply reply;
         reply.bytes = answer_206(
             up, r.stream_id, range_text(read.target_first, read.target_last, read.target_last),
             pattern(read.target_first, read.target_last - read.target_first + 1));
         return reply;
       },
       "content_range"},
      {"a tail of another object size than the read declared",
       kBoth,
       {Path::Tail},
       [](ScriptedProtocol up, const ScriptedRequest& r, const Read& read) {
         ScriptedReply reply;
         reply.bytes =
             answer_206(up, r.stream_id, range_text(read.target_first, read.target_last, kSize + 1),
                        pattern(read.target_first, read.target_last - read.target_first + 1));
         return reply;
       },
       "object_size"},
      {"a body shorter than its content-range",
       kBoth,
       {Path::Chunked, Path::HeadExtent, Path::Tail, Path::WholeRanges, Path::SequentialRun},
       [](ScriptedProtocol up, const ScriptedRequest& r, const Read& read) {
         ScriptedReply reply;
         reply.bytes =
             answer_206(up, r.stream_id, range_text(read.target_first, read.target_last, kSize),
                        pattern(read.target_first, read.target_last - read.target_first));
         return reply;
       },
       "body_length"},
      {"a body longer than its content-length, on a kept connection",
       {ScriptedProtocol::Http1},
       {Path::Chunked, Path::HeadExtent, Path::Tail, Path::WholeRanges, Path::SequentialRun},
       [](ScriptedProtocol up, const ScriptedRequest& r, const Read& read) {
         const std::uint64_t n = read.target_last - read.target_first + 1;
         ScriptedReply reply;
         reply.bytes =
             answer_206(up, r.stream_id, range_text(read.target_first, read.target_last, kSize),
                        pattern(read.target_first, n) + std::string(4096, '\0'), n);
         return reply;
       },
       "unsolicited_bytes"},
      {"HTTP/2 DATA flooding past the window of a stream the proxy reset",
       {ScriptedProtocol::Http2},
       {Path::Chunked, Path::HeadExtent},
       [](ScriptedProtocol, const ScriptedRequest& r, const Read& read) {
         ScriptedReply reply;
         reply.bytes = h2::headers(
             r.stream_id,
             {{":status", "206"},
              {"content-range", range_text(read.target_first, read.target_last, kSize)}},
             false);
         reply.repeat = h2::data(r.stream_id, std::string(16384, 'x'), false);
         reply.repeat_count = 64 * 1024;  // 1 GiB, far beyond any window
         return reply;
       },
       "body_length"},
      {"HTTP/2 DATA on a stream that was never opened",
       {ScriptedProtocol::Http2},
       {Path::Chunked, Path::PassThrough},
       [](ScriptedProtocol, const ScriptedRequest&, const Read&) {
         ScriptedReply reply;
         reply.bytes = h2::data(99, "unasked", true);
         return reply;
       },
       "protocol_error",
       true,
       "HTTP/2 protocol error"},
      {"HTTP/2 PUSH_PROMISE, which the proxy disabled",
       {ScriptedProtocol::Http2},
       {Path::Chunked, Path::PassThrough},
       [](ScriptedProtocol, const ScriptedRequest& r, const Read&) {
         ScriptedReply reply;
         reply.bytes = h2::push_promise(r.stream_id, 2, {{":method", "GET"}, {":path", "/x"}});
         return reply;
       },
       "protocol_error",
       true,
       "HTTP/2 protocol error"},
      {"an HTTP/2 preface without SETTINGS",
       {ScriptedProtocol::Http2},
       {Path::Chunked, Path::PassThrough},
       [](ScriptedProtocol up, const ScriptedRequest& r, const Read&) {
         return honest_and_close(up, r);
       },
       "protocol_error",
       true,
       "HTTP/2 protocol error",
       false},
      {"a pass-through body that breaks before its first byte",
       {ScriptedProtocol::Http1},
       {Path::PassThrough},
       [](ScriptedProtocol, const ScriptedRequest&, const Read&) {
         ScriptedReply reply;
         reply.bytes = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n";
         return reply;
       },
       "protocol_error",
       true,
       "malformed response body"},
      {"a pass-through stream reset before its first byte",
       {ScriptedProtocol::Http2},
       {Path::PassThrough},
       [](ScriptedProtocol, const ScriptedRequest& r, const Read&) {
         ScriptedReply reply;
         // A reset is no breach: the connection may stay, so the upstream ends it.
         reply.bytes = h2::headers(r.stream_id, {{":status", "200"}}, false) +
                       h2::rst_stream(r.stream_id, 2) + h2::goaway(r.stream_id, 0);
         reply.close = true;
         return reply;
       },
       "",
       true,
       "reset the stream"},
  };
}

using Param = FrontAndUpstream;

class HostileUpstream : public ::testing::TestWithParam<Param> {
 protected:
  Protocol front() const { return std::get<0>(GetParam()); }
  ScriptedProtocol up() const { return std::get<1>(GetParam()); }

  void start_proxy(Path path) {
    std::vector<std::string> args{"--upstream-chunk-bytes", kChunkArg};
    if (path == Path::WholeRanges) args.push_back("--whole-ranges");
    if (path == Path::SequentialRun) args.push_back("--sequential-streams");
    proxy_.reset();
    state_ = std::make_unique<TempDir>();
    proxy_ = std::make_unique<ProxyProcess>(
        state_->path() / "state", args, std::vector<std::string>{"SSL_CERT_FILE=" + ca_.ca_file()});
    ASSERT_TRUE(proxy_->wait_ready()) << proxy_->err();
  }

  HttpReply read(const Read& r, const std::string& url) {
    if (!r.lead_in.empty()) {
      const Read lead_in{r.lead_in};
      const HttpReply first = read_alone(lead_in, url);
      EXPECT_EQ(first.status, 206) << "the lead-in read: " << first.body.substr(0, 200);
    }
    return read_alone(r, url);
  }

  HttpReply read_alone(const Read& r, const std::string& url) {
    RequestOptions o;
    o.headers = r.headers;
    o.headers.push_back("x-upstream-url: " + url);
    o.deadline = std::chrono::seconds(20);
    CurlClient client(front());
    return client.request(proxy_->url("/"), o);
  }

  std::uint64_t refused(const std::string& reason) {
    return metric_sample(*proxy_, "upstream_answers_refused_total{reason=\"" + reason + "\"} ");
  }

  TestCa ca_;
  std::unique_ptr<TempDir> state_;
  std::unique_ptr<ProxyProcess> proxy_;
};

INSTANTIATE_TEST_SUITE_P(Both, HostileUpstream, every_front_and_upstream(),
                         front_and_upstream_name);

// What the client got holds no byte other than the object's own: a 206 carries the pattern from
// its content-range's first byte, whole unless the transfer was cut.
void expect_only_object_bytes(const HttpReply& r, const Read& read, const std::string& where) {
  if (r.status != 206) return;
  const std::string cr = r.header("content-range");
  std::uint64_t first = 0, last = 0;
  ASSERT_EQ(std::sscanf(cr.c_str(), "bytes %lu-%lu/", &first, &last), 2) << where << ": " << cr;
  EXPECT_GE(first, read.first) << where;
  EXPECT_TRUE(matches_pattern(first, r.body)) << where << ": wrong bytes under " << cr;
  if (r.error == CURLE_OK) {
    EXPECT_EQ(r.body.size(), last - first + 1) << where;
  }
  EXPECT_NE(cr.find("/4194304"), std::string::npos) << where << ": " << cr;
}

// A complete and exact answer to `read`.
void expect_exact(const HttpReply& r, const Read& read, const std::string& where) {
  ASSERT_EQ(r.error, CURLE_OK) << where;
  ASSERT_EQ(r.status, 206) << where << ": " << r.body.substr(0, 200);
  EXPECT_EQ(r.header("content-range"), range_text(read.first, read.last, kSize)) << where;
  EXPECT_EQ(r.body.size(), read.last - read.first + 1) << where;
  EXPECT_TRUE(matches_pattern(read.first, r.body)) << where;
}

TEST_P(HostileUpstream, EachWrongAnswerIsRefusedAndNothingWrongIsCachedOrKept) {
  for (const Case& c : cases()) {
    if (std::find(c.upstreams.begin(), c.upstreams.end(), up()) == c.upstreams.end()) continue;
    for (const Path path : c.paths) {
      const std::string where = std::string(c.name) + ", " + path_name(path);
      SCOPED_TRACE(where);
      const Read r = read_on(path);
      const ScriptedProtocol up_protocol = up();
      std::atomic<int> wrong_sent{0};
      ScriptedUpstream upstream(
          ca_, {up_protocol, c.send_settings}, [&](const ScriptedRequest& req) {
            if (is_target(req, r) && (c.every_time || wrong_sent.load() == 0)) {
              ++wrong_sent;
              ScriptedReply reply = c.wrong(up_protocol, req, r);
              // A wrong range on one HTTP/2 stream leaves the connection's framing intact, so
              // the proxy may keep the connection: the upstream ends it as it ends honest ones.
              // So does a wrong length that a read stream refuses at the head.
              const std::string_view refused = c.refused;
              const bool stream = path == Path::WholeRanges || path == Path::SequentialRun;
              if (up_protocol == ScriptedProtocol::Http2 &&
                  (refused == "content_range" || refused == "object_size" ||
                   (stream && refused == "body_length"))) {
                reply.bytes += h2::goaway(0x7fffffff, 0);
              }
              return reply;
            }
            return honest_and_close(up_protocol, req);
          });
      ASSERT_NO_FATAL_FAILURE(start_proxy(path));
      const std::string url = upstream.url("/b/obj");

      const HttpReply first = read(r, url);
      // An upstream whose preface is wrong may be refused before it has read the request.
      if (c.send_settings) {
        EXPECT_GE(wrong_sent.load(), 1);
      }
      expect_only_object_bytes(first, r, where);
      if (*c.error_text != '\0') {
        EXPECT_EQ(first.status, 502) << first.body;
        EXPECT_NE(first.body.find(c.error_text), std::string::npos) << first.body;
      }
      if (*c.refused != '\0') {
        EXPECT_GE(refused(c.refused), 1u) << "refusals of " << c.refused;
      }

      // The proxy holds no connection that carried a wrong answer (honest ones were closed).
      EXPECT_TRUE(upstream.wait_open_connections(0, std::chrono::seconds(10)))
          << upstream.open_connections() << " still open";

      // An upstream that never completes its preface answered nothing: there is nothing to read
      // again from it.
      if (!c.send_settings) continue;

      // Healthy again: the same read is exact, so nothing wrong was cached.
      upstream.set_handler(
          [&](const ScriptedRequest& req) { return honest_and_close(up_protocol, req); });
      const HttpReply again = read(r, url);
      expect_exact(again, r, where + ", read again");
    }
  }
}

// Bytes that no request asked for, sent on a kept-alive connection after its answer (at once, or
// once it has been idle a while), never become the next request's answer.
TEST_P(HostileUpstream, BytesOnAnIdleConnectionAreNeverAnAnswer) {
  if (up() != ScriptedProtocol::Http1) GTEST_SKIP() << "an HTTP/1.1 connection's hazard";
  for (const int delay_ms : {0, 100}) {
    SCOPED_TRACE("unasked bytes after " + std::to_string(delay_ms) + " ms");
    const std::string unasked = http1_response(
        206, {{"content-range", range_text(0, 99, kSize)}, {"content-length", "100"}},
        pattern(0, 100));
    ScriptedUpstream upstream(ca_, {ScriptedProtocol::Http1, true},
                              [&](const ScriptedRequest& req) {
                                ScriptedReply reply;
                                reply.bytes = honest_http1_answer(req, kSize);
                                if (req.connection == 0) {
                                  reply.unsolicited = unasked;
                                  reply.unsolicited_delay = std::chrono::milliseconds(delay_ms);
                                }
                                return reply;
                              });
    ASSERT_NO_FATAL_FAILURE(start_proxy(Path::Chunked));
    const std::string url = upstream.url("/b/obj");
    expect_exact(read(read_on(Path::Chunked), url), read_on(Path::Chunked), "first read");
    // The unasked bytes have been sent on the idle connection (the scenario: a connection gone
    // idle that then speaks) before the next read looks for a connection.
    wait_until("the unasked bytes to be sent", [&] { return upstream.unsolicited_written() == 1; });
    const Read next{{"range: bytes=300000-399999"}, 300000, 399999, 0, 0};
    expect_exact(read(next, url), next, "next read");
    EXPECT_TRUE(eventually([&] { return upstream.connections_accepted() == 2; }));
    EXPECT_EQ(upstream.requests().back().connection, 1u)
        << "the next read went on a new connection";
  }
}

}  // namespace
}  // namespace qlr::test

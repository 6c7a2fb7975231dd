// The proxied read through the real binary against the fake S3: the 400 answers, pass-through of
// statuses, headers and bodies over HTTP/1.1 and h2c, header filtering in both directions, the
// metrics-id counts, the in-flight count around streamed bodies, 502, HEAD, bounded memory for a
// large body to a slow reader, and a stop while a body is streaming.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/proxy_fixture.hpp"
#include "support/proxy_process.hpp"
#include "support/stats_document.hpp"
#include "support/wait.hpp"

namespace qlr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Peak resident set of a process in KiB (VmHWM).
std::uint64_t peak_rss_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

class ProxyTest : public ProxyFixture {
 protected:
  HttpReply get(std::vector<std::string> headers, Protocol p = Protocol::Http1) {
    CurlClient c(p);
    return c.get(proxy_->url("/"), std::move(headers));
  }

  std::uint64_t in_flight() { return stats()["requests_in_flight"].get<std::uint64_t>(); }
  // Polls /stats until requests_in_flight reaches `value` (at most 5 s).
  bool in_flight_becomes(std::uint64_t value) {
    return eventually([&] { return in_flight() == value; }, 5s);
  }
};

TEST_F(ProxyTest, UnusableUpstreamUrlsGet400AndCountNothing) {
  s3_.put_object("/b/k", "0123456789");
  struct Case {
    std::vector<std::string> headers;
    std::string body;
  } cases[] = {
      {{}, "missing X-Upstream-Url header"},
      {{"x-upstream-url: https://h\xC3\xA9.example/k"}, "missing X-Upstream-Url header"},
      {{"x-upstream-url: not a url"}, "invalid X-Upstream-Url header"},
      {{"x-upstream-url: https://[::1/k"}, "invalid X-Upstream-Url header"},
      {{"x-upstream-url: http://127.0.0.1/k"}, "X-Upstream-Url must be an https URL"},
      {{"x-upstream-url: ftp://127.0.0.1/k"}, "X-Upstream-Url must be an https URL"},
  };
  for (const Case& c : cases) {
    for (Protocol p : {Protocol::Http1, Protocol::H2c}) {
      HttpReply r = get(c.headers, p);
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.body, c.body);
      EXPECT_FALSE(r.has_header("content-type"));
    }
  }
  json s = stats();
  EXPECT_EQ(s["requests_total"], 0);
  EXPECT_EQ(s["upstream_requests_total"], 0);
  EXPECT_EQ(s["per_host"], json::object());
  EXPECT_EQ(s3_.request_count(), 0u);

  // A scheme in capitals is still https.
  std::string loud = s3_.url("/b/k");
  loud.replace(0, 5, "HTTPS");
  EXPECT_EQ(get({"x-upstream-url: " + loud}).body, "0123456789");
  EXPECT_EQ(stats()["per_host"], json({{"127.0.0.1", 1}}));
}

class PassThrough : public ProxyTest, public ::testing::WithParamInterface<Protocol> {};
INSTANTIATE_TEST_SUITE_P(Protocols, PassThrough, both_protocols(), protocol_name);

TEST_P(PassThrough, RelaysStatusHeadersAndBody) {
  s3_.put_object("/b/obj", "abcdefghijklmnopqrstuvwxyz", "text/plain");
  s3_.put_object("/b/moved", "x");
  Fault redirect;
  redirect.status = 302;
  redirect.extra_headers = {{"location", s3_.url("/b/obj")}};
  s3_.set_fault("/b/moved", redirect);

  HttpReply whole = get({upstream("/b/obj")}, GetParam());
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(whole.header("content-type"), "text/plain");
  EXPECT_EQ(whole.header("content-length"), "26");
  // S3's own etag (the MD5 of the bytes, quoted) comes through unchanged.
  EXPECT_EQ(whole.header("etag"), "\"c3fcd3d76192e4007dfb496cca67e13b\"");

  // Without caching headers, and with x-request-size, a range travels as the client wrote it.
  HttpReply part = get({upstream("/b/obj"), "range: bytes=2-4", "x-request-size: 3"}, GetParam());
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "cde");
  EXPECT_EQ(part.header("content-range"), "bytes 2-4/26");
  EXPECT_EQ(s3_.requests().back().header("range"), "bytes=2-4");

  HttpReply missing = get({upstream("/b/none")}, GetParam());
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("NoSuchKey"), std::string::npos);

  HttpReply moved = get({upstream("/b/moved")}, GetParam());
  EXPECT_EQ(moved.status, 302) << "redirects are not followed";
  EXPECT_EQ(moved.header("location"), s3_.url("/b/obj"));

  for (const RecordedRequest& r : s3_.requests()) EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(s3_.request_count(), 4u);
  EXPECT_EQ(stats()["upstream_requests_total"], 4);
}

TEST_P(PassThrough, HeadIsAGetUpstreamWithoutBodyToTheClient) {
  s3_.put_object("/b/obj", std::string(1000, 'z'));
  CurlClient c(GetParam());
  RequestOptions head;
  head.head = true;
  head.headers = {upstream("/b/obj")};
  HttpReply r = c.request(proxy_->url("/"), head);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-length"), "1000");
  ASSERT_EQ(s3_.request_count(), 1u);
  EXPECT_EQ(s3_.requests()[0].method, "GET");
  EXPECT_TRUE(in_flight_becomes(0));
}

TEST_P(PassThrough, UnreachableUpstreamGets502) {
  HttpReply r = get({"x-upstream-url: https://127.0.0.1:1/b/k"}, GetParam());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind("upstream error: ", 0), 0u) << r.body;
  EXPECT_FALSE(r.has_header("content-type"));
  json s = stats();
  EXPECT_EQ(s["requests_total"], 1);
  EXPECT_EQ(s["upstream_requests_total"], 1);
  EXPECT_EQ(s["requests_in_flight"], 0);
}

TEST_F(ProxyTest, UntrustedUpstreamCertificateGets502) {
  TestCa other;
  FakeS3 stranger(other);
  stranger.put_object("/b/k", "secret");
  HttpReply r = get({"x-upstream-url: " + stranger.url("/b/k")});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(stranger.request_count(), 0u);
}

TEST_F(ProxyTest, FiltersHeadersInBothDirections) {
  s3_.put_object("/b/obj", "body");
  Fault odd;
  odd.extra_headers = {{"connection", "x-secret"},
                       {"x-secret", "1"},
                       {"keep-alive", "timeout=5"},
                       {"x-upstream-url", "kept"},
                       {"x-clipreader-metrics-id", "kept too"}};
  s3_.set_fault("/b/obj", odd);

  HttpReply r =
      get({upstream("/b/obj"), "connection: x-drop", "x-drop: 1", "keep-me: yes", "keep-me: twice",
           "x-l2-cache-range: obj@0-9", "x-l2-cache-tail: obj@4;max=4",
           "x-clipreader-metrics-id: m", "proxy-authorization: Basic eA==", "te: trailers"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body");
  EXPECT_FALSE(r.has_header("x-secret"));
  EXPECT_FALSE(r.has_header("keep-alive"));
  EXPECT_EQ(r.header("x-upstream-url"), "kept");
  EXPECT_EQ(r.header("x-clipreader-metrics-id"), "kept too");

  ASSERT_EQ(s3_.request_count(), 1u);
  const RecordedRequest sent = s3_.requests()[0];
  for (const char* gone :
       {"x-drop", "connection", "x-upstream-url", "x-l2-cache-range", "x-l2-cache-tail",
        "x-clipreader-metrics-id", "proxy-authorization", "te", "user-agent", "accept-encoding"}) {
    EXPECT_FALSE(sent.has_header(gone)) << gone;
  }
  std::vector<std::string> kept;
  for (const auto& [name, value] : sent.headers) {
    if (name == "keep-me") kept.push_back(value);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"yes", "twice"}));
  EXPECT_EQ(sent.header("accept"), "*/*");
  EXPECT_EQ(sent.header("host"), "127.0.0.1:" + std::to_string(s3_.port()));

  get({upstream("/b/obj"), "accept: application/xml"});
  const RecordedRequest second = s3_.requests()[1];
  int accepts = 0;
  for (const auto& [name, value] : second.headers) accepts += name == "accept";
  EXPECT_EQ(accepts, 1);
  EXPECT_EQ(second.header("accept"), "application/xml");
}

TEST_F(ProxyTest, ClientBodyAndLengthNeverReachTheUpstream) {
  s3_.put_object("/b/obj", "body");
  CurlClient c;
  RequestOptions o;
  o.headers = {upstream("/b/obj")};
  o.method = "GET";
  o.body = "a request body the upstream must not wait for";
  HttpReply r = c.request(proxy_->url("/"), o);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body");
  ASSERT_EQ(s3_.request_count(), 1u);
  EXPECT_FALSE(s3_.requests()[0].has_header("content-length"));
}

TEST_F(ProxyTest, CountsS3RequestsPerMetricsId) {
  s3_.put_object("/b/obj", "body");
  for (int i = 0; i < 3; ++i) get({upstream("/b/obj"), "x-clipreader-metrics-id: job 1"});
  get({upstream("/b/obj")});
  get({upstream("/b/obj"), "x-clipreader-metrics-id:"});

  CurlClient c;
  EXPECT_EQ(c.get(proxy_->url("/s3-request-count/job%201")).body, R"({"s3_requests_total":3})");
  EXPECT_EQ(c.get(proxy_->url("/s3-request-count/job%201")).body, R"({"s3_requests_total":3})");
  EXPECT_EQ(c.get(proxy_->url("/s3-request-count/job%201/take")).status, 405);
  RequestOptions post;
  post.method = "POST";
  HttpReply taken = c.request(proxy_->url("/s3-request-count/job%201/take"), post);
  EXPECT_EQ(taken.body, R"({"s3_requests_total":3})");
  EXPECT_EQ(taken.header("content-type"), "application/json");
  EXPECT_EQ(c.request(proxy_->url("/s3-request-count/job%201/take"), post).body,
            R"({"s3_requests_total":0})");
  EXPECT_EQ(c.get(proxy_->url("/s3-request-count/never")).body, R"({"s3_requests_total":0})");
  EXPECT_EQ(c.request(proxy_->url("/stats"), post).status, 405);

  json s = stats();
  EXPECT_EQ(s["upstream_requests_total"], 5);
  EXPECT_EQ(s["requests_total"], 5);
  EXPECT_EQ(s["bytes_total"], 5 * 4);
}

// Connections are spread over the worker threads in turn, and each worker runs its transfers on a
// connection cache of its own. Cold reads on fresh connections, one after the other, therefore
// open one upstream connection per worker and then reuse it; with one shared transfer pool they
// would all reuse the first.
TEST_F(ProxyTest, ColdReadsRunOnTheWorkerOfTheirConnection) {
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  if (workers < 2) GTEST_SKIP() << "one worker thread only";
  s3_.put_generated_object("/b/obj", 1 << 20);
  for (unsigned i = 0; i < 2 * workers; ++i) {
    HttpReply r = get({upstream("/b/obj"), "range: bytes=" + std::to_string(i * 1000) + "-" +
                                               std::to_string(i * 1000 + 99)});
    ASSERT_EQ(r.status, 206);
    ASSERT_TRUE(matches_pattern(i * 1000, r.body));
  }
  EXPECT_EQ(s3_.request_count(), 2 * workers);
  EXPECT_EQ(s3_.connections_accepted(), workers);
}

TEST_F(ProxyTest, StatsDocumentOfAFreshProcess) {
  CurlClient c;
  HttpReply r = c.get(proxy_->url("/stats"));
  EXPECT_EQ(r.body, kFreshStatsDocument);
}

TEST_P(PassThrough, InFlightCoversTheStreamedBodyAndEndsWithIt) {
  s3_.put_generated_object("/b/slow", 4 << 20);
  Fault slow;
  slow.chunk_delay = 15ms;  // 64 pieces: about a second
  s3_.set_fault("/b/slow", slow);

  // A complete body.
  std::atomic<bool> streaming{false};
  auto whole = std::async(std::launch::async, [&] {
    CurlClient c(GetParam());
    RequestOptions o;
    o.headers = {upstream("/b/slow")};
    std::uint64_t got = 0;
    bool intact = true;
    o.on_data = [&](std::string_view chunk) {
      intact = intact && matches_pattern(got, chunk);
      got += chunk.size();
      streaming = true;
      return true;
    };
    HttpReply r = c.request(proxy_->url("/"), o);
    return r.error == CURLE_OK && intact && got == (4u << 20);
  });
  ASSERT_TRUE(eventually([&] { return streaming.load(); })) << "no body byte arrived";
  EXPECT_EQ(in_flight(), 1u);
  ASSERT_TRUE(ready_within(whole, 30s)) << "the body did not end";
  EXPECT_TRUE(whole.get());
  EXPECT_TRUE(in_flight_becomes(0));

  // A client that leaves halfway.
  {
    CurlClient c(GetParam());
    RequestOptions o;
    o.headers = {upstream("/b/slow")};
    std::uint64_t got = 0;
    o.on_data = [&](std::string_view chunk) {
      got += chunk.size();
      return got < (512u << 10);
    };
    c.request(proxy_->url("/"), o);
  }
  EXPECT_TRUE(in_flight_becomes(0));

  // An upstream that resets the connection mid-body: the client sees an incomplete response.
  s3_.put_generated_object("/b/reset", 1 << 20);
  Fault reset;
  reset.reset_after_bytes = 300000;
  s3_.set_fault("/b/reset", reset);
  HttpReply cut = get({upstream("/b/reset")}, GetParam());
  EXPECT_NE(cut.error, CURLE_OK);
  EXPECT_LT(cut.body.size(), 1u << 20);
  EXPECT_TRUE(in_flight_becomes(0));
}

// Bytes already received are relayed while the upstream holds back the rest: the proxy gathers
// small pieces into larger writes, but never waits for more bytes that may be long in coming.
TEST_P(PassThrough, BytesOfAStallingUpstreamMoveOnWithoutWaitingForMore) {
  s3_.put_generated_object("/b/stall", (64 << 10) + 1);
  Fault stall;
  stall.chunk_delay = 4s;  // one 64 KiB piece, then the last byte four seconds later
  s3_.set_fault("/b/stall", stall);
  CurlClient c(GetParam());
  RequestOptions o;
  o.headers = {upstream("/b/stall")};
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> first_piece;
  std::uint64_t got = 0;
  o.on_data = [&](std::string_view chunk) {
    got += chunk.size();
    if (got >= (64u << 10) && !first_piece)
      first_piece = std::chrono::steady_clock::now() - started;
    return true;
  };
  HttpReply r = c.request(proxy_->url("/"), o);
  EXPECT_EQ(r.error, CURLE_OK);
  EXPECT_EQ(got, (64u << 10) + 1);
  ASSERT_TRUE(first_piece);
  EXPECT_LT(*first_piece, 2s);  // the first piece left before the upstream sent the last byte
}

// A client that leaves while the proxy waits on S3 (a range fetch, then a pass-through) abandons
// the wait: the request stops counting at once and nothing further is sent upstream for it.
TEST_P(PassThrough, ClientLeavingDuringAnUpstreamWaitAbandonsIt) {
  s3_.put_object("/b/slow", std::string(1 << 20, 's'));
  Fault slow;
  slow.delay = 3s;
  s3_.set_fault("/b/slow", slow);
  for (const char* extent : {"x-l2-cache-range: s@0-1048575", "x-request-size: 1"}) {
    SCOPED_TRACE(extent);
    const std::uint64_t sent_before = stats()["upstream_requests_total"].get<std::uint64_t>();
    {
      CurlClient c(GetParam());
      RequestOptions o;
      o.headers = {upstream("/b/slow"), "range: bytes=0-99", extent};
      // The client leaves once S3 has the proxy's request, which S3 answers only seconds later.
      const std::size_t seen_before = s3_.request_count();
      o.on_progress = [&] { return s3_.request_count() == seen_before; };
      HttpReply r = c.request(proxy_->url("/"), o);
      EXPECT_NE(r.error, CURLE_OK);
    }
    const auto left = std::chrono::steady_clock::now();
    EXPECT_TRUE(in_flight_becomes(0));
    EXPECT_LT(std::chrono::steady_clock::now() - left, 2500ms) << "released before S3 answered";
    EXPECT_EQ(stats()["upstream_requests_total"].get<std::uint64_t>(), sent_before + 1);
  }
}

// Several GiB to a reader that keeps stalling: the proxy pauses the upstream instead of buffering.
TEST_F(ProxyTest, LargePassThroughToSlowReaderStaysInBoundedMemory) {
  constexpr std::uint64_t kSize = 3ull << 30;
  s3_.put_generated_object("/b/huge", kSize);
  CurlClient c;
  RequestOptions o;
  o.headers = {upstream("/b/huge")};
  o.deadline = 280s;  // a few seconds here; a sanitizer build at -O0 takes minutes
  std::uint64_t got = 0;
  std::uint64_t next_stall = 0;
  bool intact = true;
  o.on_data = [&](std::string_view chunk) {
    if ((got & 0xFFFFF) < chunk.size()) intact = intact && matches_pattern(got, chunk);
    got += chunk.size();
    if (got >= next_stall) {
      std::this_thread::sleep_for(150ms);  // the reader stalls every 256 MiB
      next_stall += 256ull << 20;
    }
    return true;
  };
  HttpReply r = c.request(proxy_->url("/"), o);
  EXPECT_EQ(r.error, CURLE_OK);
  EXPECT_EQ(got, kSize);
  EXPECT_TRUE(intact);
  const std::uint64_t peak = peak_rss_kib(proxy_->pid());
  EXPECT_GT(peak, 0u);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory and quarantine make the resident size meaningless here.
  std::cout << "peak RSS under a sanitizer: " << peak << " KiB (not checked)\n";
#else
  EXPECT_LT(peak, 100u * 1024) << "peak RSS " << peak << " KiB";
#endif
}

TEST_F(ProxyTest, SigtermWhileABodyStreamsLetsItFinish) {
  s3_.put_generated_object("/b/slow", 2 << 20);
  Fault slow;
  slow.chunk_delay = 20ms;
  s3_.set_fault("/b/slow", slow);
  std::atomic<bool> streaming{false};
  auto body = std::async(std::launch::async, [&] {
    CurlClient c;
    RequestOptions o;
    o.headers = {upstream("/b/slow")};
    std::uint64_t got = 0;
    o.on_data = [&](std::string_view chunk) {
      got += chunk.size();
      streaming = true;
      return true;
    };
    HttpReply r = c.request(proxy_->url("/"), o);
    return r.error == CURLE_OK && got == (2u << 20);
  });
  ASSERT_TRUE(eventually([&] { return streaming.load(); })) << "no body byte arrived";
  proxy_->signal(SIGTERM);
  wait_until("the stop to refuse new connections",
             [&] { return CurlClient().get(proxy_->url("/healthz")).error != CURLE_OK; });
  // The body takes more than half a second; a listener that stayed open until the process ended
  // would have let the body end first.
  EXPECT_FALSE(ready_within(body, 0ms)) << "new connections were taken until the body ended";
  ASSERT_TRUE(ready_within(body, 30s)) << "the body did not end";
  EXPECT_TRUE(body.get());
  EXPECT_EQ(proxy_->wait_exit(10s), 0);
  EXPECT_FALSE(fs::exists(proxy_->state_dir() / "quarry-lane-relay.port"));
  EXPECT_FALSE(fs::exists(proxy_->state_dir() / "quarry-lane-relay.pid"));
}

}  // namespace
}  // namespace qlr::test

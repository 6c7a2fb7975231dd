// The client on our own event loop against the fake S3 over real TLS on 127.0.0.1: range fetches
// and streamed bodies, connection reuse and its limits, TLS session resumption, failures of the
// upstream, and outbound proxies (a real CONNECT proxy, refusing ones, none listening).
#include "upstream/native_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_s3.hpp"
#include "support/outside_servers.hpp"
#include "support/scripted_upstream.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"

namespace qlr::upstream {
namespace {

// Where a GET of `url` goes, as the proxy takes it from the parsed URL.
UpstreamTarget target(const std::string& url) {
  const std::optional<url::Url> parsed = url::parse(url);
  EXPECT_TRUE(parsed) << url;
  const std::optional<UpstreamTarget> t = parsed ? target_of(*parsed) : std::nullopt;
  EXPECT_TRUE(t) << url;
  return t.value_or(UpstreamTarget{});
}

namespace asio = boost::asio;
using test::FakeS3;
using test::Fault;

constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;

// What one exchange gave, read the way the proxy reads it.
struct Read {
  std::optional<std::string> error;
  long status = 0;
  http::Headers headers;
  std::optional<std::string> body;  // streamed: all blocks; collected: the body
  std::size_t blocks = 0;
  bool body_failed = false;
  unsigned attempts = 0;
};

class NativeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the proxy does for the whole process: OpenSSL writes the socket itself, and a write to a
    // connection the server has reset then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    s3_.put_generated_object("/b/obj", kSize);
  }
  void TearDown() override {
    for (const char* name : {"SSL_CERT_FILE", "HTTPS_PROXY", "NO_PROXY"}) ::unsetenv(name);
  }

  // The client with one worker on `io_`, trusting the fake S3; `env` set while it is built.
  void build(std::uint64_t idle_per_host, std::vector<std::pair<const char*, std::string>> env,
             const std::string& ca_file = {},
             std::chrono::seconds idle_timeout = std::chrono::seconds(20)) {
    ::setenv("SSL_CERT_FILE", ca_file.empty() ? s3_.ca_file().c_str() : ca_file.c_str(), 1);
    for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
    std::expected<std::shared_ptr<NativeClient>, Error> built = NativeClient::build(
        {io_.get_executor()}, {.idle_per_host = idle_per_host, .idle_timeout = idle_timeout});
    ASSERT_TRUE(built) << built.error().message;
    client_ = std::move(*built);
  }

  // One GET of `path`, run to its end on the worker.
  Read read(const std::string& path, http::Headers headers, bool collect = false) {
    return read_url(s3_.url(path), std::move(headers), collect);
  }

  Read read_url(const std::string& url, http::Headers headers, bool collect) {
    auto run = [&]() -> asio::awaitable<Read> {
      Read r;
      std::optional<std::size_t> limit;
      if (collect) limit = kSize;
      std::unique_ptr<Exchange> x = client_->get(io_.get_executor(), target(url), headers, limit);
      std::expected<void, UpstreamError> head = co_await x->head();
      if (!head) {
        r.error = std::move(head.error().detail);
        co_return r;
      }
      r.status = x->status();
      r.headers = x->headers();
      if (collect) {
        std::expected<std::string, UpstreamError> body = co_await x->body();
        if (body) r.body = std::move(*body);
      } else {
        r.body.emplace();
        for (;;) {
          http::BodyChunk c = co_await x->next();
          if (c.error) {
            r.body_failed = true;
            break;
          }
          if (c.chunk.empty()) break;
          ++r.blocks;
          r.body->append(c.chunk.view());
        }
      }
      r.attempts = static_cast<PooledExchange&>(*x).attempts();
      co_return r;
    };
    std::future<Read> f = asio::co_spawn(io_, run(), asio::use_future);
    return run_until_ready(f);
  }

  // Runs the worker until `f` has its value (the pool's timers keep it busy beyond that).
  template <class T>
  T run_until_ready(std::future<T>& f) {
    io_.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
    return f.get();
  }

  // One streamed read, as a coroutine of its own (its arguments live in its frame).
  asio::awaitable<Read> read_streamed(std::string url, http::Headers headers) {
    Read r;
    std::unique_ptr<Exchange> x = client_->get(io_.get_executor(), target(url), headers);
    std::expected<void, UpstreamError> head = co_await x->head();
    if (!head) {
      r.error = std::move(head.error().detail);
      co_return r;
    }
    r.status = x->status();
    r.body.emplace();
    for (;;) {
      http::BodyChunk c = co_await x->next();
      if (c.error) r.body_failed = true;
      if (c.error || c.chunk.empty()) break;
      r.body->append(c.chunk.view());
    }
    co_return r;
  }

  // `n` streamed reads of `url` at once on the worker.
  std::vector<Read> read_together(const std::string& url, const http::Headers& headers, int n) {
    std::vector<std::future<Read>> started;
    for (int i = 0; i < n; ++i) {
      started.push_back(asio::co_spawn(io_, read_streamed(url, headers), asio::use_future));
    }
    std::vector<Read> reads;
    for (std::future<Read>& f : started) reads.push_back(run_until_ready(f));
    return reads;
  }

  ConnectionPool& pool() { return *client_->pool_for(io_.get_executor()); }

  FakeS3 s3_;
  asio::io_context io_;
  std::shared_ptr<NativeClient> client_;
};

TEST_F(NativeClientTest, RangeFetchAndStreamedBodyOverOneReusedConnection) {
  build(64, {});
  Read range = read("/b/obj", {{"range", "bytes=100-65635"}}, true);
  ASSERT_FALSE(range.error) << *range.error;
  EXPECT_EQ(range.status, 206);
  ASSERT_TRUE(range.body);
  EXPECT_EQ(range.body->size(), 65536u);
  EXPECT_TRUE(test::matches_pattern(100, *range.body));

  Read whole = read("/b/obj", {});
  ASSERT_FALSE(whole.error) << *whole.error;
  EXPECT_EQ(whole.status, 200);
  EXPECT_FALSE(whole.body_failed);
  EXPECT_EQ(whole.body->size(), kSize);
  EXPECT_TRUE(test::matches_pattern(0, *whole.body));
  EXPECT_GT(whole.blocks, 1u);  // handed on in blocks, not whole

  EXPECT_EQ(s3_.connections_accepted(), 1u);
  EXPECT_EQ(pool().connections_opened(), 1u);
  EXPECT_EQ(pool().idle_connections(), 1u);

  // Sent as the client asked, plus the default accept; no user agent, no encoding asked for.
  std::vector<test::RecordedRequest> sent = s3_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("range"), "bytes=100-65635");
  EXPECT_EQ(sent[0].header("accept"), "*/*");
  EXPECT_FALSE(sent[0].has_header("user-agent"));
  EXPECT_FALSE(sent[0].has_header("accept-encoding"));
  EXPECT_EQ(sent[1].target, "/b/obj");
}

TEST_F(NativeClientTest, ChunkedAndCloseDelimitedBodiesStreamAndCollect) {
  for (Fault::Framing framing : {Fault::Framing::Chunked, Fault::Framing::Close}) {
    SCOPED_TRACE(framing == Fault::Framing::Chunked ? "chunked" : "ended by the close");
    build(64, {});
    s3_.set_fault("/b/obj", Fault{.framing = framing});
    Read whole = read("/b/obj", {});
    ASSERT_FALSE(whole.error) << *whole.error;
    EXPECT_EQ(whole.status, 200);
    EXPECT_FALSE(whole.body_failed);
    ASSERT_EQ(whole.body->size(), kSize);
    EXPECT_TRUE(test::matches_pattern(0, *whole.body));
    Read range = read("/b/obj", {{"range", "bytes=7-100006"}}, true);
    ASSERT_FALSE(range.error) << *range.error;
    ASSERT_TRUE(range.body);
    EXPECT_EQ(range.body->size(), 100000u);
    EXPECT_TRUE(test::matches_pattern(7, *range.body));
    // A connection whose chunked body ended is kept; one whose body ended with the close is not.
    EXPECT_EQ(pool().idle_connections(), framing == Fault::Framing::Chunked ? 1u : 0u);
  }
}

TEST_F(NativeClientTest, HeadsOverTheBoundOrWithoutAValidStatusFailTheRead) {
  build(64, {});
  struct Case {
    const char* name;
    Fault fault;
    const char* error;
  } cases[] = {
      {"one huge field", Fault{.extra_headers = {{"x-pad", std::string(300 * 1024, 'p')}}},
       "too large"},
      {"many fields",
       Fault{.extra_headers = std::vector<std::pair<std::string, std::string>>(
                 5000, {"x-pad", std::string(60, 'p')})},
       "too large"},
      {"status out of range", Fault{.status = 999}, "status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s3_.set_fault("/b/obj", c.fault);
    Read r = read("/b/obj", {});
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find(c.error), std::string::npos) << *r.error;
  }
  s3_.clear_fault("/b/obj");
  Read fine = read("/b/obj", {{"range", "bytes=0-9"}}, true);
  ASSERT_FALSE(fine.error) << *fine.error;
  EXPECT_TRUE(test::matches_pattern(0, *fine.body));
}

TEST_F(NativeClientTest, OwnAcceptReplacesTheDefault) {
  build(64, {});
  Read r = read("/b/obj", {{"range", "bytes=0-9"}, {"accept", "application/x-thing"}});
  ASSERT_FALSE(r.error);
  std::vector<test::RecordedRequest> sent = s3_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("accept"), "application/x-thing");
}

TEST_F(NativeClientTest, NoIdleConnectionsMeansANewConnectionEachTimeThatResumesTheSession) {
  build(0, {});
  for (int i = 0; i < 3; ++i) {
    Read r = read("/b/obj", {{"range", "bytes=0-99"}}, true);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.body->size(), 100u);
  }
  EXPECT_EQ(s3_.connections_accepted(), 3u);
  EXPECT_EQ(pool().idle_connections(), 0u);
  EXPECT_EQ(pool().connections_opened(), 3u);
  EXPECT_GE(pool().sessions_resumed(), 2u) << "later connections did not resume the TLS session";
}

TEST_F(NativeClientTest, AnyStatusIsHandedBackAndOnlyA206IsCollected) {
  build(64, {});
  s3_.set_fault("/b/obj", Fault{.status = 404});
  Read streamed = read("/b/obj", {});
  ASSERT_FALSE(streamed.error);
  EXPECT_EQ(streamed.status, 404);
  EXPECT_FALSE(streamed.body->empty());
  Read collected = read("/b/obj", {{"range", "bytes=0-9"}}, true);
  ASSERT_FALSE(collected.error);
  EXPECT_EQ(collected.status, 404);
  EXPECT_FALSE(collected.body);

  s3_.set_fault("/b/obj", Fault{.status = 302, .extra_headers = {{"location", "/elsewhere"}}});
  Read redirect = read("/b/obj", {});
  ASSERT_FALSE(redirect.error);
  EXPECT_EQ(redirect.status, 302);
  const std::string* location = http::find_header(redirect.headers, "location");
  ASSERT_TRUE(location);
  EXPECT_EQ(*location, "/elsewhere");
  EXPECT_EQ(s3_.request_count(), 3u);  // the redirect was not followed
}

TEST_F(NativeClientTest, ABodyCutShortFailsTheReadAndTheConnectionIsNotKept) {
  build(64, {});
  s3_.set_fault("/b/obj", Fault{.reset_after_bytes = 200000});
  Read streamed = read("/b/obj", {});
  ASSERT_FALSE(streamed.error);
  EXPECT_TRUE(streamed.body_failed);
  EXPECT_LE(streamed.body->size(), 200000u);
  Read collected = read("/b/obj", {{"range", "bytes=0-299999"}}, true);
  ASSERT_FALSE(collected.error);
  EXPECT_FALSE(collected.body);
  EXPECT_EQ(pool().idle_connections(), 0u);
}

TEST_F(NativeClientTest, ALongerBodyThanAskedForIsNotCollected) {
  build(64, {});
  auto run = [&]() -> asio::awaitable<std::optional<std::string>> {
    std::unique_ptr<Exchange> x = client_->get(io_.get_executor(), target(s3_.url("/b/obj")),
                                               {{"range", "bytes=0-99999"}}, 1000);
    std::expected<void, UpstreamError> head = co_await x->head();
    if (!head) co_return std::string("head failed");
    std::expected<std::string, UpstreamError> body = co_await x->body();
    if (!body) co_return std::nullopt;
    co_return std::move(*body);
  };
  std::future<std::optional<std::string>> f = asio::co_spawn(io_, run(), asio::use_future);
  EXPECT_FALSE(run_until_ready(f));
}

TEST_F(NativeClientTest, AnIdleConnectionTheServerClosedIsNotReused) {
  build(64, {});
  s3_.set_fault("/b/obj", Fault{.close_after_answer = true});
  for (int i = 0; i < 3; ++i) {
    Read r = read("/b/obj", {{"range", "bytes=0-99"}}, true);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(test::matches_pattern(0, *r.body));
    EXPECT_EQ(r.attempts, 1u) << "the closed connection was tried";
    // Idle: the server's close has been made, so it is waiting on the pool's connection.
    ASSERT_TRUE(test::wait_until("the server closed its connection",
                                 [&] { return s3_.connections_closed() == std::size_t(i + 1); }));
  }
  EXPECT_EQ(s3_.connections_accepted(), 3u);
  EXPECT_EQ(s3_.request_count(), 3u);
}

TEST_F(NativeClientTest, ARequestLostToAnIdleCloseIsSentOnceMoreOnANewConnection) {
  build(64, {});
  s3_.set_fault("/b/obj", Fault{.close_reused_unanswered = true});
  Read first = read("/b/obj", {{"range", "bytes=0-99"}}, true);
  ASSERT_FALSE(first.error) << *first.error;
  Read second = read("/b/obj", {}, false);
  ASSERT_FALSE(second.error) << *second.error;
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body->size(), kSize);
  EXPECT_EQ(second.attempts, 2u);
  EXPECT_EQ(s3_.connections_accepted(), 2u);
  EXPECT_EQ(s3_.request_count(), 3u);  // the lost request reached the server, then the repeat

  // A failure on a connection opened for the request is its answer: no second attempt.
  build(0, {});
  s3_.set_fault("/b/obj", Fault{.reset_after_bytes = 0});
  Read cut = read("/b/obj", {}, false);
  ASSERT_FALSE(cut.error);  // the head came: the body fails, nothing is repeated
  EXPECT_TRUE(cut.body_failed);
  EXPECT_EQ(cut.attempts, 1u);
}

// Whether an HTTP/2 attempt that failed goes out again is decided by how it ended: a stream the
// server never took (refused, or beyond the last stream its GOAWAY accepted) on a connection that
// had served a request is sent once more on a new connection; a stream whose answer had begun and
// that the server did not refuse is not.
TEST_F(NativeClientTest, HowAnHttp2AttemptEndedDecidesWhetherItIsSentAgain) {
  const test::TestCa ca;
  struct Case {
    const char* name;
    std::function<std::string(const test::ScriptedRequest&)> second_answer;
    unsigned attempts;
    bool read_fails;
  } cases[] = {
      {"GOAWAY that took only the first stream",
       [](const test::ScriptedRequest& r) { return test::h2::goaway(r.stream_id - 2, 0); }, 2,
       false},
      {"REFUSED_STREAM",
       [](const test::ScriptedRequest& r) { return test::h2::rst_stream(r.stream_id, 7); }, 2,
       false},
      {"an INTERNAL_ERROR reset after an interim head",
       [](const test::ScriptedRequest& r) {
         return test::h2::headers(r.stream_id, {{":status", "103"}}, false) +
                test::h2::rst_stream(r.stream_id, 2);
       },
       1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedUpstream upstream(ca, {test::ScriptedProtocol::Http2, true},
                                    [&](const test::ScriptedRequest& r) {
                                      test::ScriptedReply reply;
                                      if (r.connection == 0 && r.on_connection == 1) {
                                        reply.bytes = c.second_answer(r);
                                      } else {
                                        reply.bytes = test::honest_h2_answer(r, 100);
                                      }
                                      return reply;
                                    });
    build(64, {}, ca.ca_file());
    Read first = read_url(upstream.url("/o"), {{"range", "bytes=0-9"}}, true);
    ASSERT_FALSE(first.error) << *first.error;
    Read second = read_url(upstream.url("/o"), {{"range", "bytes=0-9"}}, true);
    EXPECT_EQ(bool(second.error), c.read_fails);
    if (!c.read_fails) {
      ASSERT_TRUE(second.body);
      EXPECT_TRUE(test::matches_pattern(0, *second.body));
      EXPECT_EQ(second.attempts, c.attempts);
    }
    EXPECT_EQ(upstream.requests().size(), 1 + c.attempts);
    EXPECT_EQ(upstream.connections_accepted(), c.attempts);
  }
}

// A request with no head after the hedge delay goes out once more on a new connection; the first
// head wins, and the attempt that lost gives up its connection (HTTP/1.1: closed) or its stream
// (HTTP/2: reset). The hedge waits for the budget: twenty requests first.
TEST_F(NativeClientTest, AStalledRequestIsHedgedOnANewConnectionAndTheFirstHeadWins) {
  const test::TestCa ca;
  for (const test::ScriptedProtocol protocol :
       {test::ScriptedProtocol::Http1, test::ScriptedProtocol::Http2}) {
    SCOPED_TRACE(protocol == test::ScriptedProtocol::Http1 ? "HTTP/1.1" : "HTTP/2");
    test::ScriptedUpstream upstream(ca, {protocol, true}, [&](const test::ScriptedRequest& r) {
      test::ScriptedReply reply;  // the first request for byte 7 is never answered
      if (r.range() && r.range()->first == 7 && r.connection == 0) return reply;
      reply.bytes = protocol == test::ScriptedProtocol::Http1 ? test::honest_http1_answer(r, 100)
                                                              : test::honest_h2_answer(r, 100);
      return reply;
    });
    ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
    std::expected<std::shared_ptr<NativeClient>, Error> built =
        NativeClient::build({io_.get_executor()},
                            {.hedge = {HedgeSetting::Mode::Fixed, std::chrono::milliseconds(50)}});
    ASSERT_TRUE(built);
    client_ = std::move(*built);
    for (int i = 0; i < 20; ++i) {
      Read r = read_url(upstream.url("/o"), {{"range", "bytes=0-9"}}, true);
      ASSERT_FALSE(r.error) << *r.error;
    }
    auto run = [&]() -> asio::awaitable<ExchangeReport> {
      std::unique_ptr<Exchange> x = client_->get(io_.get_executor(), target(upstream.url("/o")),
                                                 {{"range", "bytes=7-9"}}, 100);
      std::expected<void, UpstreamError> head = co_await x->head();
      EXPECT_TRUE(head) << head.error().detail;
      if (!head) co_return x->report();
      std::expected<std::string, UpstreamError> body = co_await x->body();
      EXPECT_TRUE(body && test::matches_pattern(7, *body));
      co_return x->report();
    };
    std::future<ExchangeReport> f = asio::co_spawn(io_, run(), asio::use_future);
    const ExchangeReport report = run_until_ready(f);
    EXPECT_TRUE(report.hedged);
    EXPECT_TRUE(report.hedge_won);
    EXPECT_EQ(report.requests_sent, 2u);
    EXPECT_EQ(report.connections_opened, 1u) << "the hedge's own";
    EXPECT_EQ(upstream.connections_accepted(), 2u);
    // The loser lets go once the worker runs on.
    io_.restart();
    if (protocol == test::ScriptedProtocol::Http1) {
      // Its connection is closed; the winner's waits in the pool.
      EXPECT_TRUE(test::wait_until("the stalled connection closed", [&] {
        io_.poll();
        return upstream.open_connections() == 1;
      }));
    } else {
      ASSERT_TRUE(test::wait_until("the stalled stream reset", [&] {
        io_.poll();
        return !upstream.resets_received().empty();
      }));
      EXPECT_EQ(upstream.resets_received().front().second, 8u);  // CANCEL
    }
    client_.reset();
  }
}

// The peer's limits: a burst to a host whose protocol is not known yet opens at most a few
// connections and the rest share the HTTP/2 connection that one of them opened; a connection at
// the server's SETTINGS_MAX_CONCURRENT_STREAMS takes no more streams, so new ones go to another.
TEST_F(NativeClientTest, Http2ConnectionsKeepWithinThePeersLimits) {
  const test::TestCa ca;
  test::ScriptedUpstream open_host(ca, {test::ScriptedProtocol::Http2, true},
                                   [&](const test::ScriptedRequest& r) {
                                     test::ScriptedReply reply;
                                     reply.bytes = test::honest_h2_answer(r, 100);
                                     return reply;
                                   });
  build(64, {}, ca.ca_file());
  std::vector<Read> burst = read_together(open_host.url("/o"), {{"range", "bytes=0-9"}}, 12);
  for (const Read& r : burst) {
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(test::matches_pattern(0, *r.body));
  }
  EXPECT_LE(open_host.connections_accepted(), ConnectionPool::kFirstOpenings);

  // One stream at a time, the server says in its preface; its answers come slowly, so that two
  // streams would overlap. (A connection just opened takes streams until its peer's SETTINGS
  // arrive; nghttp2 then holds any stream beyond the limit back until one ends.)
  std::atomic<bool> slow{false};
  test::ScriptedUpstream one_stream_host(
      ca, {test::ScriptedProtocol::Http2, true, {{3, 1}}}, [&](const test::ScriptedRequest& r) {
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        test::ScriptedReply reply;
        reply.bytes = test::honest_h2_answer(r, 100);
        return reply;
      });
  Read first = read_url(one_stream_host.url("/o"), {{"range", "bytes=0-9"}}, true);
  ASSERT_FALSE(first.error) << *first.error;
  slow = true;
  burst = read_together(one_stream_host.url("/o"), {{"range", "bytes=0-9"}}, 2);
  for (const Read& r : burst) ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(one_stream_host.connections_accepted(), 2u)
      << "a second stream at once goes to a second connection";
}

TEST_F(NativeClientTest, AnUnreachableHostFailsTheHead) {
  build(64, {});
  Read nobody =
      read_url("https://127.0.0.1:" + std::to_string(test::unused_port()) + "/b/obj", {}, false);
  ASSERT_TRUE(nobody.error);
  EXPECT_NE(nobody.error->find("could not connect"), std::string::npos) << *nobody.error;
}

TEST_F(NativeClientTest, UntrustedCertificateFailsTheHandshake) {
  FakeS3 other;  // a CA of its own, not trusted here
  other.put_generated_object("/b/obj", 10);
  build(64, {});
  Read r = read_url(other.url("/b/obj"), {}, false);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("TLS handshake"), std::string::npos) << *r.error;
  EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(NativeClientTest, ReadsThroughARealConnectProxy) {
  test::Tinyproxy tinyproxy;
  build(64, {{"HTTPS_PROXY", tinyproxy.url()}});
  for (int i = 0; i < 2; ++i) {
    Read r = read("/b/obj", {{"range", "bytes=10-19"}}, true);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(test::matches_pattern(10, *r.body));
  }
  EXPECT_EQ(tinyproxy.tunnels(), 1u);  // the second read reused the tunnel
}

TEST_F(NativeClientTest, RefusingOrMissingProxiesFailAtOnceAndNoProxyHostsGoDirect) {
  test::RefusingProxy forbidding(403);
  test::RefusingProxy wants_login(407);
  struct Case {
    std::string proxy;
    const char* error;
  } cases[] = {
      {forbidding.url(), "(403)"},
      {wants_login.url(), "(407)"},
      {"http://127.0.0.1:" + std::to_string(test::unused_port()), "outbound proxy"},
      {"socks5://127.0.0.1:1", "unsupported proxy scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    build(64, {{"HTTPS_PROXY", c.proxy}});
    Read r = read("/b/obj", {});
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find(c.error), std::string::npos) << *r.error;
  }
  EXPECT_EQ(s3_.request_count(), 0u);

  build(64, {{"HTTPS_PROXY", forbidding.url()}, {"NO_PROXY", "example.com, 127.0.0.1"}});
  const std::size_t before = forbidding.connections();
  Read direct = read("/b/obj", {{"range", "bytes=0-9"}}, true);
  ASSERT_FALSE(direct.error) << *direct.error;
  EXPECT_EQ(forbidding.connections(), before);
}

// nginx speaking HTTP/2 (chosen by ALPN) as the upstream.
class NativeClientHttp2Test : public NativeClientTest {
 protected:
  void SetUp() override {
    NativeClientTest::SetUp();
    std::filesystem::create_directories(nginx_.root() / "b");
    std::string bytes(kBig, '\0');
    for (std::size_t i = 0; i < kBig; ++i) bytes[i] = test::pattern_byte(i);
    std::ofstream(nginx_.root() / "b" / "obj", std::ios::binary) << bytes;
  }

  // Larger than a stream's window and than the connection's: the windows must reopen.
  static constexpr std::size_t kBig = 20 * 1024 * 1024 + 5;

  test::TestCa ca_;
  test::NginxTlsUpstream nginx_{ca_};
};

TEST_F(NativeClientHttp2Test, RangesAndWholeBodiesOverOneMultiplexedConnection) {
  build(64, {}, ca_.ca_file());
  Read range = read_url(nginx_.url("/b/obj"), {{"range", "bytes=1000-263143"}}, true);
  ASSERT_FALSE(range.error) << *range.error;
  EXPECT_EQ(range.status, 206);
  ASSERT_TRUE(range.body);
  EXPECT_EQ(range.body->size(), 262144u);
  EXPECT_TRUE(test::matches_pattern(1000, *range.body));

  Read whole = read_url(nginx_.url("/b/obj"), {}, false);
  ASSERT_FALSE(whole.error) << *whole.error;
  EXPECT_EQ(whole.status, 200);
  EXPECT_FALSE(whole.body_failed);
  ASSERT_EQ(whole.body->size(), kBig);
  EXPECT_TRUE(test::matches_pattern(0, *whole.body));

  std::vector<Read> together =
      read_together(nginx_.url("/b/obj"), {{"range", "bytes=0-2097151"}}, 6);
  for (const Read& r : together) {
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body->size(), 2097152u);
    EXPECT_TRUE(test::matches_pattern(0, *r.body));
  }
  EXPECT_EQ(pool().connections_opened(), 1u) << "the streams did not share the connection";
  EXPECT_EQ(pool().idle_connections(), 1u);

  const std::string log = nginx_.access_log();
  EXPECT_NE(log.find("HTTP/2.0 206 bytes=1000-263143"), std::string::npos) << log;
  EXPECT_EQ(log.find("HTTP/1.1"), std::string::npos) << log;
}

TEST_F(NativeClientHttp2Test, ABurstToAnHttp2HostWaitsForOneNewConnection) {
  build(64, {}, ca_.ca_file(), std::chrono::seconds(1));
  Read first = read_url(nginx_.url("/b/obj"), {{"range", "bytes=0-9"}}, true);
  ASSERT_FALSE(first.error) << *first.error;
  // Idle past the timeout: the pool's sweep, a second later than now, closes the connection.
  pool().close_expired(std::chrono::steady_clock::now() + std::chrono::milliseconds(1001));
  ASSERT_EQ(pool().idle_connections(), 0u);

  std::vector<Read> burst = read_together(nginx_.url("/b/obj"), {{"range", "bytes=0-99"}}, 6);
  for (const Read& r : burst) {
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(test::matches_pattern(0, *r.body));
  }
  EXPECT_EQ(pool().connections_opened(), 2u) << "the burst opened a connection per read";
}

TEST_F(NativeClientHttp2Test, ADroppedExchangeResetsItsStreamAndTheConnectionGoesOn) {
  build(64, {}, ca_.ca_file());
  auto abandon = [&]() -> asio::awaitable<bool> {
    std::unique_ptr<Exchange> x =
        client_->get(io_.get_executor(), target(nginx_.url("/b/obj")), {});
    std::expected<void, UpstreamError> head = co_await x->head();
    if (!head) co_return false;
    http::BodyChunk c = co_await x->next();
    co_return !c.error && !c.chunk.empty();
  };  // the exchange goes with most of the body unread
  std::future<bool> f = asio::co_spawn(io_, abandon(), asio::use_future);
  EXPECT_TRUE(run_until_ready(f));
  Read after = read_url(nginx_.url("/b/obj"), {{"range", "bytes=5-9"}}, true);
  ASSERT_FALSE(after.error) << *after.error;
  EXPECT_TRUE(test::matches_pattern(5, *after.body));
  EXPECT_EQ(pool().connections_opened(), 1u);
}

TEST_F(NativeClientHttp2Test, NoIdleConnectionsMeansOneConnectionPerRequestResumingTheSession) {
  build(0, {}, ca_.ca_file());
  for (int i = 0; i < 3; ++i) {
    Read r = read_url(nginx_.url("/b/obj"), {{"range", "bytes=0-99"}}, true);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(test::matches_pattern(0, *r.body));
  }
  EXPECT_EQ(pool().connections_opened(), 3u);
  EXPECT_EQ(pool().idle_connections(), 0u);
  EXPECT_GE(pool().sessions_resumed(), 2u);
}

// A pool that ends before an HTTP/2 connection it opened (a pool made for one request, or the
// client going away) closes it. Otherwise the connection would go on reading, and a TLS session
// ticket the server sends late would be stored into the pool's session slot, which is gone.
TEST_F(NativeClientTest, APoolThatEndsClosesItsHttp2Connections) {
  const test::TestCa ca;
  test::ScriptedUpstream upstream(ca, {test::ScriptedProtocol::Http2, true},
                                  [](const test::ScriptedRequest& r) {
                                    test::ScriptedReply reply;
                                    reply.new_session_ticket = true;
                                    reply.bytes = test::honest_h2_answer(r, 100);
                                    return reply;
                                  });
  build(64, {}, ca.ca_file());
  auto open = [&]() -> asio::awaitable<std::shared_ptr<Http2Connection>> {
    std::shared_ptr<ConnectionPool> pool = client_->pool_for(io_.get_executor());
    std::expected<Lease, UpstreamError> lease =
        co_await pool->acquire(target(upstream.url("/o")), Fresh::Yes);
    if (!lease) co_return nullptr;
    co_return std::get<std::shared_ptr<Http2Connection>>(std::move(lease->connection));
  };
  std::future<std::shared_ptr<Http2Connection>> f = asio::co_spawn(io_, open(), asio::use_future);
  std::shared_ptr<Http2Connection> connection = run_until_ready(f);
  ASSERT_TRUE(connection);
  ASSERT_FALSE(connection->ended());

  client_.reset();  // the client and its pool end
  EXPECT_TRUE(connection->ended());
  // A request on it now would bring the late ticket: none can start.
  std::shared_ptr<Http2Stream> stream =
      connection->submit(http2_request_fields(target(upstream.url("/o")), {}), 100);
  EXPECT_FALSE(stream);
  io_.restart();
  while (stream && !stream->closed) io_.run_one_for(std::chrono::seconds(5));
  EXPECT_TRUE(connection->ended());
}

TEST_F(NativeClientHttp2Test, Http2InsideAConnectTunnel) {
  test::Tinyproxy tinyproxy;
  build(64, {{"HTTPS_PROXY", tinyproxy.url()}}, ca_.ca_file());
  Read r = read_url(nginx_.url("/b/obj"), {{"range", "bytes=0-65535"}}, true);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_TRUE(test::matches_pattern(0, *r.body));
  EXPECT_EQ(tinyproxy.tunnels(), 1u);
  EXPECT_NE(nginx_.access_log().find("HTTP/2.0 206 bytes=0-65535"), std::string::npos);
}

}  // namespace
}  // namespace qlr::upstream

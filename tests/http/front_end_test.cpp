// The HTTP front end in process: a test router served by `serve` on a loopback port, driven by
// libcurl over HTTP/1.1 and h2c. Covers streamed bodies under a slow reader (bounded memory),
// abandoning a stream when the client goes away, concurrent dispatch on one h2c connection, and
// the graceful drain.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "http/front_end_harness.hpp"
#include "http/listener.hpp"
#include "support/curl_client.hpp"
#include "support/h2load.hpp"
#include "support/wait.hpp"

namespace qlr::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CurlClient;
using test::Protocol;
using test_front::FrontEnd;

constexpr std::size_t kBlock = 64 * 1024;

// The byte at offset `o` of every streamed test body.
char pattern_at(std::uint64_t o) {
  return static_cast<char>((o * 131 + o / kBlock) & 0xff);
}

struct StreamStats {
  std::atomic<std::uint64_t> produced{0};
  std::atomic<int> alive{0};
  // While set, a stream that has sent its first chunk waits before the next one, so a test can
  // look at the server with a response certainly in flight.
  std::atomic<bool> hold{false};
};

// A body of `total` bytes in 64 KiB chunks, each produced on demand after an optional delay.
class PatternStream : public BodyStream {
 public:
  PatternStream(std::uint64_t total, std::chrono::milliseconds delay, StreamStats& stats)
      : total_(total), delay_(delay), stats_(stats) {
    ++stats_.alive;
  }
  ~PatternStream() override { --stats_.alive; }

  asio::awaitable<BodyChunk> next() override {
    while (offset_ > 0 && stats_.hold) {
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (delay_.count() > 0) {
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex, delay_);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (offset_ >= total_) co_return BodyChunk{};
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, total_ - offset_));
    auto buf = std::make_shared<std::string>(n, '\0');
    for (std::size_t i = 0; i < n; ++i) (*buf)[i] = pattern_at(offset_ + i);
    offset_ += n;
    stats_.produced += n;
    co_return BodyChunk{{}, ByteSlice::share(std::move(buf), 0, n)};
  }

 private:
  std::uint64_t total_;
  std::uint64_t offset_ = 0;
  std::chrono::milliseconds delay_;
  StreamStats& stats_;
};

std::shared_ptr<Router> streaming_router(StreamStats& stats, std::uint64_t total,
                                         std::chrono::milliseconds delay) {
  auto router = std::make_shared<Router>();
  router->route("GET", "/stream", [&stats, total, delay](Request) -> asio::awaitable<Response> {
    Response r;
    r.body = std::make_unique<PatternStream>(total, delay, stats);
    co_return r;
  });
  router->route("GET", "/ok",
                [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); });
  return router;
}

bool connect_refused(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rv = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  return rv != 0;
}

class FrontEndTest : public ::testing::TestWithParam<Protocol> {};

INSTANTIATE_TEST_SUITE_P(BothProtocols, FrontEndTest,
                         ::testing::Values(Protocol::Http1, Protocol::H2c), [](const auto& info) {
                           return info.param == Protocol::Http1 ? "Http1" : "H2c";
                         });

// A 512 MiB body to a reader that stalls: the source runs ahead of the reader by no more than
// the transport's buffers (socket buffers and the client's HTTP/2 window), and every byte
// arrives intact.
TEST_P(FrontEndTest, StreamsLargeBodyToSlowReaderInBoundedMemory) {
  constexpr std::uint64_t kTotal = 512ull << 20;
  constexpr std::uint64_t kBound = 64ull << 20;
  StreamStats stats;
  FrontEnd fe(streaming_router(stats, kTotal, 0ms));
  CurlClient client(GetParam());

  std::uint64_t received = 0;
  std::uint64_t ahead_while_stalled = 0;
  bool intact = true;
  test::RequestOptions o;
  o.deadline = 240s;  // seconds here; longer under a sanitizer at -O0
  o.on_data = [&](std::string_view chunk) {
    for (std::size_t i = 0; i < chunk.size() && intact; i += 997) {
      intact = chunk[i] == pattern_at(received + i);
    }
    if (received < (1 << 20) && received + chunk.size() >= (1 << 20)) {
      std::this_thread::sleep_for(700ms);  // the reader stalls; the source must wait
      ahead_while_stalled = stats.produced.load() - received;
    }
    received += chunk.size();
    return true;
  };
  test::HttpReply reply = client.request(fe.url("/stream"), o);
  EXPECT_EQ(reply.error, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(intact);
  EXPECT_GT(ahead_while_stalled, 0u);
  EXPECT_LT(ahead_while_stalled, kBound);
}

// A client that leaves in the middle of an endless slow body: the stream is dropped.
TEST_P(FrontEndTest, ClientGoneAbandonsTheStream) {
  StreamStats stats;
  FrontEnd fe(streaming_router(stats, ~0ull, 5ms));
  {
    CurlClient client(GetParam());
    std::uint64_t received = 0;
    test::RequestOptions o;
    o.on_data = [&](std::string_view chunk) {
      received += chunk.size();
      return received < 4 * kBlock;
    };
    test::HttpReply reply = client.request(fe.url("/stream"), o);
    EXPECT_EQ(reply.error, CURLE_WRITE_ERROR);
  }  // the client's connection closes here
  EXPECT_TRUE(test::eventually([&] { return stats.alive.load() == 0; }, 5s))
      << stats.alive.load() << " streams still alive";
}

TEST_P(FrontEndTest, DrainFinishesTheResponseInFlightAndRefusesNewConnections) {
  constexpr std::uint64_t kTotal = 40 * kBlock;  // 40 chunks, 25 ms apart: about one second
  StreamStats stats;
  stats.hold = true;  // the response stays in flight until the checks below are done
  FrontEnd fe(streaming_router(stats, kTotal, 25ms));

  CurlClient idle(GetParam());
  EXPECT_EQ(idle.get(fe.url("/ok")).status, 200);  // leaves an idle keep-alive connection

  std::promise<void> first_bytes;
  bool signalled = false;
  auto slow = std::async(std::launch::async, [&] {
    CurlClient client(GetParam());
    std::uint64_t received = 0;
    test::RequestOptions o;
    o.on_data = [&](std::string_view chunk) {
      received += chunk.size();
      if (!signalled) {
        signalled = true;
        first_bytes.set_value();
      }
      return true;
    };
    test::HttpReply reply = client.request(fe.url("/stream"), o);
    return std::pair{reply, received};
  });
  // Should the body never start, the hold is lifted so that the client's deadline is not all that
  // ends the exchange.
  if (!test::ready_within(first_bytes.get_future(), 10s)) {
    stats.hold = false;
    FAIL() << "no body byte arrived";
  }
  fe.drain();

  test::wait_until("the drain to refuse new connections",
                   [&] { return connect_refused(fe.port()); });
  EXPECT_FALSE(fe.finished(0ms)) << "drain must wait for the response in flight";
  stats.hold = false;

  ASSERT_TRUE(test::ready_within(slow, 30s)) << "the response in flight did not end";
  auto [reply, received] = slow.get();
  EXPECT_EQ(reply.error, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(fe.finished(5s));
}

TEST_P(FrontEndTest, SecondSignalClosesConnectionsStillDraining) {
  StreamStats stats;
  FrontEnd fe(streaming_router(stats, ~0ull, 5ms));
  std::promise<void> first_bytes;
  bool signalled = false;
  auto endless = std::async(std::launch::async, [&] {
    CurlClient client(GetParam());
    test::RequestOptions o;
    o.on_data = [&](std::string_view) {
      if (!signalled) {
        signalled = true;
        first_bytes.set_value();
      }
      return true;
    };
    return client.request(fe.url("/stream"), o);
  });
  ASSERT_TRUE(test::ready_within(first_bytes.get_future(), 10s)) << "no body byte arrived";
  fe.drain();
  // The first signal has been taken once the listener refuses connections; the stream still
  // being produced well after that shows that it left the connection open.
  test::wait_until("the drain to refuse new connections",
                   [&] { return connect_refused(fe.port()); });
  const std::uint64_t produced = stats.produced.load();
  test::wait_until("the stream to go on after the first signal",
                   [&] { return stats.produced.load() >= produced + 4 * kBlock; });
  EXPECT_FALSE(fe.finished(0ms));
  fe.drain();
  EXPECT_TRUE(fe.finished(5s));
  ASSERT_TRUE(test::ready_within(endless)) << "the closed connection did not end the request";
  EXPECT_NE(endless.get().error, CURLE_OK);
}

// Handlers of one h2c connection run concurrently: each of these waits until all have started.
TEST(FrontEnd, H2cStreamsOfOneConnectionAreDispatchedConcurrently) {
  constexpr int kStreams = 20;
  auto started = std::make_shared<std::atomic<int>>(0);
  auto router = std::make_shared<Router>();
  router->route("GET", "/barrier", [started](Request) -> asio::awaitable<Response> {
    ++*started;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    for (int i = 0; i < 500 && started->load() < kStreams; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return Response::text(started->load() >= kStreams ? 200 : 504, "");
  });
  router->route("GET", "/ok",
                [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); });
  FrontEnd fe(router);
  test::H2loadResult r = test::run_h2load(fe.url("/barrier"), kStreams, 1, kStreams);
  EXPECT_EQ(r.status_2xx, kStreams) << r.output;
}

TEST(FrontEnd, RequestBodyIsDiscardedWithoutBreakingKeepAlive) {
  StreamStats stats;
  auto router = streaming_router(stats, 0, 0ms);
  router->route("POST", "/ok", [](Request) -> asio::awaitable<Response> {
    co_return Response::text(200, "posted");
  });
  FrontEnd fe(router);

  CurlClient client(Protocol::Http1);
  test::RequestOptions post;
  post.method = "POST";
  post.body = std::string(3 << 20, 'x');  // larger than any single read
  EXPECT_EQ(client.request(fe.url("/ok"), post).body, "posted");
  test::HttpReply again = client.get(fe.url("/ok"));
  EXPECT_EQ(again.body, "ok");
  EXPECT_EQ(again.connects, 0) << "the connection is reused";

  // h2c: three POSTs with 3 MiB bodies, one after the other on one connection.
  const std::string body_file = ::testing::TempDir() + "/h2c_body";
  {
    std::FILE* f = std::fopen(body_file.c_str(), "w");
    std::fwrite(post.body.data(), 1, post.body.size(), f);
    std::fclose(f);
  }
  test::H2loadResult r = test::run_h2load(fe.url("/ok"), 3, 1, 1, {"-d", body_file});
  EXPECT_EQ(r.status_2xx, 3) << r.output;
}

}  // namespace
}  // namespace qlr::http

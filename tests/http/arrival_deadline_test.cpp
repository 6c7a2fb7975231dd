// A request that has begun to arrive must arrive whole within the arrival limit, or its connection
// is closed; idle connections between requests stay open however long they rest; and the stop
// does not wait for a request that has not fully arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http/front_end_harness.hpp"
#include "http/wire_clients.hpp"
#include "support/peer_socket.hpp"
#include "support/wait.hpp"

namespace qlr::http {
namespace {

using namespace std::chrono_literals;
using test_front::FrontEnd;

constexpr auto kLimit = 400ms;
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// An HTTP/2 frame header: 24-bit length, type, flags, stream id.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string payload) {
  const std::size_t n = payload.size();
  std::string f{static_cast<char>(n >> 16),
                static_cast<char>(n >> 8),
                static_cast<char>(n),
                static_cast<char>(type),
                static_cast<char>(flags),
                static_cast<char>(stream >> 24),
                static_cast<char>(stream >> 16),
                static_cast<char>(stream >> 8),
                static_cast<char>(stream)};
  return f + payload;
}

constexpr std::uint8_t kHeaders = 0x1, kSettings = 0x4;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
// GET http://x/: :method GET, :scheme http, :path / from the static table, then :authority x.
const std::string kGetBlock = "\x82\x86\x84\x41\x01x";

std::string h2c_start() {
  return kPreface + frame(kSettings, 0, 0, "");
}

std::shared_ptr<Router> test_router() {
  auto router = std::make_shared<Router>();
  router->route("GET", "/", [](Request) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, "ok", "text/plain");
  });
  return router;
}

struct Partial {
  const char* name;
  std::string bytes;
};

class UnfinishedRequest : public ::testing::TestWithParam<Partial> {};

const Partial kUnfinished[] = {
    {"Http1HalfAHead", "GET / HTTP/1.1\r\nHost: x\r\n"},
    {"Http1HalfAChunkedBody",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
    {"Http1HalfASizedBody", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
    {"Http1SecondRequestHalfAHead",
     "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n"},
    {"H2cHalfThePreface", kPreface.substr(0, 10)},
    {"H2cHeaderBlockWithoutItsEnd", h2c_start() + frame(kHeaders, kEndStream, 1, kGetBlock)},
    {"H2cStreamWithoutItsEnd", h2c_start() + frame(kHeaders, kEndHeaders, 1, kGetBlock)},
};

INSTANTIATE_TEST_SUITE_P(ArrivalLimit, UnfinishedRequest, ::testing::ValuesIn(kUnfinished),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(UnfinishedRequest, ClosesTheConnectionOnceTheLimitHasPassed) {
  FrontEnd front(test_router(), kLimit);
  const auto sent = std::chrono::steady_clock::now();
  const wire::RawReply reply = wire::raw_exchange(front.port(), GetParam().bytes, 10s);
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_TRUE(reply.closed) << "the connection was still open after 10 s";
  EXPECT_GE(took, kLimit) << "closed before the limit";
}

// The stop closes a connection whose request has not fully arrived at once, rather than waiting
// for the request (or its deadline, a minute by default).
TEST_P(UnfinishedRequest, DoesNotHoldTheStop) {
  FrontEnd front(test_router());
  wire::RawConnection connection(front.port(), GetParam().bytes, 20s);
  ASSERT_GE(connection.fd(), 0);
  // The stop comes once the server has read the bytes: a request that has begun to arrive.
  ASSERT_TRUE(test::wait_until("the server to read the request's first bytes", [&] {
    return test::unread_at_peer(connection.fd()) == std::optional<std::size_t>(0);
  }));
  front.drain();
  EXPECT_TRUE(front.finished(5s)) << "the stop waited for a request that never came whole";
  auto reply = std::async(std::launch::async, [&] { return connection.read_reply(); });
  EXPECT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reply.get().closed);
}

TEST(ArrivalLimit, IdleConnectionsStayOpenPastIt) {
  FrontEnd front(test_router(), kLimit);
  const struct {
    const char* name;
    std::string bytes;
  } idle[] = {
      {"nothing sent", ""},
      {"after a whole HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"after the h2c preface and settings", h2c_start()},
      {"after a whole h2c request",
       h2c_start() + frame(kHeaders, kEndStream | kEndHeaders, 1, kGetBlock)},
  };
  for (const auto& c : idle) {
    SCOPED_TRACE(c.name);
    // raw_exchange returns once nothing more has come for 3 limits.
    const wire::RawReply reply = wire::raw_exchange(front.port(), c.bytes, 3 * kLimit);
    EXPECT_FALSE(reply.closed);
  }
}

// Each request has the limit anew from its own first byte: a keep-alive connection that carries a
// request now and another three limits later serves both.
TEST(ArrivalLimit, StartsAgainWithEachRequest) {
  FrontEnd front(test_router(), kLimit);
  test::CurlClient client;
  EXPECT_EQ(client.get(front.url("/")).status, 200);
  // The connection idling past the limit is the test (the limit runs on the real clock).
  std::this_thread::sleep_for(3 * kLimit);
  const test::HttpReply second = client.get(front.url("/"));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.connects, 0) << "the idle connection was closed";
}

}  // namespace
}  // namespace qlr::http

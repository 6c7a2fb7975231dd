// The proxy's connections to S3 as the real binary keeps them: an S3 that closes idle connections
// early costs no read, a request that crosses such a close is sent again on a new connection, and
// new connections resume the TLS session of the earlier ones.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/proxy_fixture.hpp"
#include "support/wait.hpp"

namespace qlr::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSize = 300000;

class UpstreamConnectionsTest : public ProxyFixture {
 protected:
  void SetUp() override { s3_.put_generated_object("/b/obj", kSize); }

  // Reads go over one client connection, so they are served by one worker and its S3 connections.
  HttpReply read_range(std::uint64_t first, std::uint64_t last) {
    return client_.get(
        proxy_->url("/"),
        {upstream("/b/obj"), "range: bytes=" + std::to_string(first) + "-" + std::to_string(last)});
  }

  void expect_range(const HttpReply& r, std::uint64_t first, std::uint64_t last) {
    EXPECT_EQ(r.error, CURLE_OK);
    EXPECT_EQ(r.status, 206) << r.body.substr(0, 200);
    EXPECT_EQ(r.body.size(), last - first + 1);
    EXPECT_TRUE(matches_pattern(first, r.body));
  }

  CurlClient client_;
};

TEST_F(UpstreamConnectionsTest, AnS3ThatClosesIdleConnectionsEarlyCostsNoRead) {
  ASSERT_NO_FATAL_FAILURE(start());
  s3_.set_fault("/b/obj", Fault{.close_after_answer = true});
  for (std::uint64_t i = 0; i < 4; ++i) {
    expect_range(read_range(i * 1000, i * 1000 + 99), i * 1000, i * 1000 + 99);
    // S3 has closed the connection that answered: the next read finds it closed, as it would
    // after any idle while.
    wait_until("S3 to close the connection that answered",
               [&] { return s3_.connections_closed() == i + 1; });
  }
  EXPECT_EQ(s3_.connections_accepted(), 4u);
  EXPECT_EQ(s3_.request_count(), 4u) << "a read was sent on a connection S3 had closed";
  EXPECT_EQ(stats()["upstream_requests_total"].get<std::uint64_t>(), 4u);
}

TEST_F(UpstreamConnectionsTest, ARequestThatCrossesAnIdleCloseIsSentAgainOnANewConnection) {
  ASSERT_NO_FATAL_FAILURE(start());
  s3_.set_fault("/b/obj", Fault{.close_reused_unanswered = true});
  expect_range(read_range(0, 99), 0, 99);
  expect_range(read_range(100, 199), 100, 199);  // lost on the kept connection, then repeated
  EXPECT_EQ(s3_.connections_accepted(), 2u);
  EXPECT_EQ(s3_.request_count(), 3u);
  // Each request sent counts, the repeat included.
  EXPECT_EQ(stats()["upstream_requests_total"].get<std::uint64_t>(), 3u);
}

TEST_F(UpstreamConnectionsTest, NewConnectionsResumeTheTlsSession) {
  ASSERT_NO_FATAL_FAILURE(start({"--idle-per-host", "0"}));
  for (std::uint64_t i = 0; i < 3; ++i) expect_range(read_range(i, i + 9), i, i + 9);
  EXPECT_EQ(s3_.connections_accepted(), 3u);
  EXPECT_EQ(s3_.sessions_resumed(), 2u) << "the second and third connections did not resume";
}

}  // namespace
}  // namespace qlr::test

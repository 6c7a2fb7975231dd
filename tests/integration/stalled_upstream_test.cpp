// An upstream that stalls, one way at a time, through the real binary with short deadlines: it
// never answers a request, it stops after the head and part of the body, or it never finishes the
// handshake. Every read is answered within its deadlines (a status, or a body cut where the
// upstream stopped, holding only the object's bytes), and a stop does not wait for the stall.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/front_and_upstream.hpp"
#include "support/proxy_process.hpp"
#include "support/scripted_upstream.hpp"
#include "support/test_ca.hpp"

namespace qlr::test {
namespace {

constexpr std::uint64_t kSize = 4194304;
constexpr std::uint64_t kPartial = 50 * 1024;  // what a stalling upstream sends of a body
const std::string kDeadlineMs = "300";

// A TCP listener that takes connections and never says a word: a TLS handshake with it never ends.
class MuteListener {
 public:
  MuteListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "could not listen";
    }
    port_ = ntohs(a.sin_port);
  }
  ~MuteListener() { ::close(fd_); }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

enum class Stall { Silent, AfterPartOfTheBody, NoHandshake };

struct Read {
  const char* name;
  std::vector<std::string> headers;
  std::uint64_t first;
  std::uint64_t last;
};

const Read kReads[] = {
    {"chunked", {"range: bytes=100000-299999"}, 100000, 299999},
    {"head extent",
     {"range: bytes=100000-199999", "x-l2-cache-range: obj@100000-299999"},
     100000,
     299999},
    {"pass-through", {"range: bytes=100000-299999", "x-request-size: 200000"}, 100000, 299999},
};

// The answer of an upstream that stops after the head and kPartial bytes of the body.
std::string partial_answer(ScriptedProtocol up, const ScriptedRequest& r) {
  const auto range = r.range();
  const std::uint64_t first = range ? range->first : 0;
  const std::uint64_t last = range && range->second ? *range->second : kSize - 1;
  std::string body(kPartial, '\0');
  for (std::uint64_t i = 0; i < kPartial; ++i) body[i] = pattern_byte(first + i);
  const std::string cr =
      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(kSize);
  if (up == ScriptedProtocol::Http1) {
    return http1_response(
        206, {{"content-range", cr}, {"content-length", std::to_string(last - first + 1)}}, body);
  }
  return h2::headers(r.stream_id, {{":status", "206"}, {"content-range", cr}}, false) +
         h2::data(r.stream_id, body, false);
}

using Param = FrontAndUpstream;

class StalledUpstream : public ::testing::TestWithParam<Param> {
 protected:
  Protocol front() const { return std::get<0>(GetParam()); }
  ScriptedProtocol up() const { return std::get<1>(GetParam()); }

  void start_proxy() {
    state_ = std::make_unique<TempDir>();
    proxy_ = std::make_unique<ProxyProcess>(
        state_->path() / "state",
        std::vector<std::string>{"--upstream-chunk-bytes", "200000",
                                 "--upstream-connect-timeout-ms", kDeadlineMs,
                                 "--upstream-read-timeout-ms", kDeadlineMs},
        std::vector<std::string>{"SSL_CERT_FILE=" + ca_.ca_file()});
    ASSERT_TRUE(proxy_->wait_ready()) << proxy_->err();
  }

  HttpReply read(const Read& r, const std::string& url) {
    RequestOptions o;
    o.headers = r.headers;
    o.headers.push_back("x-upstream-url: " + url);
    o.deadline = std::chrono::seconds(20);  // far beyond the deadlines: only a hang reaches it
    CurlClient client(front());
    return client.request(proxy_->url("/"), o);
  }

  std::uint64_t metric(const std::string& line_start) { return metric_sample(*proxy_, line_start); }

  TestCa ca_;
  std::unique_ptr<TempDir> state_;
  std::unique_ptr<ProxyProcess> proxy_;
};

INSTANTIATE_TEST_SUITE_P(Both, StalledUpstream, every_front_and_upstream(),
                         front_and_upstream_name);

TEST_P(StalledUpstream, EveryStalledReadIsAnsweredWithinItsDeadlines) {
  const ScriptedProtocol up_protocol = up();
  const struct {
    const char* name;
    Stall stall;
    const char* deadline;  // the wait whose deadline passes
  } stalls[] = {
      {"an upstream that never answers", Stall::Silent, "head"},
      {"an upstream that stops after part of the body", Stall::AfterPartOfTheBody, "body"},
      {"an upstream that never finishes the handshake", Stall::NoHandshake, "connect"},
  };
  ASSERT_NO_FATAL_FAILURE(start_proxy());
  for (const auto& s : stalls) {
    for (const Read& r : kReads) {
      SCOPED_TRACE(std::string(s.name) + ", " + r.name);
      const std::string counter =
          "upstream_deadlines_expired_total{wait=\"" + std::string(s.deadline) + "\"} ";
      const std::uint64_t expired_before = metric(counter);
      ScriptedUpstream upstream(ca_, {up_protocol, true}, [&](const ScriptedRequest& req) {
        ScriptedReply reply;  // silent: nothing is written, the connection stays open
        if (s.stall == Stall::AfterPartOfTheBody) reply.bytes = partial_answer(up_protocol, req);
        return reply;
      });
      MuteListener mute;
      const std::string url =
          s.stall == Stall::NoHandshake ? mute.url("/b/obj") : upstream.url("/b/obj");

      const HttpReply reply = read(r, url);
      ASSERT_NE(reply.error, CURLE_OPERATION_TIMEDOUT) << "the read hung";
      if (s.stall == Stall::AfterPartOfTheBody) {
        // The fetch stalled, so the read fell back to a pass-through, which relays what the
        // upstream sent and then cuts the body.
        EXPECT_EQ(reply.status, 206);
        EXPECT_NE(reply.error, CURLE_OK) << "the cut body looked complete";
        EXPECT_EQ(reply.body.size(), kPartial);
        EXPECT_TRUE(matches_pattern(r.first, reply.body));
      } else {
        EXPECT_EQ(reply.status, 502);
        const char* why = s.stall == Stall::Silent
                              ? "no response head from the upstream within 300 ms"
                              : "took longer than 300 ms";
        EXPECT_NE(reply.body.find(why), std::string::npos) << reply.body;
      }
      EXPECT_GT(metric(counter), expired_before) << counter;
    }
  }
}

// A stop with a read held by a stalled upstream waits for that read only as long as its
// deadlines: the read is answered and the process exits.
TEST_P(StalledUpstream, AStopDoesNotWaitForAStalledUpstream) {
  const ScriptedProtocol up_protocol = up();
  ScriptedUpstream upstream(ca_, {up_protocol, true},
                            [](const ScriptedRequest&) { return ScriptedReply{}; });
  ASSERT_NO_FATAL_FAILURE(start_proxy());
  HttpReply reply;
  std::thread reader([&] { reply = read(kReads[2], upstream.url("/b/obj")); });
  ASSERT_TRUE(upstream.wait_open_connections(1, std::chrono::seconds(10)));
  proxy_->signal(SIGTERM);
  const std::optional<int> exit = proxy_->wait_exit(std::chrono::seconds(10));
  reader.join();
  ASSERT_TRUE(exit) << "the stop waited for the stalled read";
  EXPECT_EQ(*exit, 0);
  EXPECT_EQ(reply.status, 502);
}

// With no deadlines, the first stop waits for a stalled read, and a second one ends it: the read
// is cancelled as if its client had gone, and the process exits.
TEST_P(StalledUpstream, ASecondStopEndsAReadThatHasNoDeadline) {
  const ScriptedProtocol up_protocol = up();
  ScriptedUpstream upstream(ca_, {up_protocol, true},
                            [](const ScriptedRequest&) { return ScriptedReply{}; });
  state_ = std::make_unique<TempDir>();
  proxy_ = std::make_unique<ProxyProcess>(
      state_->path() / "state", std::vector<std::string>{"--upstream-read-timeout-ms", "0"},
      std::vector<std::string>{"SSL_CERT_FILE=" + ca_.ca_file()});
  ASSERT_TRUE(proxy_->wait_ready()) << proxy_->err();
  std::thread reader([&] { read(kReads[2], upstream.url("/b/obj")); });
  ASSERT_TRUE(upstream.wait_open_connections(1, std::chrono::seconds(10)));
  proxy_->signal(SIGTERM);
  EXPECT_FALSE(proxy_->wait_exit(std::chrono::milliseconds(300))) << "the read has no deadline";
  proxy_->signal(SIGTERM);
  const std::optional<int> exit = proxy_->wait_exit(std::chrono::seconds(10));
  reader.join();
  ASSERT_TRUE(exit) << "the second stop waited for the stalled read";
  EXPECT_EQ(*exit, 0);
  EXPECT_TRUE(upstream.wait_open_connections(0, std::chrono::seconds(10)))
      << "the upstream request was not abandoned";
  EXPECT_EQ(proxy_->err().find("connection task failed"), std::string::npos) << proxy_->err();
}

}  // namespace
}  // namespace qlr::test

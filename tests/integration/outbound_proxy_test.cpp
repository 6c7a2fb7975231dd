// Reads through an outbound proxy named by the environment: a real CONNECT proxy (tinyproxy) in
// front of the fake S3 and in front of nginx speaking HTTP/2, every routing rule through the
// tunnel, NO_PROXY hosts going direct, and proxies that refuse the tunnel or are not there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/outside_servers.hpp"
#include "support/proxy_process.hpp"

namespace qlr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t kSize = 300000;

void expect_slice(const HttpReply& r, long status, std::uint64_t first, std::uint64_t size) {
  EXPECT_EQ(r.error, CURLE_OK);
  EXPECT_EQ(r.status, status) << r.body.substr(0, 200);
  EXPECT_EQ(r.body.size(), size);
  EXPECT_TRUE(matches_pattern(first, r.body)) << "wrong bytes at " << first;
}

class OutboundProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { s3_.put_generated_object("/b/obj", kSize); }

  // The proxy with `env` added to the trust of the fake S3's CA.
  void start(std::vector<std::string> env, const std::string& ca_file) {
    env.push_back("SSL_CERT_FILE=" + ca_file);
    proxy_ = std::make_unique<ProxyProcess>(dir_.path() / "state", std::vector<std::string>{},
                                            std::move(env));
    ASSERT_TRUE(proxy_->wait_ready()) << proxy_->err();
  }

  // One read of `url` through the proxy; a read that takes longer than 20 s is abandoned (so a
  // hang fails the test instead of holding it).
  HttpReply read(const std::string& url, std::vector<std::string> headers,
                 Protocol protocol = Protocol::Http1) {
    headers.push_back("x-upstream-url: " + url);
    RequestOptions o;
    o.headers = std::move(headers);
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    o.on_progress = [give_up] { return std::chrono::steady_clock::now() < give_up; };
    CurlClient client(protocol);
    return client.request(proxy_->url("/"), o);
  }

  // Every way a read reaches S3, once over each client protocol: pass-through, the head extent,
  // the tail, and a chunked read.
  void read_by_every_rule(const std::string& url) {
    for (Protocol p : {Protocol::Http1, Protocol::H2c}) {
      SCOPED_TRACE(p == Protocol::Http1 ? "HTTP/1.1 client" : "h2c client");
      expect_slice(read(url, {}, p), 200, 0, kSize);
      expect_slice(read(url, {"x-l2-cache-range: h@0-65535", "range: bytes=100-199"}, p), 206, 100,
                   100);
      expect_slice(
          read(url, {"x-l2-cache-tail: t@300000;max=4096", "range: bytes=299900-299999"}, p), 206,
          299900, 100);
      expect_slice(read(url, {"range: bytes=200000-200099"}, p), 206, 200000, 100);
    }
  }

  std::uint64_t upstream_requests() {
    CurlClient c;
    return json::parse(c.get(proxy_->url("/stats")).body)["upstream_requests_total"]
        .get<std::uint64_t>();
  }

  FakeS3 s3_;
  TempDir dir_;
  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(OutboundProxyTest, EveryRuleReadsThroughARealConnectProxy) {
  for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    Tinyproxy tinyproxy;
    start({std::string(variable) + "=" + tinyproxy.url()}, s3_.ca_file());
    s3_.clear_requests();
    const std::string url = s3_.url("/b/obj");
    read_by_every_rule(url);
    // Pass-through and chunked reads go upstream each time; the head extent and the tail once.
    EXPECT_EQ(s3_.request_count(), 6u);
    EXPECT_EQ(upstream_requests(), 6u);
    EXPECT_GE(tinyproxy.tunnels(), 1u) << "the reads did not go through the proxy";
    proxy_.reset();
  }
}

TEST_F(OutboundProxyTest, Http2UpstreamInsideTheTunnel) {
  TestCa ca;
  NginxTlsUpstream nginx(ca);
  fs::create_directories(nginx.root() / "b");
  {
    std::string bytes(kSize, '\0');
    for (std::uint64_t i = 0; i < kSize; ++i) bytes[i] = pattern_byte(i);
    std::ofstream(nginx.root() / "b" / "obj", std::ios::binary) << bytes;
  }
  Tinyproxy tinyproxy;
  start({"HTTPS_PROXY=" + tinyproxy.url()}, ca.ca_file());
  const std::string url = nginx.url("/b/obj");
  read_by_every_rule(url);
  EXPECT_GE(tinyproxy.tunnels(), 1u);
  const std::string log = nginx.access_log();
  EXPECT_NE(log.find("HTTP/2.0 206 bytes=0-65535"), std::string::npos) << log;
  EXPECT_EQ(log.find("HTTP/1.1"), std::string::npos) << "ALPN inside the tunnel chose HTTP/1.1\n"
                                                     << log;
}

TEST_F(OutboundProxyTest, NoProxyHostsGoDirect) {
  RefusingProxy refusing(403);
  start({"HTTPS_PROXY=" + refusing.url(), "NO_PROXY=example.com,127.0.0.1"}, s3_.ca_file());
  expect_slice(read(s3_.url("/b/obj"), {"range: bytes=10-19"}), 206, 10, 10);
  expect_slice(read(s3_.url("/b/obj"), {"x-l2-cache-range: h@0-65535", "range: bytes=0-9"}), 206, 0,
               10);
  EXPECT_EQ(refusing.connections(), 0u);
  EXPECT_EQ(s3_.request_count(), 2u);
}

TEST_F(OutboundProxyTest, RefusedOrMissingTunnelFailsTheReadAt502) {
  auto forbidding = std::make_unique<RefusingProxy>(403);
  auto wants_login = std::make_unique<RefusingProxy>(407);
  const std::string nobody = "http://127.0.0.1:" + std::to_string(unused_port());
  struct Case {
    const char* name;
    std::string proxy_url;
    RefusingProxy* proxy;
  } cases[] = {
      {"403", forbidding->url(), forbidding.get()},
      {"407", wants_login->url(), wants_login.get()},
      {"nothing listening", nobody, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({"HTTPS_PROXY=" + c.proxy_url}, s3_.ca_file());
    // A cached rule's fetch fails, falls back to the pass-through, which cannot be sent either.
    for (std::vector<std::string> headers : {std::vector<std::string>{},
                                             {"x-l2-cache-range: h@0-65535", "range: bytes=0-9"},
                                             {"range: bytes=10-19"}}) {
      HttpReply r = read(s3_.url("/b/obj"), headers);
      EXPECT_EQ(r.error, CURLE_OK);
      EXPECT_EQ(r.status, 502);
      EXPECT_EQ(r.body.rfind("upstream error: ", 0), 0u) << r.body;
    }
    if (c.proxy) {
      EXPECT_GE(c.proxy->connections(), 3u);
    }
    EXPECT_EQ(s3_.request_count(), 0u);
    proxy_.reset();
  }
}

}  // namespace
}  // namespace qlr::test

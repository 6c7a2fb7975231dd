// GET /metrics through the real binary: the Prometheus text format checked by promtool, read by a
// real Prometheus server that scrapes it, and the route's methods.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/outside_servers.hpp"
#include "support/proxy_fixture.hpp"
#include "support/proxy_process.hpp"

namespace qlr::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class MetricsEndpointTest : public ProxyFixture {
 protected:
  void SetUp() override {
    s3_.put_generated_object("/b/obj", 100000);
    ASSERT_NO_FATAL_FAILURE(ProxyFixture::SetUp());
    // Reads that fill every family: a cached extent, and a chunked read for a metrics id with
    // characters the format must escape.
    CurlClient c;
    HttpReply r = c.get(proxy_->url("/"), {upstream("/b/obj"), "x-l2-cache-range: obj@0-65535",
                                           "range: bytes=0-9", "x-clipreader-metrics-id: reader"});
    ASSERT_EQ(r.status, 206);
    r = c.get(proxy_->url("/"), {upstream("/b/obj"), "range: bytes=70000-70009",
                                 "x-clipreader-metrics-id: odd \\ \"id\""});
    ASSERT_EQ(r.status, 206);
  }
};

TEST_F(MetricsEndpointTest, TheTextFormatPassesPromtool) {
  CurlClient c;
  HttpReply r = c.get(proxy_->url("/metrics"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("s3_requests_by_metrics_id_total{metrics_id=\"odd \\\\ \\\"id\\\"\"} 1"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("requests_total 2\n"), std::string::npos) << r.body;

  const std::string file = (dir_.path() / "metrics.txt").string();
  std::ofstream(file) << r.body;
  // `timeout` bounds the wait for promtool's output below.
  const std::string command = "timeout -k 5 60 promtool check metrics < " + file + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) said += buf;
  EXPECT_EQ(::pclose(pipe), 0) << said;
  EXPECT_EQ(said, "") << "promtool found problems";
}

// Each read's time to its answer goes to the histogram of how it was served: the two reads of the
// set-up fetched, a read inside the extent they cached from memory, an x-request-size read passed
// through; and each S3 request's time to its head to the upstream histogram. (Connections opened:
// one per worker that fetched.)
TEST_F(MetricsEndpointTest, ReadTimesAreCountedByHowTheReadWasServed) {
  CurlClient c;
  ASSERT_EQ(c.get(proxy_->url("/"),
                  {upstream("/b/obj"), "x-l2-cache-range: obj@0-65535", "range: bytes=100-199"})
                .status,
            206);
  ASSERT_EQ(
      c.get(proxy_->url("/"), {upstream("/b/obj"), "range: bytes=0-99", "x-request-size: 100"})
          .status,
      206);
  const std::string text = c.get(proxy_->url("/metrics")).body;
  for (const char* line :
       {"read_seconds_count{served=\"fetched\"} 2", "read_seconds_count{served=\"memory\"} 1",
        "read_seconds_count{served=\"pass_through\"} 1", "read_seconds_count{served=\"l2\"} 0",
        "upstream_response_head_seconds_count 3"}) {
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                             << text;
  }
  EXPECT_EQ(text.find("\nupstream_connections_opened_total 0\n"), std::string::npos);
}

TEST_F(MetricsEndpointTest, HeadLikeGetOtherMethods405AndNothingIsReset) {
  CurlClient c;
  RequestOptions head;
  head.head = true;
  HttpReply h = c.request(proxy_->url("/metrics"), head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  RequestOptions post;
  post.method = "POST";
  HttpReply p = c.request(proxy_->url("/metrics"), post);
  EXPECT_EQ(p.status, 405);
  EXPECT_NE(p.header("allow").find("GET"), std::string::npos);
  // Reading twice leaves the per-id count where it was.
  c.get(proxy_->url("/metrics"));
  HttpReply count = c.get(proxy_->url("/s3-request-count/reader"));
  EXPECT_EQ(json::parse(count.body)["s3_requests_total"], 1);
}

// The value of an instant query, or none while Prometheus has no answer.
std::optional<double> query(const PrometheusServer& prometheus, const std::string& expression) {
  CurlClient c;
  std::string encoded;
  for (char ch : expression) {
    const bool plain = std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
    encoded += plain ? std::string(1, ch) : std::string(hex);
  }
  HttpReply r = c.get(prometheus.url() + "/api/v1/query?query=" + encoded);
  if (r.status != 200) return std::nullopt;
  const json doc = json::parse(r.body, nullptr, false);
  if (doc.is_discarded() || doc["data"]["result"].empty()) return std::nullopt;
  return std::stod(doc["data"]["result"][0]["value"][1].get<std::string>());
}

TEST_F(MetricsEndpointTest, ARealPrometheusScrapesIt) {
  PrometheusServer prometheus(proxy_->port());
  // Two scrapes at least, then the values it stored.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::optional<double> scrapes;
  while (std::chrono::steady_clock::now() < give_up) {
    scrapes = query(prometheus, "count_over_time(requests_total[10m])");
    if (scrapes && *scrapes >= 2) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(scrapes && *scrapes >= 2) << "Prometheus did not scrape twice";
  EXPECT_EQ(query(prometheus, "requests_total"), 2.0);
  EXPECT_EQ(query(prometheus, "upstream_requests_total"), 2.0);
  EXPECT_EQ(query(prometheus, "s3_requests_by_metrics_id_total{metrics_id=\"reader\"}"), 1.0);
  EXPECT_EQ(query(prometheus, "requests_by_host_total{host=\"127.0.0.1\"}"), 2.0);
  EXPECT_EQ(query(prometheus, "range_cache_bytes"), 65536.0);
}

}  // namespace
}  // namespace qlr::test

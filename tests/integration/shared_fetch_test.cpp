// Concurrent misses of one cached range share one S3 fetch: reads inside one head extent or of
// one tail that arrive while the range is being fetched wait for that fetch, count no S3 request
// of their own, count a cache hit, and fall back as their own failure would when it fails. The
// fetch completes for the others when the read that started it goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/proxy_fixture.hpp"
#include "support/proxy_process.hpp"
#include "support/wait.hpp"

namespace qlr::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t kSize = 2 << 20;

class SharedFetchTest : public ProxyFixture {
 protected:
  void SetUp() override {
    s3_.put_generated_object("/b/obj", kSize);
    ProxyFixture::SetUp();
  }

  // `count` reads at once, read i asking for `range(i)` with `policy`, each on its own connection.
  std::vector<HttpReply> read_together(int count, const std::string& policy,
                                       const std::function<std::string(int)>& range) {
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < count; ++i) {
      replies.push_back(std::async(std::launch::async, [this, i, policy, range] {
        CurlClient client;
        return client.get(proxy_->url("/"),
                          {upstream("/b/obj"), policy, "range: " + range(i),
                           "x-clipreader-metrics-id: reader-" + std::to_string(i)});
      }));
    }
    std::vector<HttpReply> out;
    for (auto& r : replies) {
      EXPECT_TRUE(ready_within(r, 30s)) << "a read did not end";
      out.push_back(r.get());  // a read has a deadline of its own: this ends in any case
    }
    return out;
  }
};

std::string span(std::uint64_t first, std::uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

TEST_F(SharedFetchTest, ReadsInsideOneColdExtentShareOneFetch) {
  Fault slow;
  slow.delay = 400ms;
  s3_.set_fault("/b/obj", slow);
  const int kReaders = 16;
  std::vector<HttpReply> replies =
      read_together(kReaders, "x-l2-cache-range: obj@0-1048575",
                    [](int i) { return span(i * 60000, i * 60000 + 999); });
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].status, 206);
    EXPECT_TRUE(matches_pattern(i * 60000, replies[i].body));
    EXPECT_EQ(replies[i].body.size(), 1000u);
  }
  ASSERT_EQ(s3_.request_count(), 1u);
  EXPECT_EQ(s3_.requests()[0].header("range"), "bytes=0-1048575");
  const json s = stats();
  EXPECT_EQ(s["upstream_requests_total"], 1);
  EXPECT_EQ(s["cache_hits_total"], kReaders - 1) << "every read but the first is a hit";
  // The one S3 request is counted against the read that started it, and only that one.
  std::uint64_t counted = 0;
  for (int i = 0; i < kReaders; ++i) {
    CurlClient c;
    counted += json::parse(c.get(proxy_->url("/s3-request-count/reader-" + std::to_string(i)))
                               .body)["s3_requests_total"]
                   .get<std::uint64_t>();
  }
  EXPECT_EQ(counted, 1u);
}

TEST_F(SharedFetchTest, ReadsOfOneColdTailShareOneFetch) {
  Fault slow;
  slow.delay = 400ms;
  s3_.set_fault("/b/obj", slow);
  const std::string policy = "x-l2-cache-tail: obj@" + std::to_string(kSize) + ";max=65536";
  // The first reads ask for the whole window; the later ones for less, which it covers.
  std::vector<HttpReply> replies = read_together(
      8, policy, [](int i) { return span(kSize - 65536 + (i % 2) * 1000, kSize - 1); });
  for (const HttpReply& r : replies) EXPECT_EQ(r.status, 206);
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(matches_pattern(kSize - 65536 + (i % 2) * 1000, replies[i].body));
  }
  // Reads starting at the window's start share its fetch; a read starting later may have started
  // its own before the other arrived, never more than one fetch per distinct start.
  EXPECT_LE(s3_.request_count(), 2u);
  EXPECT_GE(s3_.request_count(), 1u);
}

// Decoders opening one file whose index sits at its end: each asks for the tail from a start of
// its own. The reads whose start the first shared fetch does not reach ask together for one
// extension, down to the earliest of their starts: two S3 requests in all, and every read gets
// exactly its bytes.
TEST_F(SharedFetchTest, ReadsOfOneColdTailFromManyStartsEachGetTheirBytes) {
  Fault slow;
  slow.delay = 300ms;
  s3_.set_fault("/b/obj", slow);
  const int kReaders = 24;
  const std::string policy = "x-l2-cache-tail: obj@" + std::to_string(kSize) + ";max=100000";
  auto start = [](int i) { return kSize - 1000 - 10 * i; };
  std::vector<HttpReply> replies =
      read_together(kReaders, policy, [&](int i) { return span(start(i), kSize - 1); });
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].error, CURLE_OK);
    EXPECT_EQ(replies[i].status, 206);
    EXPECT_EQ(replies[i].body.size(), kSize - start(i));
    EXPECT_TRUE(matches_pattern(start(i), replies[i].body));
  }
  EXPECT_LE(s3_.request_count(), 2u);
}

TEST_F(SharedFetchTest, AFailedSharedFetchMakesEveryReadFallBackToItsOwnPassThrough) {
  Fault broken;
  broken.delay = 400ms;
  broken.status = 503;
  s3_.set_fault("/b/obj", broken);
  const int kReaders = 6;
  std::vector<HttpReply> replies =
      read_together(kReaders, "x-l2-cache-range: obj@0-1048575",
                    [](int i) { return span(i * 1000, i * 1000 + 99); });
  for (const HttpReply& r : replies) EXPECT_EQ(r.status, 503);  // S3's own answer, relayed
  // One shared fetch, then each read's own pass-through with its own range.
  std::vector<std::string> ranges;
  for (const RecordedRequest& r : s3_.requests()) ranges.push_back(r.header("range"));
  EXPECT_EQ(s3_.request_count(), 1u + kReaders);
  EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=0-1048575"), 1);
  EXPECT_EQ(stats()["cache_hits_total"], 0);
}

TEST_F(SharedFetchTest, TheFetchCompletesForOthersWhenItsStarterLeaves) {
  Fault slow;
  slow.delay = 600ms;
  s3_.set_fault("/b/obj", slow);
  const std::string extent = "x-l2-cache-range: obj@0-1048575";
  auto leaver = std::async(std::launch::async, [&] {
    RequestOptions o;
    o.headers = {"x-upstream-url: " + s3_.url("/b/obj"), extent, "range: " + span(0, 99)};
    const auto give_up = std::chrono::steady_clock::now() + 150ms;
    o.on_progress = [give_up] { return std::chrono::steady_clock::now() < give_up; };
    CurlClient c;
    return c.request(proxy_->url("/"), o);
  });
  // The first read's fetch is under way: the second read waits for it rather than leading.
  ASSERT_TRUE(eventually([&] { return s3_.request_count() >= 1; }));
  CurlClient waiter;
  HttpReply r = waiter.get(proxy_->url("/"), {"x-upstream-url: " + s3_.url("/b/obj"), extent,
                                              "range: " + span(5000, 5999)});
  ASSERT_TRUE(ready_within(leaver)) << "the first read did not give up";
  EXPECT_NE(leaver.get().error, CURLE_OK) << "the first read gave up before the fetch ended";
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(matches_pattern(5000, r.body));
  EXPECT_EQ(s3_.request_count(), 1u);
  // The extent was stored: a later read is a memory hit.
  s3_.clear_fault("/b/obj");
  CurlClient later;
  HttpReply again = later.get(
      proxy_->url("/"), {"x-upstream-url: " + s3_.url("/b/obj"), extent, "range: " + span(7, 8)});
  EXPECT_EQ(again.status, 206);
  EXPECT_EQ(s3_.request_count(), 1u);
}

}  // namespace
}  // namespace qlr::test

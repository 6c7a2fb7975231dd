// The application's own route table, through the router make_app builds: each path reaches its
// handler (told apart by what it answers), parameters are decoded, and the router answers 404,
// 405 with "allow" and 400 itself.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>

#include "cache/rangecache.hpp"
#include "http/message.hpp"
#include "metrics/metrics.hpp"
#include "server/app.hpp"

namespace qlr::server {
namespace {

class AppRoutes : public ::testing::Test {
 protected:
  AppRoutes() {
    AppState state;
    state.metrics = Metrics::create();
    state.range_cache = std::make_shared<RangeCache>(1000, state.metrics);
    metrics_ = state.metrics;
    router_ = make_app(std::move(state));
  }

  // The whole answer of the application to `method` `target`.
  http::Response answer(const std::string& method, const std::string& target) {
    http::Request request;
    request.method = method;
    request.target = target;
    boost::asio::io_context ioc;
    auto done =
        boost::asio::co_spawn(ioc, router_->handle(std::move(request)), boost::asio::use_future);
    ioc.run();
    return done.get();
  }

  static std::string body_of(const http::Response& r) {
    const auto* slice = std::get_if<http::ByteSlice>(&r.body);
    return slice ? std::string(slice->data, slice->size) : std::string();
  }

  static std::string header_of(const http::Response& r, std::string_view name) {
    const std::string* v = http::find_header(r.headers, name);
    return v ? *v : std::string();
  }

  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<const http::Router> router_;
};

TEST_F(AppRoutes, EachPathReachesItsHandlerOrTheRoutersOwnAnswer) {
  metrics_->note_upstream_request_for("job-1");
  metrics_->note_upstream_request_for("a/b");
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body_has;  // a text only that handler's answer holds
    const char* allow;
  } cases[] = {
      {"GET", "/healthz", 200, "ok", ""},
      {"HEAD", "/healthz", 200, "ok", ""},
      {"GET", "/healthz/", 404, "", ""},
      {"GET", "/HEALTHZ", 404, "", ""},
      {"GET", "/stats", 200, "\"event\"", ""},
      {"GET", "/stats?x=1", 200, "\"event\"", ""},
      {"GET", "/metrics", 200, "# TYPE requests_total counter", ""},
      {"GET", "/s3-request-count/job-1", 200, "{\"s3_requests_total\":1}", ""},
      {"GET", "/s3-request-count/a%2Fb", 200, "{\"s3_requests_total\":1}", ""},
      {"GET", "/s3-request-count/nobody", 200, "{\"s3_requests_total\":0}", ""},
      {"GET", "/s3-request-count/%FF", 400, "", ""},
      {"GET", "/s3-request-count/", 404, "", ""},
      {"GET", "/s3-request-count/a/b", 404, "", ""},
      {"GET", "/s3-request-count/job-1/take", 405, "", "POST"},
      {"POST", "/s3-request-count/job-1/take", 200, "{\"s3_requests_total\":1}", ""},
      {"GET", "/", 400, "X-Upstream-Url", ""},  // the proxy's own check: no upstream named
      {"GET", "/?x=1&y=/healthz", 400, "X-Upstream-Url", ""},
      {"PUT", "/", 405, "", "GET,HEAD"},
      {"POST", "/stats", 405, "", "GET,HEAD"},
      {"GET", "/bucket/key", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const http::Response r = answer(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(body_of(r).find(c.body_has), std::string::npos) << body_of(r);
    EXPECT_EQ(header_of(r, "allow"), c.allow);
  }
  // The take route read and reset: the count is gone.
  EXPECT_EQ(body_of(answer("GET", "/s3-request-count/job-1")), "{\"s3_requests_total\":0}");
}

}  // namespace
}  // namespace qlr::server

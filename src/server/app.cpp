/*
 * Maps the application's paths to handler coroutines and builds the answers of its own routes.
 * Every route except the health check captures its own copy of AppState, so the shared objects
 * behind it live at least as long as the router. The handlers render a document from the metrics
 * and the range cache, while GET / hands the request's headers to proxy, which does the upstream
 * work.
 */
#include "server/app.hpp"

#include "metrics/exposition.hpp"
#include "metrics/telemetry.hpp"
#include "server/proxy.hpp"

namespace qlr::server {

namespace {

http::Response json(std::string document) {
  http::Response r;
  r.headers.push_back({"content-type", "application/json"});
  // The string moves into a shared buffer that the body slice co-owns, so the bytes outlive the
  // handler. The size must come from the buffer, since `document` has been moved from.
  auto buffer = std::make_shared<const std::string>(std::move(document));
  r.body = http::ByteSlice::share(buffer, 0, buffer->size());
  return r;
}

}  // namespace

boost::asio::awaitable<http::Response> healthz() {
  static constexpr std::string_view kOk = "ok";
  http::Response r;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = http::ByteSlice{nullptr, kOk.data(), kOk.size()};  // static bytes need no owner
  co_return r;
}

boost::asio::awaitable<http::Response> stats(AppState state) {
  co_return json(snapshot_line(*state.metrics));
}

boost::asio::awaitable<http::Response> metrics(AppState state) {
  http::Response r;
  r.headers.push_back({"content-type", std::string(kExpositionContentType)});
  // The cache's figures are read at the time of the request and passed in beside the counters.
  auto text = std::make_shared<const std::string>(prometheus_text(
      *state.metrics, state.range_cache->used_bytes(), state.range_cache->capacity_bytes()));
  r.body = http::ByteSlice::share(text, 0, text->size());
  co_return r;
}

boost::asio::awaitable<http::Response> s3_request_count(AppState state, std::string metrics_id) {
  co_return json(count_document(state.metrics->s3_request_count_for(metrics_id)));
}

boost::asio::awaitable<http::Response> take_s3_request_count(AppState state,
                                                             std::string metrics_id) {
  co_return json(count_document(state.metrics->take_s3_request_count_for(metrics_id)));
}

std::shared_ptr<const http::Router> make_app(AppState state) {
  auto router = std::make_shared<http::Router>();
  router->route("GET", "/healthz", [](http::Request) { return healthz(); });
  router->route("GET", "/stats", [state](http::Request) { return stats(state); });
  router->route("GET", "/metrics", [state](http::Request) { return metrics(state); });
  router->route("GET", "/s3-request-count/:metrics_id", [state](http::Request r) {
    // params.at(0) is :metrics_id, the pattern's one parameter. The handler takes it by value
    // because its coroutine can outlive this lambda and the request.
    return s3_request_count(state, std::move(r.params.at(0)));
  });
  router->route("POST", "/s3-request-count/:metrics_id/take", [state](http::Request r) {
    return take_s3_request_count(state, std::move(r.params.at(0)));
  });
  router->route("GET", "/",
                [state](http::Request r) { return proxy(state, std::move(r.headers)); });
  return router;
}

}  // namespace qlr::server

// make_app: the proxy application's route table, and the handlers of its own routes (the proxied
// read is server/proxy.hpp's).
#pragma once

#include <memory>
#include <string>

#include "http/router.hpp"
#include "server/app_state.hpp"

namespace qlr::server {

// Builds the router over `state`: GET /healthz, GET /stats, GET /metrics,
// GET /s3-request-count/:metrics_id,
// POST /s3-request-count/:metrics_id/take and GET / (the proxy). Cannot fail.
std::shared_ptr<const http::Router> make_app(AppState state);

// GET /healthz: 200, "ok", text/plain.
boost::asio::awaitable<http::Response> healthz();

// GET /stats: the statistics document.
boost::asio::awaitable<http::Response> stats(AppState state);

// GET /metrics: the counters in the Prometheus text format (never resets anything).
boost::asio::awaitable<http::Response> metrics(AppState state);

// GET /s3-request-count/:metrics_id and POST …/take: the count document of one metrics id.
boost::asio::awaitable<http::Response> s3_request_count(AppState state, std::string metrics_id);
boost::asio::awaitable<http::Response> take_s3_request_count(AppState state,
                                                             std::string metrics_id);

}  // namespace qlr::server

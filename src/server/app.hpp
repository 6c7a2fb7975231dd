// AppState and make_app: the proxy application's shared state and its route table.
//
// `AppState` is a small value copied into every handler; its members are set once before serving
// starts and never replaced. The shared objects it points to synchronise themselves.
#pragma once

#include <cstdint>
#include <memory>

#include "http/router.hpp"

namespace qlr::server {

struct AppState {
  // Chunk size of reads served by the chunked rule; 0 passes such reads through verbatim.
  std::uint64_t upstream_chunk_bytes = 0;
};

// Builds the router over `state`. Cannot fail.
std::shared_ptr<const http::Router> make_app(AppState state);

// GET /healthz: 200, "ok", text/plain.
boost::asio::awaitable<http::Response> healthz();

}  // namespace qlr::server

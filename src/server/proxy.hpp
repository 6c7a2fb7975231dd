// The proxy handler behind GET "/": validates the upstream URL, counts the request, reads the
// caching headers, asks the routing which way to serve the read, and either returns the partial
// response the routing built or passes the request through to S3 and streams the answer back.
//
// Every outcome is an HTTP response; the handler never fails. If the client goes away, the
// coroutine is cancelled at its current wait: what it holds is dropped (the in-flight guard with
// it) and an upstream request in progress is abandoned.
#pragma once

#include <optional>
#include <string>

#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/byte_range.hpp"

namespace qlr::server {

boost::asio::awaitable<http::Response> proxy(AppState state, http::Headers headers);

}  // namespace qlr::server

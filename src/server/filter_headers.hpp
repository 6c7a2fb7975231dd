// filter_headers: removes the headers that must not travel between the client and the upstream on
// a pass-through exchange.
//
// Both directions lose the hop-by-hop headers, "host", and every header named by a token of the
// map's own `connection` header(s). The client's request headers also lose the proxy's own control
// headers and "content-length". A pure function; safe from any thread.
#pragma once

#include "http/message.hpp"

namespace qlr::server {

// Which way the headers travel: the client's request headers on their way upstream, or the
// upstream's response headers on their way to the client.
enum class HeaderDirection { ToUpstream, ToClient };

// A copy of `in` without the removed headers, with the survivors in their original order and
// repeated names kept. Names are compared ASCII case-insensitively.
//   Always removed: the hop-by-hop headers (http::is_hop_by_hop), "host", and every name listed in
//     a visible-ASCII `connection` value (comma-separated, white space around each token ignored).
//   ToUpstream also removes: "x-upstream-url", "x-request-size", "x-l2-cache-tail",
//     "x-l2-cache-range", "x-clipreader-metrics-id" and "content-length".
http::Headers filter_headers(const http::Headers& in, HeaderDirection direction);

}  // namespace qlr::server

// What an upstream GET puts on the wire before any framing: where it goes (host, port, the
// request target and the `host` field, taken once from the parsed upstream URL) and the HTTP/1.1
// request head. Sans-I/O: plain values in, plain text out.
//
// The head carries the caller's fields in order, plus `accept: */*` when the caller sent no
// `accept` of its own. It sends no user agent and asks for no content encoding. A field whose name
// or value could break the head (a CR, LF or NUL, a name that is not a token) is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "url/url.hpp"

namespace qlr::upstream {

struct UpstreamTarget {
  std::string host;  // a name or an address, without brackets (for TLS, proxies, resolving)
  std::uint16_t port = 443;
  std::string authority;  // the `host` field: host as in the URL, with the port when not 443
  std::string target;     // path and query; the fragment is not sent
};

// Where a GET of `url` goes: its host (an IPv6 address without brackets), its port, its authority
// as serialised (with the port when not 443) and its request target (path and query; user
// information and the fragment are not sent). None for another scheme than https, an empty host
// or port 0.
std::optional<UpstreamTarget> target_of(const url::Url& url);

// "GET target HTTP/1.1", `host`, then the fields as described above, then the blank line.
std::string http1_request_head(const UpstreamTarget& target, const http::Headers& headers);

// The same request as HTTP/2 fields: the pseudo-fields (:method, :scheme, :authority, :path) first,
// then the fields as above with their names in lower case. A `host` field becomes the authority;
// fields that HTTP/2 forbids (connection, keep-alive, proxy-connection, transfer-encoding,
// upgrade, and te other than "trailers") are left out.
http::Headers http2_request_fields(const UpstreamTarget& target, const http::Headers& headers);

}  // namespace qlr::upstream

/*
 * Turns a parsed URL and the caller's header fields into what a GET sends. target_of() takes the
 * address parts from the URL once, and the two builders turn that target and the fields into
 * either HTTP/1.1 text or an HTTP/2 field list. They only build values and keep no state between
 * calls.
 */
#include "upstream/request_head.hpp"

#include "text/ascii.hpp"

namespace qlr::upstream {

std::optional<UpstreamTarget> target_of(const url::Url& url) {
  std::string_view host = url.hostname();
  if (url.scheme() != "https" || host.empty()) return std::nullopt;
  UpstreamTarget t;
  if (const std::optional<std::uint16_t> port = url.port_number()) {
    if (*port == 0) return std::nullopt;
    t.port = *port;
  }
  t.authority.assign(url.host());
  // The host field goes without brackets, as resolving and TLS need it. Example: hostname [::1]
  // gives host ::1.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  t.host.assign(host);
  t.target.assign(url.request_target());
  return t;
}

std::string http1_request_head(const UpstreamTarget& target, const http::Headers& headers) {
  bool has_accept = false;
  bool has_host = false;
  for (const http::Header& h : headers) {
    has_accept = has_accept || text::iequals(h.name, "accept");
    has_host = has_host || text::iequals(h.name, "host");
  }
  std::string head;
  head.reserve(256);
  head.append("GET ").append(target.target).append(" HTTP/1.1\r\n");
  if (!has_host) head.append("host: ").append(target.authority).append("\r\n");
  for (const http::Header& h : headers) {
    if (!http::valid_field_name(h.name) || !http::valid_field_value(h.value)) continue;
    head.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  if (!has_accept) head.append("accept: */*\r\n");
  head.append("\r\n");
  return head;
}

http::Headers http2_request_fields(const UpstreamTarget& target, const http::Headers& headers) {
  std::string authority = target.authority;
  bool has_accept = false;
  http::Headers fields;
  fields.reserve(headers.size() + 5);
  for (const http::Header& h : headers) {
    if (!http::valid_field_name(h.name) || !http::valid_field_value(h.value)) continue;
    // HTTP/2 requires lower-case names, and the comparisons below rely on it too.
    std::string name = text::ascii_lower(h.name);
    if (name == "host") {
      // With several host fields the last one wins.
      authority = h.value;
      continue;
    }
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
        name == "transfer-encoding" || name == "upgrade" ||
        (name == "te" && !text::iequals(text::trim_ows(h.value), "trailers"))) {
      continue;
    }
    has_accept = has_accept || name == "accept";
    fields.push_back({std::move(name), h.value});
  }
  if (!has_accept) fields.push_back({"accept", "*/*"});
  // A second list, because HTTP/2 wants the pseudo-fields first and the authority is known only
  // after all the caller's fields were read.
  http::Headers out;
  out.reserve(fields.size() + 4);
  out.push_back({":method", "GET"});
  out.push_back({":scheme", "https"});
  out.push_back({":authority", std::move(authority)});
  out.push_back({":path", target.target});
  for (http::Header& f : fields) out.push_back(std::move(f));
  return out;
}

}  // namespace qlr::upstream

#include "upstream/request_head.hpp"

#include "text/ascii.hpp"

namespace qlr::upstream {

std::optional<UpstreamTarget> parse_upstream_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !text::iequals(url.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  const std::size_t path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view target = path_at == std::string_view::npos ? "" : rest.substr(path_at);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  UpstreamTarget t;
  std::string_view host = authority;
  std::string_view host_as_written = authority;  // with its brackets
  std::optional<std::string_view> port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    host_as_written = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    host_as_written = host;
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (port && !port->empty()) {
    std::optional<std::uint64_t> n = text::parse_decimal(*port);
    if (!n || *n == 0 || *n > 65535 || port->front() == '+') return std::nullopt;
    t.port = static_cast<std::uint16_t>(*n);
  }
  t.host = std::string(host);
  t.authority.assign(host_as_written);
  if (t.port != 443) {
    t.authority += ':';
    t.authority += std::to_string(t.port);
  }
  if (target.empty() || target.front() == '?') t.target.push_back('/');
  t.target.append(target);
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
    std::string name = text::ascii_lower(h.name);
    if (name == "host") {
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

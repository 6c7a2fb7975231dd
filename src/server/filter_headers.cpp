#include "server/filter_headers.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "server/request_headers.hpp"
#include "text/ascii.hpp"
#include "text/white_space.hpp"

namespace qlr::server {
namespace {

// Removed from the client's request only. The proxy's control headers instruct this proxy, not
// the upstream. "content-length" goes too: the upstream request never carries a body, so passing
// on a client's content-length would leave the upstream waiting for bytes that never come.
constexpr std::string_view kRequestOnlyRemoved[] = {
    kUpstreamUrlHeader, kRequestSizeHeader, kCacheTailHeader,
    kCacheRangeHeader,  kMetricsIdHeader,   "content-length",
};

bool named_in(std::string_view name, const auto& names) {
  return std::any_of(std::begin(names), std::end(names),
                     [&](std::string_view n) { return text::iequals(name, n); });
}

// The header names listed in the `connection` values. Tokens are kept as views into `in` and
// compared case-insensitively later, which is the same as lower-casing both sides.
std::vector<std::string_view> connection_tokens(const http::Headers& in) {
  std::vector<std::string_view> tokens;
  for (const http::Header& header : in) {
    if (!text::iequals(header.name, "connection") || !text::is_visible_ascii(header.value)) {
      continue;
    }
    std::string_view rest = header.value;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view token = text::trim_white_space(rest.substr(0, comma));
      if (!token.empty()) tokens.push_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

}  // namespace

http::Headers filter_headers(const http::Headers& in, HeaderDirection direction) {
  const std::vector<std::string_view> tokens = connection_tokens(in);
  const bool to_upstream = direction == HeaderDirection::ToUpstream;
  http::Headers out;
  out.reserve(in.size());
  for (const http::Header& header : in) {
    // Hop-by-hop headers concern one connection only, and "host" must name the upstream, which
    // the client sets from the URL.
    if (http::is_hop_by_hop(header.name) || text::iequals(header.name, "host") ||
        named_in(header.name, tokens) ||
        (to_upstream && named_in(header.name, kRequestOnlyRemoved))) {
      continue;
    }
    out.push_back(header);
  }
  return out;
}

}  // namespace qlr::server

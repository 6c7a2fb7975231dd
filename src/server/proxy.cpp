/*
 * Serves one proxied read from its request headers. The upstream URL is checked first, then the
 * optional cache, range and metrics headers are parsed and given to the routing step, which yields
 * either a finished response or an order to forward. A forwarded read goes through pass_through,
 * and the in-flight guard moves with it into the relayed body.
 */
#include "server/proxy.hpp"

#include "server/exchanges.hpp"
#include "server/request_headers.hpp"
#include "server/routing.hpp"
#include "url/url.hpp"

namespace qlr::server {

namespace asio = boost::asio;

namespace {

// The proxy's own error answers: a bare status and a plain-text body, no content type.
http::Response plain(unsigned status, std::string_view text) {
  return http::Response::text(status, text);
}

// The time from the read's arrival to its answer's head, by how it was served.
void observe_read(const AppState& state, std::chrono::steady_clock::time_point arrived,
                  bool passed_through) {
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - arrived);
  Metrics::ReadTimes& times = state.metrics->read_seconds;
  if (passed_through) {
    times.pass_through.observe(took);
  } else if (state.trace->fetched) {
    times.fetched.observe(took);
  } else if (state.trace->from_l2) {
    times.l2.observe(took);
  } else {
    times.memory.observe(took);
  }
}

}  // namespace

asio::awaitable<http::Response> proxy(AppState state, http::Headers headers) {
  const auto arrived = std::chrono::steady_clock::now();
  // `state` is this read's own copy, so its marks never mix with another read's. observe_read
  // dereferences the trace unchecked, so it must be set before routing.
  state.trace = std::make_shared<ReadTrace>();
  const std::string* upstream_text = first_visible_header(headers, kUpstreamUrlHeader);
  if (!upstream_text) co_return plain(400, "missing X-Upstream-Url header");
  url::UpstreamUrl upstream = url::classify_upstream_url(*upstream_text);
  // These refusals come before start_request, so they hold no in-flight guard and record no read
  // time.
  switch (upstream.kind) {
    case url::UpstreamUrlKind::Invalid:
      co_return plain(400, "invalid X-Upstream-Url header");
    case url::UpstreamUrlKind::NotHttps:
      co_return plain(400, "X-Upstream-Url must be an https URL");
    case url::UpstreamUrlKind::Ok:
      break;
  }
  InFlightGuard guard = start_request(state.metrics, upstream.host());
  // Every upstream request goes where the parsed URL says, taken from it once.
  const std::optional<upstream::UpstreamTarget> target = upstream::target_of(*upstream.url);
  if (!target) co_return plain(502, "upstream error: unusable upstream URL");
  const upstream::UpstreamTarget& url = *target;

  std::optional<HeadExtent> head;
  if (const std::string* v = first_visible_header(headers, kCacheRangeHeader)) {
    head = parse_cache_key(*v);
  }
  std::optional<TailPolicy> tail;
  if (const std::string* v = first_visible_header(headers, kCacheTailHeader)) {
    tail = parse_tail_policy(*v);
  }
  std::optional<ByteRange> range;
  if (const std::string* v = first_visible_header(headers, kRangeHeader)) {
    // An unsupported range is not an error: "bytes=-500" parses to none, while the client's header
    // stays in `headers` for a pass-through to send unchanged.
    range = ByteRange::parse(*v);
  }
  std::optional<std::string> metrics_id;
  if (const std::string* v = first_visible_header(headers, kMetricsIdHeader)) metrics_id = *v;

  Route route;
  if (state.whole_ranges) {
    Route whole =
        co_await route_whole_range(state, url, headers, range, head, tail, metrics_id, guard);
    route = std::move(whole);
  } else {
    Route routed = co_await route_request(state, url, headers, range, head, tail, metrics_id);
    route = std::move(routed);
  }
  if (auto* respond = std::get_if<Respond>(&route)) {
    observe_read(state, arrived, false);
    co_return std::move(respond->response);
  }

  const auto& forward = std::get<Forward>(route);
  // pass_through takes most arguments by reference, which holds because they are locals of this
  // coroutine, suspended until it finishes.
  auto relayed =
      co_await pass_through(state, url, headers, forward.range, metrics_id, std::move(guard));
  if (auto* error = std::get_if<std::string>(&relayed)) {
    co_return plain(502, "upstream error: " + *error);
  }
  // This time includes the wait for the first body chunk, which pass_through reads before
  // returning; a 502 above is not timed.
  observe_read(state, arrived, true);
  co_return std::move(std::get<http::Response>(relayed));
}

}  // namespace qlr::server

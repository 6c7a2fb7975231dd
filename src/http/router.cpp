/*
 * Splits request paths into segments, picks a route and runs its handler. Registration appends to
 * the route table and the handler list together, so an index from the table also selects the
 * handler. A request goes from handle() to dispatch() to match(); dispatch() then stores the
 * decoded parameters in the request or builds an error response.
 */
#include "http/router.hpp"

#include <utility>

#include "text/utf8.hpp"
#include "url/encoding.hpp"

namespace qlr::http {

namespace {

// Splits "/a/b" into {"a", "b"}; "/" gives {""} and "/a/" gives {"a", ""}.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    // On the last segment slash is npos, so substr takes all that remains. Adjacent slashes yield
    // an empty segment: "/a//b" gives {"a", "", "b"}.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool method_accepts(std::string_view route_method, std::string_view method) {
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  url::detail::append_percent_decoded(out, text);
  return out;
}

std::size_t RouteTable::add(std::string method, std::string_view pattern) {
  Route r{std::move(method), {}};
  for (std::string_view seg : split_path(pattern)) r.segments.emplace_back(seg);
  routes_.push_back(std::move(r));
  return routes_.size() - 1;
}

// Routes are tried in registration order and the first that fits path and method wins. A path fit
// with another method is remembered while the search goes on, so a later route can still match.
RouteTable::Match RouteTable::match(std::string_view method, std::string_view path) const {
  const std::vector<std::string_view> segments = split_path(path);
  Match result;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    if (r.segments.size() != segments.size()) continue;
    bool same_path = true;
    for (std::size_t k = 0; k < segments.size() && same_path; ++k) {
      const std::string& pat = r.segments[k];
      if (!pat.empty() && pat.front() == ':') {
        // A parameter needs at least one character: "/x/" does not match "/x/:id".
        same_path = !segments[k].empty();
      } else {
        // Literals are compared with the raw segment, so "%61" does not match "a".
        same_path = pat == segments[k];
      }
    }
    if (!same_path) continue;
    if (!method_accepts(r.method, method)) {
      if (!result.allow.empty()) result.allow += ',';
      // With GET and PUT routes on one path, a DELETE collects "GET,HEAD,PUT".
      result.allow += r.method;
      if (r.method == "GET") result.allow += ",HEAD";
      result.outcome = Outcome::MethodNotAllowed;
      continue;
    }
    Match found{Outcome::Matched, i, {}, {}};
    for (std::size_t k = 0; k < segments.size(); ++k) {
      if (r.segments[k].empty() || r.segments[k].front() != ':') continue;
      // Decoding after the split keeps an encoded "%2F" inside its parameter instead of starting a
      // new segment.
      std::string decoded = percent_decode(segments[k]);
      if (!text::is_utf8(decoded)) return Match{Outcome::BadParameter, i, {}, {}};
      found.params.push_back(std::move(decoded));
    }
    return found;
  }
  return result;
}

Router& Router::route(std::string method, std::string_view pattern, Handler handler) {
  table_.add(std::move(method), pattern);
  handlers_.push_back(std::move(handler));
  return *this;
}

Router::Dispatch Router::dispatch(Request& request) const {
  RouteTable::Match m = table_.match(request.method, request.path());
  switch (m.outcome) {
    case RouteTable::Outcome::Matched:
      request.params = std::move(m.params);
      // The pointer refers into handlers_, so adding a route while it is in use could leave it
      // dangling.
      return {&handlers_[m.route], std::nullopt};
    case RouteTable::Outcome::NotFound:
      return {nullptr, Response{404, {}, {}}};
    case RouteTable::Outcome::MethodNotAllowed:
      return {nullptr, Response{405, {{"allow", std::move(m.allow)}}, {}}};
    case RouteTable::Outcome::BadParameter:
      return {nullptr, Response::text(400, "Invalid URL: path parameter is not valid UTF-8",
                                      "text/plain; charset=utf-8")};
  }
  return {nullptr, Response{500, {}, {}}};
}

boost::asio::awaitable<Response> Router::handle(Request request) const {
  Dispatch d = dispatch(request);
  // dispatch() sets immediate whenever handler is null, which makes this dereference valid.
  if (!d.handler) co_return std::move(*d.immediate);
  co_return co_await (*d.handler)(std::move(request));
}

}  // namespace qlr::http

// Router: exact-path routing of requests to handlers.
//
// A route is a method and a path pattern made of literal segments and one-segment parameters
// written ":name". Matching is exact (the query string takes no part; a trailing slash makes a
// different path). A GET route also answers HEAD; the session drops the body. Parameters are
// percent-decoded and must decode to UTF-8. Matching is plain synchronous code (`RouteTable`);
// `Router` pairs it with the handlers. A built router is immutable and safe to share between
// threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace qlr::http {

// Percent-decodes `text` ("%2F" → "/"; a '%' not followed by two hex digits stays as it is).
std::string percent_decode(std::string_view text);

class RouteTable {
 public:
  enum class Outcome { Matched, NotFound, MethodNotAllowed, BadParameter };
  struct Match {
    Outcome outcome = Outcome::NotFound;
    std::size_t route = 0;            // index of the route (Matched)
    std::vector<std::string> params;  // decoded parameters (Matched)
    std::string allow;                // accepted methods (MethodNotAllowed), e.g. "GET,HEAD"
  };

  // Registers a route; returns its index. REQUIRES: pattern starts with '/'.
  std::size_t add(std::string method, std::string_view pattern);

  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // ":x" marks a parameter
  };
  std::vector<Route> routes_;
};

class Router {
 public:
  using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

  Router& route(std::string method, std::string_view pattern, Handler handler);

  // Fills `request.params` and returns the handler to run, or the router's own answer in
  // `immediate` (404, 405 with "allow", 400 for a parameter that is not UTF-8).
  struct Dispatch {
    const Handler* handler = nullptr;
    std::optional<Response> immediate;
  };
  Dispatch dispatch(Request& request) const;

  // Runs the whole dispatch: the handler's response or the router's own.
  boost::asio::awaitable<Response> handle(Request request) const;

 private:
  RouteTable table_;
  std::vector<Handler> handlers_;
};

}  // namespace qlr::http

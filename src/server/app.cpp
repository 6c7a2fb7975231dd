#include "server/app.hpp"

namespace qlr::server {

boost::asio::awaitable<http::Response> healthz() {
  static constexpr std::string_view kOk = "ok";
  http::Response r;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = http::ByteSlice{nullptr, kOk.data(), kOk.size()};  // static bytes need no owner
  co_return r;
}

std::shared_ptr<const http::Router> make_app(AppState state) {
  auto router = std::make_shared<http::Router>();
  router->route("GET", "/healthz", [](http::Request) { return healthz(); });
  (void)state;
  return router;
}

}  // namespace qlr::server

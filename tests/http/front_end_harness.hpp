// `serve` in process for the front-end tests: a router served on a loopback port by its own
// io_context with two threads, with the request arrival limit a test chooses; `drain()` plays the
// shutdown signal.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "http/listener.hpp"
#include "support/curl_client.hpp"

namespace qlr::http::test_front {

class FrontEnd {
 public:
  explicit FrontEnd(std::shared_ptr<const Router> router,
                    std::chrono::steady_clock::duration arrival_limit = kRequestArrivalLimit)
      : signal_(ioc_, 4) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    auto acceptor = bind_loopback(ioc_.get_executor(), ec);
    EXPECT_FALSE(ec) << ec.message();
    port_ = acceptor.local_endpoint().port();
    done_ = asio::co_spawn(asio::make_strand(ioc_),
                           serve(
                               std::move(acceptor), std::move(router),
                               [this] { return wait_signal(); }, {}, arrival_limit),
                           asio::use_future);
    for (auto& t : threads_) t = std::thread([this] { ioc_.run(); });
  }
  ~FrontEnd() {
    drain();
    drain();
    finished(std::chrono::seconds(10));
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return test::local_url(port_, path); }
  void drain() { signal_.try_send(boost::system::error_code{}); }
  bool finished(std::chrono::milliseconds within) {
    return done_.wait_for(within) == std::future_status::ready;
  }

 private:
  boost::asio::awaitable<void> wait_signal() {
    co_await signal_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  boost::asio::io_context ioc_;
  // Thread-safe: drain() signals it from the test thread while serve() waits on it.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
  std::uint16_t port_ = 0;
  std::future<void> done_;
  std::thread threads_[2];
};

}  // namespace qlr::http::test_front

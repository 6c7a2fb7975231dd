// What the upstream client is built with, shared (read-only) by every worker's pool.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "upstream/block_queue.hpp"
#include "upstream/client.hpp"
#include "upstream/proxy_environment.hpp"

namespace qlr::upstream {

struct ClientSettings : ClientOptions {
  std::shared_ptr<boost::asio::ssl::context> tls;
  ProxyEnvironment proxies;
  std::shared_ptr<BlockPool> blocks = std::make_shared<BlockPool>();  // streamed bodies
};

}  // namespace qlr::upstream

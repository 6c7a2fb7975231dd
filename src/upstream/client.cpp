#include "upstream/client.hpp"

#include "upstream/native_client.hpp"

namespace qlr::upstream {

std::shared_ptr<Client> build_client(const std::vector<boost::asio::any_io_executor>& workers,
                                     std::uint64_t idle_per_host, std::chrono::seconds idle_timeout,
                                     Error& error) {
  Error cause;
  std::shared_ptr<Client> client = NativeClient::build(workers, idle_per_host, idle_timeout, cause);
  if (!client) error = std::move(cause).wrap("building the HTTPS client failed");
  return client;
}

}  // namespace qlr::upstream

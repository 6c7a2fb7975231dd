/*
 * Joins the Client interface to NativeClient: the factory here builds the native client and
 * returns it as a Client, or passes on its error with context wrapped around it.
 */
#include "upstream/client.hpp"

#include "upstream/native_client.hpp"

namespace qlr::upstream {

std::expected<std::shared_ptr<Client>, Error> build_client(
    const std::vector<boost::asio::any_io_executor>& workers, const ClientOptions& options) {
  std::expected<std::shared_ptr<NativeClient>, Error> client =
      NativeClient::build(workers, options);
  if (!client)
    return std::unexpected(std::move(client.error()).wrap("building the HTTPS client failed"));
  return std::shared_ptr<Client>(std::move(*client));
}

}  // namespace qlr::upstream

// Transfer: one upstream GET as the curl side sees it — its easy handle, the callbacks that feed
// the response assembly, the timer that hands a partly filled body block to the reader — and the
// wake-up through which the coroutine that awaits the transfer learns that something changed.
//
// Threading: the fields marked "bridge" belong to the thread of the multi handle that runs the
// transfer (see multi_bridge.hpp) and are touched only there: curl's callbacks run there. `mu`
// guards the assembly, which the awaiting coroutine reads from its own thread. No curl call is
// made under `mu`.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "upstream/response_assembly.hpp"

namespace qlr::upstream {

struct Transfer : std::enable_shared_from_this<Transfer> {
  // `bridge` runs the multi handle; `collect_limit` and `blocks` as for ResponseAssembly.
  Transfer(const boost::asio::any_io_executor& bridge, std::optional<std::size_t> collect_limit,
           std::shared_ptr<BlockPool> blocks);

  std::mutex mu;
  ResponseAssembly assembly;  // guarded by mu

  // Bridge.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  boost::asio::steady_timer flush_timer;
  bool flush_armed = false;
  std::uint64_t back_serial = 0;  // counts the blocks started
  std::chrono::steady_clock::time_point back_started;

  // "Something changed": a capacity of one is enough, the waiter re-reads the assembly.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  void notify() { wake.try_send(boost::system::error_code{}); }

  // Ends the transfer (successfully when `error` is none) and wakes the waiter. Bridge only.
  void finish(std::optional<std::string> error);
  // Frees the easy handle and the request's header list. Bridge only; the handle must no longer be
  // in a multi handle.
  void free_handle();

  // curl's header and write callbacks; their user data is the Transfer. Bridge only.
  static std::size_t header_callback(char* data, std::size_t size, std::size_t n,
                                     void* transfer) noexcept;
  static std::size_t write_callback(char* data, std::size_t size, std::size_t n,
                                    void* transfer) noexcept;

 private:
  std::size_t on_header(std::string_view line);
  std::size_t on_write(std::string_view data);
  void arm_flush();
};

}  // namespace qlr::upstream

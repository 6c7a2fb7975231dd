// MultiBridge: one curl multi handle driven by an Asio executor. curl tells the bridge which
// sockets to watch and when its next timeout is due (CURLMOPT_SOCKETFUNCTION and
// CURLMOPT_TIMERFUNCTION); the bridge turns those into waits on the executor and hands every
// readiness back to curl (curl_multi_socket_action). The multi handle keeps its own cache of idle
// connections.
//
// Threading: every curl call on the multi handle and its easy handles runs on the bridge's strand;
// `start`, `abandon` and `resume` may be called from any thread and post there. The bridge must
// outlive every posted handler: the owners hold it by shared_ptr in each of them.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <unordered_map>

#include "base/error.hpp"
#include "http/message.hpp"
#include "upstream/easy_settings.hpp"
#include "upstream/response_assembly.hpp"

namespace qlr::upstream {

struct Transfer;

class MultiBridge : public std::enable_shared_from_this<MultiBridge> {
 public:
  // A bridge on `executor`. Returns null and sets `error` when curl cannot make a multi handle.
  static std::shared_ptr<MultiBridge> create(const boost::asio::any_io_executor& executor,
                                             EasySettings settings, Error& error);
  // REQUIRES: no thread runs the executor any more (the runtime's threads have been joined).
  ~MultiBridge();
  MultiBridge(const MultiBridge&) = delete;
  MultiBridge& operator=(const MultiBridge&) = delete;

  // A transfer for a GET of `url`, set up (not yet started). Any thread.
  std::shared_ptr<Transfer> prepare(const std::string& url, const http::Headers& headers,
                                    std::optional<std::size_t> collect_limit);
  // Adds the transfer to the multi handle; a failure ends it at once with the reason.
  void start(std::shared_ptr<Transfer> t);
  // The owner let go of a transfer that may still be running: it is removed and its connection is
  // not reused.
  void abandon(std::shared_ptr<Transfer> t);
  // The reader took enough of a paused body: curl may deliver again.
  void resume(std::shared_ptr<Transfer> t);

  // Public for std::make_shared only; use create().
  MultiBridge(const boost::asio::any_io_executor& executor, EasySettings settings);

 private:
  struct Watch;

  static int socket_trampoline(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int timer_trampoline(CURLM*, long timeout_ms, void* self);
  void on_socket(curl_socket_t fd, int what);
  void arm(const std::shared_ptr<Watch>& w);
  void arm_one(const std::shared_ptr<Watch>& w, bool& pending,
               boost::asio::posix::stream_descriptor::wait_type direction, int event);
  void on_timer(long timeout_ms);
  void act(curl_socket_t fd, int events);
  void drain_done();
  void release(Transfer& t);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const EasySettings settings_;
  const std::shared_ptr<BlockPool> block_pool_ = std::make_shared<BlockPool>();
  boost::asio::steady_timer timer_;  // strand
  bool run_now_posted_ = false;      // strand: a timeout of 0 is already queued on the strand
  CURLM* multi_ = nullptr;           // strand
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets_;  // strand
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;    // strand
};

}  // namespace qlr::upstream

// FilePool: the pool for blocking work (L2 file jobs), threads running one io_context. A job, once
// started, runs to its end; the stop drops jobs not yet started and waits a bounded time for
// running ones. A thread still running then is stuck in a file call that cannot be cancelled: it
// is detached and abandoned (the process ends right after), every other thread is joined.
//
// Thread-safety: executor() may be used from any thread; stop_within and the destructor from one
// thread, once.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread_annotations.hpp"

namespace qlr {

class FilePool {
 public:
  // Starts one thread at once and the other `threads` - 1 from a starter thread of their own, so
  // that the caller (the start, on an event loop) does not wait for a hundred thread creations;
  // jobs posted meanwhile queue for the threads already running. Throws what std::thread throws
  // when the first thread or the starter cannot be started; a later thread that cannot be started
  // leaves the pool smaller. REQUIRES: threads >= 1.
  explicit FilePool(int threads);
  FilePool(const FilePool&) = delete;
  FilePool& operator=(const FilePool&) = delete;
  ~FilePool();

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Stops the pool: returns true when every thread ended within `grace` (all joined), false when
  // some did not (they are detached; nothing may tear the pool down under them).
  bool stop_within(std::chrono::milliseconds grace);

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  Mutex mu_;
  std::condition_variable_any ended_;
  // done_[i]: thread i has left run(). Set under mu_ (so that a wait on ended_ sees it), read
  // without it.
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);  // grown by the starter
  bool stopping_ GUARDED_BY(mu_) = false;             // the starter starts no more threads
  std::thread starter_;

  void start_thread(std::size_t i) REQUIRES(mu_);
  void join_starter() EXCLUDES(mu_);
};

}  // namespace qlr

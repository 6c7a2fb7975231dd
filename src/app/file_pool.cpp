#include "app/file_pool.hpp"

namespace qlr {

namespace asio = boost::asio;

FilePool::FilePool(int threads) : work_(asio::make_work_guard(context_)) {
  done_ = std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(threads));
  try {
    for (int i = 0; i < threads; ++i) {
      done_[i] = false;
      threads_.emplace_back([this, i] {
        context_.run();
        std::lock_guard lock(mu_);
        done_[i] = true;
        ended_.notify_all();
      });
    }
  } catch (...) {
    // A thread could not be started: end the ones that were, then report the failure.
    work_.reset();
    context_.stop();
    for (std::thread& t : threads_) t.join();
    throw;
  }
}

FilePool::~FilePool() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool FilePool::stop_within(std::chrono::milliseconds grace) {
  work_.reset();
  context_.stop();
  std::unique_lock lock(mu_);
  const bool all = ended_.wait_for(lock, grace, [this] {
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      if (!done_[i]) return false;
    }
    return true;
  });
  lock.unlock();
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (!threads_[i].joinable()) continue;
    if (done_[i]) {
      threads_[i].join();
    } else {
      threads_[i].detach();
    }
  }
  return all;
}

}  // namespace qlr

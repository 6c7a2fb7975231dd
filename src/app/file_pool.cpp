#include "app/file_pool.hpp"

#include <system_error>

namespace qlr {

namespace asio = boost::asio;

FilePool::FilePool(int threads) : work_(asio::make_work_guard(context_)) {
  const auto count = static_cast<std::size_t>(threads);
  done_ = std::make_unique<std::atomic<bool>[]>(count);
  for (std::size_t i = 0; i < count; ++i) done_[i] = false;
  threads_.reserve(count);
  {
    MutexLock lock(mu_);
    start_thread(0);
  }
  try {
    starter_ = std::thread([this, count] {
      for (std::size_t i = 1; i < count; ++i) {
        MutexLock lock(mu_);
        if (stopping_) return;
        try {
          start_thread(i);
        } catch (const std::system_error&) {
          return;  // no more threads to be had: the pool works with those it has
        }
      }
    });
  } catch (...) {
    // The starter could not be started: end the thread that was, then report the failure.
    work_.reset();
    context_.stop();
    threads_.front().join();
    throw;
  }
}

void FilePool::start_thread(std::size_t i) {
  threads_.emplace_back([this, i] {
    context_.run();
    MutexLock lock(mu_);
    done_[i] = true;
    ended_.notify_all();
  });
}

void FilePool::join_starter() {
  if (!starter_.joinable()) return;
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  starter_.join();
}

FilePool::~FilePool() {
  join_starter();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool FilePool::stop_within(std::chrono::milliseconds grace) {
  join_starter();  // no thread is added from here on
  work_.reset();
  context_.stop();
  bool all = false;
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    all = ended_.wait_for(mu_, grace, [this]() REQUIRES(mu_) {
      for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (!done_[i]) return false;
      }
      return true;
    });
    // Joined or detached below without the lock, which each thread takes as it ends.
    threads.swap(threads_);
  }
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (!threads[i].joinable()) continue;
    if (done_[i]) {
      threads[i].join();
    } else {
      threads[i].detach();
    }
  }
  return all;
}

}  // namespace qlr

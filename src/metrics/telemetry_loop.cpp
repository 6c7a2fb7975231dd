// The periodic telemetry line. Threading: one detached coroutine on the io_context reads the shared
// Metrics and hands each line to a LineWriter; the writer's own thread makes the write calls, so
// a full pipe on standard output blocks that thread only, never the event loop.
#include "metrics/telemetry_loop.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <optional>
#include <thread>

#include "base/thread_annotations.hpp"
#include "base/write_all.hpp"
#include "metrics/telemetry.hpp"

namespace qlr {

namespace asio = boost::asio;

// Everything below is guarded by `mutex`. `line` is set by offer() and cleared by the writer
// thread once it has been written; while it is set, offer() leaves it alone, so the writer thread
// writes it from a pointer taken under the lock, without holding the lock.
struct LineWriter::Mailbox {
  Mutex mutex;
  std::condition_variable_any wake;
  std::optional<std::string> line GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;     // a write failed
  bool abandoned GUARDED_BY(mutex) = false;  // the LineWriter is gone

  void run(int fd) EXCLUDES(mutex) {
    for (;;) {
      const std::string* pending = nullptr;
      {
        MutexLock lock(mutex);
        wake.wait(mutex, [this]() REQUIRES(mutex) { return line.has_value() || abandoned; });
        if (!line) return;
        pending = &*line;
      }
      const bool written = !write_all(fd, *pending);
      MutexLock lock(mutex);
      line.reset();
      if (!written) {
        closed = true;
        return;
      }
    }
  }
};

LineWriter::LineWriter(int fd) : mailbox_(std::make_shared<Mailbox>()) {
  std::thread([mailbox = mailbox_, fd] { mailbox->run(fd); }).detach();
}

LineWriter::~LineWriter() {
  {
    MutexLock lock(mailbox_->mutex);
    mailbox_->abandoned = true;
  }
  mailbox_->wake.notify_one();
}

LineWriter::Offer LineWriter::offer(std::string line) {
  {
    MutexLock lock(mailbox_->mutex);
    if (mailbox_->closed) return Offer::Closed;
    if (mailbox_->line) return Offer::Dropped;
    mailbox_->line = std::move(line);
  }
  mailbox_->wake.notify_one();
  return Offer::Taken;
}

namespace {

asio::awaitable<void> snapshot_loop(std::shared_ptr<Metrics> metrics,
                                    std::chrono::steady_clock::duration period,
                                    std::unique_ptr<LineWriter> out) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Ticks are due at start, start + period, start + 2 period, ...: a late task fires the missed
  // ticks one right after the other until it has caught up.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (out->offer(snapshot_line(*metrics) + "\n") == LineWriter::Offer::Closed) co_return;
    due += period;
  }
}

}  // namespace

void spawn_snapshot_loop(std::shared_ptr<Metrics> metrics, std::chrono::seconds period,
                         boost::asio::any_io_executor executor) {
  if (period.count() <= 0) return;  // an interval of 0 switches the telemetry line off
  auto out = std::make_unique<LineWriter>(STDOUT_FILENO);
  asio::co_spawn(asio::make_strand(executor),
                 snapshot_loop(std::move(metrics), period, std::move(out)), asio::detached);
}

}  // namespace qlr

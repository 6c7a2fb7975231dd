// spawn_snapshot_loop: the periodic telemetry line on standard output, and LineWriter, which writes
// lines to a descriptor on a thread of its own so that a reader who does not keep up never stalls
// the thread that produces them.
//
// Threads: the loop is one detached coroutine on the io_context; it hands each line to a
// LineWriter whose thread does the blocking write. LineWriter's members may be called from any
// thread; its state is guarded by one mutex, never held across the write.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "metrics/metrics.hpp"

namespace qlr {

// A mailbox of one line in front of a blocking descriptor. The line handed over is written whole
// (write(2) retried until every byte is out) by the writer thread, while the caller goes on at
// once. A line offered while the previous one is still being written is dropped, never queued, so
// a reader that stops reading costs one line of memory and no thread but the writer's.
//
// Why a thread rather than a non-blocking descriptor: O_NONBLOCK on descriptor 1 would change the
// file description the parent shares with us, and a private one reopened through /proc/self/fd/1
// does not exist for sockets and starts at offset 0 for a regular file the parent opened without
// O_APPEND. A blocked thread costs nothing, and a line is either written whole or not at all, so a
// partial line is never followed by another one glued to it.
class LineWriter {
 public:
  enum class Offer {
    Taken,    // handed to the writer thread
    Dropped,  // the previous line is still being written; this one is discarded
    Closed,   // a write failed (a closed pipe, a full disk): nothing more is written
  };

  // Starts the writer thread for `fd`, which must stay open for the life of the process. Throws
  // std::system_error when the thread cannot be started.
  explicit LineWriter(int fd);
  // Returns at once: an idle writer thread ends; one blocked in write(2) is abandoned, and ends
  // with its write or with the process.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Hands `line` (with its line feed) to the writer thread if it is idle; see Offer.
  Offer offer(std::string line);

 private:
  struct Mailbox;
  std::shared_ptr<Mailbox> mailbox_;  // shared with the writer thread, which may outlive *this
};

// Starts the telemetry loop on `executor` and returns at once: it writes `snapshot_line` plus a
// line feed to standard output at every tick, the first one immediately, then every `period`
// (missed ticks are caught up). A line that standard output cannot take at once is dropped (the
// next one carries the counters anyway), so the loop never waits for the reader. It ends quietly
// once standard output cannot be written, and is dropped with the runtime. A period of 0 starts
// nothing: no line is ever printed. Throws std::system_error when the writer thread cannot be
// started.
void spawn_snapshot_loop(std::shared_ptr<Metrics> metrics, std::chrono::seconds period,
                         boost::asio::any_io_executor executor);

}  // namespace qlr

// spawn_snapshot_loop: the periodic telemetry line on standard output.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "metrics.hpp"

namespace qlr {

// Starts the telemetry loop on `executor` and returns at once: it writes `snapshot_line` plus a
// line feed to standard output at every tick, the first one immediately, then every `period`
// (missed ticks are caught up). It ends quietly if standard output cannot be written, and is
// dropped with the runtime. A period of 0 starts nothing: no line is ever printed.
void spawn_snapshot_loop(std::shared_ptr<Metrics> metrics, std::chrono::seconds period,
                         boost::asio::any_io_executor executor);

}  // namespace qlr

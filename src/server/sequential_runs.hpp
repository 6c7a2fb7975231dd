// SequentialRuns: a reader that goes through an object chunk by chunk, read ahead.
//
// A reader that loops over an object (asks from where its last chunked answer ended, again and
// again) makes a run: chunked reads of one URL and metrics id, each starting where the one before
// ended. Under `--sequential-streams` the proxy remembers, per run, where its next read starts,
// and from the run's second read on (from its first when the read's closed range says that the
// reader will come back for the rest) the run's chunks come from a `ReadStream`: a few S3 requests
// that grow, read at the reader's pace, the next one sent while the reader takes the one before.
// Each read still gets exactly one chunk, the same bytes and headers as without a run; only the
// time and the number of S3 requests change. A run caches nothing.
//
// A run belongs to the executor of the read that began it: its stream's requests run there, and a
// later read that arrives on another worker's connection takes its chunk there. A run waits in
// the table between its reads; a read takes it out, uses it alone and puts it back advanced.
// A run ends, and its stream is cancelled, when it is not continued within the idle time, when
// newer runs of the same URL and metrics id (or of all) displace it, at the end of its range, when
// its stream fails (that read is fetched alone and begins a new run), and at the stop (end_all).
//
// Thread-safety: the table is guarded by `mu_`; a run taken out is used by its reader only, on
// the run's executor, where it is also destroyed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/thread_annotations.hpp"
#include "cache/range_entry.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/read_stream.hpp"

namespace qlr::server {

class SequentialRuns : public std::enable_shared_from_this<SequentialRuns> {
 public:
  // A run not continued for this long ends.
  static constexpr std::chrono::milliseconds kIdle{3000};
  // At most this many runs are kept per URL and metrics id (interleaved readers of one object),
  // and this many in all; a new run displaces the one left longest ago.
  static constexpr std::size_t kRunsPerKey = 4;
  static constexpr std::size_t kRuns = 256;

  explicit SequentialRuns(std::chrono::milliseconds idle = kIdle) : idle_(idle) {}

  // The answer to a chunked read of bytes `start`..`end` (open when none) of `url`: `chunk` bytes
  // from `start`, fewer where the range or the object ends, checked as a fetched chunk is. From
  // the stream of the run the read continues, when there is one that has the bytes; else fetched
  // alone, and a run begins when the reader may come back for more. None when the chunk could
  // not be had (the caller passes the read through).
  boost::asio::awaitable<std::optional<RangeEntry>> read_chunk(
      const AppState& state, const upstream::UpstreamTarget& url, std::uint64_t start,
      std::optional<std::uint64_t> end, std::uint64_t chunk,
      const std::optional<std::string>& metrics_id);

  // Ends every run kept, each on its executor, and every run put back from now on.
  boost::asio::awaitable<void> end_all();

 private:
  struct Run;

  // Takes out the run of `key` whose next read starts at `start`, if one is kept.
  std::shared_ptr<Run> take(const std::string& key, std::uint64_t start);
  // Keeps `run` for its next read, displacing the oldest runs over the limits. Called on the
  // run's executor.
  void put(std::shared_ptr<Run> run);
  // Ends `run` if it is still kept and was last put back as `generation`.
  void expire(const std::shared_ptr<Run>& run, std::uint64_t generation);

  static boost::asio::awaitable<std::optional<RangeEntry>> continue_run(
      std::shared_ptr<SequentialRuns> self, std::shared_ptr<Run> run, AppState state,
      upstream::UpstreamTarget url, std::optional<std::string> metrics_id, std::uint64_t start,
      std::uint64_t length, std::uint64_t chunk);

  const std::chrono::milliseconds idle_;
  mutable Mutex mu_;
  std::unordered_multimap<std::string, std::shared_ptr<Run>> runs_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

}  // namespace qlr::server

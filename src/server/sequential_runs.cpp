#include "server/sequential_runs.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "server/exchanges.hpp"
#include "server/routing.hpp"

namespace qlr::server {

namespace asio = boost::asio;

struct SequentialRuns::Run {
  explicit Run(const asio::any_io_executor& executor) : executor(executor), idle(executor) {}

  asio::any_io_executor executor;  // where its stream runs, and where it is destroyed
  std::string key;                 // its URL and metrics id
  std::uint64_t next = 0;          // where the read that continues it starts
  std::uint64_t last = 0;  // its last byte: where the range of its first read or the object ends
  std::uint64_t total = 0;
  std::optional<std::string> content_type;
  // Bytes next..last, once the reader has come back (or its range said it would).
  std::unique_ptr<ReadStream> stream;
  http::ByteSlice leftover;      // the stream's bytes from `next` that the last read did not take
  asio::steady_timer idle;       // ends the run when no read continues it in time
  std::uint64_t generation = 0;  // counts the times it was put back: a stale expiry does nothing
  std::chrono::steady_clock::time_point kept_at;
};

namespace {

std::string run_key(const upstream::UpstreamTarget& url,
                    const std::optional<std::string>& metrics_id) {
  std::string key = url.host;
  key += '\0';
  key += std::to_string(url.port);
  key += '\0';
  key += url.target;
  key += '\0';
  if (metrics_id) key += "=" + *metrics_id;  // distinct from no id at all
  return key;
}

// Destroys `run` on its executor: its stream and timer belong there.
void end_on_executor(std::shared_ptr<void> run, const asio::any_io_executor& executor) {
  asio::post(executor, [run = std::move(run)]() mutable { run.reset(); });
}

// Lets go of `held` on the executor the task runs on.
asio::awaitable<void> release(std::shared_ptr<void> held) {
  held.reset();
  co_return;
}

}  // namespace

std::shared_ptr<SequentialRuns::Run> SequentialRuns::take(const std::string& key,
                                                          std::uint64_t start) {
  MutexLock lock(mu_);
  auto [first, end] = runs_.equal_range(key);
  for (auto it = first; it != end; ++it) {
    if (it->second->next == start) {
      std::shared_ptr<Run> run = std::move(it->second);
      runs_.erase(it);
      return run;
    }
  }
  return nullptr;
}

void SequentialRuns::put(std::shared_ptr<Run> run) {
  std::vector<std::shared_ptr<Run>> displaced;
  {
    MutexLock lock(mu_);
    if (ended_) return;  // the stop: `run` ends here, on its executor
    // The oldest of `key`'s runs (or of all, with an empty key) while there are `limit` or more.
    auto displace = [&](const std::string* key, std::size_t limit) REQUIRES(mu_) {
      for (;;) {
        auto [first, end] = key ? runs_.equal_range(*key) : std::pair{runs_.begin(), runs_.end()};
        if (static_cast<std::size_t>(std::distance(first, end)) < limit) return;
        auto oldest = std::min_element(first, end, [](const auto& a, const auto& b) {
          return a.second->kept_at < b.second->kept_at;
        });
        displaced.push_back(std::move(oldest->second));
        runs_.erase(oldest);
      }
    };
    displace(&run->key, kRunsPerKey);
    displace(nullptr, kRuns);
    run->generation += 1;
    run->kept_at = std::chrono::steady_clock::now();
    runs_.emplace(run->key, run);
  }
  for (std::shared_ptr<Run>& r : displaced) {
    const asio::any_io_executor executor = r->executor;
    end_on_executor(std::move(r), executor);
  }
  // On the run's executor, where its timer lives. A wait already pending ends as aborted; one
  // whose expiry is already queued finds a newer generation and does nothing.
  run->idle.expires_after(idle_);
  run->idle.async_wait([weak_self = weak_from_this(), weak_run = std::weak_ptr<Run>(run),
                        generation = run->generation](boost::system::error_code ec) {
    if (ec) return;
    std::shared_ptr<SequentialRuns> self = weak_self.lock();
    std::shared_ptr<Run> run = weak_run.lock();
    if (self && run) self->expire(run, generation);
  });
}

void SequentialRuns::expire(const std::shared_ptr<Run>& run, std::uint64_t generation) {
  std::shared_ptr<Run> ended;  // destroyed after the lock is released, here on its executor
  MutexLock lock(mu_);
  auto [first, end] = runs_.equal_range(run->key);
  for (auto it = first; it != end; ++it) {
    if (it->second == run && run->generation == generation) {
      ended = std::move(it->second);
      runs_.erase(it);
      return;
    }
  }
}

asio::awaitable<void> SequentialRuns::end_all() {
  std::unordered_multimap<std::string, std::shared_ptr<Run>> runs;
  {
    MutexLock lock(mu_);
    ended_ = true;
    runs.swap(runs_);
  }
  for (auto& [key, run] : runs) {
    const asio::any_io_executor executor = run->executor;
    // The run's last reference goes with the task's frame, on its executor.
    auto ended = asio::co_spawn(executor, release(std::move(run)), asio::use_awaitable);
    co_await std::move(ended);
  }
}

asio::awaitable<std::optional<RangeEntry>> SequentialRuns::continue_run(
    std::shared_ptr<SequentialRuns> self, std::shared_ptr<Run> run, AppState state,
    upstream::UpstreamTarget url, std::optional<std::string> metrics_id, std::uint64_t start,
    std::uint64_t length, std::uint64_t chunk) {
  // From the run's second read on, its bytes come from one stream, its requests growing from one
  // chunk. A failure returns none and drops the run with this frame: its stream is cancelled.
  if (!run->stream) {
    run->stream =
        std::make_unique<ReadStream>(std::move(state), std::move(url), std::move(metrics_id), start,
                                     run->last, run->total, chunk, run->executor);
  }
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(length);
  while (bytes->size() < length) {
    if (run->leftover.empty()) {
      http::BodyChunk got = co_await run->stream->next();
      if (got.error || got.chunk.empty()) co_return std::nullopt;
      run->leftover = std::move(got.chunk);
    }
    const std::size_t n = std::min<std::size_t>(run->leftover.size, length - bytes->size());
    bytes->append(run->leftover.data, n);
    run->leftover.data += n;
    run->leftover.size -= n;
    if (run->leftover.size == 0) run->leftover = http::ByteSlice{};
  }
  RangeEntry entry;
  entry.bytes = std::move(bytes);
  entry.start = start;
  entry.total = run->total;
  entry.content_type = run->content_type;
  run->next = start + length;
  if (run->next <= run->last) self->put(std::move(run));
  co_return entry;
}

asio::awaitable<std::optional<RangeEntry>> SequentialRuns::read_chunk(
    const AppState& state, const upstream::UpstreamTarget& url, std::uint64_t start,
    std::optional<std::uint64_t> end, std::uint64_t chunk,
    const std::optional<std::string>& metrics_id) {
  const std::uint64_t want = end ? std::min(chunk, span_length(start, *end)) : chunk;
  const std::string key = run_key(url, metrics_id);
  if (std::shared_ptr<Run> run = take(key, start)) {
    // The answer is what a fetch of `want` bytes would give: fewer only where the object ends.
    const std::uint64_t length = std::min(want, run->total - start);
    if (start + (length - 1) <= run->last) {
      if (state.trace) state.trace->fetched = true;
      const asio::any_io_executor executor = run->executor;
      auto continued = asio::co_spawn(executor,
                                      continue_run(shared_from_this(), std::move(run), state, url,
                                                   metrics_id, start, length, chunk),
                                      asio::use_awaitable);
      std::optional<RangeEntry> piece = co_await std::move(continued);
      if (piece) co_return piece;
    } else {
      const asio::any_io_executor executor = run->executor;
      end_on_executor(std::move(run), executor);  // the reader asks past the run's range
    }
  }

  // Fetched alone; a run begins when the reader may come back for bytes after these.
  std::optional<RangeEntry> piece = co_await fetch_range(state, url, start, want, metrics_id);
  if (!piece || piece->size() == 0 || piece->total == 0) co_return piece;
  const std::uint64_t total = piece->total;
  const std::uint64_t last = std::min(end.value_or(total - 1), total - 1);
  const std::uint64_t next = start + piece->size();
  if (next > last) co_return piece;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>(executor);
  run->key = key;
  run->next = next;
  run->last = last;
  run->total = total;
  run->content_type = piece->content_type;
  if (end) {
    // The closed range says the reader will come back for the rest: its stream starts now.
    run->stream = std::make_unique<ReadStream>(state, url, metrics_id, next, last, total, chunk,
                                               run->executor, ReadStream::Start::Ahead);
  }
  put(std::move(run));
  co_return piece;
}

}  // namespace qlr::server

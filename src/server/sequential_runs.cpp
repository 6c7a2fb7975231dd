#include "server/sequential_runs.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "server/exchanges.hpp"
#include "server/routing.hpp"
#include "server/synth_206.hpp"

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

std::size_t SequentialRuns::size() const {
  MutexLock lock(mu_);
  return runs_.size();
}

// Takes up to `most` bytes of the run's stream, from the bytes the last read left or the next
// ones the stream gives. None (the stream has failed) or an empty slice at its end.
asio::awaitable<std::optional<http::ByteSlice>> SequentialRuns::take_bytes(Run& run,
                                                                           std::uint64_t most) {
  if (run.leftover.empty()) {
    http::BodyChunk got = co_await run.stream->next();
    if (got.error || got.chunk.empty()) co_return std::nullopt;
    run.leftover = std::move(got.chunk);
  }
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(run.leftover.size, most));
  http::ByteSlice taken{run.leftover.owner, run.leftover.data, n};
  run.leftover.data += n;
  run.leftover.size -= n;
  if (run.leftover.size == 0) run.leftover = http::ByteSlice{};
  co_return taken;
}

void SequentialRuns::start_stream(Run& run, AppState state, upstream::UpstreamTarget url,
                                  std::optional<std::string> metrics_id, std::uint64_t chunk) {
  // From the run's second read on, its bytes come from one stream, its requests growing from one
  // chunk.
  if (!run.stream) {
    run.stream =
        std::make_unique<ReadStream>(std::move(state), std::move(url), std::move(metrics_id),
                                     run.next, run.last, run.total, chunk, run.executor);
  }
}

// The body of a chunk answered from a run's stream on the run's own executor: the bytes are handed
// on as the stream gives them, not gathered first. Once the last one is handed on the run is kept
// for its next read. Dropped before that (the client went away), it ends the run and cancels the
// stream; a stream that fails ends the body with an error after the bytes that were right.
class SequentialRuns::ChunkBody : public http::BodyStream {
 public:
  ChunkBody(std::shared_ptr<SequentialRuns> runs, std::shared_ptr<Run> run, std::uint64_t length)
      : runs_(std::move(runs)), run_(std::move(run)), left_(length) {}

  asio::awaitable<http::BodyChunk> next() override {
    if (!run_) co_return http::BodyChunk{};
    std::optional<http::ByteSlice> taken = co_await take_bytes(*run_, left_);
    if (!taken || taken->empty()) {
      run_.reset();
      co_return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
    }
    left_ -= taken->size;
    run_->next += taken->size;
    if (left_ == 0) {
      // Kept before the session asks for the end: the reader may send its next read as soon as
      // it has these bytes.
      if (run_->next <= run_->last) runs_->put(std::move(run_));
      run_.reset();
    }
    co_return http::BodyChunk{{}, std::move(*taken)};
  }

 private:
  std::shared_ptr<SequentialRuns> runs_;
  std::shared_ptr<Run> run_;
  std::uint64_t left_;
};

asio::awaitable<std::optional<RangeEntry>> SequentialRuns::continue_run(
    std::shared_ptr<SequentialRuns> self, std::shared_ptr<Run> run, AppState state,
    upstream::UpstreamTarget url, std::optional<std::string> metrics_id, std::uint64_t length,
    std::uint64_t chunk) {
  // A failure returns none and drops the run with this frame: its stream is cancelled.
  start_stream(*run, std::move(state), std::move(url), std::move(metrics_id), chunk);
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(length);
  while (bytes->size() < length) {
    std::optional<http::ByteSlice> taken = co_await take_bytes(*run, length - bytes->size());
    if (!taken || taken->empty()) co_return std::nullopt;
    bytes->append(taken->data, taken->size);
  }
  RangeEntry entry;
  entry.bytes = std::move(bytes);
  entry.start = run->next;
  entry.total = run->total;
  entry.content_type = run->content_type;
  run->next += length;
  if (run->next <= run->last) self->put(std::move(run));
  co_return entry;
}

asio::awaitable<std::optional<http::Response>> SequentialRuns::read_chunk(
    const AppState& state, const upstream::UpstreamTarget& url, std::uint64_t start,
    std::optional<std::uint64_t> end, std::uint64_t chunk,
    const std::optional<std::string>& metrics_id) {
  const std::uint64_t want = end ? std::min(chunk, span_length(start, *end)) : chunk;
  const std::string key = run_key(url, metrics_id);
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (std::shared_ptr<Run> run = take(key, start)) {
    // The answer is what a fetch of `want` bytes would give: fewer only where the object ends.
    const std::uint64_t length = std::min(want, run->total - start);
    const ByteRange answer{start, start + (length - 1)};
    if (answer.end > run->last) {
      const asio::any_io_executor executor = run->executor;
      end_on_executor(std::move(run), executor);  // the reader asks past the run's range
    } else if (run->executor == here) {
      // The run's own executor: the answer's head goes out once the stream has given its first
      // bytes (a failure before them is fetched alone, below), the rest as they come.
      start_stream(*run, state, url, metrics_id, chunk);
      std::optional<http::ByteSlice> first = co_await take_bytes(*run, 0);
      if (first) {
        if (state.trace) state.trace->fetched = true;
        http::Response response =
            partial_content(start, *answer.end, run->total, length, run->content_type);
        response.body = std::make_unique<ChunkBody>(shared_from_this(), std::move(run), length);
        co_return response;
      }
    } else {
      // Another worker's run: its chunk is gathered there and handed over whole.
      const asio::any_io_executor executor = run->executor;
      auto continued = asio::co_spawn(
          executor,
          continue_run(shared_from_this(), std::move(run), state, url, metrics_id, length, chunk),
          asio::use_awaitable);
      std::optional<RangeEntry> piece = co_await std::move(continued);
      if (piece) {
        if (state.trace) state.trace->fetched = true;
        co_return synth_206(*piece, answer);
      }
    }
  }

  // Fetched alone; a run begins when the reader may come back for bytes after these.
  std::optional<RangeEntry> piece = co_await fetch_range(state, url, start, want, metrics_id);
  if (!piece || piece->size() == 0) co_return std::nullopt;
  http::Response response = synth_206(*piece, ByteRange{start, start + (piece->size() - 1)});
  const std::uint64_t total = piece->total;
  if (total == 0) co_return response;
  const std::uint64_t last = std::min(end.value_or(total - 1), total - 1);
  const std::uint64_t next = start + piece->size();
  if (next > last) co_return response;
  auto run = std::make_shared<Run>(here);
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
  co_return response;
}

}  // namespace qlr::server

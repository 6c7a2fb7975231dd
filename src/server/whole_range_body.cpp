#include "server/whole_range_body.hpp"

#include <system_error>
#include <utility>

namespace qlr::server {

namespace asio = boost::asio;

namespace {

http::ByteSlice slice_of(const RangeEntry& entry, const WholeRangePlan::Step& step) {
  return http::ByteSlice::share(entry.bytes, static_cast<std::size_t>(step.first - entry.start),
                                static_cast<std::size_t>(step.last - step.first + 1));
}

}  // namespace

WholeRangeBody::WholeRangeBody(AppState state, upstream::UpstreamTarget url,
                               std::optional<std::string> metrics_id, std::uint64_t total,
                               std::vector<RangeEntry> held, WholeRangePlan plan,
                               std::uint64_t chunk, InFlightGuard guard,
                               asio::any_io_executor executor, std::unique_ptr<ReadStream> started)
    : state_(std::move(state)),
      url_(std::move(url)),
      metrics_id_(std::move(metrics_id)),
      total_(total),
      held_(std::move(held)),
      plan_(std::move(plan)),
      chunk_(chunk),
      guard_(std::move(guard)),
      executor_(std::move(executor)),
      started_(std::move(started)) {}

WholeRangeBody::~WholeRangeBody() = default;  // the streams cancel their requests

std::unique_ptr<ReadStream> WholeRangeBody::stream_of(const WholeRangePlan::Step& step) {
  if (started_ && started_->first() == step.first) return std::move(started_);
  return std::make_unique<ReadStream>(state_, url_, metrics_id_, step.first, step.last, total_,
                                      chunk_, executor_);
}

http::BodyChunk WholeRangeBody::fail() {
  started_.reset();
  stream_.reset();
  ahead_.reset();
  ahead_step_.reset();
  held_.clear();
  guard_.reset();
  return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
}

asio::awaitable<http::BodyChunk> WholeRangeBody::next() {
  for (;;) {
    if (stream_) {
      http::BodyChunk chunk = co_await stream_->next();
      if (chunk.error) co_return fail();
      if (!chunk.chunk.empty()) co_return chunk;
      stream_.reset();  // the span is complete
    }
    std::optional<WholeRangePlan::Step> step;
    if (ahead_step_) {
      step = std::exchange(ahead_step_, std::nullopt);
      stream_ = std::move(ahead_);
    } else {
      step = plan_.next();
    }
    if (!step) {
      held_.clear();
      guard_.reset();  // the body ended: the request is no longer in flight
      co_return http::BodyChunk{};
    }
    if (!step->source) {
      if (!stream_) stream_ = stream_of(*step);
      continue;
    }
    // Read ahead: the stream of a fetched span after this held slice sends its first request
    // now, while the slice is being sent.
    ahead_step_ = plan_.next();
    if (ahead_step_ && !ahead_step_->source) ahead_ = stream_of(*ahead_step_);
    // The plan never comes back to a held span it has left, so the entry is released here; the
    // slice keeps its bytes alive for as long as the session needs them.
    RangeEntry entry = std::move(held_.at(*step->source));
    held_.at(*step->source) = RangeEntry{};
    co_return http::BodyChunk{{}, slice_of(entry, *step)};
  }
}

}  // namespace qlr::server

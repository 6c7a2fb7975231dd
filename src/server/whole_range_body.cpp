#include "server/whole_range_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <system_error>
#include <utility>

#include "base/cancellation.hpp"
#include "server/exchanges.hpp"

namespace qlr::server {

namespace asio = boost::asio;

// One chunk fetch running as a task of its own. Shared by the body (which waits for it) and the
// task's completion handler (which fills it in), so either may end first.
struct WholeRangeBody::Fetch {
  explicit Fetch(const asio::any_io_executor& executor)
      : done(executor, asio::steady_timer::time_point::max()) {}

  bool finished = false;
  std::optional<RangeEntry> entry;  // none: the fetch failed or was cancelled
  asio::steady_timer done;          // its wait ends when the fetch finishes
  asio::cancellation_signal cancel;
};

namespace {

// The fetch with its arguments held by value, so the task owns everything it reads.
asio::awaitable<std::optional<RangeEntry>> fetch_chunk(AppState state, upstream::UpstreamTarget url,
                                                       std::uint64_t start, std::uint64_t length,
                                                       std::optional<std::string> metrics_id) {
  co_return co_await fetch_range(state, url, start, length, metrics_id);
}

http::ByteSlice slice_of(const RangeEntry& entry, const WholeRangePlan::Step& step) {
  return http::ByteSlice::share(entry.bytes, static_cast<std::size_t>(step.first - entry.start),
                                static_cast<std::size_t>(step.last - step.first + 1));
}

}  // namespace

WholeRangeBody::WholeRangeBody(AppState state, upstream::UpstreamTarget url,
                               std::optional<std::string> metrics_id, std::uint64_t total,
                               std::vector<RangeEntry> held, WholeRangePlan plan,
                               InFlightGuard guard, asio::any_io_executor executor)
    : state_(std::move(state)),
      url_(std::move(url)),
      metrics_id_(std::move(metrics_id)),
      total_(total),
      held_(std::move(held)),
      plan_(std::move(plan)),
      guard_(std::move(guard)),
      executor_(std::move(executor)) {}

WholeRangeBody::~WholeRangeBody() {
  stop_read_ahead();
}

void WholeRangeBody::stop_read_ahead() {
  if (ahead_ && !ahead_->finished) ahead_->cancel.emit(asio::cancellation_type::terminal);
  ahead_.reset();
  ahead_step_.reset();
}

std::shared_ptr<WholeRangeBody::Fetch> WholeRangeBody::start_fetch(
    const WholeRangePlan::Step& step) {
  auto fetch = std::make_shared<Fetch>(executor_);
  asio::co_spawn(
      executor_, fetch_chunk(state_, url_, step.first, step.last - step.first + 1, metrics_id_),
      asio::bind_cancellation_slot(
          fetch->cancel.slot(), [fetch](std::exception_ptr error, std::optional<RangeEntry> entry) {
            fetch->finished = true;
            if (!error) fetch->entry = std::move(entry);
            fetch->done.cancel();
          }));
  return fetch;
}

http::BodyChunk WholeRangeBody::fail() {
  stop_read_ahead();
  held_.clear();
  guard_.reset();
  return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
}

asio::awaitable<http::BodyChunk> WholeRangeBody::next() {
  std::optional<WholeRangePlan::Step> step;
  std::shared_ptr<Fetch> fetch;
  if (ahead_step_) {
    step = std::exchange(ahead_step_, std::nullopt);
    fetch = std::move(ahead_);
  } else {
    step = plan_.next();
  }
  if (!step) {
    held_.clear();
    guard_.reset();  // the body ended: the request is no longer in flight
    co_return http::BodyChunk{};
  }
  if (!step->source && !fetch) fetch = start_fetch(*step);

  // Read ahead: the step after this one starts now, while this one is being sent.
  ahead_step_ = plan_.next();
  if (ahead_step_ && !ahead_step_->source) ahead_ = start_fetch(*ahead_step_);

  if (step->source) {
    // The plan never comes back to a held span it has left, so the entry is released here; the
    // slice keeps its bytes alive for as long as the session needs them.
    RangeEntry entry = std::move(held_.at(*step->source));
    held_.at(*step->source) = RangeEntry{};
    co_return http::BodyChunk{{}, slice_of(entry, *step)};
  }

  // Leaving the wait unfinished means the client went away (the cancellation unwinds next()): the
  // fetch is abandoned with the rest of the body.
  struct AbandonUnfinished {
    Fetch& fetch;
    ~AbandonUnfinished() {
      if (!fetch.finished) fetch.cancel.emit(asio::cancellation_type::terminal);
    }
  } abandon{*fetch};
  while (!fetch->finished) {
    fetch->done.expires_at(asio::steady_timer::time_point::max());
    co_await fetch->done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await throw_if_cancelled();
  }
  const std::uint64_t length = step->last - step->first + 1;
  const std::optional<RangeEntry>& got = fetch->entry;
  if (!got || got->size() != length || (got->total != 0 && got->total != total_)) {
    co_return fail();
  }
  co_return http::BodyChunk{{}, slice_of(*got, *step)};
}

}  // namespace qlr::server

#include "server/read_stream.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancellation.hpp"
#include "server/exchanges.hpp"
#include "server/partial_answer.hpp"
#include "server/request_headers.hpp"
#include "text/ascii.hpp"

namespace qlr::server {

namespace asio = boost::asio;

// One GET of bytes first..last, its head awaited by a task of its own so that it proceeds while
// the reader takes the request before it. Shared by the stream and the task, so either may end
// first.
struct ReadStream::Request {
  Request(const asio::any_io_executor& executor, std::uint64_t first, std::uint64_t last)
      : first(first), last(last), head_done(executor, asio::steady_timer::time_point::max()) {}
  ~Request() {
    if (budget) budget->give(reserved);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::uint64_t first;
  std::uint64_t last;
  std::unique_ptr<upstream::Exchange> exchange;
  bool head_finished = false;
  bool head_ok = false;          // a 206 for exactly first..last of the object
  asio::steady_timer head_done;  // its wait ends when the head task finishes
  asio::cancellation_signal cancel;
  std::uint64_t received = 0;  // body bytes handed on
  // What its head says of the object (set once the head is accepted).
  std::uint64_t object_size = 0;
  std::optional<std::string> content_type;
  // The share of the read-ahead budget it holds while in flight (none when it was sent for a
  // waiting reader while the budget was spent).
  std::shared_ptr<ReadAheadBudget> budget;
  std::uint64_t reserved = 0;
};

ReadStream::ReadStream(AppState state, upstream::UpstreamTarget url,
                       std::optional<std::string> metrics_id, std::uint64_t first,
                       std::uint64_t last, std::uint64_t total, std::uint64_t first_request,
                       asio::any_io_executor executor, Start start)
    : state_(std::move(state)),
      url_(std::move(url)),
      metrics_id_(std::move(metrics_id)),
      total_(total),
      last_(last),
      executor_(std::move(executor)),
      next_size_(std::max<std::uint64_t>(first_request, 1)),
      sent_to_(first),
      pos_(first),
      first_(first) {
  // The stream may outlive the read that made it, and a run keeps it: its copy of the state
  // refers to neither the read's trace nor the runs.
  state_.trace = nullptr;
  state_.runs = nullptr;
  // The first request goes out at once: a stream made ahead of its reader waits for S3 early.
  if (std::shared_ptr<Request> r = send_next(start == Start::Ahead)) requests_.push_back(r);
}

ReadStream::~ReadStream() {
  for (const std::shared_ptr<Request>& r : requests_) {
    if (!r->head_finished) r->cancel.emit(asio::cancellation_type::terminal);
  }
}

asio::awaitable<bool> ReadStream::checked_head(std::shared_ptr<Request> r, AppState state,
                                               std::uint64_t total,
                                               std::optional<std::string> metrics_id) {
  std::expected<void, upstream::UpstreamError> head = co_await r->exchange->head();
  count_report(state, *r->exchange, metrics_id);
  if (!head) {
    count_violation(*state.metrics, *r->exchange);
    co_return false;
  }
  if (r->exchange->status() != 206) co_return false;
  std::optional<ContentRange> range;
  if (const std::string* cr = first_visible_header(r->exchange->headers(), "content-range")) {
    range = parse_content_range(*cr);
  }
  const std::optional<std::uint64_t> declared =
      total != 0 ? std::optional<std::uint64_t>(total) : std::nullopt;
  const AnswerFault fault = check_partial_head(range, r->first, r->last, declared);
  if (fault == AnswerFault::ObjectSize) {
    state.metrics->refused.object_size.inc();
    co_return false;
  }
  if (fault != AnswerFault::None || !range->total) {
    state.metrics->refused.content_range.inc();
    co_return false;
  }
  if (range->last != r->last) {
    // Short only where the object ends, and only when the stream did not know its size yet (its
    // first request); otherwise the stream asks only for bytes the object holds.
    if (total != 0) {
      state.metrics->refused.content_range.inc();
      co_return false;
    }
    r->last = range->last;
  }
  r->object_size = *range->total;
  if (const std::string* type = first_visible_header(r->exchange->headers(), "content-type")) {
    r->content_type = *type;
  }
  // A body announced at another length than the range cannot be the range; refused before it is
  // read, so that the connection that carries it is closed, not kept once its body has ended.
  if (const std::string* length = first_visible_header(r->exchange->headers(), "content-length")) {
    if (text::parse_decimal(*length) != r->last - r->first + 1) {
      state.metrics->refused.body_length.inc();
      co_return false;
    }
  }
  co_return true;
}

std::shared_ptr<ReadStream::Request> ReadStream::send_next(bool ahead) {
  const std::uint64_t first = sent_to_;
  const std::uint64_t last = sent_to_ + std::min(next_size_ - 1, last_ - sent_to_);
  auto request = std::make_shared<Request>(executor_, first, last);
  if (state_.read_ahead) {
    // A request the reader waits on goes out regardless, and counts when there is room: left in
    // flight when the reader pauses (a run between its reads), it holds bytes all the same.
    const std::uint64_t share =
        std::min<std::uint64_t>(last - first + 1, upstream::kMostBufferedPerAnswer);
    if (state_.read_ahead->try_take(share)) {
      request->budget = state_.read_ahead;
      request->reserved = share;
    } else if (ahead) {
      return nullptr;
    }
  }
  http::Headers headers;
  headers.push_back({"range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)});
  state_.metrics->note_upstream_request_for(metrics_id_);
  request->exchange = state_.client->get(executor_, url_, headers);
  asio::co_spawn(executor_, checked_head(request, state_, total_, metrics_id_),
                 asio::bind_cancellation_slot(request->cancel.slot(),
                                              [request](std::exception_ptr error, bool ok) {
                                                request->head_finished = true;
                                                request->head_ok = !error && ok;
                                                request->head_done.cancel();
                                              }));
  // The sizes grow: each request asks for twice the one before, up to the largest.
  sent_to_ = last + 1;
  next_size_ = std::min(next_size_ * 2, kMaxStreamRequest);
  return request;
}

http::BodyChunk ReadStream::fail() {
  failed_ = true;
  for (const std::shared_ptr<Request>& r : requests_) {
    if (!r->head_finished) r->cancel.emit(asio::cancellation_type::terminal);
  }
  requests_.clear();  // their exchanges go: the streams are reset or the connections closed
  return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
}

asio::awaitable<bool> ReadStream::first_head() {
  if (failed_) co_return false;
  if (requests_.empty()) requests_.push_back(send_next(false));
  Request& r = *requests_.front();
  // Leaving the wait unfinished means the client went away (the cancellation unwinds the caller):
  // the request is abandoned with the rest of the stream.
  while (!r.head_finished) {
    r.head_done.expires_at(asio::steady_timer::time_point::max());
    co_await r.head_done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await throw_if_cancelled();
  }
  if (!r.head_ok) {
    fail();
    co_return false;
  }
  // The first answer tells the object's size when the stream did not know it.
  if (total_ == 0) {
    total_ = r.object_size;
    last_ = std::min(last_, total_ - 1);
  }
  co_return true;
}

asio::awaitable<std::optional<ReadStream::Object>> ReadStream::object() {
  const bool ok = co_await first_head();
  if (!ok) co_return std::nullopt;
  co_return Object{total_, last_, requests_.front()->content_type};
}

asio::awaitable<http::BodyChunk> ReadStream::next() {
  if (failed_) co_return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
  for (;;) {
    if (pos_ > last_) co_return http::BodyChunk{};
    // The request after one that ended was sent ahead of it, or, when the read-ahead budget held
    // it back, is sent now that the reader waits for it.
    if (requests_.empty()) requests_.push_back(send_next(false));
    Request& r = *requests_.front();
    // The reader waits for a head: the requests ahead did not cover S3's wait. Past the stream's
    // first request (whose wait nothing could hide) that sends one more request ahead from now.
    if (!r.head_finished && r.first != first_ && depth_ < kMostAhead) ++depth_;
    if (total_ == 0) {
      const bool ok = co_await first_head();
      if (!ok) co_return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
    }
    // Leaving the wait unfinished means the client went away (the cancellation unwinds next()):
    // the request is abandoned with the rest of the stream.
    while (!r.head_finished) {
      r.head_done.expires_at(asio::steady_timer::time_point::max());
      co_await r.head_done.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await throw_if_cancelled();
    }
    if (!r.head_ok) co_return fail();
    // The next requests go out now, so that their wait for S3 overlaps this one's transfer.
    while (requests_.size() <= depth_ && sent_to_ <= last_) {
      std::shared_ptr<Request> ahead = send_next(true);
      if (!ahead) break;  // the budget is spent
      requests_.push_back(std::move(ahead));
    }
    http::BodyChunk chunk = co_await r.exchange->next();
    if (chunk.error) {
      count_violation(*state_.metrics, *r.exchange);
      co_return fail();
    }
    const std::uint64_t expected = r.last - r.first + 1;
    if (chunk.chunk.empty()) {
      if (r.received != expected) {  // cut short
        count_violation(*state_.metrics, *r.exchange);
        state_.metrics->refused.body_length.inc();
        co_return fail();
      }
      requests_.pop_front();
      continue;
    }
    if (chunk.chunk.size > expected - r.received) {  // running long
      state_.metrics->refused.body_length.inc();
      co_return fail();
    }
    r.received += chunk.chunk.size;
    // The answer is complete: bytes that followed it are counted now, not when its end is read,
    // which a reader that takes these last bytes may not ask for soon.
    if (r.received == expected) count_violation(*state_.metrics, *r.exchange);
    pos_ += chunk.chunk.size;
    state_.metrics->bytes_total.add(chunk.chunk.size);
    co_return chunk;
  }
}

}  // namespace qlr::server

#include "server/exchanges.hpp"

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "server/filter_headers.hpp"
#include "server/partial_answer.hpp"
#include "server/request_headers.hpp"
#include "text/ascii.hpp"

namespace qlr::server {

namespace asio = boost::asio;

namespace {

std::string range_value(std::uint64_t first, std::optional<std::uint64_t> last) {
  std::string v = "bytes=" + std::to_string(first) + "-";
  if (last) v += std::to_string(*last);
  return v;
}

// The upstream body, chunk by chunk, for the client, starting with the chunk read before the head
// was answered. Every chunk counts toward bytes_total. The in-flight guard lives exactly as long
// as the body is being relayed.
class RelayedBody : public http::BodyStream {
 public:
  RelayedBody(std::unique_ptr<upstream::Exchange> exchange, http::BodyChunk first,
              InFlightGuard guard, std::shared_ptr<Metrics> metrics)
      : exchange_(std::move(exchange)),
        first_(std::move(first)),
        guard_(std::move(guard)),
        metrics_(std::move(metrics)) {}

  asio::awaitable<http::BodyChunk> next() override {
    if (first_) {
      http::BodyChunk c = std::move(*first_);
      first_.reset();
      co_return relay(std::move(c));
    }
    http::BodyChunk c = co_await exchange_->next();
    co_return relay(std::move(c));
  }

 private:
  http::BodyChunk relay(http::BodyChunk c) {
    if (!c.error && !c.chunk.empty()) {
      metrics_->bytes_total.add(c.chunk.size);
    } else {
      count_violation(*metrics_, *exchange_);  // why it failed, or what followed its end
      guard_.reset();  // the body ended or failed: the request is no longer in flight
    }
    return c;
  }

  std::unique_ptr<upstream::Exchange> exchange_;
  std::optional<http::BodyChunk> first_;
  std::optional<InFlightGuard> guard_;
  std::shared_ptr<Metrics> metrics_;
};

}  // namespace

namespace {

// An exchange that failed because a deadline passed is counted by the wait it passed in.
void count_deadline(Metrics& metrics, const upstream::Exchange& exchange) {
  const std::optional<upstream::UpstreamError> error = exchange.error();
  if (!error) return;
  switch (error->kind) {
    case upstream::ErrorKind::ConnectTimeout:
      metrics.deadlines.connect.inc();
      break;
    case upstream::ErrorKind::HeadTimeout:
      metrics.deadlines.head.inc();
      break;
    case upstream::ErrorKind::BodyTimeout:
      metrics.deadlines.body.inc();
      break;
    default:
      break;
  }
}

}  // namespace

// An exchange that failed because the upstream broke the protocol is counted by how it did, and
// one that failed on a deadline by its wait.
void count_violation(Metrics& metrics, const upstream::Exchange& exchange) {
  count_deadline(metrics, exchange);
  const std::optional<upstream::Violation> violation = exchange.violation();
  if (!violation) return;
  switch (*violation) {
    case upstream::Violation::BodyLength:
      metrics.refused.body_length.inc();
      break;
    case upstream::Violation::UnsolicitedBytes:
      metrics.refused.unsolicited_bytes.inc();
      break;
    case upstream::Violation::FlowControl:
      metrics.refused.flow_control.inc();
      break;
    case upstream::Violation::Protocol:
      metrics.refused.protocol_error.inc();
      break;
  }
}

// What an exchange took to get its head: every request after the first (a repeat, a hedge) is an
// S3 request of its own (the first was counted as it went out), and the upstream counters and the
// time to the head.
void count_report(const AppState& state, const upstream::Exchange& exchange,
                  const std::optional<std::string>& metrics_id) {
  const upstream::ExchangeReport report = exchange.report();
  Metrics& m = *state.metrics;
  for (unsigned i = 1; i < report.requests_sent; ++i) m.note_upstream_request_for(metrics_id);
  if (report.hedged) m.upstream.hedges_sent.inc();
  if (report.hedge_won) m.upstream.hedges_won.inc();
  m.upstream.connections_opened.add(report.connections_opened);
  m.upstream.sessions_resumed.add(report.sessions_resumed);
  m.upstream.requests_resent.add(report.resent);
  if (report.time_to_head) {
    m.upstream_response_head_seconds.observe(
        std::chrono::duration_cast<std::chrono::nanoseconds>(*report.time_to_head));
  }
}

http::Headers header_map_from_upstream(const http::Headers& upstream) {
  http::Headers out;
  out.reserve(upstream.size());
  for (const http::Header& h : upstream) {
    if (http::valid_field_name(h.name) && http::valid_field_value(h.value)) out.push_back(h);
  }
  return out;
}

asio::awaitable<std::optional<RangeEntry>> fetch_range(const AppState& state,
                                                       const upstream::UpstreamTarget& url,
                                                       std::uint64_t start, std::uint64_t length,
                                                       const std::optional<std::string>& metrics_id,
                                                       std::optional<std::uint64_t> object_size) {
  if (length == 0 || length - 1 > std::numeric_limits<std::uint64_t>::max() - start) {
    co_return std::nullopt;
  }
  const std::uint64_t end = start + (length - 1);
  state.metrics->note_upstream_request_for(metrics_id);

  http::Headers headers;
  headers.push_back({"range", range_value(start, end)});
  // The body may not exceed what was asked for: a longer one is not a usable answer.
  const std::size_t limit = length > std::numeric_limits<std::size_t>::max()
                                ? std::numeric_limits<std::size_t>::max()
                                : static_cast<std::size_t>(length);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::unique_ptr<upstream::Exchange> exchange = state.client->get(executor, url, headers, limit);
  std::expected<void, upstream::UpstreamError> head = co_await exchange->head();
  count_report(state, *exchange, metrics_id);
  if (!head) {
    count_violation(*state.metrics, *exchange);
    co_return std::nullopt;
  }
  if (exchange->status() != 206) co_return std::nullopt;

  // The head says which bytes follow: unless they are the ones asked for, none of them is used.
  const http::Headers& response_headers = exchange->headers();
  std::optional<ContentRange> range;
  if (const std::string* cr = first_visible_header(response_headers, "content-range")) {
    range = parse_content_range(*cr);
  }
  if (const AnswerFault fault = check_partial_head(range, start, end, object_size);
      fault != AnswerFault::None) {
    if (fault == AnswerFault::ObjectSize) {
      state.metrics->refused.object_size.inc();
    } else {
      state.metrics->refused.content_range.inc();
    }
    co_return std::nullopt;
  }
  RangeEntry entry;
  entry.start = start;
  entry.total = range->total.value_or(0);
  if (const std::string* ct = first_visible_header(response_headers, "content-type")) {
    entry.content_type = *ct;
  }
  std::expected<std::string, upstream::UpstreamError> body = co_await exchange->body();
  if (!body) {
    count_violation(*state.metrics, *exchange);
    co_return std::nullopt;
  }
  if (!body_matches(*range, body->size())) {
    state.metrics->refused.body_length.inc();
    co_return std::nullopt;
  }
  count_violation(*state.metrics, *exchange);  // bytes that followed the answer, if any
  state.metrics->bytes_total.add(body->size());
  if (state.trace) state.trace->fetched = true;
  entry.bytes = std::make_shared<const std::string>(std::move(*body));
  co_return entry;
}

asio::awaitable<std::variant<http::Response, std::string>> pass_through(
    const AppState& state, const upstream::UpstreamTarget& url, const http::Headers& client_headers,
    const std::optional<ByteRange>& replacement, const std::optional<std::string>& metrics_id,
    InFlightGuard guard) {
  http::Headers headers = filter_headers(client_headers, HeaderDirection::ToUpstream);
  if (replacement) {
    std::erase_if(headers, [](const http::Header& h) { return text::iequals(h.name, "range"); });
    headers.push_back({"range", range_value(replacement->start, replacement->end)});
  }
  state.metrics->note_upstream_request_for(metrics_id);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::unique_ptr<upstream::Exchange> exchange = state.client->get(executor, url, headers);
  std::expected<void, upstream::UpstreamError> head = co_await exchange->head();
  count_report(state, *exchange, metrics_id);
  if (!head) {
    count_violation(*state.metrics, *exchange);
    co_return std::move(head.error().detail);
  }
  // The first piece of the body is read before the head is answered: a body that fails before
  // its first byte (a bad chunk size, a reset) can still be answered with a 502 that says why.
  http::BodyChunk first = co_await exchange->next();
  if (first.error) {
    count_violation(*state.metrics, *exchange);
    const std::optional<upstream::UpstreamError> error = exchange->error();
    co_return "the upstream body failed before its first byte: " +
        (error ? error->detail : first.error.message());
  }

  http::Response response;
  response.status = exchange->status();
  response.headers =
      filter_headers(header_map_from_upstream(exchange->headers()), HeaderDirection::ToClient);
  response.body = std::make_unique<RelayedBody>(std::move(exchange), std::move(first),
                                                std::move(guard), state.metrics);
  co_return response;
}

}  // namespace qlr::server

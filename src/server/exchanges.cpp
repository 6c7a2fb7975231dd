#include "server/exchanges.hpp"

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "server/filter_headers.hpp"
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

// The upstream body, chunk by chunk, for the client. Every chunk counts toward bytes_total. The
// in-flight guard lives exactly as long as the body is being relayed.
class RelayedBody : public http::BodyStream {
 public:
  RelayedBody(std::unique_ptr<upstream::Exchange> exchange, InFlightGuard guard,
              std::shared_ptr<Metrics> metrics)
      : exchange_(std::move(exchange)), guard_(std::move(guard)), metrics_(std::move(metrics)) {}

  asio::awaitable<http::BodyChunk> next() override {
    http::BodyChunk c = co_await exchange_->next();
    if (!c.error && !c.chunk.empty()) {
      metrics_->bytes_total.add(c.chunk.size);
    } else {
      guard_.reset();  // the body ended or failed: the request is no longer in flight
    }
    co_return c;
  }

 private:
  std::unique_ptr<upstream::Exchange> exchange_;
  std::optional<InFlightGuard> guard_;
  std::shared_ptr<Metrics> metrics_;
};

// A request the client sent again (see upstream::Exchange::resends) is an S3 request of its own.
void count_resends(const AppState& state, const upstream::Exchange& exchange,
                   const std::optional<std::string>& metrics_id) {
  for (unsigned i = 0; i < exchange.resends(); ++i)
    state.metrics->note_upstream_request_for(metrics_id);
}

}  // namespace

http::Headers header_map_from_upstream(const http::Headers& upstream) {
  http::Headers out;
  out.reserve(upstream.size());
  for (const http::Header& h : upstream) {
    if (http::valid_field_name(h.name) && http::valid_field_value(h.value)) out.push_back(h);
  }
  return out;
}

asio::awaitable<std::optional<RangeEntry>> fetch_range(
    const AppState& state, const std::string& url, std::uint64_t start, std::uint64_t length,
    const std::optional<std::string>& metrics_id) {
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
  std::optional<std::string> error = co_await exchange->head();
  count_resends(state, *exchange, metrics_id);
  if (error) co_return std::nullopt;
  if (exchange->status() != 206) co_return std::nullopt;

  RangeEntry entry;
  entry.start = start;
  const http::Headers response_headers = exchange->headers();
  if (const std::string* cr = first_visible_header(response_headers, "content-range")) {
    entry.total = parse_content_range_total(*cr).value_or(0);
  }
  if (const std::string* ct = first_visible_header(response_headers, "content-type")) {
    entry.content_type = *ct;
  }
  std::optional<std::string> body = co_await exchange->body();
  if (!body) co_return std::nullopt;
  state.metrics->bytes_total.add(body->size());
  entry.bytes = std::make_shared<const std::string>(std::move(*body));
  co_return entry;
}

asio::awaitable<std::variant<http::Response, std::string>> pass_through(
    const AppState& state, const std::string& url, const http::Headers& client_headers,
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
  std::optional<std::string> error = co_await exchange->head();
  count_resends(state, *exchange, metrics_id);
  if (error) co_return std::move(*error);

  http::Response response;
  response.status = static_cast<unsigned>(exchange->status());
  response.headers =
      filter_headers(header_map_from_upstream(exchange->headers()), HeaderDirection::ToClient);
  response.body =
      std::make_unique<RelayedBody>(std::move(exchange), std::move(guard), state.metrics);
  co_return response;
}

}  // namespace qlr::server

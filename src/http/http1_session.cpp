// HTTP/1.1 session: one coroutine per connection, owning nothing but references to the socket it
// was handed. Requests are read one at a time (pipelined bytes wait in the buffer); a request body
// is read and discarded before the handler runs, so keep-alive framing stays intact. A request
// whose framing another parser could read differently (see `ambiguous_framing`) gets 400 and the
// connection is closed, so no bytes of it can be taken for a request of their own. While a
// request that waits is being handled and its response written, a watcher notices a client that
// goes away and cancels the handler (an upstream request in progress is then abandoned).
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/transfer_whole.hpp"
#include "base/use_tuple.hpp"
#include "http/arrival_deadline.hpp"
#include "http/session.hpp"
#include "text/ascii.hpp"

namespace qlr::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// The first read of a request, made before the head parser starts (the parser reads on as needed).
constexpr std::size_t kFirstReadBytes = 16 * 1024;

bool has_no_body(unsigned status) {
  return status < 200 || status == 204 || status == 304;
}

// True when the transfer-encoding fields, taken together, name exactly one coding and it is
// "chunked" (any case; empty list elements and surrounding whitespace do not count).
bool exactly_chunked(const Headers& headers) {
  int codings = 0;
  bool chunked = false;
  for (const Header& h : headers) {
    if (!text::iequals(h.name, "transfer-encoding")) continue;
    const std::string_view value = h.value;
    for (std::size_t pos = 0;;) {
      const std::size_t comma = value.find(',', pos);
      const std::string_view element = text::trim_ows(value.substr(pos, comma - pos));
      if (!element.empty()) {
        ++codings;
        chunked = text::iequals(element, "chunked");
      }
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  return codings == 1 && chunked;
}

// True when the request's body framing could be read in more than one way, so that another
// parser on the path might see a different request end and a second request where this one sees
// body (or the reverse): a transfer-encoding other than exactly "chunked", one together with a
// content-length, or one in an HTTP/1.0 request. `parser_chunked` is what the parser decided,
// so a request is only taken as chunked when both agree. Beast itself refuses conflicting
// content-length values and a transfer-encoding after a content-length.
bool ambiguous_framing(const Headers& headers, unsigned version, bool parser_chunked) {
  if (!find_header(headers, "transfer-encoding")) return false;
  return version < 11 || find_header(headers, "content-length") != nullptr ||
         !exactly_chunked(headers) || !parser_chunked;
}

// True when the peer has closed or reset the connection. Bytes of a next (pipelined) request
// prove the peer alive.
bool peer_gone(tcp::socket& socket) {
  char probe;
  ssize_t r = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Watches for a client that goes away while its request waits (on S3, on the L2 pool, on a slow
// streamed body). Arming the watch costs a system call, so it is armed only for requests that are
// still waiting once the strand gets to it: a request answered from memory never pays for it.
// Shared with the callbacks, which may run after the session has ended.
struct ClientWatch {
  bool waiting = false;  // a handler or a streamed body is in progress
  bool armed = false;
};

bhttp::response_header<> make_header(const Response& response, unsigned version) {
  bhttp::response_header<> header;
  header.version(version);
  header.result(response.status);
  for (const Header& h : response.headers) header.insert(h.name, h.value);
  return header;
}

// Streams `stream` as the body. Returns false when the connection cannot carry another request:
// a write failed, or the body ended early, failed or ran past its declared length (the client
// then sees an incomplete response, never one that looks complete).
asio::awaitable<bool> write_streamed(tcp::socket& socket, bhttp::response_header<> header,
                                     BodyStream& stream, std::optional<std::uint64_t> length) {
  bhttp::response<bhttp::buffer_body> res{std::move(header)};
  if (!length) res.chunked(true);
  res.body().data = nullptr;
  res.body().more = true;
  // The head waits for the first chunk and leaves with it in one gathered write (the serializer
  // joins them): one send and one wake-up of the client less per response.
  bhttp::response_serializer<bhttp::buffer_body> sr{res};

  std::uint64_t sent = 0;
  for (;;) {
    BodyChunk c = co_await stream.next();
    if (c.error) co_return false;
    const bool end = c.chunk.empty();
    if (!end && length && c.chunk.size > *length - sent) co_return false;
    res.body().data = end ? nullptr : const_cast<char*>(c.chunk.data);
    res.body().size = c.chunk.size;
    res.body().more = !end;
    auto [ec, n] = co_await bhttp::async_write(socket, sr, use_tuple);
    if (ec && ec != bhttp::error::need_buffer) co_return false;
    if (end) co_return !length || sent == *length;
    sent += c.chunk.size;
  }
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// Writes `response`, first made fit to send (a field the wire forbids is dropped; a status no
// final response may carry becomes a 502). Returns false when the connection must close
// afterwards. `scratch` is the connection's buffer for the response head, reused from one
// response to the next.
asio::awaitable<bool> write_response(tcp::socket& socket, Response& response, unsigned version,
                                     bool keep_alive, bool head, std::string& scratch) {
  make_sendable(response);
  const bool has_length_field = find_header(response.headers, "content-length") != nullptr;
  const std::optional<std::uint64_t> length = declared_length(response);
  const char* connection = nullptr;
  if (version >= 11 && !keep_alive) connection = "close";
  if (version < 11 && keep_alive) connection = "keep-alive";

  auto* stream = std::get_if<std::unique_ptr<BodyStream>>(&response.body);
  if (stream && !head && !has_no_body(response.status)) {
    bhttp::response_header<> header = make_header(response, version);
    if (connection) header.set(bhttp::field::connection, connection);
    co_return co_await write_streamed(socket, std::move(header), **stream, length);
  }

  // A head and a body already in memory: the head is formatted into the connection's buffer,
  // and head and body leave in one gathered write without copying the body.
  scratch.clear();
  scratch.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  scratch.append(std::to_string(response.status));
  scratch.push_back(' ');
  scratch.append(bhttp::obsolete_reason(bhttp::int_to_status(response.status)));
  scratch.append("\r\n");
  for (const Header& h : response.headers) append_field(scratch, h.name, h.value);
  if (connection) append_field(scratch, "Connection", connection);
  if (!has_length_field && length && !has_no_body(response.status)) {
    append_field(scratch, "Content-Length", std::to_string(*length));
  }
  scratch.append("\r\n");

  auto* slice = std::get_if<ByteSlice>(&response.body);
  const bool with_body = !head && !has_no_body(response.status) && slice && !slice->empty();
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(scratch),
      with_body ? asio::buffer(slice->data, slice->size) : asio::const_buffer{}};
  auto [ec, n] = co_await asio::async_write(socket, buffers, transfer_whole, use_tuple);
  co_return !ec;
}

asio::awaitable<bool> serve_one(tcp::socket& socket, const Router& router, Request request,
                                unsigned version, bool keep_alive, ClientWatch& watch,
                                std::string& scratch) {
  const bool head = request.method == "HEAD";
  Response response;
  std::exception_ptr failure;
  try {
    Response handled = co_await router.handle(std::move(request));
    response = std::move(handled);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancelled handler (the client went away) ends here; any other failure is answered.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    response = Response::text(500, "internal error", "text/plain; charset=utf-8");
  }
  // An answer built in memory is written at once; only a streamed body can keep the request
  // waiting on something other than this client.
  watch.waiting = std::holds_alternative<std::unique_ptr<BodyStream>>(response.body) && !head;
  co_return co_await write_response(socket, response, version, keep_alive, head, scratch);
}

asio::awaitable<void> write_error(tcp::socket& socket, unsigned status) {
  Response r{status, {}, {}};
  std::string scratch;
  co_await write_response(socket, r, 11, false, false, scratch);
}

// One HTTP/1.1 connection: its read buffer, the state the stop and the arrival deadline look at,
// and the steps of each request, one function each.
class Http1Connection {
 public:
  Http1Connection(tcp::socket& socket, std::string received,
                  std::chrono::steady_clock::time_point first_byte_at,
                  std::shared_ptr<const Router> router, ConnectionControl& control)
      : socket_(socket),
        router_(std::move(router)),
        control_(control),
        deadline_(socket, [this] { return arrival_due(); }) {
    buffer_.commit(asio::buffer_copy(buffer_.prepare(received.size()), asio::buffer(received)));
    if (buffer_.size() > 0) arriving_since_ = first_byte_at;
    deadline_.poke();
    control_.on_shutdown = [this](bool force) {
      boost::system::error_code ignored;
      if (force || !busy_) socket_.close(ignored);
    };
  }
  ~Http1Connection() { control_.on_shutdown = nullptr; }
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  asio::awaitable<void> run();

 private:
  // A request that has fully arrived, with what its response needs to know of it.
  struct Arrived {
    Request request;
    unsigned version = 11;
    bool keep_alive = true;
  };

  std::optional<ArrivalDeadline::TimePoint> arrival_due() const {
    if (!arriving_since_) return std::nullopt;
    return *arriving_since_ + control_.arrival_limit;
  }
  asio::awaitable<std::optional<Arrived>> read_request();
  asio::awaitable<bool> discard_body(bhttp::request_parser<bhttp::buffer_body>& parser,
                                     const Headers& headers);
  void watch_client(const std::shared_ptr<ClientWatch>& watch);

  tcp::socket& socket_;
  std::shared_ptr<const Router> router_;
  ConnectionControl& control_;
  beast::flat_buffer buffer_;
  std::string scratch_;  // the head of each response in turn
  // A request is in flight from the moment it has fully arrived (head and body) until its response
  // is written; before that (idle, or a request still arriving) the stop closes the connection at
  // once.
  bool busy_ = false;
  // Set from a request's first byte until its head and body are in.
  std::optional<std::chrono::steady_clock::time_point> arriving_since_;
  ArrivalDeadline deadline_;  // reads the two fields above: declared after them
};

asio::awaitable<void> Http1Connection::run() {
  for (;;) {
    busy_ = false;
    if (control_.draining) break;
    std::optional<Arrived> arrived = co_await read_request();
    if (!arrived) break;
    arriving_since_.reset();  // the whole request is in: from here on it is in flight
    busy_ = true;

    auto watch = std::make_shared<ClientWatch>();
    watch->waiting = true;
    watch_client(watch);
    bool reusable = false;
    try {
      const bool served =
          co_await serve_one(socket_, *router_, std::move(arrived->request), arrived->version,
                             arrived->keep_alive, *watch, scratch_);
      reusable = served;
    } catch (const boost::system::system_error&) {
      // Cancelled because the client went away: nothing more to do on this connection.
    }
    watch->waiting = false;
    if (watch->armed) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    }
    if (!reusable || !arrived->keep_alive || control_.draining) break;
  }
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

// Waits for the next request and reads it whole: its head (a head over the limit is answered
// 431, a malformed one 400), then its body, which is discarded. None when the connection ends
// instead: the client closed it or broke off, the deadline passed, or the framing was refused.
asio::awaitable<std::optional<Http1Connection::Arrived>> Http1Connection::read_request() {
  if (buffer_.size() == 0) {
    // Between requests: wait as long as the client likes for the first byte of the next one.
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kFirstReadBytes), use_tuple);
    if (ec) co_return std::nullopt;
    buffer_.commit(n);
  }
  if (!arriving_since_) {
    arriving_since_ = std::chrono::steady_clock::now();
    deadline_.poke();
  }
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser, use_tuple);
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      co_await write_error(socket_, 431);
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await write_error(socket_, 400);
    }
    co_return std::nullopt;
  }
  auto& msg = parser.get();
  Arrived arrived;
  arrived.request.method = std::string(msg.method_string());
  arrived.request.target = std::string(msg.target());
  arrived.request.headers.reserve(8);
  for (const auto& field : msg) {
    arrived.request.headers.push_back(
        {std::string(field.name_string()), std::string(field.value())});
  }
  arrived.version = msg.version();
  arrived.keep_alive = msg.keep_alive();
  if (ambiguous_framing(arrived.request.headers, arrived.version, parser.chunked())) {
    co_await write_error(socket_, 400);
    co_return std::nullopt;
  }
  const bool discarded = co_await discard_body(parser, arrived.request.headers);
  if (!discarded) co_return std::nullopt;
  co_return arrived;
}

// No handler reads a request body: it is consumed so that the next request starts where it
// should, after a 100 Continue when the client waits for one. False when the connection failed.
asio::awaitable<bool> Http1Connection::discard_body(
    bhttp::request_parser<bhttp::buffer_body>& parser, const Headers& headers) {
  if (parser.is_done()) co_return true;
  if (const std::string* expect = find_header(headers, "expect");
      expect && text::iequals(*expect, "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), use_tuple);
    if (ec) co_return false;
  }
  char sink[16 * 1024];
  auto& msg = parser.get();
  while (!parser.is_done()) {
    msg.body().data = sink;
    msg.body().size = sizeof sink;
    auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser, use_tuple);
    if (ec && ec != bhttp::error::need_buffer) co_return false;
  }
  co_return true;
}

// Arms the watch for a client that goes away while its request waits, once the strand gets to it
// and only if the request is still waiting then (see ClientWatch).
void Http1Connection::watch_client(const std::shared_ptr<ClientWatch>& watch) {
  asio::post(socket_.get_executor(), [watch, &socket = socket_, &control = control_] {
    if (!watch->waiting) return;  // answered without waiting
    watch->armed = true;
    socket.async_wait(tcp::socket::wait_read,
                      [watch, &socket, &control](boost::system::error_code ec) {
                        // Once the request is over the socket may be gone: hands off.
                        if (ec || !watch->waiting) return;
                        if (peer_gone(socket)) {
                          control.cancel.emit(asio::cancellation_type::terminal);
                        }
                      });
  });
}

}  // namespace

asio::awaitable<void> run_http1(tcp::socket& socket, std::string received,
                                std::chrono::steady_clock::time_point first_byte_at,
                                std::shared_ptr<const Router> router, ConnectionControl& control) {
  Http1Connection connection(socket, std::move(received), first_byte_at, std::move(router),
                             control);
  co_await connection.run();
}

}  // namespace qlr::http

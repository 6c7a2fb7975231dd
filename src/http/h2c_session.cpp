// Cleartext HTTP/2 session over nghttp2. One file, longer than most, because nghttp2 is wrapped at
// this one boundary: the session, its stream type and the callback trampolines all speak
// nghttp2's types, which nothing outside this file includes.
//
// Threading: everything here runs on the connection's strand: the reader and writer coroutines,
// every nghttp2 callback (they run inside nghttp2_session_mem_recv/nghttp2_session_send, which
// only these coroutines call), and the per-stream coroutines that run the handler and pump a
// streamed body. Nothing is locked.
//
// Ownership: `H2cSession` lives in the frame of `run_h2c` and owns the nghttp2 session. Each
// request stream is a `Stream` shared by the session's map and by the coroutine serving it; the
// stream's back-pointer to the session is raw and is cleared when the session ends, so a late
// handler never touches a dead session.
//
// Bodies are handed to nghttp2 without copying (NGHTTP2_DATA_FLAG_NO_COPY): the data callback
// reserves a slice of the current chunk, and the send-data callback queues the frame header plus
// that slice for a gathered write. A streamed body asks its source for the next chunk only when
// nghttp2 has taken the whole current one, so flow control and a slow reader throttle the source.
//
// Limits: a request's header list may hold kHeaderLimit name and value bytes, as an HTTP/1.1 head
// may (advertised as SETTINGS_MAX_HEADER_LIST_SIZE). Past that its fields are dropped as they are
// decoded and the stream is answered 431; the connection and its other streams carry on. (One
// field over 64 KiB is more than nghttp2 decodes at all: it ends the connection with a
// COMPRESSION_ERROR, as the header compression state cannot be kept in step past it.) A request
// stream must arrive whole (header block, and a body up to END_STREAM) within the connection's
// arrival limit of its first HEADERS frame, or the connection is closed; a stream still arriving
// when the server stops is refused (RST_STREAM REFUSED_STREAM: not processed, safe to retry).
#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <unordered_map>

#include "base/transfer_whole.hpp"
#include "base/use_tuple.hpp"
#include "http/arrival_deadline.hpp"
#include "http/session.hpp"
#include "text/ascii.hpp"

namespace qlr::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Above this much queued output, nghttp2 is told to wait until the socket has taken some.
constexpr std::size_t kOutputHighWater = 256 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 256;

class H2cSession;

struct Stream {
  explicit Stream(std::int32_t stream_id, const asio::any_io_executor& ex)
      : id(stream_id), chunk_taken(ex, asio::steady_timer::time_point::max()) {}

  std::int32_t id;
  Request request;
  // Name and value bytes of the request's header list so far. Past kHeaderLimit the fields are
  // no longer kept and the request is answered 431 instead of being handled.
  std::size_t header_bytes = 0;
  std::chrono::steady_clock::time_point begun_at;  // its first HEADERS frame arrived
  bool header_list_too_large = false;
  bool dispatched = false;
  bool serving = false;           // serve_stream is running (only then may `cancel` be emitted)
  bool closed = false;            // nghttp2 closed the stream (or the session ended)
  H2cSession* session = nullptr;  // non-owning; null once the session is gone

  // Body being sent: the current chunk, how much of it nghttp2 has reserved, the reserved slices
  // waiting for their DATA frame, and whether more chunks follow.
  ByteSlice pending;
  std::size_t reserved = 0;
  std::deque<ByteSlice> in_frames;
  bool end_of_body = false;
  std::unique_ptr<BodyStream> source;

  asio::steady_timer chunk_taken;  // woken when `pending` is fully reserved
  asio::cancellation_signal cancel;
};

struct OutputSegment {
  std::string owned;  // bytes nghttp2 produced (frame headers, HEADERS, SETTINGS, ...)
  ByteSlice shared;   // or a slice of a body buffer, written in place
};

// The fields HTTP/2 forbids: the hop-by-hop ones, and the old "proxy-connection".
bool is_connection_specific(std::string_view lower_name) {
  return is_hop_by_hop(lower_name) || lower_name == "proxy-connection";
}

class H2cSession {
 public:
  H2cSession(tcp::socket& socket, std::shared_ptr<const Router> router, ConnectionControl& control)
      : socket_(socket),
        router_(std::move(router)),
        control_(control),
        write_wakeup_(socket.get_executor(), asio::steady_timer::time_point::max()),
        deadline_(socket, [this] { return oldest_arrival_due(); }) {}

  ~H2cSession() {
    for (auto& [id, st] : streams_) detach(*st);
    if (session_) nghttp2_session_del(session_);
  }

  H2cSession(const H2cSession&) = delete;
  H2cSession& operator=(const H2cSession&) = delete;

  asio::awaitable<void> run(std::string received);

  // nghttp2 callbacks (reached through the trampolines below).
  int on_begin_headers(const nghttp2_frame* frame);
  int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame* frame);
  int on_stream_close(std::int32_t stream_id);
  ssize_t on_send(const std::uint8_t* data, std::size_t length);
  int on_send_data(const std::uint8_t* framehd, std::size_t length, Stream& st);
  ssize_t on_read_data(Stream& st, std::size_t length, std::uint32_t* flags);

  // Used by the stream coroutines (and for a refusal the session answers itself). The response
  // is made fit to send first: fields the wire forbids are dropped, an invalid status is a 502.
  void submit_response(const std::shared_ptr<Stream>& st, Response& response, bool head);
  void resume(Stream& st) {
    nghttp2_session_resume_data(session_, st.id);
    notify_writer();
  }
  void reset(Stream& st) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
    notify_writer();
  }

 private:
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  void notify_writer() { write_wakeup_.cancel(); }
  void start_goaway();
  std::optional<ArrivalDeadline::TimePoint> oldest_arrival_due() const;
  bool finished() const;
  std::size_t output_bytes() const { return output_bytes_; }
  static void detach(Stream& st) {
    st.session = nullptr;
    st.closed = true;
    // Emitting into a finished coroutine's slot would reach freed state: only a running one.
    if (st.serving) st.cancel.emit(asio::cancellation_type::terminal);
    st.chunk_taken.cancel();
  }

  tcp::socket& socket_;
  std::shared_ptr<const Router> router_;
  ConnectionControl& control_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<OutputSegment> output_;
  std::size_t output_bytes_ = 0;
  asio::steady_timer write_wakeup_;
  bool goaway_sent_ = false;
  bool failed_ = false;
  ArrivalDeadline deadline_;  // reads streams_: declared after it
};

// Serves one request stream: runs the handler, submits the response and, for a streamed body,
// feeds nghttp2 one chunk at a time.
asio::awaitable<void> serve_stream(std::shared_ptr<Stream> st,
                                   std::shared_ptr<const Router> router) {
  if (st->closed) co_return;
  st->serving = true;
  struct Serving {
    Stream& s;
    ~Serving() { s.serving = false; }
  } serving{*st};
  const bool head = st->request.method == "HEAD";
  Response response;
  try {
    Response handled = co_await router->handle(std::move(st->request));
    response = std::move(handled);
  } catch (const std::exception&) {
    if (st->closed) co_return;
    response = Response::text(500, "internal error", "text/plain; charset=utf-8");
  }
  if (st->closed) co_return;
  st->session->submit_response(st, response, head);
  if (!st->source) co_return;

  for (;;) {
    BodyChunk c = co_await st->source->next();
    if (st->closed) co_return;
    if (c.error) {
      st->source.reset();
      st->session->reset(*st);  // the client must not take a cut body for a whole one
      co_return;
    }
    if (c.chunk.empty()) {
      st->source.reset();
      st->end_of_body = true;
      st->session->resume(*st);
      co_return;
    }
    st->pending = std::move(c.chunk);
    st->reserved = 0;
    st->session->resume(*st);
    while (!st->closed && st->reserved < st->pending.size) {
      st->chunk_taken.expires_at(asio::steady_timer::time_point::max());
      co_await st->chunk_taken.async_wait(use_tuple);
    }
    if (st->closed) co_return;
  }
}

// --- nghttp2 trampolines: each forwards to the session object. ---

H2cSession& self(void* user_data) {
  return *static_cast<H2cSession*>(user_data);
}

int begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  return self(ud).on_begin_headers(frame);
}
int header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* ud) {
  return self(ud).on_header(frame, {reinterpret_cast<const char*>(name), namelen},
                            {reinterpret_cast<const char*>(value), valuelen});
}
int frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  return self(ud).on_frame_recv(frame);
}
int stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* ud) {
  return self(ud).on_stream_close(stream_id);
}
ssize_t send_cb(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* ud) {
  return self(ud).on_send(data, length);
}
int send_data_cb(nghttp2_session*, nghttp2_frame*, const std::uint8_t* framehd, std::size_t length,
                 nghttp2_data_source* source, void* ud) {
  return self(ud).on_send_data(framehd, length, *static_cast<Stream*>(source->ptr));
}
ssize_t read_data_cb(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                     std::uint32_t* flags, nghttp2_data_source* source, void* ud) {
  return self(ud).on_read_data(*static_cast<Stream*>(source->ptr), length, flags);
}

// --- H2cSession ---

int H2cSession::on_begin_headers(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>(frame->hd.stream_id, socket_.get_executor());
  st->session = this;
  st->begun_at = std::chrono::steady_clock::now();
  streams_.emplace(st->id, std::move(st));
  deadline_.poke();
  return 0;
}

int H2cSession::on_header(const nghttp2_frame* frame, std::string_view name,
                          std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto it = streams_.find(frame->hd.stream_id);
  if (it == streams_.end()) return 0;
  Stream& st = *it->second;
  if (st.header_list_too_large) return 0;
  st.header_bytes += name.size() + value.size();
  if (st.header_bytes > kHeaderLimit) {
    st.header_list_too_large = true;
    st.request = Request{};  // what was kept so far is of no more use
    return 0;
  }
  Request& req = st.request;
  if (name == ":method") {
    req.method = value;
  } else if (name == ":path") {
    req.target = value;
  } else if (!name.starts_with(':')) {
    req.headers.push_back({std::string(name), std::string(value)});
  }
  return 0;
}

int H2cSession::on_frame_recv(const nghttp2_frame* frame) {
  const bool request_complete =
      (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  if (!request_complete) return 0;
  auto it = streams_.find(frame->hd.stream_id);
  if (it == streams_.end() || it->second->dispatched) return 0;
  std::shared_ptr<Stream> st = it->second;
  st->dispatched = true;
  if (st->header_list_too_large) {
    // Refused as HTTP/1.1 refuses a head over the limit; the other streams carry on.
    Response refusal{431, {}, {}};
    submit_response(st, refusal, false);
    return 0;
  }
  // A request body was discarded as it came (nghttp2 keeps the flow-control windows open).
  // The handler starts from a posted function: started here, on this strand, it would run inside
  // nghttp2_session_mem_recv and re-enter the session.
  // The completion handler keeps the stream, and with it the cancellation signal whose slot the
  // coroutine uses, alive until the coroutine machinery has let go of that slot.
  asio::post(socket_.get_executor(), [st = std::move(st), router = router_]() mutable {
    auto slot = st->cancel.slot();
    auto executor = st->chunk_taken.get_executor();
    asio::co_spawn(executor, serve_stream(st, std::move(router)),
                   asio::bind_cancellation_slot(slot, [keep = st](std::exception_ptr) {}));
  });
  return 0;
}

int H2cSession::on_stream_close(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  std::shared_ptr<Stream> st = std::move(it->second);
  streams_.erase(it);
  detach(*st);
  return 0;
}

ssize_t H2cSession::on_send(const std::uint8_t* data, std::size_t length) {
  if (output_bytes_ >= kOutputHighWater) return NGHTTP2_ERR_WOULDBLOCK;
  if (output_.empty() || !output_.back().shared.empty()) output_.emplace_back();
  output_.back().owned.append(reinterpret_cast<const char*>(data), length);
  output_bytes_ += length;
  return static_cast<ssize_t>(length);
}

int H2cSession::on_send_data(const std::uint8_t* framehd, std::size_t length, Stream& st) {
  if (output_bytes_ >= kOutputHighWater) return NGHTTP2_ERR_WOULDBLOCK;
  if (output_.empty() || !output_.back().shared.empty()) output_.emplace_back();
  output_.back().owned.append(reinterpret_cast<const char*>(framehd), 9);
  output_bytes_ += 9 + length;
  // The frame carries exactly the slices reserved for it, in order.
  while (length > 0 && !st.in_frames.empty()) {
    ByteSlice slice = std::move(st.in_frames.front());
    st.in_frames.pop_front();
    length -= std::min(length, slice.size);
    output_.push_back(OutputSegment{{}, std::move(slice)});
  }
  return 0;
}

ssize_t H2cSession::on_read_data(Stream& st, std::size_t length, std::uint32_t* flags) {
  const std::size_t left = st.pending.size - st.reserved;
  if (left == 0) {
    if (!st.end_of_body) return NGHTTP2_ERR_DEFERRED;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  const std::size_t n = std::min(left, length);
  st.in_frames.push_back(ByteSlice{st.pending.owner, st.pending.data + st.reserved, n});
  st.reserved += n;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (st.reserved == st.pending.size) {
    if (st.end_of_body) *flags |= NGHTTP2_DATA_FLAG_EOF;
    st.chunk_taken.cancel();
  }
  return static_cast<ssize_t>(n);
}

void H2cSession::submit_response(const std::shared_ptr<Stream>& st, Response& response, bool head) {
  make_sendable(response);
  const bool no_body_status =
      response.status < 200 || response.status == 204 || response.status == 304;
  const std::string status = std::to_string(response.status);
  std::vector<std::string> names;
  names.reserve(response.headers.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(response.headers.size() + 2);
  auto add = [&nva](std::string_view n, std::string_view v) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status);
  bool has_length_field = false;
  for (const Header& h : response.headers) {
    names.push_back(text::ascii_lower(h.name));
    if (is_connection_specific(names.back())) continue;
    has_length_field = has_length_field || names.back() == "content-length";
    add(names.back(), h.value);
  }
  std::string length_text;
  const std::optional<std::uint64_t> length = declared_length(response);
  if (!has_length_field && length && !no_body_status) {
    length_text = std::to_string(*length);
    add("content-length", length_text);
  }

  bool has_data = false;
  if (!head && !no_body_status) {
    if (auto* slice = std::get_if<ByteSlice>(&response.body); slice && !slice->empty()) {
      st->pending = std::move(*slice);
      st->end_of_body = true;
      has_data = true;
    } else if (auto* stream = std::get_if<std::unique_ptr<BodyStream>>(&response.body)) {
      st->source = std::move(*stream);
      has_data = true;
    }
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = read_data_cb;
  int rv = nghttp2_submit_response(session_, st->id, nva.data(), nva.size(),
                                   has_data ? &provider : nullptr);
  if (rv != 0) {
    st->source.reset();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
  }
  notify_writer();
}

void H2cSession::start_goaway() {
  if (goaway_sent_ || !session_) return;
  goaway_sent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  // Streams still arriving are not in flight: refused, they close and the drain need not wait.
  for (const auto& [id, st] : streams_) {
    if (!st->dispatched) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    }
  }
  notify_writer();
}

std::optional<ArrivalDeadline::TimePoint> H2cSession::oldest_arrival_due() const {
  std::optional<ArrivalDeadline::TimePoint> due;
  for (const auto& [id, st] : streams_) {
    if (st->dispatched) continue;
    const ArrivalDeadline::TimePoint at = st->begun_at + control_.arrival_limit;
    if (!due || at < *due) due = at;
  }
  return due;
}

bool H2cSession::finished() const {
  if (failed_) return true;
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return true;
  return goaway_sent_ && streams_.empty();
}

asio::awaitable<void> H2cSession::run(std::string received) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) co_return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, begin_headers_cb);
  nghttp2_session_callbacks_set_on_header_callback(cbs, header_cb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, frame_recv_cb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, stream_close_cb);
  nghttp2_session_callbacks_set_send_callback(cbs, send_cb);
  nghttp2_session_callbacks_set_send_data_callback(cbs, send_data_cb);
  int rv = nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) co_return;

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(received.data()),
                               received.size()) < 0) {
    failed_ = true;
  }

  control_.on_shutdown = [this](bool force) {
    if (force) {
      boost::system::error_code ignored;
      socket_.close(ignored);
    } else {
      start_goaway();
    }
  };
  if (control_.draining) start_goaway();
  co_await (reader() || writer());
  control_.on_shutdown = nullptr;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

asio::awaitable<void> H2cSession::reader() {
  std::array<std::uint8_t, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) {
      // nghttp2 has queued a GOAWAY: let the writer flush it, then the writer ends the session.
      failed_ = true;
      notify_writer();
      asio::steady_timer park(socket_.get_executor(), asio::steady_timer::time_point::max());
      co_await park.async_wait(use_tuple);
      co_return;
    }
    notify_writer();
  }
}

asio::awaitable<void> H2cSession::writer() {
  std::vector<OutputSegment> writing;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    if (nghttp2_session_send(session_) != 0) co_return;
    if (output_.empty()) {
      if (finished()) co_return;
      write_wakeup_.expires_at(asio::steady_timer::time_point::max());
      co_await write_wakeup_.async_wait(use_tuple);
      continue;
    }
    writing.swap(output_);
    output_bytes_ = 0;
    buffers.clear();
    for (const OutputSegment& seg : writing) {
      if (!seg.owned.empty()) buffers.emplace_back(seg.owned.data(), seg.owned.size());
      if (!seg.shared.empty()) buffers.emplace_back(seg.shared.data, seg.shared.size);
    }
    auto [ec, n] = co_await asio::async_write(socket_, buffers, transfer_whole, use_tuple);
    writing.clear();
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_h2c(tcp::socket& socket, std::string received,
                              std::shared_ptr<const Router> router, ConnectionControl& control) {
  H2cSession session(socket, std::move(router), control);
  co_await session.run(std::move(received));
}

}  // namespace qlr::http

#include "upstream/http2_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qlr::upstream {

namespace asio = boost::asio;

namespace {

// The socket is read this much at a time; what the session has to send is gathered up to this
// much per write.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kWriteGather = 64 * 1024;

// The session's callbacks: each forwards to the connection, and an exception never unwinds
// through nghttp2 (running out of memory fails the session instead).
template <class Call>
int guarded(Call call) noexcept {
  try {
    return call();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int header_trampoline(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* self) {
  return guarded([&] {
    return static_cast<Http2Connection*>(self)->on_header(
        frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
        std::string_view(reinterpret_cast<const char*>(value), valuelen));
  });
}

int frame_recv_trampoline(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  return guarded([&] { return static_cast<Http2Connection*>(self)->on_frame_recv(frame); });
}

int data_chunk_trampoline(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                          const std::uint8_t* data, std::size_t len, void* self) {
  return guarded(
      [&] { return static_cast<Http2Connection*>(self)->on_data_chunk(stream_id, data, len); });
}

int stream_close_trampoline(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                            void* self) {
  return guarded(
      [&] { return static_cast<Http2Connection*>(self)->on_stream_close(stream_id, error_code); });
}

int invalid_frame_trampoline(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code,
                             void* self) {
  return guarded(
      [&] { return static_cast<Http2Connection*>(self)->on_invalid_frame(frame, lib_error_code); });
}

int error_trampoline(nghttp2_session*, int lib_error_code, const char* msg, std::size_t len,
                     void* self) {
  return guarded([&] {
    return static_cast<Http2Connection*>(self)->on_error(lib_error_code,
                                                         std::string_view(msg, msg ? len : 0));
  });
}

// Streams reset here whose late DATA is still accounted for; past this many, one allowance is
// dropped for each new one (a peer then gets no more grace on that stream).
constexpr std::size_t kMaxResetAllowances = 1024;

// How long the GOAWAY that answers a peer's breach may take to go out before the connection is
// closed without it.
constexpr std::chrono::seconds kGoawayGrace{1};

Violation violation_of(int lib_error_code) {
  return lib_error_code == NGHTTP2_ERR_FLOW_CONTROL ? Violation::FlowControl : Violation::Protocol;
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof;
}

}  // namespace

Http2Connection::Http2Connection(std::unique_ptr<TlsSocket> tls, std::string key,
                                 std::shared_ptr<BlockPool> blocks, bool shared)
    : tls_(std::move(tls)), key_(std::move(key)), blocks_(std::move(blocks)), shared_(shared) {}

Http2Connection::~Http2Connection() {
  if (session_) nghttp2_session_del(session_);
}

std::shared_ptr<Http2Connection> Http2Connection::start(std::unique_ptr<TlsSocket> tls,
                                                        std::string key,
                                                        std::shared_ptr<BlockPool> blocks,
                                                        bool shared) {
  auto c =
      std::make_shared<Http2Connection>(std::move(tls), std::move(key), std::move(blocks), shared);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &header_trampoline);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &frame_recv_trampoline);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &data_chunk_trampoline);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &stream_close_trampoline);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks,
                                                               &invalid_frame_trampoline);
  nghttp2_session_callbacks_set_error_callback2(callbacks, &error_trampoline);
  int rv = nghttp2_option_new(&option);
  if (rv == 0) {
    // Windows reopen as the exchanges take the bytes, not as they arrive.
    nghttp2_option_set_no_auto_window_update(option, 1);
    rv = nghttp2_session_client_new2(&c->session_, callbacks, c.get(), option);
    nghttp2_option_del(option);
  }
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return nullptr;

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
  };
  if (nghttp2_submit_settings(c->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(c->session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
          0) {
    return nullptr;
  }
  asio::co_spawn(c->tls_->socket().get_executor(), read_loop(c), asio::detached);
  c->flush();
  return c;
}

bool Http2Connection::has_room() const {
  if (!usable()) return false;
  const std::uint32_t most =
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return streams_.size() < most;
}

Http2Stream* Http2Connection::find(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Http2Stream> Http2Connection::submit(const http::Headers& fields,
                                                     std::optional<std::size_t> collect_limit) {
  if (!usable()) return nullptr;
  auto s = std::make_shared<Http2Stream>(tls_->socket().get_executor(), collect_limit, blocks_);
  s->collect = collect_limit.has_value();
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const http::Header& f : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())),
                   f.name.size(), f.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  if (id < 0) return nullptr;
  s->id = id;
  last_stream_id_ = std::max(last_stream_id_, id);
  streams_.emplace(id, s);
  flush();
  return s;
}

void Http2Connection::consumed(Http2Stream& stream, std::size_t n) {
  if (ended() || n == 0) return;
  nghttp2_session_consume(session_, stream.id, n);
  flush();
}

void Http2Connection::cancel(Http2Stream& stream) {
  if (ended()) return;
  if (!stream.closed) {
    note_reset(stream.id);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
    streams_.erase(stream.id);
    stream.closed = true;
  }
  // Bytes received but never taken still count against the connection's window.
  if (const std::size_t dropped = stream.blocks.clear(); dropped > 0) {
    nghttp2_session_consume(session_, stream.id, dropped);
  }
  if (streams_.empty()) idle_since_ = std::chrono::steady_clock::now();
  if (done_with()) {
    close();
    return;
  }
  flush();
}

void Http2Connection::close() {
  end("the connection was closed");
}

void Http2Connection::end(const std::string& why) {
  if (ended()) return;
  phase_ = Phase::Ended;
  std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> open = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : open) {
    s->closed = true;
    s->fail(violation_ ? ErrorKind::Protocol : ErrorKind::Closed, violation_);
    s->assembly.finish(why);
    s->notify();
  }
  tls_->close();
}

void Http2Connection::flush() {
  if (writing_ || ended()) return;
  writing_ = true;
  asio::co_spawn(tls_->socket().get_executor(), write_loop(shared_from_this()), asio::detached);
}

void Http2Connection::breach(Violation violation, std::string why, std::uint32_t code) {
  if (violation_) return;
  violation_ = violation;
  breach_ = std::move(why);
  nghttp2_session_terminate_session(session_, code);
}

asio::awaitable<void> Http2Connection::read_loop(std::shared_ptr<Http2Connection> self) {
  auto buffer = std::make_unique<std::uint8_t[]>(kReadChunk);
  std::string why = "the upstream closed the connection";
  while (!self->ended()) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await self->tls_->read_some(reinterpret_cast<char*>(buffer.get()), kReadChunk, ec);
    if (ec) {
      if (!is_end_of_stream(ec)) why = "reading from the upstream failed: " + ec.message();
      break;
    }
    // Every frame header is seen here before the session takes the bytes: it drops DATA on streams
    // it has closed without telling us (see on_frame_head).
    self->frames_.feed(std::string_view(reinterpret_cast<const char*>(buffer.get()), n),
                       [&](const Http2FrameHead& h) { self->on_frame_head(h); });
    const auto rv = nghttp2_session_mem_recv(self->session_, buffer.get(), n);
    if (rv < 0 && !self->violation_) {
      self->violation_ = Violation::Protocol;
      self->breach_ = std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(rv));
    }
    if (self->violation_) {
      // Nothing more is read from a peer that broke the protocol: the GOAWAY that says so goes
      // out (when no write is under way), then the connection ends.
      why = self->breach_;
      if (!self->writing_ && rv >= 0) {
        std::string out;
        for (;;) {
          const std::uint8_t* data = nullptr;
          const auto m = nghttp2_session_mem_send(self->session_, &data);
          if (m <= 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(m));
        }
        // Best effort, and bounded: a peer that reads nothing does not hold the connection.
        asio::steady_timer give_up(self->tls_->socket().get_executor(), kGoawayGrace);
        give_up.async_wait([self](boost::system::error_code ec) {
          if (!ec) self->tls_->close();
        });
        self->writing_ = true;
        co_await self->tls_->write_all(out);
        self->writing_ = false;
        give_up.cancel();
      }
      break;
    }
    if (self->done_with()) break;
    self->flush();
    if (nghttp2_session_want_read(self->session_) == 0 &&
        nghttp2_session_want_write(self->session_) == 0) {
      break;
    }
  }
  self->end(why);
}

asio::awaitable<void> Http2Connection::write_loop(std::shared_ptr<Http2Connection> self) {
  std::string out;
  while (!self->ended()) {
    out.clear();
    bool failed = false;
    while (out.size() < kWriteGather) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (failed) {
      self->end("HTTP/2 error while sending");
      break;
    }
    if (out.empty()) break;
    const boost::system::error_code ec = co_await self->tls_->write_all(out);
    if (ec) {
      self->end("writing to the upstream failed: " + ec.message());
      break;
    }
    if (nghttp2_session_want_read(self->session_) == 0 &&
        nghttp2_session_want_write(self->session_) == 0) {
      // The session is over: the GOAWAY that ended it has gone out. When the session found a
      // connection error of its own (a flow-control or protocol error of the peer's), that is
      // why the connection ends.
      if (!self->violation_ && self->session_error_code_ != 0) {
        self->violation_ = violation_of(self->session_error_code_);
        self->breach_ = self->session_error_;
      }
      self->end(self->violation_ ? self->breach_ : "the HTTP/2 session ended");
      break;
    }
  }
  self->writing_ = false;
}

int Http2Connection::on_header(const nghttp2_frame* frame, std::string_view name,
                               std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Http2Stream* s = find(frame->hd.stream_id);
  if (!s) return 0;
  s->any_byte = true;
  s->progress_at = std::chrono::steady_clock::now();
  ResponseAssembly::HeadStep step = ResponseAssembly::HeadStep::More;
  if (name == ":status") {
    step = s->assembly.begin_head(parse_status_code(value));
  } else if (name.empty() || name.front() != ':') {
    step = s->assembly.field(name, value);
  }
  if (step == ResponseAssembly::HeadStep::Fail) {
    s->fail(ErrorKind::Protocol, std::nullopt);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  return 0;
}

int Http2Connection::on_frame_recv(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    if (phase_ == Phase::Open) phase_ = Phase::Draining;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Http2Stream* s = find(frame->hd.stream_id);
  if (!s || s->assembly.head_complete()) return 0;
  // The end of one head (an interim one, or the response's own).
  const ResponseAssembly::HeadStep step = s->assembly.end_head();
  if (step == ResponseAssembly::HeadStep::Fail) {
    s->fail(ErrorKind::Protocol, std::nullopt);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
  }
  if (step == ResponseAssembly::HeadStep::Complete) s->notify();
  return 0;
}

void Http2Connection::on_frame_head(const Http2FrameHead& hd) {
  if (violation_ || hd.type != NGHTTP2_DATA || streams_.contains(hd.stream)) return;
  if (hd.stream > last_stream_id_ || hd.stream % 2 == 0) {
    breach(Violation::Protocol, "HTTP/2 protocol error: DATA on a stream that was never opened",
           NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  auto it = reset_allowance_.find(hd.stream);
  if (it == reset_allowance_.end()) {
    breach(Violation::Protocol, "HTTP/2 protocol error: DATA on a stream that had ended",
           NGHTTP2_STREAM_CLOSED);
    return;
  }
  it->second -= static_cast<std::int64_t>(hd.length);
  if (it->second < 0) {
    breach(Violation::FlowControl,
           "HTTP/2 flow-control violation: DATA beyond the window of a stream the proxy had reset",
           NGHTTP2_FLOW_CONTROL_ERROR);
  }
}

int Http2Connection::on_invalid_frame(const nghttp2_frame* frame, int lib_error_code) {
  // Also called before the session ends itself on a connection error: the reason is kept for
  // that end (see write_loop). The frame is null for some of those. A malformed message (a bad
  // header field, a body that disagrees with its content-length) costs only its stream.
  if (lib_error_code != NGHTTP2_ERR_HTTP_MESSAGING) on_error(lib_error_code, {});
  if (frame == nullptr) return 0;
  if (Http2Stream* s = find(frame->hd.stream_id)) {
    s->fail(ErrorKind::Protocol, violation_of(lib_error_code));
    s->assembly.finish(std::string("HTTP/2 protocol error on the stream: ") +
                       nghttp2_strerror(lib_error_code));
  }
  return 0;
}

int Http2Connection::on_error(int lib_error_code, std::string_view message) {
  // The session also reports a header field it merely drops; that ends nothing.
  if (lib_error_code == NGHTTP2_ERR_HTTP_HEADER) return 0;
  // The reason becomes the connection's once the session has ended it (see write_loop).
  session_error_ = violation_of(lib_error_code) == Violation::FlowControl
                       ? "HTTP/2 flow-control violation: "
                       : "HTTP/2 protocol error: ";
  session_error_.append(message.empty() ? std::string_view(nghttp2_strerror(lib_error_code))
                                        : message);
  session_error_code_ = lib_error_code;
  return 0;
}

int Http2Connection::on_data_chunk(std::int32_t stream_id, const std::uint8_t* data,
                                   std::size_t len) {
  Http2Stream* s = find(stream_id);
  if (!s) {
    // A stream we let go of: its bytes still count against the connection's window.
    nghttp2_session_consume(session_, stream_id, len);
    return 0;
  }
  s->any_byte = true;
  s->progress_at = std::chrono::steady_clock::now();
  const std::string_view bytes(reinterpret_cast<const char*>(data), len);
  if (s->collect) {
    nghttp2_session_consume(session_, stream_id, len);  // bounded by the collect limit
    if (!s->assembly.body(bytes)) {
      // Longer than asked for is a breach; another status than 206 is only not wanted.
      if (s->assembly.error()) s->fail(ErrorKind::Protocol, Violation::BodyLength);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    }
    return 0;
  }
  s->blocks.append(bytes);
  s->notify();
  return 0;
}

void Http2Connection::note_reset(std::int32_t stream_id) {
  // What the peer may still have in flight on the stream: at most what its window allows now.
  if (reset_allowance_.size() >= kMaxResetAllowances && !reset_allowance_.contains(stream_id)) {
    reset_allowance_.erase(reset_allowance_.begin());
  }
  reset_allowance_[stream_id] =
      std::max(0, nghttp2_session_get_stream_local_window_size(session_, stream_id));
}

int Http2Connection::on_stream_close(std::int32_t stream_id, std::uint32_t error_code) {
  // A stream reset by either side (by us, or by the session on a stream error) may still see
  // the DATA that was in flight.
  if (error_code != NGHTTP2_NO_ERROR) note_reset(stream_id);
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  std::shared_ptr<Http2Stream> s = std::move(it->second);
  streams_.erase(it);
  s->closed = true;
  if (error_code == NGHTTP2_NO_ERROR) {
    ++completed_;
    s->assembly.finish(std::nullopt);
  } else {
    s->refused = error_code == NGHTTP2_REFUSED_STREAM;
    s->fail(ErrorKind::Reset, std::nullopt);
    // A reason of the session's own (a stream error it found) was given to the assembly first.
    s->assembly.finish(std::string("the upstream reset the stream (") +
                       nghttp2_http2_strerror(error_code) + ")");
  }
  if (streams_.empty()) idle_since_ = std::chrono::steady_clock::now();
  s->notify();
  return 0;
}

}  // namespace qlr::upstream

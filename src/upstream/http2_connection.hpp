// One HTTP/2 connection to an upstream host over TLS (chosen by ALPN), shared by the exchanges of
// one worker: an nghttp2 client session, a read loop that feeds it what the socket delivers and a
// write loop that sends what it has to say, and one `Http2Stream` per request.
//
// Flow control does the back-pressure: a stream's received bytes are reported consumed (and the
// window reopened) only when its exchange takes them, so what waits in memory for a slow reader is
// bounded by the stream window (kStreamWindow, sized for the 256 KiB-2 MiB ranges readers ask for)
// and, for all streams together, the connection window.
//
// The session's callbacks are one-line trampolines into member functions. A response head goes
// field by field into the response assembly (status check, the bound on head bytes); a head it
// refuses resets the stream. GOAWAY stops new streams on the connection (those the server did not
// take fail as refused); a reset stream fails its exchange; the end of the connection fails every
// open stream.
//
// Flow control is the peer's obligation: DATA beyond a window, DATA on a stream that is not open,
// or more DATA on a stream we reset than its window allowed when we did, is a connection error
// (GOAWAY, then the connection ends and its streams fail with the reason), as are the protocol
// errors the session finds itself (PUSH_PROMISE, which we disable; a preface without SETTINGS).
//
// A connection is Open (takes new streams), then Draining once the server sent GOAWAY (its open
// streams finish, new ones go elsewhere), then Ended (the socket is closed, every stream that was
// open failed). A connection made for one exchange only (not shared) ends once its stream has.
//
// Threading: a connection and its streams belong to one worker and are used only on its thread.
// The read loop holds the connection (shared_ptr) while it runs; the pool that opened it closes
// it when the pool ends, and the exchanges hold it while their streams run.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/message.hpp"
#include "upstream/block_queue.hpp"
#include "upstream/client.hpp"
#include "upstream/http2_frame_scanner.hpp"
#include "upstream/response_assembly.hpp"
#include "upstream/tls_socket.hpp"
#include "upstream/upstream_error.hpp"

namespace qlr::upstream {

// Window of each stream, and of the whole connection.
inline constexpr std::int32_t kStreamWindow = static_cast<std::int32_t>(kMostBufferedPerAnswer);
inline constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;

// One request on an HTTP/2 connection, as its exchange reads it.
struct Http2Stream {
  Http2Stream(const boost::asio::any_io_executor& executor,
              std::optional<std::size_t> collect_limit, std::shared_ptr<BlockPool> pool)
      : assembly(collect_limit), blocks(std::move(pool)), wake(executor, 1) {}

  std::int32_t id = -1;
  bool collect = false;       // the body is collected whole (else streamed in blocks)
  ResponseAssembly assembly;  // the head, and the collected body
  bool any_byte = false;      // any frame of the response arrived
  // When the stream began, or its last frame arrived: what its exchange's read timeout counts from.
  std::chrono::steady_clock::time_point progress_at = std::chrono::steady_clock::now();
  bool closed = false;   // no more will arrive; assembly.done() says how it ended
  bool refused = false;  // the server did not take the stream (nothing of it was processed)
  // Where the stream failed, the first time it did, and the breach when the upstream broke the
  // protocol; the words are the assembly's error().
  std::optional<ErrorKind> failed;
  std::optional<Violation> violation;
  BlockQueue blocks;  // a streamed body the exchange has not taken yet

  // Why the stream failed. REQUIRES: assembly.error() is set.
  UpstreamError error() const {
    return {failed.value_or(ErrorKind::Protocol), assembly.error().value_or("the stream failed"),
            violation};
  }
  void fail(ErrorKind kind, std::optional<Violation> breach) {
    if (failed) return;
    failed = kind;
    violation = breach;
  }

  // "Something changed": a capacity of one is enough, the waiter looks at the stream again.
  boost::asio::experimental::channel<void(boost::system::error_code)> wake;
  void notify() { wake.try_send(boost::system::error_code{}); }
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  // Starts the session on `tls` (TLS done, ALPN chose h2): sends the client preface and settings
  // and starts the read loop. `shared`: false for a connection that carries one exchange and
  // closes when its stream ends. Returns null when nghttp2 could not make the session.
  static std::shared_ptr<Http2Connection> start(std::unique_ptr<TlsSocket> tls, std::string key,
                                                std::shared_ptr<BlockPool> blocks, bool shared);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  const std::string& key() const { return key_; }
  boost::asio::any_io_executor executor() { return tls_->socket().get_executor(); }
  enum class Phase { Open, Draining, Ended };
  Phase phase() const { return phase_; }
  // True while new streams may start here.
  bool usable() const { return phase_ == Phase::Open; }
  // True when a new stream may start now: usable, and fewer streams open than the server allows
  // at once (its SETTINGS_MAX_CONCURRENT_STREAMS).
  bool has_room() const;
  bool ended() const { return phase_ == Phase::Ended; }
  // True once a stream has completed on it.
  bool reused() const { return completed_ > 0; }
  std::size_t open_streams() const { return streams_.size(); }
  std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }

  // Starts a GET; the stream's fields are `fields` (see http2_request_fields). Returns null when
  // the session refused it (the connection is ending).
  std::shared_ptr<Http2Stream> submit(const http::Headers& fields,
                                      std::optional<std::size_t> collect_limit);
  // The exchange took `n` bytes of `stream`'s body: the peer may send that much more.
  void consumed(Http2Stream& stream, std::size_t n);
  // The exchange let go of a stream that has not ended: it is reset (CANCEL).
  void cancel(Http2Stream& stream);
  // Ends the connection now: every open stream fails.
  void close();

  // Public for the session's callbacks (see the trampolines in the .cpp); not for other callers.
  int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame* frame);
  int on_data_chunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t len);
  int on_stream_close(std::int32_t stream_id, std::uint32_t error_code);
  int on_invalid_frame(const nghttp2_frame* frame, int lib_error_code);
  int on_error(int lib_error_code, std::string_view message);
  Http2Connection(std::unique_ptr<TlsSocket> tls, std::string key,
                  std::shared_ptr<BlockPool> blocks, bool shared);

 private:
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<Http2Connection> self);
  static boost::asio::awaitable<void> write_loop(std::shared_ptr<Http2Connection> self);
  void flush();  // starts the write loop unless it runs
  void end(const std::string& why);
  // A frame header, before the session reads the frame: DATA on a stream that is not open is a
  // breach unless it is what was in flight when we reset the stream.
  void on_frame_head(const Http2FrameHead& hd);
  // The peer broke the protocol: the session says so with GOAWAY (`code`), and the connection
  // ends with `why` once the read loop sees it.
  void breach(Violation violation, std::string why, std::uint32_t code);
  // A stream was reset: remember how much DATA the peer may still send on it.
  void note_reset(std::int32_t stream_id);
  Http2Stream* find(std::int32_t stream_id);
  // True for a connection of one exchange whose stream has ended.
  bool done_with() const { return !shared_ && streams_.empty() && last_stream_id_ > 0; }

  std::unique_ptr<TlsSocket> tls_;
  const std::string key_;
  const std::shared_ptr<BlockPool> blocks_;
  const bool shared_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  Phase phase_ = Phase::Open;
  bool writing_ = false;  // the write loop runs
  std::uint64_t completed_ = 0;
  std::int32_t last_stream_id_ = 0;  // the highest stream id opened here
  Http2FrameScanner frames_;
  // Streams reset here, and how many bytes of DATA the peer may still have had in flight on each
  // when it was (the stream's window then). More than that is a breach, not a late frame; without
  // this bound the session would reopen the connection's window for such bytes for ever.
  std::unordered_map<std::int32_t, std::int64_t> reset_allowance_;
  // Set when the peer broke the protocol: why the connection ends, and how.
  std::optional<Violation> violation_;
  std::string breach_;
  // The last error the session reported (it may have only ignored what it found).
  int session_error_code_ = 0;
  std::string session_error_;
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
};

}  // namespace qlr::upstream

// A test upstream that answers with chosen bytes: HTTPS on 127.0.0.1 (port chosen by the kernel)
// speaking HTTP/1.1 or HTTP/2, where a handler sees each request and returns the exact bytes to
// write back. Nothing is added to them, checked or framed by the server, so a test can play an
// upstream that lies (wrong lengths, wrong ranges, frames on the wrong stream), floods (the same
// bytes over and over until the client goes away) or speaks when not asked (bytes on an idle
// connection). The free functions build the bytes of honest answers and of raw HTTP/2 frames to
// start from.
//
// The server side of HTTP/2 is only what a script needs: it reads the client preface, sends its
// own SETTINGS (unless told not to), acknowledges the client's SETTINGS and PINGs, decodes request
// header blocks (CONTINUATION included) and records RST_STREAM and GOAWAY frames. It tracks no
// stream state and no flow control: it writes what the handler returns, when it returns it.
//
// Threading: one thread accepts, and each accepted connection runs on a thread of its own with
// blocking OpenSSL I/O; only that thread reads or writes its connection. The handler runs on the
// connection's thread, outside any lock, so it may be called concurrently for different
// connections. One mutex inside guards the handler, the request log, the frames received, the
// counters and the socket of every connection; it is never held across network I/O. The destructor
// stops accepting, shuts every socket down (which ends blocked reads and writes, floods included)
// and joins every thread. Every public member function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace qlr::test {

// The protocol the server's ALPN selects: "http/1.1" or "h2".
enum class ScriptedProtocol { Http1, Http2 };

// One request as the server read it.
struct ScriptedRequest {
  std::size_t connection = 0;     // 0-based index of the TCP connection, in accept order
  std::size_t on_connection = 0;  // 0-based index of this request on its connection
  std::int32_t stream_id = 0;     // HTTP/2 stream id (0 for HTTP/1.1)
  std::string method;
  std::string target;  // path and query (HTTP/2: :path)
  // Names lower-cased, values as sent, in the order received. HTTP/2 pseudo-header fields are
  // included, so header(":authority") answers.
  std::vector<std::pair<std::string, std::string>> headers;

  // Value of the first header `lower_name`, if any.
  std::optional<std::string> header(std::string_view lower_name) const;
  // The range asked for when the `range` header is "bytes=A-B" (A <= B) or "bytes=A-" (B none);
  // nothing for any other value (suffix ranges, several ranges, B < A) or no `range` header.
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> range() const;
};

// What the server writes for one request, in this order: a session ticket when asked, `bytes`,
// `repeat` `repeat_count` times, `unsolicited` after its delay, then the close.
struct ScriptedReply {
  std::string bytes;  // written raw, exactly as given, right after the request is read
  // Then written `repeat_count` times (a flood); stops at the first failed write, that is once the
  // client has closed (or the server is being destroyed).
  std::string repeat;
  std::size_t repeat_count = 0;
  // Written on the connection after the reply, once `unsolicited_delay` has passed, while the
  // connection is otherwise idle (nothing is read meanwhile; HTTP/1.1: bytes nobody asked for).
  // Nothing is written when empty.
  std::string unsolicited;
  std::chrono::milliseconds unsolicited_delay{0};
  // Close the connection after writing: a TLS close_notify, then TCP close (FIN). Otherwise the
  // server reads the connection's next request.
  bool close = false;
  // TLS 1.3: a new session ticket is sent just before `bytes`, long after the handshake.
  bool new_session_ticket = false;
};

class ScriptedUpstream {
 public:
  using Handler = std::function<ScriptedReply(const ScriptedRequest&)>;
  struct Options {
    ScriptedProtocol protocol = ScriptedProtocol::Http1;
    // HTTP/2: send the server's SETTINGS (`settings`, as (identifier, value) pairs) right after the
    // client preface; false: never.
    bool send_settings = true;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> settings = {};
  };

  // Listens at once; serves with `ca`'s server certificate (`ca` must outlive the clients that
  // trust its ca_file()). Http1 selects "http/1.1" when offered and also serves a client that
  // offers no ALPN; Http2 selects "h2" and refuses the handshake of a client that does not offer
  // it (a client offering no ALPN at all is closed after the handshake). Throws std::runtime_error
  // when the socket or TLS set-up fails.
  ScriptedUpstream(const TestCa& ca, Options options, Handler handler);
  // Stops accepting, closes every connection (blocked writes and delays included), joins every
  // thread.
  ~ScriptedUpstream();
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  // Replaces the handler for requests read from now on.
  void set_handler(Handler handler);

  std::uint16_t port() const;
  // "https://127.0.0.1:{port}{path}"
  std::string url(const std::string& path) const;

  // Every request so far, in arrival order (a request is logged before its reply is written).
  std::vector<ScriptedRequest> requests() const;
  // TCP connections accepted so far (whether or not their TLS handshake succeeded).
  std::size_t connections_accepted() const;
  // Replies whose `unsolicited` bytes have been written whole: they are on their way to the client
  // (on loopback, in its socket's receive queue) once this counts them.
  std::size_t unsolicited_written() const;
  // Connections accepted and not yet closed by either side: the server counts a connection closed
  // once a read or write on it fails or ends, or once it closes the connection itself.
  std::size_t open_connections() const;
  // Waits (up to `timeout`) until open_connections() == n; returns whether it happened.
  bool wait_open_connections(std::size_t n, std::chrono::milliseconds timeout) const;

  // HTTP/2: RST_STREAM frames received from the client, as (stream id, error code), in order.
  std::vector<std::pair<std::int32_t, std::uint32_t>> resets_received() const;
  // HTTP/2: GOAWAY frames received from the client (their error codes), in order.
  std::vector<std::uint32_t> goaways_received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HTTP/1.1: "HTTP/1.1 {status} {reason}\r\n" + "name: value\r\n" per field + "\r\n" + body. The
// reason is the usual phrase of the status ("Unknown" for a status it does not know). Adds no
// field of its own (no content-length either).
std::string http1_response(unsigned status,
                           const std::vector<std::pair<std::string, std::string>>& fields,
                           std::string_view body);

// The fields of an honest answer over the pattern object of `size` bytes (bytes from
// pattern_byte), ":status" first: a 206 for the request's range clipped to the object
// (content-range "bytes a-b/size"), a 200 for the whole object when the request has no usable
// range, a 416 (content-range "bytes */size") when the range starts at or past the end. Each
// carries content-length, content-type, accept-ranges, an etag that depends on the size alone (the
// one FakeS3 gives a generated object of that size) and a fixed last-modified. `body` receives the
// body's bytes (none for HEAD, whose content-length is still that of the body a GET would get).
std::vector<std::pair<std::string, std::string>> honest_answer_fields(
    const ScriptedRequest& request, std::uint64_t size, std::string& body);

// The honest HTTP/1.1 answer of honest_answer_fields (":status" becomes the status line).
std::string honest_http1_answer(const ScriptedRequest& request, std::uint64_t size);

// Raw HTTP/2 frames: a 9-byte frame header and the payload, stream ids written without the
// reserved bit.
namespace h2 {

inline constexpr std::uint8_t kData = 0x0;
inline constexpr std::uint8_t kHeaders = 0x1;
inline constexpr std::uint8_t kPriority = 0x2;
inline constexpr std::uint8_t kRstStream = 0x3;
inline constexpr std::uint8_t kSettings = 0x4;
inline constexpr std::uint8_t kPushPromise = 0x5;
inline constexpr std::uint8_t kPing = 0x6;
inline constexpr std::uint8_t kGoaway = 0x7;
inline constexpr std::uint8_t kWindowUpdate = 0x8;
inline constexpr std::uint8_t kContinuation = 0x9;

inline constexpr std::uint8_t kFlagEndStream = 0x1;
inline constexpr std::uint8_t kFlagAck = 0x1;
inline constexpr std::uint8_t kFlagEndHeaders = 0x4;
inline constexpr std::uint8_t kFlagPadded = 0x8;
inline constexpr std::uint8_t kFlagPriority = 0x20;

// The client connection preface.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Throws std::length_error when the payload does not fit a frame (2^24 bytes or more).
std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                  std::string_view payload);
std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries = {});
std::string settings_ack();
// The HPACK block of `fields`: every field a literal without indexing with a new name, no Huffman
// coding, so no encoder state is needed and any decoder's state is left as it was.
std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields);
// HEADERS with END_HEADERS holding header_block(fields); `fields` includes ":status" (or, from a
// client, the request's pseudo-header fields). A block over 16384 bytes is split into HEADERS and
// CONTINUATION frames, the last with END_HEADERS.
std::string headers(std::int32_t stream,
                    const std::vector<std::pair<std::string, std::string>>& fields,
                    bool end_stream);
// DATA split into frames of at most 16384 bytes (at least one frame); END_STREAM on the last.
std::string data(std::int32_t stream, std::string_view bytes, bool end_stream);
std::string rst_stream(std::int32_t stream, std::uint32_t error_code);
std::string goaway(std::int32_t last_stream, std::uint32_t error_code);
// PUSH_PROMISE with END_HEADERS on `stream`, promising `promised`, holding header_block(fields).
std::string push_promise(std::int32_t stream, std::int32_t promised,
                         const std::vector<std::pair<std::string, std::string>>& fields);
std::string window_update(std::int32_t stream, std::uint32_t increment);
// PING carrying the first 8 bytes of `opaque8` (zero-padded to 8); with ACK when `ack`.
std::string ping(std::string_view opaque8, bool ack);

}  // namespace h2

// The honest HTTP/2 answer of honest_answer_fields on the request's stream: HEADERS, then the body
// as DATA with END_STREAM (HEADERS with END_STREAM when there is no body). Flow control is not
// looked at: a body larger than the client's windows breaks the protocol (the proxy's client opens
// 2 MiB per stream; a client with the default windows takes 65535 bytes).
std::string honest_h2_answer(const ScriptedRequest& request, std::uint64_t size);

}  // namespace qlr::test

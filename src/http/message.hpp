// The protocol-neutral request and response that handlers see.
//
// The HTTP/1.1 and h2c sessions translate their wire formats into `Request` and back from
// `Response`; a handler never learns which protocol carried the request. A response body is one of
// three things:
//   - nothing (`std::monostate`);
//   - a `ByteSlice`: a view into an immutable buffer kept alive by a shared owner, written to the
//     socket straight from that buffer (no copy);
//   - a `BodyStream`: an asynchronous source of chunks. The session pulls the next chunk only after
//     the previous one has been handed to the transport, so a slow reader slows the source down and
//     memory stays bounded whatever the body's length.
// Values of these types are not synchronised; each belongs to one request at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace qlr::http {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order they were received or are to be sent; repeated names are kept.
using Headers = std::vector<Header>;

// Returns the value of the first field named `name` (case-insensitive), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name) noexcept;

// True for the hop-by-hop fields, which concern one connection only and never travel past it:
// "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer",
// "transfer-encoding", "upgrade" (ASCII case-insensitive). The pass-through filter drops them in
// both directions; an h2c response never carries them.
bool is_hop_by_hop(std::string_view name) noexcept;

// A read-only view of bytes whose storage is kept alive by `owner`. Copying a slice shares the
// storage; it never copies the bytes.
struct ByteSlice {
  std::shared_ptr<const void> owner;
  const char* data = nullptr;
  std::size_t size = 0;

  std::string_view view() const noexcept { return {data, size}; }
  bool empty() const noexcept { return size == 0; }

  // A slice over a copy of `bytes` (for small bodies the program builds itself).
  static ByteSlice copy_of(std::string_view bytes);
  // A slice of `length` bytes at `offset` of a shared buffer. REQUIRES: offset + length <= size.
  static ByteSlice share(std::shared_ptr<const std::string> buffer, std::size_t offset,
                         std::size_t length) noexcept;
};

// One step of a streamed body: an error, a non-empty chunk, or (empty chunk, no error) the end.
struct BodyChunk {
  std::error_code error;
  ByteSlice chunk;
};

// An asynchronous source of body chunks. Destroying the stream abandons the body (for an upstream
// body: the upstream request is cancelled).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Awaits the next chunk. REQUIRES: no other call of next() in progress, and the previous result
  // was neither an error nor the end. Supports terminal cancellation of the awaiting coroutine.
  virtual boost::asio::awaitable<BodyChunk> next() = 0;
};

using Body = std::variant<std::monostate, ByteSlice, std::unique_ptr<BodyStream>>;

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // request target: path and optional query
  Headers headers;
  std::vector<std::string> params;  // path parameters, percent-decoded, filled in by the router

  // The target without its query string.
  std::string_view path() const noexcept;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  Body body;

  // A response with a small body built in memory; `content_type` is added when not empty.
  static Response text(unsigned status, std::string_view body, std::string_view content_type = {});
};

// The checks a response passes before either session writes it. A response reaches a writer from
// a handler, an upstream's headers or a cached file; whatever its source, nothing the wire forbids
// may leave, so these are applied at the last step, by the HTTP/1.1 and the h2c writer alike.

// True when `name` is a field name: one or more token characters (letters, digits and
// !#$%&'*+-.^_`|~). A name that is not a token could end the field early or start another.
bool valid_field_name(std::string_view name) noexcept;

// True when `value` holds no control byte other than HTAB: no CR, LF, NUL or DEL, which could
// split a head or be read differently by the next hop. Bytes from 0x80 up pass (obs-text).
bool valid_field_value(std::string_view value) noexcept;

// True for a status a final response may carry: 200..599. Anything else (0, a 1xx that would
// leave the client waiting for the real answer, four digits) comes only from a broken peer.
bool valid_final_status(unsigned status) noexcept;

// Makes `response` fit to send. A response whose status is not a valid final status becomes a
// 502 with a short text body and none of its own fields (its body, a stream included, is
// dropped). Otherwise each field whose name or value is invalid is removed; the rest keep their
// order.
void make_sendable(Response& response);

// The declared length of a response body for framing: the handler's own content-length field when
// it has one that parses, otherwise the size of an in-memory body, otherwise none (a stream of
// unknown length).
std::optional<std::uint64_t> declared_length(const Response& response) noexcept;

}  // namespace qlr::http

// Clients that show the front end's bytes as they are on the wire, for the framing tests: a raw
// HTTP/1.1 exchange over a plain socket, and an h2c client on nghttp2 that sends whatever header
// lists it is given (libcurl refuses to send a header block over 64 KiB, and reports fields only
// after its own parsing). Both talk to 127.0.0.1 only and give up after a few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlr::http::wire {

struct RawReply {
  std::string bytes;    // everything the server sent
  bool closed = false;  // the server closed the connection (rather than the wait running out)
};

// Opens a connection, sends `request` in one write and reads until the server closes it or
// `wait` passes with nothing more arriving.
RawReply raw_exchange(std::uint16_t port, std::string_view request,
                      std::chrono::milliseconds wait = std::chrono::seconds(3));

// raw_exchange in two steps, for a test that acts on the server between them: the constructor
// connects and sends `request`, read_reply() reads as raw_exchange does. The socket is closed on
// destruction.
class RawConnection {
 public:
  RawConnection(std::uint16_t port, std::string_view request,
                std::chrono::milliseconds wait = std::chrono::seconds(3));
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The connected socket, or -1 when the connection could not be made.
  int fd() const { return fd_; }
  // Reads until the server closes the connection or `wait` passes with nothing more arriving.
  // Call once.
  RawReply read_reply();

 private:
  int fd_ = -1;
};

// The status codes of the responses in `bytes`, in order: one per "HTTP/1.x " (a body that ends
// without a line break runs straight into the next status line, so no line start is required).
std::vector<int> statuses(std::string_view bytes);

// The head of the first response in `bytes` (up to and including the blank line), or all of it.
std::string_view first_head(std::string_view bytes);

using Fields = std::vector<std::pair<std::string, std::string>>;

struct H2Reply {
  int status = 0;
  Fields headers;  // response fields as received, pseudo-headers excluded
  std::string body;
  bool closed = false;      // the stream ended (normally or by a reset)
  std::uint32_t reset = 0;  // error code of a RST_STREAM, 0 when none
};

struct H2Result {
  std::vector<H2Reply> replies;  // one per request, in the order given
  bool goaway = false;           // the server sent GOAWAY
  std::uint32_t goaway_error = 0;
  bool connection_ended = false;           // the connection closed before every stream did
  std::uint32_t max_header_list_size = 0;  // as the server's SETTINGS gave it (none: 2^32-1)
};

// Sends every request (its full header list, pseudo-headers included) at once on one h2c
// connection and collects the answers.
H2Result h2c_exchange(std::uint16_t port, const std::vector<Fields>& requests);

// A GET request list for `path`.
Fields h2_get(const std::string& path);

}  // namespace qlr::http::wire

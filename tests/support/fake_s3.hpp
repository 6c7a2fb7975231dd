// An in-process stand-in for the S3 endpoint that integration tests point the proxy at: HTTPS on
// 127.0.0.1 (port chosen by the kernel), HTTP/1.1 with keep-alive, GET and HEAD of stored objects
// with S3's single-range semantics, a log of every request received, and per-path faults (error
// statuses, delays, connections reset mid-body, slow bodies, odd headers).
//
// Ownership: a `FakeS3` owns its io_context and two threads that run it; they start in the
// constructor and are stopped and joined by the destructor, which also closes the listening socket
// and every open connection. Object bodies are held as shared immutable strings, so a response in
// flight keeps its bytes even if the object is replaced meanwhile, and no response copies them.
//
// Thread-safety: every public member function may be called from any thread at any time; the
// object table, the faults and the request log are guarded by one mutex inside, which is never held
// across network I/O. Each connection runs on a strand of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace qlr::test {

// One request as received: header names lower-cased, in arrival order, values as sent.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // Value of the first header `lower_name`, or "" when absent.
  std::string header(const std::string& lower_name) const;
  bool has_header(const std::string& lower_name) const;
};

// Misbehaviour for one path. The defaults change nothing; fields combine.
struct Fault {
  // Answer this status with a short XML body instead of the object (no body for 1xx, 204, 304).
  std::optional<unsigned> status{};
  // Wait this long before sending the response head.
  std::chrono::milliseconds delay{0};
  // Send the head (with the full content-length), then this many body bytes, then reset the TCP
  // connection without a TLS close.
  std::optional<std::size_t> reset_after_bytes{};
  // Answer 200 with the whole object even when a range was asked for.
  bool ignore_range = false;
  // Write the total of a 206's content-range as "*".
  bool unknown_total = false;
  // Appended to the response head as given, e.g. {"connection", "x-foo"}, {"x-foo", "1"}, or a
  // "location" for a 302 status.
  std::vector<std::pair<std::string, std::string>> extra_headers{};
  // Stream the body in 64 KiB pieces with this pause between them.
  std::chrono::milliseconds chunk_delay{0};
  // When set, the fault applies only to requests whose `range` header is exactly this value;
  // other requests for the path are served normally.
  std::optional<std::string> only_range{};
  // How the body's end is told: by content-length (the default), by the chunked transfer coding
  // (pieces as the body is written, no content-length), or by closing the connection after it (no
  // content-length; the TLS close alert is sent).
  enum class Framing { Length, Chunked, Close };
  Framing framing = Framing::Length;
  // Close the connection (TCP, no TLS close alert) right after answering, without announcing it
  // in the answer: a server whose idle timeout is very short.
  bool close_after_answer = false;
  // A request that arrives on a connection that has already answered one is read and logged,
  // then the connection is closed without an answer: a server's idle close crossing the request.
  bool close_reused_unanswered = false;
};

// Byte `offset` of the objects made by `put_generated_object`: a fixed pseudo-random sequence, so
// a misplaced piece of a body is caught wherever it lands.
char pattern_byte(std::uint64_t offset);
// True when `bytes` equal the pattern from `offset` on.
bool matches_pattern(std::uint64_t offset, std::string_view bytes);
// The etag of a generated object of `size` bytes (see put_generated_object), quoted.
std::string generated_object_etag(std::uint64_t size);

class FakeS3 {
 public:
  // Serves with a certificate from a CA of its own.
  FakeS3();
  // Serves with `ca`'s server certificate; `ca` must outlive the clients that read its ca_file().
  explicit FakeS3(const TestCa& ca);
  ~FakeS3();
  FakeS3(const FakeS3&) = delete;
  FakeS3& operator=(const FakeS3&) = delete;

  // Objects and faults are keyed by path ("/bucket/key"). A request finds the entry stored under
  // its exact target first, else the one under its target without the query string.

  // Stores (or replaces) the object served at `path`. Without a content type the responses carry
  // no content-type header. The etag is the MD5 of the bytes, quoted, as S3 gives it.
  void put_object(const std::string& path, std::string bytes,
                  std::optional<std::string> content_type = "application/octet-stream");
  // Stores `size` bytes of the pattern (see pattern_byte) at `path`, as application/octet-stream.
  // Its etag depends on the size only (as the bytes do) and is not their MD5.
  void put_generated_object(const std::string& path, std::size_t size);
  void remove_object(const std::string& path);

  void set_fault(const std::string& path, Fault fault);
  void clear_fault(const std::string& path);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // TCP connections accepted so far (whether or not their TLS handshake succeeded).
  std::size_t connections_accepted() const;
  // Accepted connections that have ended, whichever side ended them: the fake S3 has closed its
  // socket (after the client closed or reset it, after a fault that ends the connection, or on a
  // request that asked for the close). A test that needs a close to have happened waits for this
  // rather than for a while.
  std::size_t connections_closed() const;
  // TLS handshakes that resumed an earlier session instead of starting a new one.
  std::size_t sessions_resumed() const;

  std::uint16_t port() const;
  // "https://127.0.0.1:{port}{path}" and "https://localhost:{port}{path}".
  std::string url(const std::string& path) const;
  std::string url_localhost(const std::string& path) const;
  // The CA file a client must trust to talk to this server.
  const std::string& ca_file() const;

 private:
  struct Impl;
  void store(const std::string& path, std::string bytes, std::optional<std::string> content_type,
             std::string etag);

  std::unique_ptr<TestCa> own_ca_;  // set by the default constructor only
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlr::test

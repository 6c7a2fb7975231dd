// ReadStream: object bytes first..last read from S3 in order, at the pace of the reader, with S3's
// wait paid about once instead of once per chunk.
//
// The bytes come from streamed GETs whose sizes grow: the first asks for `first_request` bytes and
// each next one for twice as much as the last, up to kMaxStreamRequest. The next request is sent
// as soon as the head of the one before it has arrived, so its wait for S3 overlaps the transfer.
// When the reader still has to wait for a head (S3 waits longer than a request takes to read),
// one more request is kept in flight from then on, up to kMostAhead. A request's body waits in the
// kernel's socket buffer or in its HTTP/2 stream's flow-control window until the reader gets to it,
// not in our memory. Each request is an S3 request counted for the read's metrics id as it is sent.
//
// Every answer is checked before a byte of it is handed on: a 206 for exactly the bytes asked
// (content-range start, end and the object's size), then a body of exactly that length. Anything
// else (a failure, another status or range, a body cut short or running long, another object size)
// ends the stream with an error after the bytes that were right. Destroying the stream cancels
// its requests: an HTTP/2 stream is reset, an HTTP/1.1 connection closed, never reused unread.
//
// Requests take their share of the process's read-ahead budget (read_ahead_budget.hpp) while in
// flight. With the budget spent, the stream sends no request ahead of the reader (the one after
// the request being read; the first, when the stream is made before its reader asks): its next
// request goes out, unshared, only when the reader has read the one before.
//
// Threading: a stream and its request tasks run on one executor (the connection's, a single
// thread); nothing is locked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "server/app_state.hpp"

namespace qlr::server {

// The largest request a stream sends.
inline constexpr std::uint64_t kMaxStreamRequest = 64ull << 20;
// The most requests a stream keeps in flight after the one being read.
inline constexpr std::size_t kMostAhead = 4;

class ReadStream {
 public:
  // Whether the reader waits for the stream's first bytes now, or will ask for them later.
  enum class Start { ForReader, Ahead };

  // Bytes first..last of `url`, an object of `total` bytes; the first request goes out at once
  // (when ahead of its reader, only if the read-ahead budget allows; else on the first next()).
  // A `total` of 0 means the size is not known yet: the first answer tells it (and may end short
  // where the object ends, which ends the stream there), and `last` may lie past the end.
  // REQUIRES: first <= last, last < total when total is known, first_request >= 1, and
  // `executor` is the one next() is awaited on.
  ReadStream(AppState state, upstream::UpstreamTarget url, std::optional<std::string> metrics_id,
             std::uint64_t first, std::uint64_t last, std::uint64_t total,
             std::uint64_t first_request, boost::asio::any_io_executor executor,
             Start start = Start::ForReader);
  ~ReadStream();
  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;

  // The next bytes in order; an empty chunk after `last`; an error once an answer was wrong or
  // failed (the bytes before it were right).
  boost::asio::awaitable<http::BodyChunk> next();

  // What the first answer's head says of the object: its size, the stream's last byte (`last`,
  // or the object's last when that comes first) and its content type.
  struct Object {
    std::uint64_t total = 0;
    std::uint64_t last = 0;
    std::optional<std::string> content_type;
  };
  // Waits for the first request's head; none when it was refused or failed (the stream has
  // failed, and nothing of it was handed on). REQUIRES: next() was not called yet.
  boost::asio::awaitable<std::optional<Object>> object();

  // The stream's first byte.
  std::uint64_t first() const noexcept { return first_; }

 private:
  struct Request;

  // Sends the next request: from the first byte none has asked for, of the next size. A request
  // `ahead` of the reader is sent only with its share of the read-ahead budget (none otherwise).
  std::shared_ptr<Request> send_next(bool ahead);
  // The head of `r`'s answer, counted, and checked against what it asked for: a 206 for exactly
  // its bytes of an object of `total` bytes.
  static boost::asio::awaitable<bool> checked_head(std::shared_ptr<Request> r, AppState state,
                                                   std::uint64_t total,
                                                   std::optional<std::string> metrics_id);
  // Waits for the first request's head and learns the object's size from it when not known.
  boost::asio::awaitable<bool> first_head();
  http::BodyChunk fail();

  AppState state_;
  upstream::UpstreamTarget url_;
  std::optional<std::string> metrics_id_;
  std::uint64_t total_;
  std::uint64_t last_;
  boost::asio::any_io_executor executor_;
  std::uint64_t next_size_;    // of the next request to send
  std::uint64_t sent_to_ = 0;  // the first byte no request has asked for yet
  std::uint64_t pos_ = 0;      // the first byte not handed on yet
  std::uint64_t first_;        // the stream's first byte
  // The requests in flight, the one being read first.
  std::deque<std::shared_ptr<Request>> requests_;
  // How many requests are kept in flight after the one being read.
  std::size_t depth_ = 1;
  bool failed_ = false;
};

}  // namespace qlr::server

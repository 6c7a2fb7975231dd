// ResponseAssembly: what one upstream exchange has received, built from a structured head (a
// status, fields, the end of the head; interim 1xx heads among them) and, for a collected answer,
// the body bytes.
//
// It decides which head is the response's own (the first one with a final status), refuses a
// status outside 100..599 (so a status of 0 can never reach a client), bounds the bytes of all
// heads together, and collects the body of a 206 under a limit.
//
// Sans-I/O: no sockets, no locks, no clock. The HTTP/1.1 response reader or the HTTP/2 session
// feeds it and the exchange reads it, both on the worker's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "upstream/status_code.hpp"

namespace qlr::upstream {

// All heads of one response together (interim heads and the final head) may not exceed this many
// bytes, counted as their HTTP/1.1 lines would be: an upstream that sends headers without end
// fails the exchange instead of growing memory.
inline constexpr std::size_t kMaxHeadBytes = 256 * 1024;

class ResponseAssembly {
 public:
  // `collect_limit` set: the body is collected whole, for a 206 answer only (anything else is not
  // read), and a body longer than the limit fails the exchange. Unset: the body is not kept here
  // (the exchange streams it).
  explicit ResponseAssembly(std::optional<std::size_t> collect_limit);

  // --- Fed by the connection ---

  enum class HeadStep {
    More,      // keep going
    Complete,  // this completed the final head: wake the reader
    Fail,      // the head is unusable: abort the exchange (see error())
  };
  // A head begins with its status (none: the upstream's status was not a valid code), goes on
  // with its fields and ends. Fields after the final head are trailers and are not kept.
  HeadStep begin_head(std::optional<unsigned> status);
  HeadStep field(std::string_view name, std::string_view value);
  HeadStep end_head();

  // Collected body bytes. False when they are refused: the status is not 206 (error() stays
  // none), or the body outgrew the limit (see error()). REQUIRES: a collected exchange.
  bool body(std::string_view data);

  // A collected body may be written in place instead, saving the copy body() makes: room for
  // `size` more bytes at the end of the body so far, to be filled and then committed with
  // body_written(). Null when the bytes must go through body(): a streamed body, no head yet,
  // a status other than 206, no announced length (the room is the announced body, allocated
  // once), or more than the announced length in all.
  char* body_room(std::size_t size);
  // `n` bytes (at most the room's size) were written at the start of the room body_room() gave.
  void body_written(std::size_t n);

  // The exchange ended, successfully when `error` is none.
  void finish(std::optional<std::string> error);

  // --- Read by the exchange ---

  bool head_complete() const { return head_complete_; }
  unsigned status() const { return status_; }
  const http::Headers& headers() const { return headers_; }
  bool done() const { return done_; }
  // Why the exchange failed: this assembly's own reason when it stopped it, else the connection's.
  // None while running or after a success.
  const std::optional<std::string>& error() const { return error_; }

  // The collected body, once done and when the exchange succeeded and the status was 206.
  std::optional<std::string> take_collected();

 private:
  HeadStep fail(std::string why);
  HeadStep count(std::size_t bytes);

  const std::optional<std::size_t> collect_limit_;

  // Head.
  bool head_complete_ = false;
  bool in_head_ = false;  // a status began a head that has not ended yet
  unsigned head_status_ = 0;
  http::Headers head_fields_;
  std::size_t head_bytes_ = 0;
  unsigned status_ = 0;
  http::Headers headers_;

  // Collected body.
  std::string collected_;
  std::size_t room_at_ = 0;  // where the room body_room() gave begins

  bool done_ = false;
  std::optional<std::string> error_;
};

}  // namespace qlr::upstream

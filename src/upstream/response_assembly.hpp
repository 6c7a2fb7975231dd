// ResponseAssembly: what one upstream transfer has received, built from the pieces the HTTPS client
// hands over — the header lines of every head (interim 1xx heads, the final head, trailers after
// the body) and the body bytes — and what the transfer's reader may take from it.
//
// It decides which head is the response's own (the first one with a final status), parses the
// status from the status line itself (a head without a valid status fails the transfer, so a
// status of 0 can never reach a client), bounds the bytes of all heads together, and keeps the
// body either collected whole under a limit or as a stream of blocks with a high and a low water
// mark for pausing the transfer.
//
// Sans-I/O: no sockets, no locks, no clock. The connection that receives the answer feeds it and
// the exchange's reader takes from it, both on the worker's thread. Blocks handed to the reader are
// shared buffers that return to their `BlockPool` when the last slice of them is released, from
// whatever thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace qlr::upstream {

// Pieces of a streamed body are gathered into blocks of this size, so a fast upstream costs the
// reader one wake-up and one socket write per block, not per TLS record.
inline constexpr std::size_t kStreamBlock = 128 * 1024;
// A streamed body waits in memory up to this much before the transfer is paused, and resumes once
// the reader has brought it back below the low mark.
inline constexpr std::size_t kStreamHighWater = 512 * 1024;
inline constexpr std::size_t kStreamLowWater = 128 * 1024;
// All heads of one response together (interim heads, the final head, trailers) may not exceed
// this many bytes: an upstream that sends headers without end fails the transfer instead of
// growing memory.
inline constexpr std::size_t kMaxHeadBytes = 256 * 1024;

// Recycles the buffers of streamed bodies. Thread-safe.
class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  // An empty block with room for kStreamBlock bytes; it comes back here when released.
  std::shared_ptr<std::string> take();

 private:
  void give_back(std::string* block);

  std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> spare_;  // guarded by mu_
};

class ResponseAssembly {
 public:
  // `collect_limit` set: the body is collected whole, for a 206 answer only (anything else is not
  // read), and a body longer than the limit fails the transfer. Unset: the body is streamed in
  // blocks from `blocks`.
  ResponseAssembly(std::optional<std::size_t> collect_limit, std::shared_ptr<BlockPool> blocks);

  // --- Fed by the transfer ---

  enum class HeadStep {
    More,      // keep going
    Complete,  // this line completed the final head: wake the reader
    Fail,      // the head is unusable: abort the transfer (see error())
  };
  // One header line as the client delivers it, line ending included: a status line, a field
  // line, an obs-fold continuation, or the blank line that ends a head. Lines after the final head
  // are trailers and are not kept.
  HeadStep header_line(std::string_view line);

  enum class Take {
    All,    // every byte was taken
    Pause,  // nothing was taken: the reader is behind; offer the same bytes again after resume
    Abort,  // nothing was taken: fail the transfer (see error(); none for an unwanted body)
  };
  struct BodyStep {
    Take take = Take::All;
    bool block_started = false;  // a new block began with these bytes: arm its hand-over timer
    bool block_sealed = false;   // a full block became ready for the reader: wake it
  };
  BodyStep body(std::string_view data);

  // A collected body may be written in place instead, saving the copy body() makes: room for
  // `size` more bytes at the end of the body so far, to be filled and then committed with
  // body_written(). Null when the bytes must go through body(): a streamed body, no head yet,
  // a status other than 206, no announced length (the room is the announced body, allocated
  // once), or more than the announced length in all.
  char* body_room(std::size_t size);
  // `n` bytes (at most the room's size) were written at the start of the room body_room() gave.
  void body_written(std::size_t n);

  // The block still being filled has waited long enough: the reader may take it. Returns true
  // when that made a block ready (wake the reader).
  bool seal_back();

  // The transfer ended, successfully when `error` is none.
  void finish(std::optional<std::string> error);

  // --- Read by the reader ---

  bool head_complete() const { return head_complete_; }
  unsigned status() const { return status_; }
  const http::Headers& headers() const { return headers_; }
  bool done() const { return done_; }
  // Why the transfer failed: this assembly's own reason when it stopped the transfer, else the
  // client's. None while running or after a success.
  const std::optional<std::string>& error() const { return error_; }

  // The next streamed block when one is ready; `resume` is set when taking it brought the waiting
  // bytes below the low mark of a paused transfer.
  std::optional<http::ByteSlice> take_block(bool& resume);
  // The collected body, once done and when the transfer succeeded and the status was 206.
  std::optional<std::string> take_collected();

 private:
  HeadStep fail(std::string why);

  // Set at construction.
  const std::optional<std::size_t> collect_limit_;
  const std::shared_ptr<BlockPool> block_pool_;

  // Head.
  bool head_complete_ = false;
  bool in_head_ = false;  // a status line started a head that has not ended yet
  unsigned head_status_ = 0;
  http::Headers head_fields_;
  std::size_t head_bytes_ = 0;
  unsigned status_ = 0;
  http::Headers headers_;

  // Streamed body.
  std::deque<std::shared_ptr<std::string>> blocks_;  // the back one may still grow ...
  bool back_sealed_ = false;                         // ... unless sealed
  std::size_t queued_ = 0;
  bool paused_ = false;

  // Collected body.
  std::string collected_;
  std::size_t room_at_ = 0;  // where the room body_room() gave begins

  bool done_ = false;
  std::optional<std::string> error_;
};

}  // namespace qlr::upstream

// Http2FrameScanner: the frame boundaries of an HTTP/2 byte stream, as it arrives in pieces.
//
// The session (nghttp2) parses the frames; this only finds where each one starts, so the
// connection can see every frame header before the session does, among them the DATA frames the
// session drops without a word (those on streams it has closed, whose bytes it would otherwise
// keep accepting for as long as a peer sends them). Sans-I/O: no state but the position in the
// stream; one owner at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qlr::upstream {

struct Http2FrameHead {
  std::uint32_t length = 0;  // of the payload
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
};

class Http2FrameScanner {
 public:
  // Scans the next piece of the stream; calls on_head(const Http2FrameHead&) for each frame header
  // that completes in it, in order.
  template <class OnHead>
  void feed(std::string_view bytes, OnHead&& on_head) {
    while (!bytes.empty()) {
      if (skip_ > 0) {  // inside a payload
        const std::size_t n = bytes.size() < skip_ ? bytes.size() : static_cast<std::size_t>(skip_);
        skip_ -= n;
        bytes.remove_prefix(n);
        continue;
      }
      const std::size_t n = std::min(kHeadBytes - have_, bytes.size());
      for (std::size_t i = 0; i < n; ++i) head_[have_ + i] = static_cast<std::uint8_t>(bytes[i]);
      have_ += n;
      bytes.remove_prefix(n);
      if (have_ < kHeadBytes) return;
      have_ = 0;
      Http2FrameHead h;
      h.length = (std::uint32_t{head_[0]} << 16) | (std::uint32_t{head_[1]} << 8) | head_[2];
      h.type = head_[3];
      h.flags = head_[4];
      h.stream = static_cast<std::int32_t>(((std::uint32_t{head_[5]} & 0x7f) << 24) |
                                           (std::uint32_t{head_[6]} << 16) |
                                           (std::uint32_t{head_[7]} << 8) | head_[8]);
      skip_ = h.length;
      on_head(h);
    }
  }

 private:
  static constexpr std::size_t kHeadBytes = 9;
  std::uint8_t head_[kHeadBytes] = {};
  std::size_t have_ = 0;    // bytes of the current frame header seen so far
  std::uint64_t skip_ = 0;  // payload bytes still to pass over
};

}  // namespace qlr::upstream

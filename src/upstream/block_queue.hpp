// The blocks a streamed upstream body waits in until its exchange takes them: pieces as they come
// off the wire (TLS records, HTTP/2 DATA frames) are gathered into blocks of kStreamBlock bytes,
// so a fast upstream costs the reader one wake-up and one socket write per block, not per piece.
// The blocks come from a `BlockPool` and go back to it when the last slice of them is released.
//
// Threading: a BlockQueue belongs to one exchange on one worker thread. A BlockPool is shared by
// every worker and locks.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.hpp"
#include "http/message.hpp"

namespace qlr::upstream {

inline constexpr std::size_t kStreamBlock = 128 * 1024;

// Recycles the buffers of streamed bodies. Thread-safe.
class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  // An empty block with room for kStreamBlock bytes; it comes back here when released.
  std::shared_ptr<std::string> take();

 private:
  void give_back(std::string* block);

  Mutex mu_;
  std::vector<std::unique_ptr<std::string>> spare_ GUARDED_BY(mu_);
};

class BlockQueue {
 public:
  explicit BlockQueue(std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)) {}

  // Adds `bytes` to the back block while they fit in it, else to a new block (a piece larger than
  // a block gets a block of its own size).
  void append(std::string_view bytes);
  // The front block, however full it is; none when nothing waits.
  std::optional<http::ByteSlice> take();
  // Drops every block; returns how many bytes they held.
  std::size_t clear();

  bool empty() const { return blocks_.empty(); }
  std::size_t queued() const { return queued_; }

 private:
  std::shared_ptr<BlockPool> pool_;
  std::deque<std::shared_ptr<std::string>> blocks_;
  std::size_t queued_ = 0;
};

}  // namespace qlr::upstream

#include "upstream/block_queue.hpp"

namespace qlr::upstream {

namespace {

// Spare blocks kept for reuse across all transfers. A block is as large as the allocator's default
// threshold for mapping fresh pages: without reuse a block can cost page faults (and a TLB
// shootdown when it is unmapped) on the hot path of a pass-through.
constexpr std::size_t kSpareBlocks = 16;

}  // namespace

std::shared_ptr<std::string> BlockPool::take() {
  std::unique_ptr<std::string> block;
  {
    MutexLock lock(mu_);
    if (!spare_.empty()) {
      block = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!block) {
    block = std::make_unique<std::string>();
    block->reserve(kStreamBlock);
  }
  return {block.release(), [pool = shared_from_this()](std::string* b) { pool->give_back(b); }};
}

void BlockPool::give_back(std::string* raw) {
  std::unique_ptr<std::string> block(raw);
  block->clear();  // keeps the capacity
  MutexLock lock(mu_);
  if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(block));
}

void BlockQueue::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (blocks_.empty() || blocks_.back()->size() + bytes.size() > kStreamBlock) {
    std::shared_ptr<std::string> block = pool_->take();
    block->reserve(bytes.size());  // a no-op unless one piece exceeds a block
    blocks_.push_back(std::move(block));
  }
  blocks_.back()->append(bytes);  // within the reserved capacity: nothing moves
  queued_ += bytes.size();
}

std::optional<http::ByteSlice> BlockQueue::take() {
  if (blocks_.empty()) return std::nullopt;
  std::shared_ptr<const std::string> block = std::move(blocks_.front());
  blocks_.pop_front();
  const std::size_t n = block->size();
  queued_ -= n;
  return http::ByteSlice::share(std::move(block), 0, n);
}

std::size_t BlockQueue::clear() {
  const std::size_t dropped = queued_;
  blocks_.clear();
  queued_ = 0;
  return dropped;
}

}  // namespace qlr::upstream

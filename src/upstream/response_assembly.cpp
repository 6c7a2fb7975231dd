#include "upstream/response_assembly.hpp"

#include <charconv>
#include <limits>

#include "text/ascii.hpp"

namespace qlr::upstream {

namespace {

// Spare blocks kept for reuse across all transfers. A block is as large as the allocator's default
// threshold for mapping fresh pages: without reuse a block can cost page faults (and a TLB
// shootdown when it is unmapped) on the hot path of a pass-through.
constexpr std::size_t kSpareBlocks = 16;

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The status of a status line ("HTTP/1.1 206 Partial Content", "HTTP/2 200"): three digits after
// the version, followed by a space or the end of the line. None when the line is not one.
std::optional<unsigned> parse_status_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(space + 1);
  if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return std::nullopt;
  unsigned status = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(rest[i] - '0');
  }
  if (status < 100 || status > 599) return std::nullopt;
  return status;
}

// The body length the final head announces, when it announces exactly one.
std::optional<std::uint64_t> announced_length(const http::Headers& headers) {
  std::optional<std::uint64_t> length;
  for (const http::Header& h : headers) {
    if (!text::iequals(h.name, "content-length")) continue;
    std::uint64_t n = 0;
    const char* end = h.value.data() + h.value.size();
    auto [p, ec] = std::from_chars(h.value.data(), end, n);
    if (ec != std::errc{} || p != end || h.value.empty() || (length && *length != n)) {
      return std::nullopt;
    }
    length = n;
  }
  return length;
}

}  // namespace

std::shared_ptr<std::string> BlockPool::take() {
  std::unique_ptr<std::string> block;
  {
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(block));
}

ResponseAssembly::ResponseAssembly(std::optional<std::size_t> collect_limit,
                                   std::shared_ptr<BlockPool> blocks)
    : collect_limit_(collect_limit), block_pool_(std::move(blocks)) {}

ResponseAssembly::HeadStep ResponseAssembly::fail(std::string why) {
  if (!error_) error_ = std::move(why);
  return HeadStep::Fail;
}

ResponseAssembly::HeadStep ResponseAssembly::header_line(std::string_view raw) {
  if (head_complete_) return HeadStep::More;  // trailers are not passed on
  head_bytes_ += raw.size();
  if (head_bytes_ > kMaxHeadBytes) return fail("response head too large");
  const std::string_view line = trim_line_end(raw);

  if (!in_head_) {
    // Between heads only a status line may come.
    std::optional<unsigned> status = parse_status_line(line);
    if (!status) return fail("malformed response status line");
    in_head_ = true;
    head_status_ = *status;
    head_fields_.clear();
    return HeadStep::More;
  }
  if (line.empty()) {
    in_head_ = false;
    if (head_status_ < 200) return HeadStep::More;  // interim: the real head follows
    head_complete_ = true;
    status_ = head_status_;
    headers_ = std::move(head_fields_);
    return HeadStep::Complete;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obs-fold continuation belongs to the field before it, joined by one space.
    if (head_fields_.empty()) return fail("malformed response header");
    std::string& value = head_fields_.back().value;
    const std::string_view more = text::trim_ows(line);
    if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
    return HeadStep::More;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("malformed response header");
  head_fields_.push_back(
      {std::string(line.substr(0, colon)), std::string(text::trim_ows(line.substr(colon + 1)))});
  return HeadStep::More;
}

ResponseAssembly::BodyStep ResponseAssembly::body(std::string_view data) {
  BodyStep step;
  if (!head_complete_) {
    // The client never delivers body bytes before the final head; a response that does is broken.
    if (!error_) error_ = "response body before its head";
    step.take = Take::Abort;
    return step;
  }
  if (collect_limit_) {
    // Only a 206 answer is ever used: anything else is dropped unread.
    if (status_ != 206) {
      step.take = Take::Abort;
      return step;
    }
    if (collected_.size() + data.size() > *collect_limit_) {
      if (!error_) error_ = "response body longer than the range asked for";
      step.take = Take::Abort;
      return step;
    }
    if (collected_.empty()) {
      // Room for the announced body at once. The limit is what the caller asked for, which may be
      // far more than the object holds: it only bounds the body, it is never allocated.
      if (std::optional<std::uint64_t> n = announced_length(headers_)) {
        if (*n > *collect_limit_) {
          if (!error_) error_ = "response body longer than the range asked for";
          step.take = Take::Abort;
          return step;
        }
        collected_.reserve(static_cast<std::size_t>(*n));
      }
    }
    collected_.append(data);
    return step;
  }
  if (queued_ >= kStreamHighWater) {
    paused_ = true;
    step.take = Take::Pause;
    return step;
  }
  if (blocks_.empty() || blocks_.back()->size() + data.size() > kStreamBlock) {
    step.block_sealed = !blocks_.empty();  // the old back block is complete
    std::shared_ptr<std::string> block = block_pool_->take();
    block->reserve(data.size());  // a no-op unless one piece exceeds a block
    blocks_.push_back(std::move(block));
    back_sealed_ = false;
    step.block_started = true;
  }
  blocks_.back()->append(data);  // within the reserved capacity: nothing moves
  queued_ += data.size();
  return step;
}

char* ResponseAssembly::body_room(std::size_t size) {
  if (!collect_limit_ || !head_complete_ || status_ != 206 || size == 0) return nullptr;
  const std::optional<std::uint64_t> announced = announced_length(headers_);
  const std::size_t have = collected_.size();
  if (!announced || *announced > *collect_limit_ || size > *announced - have) return nullptr;
  if (collected_.capacity() < *announced) collected_.reserve(static_cast<std::size_t>(*announced));
  collected_.resize_and_overwrite(have + size, [](char*, std::size_t n) { return n; });
  room_at_ = have;
  return collected_.data() + have;
}

void ResponseAssembly::body_written(std::size_t n) {
  collected_.resize(room_at_ + n);
}

bool ResponseAssembly::seal_back() {
  if (blocks_.empty() || back_sealed_) return false;
  back_sealed_ = true;
  return true;
}

void ResponseAssembly::finish(std::optional<std::string> error) {
  done_ = true;
  // A reason of our own (we stopped the transfer) says more than the connection's.
  if (error && !error_) error_ = std::move(error);
  if (!error && !head_complete_ && !error_) error_ = "empty response";
}

std::optional<http::ByteSlice> ResponseAssembly::take_block(bool& resume) {
  resume = false;
  const bool front_ready = blocks_.size() > 1 || back_sealed_ || done_;
  if (blocks_.empty() || !front_ready) return std::nullopt;
  std::shared_ptr<const std::string> block = std::move(blocks_.front());
  blocks_.pop_front();
  queued_ -= block->size();
  if (paused_ && queued_ <= kStreamLowWater) {
    paused_ = false;
    resume = true;
  }
  const std::size_t n = block->size();
  return http::ByteSlice::share(std::move(block), 0, n);
}

std::optional<std::string> ResponseAssembly::take_collected() {
  if (!done_ || error_ || status_ != 206) return std::nullopt;
  return std::move(collected_);
}

}  // namespace qlr::upstream

#include "upstream/response_assembly.hpp"

#include <charconv>

#include "text/ascii.hpp"

namespace qlr::upstream {

namespace {

// A status line without its reason, "HTTP/1.1 206 ", with its line end.
constexpr std::size_t kStatusLineBytes = 15;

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

ResponseAssembly::ResponseAssembly(std::optional<std::size_t> collect_limit)
    : collect_limit_(collect_limit) {}

ResponseAssembly::HeadStep ResponseAssembly::fail(std::string why) {
  if (!error_) error_ = std::move(why);
  return HeadStep::Fail;
}

ResponseAssembly::HeadStep ResponseAssembly::count(std::size_t bytes) {
  head_bytes_ += bytes;
  if (head_bytes_ > kMaxHeadBytes) return fail("response head too large");
  return HeadStep::More;
}

ResponseAssembly::HeadStep ResponseAssembly::begin_head(std::optional<unsigned> status) {
  if (head_complete_) return HeadStep::More;  // trailers are not passed on
  if (error_) return HeadStep::Fail;
  if (in_head_) return fail("malformed response head");
  if (count(kStatusLineBytes) == HeadStep::Fail) return HeadStep::Fail;
  if (!status || *status < 100 || *status > 599) return fail("malformed response status line");
  in_head_ = true;
  head_status_ = *status;
  head_fields_.clear();
  return HeadStep::More;
}

ResponseAssembly::HeadStep ResponseAssembly::field(std::string_view name, std::string_view value) {
  if (head_complete_) return HeadStep::More;
  if (error_) return HeadStep::Fail;
  if (!in_head_) return fail("malformed response status line");
  if (count(name.size() + value.size() + 4) == HeadStep::Fail) return HeadStep::Fail;
  if (name.empty()) return fail("malformed response header");
  head_fields_.push_back({std::string(name), std::string(text::trim_ows(value))});
  return HeadStep::More;
}

ResponseAssembly::HeadStep ResponseAssembly::end_head() {
  if (head_complete_) return HeadStep::More;
  if (error_) return HeadStep::Fail;
  if (!in_head_) return fail("malformed response status line");
  if (count(2) == HeadStep::Fail) return HeadStep::Fail;
  in_head_ = false;
  if (head_status_ < 200) return HeadStep::More;  // interim: the real head follows
  head_complete_ = true;
  status_ = head_status_;
  headers_ = std::move(head_fields_);
  return HeadStep::Complete;
}

bool ResponseAssembly::body(std::string_view data) {
  if (!head_complete_) {
    // No connection delivers body bytes before the final head; a response that does is broken.
    if (!error_) error_ = "response body before its head";
    return false;
  }
  // Only a 206 answer is ever collected: anything else is dropped unread.
  if (!collect_limit_ || status_ != 206) return false;
  if (collected_.size() + data.size() > *collect_limit_) {
    if (!error_) error_ = "response body longer than the range asked for";
    return false;
  }
  if (collected_.empty()) {
    // Room for the announced body at once. The limit is what the caller asked for, which may be
    // far more than the object holds: it only bounds the body, it is never allocated.
    if (std::optional<std::uint64_t> n = announced_length(headers_)) {
      if (*n > *collect_limit_) {
        if (!error_) error_ = "response body longer than the range asked for";
        return false;
      }
      collected_.reserve(static_cast<std::size_t>(*n));
    }
  }
  collected_.append(data);
  return true;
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

void ResponseAssembly::finish(std::optional<std::string> error) {
  done_ = true;
  // A reason of our own (we stopped the exchange) says more than the connection's.
  if (error && !error_) error_ = std::move(error);
  if (!error && !head_complete_ && !error_) error_ = "empty response";
}

std::optional<std::string> ResponseAssembly::take_collected() {
  if (!done_ || error_ || status_ != 206 || !collect_limit_) return std::nullopt;
  return std::move(collected_);
}

}  // namespace qlr::upstream

/*
 * Looks up headers, builds byte slices and responses, and vets a response before it is written.
 * Slices carry shared ownership of their buffer, so a body outlives the code that built it.
 * make_sendable checks the status first, then filters fields through the two field validators;
 * declared_length reads the headers before falling back to the body's type. No function keeps
 * state between calls.
 */
#include "http/message.hpp"

#include <charconv>

#include "text/ascii.hpp"

namespace qlr::http {

const std::string* find_header(const Headers& headers, std::string_view name) noexcept {
  for (const auto& h : headers) {
    if (text::iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool is_hop_by_hop(std::string_view name) noexcept {
  static constexpr std::string_view kHopByHop[] = {
      "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
      "te",         "trailer",    "transfer-encoding",  "upgrade",
  };
  for (std::string_view h : kHopByHop) {
    if (text::iequals(name, h)) return true;
  }
  return false;
}

ByteSlice ByteSlice::copy_of(std::string_view bytes) {
  auto buffer = std::make_shared<const std::string>(bytes);
  return share(buffer, 0, buffer->size());
}

ByteSlice ByteSlice::share(std::shared_ptr<const std::string> buffer, std::size_t offset,
                           std::size_t length) noexcept {
  // Taken before `buffer` is moved into the owner below; after the move the pointer would be null.
  const char* data = buffer->data() + offset;
  return ByteSlice{std::move(buffer), data, length};
}

std::string_view Request::path() const noexcept {
  std::string_view t = target;
  // Without a '?', find gives npos and substr returns the whole target; "/a?b=1" gives "/a".
  return t.substr(0, t.find('?'));
}

Response Response::text(unsigned status, std::string_view body, std::string_view content_type) {
  Response r;
  r.status = status;
  if (!content_type.empty()) r.headers.push_back({"content-type", std::string(content_type)});
  // An empty body stays std::monostate, for which declared_length returns 0.
  if (!body.empty()) r.body = ByteSlice::copy_of(body);
  return r;
}

bool valid_field_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '*':
      case '+':
      case '-':
      case '.':
      case '^':
      case '_':
      case '`':
      case '|':
      case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool valid_field_value(std::string_view value) noexcept {
  for (char c : value) {
    // Where plain char is signed, bytes from 0x80 up are negative and would fail the `< 0x20`
    // test.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool valid_final_status(unsigned status) noexcept {
  return status >= 200 && status <= 599;
}

void make_sendable(Response& response) {
  if (!valid_final_status(response.status)) {
    response = Response::text(502, "invalid response status", "text/plain; charset=utf-8");
    return;
  }
  std::erase_if(response.headers, [](const Header& h) {
    return !valid_field_name(h.name) || !valid_field_value(h.value);
  });
}

std::optional<std::uint64_t> declared_length(const Response& response) noexcept {
  if (const std::string* v = find_header(response.headers, "content-length")) {
    std::uint64_t n = 0;
    const char* end = v->data() + v->size();
    auto [p, ec] = std::from_chars(v->data(), end, n);
    // The whole value must be digits that fit 64 bits: "12x" stops before the end, "-1" does not
    // parse, and both fall through to the body.
    if (ec == std::errc{} && p == end && !v->empty()) return n;
  }
  if (const auto* slice = std::get_if<ByteSlice>(&response.body)) return slice->size;
  if (std::holds_alternative<std::monostate>(response.body)) return 0;
  return std::nullopt;
}

}  // namespace qlr::http

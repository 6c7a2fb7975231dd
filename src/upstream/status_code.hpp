// The status code of an upstream's answer, from its text: an HTTP/2 ":status" field, or the code
// of an HTTP/1.1 status line (a CONNECT answer's). Sans-I/O, header-only.
#pragma once

#include <optional>
#include <string_view>

namespace qlr::upstream {

// Exactly three digits, 100..599; none for anything else.
constexpr std::optional<unsigned> parse_status_code(std::string_view digits) noexcept {
  if (digits.size() != 3) return std::nullopt;
  unsigned status = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  if (status < 100 || status > 599) return std::nullopt;
  return status;
}

}  // namespace qlr::upstream

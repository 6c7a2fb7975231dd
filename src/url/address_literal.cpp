#include "url/address_literal.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace qlr::url {

namespace {

// Longer than any address literal (an IPv6 address with an IPv4 tail has 45 characters).
constexpr std::size_t kMaxLiteral = 63;

}  // namespace

std::optional<AddressLiteral> parse_address_literal(std::string_view text) {
  // inet_pton reads a C string: a NUL inside `text` would end it early and let a prefix pass.
  if (text.empty() || text.size() > kMaxLiteral || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buffer[kMaxLiteral + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  AddressLiteral a;
  if (::inet_pton(AF_INET, buffer, a.bytes.data()) == 1) {
    a.family = AddressLiteral::Family::Ipv4;
    return a;
  }
  if (::inet_pton(AF_INET6, buffer, a.bytes.data()) == 1) {
    a.family = AddressLiteral::Family::Ipv6;
    return a;
  }
  return std::nullopt;
}

bool is_address_literal(std::string_view text) {
  return parse_address_literal(text).has_value();
}

}  // namespace qlr::url

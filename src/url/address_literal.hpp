// IP address literals: whether a host names an address rather than a name, and which address.
// The upstream client needs both: a TLS connection to an address sends no server name and checks
// the certificate for the address, and a no_proxy entry may name an address or a network.
//
// Only the plain text forms count: IPv4 dotted decimal ("127.0.0.1") and IPv6 without brackets or
// zone ("::1"), as inet_pton(3) reads them. Stateless and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qlr::url {

struct AddressLiteral {
  enum class Family : std::uint8_t { Ipv4, Ipv6 };
  Family family = Family::Ipv4;
  // The address in network order: the first 4 bytes for IPv4, all 16 for IPv6.
  std::array<unsigned char, 16> bytes{};

  // 32 or 128.
  std::size_t bits() const { return family == Family::Ipv4 ? 32 : 128; }
};

// The address `text` spells, or none when it is not an address literal (a name, an empty text, a
// bracketed or zoned IPv6 address, a text holding a NUL).
std::optional<AddressLiteral> parse_address_literal(std::string_view text);

// True when `text` spells an IP address (see parse_address_literal).
bool is_address_literal(std::string_view text);

}  // namespace qlr::url

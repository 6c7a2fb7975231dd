// What the host of a URL is: the one type that both the URL and its host parser speak of.
#pragma once

#include <cstdint>

namespace qlr::url {

// None: the URL has no host (e.g. "mailto:x", "sc:/p"). Empty: the host is the empty string
// (e.g. "file:///p", "sc:///p").
enum class HostKind : std::uint8_t { None, Empty, Domain, Ipv4, Ipv6, Opaque };

}  // namespace qlr::url

// The host parser of the WHATWG URL Standard: IPv6 literals, IPv4 addresses in all the numeric
// forms browsers accept, domains (percent-decoded, then mapped to ASCII with libidn2) and opaque
// hosts of non-special URLs. Internal to qlr_url; stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "url/host_kind.hpp"

namespace qlr::url::detail {

// Parses `input` (the host text of an authority, without port) and appends the host's
// serialisation to `out`: IPv6 in brackets, IPv4 dotted decimal, a lower-case ASCII domain, or an
// opaque host percent-encoded. `special` selects domain/IP parsing over opaque-host parsing.
// Returns the kind of host, or nullopt when the host is invalid; `out` must then be discarded.
// An empty `input` is only valid when `special` is false (an empty opaque host).
std::optional<HostKind> parse_host(std::string_view input, bool special, std::string& out);

}  // namespace qlr::url::detail

// URL parsing for the proxy: the WHATWG URL Standard's basic URL parser applied to an absolute URL
// with no base URL, for every scheme, and the proxy's classification of an upstream URL.
//
// A Url owns one string, its serialisation (href), and the offsets of each component in it; the
// accessors return views into that string, valid as long as the Url is alive and unmoved. A Url
// is immutable once parsed, so concurrent reads are safe. parse() keeps no state between calls
// and may run on any number of threads at once; it does no I/O. Domains with non-ASCII text are
// mapped to ASCII with libidn2 (UTS #46, nontransitional); ASCII domains never reach libidn2
// unless a label starts with "xn--". Where libidn2 2.3 is stricter than the URL Standard, a
// non-ASCII label fails instead of converting: a leading, trailing or third-and-fourth-position
// '-', more than 63 octets once encoded, or (in a domain with right-to-left text) a symbol that
// IDNA2008 disallows. The Bidi rule is checked within labels, not across them, and U+1E9E maps
// to "ss" as in libidn2's tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/host_kind.hpp"

namespace qlr::url {

namespace detail {
class UrlBuilder;
}

class Url {
 public:
  // The serialised URL, equal to what the URL API's href getter returns.
  std::string_view href() const noexcept { return href_; }
  // The scheme in lower case, without the trailing ':'.
  std::string_view scheme() const noexcept { return view(0, scheme_end_); }
  // The scheme followed by ':' (the protocol getter).
  std::string_view protocol() const noexcept { return view(0, scheme_end_ + 1); }
  // Percent-encoded userinfo; empty when absent.
  std::string_view username() const noexcept { return view(username_start_, username_end_); }
  std::string_view password() const noexcept { return view(password_start_, password_end_); }
  // The host as the URL Standard serialises it, without the port: a lower-case ASCII domain,
  // dotted-decimal IPv4, IPv6 in brackets, or a percent-encoded opaque host. Empty when the URL
  // has no host or an empty one (host_kind() tells which).
  std::string_view hostname() const noexcept { return view(host_start_, host_end_); }
  // hostname() followed by ":port" when there is a non-default port (the host getter).
  std::string_view host() const noexcept { return view(host_start_, port_end_); }
  HostKind host_kind() const noexcept { return host_kind_; }
  // The port's decimal digits; empty when there is no port or it is the scheme's default.
  std::string_view port() const noexcept {
    return port_end_ == host_end_ ? std::string_view() : view(host_end_ + 1, port_end_);
  }
  // The port number; nullopt when there is no port or it is the scheme's default.
  std::optional<std::uint16_t> port_number() const noexcept {
    if (port_ < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port_);
  }
  // The path as the pathname getter returns it; for a URL with an opaque path ("mailto:x") the
  // opaque path itself.
  std::string_view pathname() const noexcept { return view(path_start_, path_end_); }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // "?query", or "" when the query is absent or empty (the search getter).
  std::string_view search() const noexcept;
  // "#fragment", or "" when the fragment is absent or empty (the hash getter).
  std::string_view hash() const noexcept;
  // True for ftp, file, http, https, ws and wss.
  bool is_special() const noexcept { return special_; }
  // Path and query without the fragment: the origin-form request target of an HTTP request for
  // this URL. Always starts with '/' for special URLs.
  std::string_view request_target() const noexcept;

  // Two Urls are equal when their serialisations and all component boundaries are equal.
  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class detail::UrlBuilder;

  std::string_view view(std::size_t begin, std::size_t end) const noexcept {
    return std::string_view(href_).substr(begin, end - begin);
  }
  std::size_t query_end() const noexcept {
    return fragment_start_ == kAbsent ? href_.size() : fragment_start_;
  }

  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

  std::string href_;
  std::size_t scheme_end_ = 0;  // index of the ':' after the scheme
  std::size_t username_start_ = 0;
  std::size_t username_end_ = 0;
  std::size_t password_start_ = 0;
  std::size_t password_end_ = 0;
  std::size_t host_start_ = 0;
  std::size_t host_end_ = 0;
  std::size_t port_end_ = 0;  // == host_end_ when the port is not serialised
  std::size_t path_start_ = 0;
  std::size_t path_end_ = 0;
  std::size_t query_start_ = kAbsent;     // index of '?'
  std::size_t fragment_start_ = kAbsent;  // index of '#'
  std::int32_t port_ = -1;
  HostKind host_kind_ = HostKind::None;
  bool special_ = false;
  bool opaque_path_ = false;
};

// Parses `input` (UTF-8; any bytes, including NUL, are accepted) as an absolute URL with no base
// URL. Leading and trailing C0 controls and spaces are ignored, as are tabs and newlines anywhere;
// invalid UTF-8 sequences are treated as U+FFFD. Returns nullopt when the WHATWG URL Standard's
// parser would fail, which includes every relative reference ("/x", "?a", "#").
std::optional<Url> parse(std::string_view input);

// The three ways the proxy treats an upstream URL value.
enum class UpstreamUrlKind : std::uint8_t {
  Invalid,   // not a URL: parse() failed
  NotHttps,  // a URL whose scheme is not "https"
  Ok,        // an https URL
};

struct UpstreamUrl {
  UpstreamUrlKind kind = UpstreamUrlKind::Invalid;
  // The parsed URL; engaged unless kind is Invalid.
  std::optional<Url> url;

  // The URL's hostname (without port), or "unknown" when there is no URL or it has no host.
  std::string_view host() const noexcept;
};

// Classifies an upstream URL value. The scheme is compared after lower-casing, so "HTTPS://b/k"
// is Ok.
UpstreamUrl classify_upstream_url(std::string_view value);

}  // namespace qlr::url

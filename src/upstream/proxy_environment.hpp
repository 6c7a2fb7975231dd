// The outbound proxy named by the environment, and which upstream hosts bypass it. Sans-I/O: the
// variables come in as a lookup function, so the rules are tested without touching the process
// environment.
//
// Which proxy: the first of `https_proxy`, `HTTPS_PROXY`, `all_proxy`, `ALL_PROXY` that is set and
// not empty. Its URL is `[scheme://][user[:password]@]host[:port][/...]`: the scheme, when given,
// must be `http` (a plain CONNECT proxy); the port defaults to 1080; user and password are
// percent-decoded and sent as Basic credentials with every CONNECT. A proxy URL that cannot be
// used (another scheme, a bad port, no host) is kept as an error: every request fails with it
// rather than quietly going direct.
//
// Which hosts go direct: `no_proxy`, else `NO_PROXY` (the first that is set and not empty), read as
// a list of entries separated by commas and/or blanks. The entry `*` (the whole value) sends every
// host direct. A host name matches an entry equal to it or one of its parent domains, compared
// without case and ignoring one trailing dot on either side and one leading dot on the entry:
// `example.com` and `.example.com` both match `example.com` and `s3.example.com`, never
// `badexample.com`. An IPv4 or IPv6 literal host matches only address entries: the same address,
// or a network written `address/bits`. An entry with a port (`example.com:443`) names no host and
// matches nothing.
//
// Thread-safety: plain values; read once at start-up and then only read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qlr::upstream {

struct ProxyEndpoint {
  std::string host;  // a name or an address, without brackets
  std::uint16_t port = 1080;
  std::optional<std::string> user;      // percent-decoded
  std::optional<std::string> password;  // percent-decoded; only with a user
};

// Parses a proxy URL as described above. On failure returns none and sets `error`.
std::optional<ProxyEndpoint> parse_proxy_url(std::string_view url, std::string& error);

// True when `host` (a name, or an address without brackets) is listed in `no_proxy`.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

class ProxyEnvironment {
 public:
  using Lookup = std::function<std::optional<std::string>(const char* name)>;

  // The settings `getenv` gives (a variable that is not set is none).
  static ProxyEnvironment read(const Lookup& getenv);
  // The settings of this process's environment.
  static ProxyEnvironment from_process();

  enum class Route { Direct, Proxy, Unusable };
  // How a request to `host` leaves: straight, through proxy(), or not at all (the proxy setting
  // is unusable; error() says why).
  Route route_for(std::string_view host) const;

  const std::optional<ProxyEndpoint>& proxy() const { return proxy_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<ProxyEndpoint> proxy_;
  std::string error_;  // set when a proxy was named but cannot be used
  std::string no_proxy_;
};

}  // namespace qlr::upstream

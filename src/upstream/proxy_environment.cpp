/*
 * Reads the outbound proxy settings and decides for an upstream host whether it goes direct,
 * through the proxy or nowhere. read() picks the variables through a lookup function, parses the
 * proxy URL once and keeps either an endpoint or an error, with the bypass list as raw text.
 * route_for() then combines that state with no_proxy_matches(), which walks the list anew on a
 * call and tests its entries as addresses or as names, depending on the host.
 */
#include "upstream/proxy_environment.hpp"

#include <cstdlib>

#include "text/ascii.hpp"
#include "url/address_literal.hpp"
#include "url/encoding.hpp"

namespace qlr::upstream {

namespace {

std::string percent_decoded(std::string_view text) {
  std::string out;
  url::detail::append_percent_decoded(out, text);
  return out;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// True when `host` lies in the network an entry `address[/bits]` names; no bits means the one
// address.
bool address_matches(const url::AddressLiteral& host, std::string_view entry) {
  const std::size_t slash = entry.find('/');
  const std::size_t max_bits = host.bits();
  std::size_t bits = max_bits;
  if (slash != std::string_view::npos) {
    std::optional<std::uint64_t> n = text::parse_decimal(entry.substr(slash + 1));
    // Bounding the prefix by the host's width also keeps the byte index below in range.
    if (!n || *n > max_bits) return false;
    if (*n != 0) bits = static_cast<std::size_t>(*n);
    entry = entry.substr(0, slash);
  }
  std::optional<url::AddressLiteral> network = url::parse_address_literal(entry);
  if (!network || network->family != host.family) return false;
  for (std::size_t i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((host.bytes[i / 8] & mask) != (network->bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool name_matches(std::string_view name, std::string_view entry) {
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (entry.size() == name.size()) return text::iequals(entry, name);
  if (entry.size() > name.size()) return false;
  // At least 1, as equal and longer entries have returned above. Example: s3.example.com against
  // example.com gives 14 - 11 = 3, and name[2] is a dot; in badexample.com name[2] is d, so it
  // does not match.
  const std::size_t cut = name.size() - entry.size();
  return name[cut - 1] == '.' && text::iequals(name.substr(cut), entry);
}

}  // namespace

std::optional<ProxyEndpoint> parse_proxy_url(std::string_view url, std::string& error) {
  std::string_view rest = url;
  if (const std::size_t sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = text::ascii_lower(rest.substr(0, sep));
    if (scheme != "http") {
      error = "unsupported proxy scheme \"" + scheme + "\"";
      return std::nullopt;
    }
    rest.remove_prefix(sep + 3);
  }
  // Cut before the search for @, so that an @ in the path is not taken for the end of the
  // credentials.
  rest = rest.substr(0, rest.find_first_of("/?#"));

  ProxyEndpoint proxy;
  // The last @ ends the credentials and the first colon splits them. Example: u:a@b@host:3128
  // gives user u, password a@b and host:3128 as the rest.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    const std::size_t colon = info.find(':');
    proxy.user = percent_decoded(info.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = percent_decoded(info.substr(colon + 1));
    rest.remove_prefix(at + 1);
  }

  std::string_view host = rest;
  std::optional<std::string_view> port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      error = "malformed proxy address";
      return std::nullopt;
    }
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        error = "malformed proxy address";
        return std::nullopt;
      }
      port = after.substr(1);
    }
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) {
    error = "proxy URL without a host";
    return std::nullopt;
  }
  proxy.host = std::string(host);
  if (port) {
    std::optional<std::uint64_t> n = text::parse_decimal(*port);
    // The range is checked before the value is narrowed to 16 bits, where 65616 would turn into
    // 80.
    if (!n || *n == 0 || *n > 65535 || port->front() == '+') {
      error = "malformed proxy port";
      return std::nullopt;
    }
    proxy.port = static_cast<std::uint16_t>(*n);
  }
  return proxy;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  if (host.empty() || no_proxy.empty()) return false;
  if (no_proxy == "*") return true;
  const std::optional<url::AddressLiteral> address = url::parse_address_literal(host);
  if (!address && host.back() == '.') host.remove_suffix(1);
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    while (i < no_proxy.size() && (is_blank(no_proxy[i]) || no_proxy[i] == ',')) ++i;
    const std::size_t start = i;
    while (i < no_proxy.size() && !is_blank(no_proxy[i]) && no_proxy[i] != ',') ++i;
    const std::string_view entry = no_proxy.substr(start, i - start);
    // Empty only when separators ran to the end of the list, so the loop ends here.
    if (entry.empty()) continue;
    if (address ? address_matches(*address, entry) : name_matches(host, entry)) return true;
  }
  return false;
}

ProxyEnvironment ProxyEnvironment::read(const Lookup& getenv) {
  auto first_set = [&](std::initializer_list<const char*> names) -> std::optional<std::string> {
    for (const char* name : names) {
      std::optional<std::string> value = getenv(name);
      if (value && !value->empty()) return value;
    }
    return std::nullopt;
  };
  ProxyEnvironment env;
  // The first non-empty variable decides alone: if its URL is unusable, the later names are not
  // tried.
  if (std::optional<std::string> url =
          first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})) {
    std::string why;
    env.proxy_ = parse_proxy_url(*url, why);
    if (!env.proxy_) env.error_ = "unusable outbound proxy: " + why;
  }
  env.no_proxy_ = first_set({"no_proxy", "NO_PROXY"}).value_or("");
  return env;
}

ProxyEnvironment ProxyEnvironment::from_process() {
  return read([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer.
    return std::string(value);
  });
}

ProxyEnvironment::Route ProxyEnvironment::route_for(std::string_view host) const {
  if (!proxy_ && error_.empty()) return Route::Direct;
  // The bypass list comes before the usability check, so a listed host still goes direct when the
  // proxy setting is unusable.
  if (no_proxy_matches(no_proxy_, host)) return Route::Direct;
  return proxy_ ? Route::Proxy : Route::Unusable;
}

}  // namespace qlr::upstream

// Feeds arbitrary bytes to qlr::url::parse. Beyond crashes and sanitizer reports, it aborts when
// a parsed URL's serialisation does not parse back to the same URL (same href, same component
// boundaries), or when the components do not tile the href in order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view href) {
  std::fprintf(stderr, "url_fuzz: %s: %.*s\n", what, static_cast<int>(href.size()), href.data());
  std::abort();
}

// Each component view must lie inside href, in href order.
void check_layout(const qlr::url::Url& url) {
  const std::string_view href = url.href();
  const auto offset = [&](std::string_view component) {
    if (component.data() < href.data() ||
        component.data() + component.size() > href.data() + href.size()) {
      if (!component.empty()) fail("component outside href", href);
      return std::size_t{0};
    }
    return static_cast<std::size_t>(component.data() - href.data());
  };
  if (url.protocol() != std::string_view(href).substr(0, url.scheme().size() + 1)) {
    fail("protocol is not the href's prefix", href);
  }
  if (url.has_opaque_path() || url.host_kind() == qlr::url::HostKind::None) {
    if (!url.hostname().empty() || !url.username().empty() || !url.port().empty()) {
      fail("authority components without a host", href);
    }
  }
  std::size_t at = 0;
  for (std::string_view component : {url.username(), url.password(), url.hostname(), url.port(),
                                     url.pathname(), url.search(), url.hash()}) {
    if (component.empty()) continue;
    const std::size_t start = offset(component);
    if (start < at) fail("components out of order", href);
    at = start + component.size();
  }
  if (!url.hash().empty() && at != href.size()) fail("hash is not the href's suffix", href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = qlr::url::parse(input);
  if (!url) return 0;
  check_layout(*url);
  const auto again = qlr::url::parse(url->href());
  if (!again) fail("href does not parse", url->href());
  if (!(*again == *url)) fail("href parses to a different URL", url->href());
  (void)qlr::url::classify_upstream_url(input);
  return 0;
}

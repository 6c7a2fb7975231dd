// What the tests that put the proxy between a client of either protocol and a scripted upstream of
// either protocol share: the parameter pair, its name, and reading one of the proxy's samples.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "support/curl_client.hpp"
#include "support/proxy_process.hpp"
#include "support/scripted_upstream.hpp"

namespace qlr::test {

// The client's protocol and the upstream's.
using FrontAndUpstream = std::tuple<Protocol, ScriptedProtocol>;

// "Http1ToHttp2" and the like.
inline std::string front_and_upstream_name(const ::testing::TestParamInfo<FrontAndUpstream>& info) {
  return std::string(std::get<0>(info.param) == Protocol::Http1 ? "Http1" : "H2c") + "To" +
         (std::get<1>(info.param) == ScriptedProtocol::Http1 ? "Http1" : "Http2");
}

inline auto every_front_and_upstream() {
  return ::testing::Combine(::testing::Values(Protocol::Http1, Protocol::H2c),
                            ::testing::Values(ScriptedProtocol::Http1, ScriptedProtocol::Http2));
}

// The value of the sample of `proxy`'s /metrics whose line starts with `line_start` (name, labels
// and the space before the value); 0 when there is none.
inline std::uint64_t metric_sample(const ProxyProcess& proxy, const std::string& line_start) {
  const HttpReply m = CurlClient().get(proxy.url("/metrics"));
  const std::size_t at = m.body.find(line_start);
  if (at == std::string::npos) return 0;
  return std::stoull(m.body.substr(at + line_start.size()));
}

}  // namespace qlr::test

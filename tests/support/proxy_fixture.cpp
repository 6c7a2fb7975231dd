/*
 * Runs the real proxy against the fake S3 for each test, with helpers that name an upstream object
 * and read back the proxy's statistics.
 */
#include "support/proxy_fixture.hpp"

#include <utility>

namespace qlr::test {

std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info) {
  return info.param == Protocol::Http1 ? "Http1" : "H2c";
}

void ProxyFixture::start(std::vector<std::string> args, std::vector<std::string> env) {
  // The old process has to be gone before the new one starts, since both use the same state
  // directory.
  proxy_.reset();
  env.push_back("SSL_CERT_FILE=" + s3_.ca_file());
  proxy_ = std::make_unique<ProxyProcess>(dir_.path() / "state", std::move(args), std::move(env));
  ASSERT_TRUE(proxy_->wait_ready()) << proxy_->err();
}

std::string ProxyFixture::upstream(const std::string& path) const {
  return "x-upstream-url: " + s3_.url(path);
}

nlohmann::json ProxyFixture::stats() const {
  const HttpReply r = CurlClient().get(proxy_->url("/stats"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  return nlohmann::json::parse(r.body);
}

}  // namespace qlr::test

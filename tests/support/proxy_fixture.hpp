// The fixture of the integration tests that read through the proxy: a fake S3, a temp dir, and the
// real binary started on a state directory inside it, trusting the fake S3's certificate
// authority. Also the two client protocols as a test parameter, with their names as test-name
// suffixes, for suites run over each.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/proxy_process.hpp"

namespace qlr::test {

// HTTP/1.1 and h2c, for INSTANTIATE_TEST_SUITE_P.
inline auto both_protocols() {
  return ::testing::Values(Protocol::Http1, Protocol::H2c);
}

// "Http1" or "H2c": the name generator to pass along with both_protocols().
std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info);

class ProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Starts the proxy with `args` and the environment entries `env` ("NAME=value"), replacing one
  // already running; the state directory is the same each time. A proxy that does not come up
  // is a fatal failure (callers in a test body wrap this in ASSERT_NO_FATAL_FAILURE).
  void start(std::vector<std::string> args = {}, std::vector<std::string> env = {});

  // "x-upstream-url: " naming the fake S3's object at `path`.
  std::string upstream(const std::string& path) const;

  // The proxy's /stats document.
  nlohmann::json stats() const;

  FakeS3 s3_;
  TempDir dir_;
  std::unique_ptr<ProxyProcess> proxy_;
};

}  // namespace qlr::test

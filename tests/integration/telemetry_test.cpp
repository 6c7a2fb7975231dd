// The periodic telemetry line of the real binary: one statistics document per interval on standard
// output and nothing else there, the first at once, none for an interval of 0.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/curl_client.hpp"
#include "support/proxy_process.hpp"
#include "support/stats_document.hpp"
#include "support/text.hpp"
#include "support/wait.hpp"

namespace qlr::test {
namespace {

using namespace std::chrono_literals;

TEST(Telemetry, OneSnapshotLinePerSecondOnStandardOutputOnly) {
  TempDir dir;
  // An L2 directory that cannot be created: its warning must go to standard error, not among the
  // lines.
  std::ofstream(dir.path() / "file") << "x";
  const auto begin = std::chrono::steady_clock::now();
  ProxyProcess proxy(dir.path() / "state", {"--snapshot-interval-s", "1", "--l2cache-dir",
                                            (dir.path() / "file" / "sub").string()});
  ASSERT_TRUE(proxy.wait_ready()) << proxy.err();
  ASSERT_TRUE(eventually([&] { return !proxy.out().empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms) << "the first line comes at once";

  std::this_thread::sleep_until(begin + 3500ms);
  const std::string out = proxy.out();
  const std::vector<std::string> lines = lines_of(out);
  EXPECT_TRUE(out.ends_with("\n"));
  EXPECT_GE(lines.size(), 3u) << out;
  EXPECT_LE(lines.size(), 6u) << out;
  // No request arrived: every line is the document of a fresh process.
  for (const std::string& line : lines) EXPECT_EQ(line, kFreshStatsDocument);

  const std::string err = proxy.err();
  EXPECT_TRUE(err.starts_with("WARN l2cache: dir ")) << err;
  EXPECT_EQ(lines_of(err).size(), 1u) << err;
}

// The first tick is due at once: with a period of an hour exactly one line appears; with a period
// of 0 none ever does, and the server works all the same.
TEST(Telemetry, FirstLineAtOnceAndNoneForIntervalZero) {
  {
    TempDir dir;
    ProxyProcess proxy(dir.path() / "state", {"--snapshot-interval-s", "3600"});
    ASSERT_TRUE(proxy.wait_ready()) << proxy.err();
    ASSERT_TRUE(eventually([&] { return !proxy.out().empty(); }));
    const std::vector<std::string> lines = lines_of(proxy.out());
    ASSERT_EQ(lines.size(), 1u) << proxy.out();
    EXPECT_EQ(nlohmann::json::parse(lines[0])["event"], "quarry_relay_lane_snapshot");
  }
  TempDir dir;
  const auto begin = std::chrono::steady_clock::now();
  ProxyProcess proxy(dir.path() / "state", {"--snapshot-interval-s", "0"});
  ASSERT_TRUE(proxy.wait_ready()) << proxy.err();
  EXPECT_EQ(CurlClient().get(proxy.url("/healthz")).status, 200);
  std::this_thread::sleep_until(begin + 1500ms);
  EXPECT_EQ(proxy.out(), "");
  EXPECT_EQ(proxy.err(), "");
}

}  // namespace
}  // namespace qlr::test

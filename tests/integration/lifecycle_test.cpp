// The real binary's life: command-line exit statuses, the bind lock, the state files, the router
// over HTTP/1.1 and h2c, and the stop on SIGTERM/SIGINT.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "support/curl_client.hpp"
#include "support/h2load.hpp"
#include "support/proxy_process.hpp"

namespace qlr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kPortFile = "quarry-lane-relay.port";
const char* const kPidFile = "quarry-lane-relay.pid";
const char* const kLockFile = "quarry-lane-relay.bind.lock";

TEST(Binary, ExitStatusesAndStreams) {
  TempDir dir;
  const std::string state = (dir.path() / "state").string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool on_stdout;  // otherwise on stderr
    std::string contains;
  } cases[] = {
      {{}, 2, false, "run-foreground"},
      {{"--help"}, 0, true, "run-foreground"},
      {{"-h"}, 0, true, "run-foreground"},
      {{"help"}, 0, true, "run-foreground"},
      {{"run-foreground", "--help"}, 0, true, "--l2cache-shard-depth"},
      {{"run-foreground"}, 2, false, "--state-dir"},
      {{"run-foreground", "--state-dir", state, "--idle-per-host", "-1"}, 2, false, "-1"},
      {{"run-foreground", "--state-dir", state, "--bogus", "1"}, 2, false, "--bogus"},
      {{"run-foreground", "--state-dir", state, "--l2cache-shard-depth", "33"}, 1, false,
       "Error: --l2cache-shard-depth must be <= 32 (objkey is 64 hex chars)\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    RunResult r = run_binary(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const std::string& stream = c.on_stdout ? r.out : r.err;
    const std::string& other = c.on_stdout ? r.err : r.out;
    EXPECT_NE(stream.find(c.contains), std::string::npos) << stream;
    EXPECT_EQ(other, "");
  }
  EXPECT_FALSE(fs::exists(state)) << "no case may touch the state directory";
}

TEST(Binary, ShardDepth32Starts) {
  TempDir dir;
  ProxyProcess proxy(dir.path() / "s", {"--l2cache-shard-depth", "32"});
  ASSERT_TRUE(proxy.wait_ready()) << proxy.err();
}

TEST(Binary, UpstreamClientThatCannotBeBuiltStopsTheStart) {
  TempDir dir;
  ProxyProcess proxy(dir.path() / "state", {}, {"SSL_CERT_FILE=" + (dir.path() / "none.pem").string()});
  EXPECT_EQ(proxy.wait_exit(20s), 1);
  EXPECT_EQ(proxy.err().rfind("Error: building the HTTPS client failed\n\nCaused by:\n", 0), 0u)
      << proxy.err();
  EXPECT_NE(proxy.err().find("none.pem"), std::string::npos) << proxy.err();
}

TEST(Lifecycle, PublishesPortAndPidThenRemovesThemOnSigterm) {
  TempDir dir;
  const fs::path state = dir.path() / "missing" / "parents" / "state";
  ::mode_t old_mask = ::umask(022);
  ProxyProcess proxy(state);
  ::umask(old_mask);
  ASSERT_TRUE(proxy.wait_ready()) << proxy.err();

  const std::string port = read_file(state / kPortFile);
  EXPECT_EQ(port, std::to_string(proxy.port()));
  EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos);
  if (proxy.port() >= 10000) {
    EXPECT_EQ(fs::file_size(state / kPortFile), 5u);
  }
  EXPECT_EQ(read_file(state / kPidFile), std::to_string(proxy.pid()));
  EXPECT_EQ(fs::status(state).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(state / kPortFile).permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(state / "quarry-lane-relay.tmp"));
  EXPECT_EQ(CurlClient().get(proxy.url("/healthz")).body, "ok");

  proxy.signal(SIGTERM);
  EXPECT_EQ(proxy.wait_exit(10s), 0);
  EXPECT_FALSE(fs::exists(state / kPortFile));
  EXPECT_FALSE(fs::exists(state / kPidFile));
  EXPECT_TRUE(fs::exists(state / kLockFile));
  EXPECT_EQ(fs::file_size(state / kLockFile), 0u);
  // Standard output carries the telemetry lines only; nothing at all goes to standard error.
  std::istringstream out(proxy.out());
  for (std::string line; std::getline(out, line);) {
    EXPECT_NE(line.find(R"("event":"quarry_relay_lane_snapshot")"), std::string::npos) << line;
  }
  EXPECT_EQ(proxy.err(), "");
}

TEST(Lifecycle, SecondInstanceOnTheSameDirectoryExitsZero) {
  TempDir dir;
  const fs::path state = dir.path() / "state \"q\"";
  ProxyProcess first(state);
  ASSERT_TRUE(first.wait_ready()) << first.err();

  RunResult second = run_binary({"run-foreground", "--state-dir", state.string()});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, "another quarry_lane_relay already owns \"" + dir.path().string() +
                            "/state \\\"q\\\"\"; exiting\n");
  EXPECT_EQ(second.out, "");

  EXPECT_EQ(read_file(state / kPortFile), std::to_string(first.port()));
  EXPECT_EQ(read_file(state / kPidFile), std::to_string(first.pid()));
  EXPECT_EQ(CurlClient().get(first.url("/healthz")).status, 200);
}

TEST(Lifecycle, NewInstanceTakesOverAfterSigkill) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  ProxyProcess first(state);
  ASSERT_TRUE(first.wait_ready()) << first.err();
  first.signal(SIGKILL);
  ASSERT_EQ(first.wait_exit(10s), 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(state / kPortFile)) << "a killed instance leaves its files behind";

  ProxyProcess second(state);
  ASSERT_TRUE(second.wait_ready()) << second.err();  // its pid is in the pid file
  EXPECT_EQ(read_file(state / kPortFile), std::to_string(second.port()));
  EXPECT_EQ(CurlClient().get(second.url("/healthz")).status, 200);
}

TEST(Lifecycle, SigintWithIdleKeepAliveConnectionsExitsPromptly) {
  TempDir dir;
  ProxyProcess proxy(dir.path() / "state");
  ASSERT_TRUE(proxy.wait_ready()) << proxy.err();
  CurlClient h1(Protocol::Http1);
  CurlClient h2(Protocol::H2c);
  ASSERT_EQ(h1.get(proxy.url("/healthz")).status, 200);
  ASSERT_EQ(h2.get(proxy.url("/healthz")).status, 200);  // both connections now sit idle

  const auto begin = std::chrono::steady_clock::now();
  proxy.signal(SIGINT);
  EXPECT_EQ(proxy.wait_exit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_FALSE(fs::exists(proxy.state_dir() / kPortFile));
  EXPECT_FALSE(fs::exists(proxy.state_dir() / kPidFile));
}

class RouterOverBothProtocols : public ::testing::TestWithParam<Protocol> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    proxy_ = new ProxyProcess(dir_->path() / "state");
    ASSERT_TRUE(proxy_->wait_ready()) << proxy_->err();
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete dir_;
  }
  static TempDir* dir_;
  static ProxyProcess* proxy_;
};
TempDir* RouterOverBothProtocols::dir_ = nullptr;
ProxyProcess* RouterOverBothProtocols::proxy_ = nullptr;

INSTANTIATE_TEST_SUITE_P(Protocols, RouterOverBothProtocols,
                         ::testing::Values(Protocol::Http1, Protocol::H2c),
                         [](const auto& info) {
                           return info.param == Protocol::Http1 ? "Http1" : "H2c";
                         });

TEST_P(RouterOverBothProtocols, AnswersHealthzNotFoundAndMethodNotAllowed) {
  CurlClient client(GetParam());
  HttpReply ok = client.get(proxy_->url("/healthz"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.header("content-type"), "text/plain; charset=utf-8");

  CurlClient head_client(GetParam());
  RequestOptions head;
  head.head = true;
  HttpReply h = head_client.request(proxy_->url("/healthz"), head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.header("content-length"), "2");
  EXPECT_EQ(h.header("content-type"), "text/plain; charset=utf-8");

  for (const char* path : {"/healthz/", "/bucket/key", "/stats/x"}) {
    CurlClient c(GetParam());
    HttpReply r = c.get(proxy_->url(path), {"x-upstream-url: https://example.com/a"});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
  }

  CurlClient post_client(GetParam());
  RequestOptions post;
  post.method = "POST";
  HttpReply r = post_client.request(proxy_->url("/healthz"), post);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "GET,HEAD");
}

TEST(RouterOverHttp1, KeepAliveReusesTheConnection) {
  TempDir dir;
  ProxyProcess proxy(dir.path() / "state");
  ASSERT_TRUE(proxy.wait_ready()) << proxy.err();
  CurlClient client(Protocol::Http1);
  EXPECT_EQ(client.get(proxy.url("/healthz")).connects, 1);
  EXPECT_EQ(client.get(proxy.url("/nope")).connects, 0);
  EXPECT_EQ(client.get(proxy.url("/healthz")).connects, 0);
}

TEST(RouterOverH2c, ManyParallelStreamsOnOneConnection) {
  TempDir dir;
  ProxyProcess proxy(dir.path() / "state");
  ASSERT_TRUE(proxy.wait_ready()) << proxy.err();
  H2loadResult r = run_h2load(proxy.url("/healthz"), 200, 1, 100);
  EXPECT_EQ(r.status_2xx, 200) << r.output;
}

}  // namespace
}  // namespace qlr::test

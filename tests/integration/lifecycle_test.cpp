// The real binary's life: command-line exit statuses, the bind lock, the state files, a start-up
// that fails after they were written, the router over HTTP/1.1 and h2c, and the stop on
// SIGTERM/SIGINT, also with file jobs stuck on a hung L2 mount (made to hang by a preloaded
// library, and a real FUSE mount whose server goes silent) and with a standard output that nobody
// reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "cache/l2_entry.hpp"
#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/h2load.hpp"
#include "support/hang_open.hpp"
#include "support/hung_mount.hpp"
#include "support/peer_socket.hpp"
#include "support/proxy_fixture.hpp"
#include "support/proxy_process.hpp"
#include "support/wait.hpp"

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
      {{"run-foreground", "--state-dir", state, "--l2cache-shard-depth", "33"},
       1,
       false,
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

// Building the upstream client comes after the state files are written: its failure ends the start
// with "Error: ..." and status 1, and takes the state files away again. The client fails to build
// when its trust anchors cannot be read.
TEST(Binary, UpstreamClientThatCannotBeBuiltStopsTheStartAndRemovesTheStateFiles) {
  TempDir dir;
  std::ofstream(dir.path() / "empty.pem").close();
  struct Case {
    std::string name;
    std::string env;
    std::vector<std::string> causes;  // each must appear in the error
  };
  const std::vector<Case> cases = {
      {"none.pem",
       "SSL_CERT_FILE=" + (dir.path() / "none.pem").string(),
       {"cannot read SSL_CERT_FILE", "none.pem"}},
      {"empty.pem",
       "SSL_CERT_FILE=" + (dir.path() / "empty.pem").string(),
       {"cannot load certificates from SSL_CERT_FILE", "empty.pem"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = dir.path() / ("state-" + c.name);
    ProxyProcess proxy(state, {}, {c.env});
    EXPECT_EQ(proxy.wait_exit(20s), 1);
    EXPECT_EQ(proxy.err().rfind("Error: building the HTTPS client failed\n\nCaused by:\n", 0), 0u)
        << proxy.err();
    for (const std::string& cause : c.causes) {
      EXPECT_NE(proxy.err().find(cause), std::string::npos) << proxy.err();
    }
    EXPECT_FALSE(fs::exists(state / kPortFile));
    EXPECT_FALSE(fs::exists(state / kPidFile));
    EXPECT_TRUE(fs::exists(state / kLockFile));
  }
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

// An open descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A request whose head has not fully arrived is not in flight: SIGTERM closes its connection at
// once and the process ends, as with idle connections.
TEST(Lifecycle, SigtermWithAHalfSentRequestHeadExitsPromptly) {
  TempDir dir;
  ProxyProcess proxy(dir.path() / "state");
  ASSERT_TRUE(proxy.wait_ready()) << proxy.err();
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(proxy.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string half = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(client.get(), half.data(), half.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(half.size()));
  // The stop comes once the proxy has taken the half head in: a request that has begun to arrive.
  ASSERT_TRUE(wait_until("the proxy to read the half head", [&] {
    return unread_at_peer(client.get()) == std::optional<std::size_t>(0);
  }));

  const auto begin = std::chrono::steady_clock::now();
  proxy.signal(SIGTERM);
  EXPECT_EQ(proxy.wait_exit(10s), 0) << "the stop waited for the rest of the head";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  char byte;
  EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0) << "the connection was not closed";
}

// A GET that gives up (status 0) once `limit` has passed without an answer.
HttpReply get_within(const std::string& url, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  RequestOptions options;
  options.on_progress = [deadline] { return std::chrono::steady_clock::now() < deadline; };
  return CurlClient().request(url, options);
}

// The telemetry line goes to a pipe that is already full and that nobody reads: serving and the
// stop go on as if nothing were wrong.
TEST(Lifecycle, StandardOutputThatNobodyReadsStallsNeitherServingNorTheStop) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  ASSERT_GE(::fcntl(write_end.get(), F_SETPIPE_SZ, 4096), 0) << std::strerror(errno);
  // Filled through a non-blocking description, which the child must not share: it gets the
  // blocking one an unwary parent would hand it.
  ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string filler(512, '#');
  while (::write(write_end.get(), filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, 0), 0);

  TempDir dir;
  ProxyProcess proxy(dir.path() / "state", {"--snapshot-interval-s", "1"}, {}, write_end.get());
  ASSERT_TRUE(proxy.wait_ready()) << proxy.err();
  // Time passing is the test here: two or three ticks of the one-second telemetry loop come and go
  // while the first line still waits for room in the pipe (the process runs on the real clock).
  std::this_thread::sleep_for(2500ms);
  for (const char* path : {"/healthz", "/stats"}) {
    EXPECT_EQ(get_within(proxy.url(path), 5s).status, 200) << path;
  }

  proxy.signal(SIGTERM);
  EXPECT_EQ(proxy.wait_exit(5s), 0);
  EXPECT_FALSE(fs::exists(proxy.state_dir() / kPortFile));
  EXPECT_FALSE(fs::exists(proxy.state_dir() / kPidFile));
  EXPECT_EQ(proxy.err(), "");
}

// An L2 directory on a mount that hangs. The proxy runs with a preloaded library under which any
// open for reading below a directory named "hang-here" never returns (see
// support/hang_open_preload.cpp): the start-up probe, which only creates and writes, still
// succeeds, while every entry lookup leaves a file job stuck for good.
class StopWithStuckFileJobs : public ProxyFixture {
 protected:
  static constexpr std::uint64_t kObjectSize = 1 << 20;
  static constexpr const char* kHeadKey = "obj@0-262143";

  // Each test starts its own proxy, on its own L2 directory.
  void SetUp() override { s3_.put_generated_object("/b/obj", kObjectSize); }

  void start_on(const fs::path& l2_root, std::vector<std::string> env) {
    start({"--l2cache-dir", l2_root.string()}, std::move(env));
  }

  // An R1 read inside the head extent: it looks the extent up in memory, then in the L2 directory.
  HttpReply read() {
    return CurlClient().get(proxy_->url("/"), {upstream("/b/obj"), "range: bytes=0-99",
                                               std::string("x-l2-cache-range: ") + kHeadKey});
  }

  // SIGTERM ends the process with status 0 within a few seconds (the wait for running file jobs
  // is bounded by 2 s here), and the state files are gone.
  static void expect_prompt_orderly_stop(ProxyProcess& proxy) {
    proxy.signal(SIGTERM);
    EXPECT_EQ(proxy.wait_exit(8s), 0) << proxy.err();
    EXPECT_FALSE(fs::exists(proxy.state_dir() / kPortFile));
    EXPECT_FALSE(fs::exists(proxy.state_dir() / kPidFile));
    EXPECT_TRUE(fs::exists(proxy.state_dir() / kLockFile));
  }
};

TEST_F(StopWithStuckFileJobs, ReadsThatNeverReturnDoNotHoldTheStop) {
  const fs::path root = dir_.path() / "hang-here";
  ASSERT_NO_FATAL_FAILURE(start_on(root, hang_open_env()));
  const HttpReply reply = read();
  EXPECT_EQ(reply.status, 206);
  EXPECT_TRUE(matches_pattern(0, reply.body));
  EXPECT_EQ(reply.body.size(), 100u);
  // The lookups ran into their deadline: their jobs are stuck in open.
  EXPECT_GE(stats()["l2cache_errors_total"].get<std::uint64_t>(), 1u);

  expect_prompt_orderly_stop(*proxy_);
  EXPECT_NE(proxy_->err().find("WARN l2cache: file operations still running"), std::string::npos)
      << proxy_->err();
}

// A mount that is hung already when the proxy starts: the start-up probe of the L2 directory (a
// write) never returns. Serving begins anyway once the probe's deadline has passed, reads go to
// S3, and the stop is as prompt as ever.
TEST_F(StopWithStuckFileJobs, AProbeThatNeverReturnsDoesNotHoldTheStart) {
  const fs::path root = dir_.path() / "hang-all" / "l2";
  ASSERT_NO_FATAL_FAILURE(start_on(root, hang_open_env()));
  RequestOptions health;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  health.on_progress = [give_up] { return std::chrono::steady_clock::now() < give_up; };
  EXPECT_EQ(CurlClient().request(proxy_->url("/healthz"), health).status, 200)
      << "serving did not begin";
  EXPECT_TRUE(eventually([&] {
    return proxy_->err().find("WARN l2cache: dir " + root.string() +
                              " is missing or unwritable (no answer within 200 ms)") !=
           std::string::npos;
  })) << proxy_->err();
  HttpReply r = read();
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(matches_pattern(0, r.body));
  expect_prompt_orderly_stop(*proxy_);
}

// A FIFO where an entry file belongs is not read as one: the read is served from S3 and the stop
// is not held up by it.
TEST_F(StopWithStuckFileJobs, FifoAtAnEntryPathServesTheReadFromS3AndStopsPromptly) {
  const fs::path root = dir_.path() / "l2";
  const fs::path entry = l2_path_for(root, 2, objkey(kHeadKey));
  fs::create_directories(entry.parent_path());
  ASSERT_EQ(::mkfifo(entry.c_str(), 0666), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(start_on(root, {}));
  const HttpReply reply = read();
  EXPECT_EQ(reply.status, 206);
  EXPECT_TRUE(matches_pattern(0, reply.body));
  EXPECT_GE(s3_.request_count(), 1u);

  expect_prompt_orderly_stop(*proxy_);
}

// The same stop on a real FUSE mount (sshfs, see support/hung_mount.hpp) whose server goes silent
// after the start. A thread inside a request that the file server has taken waits for the answer
// beyond the reach of any signal, so the process that gives up on its stuck jobs cannot finish
// ending until the mount answers again; until then it still exists, and so does its file table.
// The bind lock must not wait with it: a client that restarts the proxy meanwhile gets a new
// instance at once.
class StopWithStuckFileJobsOnAHungMount : public StopWithStuckFileJobs {
 protected:
  void SetUp() override {
    StopWithStuckFileJobs::SetUp();
    std::string why;
    mount_ = HungMount::create(why);
    if (!mount_) GTEST_SKIP() << "no FUSE mount that can be made to hang: " << why;
  }

  // Whether nobody holds the bind lock on `state`: tried with a flock of our own, let go at once.
  static bool bind_lock_is_free(const fs::path& state) {
    Fd fd(::open((state / kLockFile).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    ::flock(fd.get(), LOCK_UN);
    return true;
  }

  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  // Destroyed before the proxy, a member of the base: the mount answers again first, so that a
  // proxy still stuck in it can end and be reaped.
  std::unique_ptr<HungMount> mount_;
};

TEST_F(StopWithStuckFileJobsOnAHungMount, ASuccessorStartsAtOnceWhileTheOldProcessCannotEnd) {
  const fs::path state = dir_.path() / "state";
  ASSERT_NO_FATAL_FAILURE(start_on(mount_->root(), {}));
  ASSERT_TRUE(eventually(
      [&] { return contains(proxy_->err(), "l2cache enabled: dir " + mount_->root().string()); },
      10s))
      << proxy_->err();

  mount_->hang();
  // The lookup runs into its deadline and the read is served from S3; its file job stays stuck.
  const HttpReply reply = read();
  EXPECT_EQ(reply.status, 206);
  EXPECT_TRUE(matches_pattern(0, reply.body));
  EXPECT_GE(stats()["l2cache_errors_total"].get<std::uint64_t>(), 1u);

  proxy_->signal(SIGTERM);
  ASSERT_TRUE(eventually(
      [&] { return contains(proxy_->err(), "WARN l2cache: file operations still running"); }, 10s))
      << proxy_->err();
  EXPECT_TRUE(eventually([&] { return bind_lock_is_free(state); }, 5s))
      << "the stopped instance still holds the bind lock";
  // The lock goes last: whoever takes it finds no state files of the old instance.
  EXPECT_FALSE(fs::exists(state / kPortFile));
  EXPECT_FALSE(fs::exists(state / kPidFile));
  ASSERT_EQ(proxy_->wait_exit(0ms), std::nullopt)
      << "the old process ended although its mount did not answer";

  ProxyProcess successor(state, {}, {"SSL_CERT_FILE=" + s3_.ca_file()});
  ASSERT_TRUE(successor.wait_ready(10s)) << successor.err();
  EXPECT_EQ(get_within(successor.url("/healthz"), 5s).status, 200);
  EXPECT_EQ(proxy_->wait_exit(0ms), std::nullopt)
      << "the old process ended although its mount did not answer";

  // The mount answers: the old process ends as its stop said, and takes nothing of its successor's
  // with it.
  mount_->resume();
  EXPECT_EQ(proxy_->wait_exit(10s), 0) << proxy_->err();
  EXPECT_EQ(read_file(state / kPortFile), std::to_string(successor.port()));
  EXPECT_EQ(read_file(state / kPidFile), std::to_string(successor.pid()));
  EXPECT_EQ(get_within(successor.url("/healthz"), 5s).status, 200);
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

INSTANTIATE_TEST_SUITE_P(Protocols, RouterOverBothProtocols, both_protocols(), protocol_name);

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

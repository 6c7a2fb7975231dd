// Two proxy processes on one L2 directory under concurrent load while the directory is vandalised:
// eight clients (half HTTP/1.1, half h2c) mix head-extent reads, tail reads from many starts,
// chunked reads and pass-throughs of a few objects that a slow fake S3 serves, so that fetches
// overlap and share; meanwhile a thread deletes and replaces entry files, shard directories and
// temporary files under both proxies. Cache keys change every 300 ms, and in each such
// epoch the extent reads meet on one object and the tail reads on another, so the rules keep
// meeting cold extents and tails that several reads want at once, not memory hits.
//
// Every answer must be byte-exact (a 206 holding exactly the bytes its content-range names, at
// their offsets, or a whole-object pass-through), and both processes must live through it and
// stop cleanly. Run with the memory tier off (every read meets the L2 directory), with it on, and
// with it on and whole ranges (every 206 holds the whole range asked for, streamed in chunks), and
// with it on and sequential streams (most chunked answers are followed by the read that goes on
// from their end, whose chunks a stream reads ahead).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/proxy_process.hpp"

namespace qlr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kObjects = 8;
constexpr std::uint64_t kObjectBytes = 600000;
constexpr std::uint64_t kExtentEnd = 262143;  // the declared head extent: bytes 0..262143
constexpr std::uint64_t kMaxTail = 100000;
constexpr int kClients = 8;
constexpr auto kLoadFor = 8s;
constexpr auto kKeyEpoch = 300ms;

std::string object_path(int k) {
  return "/stress/obj" + std::to_string(k);
}

// What a reply must be, for a read of bytes first..last (last: the object's last byte when the
// range is open) or of the whole object when `ranged` is false.
struct Read {
  int object = 0;
  bool ranged = true;
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
  std::vector<std::string> headers;
  std::string what;
};

// The failure in `reply` for `read`, or "" when the reply is exact. With `whole`, a 206 must hold
// the whole range asked for (clamped to the object); without, a shorter answer is allowed.
std::string judge(const Read& read, const HttpReply& reply, bool whole) {
  if (reply.error != CURLE_OK)
    return "transfer failed: " + std::string(curl_easy_strerror(reply.error));
  if (!read.ranged) {
    if (reply.status != 200) return "status " + std::to_string(reply.status);
    if (reply.body.size() != kObjectBytes || !matches_pattern(0, reply.body)) {
      return "whole object not exact (" + std::to_string(reply.body.size()) + " bytes)";
    }
    return "";
  }
  if (reply.status != 206) return "status " + std::to_string(reply.status);
  unsigned long long a = 0, b = 0, total = 0;
  const std::string cr = reply.header("content-range");
  if (std::sscanf(cr.c_str(), "bytes %llu-%llu/%llu", &a, &b, &total) != 3) {
    return "content-range '" + cr + "'";
  }
  const std::uint64_t last = read.last.value_or(kObjectBytes - 1);
  // A short answer is allowed (the client reads on); a moved or longer one is not.
  if (a != read.first || b < a || b > last || total != kObjectBytes || (whole && b != last)) {
    return "content-range '" + cr + "'";
  }
  if (reply.body.size() != b - a + 1) return "body of " + std::to_string(reply.body.size());
  if (!matches_pattern(a, reply.body)) return "bytes differ from the object";
  return "";
}

std::string range_header(std::uint64_t first, std::optional<std::uint64_t> last) {
  return "range: bytes=" + std::to_string(first) + "-" + (last ? std::to_string(*last) : "");
}

struct Mode {
  bool memory_tier = true;
  bool whole_ranges = false;
  bool sequential_streams = false;
};

class StressTest : public ::testing::TestWithParam<Mode> {
 protected:
  // One read of the mix, chosen by `rng`, with cache keys of the current epoch.
  Read pick(std::mt19937_64& rng, std::uint64_t epoch) const {
    Read r;
    const unsigned kind = rng() % 6;
    // In each epoch the clients' extent reads meet on one object and their tail reads on
    // another, so that cold fetches overlap and are shared.
    r.object = kind < 2   ? static_cast<int>(epoch % kObjects)
               : kind < 4 ? static_cast<int>((epoch + 1) % kObjects)
                          : static_cast<int>(rng() % kObjects);
    const std::string prefix = "obj" + std::to_string(r.object) + "-e" + std::to_string(epoch);
    r.headers = {"x-upstream-url: " + s3_.url(object_path(r.object)),
                 "x-clipreader-metrics-id: stress"};
    auto in = [&](std::uint64_t lo, std::uint64_t hi) { return lo + rng() % (hi - lo + 1); };
    switch (kind) {
      case 0:
      case 1: {  // inside the head extent
        r.first = in(0, kExtentEnd - 1);
        r.last = in(r.first, kExtentEnd);
        r.headers.push_back("x-l2-cache-range: " + prefix + "@0-" + std::to_string(kExtentEnd));
        r.what = "head extent";
        break;
      }
      case 2:
      case 3: {  // the tail from a start of its own
        r.first = kObjectBytes - in(1, kMaxTail);
        r.last = kObjectBytes - 1;
        r.headers.push_back("x-l2-cache-tail: " + prefix + "@" + std::to_string(kObjectBytes) +
                            ";max=" + std::to_string(kMaxTail));
        r.what = "tail";
        break;
      }
      case 4: {  // between extent and tail: chunked, open or closed, the tail policy declared
        r.first = in(kExtentEnd + 1, kObjectBytes - kMaxTail - 2);
        if (rng() % 2) r.last = in(r.first, kObjectBytes - kMaxTail - 1);
        r.headers.push_back("x-l2-cache-range: " + prefix + "@0-" + std::to_string(kExtentEnd));
        r.headers.push_back("x-l2-cache-tail: " + prefix + "@" + std::to_string(kObjectBytes) +
                            ";max=" + std::to_string(kMaxTail));
        r.what = "chunked";
        break;
      }
      default: {  // pass-through: the whole object, or a range with x-request-size
        if (rng() % 2) {
          r.ranged = false;
        } else {
          r.first = in(0, kObjectBytes - 1);
          r.last = in(r.first, kObjectBytes - 1);
          r.headers.push_back("x-request-size: 1");
        }
        r.what = "pass-through";
        break;
      }
    }
    if (r.ranged) r.headers.push_back(range_header(r.first, r.last));
    return r;
  }

  // The read that goes on from where a chunked answer to `before` ended (at `next`), as a reader's
  // loop does: no cache headers, so it is chunked by the plain chunk size.
  Read continuation(const Read& before, std::uint64_t next) const {
    Read r;
    r.object = before.object;
    r.first = next;
    r.last = before.last;
    r.headers = {"x-upstream-url: " + s3_.url(object_path(r.object)),
                 "x-clipreader-metrics-id: stress", range_header(r.first, r.last)};
    r.what = "sequential run";
    return r;
  }

  // Deletes or replaces about a third of what lies under the L2 directory: entry files (removed,
  // cut short, filled with junk, turned into a directory), whole shard directories, and temporary
  // files (removed, or left as junk of their own).
  static void vandalise(const fs::path& root, std::mt19937_64& rng) {
    std::vector<fs::path> files, dirs;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec)) {
        dirs.push_back(it->path());
      } else {
        files.push_back(it->path());
      }
    }
    for (const fs::path& f : files) {
      std::error_code ignored;
      switch (rng() % 9) {
        case 0:
        case 1:
          fs::remove(f, ignored);
          break;
        case 2:
          fs::resize_file(f, fs::file_size(f, ignored) / 2, ignored);
          break;
        case 3: {
          std::ofstream(f, std::ios::binary | std::ios::trunc) << "NDHED001 and then junk";
          break;
        }
        case 4:
          if (fs::remove(f, ignored)) fs::create_directory(f, ignored);
          break;
        default:
          break;
      }
    }
    for (const fs::path& d : dirs) {
      std::error_code ignored;
      if (rng() % 12 == 0) fs::remove_all(d, ignored);
      if (rng() % 6 == 0) {
        std::ofstream(d / (".tmp-junk-" + std::to_string(rng() % 1000)), std::ios::binary)
            << "not an entry";
      }
    }
  }

  FakeS3 s3_;
  TempDir dir_;
};

TEST_P(StressTest, TwoProxiesOnOneVandalisedL2DirectoryAnswerEveryReadExactly) {
  const Mode mode = GetParam();
  for (int k = 0; k < kObjects; ++k) {
    s3_.put_generated_object(object_path(k), kObjectBytes);
    Fault slow;
    slow.delay = std::chrono::milliseconds(20 + 10 * k);  // fetches overlap, and end apart
    s3_.set_fault(object_path(k), slow);
  }
  const fs::path l2 = dir_.path() / "l2";
  fs::create_directories(l2);
  std::vector<std::string> args = {"--l2cache-dir", l2.string()};
  if (!mode.memory_tier) args.insert(args.end(), {"--range-cache-bytes", "0"});
  if (mode.whole_ranges) args.push_back("--whole-ranges");
  if (mode.sequential_streams) {
    // Small chunks, so that a reader's loop makes long runs in these small objects.
    args.insert(args.end(), {"--sequential-streams", "--upstream-chunk-bytes", "16384"});
  }
  const std::vector<std::string> env = {"SSL_CERT_FILE=" + s3_.ca_file()};
  ProxyProcess a(dir_.path() / "state-a", args, env);
  ProxyProcess b(dir_.path() / "state-b", args, env);
  ASSERT_TRUE(a.wait_ready()) << a.err();
  ASSERT_TRUE(b.wait_ready()) << b.err();

  const auto begin = std::chrono::steady_clock::now();
  const auto until = begin + kLoadFor;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::mutex failures_mu;
  std::vector<std::string> failures;

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937_64 rng(1000 + c);
      const Protocol protocol = c % 2 ? Protocol::H2c : Protocol::Http1;
      // libcurl 7.88 sends nothing for a second request on a reused prior-knowledge h2c
      // connection (CURLE_HTTP2): an h2c client opens a connection per read.
      std::optional<CurlClient> client;
      ProxyProcess& proxy = c % 4 < 2 ? a : b;
      // With runs, a chunked answer is mostly followed by the read that goes on from its end.
      std::optional<std::pair<Read, std::uint64_t>> goes_on;
      while (!stop && std::chrono::steady_clock::now() < until) {
        if (!client || protocol == Protocol::H2c) client.emplace(protocol);
        const auto epoch =
            static_cast<std::uint64_t>((std::chrono::steady_clock::now() - begin) / kKeyEpoch);
        const Read read = goes_on && rng() % 4 != 0 ? continuation(goes_on->first, goes_on->second)
                                                    : pick(rng, epoch);
        goes_on.reset();
        RequestOptions options;
        options.headers = read.headers;
        options.deadline = 30s;
        const HttpReply reply = client->request(proxy.url("/"), options);
        ++reads;
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        if (mode.sequential_streams && reply.status == 206 &&
            (read.what == "chunked" || read.what == "sequential run") &&
            std::sscanf(reply.header("content-range").c_str(), "bytes %lu-%lu/", &first, &last) ==
                2 &&
            last + 1 < read.last.value_or(kObjectBytes)) {
          goes_on.emplace(read, last + 1);
        }
        if (std::string failure = judge(read, reply, mode.whole_ranges); !failure.empty()) {
          std::lock_guard lock(failures_mu);
          failures.push_back(read.what + " of object " + std::to_string(read.object) + " " +
                             read.headers.back() + " over " +
                             (protocol == Protocol::H2c ? "h2c" : "HTTP/1.1") + ": " + failure);
          if (reply.error != CURLE_OK) stop = true;  // a dead proxy fails every read after it
        }
      }
    });
  }
  std::thread vandal([&] {
    std::mt19937_64 rng(7);
    while (!stop && std::chrono::steady_clock::now() < until) {
      vandalise(l2, rng);
      // The vandal's pace, not a wait for anything: the proxies refill the directory in between,
      // so later rounds find fresh entries and temporary files to spoil.
      std::this_thread::sleep_for(50ms);
    }
  });
  for (std::thread& t : clients) t.join();
  stop = true;
  vandal.join();

  EXPECT_FALSE(a.wait_exit(0ms)) << "proxy a died under load: " << a.err();
  EXPECT_FALSE(b.wait_exit(0ms)) << "proxy b died under load: " << b.err();
  EXPECT_GT(reads.load(), kClients) << "the load did not run";
  for (std::size_t i = 0; i < failures.size() && i < 20; ++i) ADD_FAILURE() << failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << reads.load()
                                << " reads failed; proxy a said: " << a.err()
                                << "; proxy b said: " << b.err();

  a.signal(SIGTERM);
  b.signal(SIGTERM);
  EXPECT_EQ(a.wait_exit(30s), 0) << a.err();
  EXPECT_EQ(b.wait_exit(30s), 0) << b.err();
}

INSTANTIATE_TEST_SUITE_P(Modes, StressTest,
                         ::testing::Values(Mode{false, false}, Mode{true, false}, Mode{true, true},
                                           Mode{true, false, true}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param.memory_tier ? "MemoryTierOn"
                                                                     : "MemoryTierOff") +
                                  (info.param.whole_ranges ? "WholeRanges" : "") +
                                  (info.param.sequential_streams ? "SequentialStreams" : "");
                         });

}  // namespace
}  // namespace qlr::test

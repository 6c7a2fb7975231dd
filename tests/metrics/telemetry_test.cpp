#include "metrics/telemetry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.hpp"
#include "metrics/telemetry_loop.hpp"
#include "support/stats_document.hpp"
#include "support/wait.hpp"

namespace qlr {
namespace {

TEST(SnapshotLine, FreshMetrics) {
  const Metrics metrics;
  EXPECT_EQ(snapshot_line(metrics), test::kFreshStatsDocument);
}

// Every counter gets its own value, so a counter written under another's name shows up.
TEST(SnapshotLine, EachCounterUnderItsOwnName) {
  const auto metrics = Metrics::create();
  {
    const InFlightGuard a = start_request(metrics, "a");
    const InFlightGuard b = start_request(metrics, "B");
  }
  const InFlightGuard a = start_request(metrics, "a");
  metrics->bytes_total.set_for_test(3);
  metrics->upstream_requests_total.set_for_test(4);
  metrics->cache_hits_total.set_for_test(5);
  metrics->l2cache_hits_total.set_for_test(6);
  metrics->l2cache_misses_total.set_for_test(7);
  metrics->l2cache_errors_total.set_for_test(8);
  metrics->l2cache_stores_ok_total.set_for_test(9);
  metrics->l2cache_stores_failed_total.set_for_test(10);
  metrics->bytes_from_ssd_total.set_for_test(UINT64_MAX);
  EXPECT_EQ(snapshot_line(*metrics),
            "{\"bytes_from_ssd_total\":18446744073709551615,\"bytes_total\":3,"
            "\"cache_hits_total\":5,\"event\":\"quarry_relay_lane_snapshot\","
            "\"l2cache_errors_total\":8,\"l2cache_hits_total\":6,\"l2cache_misses_total\":7,"
            "\"l2cache_stores_failed_total\":10,\"l2cache_stores_ok_total\":9,"
            "\"per_host\":{\"B\":1,\"a\":2},\"requests_in_flight\":1,\"requests_total\":3,"
            "\"upstream_requests_total\":4}");
}

TEST(SnapshotLine, PerHostOrderAndEscaping) {
  const struct {
    const char* name;
    std::vector<std::string> hosts;
    std::string per_host;  // the expected "per_host" member
  } cases[] = {
      {"byte order: upper case first",
       {"b", "a", "B", "A"},
       R"("per_host":{"A":1,"B":1,"a":1,"b":1})"},
      {"shorter prefix first", {"ab", "a", "a.b"}, R"("per_host":{"a":1,"a.b":1,"ab":1})"},
      {"non-ASCII sorts after ASCII", {"\xC3\xA9", "z"}, "\"per_host\":{\"z\":1,\"\xC3\xA9\":1}"},
      {"quotation mark", {"a\"b"}, R"("per_host":{"a\"b":1})"},
      {"backslash", {"a\\b"}, R"("per_host":{"a\\b":1})"},
      {"control characters",
       {std::string("\x01\n\t\x1F", 4)},
       R"("per_host":{"\u0001\n\t\u001f":1})"},
      {"nul byte", {std::string("a\0b", 3)}, R"("per_host":{"a\u0000b":1})"},
      {"invalid UTF-8 is replaced", {"h\xFF"}, "\"per_host\":{\"h\xEF\xBF\xBD\":1}"},
      {"truncated UTF-8 is replaced", {"h\xE3\x80"}, "\"per_host\":{\"h\xEF\xBF\xBD\":1}"},
      {"empty host", {""}, R"("per_host":{"":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metrics = Metrics::create();
    for (const auto& host : c.hosts) (void)start_request(metrics, host);
    std::string line;
    ASSERT_NO_THROW(line = snapshot_line(*metrics));
    EXPECT_NE(line.find(c.per_host + ",\"requests_in_flight\":0,"), std::string::npos) << line;
  }
}

TEST(CountDocument, Values) {
  const struct {
    std::uint64_t count;
    const char* expected;
  } cases[] = {
      {0, R"({"s3_requests_total":0})"},
      {3, R"({"s3_requests_total":3})"},
      {UINT64_MAX, R"({"s3_requests_total":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_document(c.count), c.expected);
  }
}

// A pipe whose write end is blocking and whose buffer is one page, so that a test can fill it.
class SmallPipe {
 public:
  SmallPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category());
    read_ = ends[0];
    write_ = ends[1];
    ::fcntl(write_, F_SETPIPE_SZ, 4096);
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
  }
  ~SmallPipe() {
    close_read_end();
    ::close(write_);
  }
  SmallPipe(const SmallPipe&) = delete;
  SmallPipe& operator=(const SmallPipe&) = delete;

  int write_end() const { return write_; }
  void close_read_end() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }

  // Writes `filler` bytes until the pipe takes no more; returns how many went in.
  std::size_t fill() {
    ::fcntl(write_, F_SETFL, O_NONBLOCK);
    std::size_t total = 0;
    const std::string filler(256, '#');
    for (ssize_t n; (n = ::write(write_, filler.data(), filler.size())) > 0;) total += n;
    ::fcntl(write_, F_SETFL, 0);
    return total;
  }

  // Everything the pipe holds now.
  std::string drain() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }

  // What the pipe delivers until `text` has arrived in full (or 10 s have passed).
  std::string read_until(std::string_view text) {
    std::string out;
    test::eventually([&] {
      out += drain();
      return out.find(text) != std::string::npos;
    });
    return out;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Offers `line` until the writer takes it (or 10 s have passed); returns the last answer.
LineWriter::Offer offer_until_taken(LineWriter& writer, const std::string& line) {
  LineWriter::Offer answer = LineWriter::Offer::Dropped;
  test::eventually([&] {
    answer = writer.offer(line);
    return answer != LineWriter::Offer::Dropped;
  });
  return answer;
}

// A reader that does not keep up: the caller is never held, the lines offered meanwhile are
// dropped, and the line being written is completed whole once the reader catches up.
TEST(LineWriter, FullPipeDropsLinesWithoutHoldingTheCaller) {
  SmallPipe pipe;
  const std::size_t filled = pipe.fill();
  ASSERT_GT(filled, 0u);
  LineWriter writer(pipe.write_end());

  // Longer than the pipe's buffer, so that even an empty pipe takes it in several writes.
  const std::string first = std::string(6000, 'a') + "\n";
  EXPECT_EQ(writer.offer(first), LineWriter::Offer::Taken);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(writer.offer("dropped\n"), LineWriter::Offer::Dropped);
  }

  std::string seen = pipe.read_until(first);
  EXPECT_EQ(seen, std::string(filled, '#') + first);
  EXPECT_EQ(offer_until_taken(writer, "second\n"), LineWriter::Offer::Taken);
  seen = pipe.read_until("second\n");
  EXPECT_EQ(seen, "second\n") << "a dropped line never shows up later";
}

// Once the reader is gone the writer says so, and the loop above it stops offering lines.
TEST(LineWriter, ClosedReaderClosesTheWriter) {
  std::signal(SIGPIPE, SIG_IGN);  // as the proxy does: a write then fails with EPIPE
  SmallPipe pipe;
  LineWriter writer(pipe.write_end());
  pipe.close_read_end();
  EXPECT_EQ(writer.offer("lost\n"), LineWriter::Offer::Taken);
  LineWriter::Offer answer = LineWriter::Offer::Taken;
  test::eventually([&] {
    answer = writer.offer("x\n");
    return answer == LineWriter::Offer::Closed;
  });
  EXPECT_EQ(answer, LineWriter::Offer::Closed);
}

}  // namespace
}  // namespace qlr

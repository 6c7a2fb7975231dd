// The L2 tier through the real binary against the fake S3: entry files written by an R1 fill
// (modes, no temporary left behind) and served to another process from the shared directory, the
// start-up line, corrupt files, entries whose content type would inject header lines, entry paths
// that are not regular files, an unusable root, a read that runs past the deadline, the purge of
// the legacy head entry's file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "cache/l2_entry.hpp"
#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/files.hpp"
#include "support/proxy_process.hpp"
#include "support/text.hpp"
#include "support/wait.hpp"

namespace qlr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t kObjectSize = 2 << 20;
constexpr std::uint64_t kHeadLength = 262144;
const std::string kHeadKey = "obj@0-262143";

// An open descriptor, closed on destruction or by close().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes of the head extent kHeadKey names, as the fake S3 serves them.
std::string head_extent_bytes() {
  std::string bytes(kHeadLength, '\0');
  for (std::uint64_t i = 0; i < kHeadLength; ++i) bytes[i] = pattern_byte(i);
  return bytes;
}

fs::path entry_path(const fs::path& root, const std::string& key) {
  return l2_path_for(root, 2, objkey(key));
}

json stats_of(const ProxyProcess& proxy) {
  return json::parse(CurlClient().get(proxy.url("/stats")).body);
}

// The cache counters of /stats.
json cache_counts(const ProxyProcess& proxy) {
  const json s = stats_of(proxy);
  json c = json::object();
  for (const char* name :
       {"cache_hits_total", "l2cache_hits_total", "l2cache_misses_total", "l2cache_errors_total",
        "l2cache_stores_ok_total", "l2cache_stores_failed_total", "bytes_from_ssd_total"}) {
    c[name] = s[name];
  }
  return c;
}

// Counters expected by cache_counts: the named ones, every other one 0.
json counts(std::initializer_list<std::pair<const char*, std::uint64_t>> nonzero) {
  json c = {{"cache_hits_total", 0},        {"l2cache_hits_total", 0},
            {"l2cache_misses_total", 0},    {"l2cache_errors_total", 0},
            {"l2cache_stores_ok_total", 0}, {"l2cache_stores_failed_total", 0},
            {"bytes_from_ssd_total", 0}};
  for (const auto& [name, value] : nonzero) c[name] = value;
  return c;
}

bool counter_is(const ProxyProcess& proxy, const char* name, std::uint64_t value) {
  return stats_of(proxy)[name] == value;
}

class L2Tier : public ::testing::Test {
 protected:
  void SetUp() override { s3_.put_generated_object("/b/obj", kObjectSize); }

  // Starts a proxy with its own state directory and waits until it answers /healthz. Serving
  // begins after the L2 start-up line, so that line has been written by then.
  std::unique_ptr<ProxyProcess> start(const std::string& state, std::vector<std::string> args) {
    auto proxy =
        std::make_unique<ProxyProcess>(dir_.path() / state, std::move(args),
                                       std::vector<std::string>{"SSL_CERT_FILE=" + s3_.ca_file()});
    if (!proxy->wait_ready()) throw std::runtime_error("proxy did not start: " + proxy->err());
    if (CurlClient().get(proxy->url("/healthz")).status != 200) {
      throw std::runtime_error("proxy does not answer /healthz");
    }
    return proxy;
  }

  // An R1 read of /b/obj with head extent `key`. The default range lies inside the extent, so the
  // R1 lookup and, on a miss, the fill's second lookup both consult the cache; an open-ended range
  // skips the first lookup and is answered up to the extent's end.
  HttpReply read(const ProxyProcess& proxy, const std::string& key,
                 const char* range = "bytes=0-99") {
    std::string range_header = "range: ";
    range_header += range;
    return CurlClient().get(proxy.url("/"), {"x-upstream-url: " + s3_.url("/b/obj"), range_header,
                                             "x-l2-cache-range: " + key});
  }

  // A 206 carrying bytes first..last of the object.
  static void expect_slice(const HttpReply& reply, std::uint64_t first, std::uint64_t last) {
    EXPECT_EQ(reply.status, 206) << reply.body.substr(0, 200);
    std::string content_range = "bytes ";
    content_range.append(std::to_string(first)).append("-").append(std::to_string(last));
    content_range.append("/").append(std::to_string(kObjectSize));
    EXPECT_EQ(reply.header("content-range"), content_range);
    EXPECT_EQ(reply.body.size(), last - first + 1);
    EXPECT_TRUE(matches_pattern(first, reply.body));
  }

  fs::path l2_root() const { return dir_.path() / "l2"; }

  FakeS3 s3_;
  TempDir dir_;
};

TEST_F(L2Tier, FillWritesAnEntryFileThatAnotherProcessServes) {
  const fs::path root = l2_root();
  std::unique_ptr<ProxyProcess> writer;
  {
    UmaskScope mask(022);
    writer = start("state-a", {"--l2cache-dir", root.string()});
  }
  EXPECT_EQ(mode_of(root), 0755u) << "the probe creates the root under the umask";
  EXPECT_TRUE(fs::is_empty(root)) << "the probe file is removed";

  expect_slice(read(*writer, kHeadKey), 0, 99);
  ASSERT_EQ(s3_.request_count(), 1u);
  EXPECT_EQ(s3_.requests()[0].header("range"), "bytes=0-262143");

  const fs::path entry = entry_path(root, kHeadKey);
  ASSERT_TRUE(eventually([&] { return counter_is(*writer, "l2cache_stores_ok_total", 1); }));
  ASSERT_TRUE(fs::is_regular_file(entry));
  EXPECT_EQ(mode_of(entry), 0666u);
  EXPECT_EQ(mode_of(entry.parent_path()), 0777u);
  EXPECT_EQ(mode_of(entry.parent_path().parent_path()), 0777u);
  EXPECT_EQ(mode_of(root), 0777u) << "the first write of the process widens the root";
  EXPECT_EQ(names_in(entry.parent_path()), std::set<std::string>{entry.filename().string()})
      << "no temporary file is left beside the entry";
  const std::optional<RangeEntry> stored = decode_entry(read_file(entry));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content_type, "application/octet-stream");
  EXPECT_EQ(stored->start, 0u);
  EXPECT_EQ(stored->total, kObjectSize);
  EXPECT_EQ(stored->size(), kHeadLength);
  EXPECT_TRUE(matches_pattern(0, *stored->bytes));
  // The R1 lookup and the fill's lookup both found no file.
  EXPECT_EQ(cache_counts(*writer),
            counts({{"l2cache_misses_total", 2}, {"l2cache_stores_ok_total", 1}}));

  // A second process on the same directory, with its memory empty, reads the file.
  std::unique_ptr<ProxyProcess> reader = start("state-b", {"--l2cache-dir", root.string()});
  expect_slice(read(*reader, kHeadKey), 0, 99);
  EXPECT_EQ(s3_.request_count(), 1u);
  // The payload length, not the file's; the promotion into memory writes nothing back.
  EXPECT_EQ(cache_counts(*reader), counts({{"cache_hits_total", 1},
                                           {"l2cache_hits_total", 1},
                                           {"bytes_from_ssd_total", kHeadLength}}));

  expect_slice(read(*reader, kHeadKey, "bytes=1000-1999"), 1000, 1999);
  EXPECT_EQ(s3_.request_count(), 1u);
  // A store of the promoted entry, which must not come, would have been started by the L2 hit,
  // before its answer. A marker read of another extent misses and stores an entry of its own,
  // started two answers and an S3 fetch later on the same file pool: once the marker's store is
  // counted, a store of the promoted entry would be counted too.
  const std::string marker = "marker@0-262143";
  expect_slice(read(*reader, marker), 0, 99);
  EXPECT_EQ(s3_.request_count(), 2u);
  wait_until("the marker's store", [&] {
    return fs::exists(entry_path(root, marker)) &&
           stats_of(*reader)["l2cache_stores_ok_total"].get<std::uint64_t>() >= 1;
  });
  // The marker's two lookups found no file; its store is the one store.
  EXPECT_EQ(cache_counts(*reader), counts({{"cache_hits_total", 2},
                                           {"l2cache_hits_total", 1},
                                           {"l2cache_misses_total", 2},
                                           {"l2cache_stores_ok_total", 1},
                                           {"bytes_from_ssd_total", kHeadLength}}));
}

TEST_F(L2Tier, StartUpLineNamesTheTrimmedDirectory) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;    // standard error after start-up
    const char* l2dir;  // the directory the tier uses, under the temp dir; nullptr = no tier
    std::size_t depth;
  };
  const std::string root = l2_root().string();
  const std::string flat = (dir_.path() / "flat").string();
  const Case cases[] = {
      {"blanks around",
       {"--l2cache-dir", "  " + root + "  "},
       "l2cache enabled: dir " + root + ", shard_depth 2\n",
       "l2",
       2},
      {"tab and blanks, depth 0",
       {"--l2cache-dir", "\t " + flat + " ", "--l2cache-shard-depth", "0"},
       "l2cache enabled: dir " + flat + ", shard_depth 0\n",
       "flat",
       0},
      {"default", {}, "", nullptr, 0},
      {"blanks only", {"--l2cache-dir", "   "}, "", nullptr, 0},
  };
  std::set<std::string> expected_entries = {"l2", "flat"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string state = "state-";
    state += std::to_string(expected_entries.size());
    expected_entries.insert(state);
    std::unique_ptr<ProxyProcess> proxy = start(state, c.args);
    EXPECT_EQ(proxy->err(), c.err);

    expect_slice(read(*proxy, kHeadKey), 0, 99);
    if (c.l2dir) {
      const fs::path entry = l2_path_for(dir_.path() / c.l2dir, c.depth, objkey(kHeadKey));
      EXPECT_TRUE(eventually([&] { return fs::exists(entry); }));
      EXPECT_EQ(cache_counts(*proxy)["l2cache_misses_total"], 2);
    } else {
      EXPECT_EQ(cache_counts(*proxy), counts({})) << "no L2 tier";
    }
  }
  EXPECT_EQ(names_in(dir_.path()), expected_entries) << "no directory besides the tiers in use";
  EXPECT_FALSE(fs::exists("   ")) << "a blanks-only value creates no directory";
}

TEST_F(L2Tier, CorruptEntryFileIsAnErrorAndTheReadGoesToS3) {
  const fs::path entry = entry_path(l2_root(), kHeadKey);
  fs::create_directories(entry.parent_path());
  write_bytes(entry, "this is not an entry file");
  std::unique_ptr<ProxyProcess> proxy = start("state", {"--l2cache-dir", l2_root().string()});

  expect_slice(read(*proxy, kHeadKey, "bytes=0-"), 0, kHeadLength - 1);
  EXPECT_EQ(s3_.request_count(), 1u);
  // The fill's store replaces the corrupt file with a good one.
  ASSERT_TRUE(eventually([&] { return counter_is(*proxy, "l2cache_stores_ok_total", 1); }));
  EXPECT_EQ(cache_counts(*proxy),
            counts({{"l2cache_errors_total", 1}, {"l2cache_stores_ok_total", 1}}));
  const std::optional<RangeEntry> stored = decode_entry(read_file(entry));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), kHeadLength);
}

TEST_F(L2Tier, UnusableRootWarnsOnceAndReadsGoToS3) {
  // A path under a regular file cannot be created, not even by root.
  write_bytes(dir_.path() / "file", "x");
  const fs::path root = dir_.path() / "file" / "sub";
  std::unique_ptr<ProxyProcess> proxy = start("state", {"--l2cache-dir", root.string()});

  // What a read of an entry below the root runs into: a missing file is a miss, anything else an
  // error.
  ASSERT_LT(::open(entry_path(root, "a@0-262143").c_str(), O_RDONLY | O_CLOEXEC), 0);
  const int read_errno = errno;
  EXPECT_EQ(read_errno, ENOTDIR);
  const char* read_outcome = read_errno == ENOENT ? "l2cache_misses_total" : "l2cache_errors_total";

  const char* keys[] = {"a@0-262143", "b@0-262143"};
  for (std::uint64_t i = 0; i < 2; ++i) {
    expect_slice(read(*proxy, keys[i], "bytes=0-"), 0, kHeadLength - 1);
    ASSERT_TRUE(eventually([&] {
      return counter_is(*proxy, "l2cache_stores_failed_total", i + 1) &&
             proxy->err().find("range write failed") != std::string::npos;
    }));
  }
  EXPECT_EQ(s3_.request_count(), 2u);
  EXPECT_EQ(cache_counts(*proxy), counts({{read_outcome, 2}, {"l2cache_stores_failed_total", 2}}));

  // A second warning, which must not come, would follow the second failed store at once. The
  // stop ends with every store finished or abandoned, so what standard error holds after the exit
  // is all the process will ever write there.
  proxy->signal(SIGTERM);
  EXPECT_EQ(proxy->wait_exit(20s), 0);
  const std::vector<std::string> lines = lines_of(proxy->err());
  ASSERT_EQ(lines.size(), 2u) << proxy->err();
  EXPECT_TRUE(proxy->err().ends_with("\n"));
  EXPECT_TRUE(
      lines[0].starts_with("WARN l2cache: dir " + root.string() + " is missing or unwritable ("))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); decodes will fall back to S3 (no egress savings)"))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("WARN l2cache: range write failed (")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("); dir " + root.string() + " \u2014 degrading to S3"))
      << lines[1];
  EXPECT_EQ(proxy->out().find("WARN"), std::string::npos) << "warnings go to standard error only";
}

// An entry shorter than its head-extent key claims (stored by an earlier release from a short
// answer, or written by hand) is no entry: the extent is fetched whole and replaces it, and reads
// past the short entry's end are served from memory after that, not passed through for ever.
TEST_F(L2Tier, AShortEntryUnderAHeadExtentKeyIsFetchedAgainWhole) {
  const RangeEntry planted{"application/octet-stream",
                           std::make_shared<const std::string>(head_extent_bytes().substr(0, 1000)),
                           0, kObjectSize};
  const fs::path entry = entry_path(l2_root(), kHeadKey);
  fs::create_directories(entry.parent_path());
  write_bytes(entry, encode_entry(planted));
  std::unique_ptr<ProxyProcess> proxy = start("state", {"--l2cache-dir", l2_root().string()});

  // Inside the short entry, and past its end: both from the extent fetched once.
  expect_slice(read(*proxy, kHeadKey, "bytes=0-99"), 0, 99);
  expect_slice(read(*proxy, kHeadKey, "bytes=2000-2999"), 2000, 2999);
  const std::vector<RecordedRequest> requests = s3_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("range"), "bytes=0-262143");
  ASSERT_TRUE(eventually([&] { return counter_is(*proxy, "l2cache_stores_ok_total", 1); }));
  EXPECT_EQ(decode_entry(read_file(entry))->size(), kHeadLength) << "the whole extent replaced it";
}

// An entry file is untrusted input: its content type goes into the 206 head only when it is a
// valid header field value. Otherwise the file is an L2 error like any corrupt one, and the client
// gets S3's bytes and headers, with nothing the file tried to add.
TEST_F(L2Tier, ContentTypeThatIsNotAFieldValueIsAnErrorAndTheReadGoesToS3) {
  struct Case {
    const char* key;
    std::string content_type;
  };
  const Case cases[] = {
      {"crlf@0-262143", "text/plain\r\nx-injected: 1"},
      {"smuggled@0-262143",
       "text/plain\r\ncontent-length: 0\r\n\r\nHTTP/1.1 200 OK\r\nx-injected: 1\r\n"
       "content-length: 2\r\n\r\nhi"},
      {"lf@0-262143", "text/plain\nx-injected: 1"},
      {"nul@0-262143", std::string("text/plain\0x-injected: 1", 24)},
  };
  const std::string head_bytes = head_extent_bytes();
  for (const Case& c : cases) {
    const RangeEntry planted{c.content_type, std::make_shared<const std::string>(head_bytes), 0,
                             kObjectSize};
    const fs::path entry = entry_path(l2_root(), c.key);
    fs::create_directories(entry.parent_path());
    write_bytes(entry, encode_entry(planted));
  }
  std::unique_ptr<ProxyProcess> proxy = start("state", {"--l2cache-dir", l2_root().string()});

  std::uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ++n;
    CurlClient client;  // one keep-alive connection for the read and the request after it
    const HttpReply reply =
        client.get(proxy->url("/"), {"x-upstream-url: " + s3_.url("/b/obj"), "range: bytes=0-",
                                     std::string("x-l2-cache-range: ") + c.key});
    expect_slice(reply, 0, kHeadLength - 1);
    EXPECT_FALSE(reply.has_header("x-injected"));
    EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
    EXPECT_EQ(s3_.request_count(), n) << "the read went to S3";
    ASSERT_TRUE(eventually([&] { return counter_is(*proxy, "l2cache_stores_ok_total", n); }));
    EXPECT_EQ(cache_counts(*proxy),
              counts({{"l2cache_errors_total", n}, {"l2cache_stores_ok_total", n}}));

    // The next request on that connection gets its own answer, not one the file smuggled in.
    const HttpReply next = client.get(proxy->url("/healthz"));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "ok");
    EXPECT_FALSE(next.has_header("x-injected"));
  }
}

// Only regular files are read: a FIFO (held open by a writer, so a read of it would wait forever)
// or a symbolic link at an entry path is refused at once, long before the deadline, and counted as
// an L2 error; the read goes to S3, and the fill's store puts a real entry file in its place.
TEST_F(L2Tier, EntryPathThatIsNotARegularFileIsAnErrorAndTheReadGoesToS3) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string head_bytes = head_extent_bytes();
  const RangeEntry good{"application/octet-stream", std::make_shared<const std::string>(head_bytes),
                        0, kObjectSize};
  write_bytes(elsewhere / "good", encode_entry(good));

  const fs::path fifo_entry = entry_path(l2_root(), "fifo@0-262143");
  const fs::path link_entry = entry_path(l2_root(), "link@0-262143");
  fs::create_directories(fifo_entry.parent_path());
  fs::create_directories(link_entry.parent_path());
  ASSERT_EQ(::mkfifo(fifo_entry.c_str(), 0666), 0);
  Fd fifo(::open(fifo_entry.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fifo.get(), 0);
  fs::create_symlink(elsewhere / "good", link_entry);
  std::unique_ptr<ProxyProcess> proxy =
      start("state", {"--l2cache-dir", l2_root().string(), "--l2cache-timeout-ms", "60000"});

  std::uint64_t n = 0;
  for (const char* key : {"fifo@0-262143", "link@0-262143"}) {
    SCOPED_TRACE(key);
    ++n;
    std::future<HttpReply> reply =
        std::async(std::launch::async, [&] { return read(*proxy, key, "bytes=0-"); });
    const bool answered = reply.wait_for(20s) == std::future_status::ready;
    if (!answered) fifo.close();  // a read that waits on the fifo ends with it
    ASSERT_TRUE(answered) << "answered long before the deadline";
    expect_slice(reply.get(), 0, kHeadLength - 1);
    EXPECT_EQ(s3_.request_count(), n) << "the read went to S3";
    ASSERT_TRUE(eventually([&] { return counter_is(*proxy, "l2cache_stores_ok_total", n); }));
    EXPECT_EQ(cache_counts(*proxy),
              counts({{"l2cache_errors_total", n}, {"l2cache_stores_ok_total", n}}));
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fifo_entry)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link_entry)));
  EXPECT_EQ(read_file(elsewhere / "good"), encode_entry(good)) << "the link's target is untouched";
}

// A read that takes longer than the deadline (a valid entry far larger than anything the deadline
// leaves time to read) is abandoned: the request is answered from S3 and the tier stays in
// service.
TEST_F(L2Tier, ReadPastTheDeadlineIsServedFromS3) {
  const fs::path entry = entry_path(l2_root(), kHeadKey);
  fs::create_directories(entry.parent_path());
  {
    // 128 MiB of payload, sparse: a valid head, then a hole up to the declared end.
    constexpr std::uint64_t kPayload = 128 << 20;
    std::string head = encode_entry(RangeEntry{
        "application/octet-stream", std::make_shared<const std::string>(), 0, kObjectSize});
    for (int i = 0; i < 8; ++i) head[head.size() - 8 + i] = static_cast<char>(kPayload >> (8 * i));
    write_bytes(entry, head);
    fs::resize_file(entry, head.size() + kPayload);
  }
  std::unique_ptr<ProxyProcess> proxy =
      start("state", {"--l2cache-dir", l2_root().string(), "--l2cache-timeout-ms", "1"});

  expect_slice(read(*proxy, kHeadKey, "bytes=0-"), 0, kHeadLength - 1);
  EXPECT_EQ(s3_.request_count(), 1u);
  const json c = cache_counts(*proxy);
  EXPECT_EQ(c["l2cache_errors_total"], 1);
  EXPECT_EQ(c["l2cache_hits_total"], 0);
  EXPECT_EQ(c["l2cache_misses_total"], 0);

  // The fill went into memory as usual: the next read of the key needs neither S3 nor L2.
  expect_slice(read(*proxy, kHeadKey, "bytes=0-"), 0, kHeadLength - 1);
  EXPECT_EQ(s3_.request_count(), 1u);
  EXPECT_EQ(cache_counts(*proxy)["cache_hits_total"], 1);
  proxy->signal(SIGTERM);
  EXPECT_EQ(proxy->wait_exit(20s), 0);
}

TEST_F(L2Tier, LongerHeadExtentPurgesTheLegacyEntryFile) {
  const fs::path root = l2_root();
  std::unique_ptr<ProxyProcess> proxy = start("state", {"--l2cache-dir", root.string()});
  const fs::path legacy = entry_path(root, kHeadKey);
  const fs::path longer = entry_path(root, "obj@0-1048575");

  expect_slice(read(*proxy, kHeadKey), 0, 99);
  ASSERT_TRUE(eventually([&] { return fs::exists(legacy); }));

  expect_slice(read(*proxy, "obj@0-1048575"), 0, 99);
  EXPECT_TRUE(eventually([&] { return !fs::exists(legacy); }));
  EXPECT_TRUE(eventually([&] { return fs::exists(longer); }));

  // Gone from memory as well: the legacy extent is fetched again.
  expect_slice(read(*proxy, kHeadKey), 0, 99);
  std::vector<std::string> ranges;
  for (const RecordedRequest& r : s3_.requests()) ranges.push_back(r.header("range"));
  EXPECT_EQ(ranges,
            (std::vector<std::string>{"bytes=0-262143", "bytes=0-1048575", "bytes=0-262143"}));
}

}  // namespace
}  // namespace qlr::test

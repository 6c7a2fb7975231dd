// Readers that nobody here wrote, reading through the proxy in whole-range mode: ffmpeg decoding
// videos (an MP4 with its index at the end, one with it at the start, a fragmented MP4, a WebM)
// must decode exactly what it decodes from the local file, frame by frame, from the start and
// after a seek, with and without the cache headers, several decodes at once; and the HTTP file
// system of Python's fsspec must read exactly the object's bytes, in order and at random.
//
// The videos are made once per run with ffmpeg's own test sources, so nothing binary is kept in
// the tree. The chunk size is small, so that every read of a video spans many chunks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_s3.hpp"
#include "support/outside_servers.hpp"
#include "support/proxy_process.hpp"

namespace qlr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChunkBytes = "131072";
constexpr std::uint64_t kHeadExtentEnd = 262143;
constexpr std::uint64_t kMaxTail = 200000;
// Any one run of ffmpeg or of the Python reader; past it the program is killed.
constexpr std::chrono::milliseconds kProgramLimit = std::chrono::seconds(120);

struct Video {
  const char* name;
  std::vector<std::string> encode;  // ffmpeg's output options
};

// Eight seconds of picture and tone, 320x240 at 25 frames a second, a key frame a second.
const Video kVideos[] = {
    {"index_at_end.mp4",
     {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-b:a", "64k"}},
    {"faststart.mp4",
     {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-b:a", "64k",
      "-movflags", "+faststart"}},
    {"fragmented.mp4",
     {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-b:a", "64k",
      "-movflags", "frag_keyframe+empty_moov+default_base_moof"}},
    {"clip.webm",
     {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M", "-g", "25", "-c:a",
      "libopus", "-b:a", "64k"}},
};

class RangeReaderTest : public ::testing::Test {
 protected:
  // Makes the videos, stores them (and a plain object for fsspec) in the fake S3, and starts the
  // proxy in whole-range mode.
  static void SetUpTestSuite() {
    s3_ = new FakeS3();
    dir_ = new TempDir();
    for (const Video& v : kVideos) {
      std::vector<std::string> argv = {
          "ffmpeg",   "-nostdin", "-v", "error",
          "-f",       "lavfi",    "-i", "testsrc2=size=320x240:rate=25:duration=8",
          "-f",       "lavfi",    "-i", "sine=frequency=440:duration=8",
          "-pix_fmt", "yuv420p"};
      argv.insert(argv.end(), v.encode.begin(), v.encode.end());
      argv.push_back((dir_->path() / v.name).string());
      const std::optional<int> made = run_to_end(argv, dir_->path() / "encode.log", kProgramLimit);
      ASSERT_EQ(made, 0) << "ffmpeg could not make " << v.name << ": "
                         << read_file(dir_->path() / "encode.log");
      s3_->put_object(std::string("/videos/") + v.name, read_file(dir_->path() / v.name),
                      "video/mp4");
    }
    proxy_ = new ProxyProcess(dir_->path() / "state",
                              {"--whole-ranges", "--upstream-chunk-bytes", kChunkBytes},
                              {"SSL_CERT_FILE=" + s3_->ca_file()});
    ASSERT_TRUE(proxy_->wait_ready()) << proxy_->err();
  }

  static void TearDownTestSuite() {
    delete proxy_;
    delete dir_;
    delete s3_;
  }

  // The frame hashes ffmpeg gives for `input` (a file, or the proxy's URL with `headers`), from
  // `seek` seconds on; the failure text in place of the hashes when the decode fails.
  static std::string frame_hashes(const std::string& input, const std::string& headers,
                                  const std::string& seek, const std::string& tag) {
    const fs::path out = dir_->path() / (tag + ".framemd5");
    const fs::path log = dir_->path() / (tag + ".log");
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    if (!headers.empty()) argv.insert(argv.end(), {"-headers", headers});
    if (!seek.empty()) argv.insert(argv.end(), {"-ss", seek});
    argv.insert(argv.end(), {"-i", input, "-f", "framemd5", out.string()});
    const std::optional<int> status = run_to_end(argv, log, kProgramLimit);
    if (status != 0) {
      return "ffmpeg failed (" + (status ? std::to_string(*status) : "killed or timed out") +
             "): " + read_file(log);
    }
    return read_file(out);
  }

  // ffmpeg's -headers value for the video `name`: its URL, and with `cache` the head extent and
  // the tail window under keys of `tag`'s own.
  static std::string headers_for(const Video& v, bool cache, const std::string& tag) {
    const std::string path = std::string("/videos/") + v.name;
    std::string h = "x-upstream-url: " + s3_->url(path) + "\r\n";
    if (cache) {
      const std::uint64_t size = fs::file_size(dir_->path() / v.name);
      h += "x-l2-cache-range: " + tag + "@0-" + std::to_string(kHeadExtentEnd) + "\r\n";
      h += "x-l2-cache-tail: " + tag + "@" + std::to_string(size) +
           ";max=" + std::to_string(kMaxTail) + "\r\n";
    }
    return h;
  }

  static FakeS3* s3_;
  static TempDir* dir_;
  static ProxyProcess* proxy_;
};

FakeS3* RangeReaderTest::s3_ = nullptr;
TempDir* RangeReaderTest::dir_ = nullptr;
ProxyProcess* RangeReaderTest::proxy_ = nullptr;

TEST_F(RangeReaderTest, FfmpegDecodesEveryFrameAsFromTheLocalFile) {
  int n = 0;
  for (const Video& v : kVideos) {
    for (const bool cache : {false, true}) {
      for (const std::string seek : {"", "3.5"}) {
        SCOPED_TRACE(std::string(v.name) + (cache ? ", cache headers" : "") +
                     (seek.empty() ? "" : ", seek to " + seek));
        const std::string tag = "decode" + std::to_string(n++);
        const std::string local =
            frame_hashes((dir_->path() / v.name).string(), "", seek, tag + "-local");
        const std::string proxied =
            frame_hashes(proxy_->url("/"), headers_for(v, cache, tag), seek, tag + "-proxied");
        ASSERT_NE(local.find("0,"), std::string::npos) << local;
        EXPECT_EQ(proxied, local);
      }
    }
  }
}

TEST_F(RangeReaderTest, SeveralDecodesAtOnceEachDecodeExactly) {
  std::vector<std::future<std::pair<std::string, std::string>>> decodes;
  int n = 0;
  for (int round = 0; round < 2; ++round) {
    for (const Video& v : kVideos) {
      const std::string tag = "together" + std::to_string(n++);
      const Video* video = &v;
      decodes.push_back(std::async(std::launch::async, [video, tag, round] {
        const std::string local =
            frame_hashes((dir_->path() / video->name).string(), "", "", tag + "-local");
        const std::string proxied = frame_hashes(
            proxy_->url("/"), headers_for(*video, round == 1, "shared" + std::string(video->name)),
            "", tag + "-proxied");
        return std::make_pair(local, proxied);
      }));
    }
  }
  for (auto& d : decodes) {
    ASSERT_EQ(d.wait_for(300s), std::future_status::ready);
    const auto [local, proxied] = d.get();
    EXPECT_EQ(proxied, local);
  }
}

TEST_F(RangeReaderTest, FsspecReadsExactlyTheObjectsBytes) {
  // A plain object of a few chunks, its bytes also in a local file for the reader to compare with.
  std::string bytes;
  for (std::size_t i = 0; i < 1000000; ++i) bytes.push_back(pattern_byte(i));
  const fs::path local = dir_->path() / "plain.bin";
  std::ofstream(local, std::ios::binary) << bytes;
  s3_->put_object("/data/plain.bin", bytes);

  const fs::path script = QLR_HTTP_FILESYSTEM_SCRIPT;
  const fs::path log = dir_->path() / "fsspec.log";
  const std::optional<int> status =
      run_to_end({"/usr/bin/python3", script.string(), proxy_->url("/"),
                  s3_->url("/data/plain.bin"), local.string()},
                 log, kProgramLimit);
  EXPECT_EQ(status, 0) << read_file(log);
}

}  // namespace
}  // namespace qlr::test

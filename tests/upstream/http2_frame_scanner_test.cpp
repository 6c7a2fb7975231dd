// The frame boundaries of an HTTP/2 byte stream, however it is cut into pieces.
#include "upstream/http2_frame_scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlr::test {
namespace {

using upstream::Http2FrameHead;
using upstream::Http2FrameScanner;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::size_t length) {
  std::string f;
  f += static_cast<char>((length >> 16) & 0xff);
  f += static_cast<char>((length >> 8) & 0xff);
  f += static_cast<char>(length & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>((stream >> 24) & 0xff);
  f += static_cast<char>((stream >> 16) & 0xff);
  f += static_cast<char>((stream >> 8) & 0xff);
  f += static_cast<char>(stream & 0xff);
  f.append(length, 'p');
  return f;
}

TEST(Http2FrameScanner, FindsEveryFrameHeadWhateverThePieces) {
  // SETTINGS, a HEADERS, a large DATA, an empty DATA with END_STREAM, and a stream id with the
  // reserved bit set (which does not count).
  const std::string stream = frame(0x4, 0, 0, 6) + frame(0x1, 0x4, 1, 20) +
                             frame(0x0, 0, 1, 70000) + frame(0x0, 0x1, 3, 0) +
                             frame(0x0, 0, 0x80000005, 1);
  const std::vector<Http2FrameHead> expected{
      {6, 0x4, 0, 0}, {20, 0x1, 0x4, 1}, {70000, 0x0, 0, 1}, {0, 0x0, 0x1, 3}, {1, 0x0, 0, 5}};
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{4}, std::size_t{9}, std::size_t{1000}, stream.size()}) {
    Http2FrameScanner scanner;
    std::vector<Http2FrameHead> seen;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      scanner.feed(std::string_view(stream).substr(at, piece),
                   [&](const Http2FrameHead& h) { seen.push_back(h); });
    }
    ASSERT_EQ(seen.size(), expected.size()) << "pieces of " << piece;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].length, expected[i].length) << i;
      EXPECT_EQ(seen[i].type, expected[i].type) << i;
      EXPECT_EQ(seen[i].flags, expected[i].flags) << i;
      EXPECT_EQ(seen[i].stream, expected[i].stream) << i;
    }
  }
}

}  // namespace
}  // namespace qlr::test

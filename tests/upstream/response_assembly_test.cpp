// The response assembly fed as the HTTPS client feeds it: header lines of every head, body pieces
// and the end of the transfer, with no sockets involved.
#include "upstream/response_assembly.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qlr::upstream {
namespace {

// One event of a transfer: "H" a header line, "B" body bytes, "E" the end (with `text` as the
// client's error when not empty).
struct Event {
  char kind;
  std::string text;
};

struct Outcome {
  bool head_complete = false;
  unsigned status = 0;
  std::string headers;  // "name=value;" for each field of the final head
  std::optional<std::string> error;
  std::optional<std::string> collected;
  bool aborted = false;  // some callback told the client to stop
};

Outcome run(std::optional<std::size_t> collect_limit, const std::vector<Event>& events) {
  ResponseAssembly a(collect_limit, std::make_shared<BlockPool>());
  Outcome out;
  for (const Event& e : events) {
    if (out.aborted) break;  // the client stops feeding an aborted transfer
    if (e.kind == 'H') {
      out.aborted = a.header_line(e.text) == ResponseAssembly::HeadStep::Fail;
    } else if (e.kind == 'B') {
      out.aborted = a.body(e.text).take == ResponseAssembly::Take::Abort;
    } else {
      a.finish(e.text.empty() ? std::nullopt : std::optional<std::string>(e.text));
    }
  }
  if (out.aborted) a.finish("write error from the client");
  out.head_complete = a.head_complete();
  out.status = a.status();
  for (const http::Header& h : a.headers()) out.headers += h.name + "=" + h.value + ";";
  out.error = a.error();
  out.collected = a.take_collected();
  return out;
}

std::vector<Event> many_fields(std::size_t bytes) {
  std::vector<Event> events{{'H', "HTTP/1.1 206 Partial Content\r\n"}};
  for (std::size_t n = 0; n < bytes; n += 64)
    events.push_back({'H', "x-pad: " + std::string(55, 'p') + "\r\n"});
  events.push_back({'H', "\r\n"});
  return events;
}

// A reader may decrypt a collected body straight into place: the body comes out the same, the
// room never exceeds the announced length, and whatever the assembly would refuse or cannot size
// goes through body() instead.
TEST(ResponseAssembly, ACollectedBodyOfAnnouncedLengthIsWrittenInPlace) {
  ResponseAssembly a(100, std::make_shared<BlockPool>());
  EXPECT_EQ(a.body_room(4), nullptr) << "no head yet";
  for (const char* line : {"HTTP/1.1 206 Partial Content\r\n", "Content-Length: 10\r\n", "\r\n"}) {
    a.header_line(line);
  }
  auto write = [&](std::string_view bytes, std::size_t room) {
    char* at = a.body_room(room);
    ASSERT_NE(at, nullptr);
    std::memcpy(at, bytes.data(), bytes.size());
    a.body_written(bytes.size());
  };
  write("abcd", 4);
  EXPECT_EQ(a.body_room(7), nullptr) << "past the announced length";
  write("efgh", 6);  // a read that filled part of its room
  write("ij", 2);
  EXPECT_EQ(a.body_room(1), nullptr);
  a.finish(std::nullopt);
  EXPECT_EQ(a.take_collected(), "abcdefghij");

  const struct {
    const char* name;
    std::optional<std::size_t> limit;
    std::vector<std::string> head;
  } refused[] = {
      {"another status", 100, {"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "\r\n"}},
      {"no announced length", 100, {"HTTP/1.1 206 Partial Content\r\n", "\r\n"}},
      {"longer than the limit",
       5,
       {"HTTP/1.1 206 Partial Content\r\n", "Content-Length: 10\r\n", "\r\n"}},
      {"a streamed body",
       std::nullopt,
       {"HTTP/1.1 206 Partial Content\r\n", "Content-Length: 10\r\n", "\r\n"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ResponseAssembly r(c.limit, std::make_shared<BlockPool>());
    for (const std::string& line : c.head) r.header_line(line);
    EXPECT_EQ(r.body_room(4), nullptr);
  }
}

TEST(ResponseAssembly, HeadsBodiesAndFailuresAsTheClientDeliversThem) {
  const std::size_t kNoLimit = 1 << 20;
  struct Case {
    const char* name;
    std::size_t collect_limit;
    std::vector<Event> events;
    bool head_complete;
    unsigned status;
    std::string headers;
    std::optional<std::string> error;
    std::optional<std::string> collected;
  } cases[] = {
      {"plain 206 over HTTP/1.1",
       kNoLimit,
       {{'H', "HTTP/1.1 206 Partial Content\r\n"},
        {'H', "Content-Range: bytes 0-3/10\r\n"},
        {'H', "\r\n"},
        {'B', "abcd"},
        {'E', ""}},
       true,
       206,
       "Content-Range=bytes 0-3/10;",
       std::nullopt,
       "abcd"},
      {"HTTP/2 status line without a reason",
       kNoLimit,
       {{'H', "HTTP/2 206 \r\n"},
        {'H', "content-type: text/plain\r\n"},
        {'H', "\r\n"},
        {'B', "x"},
        {'E', ""}},
       true,
       206,
       "content-type=text/plain;",
       std::nullopt,
       "x"},
      {"interim 100 and 103 heads are skipped, their fields dropped",
       kNoLimit,
       {{'H', "HTTP/1.1 100 Continue\r\n"},
        {'H', "\r\n"},
        {'H', "HTTP/1.1 103 Early Hints\r\n"},
        {'H', "link: </a>\r\n"},
        {'H', "\r\n"},
        {'H', "HTTP/1.1 206 Partial Content\r\n"},
        {'H', "etag: \"e\"\r\n"},
        {'H', "\r\n"},
        {'B', "ab"},
        {'E', ""}},
       true,
       206,
       "etag=\"e\";",
       std::nullopt,
       "ab"},
      {"trailers after the body are not kept",
       kNoLimit,
       {{'H', "HTTP/1.1 206 Partial Content\r\n"},
        {'H', "\r\n"},
        {'B', "ab"},
        {'H', "x-checksum: 1\r\n"},
        {'H', "\r\n"},
        {'E', ""}},
       true,
       206,
       "",
       std::nullopt,
       "ab"},
      {"field values lose surrounding blanks; an obs-fold joins with one space",
       kNoLimit,
       {{'H', "HTTP/1.1 206 Partial Content\r\n"},
        {'H', "x-a:  one \r\n"},
        {'H', "\t two\r\n"},
        {'H', "x-b:\r\n"},
        {'H', "\r\n"},
        {'E', ""}},
       true,
       206,
       "x-a=one two;x-b=;",
       std::nullopt,
       ""},
      {"status 0 is refused, never passed on",
       kNoLimit,
       {{'H', "HTTP/1.1 0 Nothing\r\n"}, {'H', "\r\n"}},
       false,
       0,
       "",
       "malformed response status line",
       std::nullopt},
      {"status outside 100..599 is refused",
       kNoLimit,
       {{'H', "HTTP/1.1 600 Odd\r\n"}},
       false,
       0,
       "",
       "malformed response status line",
       std::nullopt},
      {"four-digit status is refused",
       kNoLimit,
       {{'H', "HTTP/1.1 2060 Odd\r\n"}},
       false,
       0,
       "",
       "malformed response status line",
       std::nullopt},
      {"a field line before any status line is refused",
       kNoLimit,
       {{'H', "content-type: text/plain\r\n"}},
       false,
       0,
       "",
       "malformed response status line",
       std::nullopt},
      {"a field line without a colon is refused",
       kNoLimit,
       {{'H', "HTTP/1.1 206 Partial Content\r\n"}, {'H', "no colon here\r\n"}},
       false,
       0,
       "",
       "malformed response header",
       std::nullopt},
      {"heads beyond the byte bound fail the transfer", kNoLimit, many_fields(kMaxHeadBytes + 1024),
       false, 0, "", "response head too large", std::nullopt},
      {"a body longer than the collect limit fails",
       3,
       {{'H', "HTTP/1.1 206 Partial Content\r\n"}, {'H', "\r\n"}, {'B', "ab"}, {'B', "cd"}},
       true,
       206,
       "",
       "response body longer than the range asked for",
       std::nullopt},
      {"an announced length beyond the limit fails at the first byte",
       3,
       {{'H', "HTTP/1.1 206 Partial Content\r\n"},
        {'H', "content-length: 99999999999\r\n"},
        {'H', "\r\n"},
        {'B', "a"}},
       true,
       206,
       "content-length=99999999999;",
       "response body longer than the range asked for",
       std::nullopt},
      {"a collected transfer drops any answer but 206 unread",
       kNoLimit,
       {{'H', "HTTP/1.1 200 OK\r\n"}, {'H', "\r\n"}, {'B', "whole object"}},
       true,
       200,
       "",
       "write error from the client",
       std::nullopt},
      {"a 206 without a body collects an empty one",
       kNoLimit,
       {{'H', "HTTP/1.1 206 Partial Content\r\n"}, {'H', "\r\n"}, {'E', ""}},
       true,
       206,
       "",
       std::nullopt,
       ""},
      {"an end without any head is an empty response",
       kNoLimit,
       {{'E', ""}},
       false,
       0,
       "",
       "empty response",
       std::nullopt},
      {"the client's error is kept when the assembly had none",
       kNoLimit,
       {{'H', "HTTP/1.1 206 Partial Content\r\n"},
        {'H', "\r\n"},
        {'B', "ab"},
        {'E', "Connection reset by peer"}},
       true,
       206,
       "",
       "Connection reset by peer",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.collect_limit, c.events);
    EXPECT_EQ(o.head_complete, c.head_complete);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.headers, c.headers);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.collected, c.collected);
  }
}

TEST(ResponseAssembly, BodyBeforeTheHeadIsRefused) {
  ResponseAssembly a(std::nullopt, std::make_shared<BlockPool>());
  EXPECT_EQ(a.body("stray").take, ResponseAssembly::Take::Abort);
  EXPECT_EQ(a.error(), "response body before its head");
}

std::string drain(ResponseAssembly& a, bool& resumed) {
  std::string got;
  resumed = false;
  bool resume = false;
  while (std::optional<http::ByteSlice> s = a.take_block(resume)) {
    got.append(s->view());
    resumed = resumed || resume;
  }
  return got;
}

TEST(ResponseAssembly, StreamedBlocksPauseAtTheHighMarkAndResumeBelowTheLowMark) {
  ResponseAssembly a(std::nullopt, std::make_shared<BlockPool>());
  ASSERT_EQ(a.header_line("HTTP/1.1 200 OK\r\n"), ResponseAssembly::HeadStep::More);
  ASSERT_EQ(a.header_line("\r\n"), ResponseAssembly::HeadStep::Complete);

  // 16 KiB pieces, as TLS records arrive: the first starts a block, the ninth seals it.
  const std::string piece(16 * 1024, 'x');
  ResponseAssembly::BodyStep first = a.body(piece);
  EXPECT_TRUE(first.block_started);
  EXPECT_FALSE(first.block_sealed);
  bool resume = false;
  EXPECT_FALSE(a.take_block(resume)) << "a block still filling is not handed over";
  for (int i = 1; i < 8; ++i) ASSERT_EQ(a.body(piece).take, ResponseAssembly::Take::All);
  ResponseAssembly::BodyStep ninth = a.body(piece);
  EXPECT_TRUE(ninth.block_sealed);

  // Feed until the high mark; the next piece is refused (curl keeps it) and the transfer pauses.
  std::size_t fed = 9 * piece.size();
  while (fed < kStreamHighWater) {
    ASSERT_EQ(a.body(piece).take, ResponseAssembly::Take::All);
    fed += piece.size();
  }
  EXPECT_EQ(a.body(piece).take, ResponseAssembly::Take::Pause);

  // Taking complete blocks brings the queue below the low mark: the reader must resume it.
  bool resumed = false;
  std::string got = drain(a, resumed);
  EXPECT_TRUE(resumed);
  // Every block but the back one, which waits for the next piece or its timer even when full.
  EXPECT_EQ(got.size(), (fed - 1) / kStreamBlock * kStreamBlock);

  // The same piece offered again is taken now; the back block goes out when sealed by the timer.
  EXPECT_EQ(a.body(piece).take, ResponseAssembly::Take::All);
  fed += piece.size();
  EXPECT_TRUE(a.seal_back());
  EXPECT_FALSE(a.seal_back()) << "sealing twice wakes nobody twice";
  got += drain(a, resumed);
  a.finish(std::nullopt);
  got += drain(a, resumed);
  EXPECT_EQ(got.size(), fed);
  EXPECT_EQ(got, std::string(fed, 'x'));
  EXPECT_FALSE(a.error());
}

TEST(ResponseAssembly, StreamedTailIsHandedOverAtTheEnd) {
  ResponseAssembly a(std::nullopt, std::make_shared<BlockPool>());
  a.header_line("HTTP/2 404 \r\n");
  a.header_line("\r\n");
  a.body("not found");
  bool resume = false;
  EXPECT_FALSE(a.take_block(resume));
  a.finish(std::nullopt);
  std::optional<http::ByteSlice> s = a.take_block(resume);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->view(), "not found");
  EXPECT_EQ(a.status(), 404u);
  EXPECT_FALSE(a.take_collected()) << "a streamed transfer collects nothing";
}

}  // namespace
}  // namespace qlr::upstream

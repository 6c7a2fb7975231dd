// The HTTP/1.1 response reader fed the bytes a connection could receive, whole and one byte at a
// time: the events it reports, the body bytes, what it leaves unread, and how it fails.
#include "upstream/http1_response_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upstream/response_assembly.hpp"

namespace qlr::upstream {
namespace {

using Event = Http1ResponseReader::Event;

struct Read {
  std::vector<std::string> heads;  // "status name=value;..." for each head
  std::string body;
  bool ended = false;
  bool keep_alive = false;
  std::optional<UpstreamError> error;
  std::string left;  // input the reader did not use
};

// Feeds `wire` in pieces of `step` bytes (as a socket could deliver it), taking at most `room`
// body bytes per event; `closed`: the connection ends after the last byte.
Read feed(std::string_view wire, std::size_t step, std::size_t room, bool closed) {
  Http1ResponseReader reader(kMaxHeadBytes);
  Read out;
  std::string buffered;
  std::size_t given = 0;
  for (;;) {
    const Http1ResponseReader::Step s = reader.read(buffered, room);
    if (s.event == Event::Body) {
      EXPECT_LE(s.body.size(), room);
      out.body.append(s.body);
    }
    buffered.erase(0, s.used);
    if (s.event == Event::Head) {
      std::string h = std::to_string(reader.status());
      for (const http::Header& f : reader.fields()) h += " " + f.name + "=" + f.value + ";";
      out.heads.push_back(h);
    }
    if (s.event == Event::End) {
      out.ended = true;
      break;
    }
    if (s.event == Event::Error) {
      out.error = reader.error();
      break;
    }
    if (s.event != Event::NeedMore) continue;
    if (given < wire.size()) {
      const std::size_t n = std::min(step, wire.size() - given);
      buffered.append(wire.substr(given, n));
      given += n;
      continue;
    }
    if (!closed) break;
    const Http1ResponseReader::Step end = reader.end_of_input();
    if (end.event == Event::End) out.ended = true;
    if (end.event == Event::Error) out.error = reader.error();
    break;
  }
  out.keep_alive = reader.keep_alive();
  out.left = buffered + std::string(wire.substr(given));
  return out;
}

TEST(Http1ResponseReader, ResponsesAsTheyArriveInAnyPieces) {
  struct Case {
    const char* name;
    std::string wire;
    bool closed;
    std::vector<std::string> heads;
    std::string body;
    bool ended;
    bool keep_alive;
    std::string left;
  } cases[] = {
      {"a body of announced length, and the next bytes left unread",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/10\r\nContent-Length: 5\r\n\r\n"
       "helloHTTP/1.1",
       false,
       {"206 Content-Range=bytes 0-4/10; Content-Length=5;"},
       "hello",
       true,
       true,
       "HTTP/1.1"},
      {"a chunked body with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4;x=y\r\nwiki\r\n6\r\npedia \r\n0\r\nx-sum: 1\r\n\r\n",
       false,
       {"200 Transfer-Encoding=chunked;"},
       "wikipedia ",
       true,
       true,
       ""},
      {"a body that runs to the close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it",
       true,
       {"200 Connection=close;"},
       "all of it",
       true,
       false,
       ""},
      {"interim heads before the response's own",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 2\r\n\r\nab",
       false,
       {"100", "103 Link=</a>;", "206 Content-Length=2;"},
       "ab",
       true,
       true,
       ""},
      {"a 204 has no body",
       "HTTP/1.1 204 No Content\r\n\r\nnext",
       false,
       {"204"},
       "",
       true,
       true,
       "next"},
      {"an obs-fold joins the field's lines",
       "HTTP/1.1 206 Partial Content\r\nx-a: one\r\n two\r\nContent-Length: 0\r\n\r\n",
       false,
       {"206 x-a=one two; Content-Length=0;"},
       "",
       true,
       true,
       ""},
      {"HTTP/1.0 closes after its answer",
       "HTTP/1.0 206 Partial Content\r\nContent-Length: 3\r\n\r\nabc",
       false,
       {"206 Content-Length=3;"},
       "abc",
       true,
       false,
       ""},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {c.wire.size(), std::size_t{1}, std::size_t{7}}) {
      for (std::size_t room : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
        SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step) + ", room " +
                     std::to_string(room));
        const Read r = feed(c.wire, step, room, c.closed);
        ASSERT_FALSE(r.error) << r.error->detail;
        EXPECT_EQ(r.heads, c.heads);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.ended, c.ended);
        EXPECT_EQ(r.keep_alive, c.keep_alive);
        EXPECT_EQ(r.left, c.left);
      }
    }
  }
}

TEST(Http1ResponseReader, BrokenResponsesFailWithTheirReason) {
  struct Case {
    const char* name;
    std::string wire;
    bool closed;
    ErrorKind kind;
    std::string detail;  // how it begins
    std::optional<Violation> violation;
  } cases[] = {
      {"not a status line", "HTTP/1.1 2x6 Odd\r\n\r\n", false, ErrorKind::Protocol,
       "malformed response head", Violation::Protocol},
      {"not HTTP at all", "SSH-2.0-server\r\n\r\n", false, ErrorKind::Protocol,
       "malformed response head", Violation::Protocol},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       ErrorKind::Protocol, "malformed response body", Violation::Protocol},
      {"a chunked body cut by the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, ErrorKind::Protocol,
       "the upstream body ended early", Violation::BodyLength},
      {"a body of announced length cut by the close",
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nab", true, ErrorKind::Closed,
       "the upstream closed the connection", std::nullopt},
      {"a head beyond the bound",
       "HTTP/1.1 206 Partial Content\r\nx-pad: " + std::string(kMaxHeadBytes, 'p') + "\r\n\r\n",
       false, ErrorKind::Protocol, "response head too large", std::nullopt},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {c.wire.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      const Read r = feed(c.wire, step, 1 << 20, c.closed);
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->kind, c.kind);
      EXPECT_TRUE(r.error->detail.starts_with(c.detail)) << r.error->detail;
      EXPECT_EQ(r.error->violation, c.violation);
    }
  }
}

// The rest of a body of announced length may be read past the reader, straight from the socket.
TEST(Http1ResponseReader, ABodyOfAnnouncedLengthMayBeReadPastTheReader) {
  Http1ResponseReader reader(kMaxHeadBytes);
  const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\nabc";
  Http1ResponseReader::Step s = reader.read(head, 100);
  ASSERT_EQ(s.event, Event::Head);
  EXPECT_EQ(reader.length_left(), 10u);
  s = reader.read(std::string_view(head).substr(s.used), 100);
  ASSERT_EQ(s.event, Event::Body);
  EXPECT_EQ(s.body, "abc");
  EXPECT_EQ(reader.length_left(), 7u);
  reader.read_past(7);
  EXPECT_EQ(reader.read("", 100).event, Event::End);
  EXPECT_TRUE(reader.ended());
  EXPECT_TRUE(reader.keep_alive());
}

}  // namespace
}  // namespace qlr::upstream

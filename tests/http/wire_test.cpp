// The front end's bytes on the wire, in process: how HTTP/1.1 requests are framed (ambiguous
// framing is refused with 400 and the connection closed), how large an h2c header list may be
// (431, as over HTTP/1.1), and that neither writer lets out a field or status the wire forbids,
// whatever a handler put in its response.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "http/front_end_harness.hpp"
#include "http/wire_clients.hpp"

namespace qlr::http {
namespace {

namespace asio = boost::asio;
using namespace std::string_literals;
using test_front::FrontEnd;
using wire::Fields;

// One chunk, then the end.
class OneChunk : public BodyStream {
 public:
  explicit OneChunk(std::string text) : text_(std::move(text)) {}
  asio::awaitable<BodyChunk> next() override {
    // A default BodyChunk marks the end of the body. The flag is set before the text is returned,
    // so a further call cannot send it again.
    if (done_) co_return BodyChunk{};
    done_ = true;
    co_return BodyChunk{{}, ByteSlice::copy_of(text_)};
  }

 private:
  std::string text_;
  bool done_ = false;
};

// A response carrying fields no writer may send, among good ones.
Response with_bad_fields(Body body) {
  Response r;
  // Good fields stand first and last, so a writer that stopped at the first bad one would lose
  // x-good-2. Written out as they are, the values with line breaks would put x-injected lines on
  // the wire, the text the tests search for. The s suffix keeps the bytes after the NUL, where a
  // plain literal would end. A tab inside a value is allowed, unlike the other control characters
  // here.
  r.headers = {{"x-good", "1"},
               {"x-crlf", "a\r\nx-injected: 1"},
               {"x-lf", "a\nx-injected: 2"},
               {"x-nul", "a\0b"s},
               {"x-del", "a\x7f"},
               {"bad name", "v"},
               {"x-injected: 3\r\nx", "v"},
               {":path", "/pseudo"},
               {"", "empty name"},
               {"x-good-2", "a\tb"}};
  r.body = std::move(body);
  return r;
}

// Gives each kind of answer a text of its own. "smuggled" is the body that answers kLast, so
// finding it in a reply shows that the request behind the first one was served.
std::shared_ptr<Router> wire_router() {
  auto router = std::make_shared<Router>();
  auto ok = [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); };
  router->route("GET", "/ok", ok);
  router->route("POST", "/ok", ok);
  router->route("GET", "/smuggled", [](Request) -> asio::awaitable<Response> {
    co_return Response::text(200, "smuggled");
  });
  // The same fields go out with a whole body here and with a streamed one in the next route, so
  // both kinds of Body are covered.
  router->route("GET", "/bad-fields", [](Request) -> asio::awaitable<Response> {
    co_return with_bad_fields(ByteSlice::copy_of("body"));
  });
  router->route("GET", "/bad-fields-streamed", [](Request) -> asio::awaitable<Response> {
    co_return with_bad_fields(std::make_unique<OneChunk>("body"));
  });
  // Answers with whatever number the path holds, which lets a test choose the status by URL. The
  // code must be numeric, or std::stoul throws. The body text and x-peer are the traces the tests
  // look for once the status has been replaced.
  router->route("GET", "/status/:code", [](Request req) -> asio::awaitable<Response> {
    Response r = Response::text(static_cast<unsigned>(std::stoul(req.params[0])), "peer body",
                                "application/x-peer");
    r.headers.push_back({"x-peer", "1"});
    co_return r;
  });
  return router;
}

// --- HTTP/1.1 request framing ---

// Asks for the last request's answer to close the connection, so a reply ends by itself.
const std::string kLast = "GET /smuggled HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

struct FramingCase {
  // Also becomes the test's name, so it must be unique and hold only letters, digits and '-'.
  const char* name;
  std::string request;  // sent with kLast right behind it
  int status;           // the one answer expected
};

// Each refused request is followed by a second one (kLast), which must never be answered.
const FramingCase kRefused[] = {
    {"te-xchunked-then-cl",
     "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\nContent-Length: 0\r\n\r\n",
     400},
    {"cl-then-te-xchunked",
     "POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nTransfer-Encoding: xchunked\r\n\r\n",
     400},
    {"te-chunked-identity-then-cl",
     "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n"
     "Content-Length: 0\r\n\r\n",
     400},
    {"te-folded-then-cl",
     "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n identity\r\n"
     "Content-Length: 0\r\n\r\n",
     400},
    {"te-folded-list-then-cl",
     "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked,\r\n identity\r\n"
     "Content-Length: 0\r\n\r\n",
     400},
    {"te-folded-after-empty-line-then-cl",
     "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n xchunked\r\n"
     "Content-Length: 0\r\n\r\n",
     400},
    {"te-chunked-then-cl",
     "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
     "0\r\n\r\n",
     400},
    {"te-identity-alone", "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n",
     400},
    {"te-chunked-identity-alone",
     "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
    {"te-gzip-chunked",
     "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
    {"te-identity-line-then-chunked-line",
     "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n"
     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     400},
    {"te-chunked-twice",
     "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     400},
    {"te-empty", "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \r\n\r\n", 400},
    {"te-in-http10",
     "POST /ok HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\n\r\n",
     400},
    {"cl-conflicting-lines",
     "POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n", 400},
    {"cl-conflicting-list", "POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: 0, 5\r\n\r\n", 400},
    {"cl-signed", "POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: +0\r\n\r\n", 400},
    {"head-over-64k",
     "GET /ok HTTP/1.1\r\nHost: a\r\nx-pad: " + std::string(70 * 1024, 'p') + "\r\n\r\n", 431},
};

// GoogleTest finds this by argument-dependent lookup and prints the short name in its messages;
// without it, it would dump the bytes of the struct.
void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedFraming : public ::testing::TestWithParam<FramingCase> {};
INSTANTIATE_TEST_SUITE_P(Http1, RefusedFraming, ::testing::ValuesIn(kRefused),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name: te-in-http10 becomes te_in_http10.
                           for (char& c : n) c = c == '-' ? '_' : c;
                           return n;
                         });

TEST_P(RefusedFraming, IsAnsweredOnceAndTheConnectionClosed) {
  FrontEnd fe(wire_router());
  wire::RawReply reply = wire::raw_exchange(fe.port(), GetParam().request + kLast);
  // The whole list is compared, so a second answer fails the test even if the first has the right
  // status.
  EXPECT_EQ(wire::statuses(reply.bytes), std::vector<int>{GetParam().status}) << reply.bytes;
  EXPECT_EQ(reply.bytes.find("smuggled"), std::string::npos) << reply.bytes;
  // kLast asks for a close too, but as it goes unanswered the close has to come from the refusal.
  EXPECT_TRUE(reply.closed);
}

// Framing that is exactly one thing is served, and the request after it too.
TEST(Http1Framing, UnambiguousBodiesKeepTheConnection) {
  // In each case the body must end exactly where kLast begins. In "chunked", the 5 bytes of hello
  // and then the zero-size chunk finish the body, so the next byte is the G of kLast's GET.
  const std::pair<const char*, std::string> accepted[] = {
      {"chunked",
       "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"chunked-any-case-with-spaces",
       "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:   ChUnKeD  \r\n\r\n0\r\n\r\n"},
      {"content-length", "POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"},
      {"content-length-repeated-alike",
       "POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello"},
  };
  // One front end serves all the cases, but each raw_exchange() opens its own connection, so one
  // case leaves no bytes behind for the next.
  FrontEnd fe(wire_router());
  for (const auto& [name, request] : accepted) {
    wire::RawReply reply = wire::raw_exchange(fe.port(), request + kLast);
    // The first 200 answers the case and the second answers kLast, which shows that the connection
    // was kept in between. The close checked below is then the one kLast asked for.
    EXPECT_EQ(wire::statuses(reply.bytes), (std::vector<int>{200, 200})) << name << "\n"
                                                                         << reply.bytes;
    EXPECT_NE(reply.bytes.find("smuggled"), std::string::npos) << name;
    EXPECT_TRUE(reply.closed) << name;
  }
}

// --- What the writers send ---

// The fields of `head` (after the status line), as "name: value" lines.
std::vector<std::string> field_lines(std::string_view head) {
  std::vector<std::string> lines;
  // `pos` stays on the line break before the field to be read. With "HTTP/1.1 200 OK\r\nA:
  // 1\r\n\r\n" it starts at 15 and the next break is at 21, so the 4 bytes from 17 give "A: 1".
  // From 21, the next break is at 23, which is pos + 2: an empty line, the end of the head.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", pos + 2);
    if (end == std::string_view::npos || end == pos + 2) break;
    lines.emplace_back(head.substr(pos + 2, end - pos - 2));
    pos = end;
  }
  return lines;
}

TEST(Http1Writer, DropsFieldsTheWireForbidsAndKeepsTheRest) {
  FrontEnd fe(wire_router());
  for (const char* path : {"/bad-fields", "/bad-fields-streamed"}) {
    wire::RawReply reply = wire::raw_exchange(
        fe.port(), "GET "s + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    // A view into reply.bytes, valid for this turn of the loop.
    const std::string_view head = wire::first_head(reply.bytes);
    EXPECT_EQ(wire::statuses(reply.bytes), std::vector<int>{200}) << path;
    const std::vector<std::string> lines = field_lines(head);
    std::vector<std::string> from_handler;
    for (const std::string& l : lines) {
      // Connection and framing fields come from the front end, not the handler. With them set
      // aside, the rest must equal the two good fields exactly and in order, so any other added
      // field would fail the test as well.
      if (!l.starts_with("Connection:") && !l.starts_with("Content-Length:") &&
          !l.starts_with("Transfer-Encoding:")) {
        from_handler.push_back(l);
      }
    }
    EXPECT_EQ(from_handler, (std::vector<std::string>{"x-good: 1", "x-good-2: a\tb"}))
        << path << "\n"
        << head;
    // The search is for a char on purpose: a "\0" literal would count as an empty string and be
    // found at once.
    EXPECT_EQ(head.find('\0'), std::string_view::npos) << path;
    EXPECT_EQ(head.find('\x7f'), std::string_view::npos) << path;
    // Searches the whole reply, not just the head, since an injected line break could push the
    // text past the end of the first head.
    EXPECT_EQ(reply.bytes.find("injected"), std::string::npos) << path;
    EXPECT_NE(reply.bytes.find("body"), std::string::npos) << path;
  }
}

TEST(Http1Writer, StatusOutsideTheFinalRangeIsSentAs502WithoutThePeersFields) {
  FrontEnd fe(wire_router());
  // 100 is an interim status, after which a client goes on waiting for the final one; 0 and 600
  // lie outside the range on either side, and the last two have more than three digits. statuses()
  // reads three digits, so 1000 sent as it is would show up as 100 and still fail.
  for (const char* code : {"0", "100", "600", "1000", "99999"}) {
    wire::RawReply reply = wire::raw_exchange(
        fe.port(), "GET /status/"s + code + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(wire::statuses(reply.bytes), std::vector<int>{502}) << code << "\n" << reply.bytes;
    EXPECT_EQ(reply.bytes.find("x-peer"), std::string::npos) << code;
    EXPECT_EQ(reply.bytes.find("peer body"), std::string::npos) << code;
  }
}

TEST(H2cWriter, DropsFieldsTheWireForbidsAndKeepsTheRest) {
  FrontEnd fe(wire_router());
  // Both requests are streams of one connection, so a field that upset the connection for one
  // could harm the other as well.
  wire::H2Result r = wire::h2c_exchange(
      fe.port(), {wire::h2_get("/bad-fields"), wire::h2_get("/bad-fields-streamed")});
  EXPECT_FALSE(r.goaway);
  for (const wire::H2Reply& reply : r.replies) {
    EXPECT_EQ(reply.reset, 0u);
    EXPECT_EQ(reply.status, 200);
    Fields from_handler;
    for (const auto& f : reply.headers) {
      // The name is in lower case because HTTP/2 field names are. It is the one addition allowed
      // here; any other extra field breaks the comparison.
      if (f.first != "content-length") from_handler.push_back(f);
    }
    EXPECT_EQ(from_handler, (Fields{{"x-good", "1"}, {"x-good-2", "a\tb"}}));
    EXPECT_EQ(reply.body, "body");
  }
}

TEST(H2cWriter, StatusOutsideTheFinalRangeIsSentAs502WithoutThePeersFields) {
  FrontEnd fe(wire_router());
  const std::vector<std::string> codes = {"0", "100", "600", "1000", "99999"};
  std::vector<Fields> requests;
  for (const std::string& code : codes) requests.push_back(wire::h2_get("/status/" + code));
  // The five statuses share one connection, so each must be replaced without a reset or a GOAWAY
  // that would disturb its neighbours.
  wire::H2Result r = wire::h2c_exchange(fe.port(), requests);
  EXPECT_FALSE(r.goaway);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // Replies come in request order, not in order of arrival, so index i belongs to codes[i].
    const wire::H2Reply& reply = r.replies[i];
    EXPECT_EQ(reply.reset, 0u) << codes[i];
    EXPECT_EQ(reply.status, 502) << codes[i];
    for (const auto& f : reply.headers) EXPECT_NE(f.first, "x-peer") << codes[i];
    EXPECT_EQ(reply.body.find("peer body"), std::string::npos) << codes[i];
  }
}

// --- h2c header list size ---

// A request whose header fields come to more than the HTTP/1.1 head limit (64 KiB) of name and
// value bytes.
Fields oversized(const std::string& path, bool repeated) {
  Fields f = wire::h2_get(path);
  // 200 fields of 5 name bytes and 1000 value bytes decode to 201000 bytes, about three times the
  // limit.
  if (repeated) {
    // One field sent again and again: HPACK sends every repeat as a one-byte index, so the frames
    // stay small while the decoded list grows.
    for (int i = 0; i < 200; ++i) f.emplace_back("x-pad", std::string(1000, 'r'));
  } else {
    // The names differ, so no field can be sent as an index to an earlier one and the encoded
    // block is large too. Each has a name of 7 to 10 bytes and a value of 40, which comes to 73890
    // bytes for the 1500, above the limit of 65536.
    for (int i = 0; i < 1500; ++i) {
      f.emplace_back("x-pad-" + std::to_string(i),
                     std::string(40, static_cast<char>('a' + i % 26)));
    }
  }
  return f;
}

TEST(H2cHeaderList, OverTheLimitIsAnswered431AndTheConnectionStaysUsable) {
  FrontEnd fe(wire_router());
  for (bool repeated : {false, true}) {
    // Refused and ordinary requests alternate. HPACK keeps one table for all header blocks of a
    // connection, so a refused block still has to be decoded in full; if it were not, the requests
    // behind it could be misread.
    wire::H2Result r =
        wire::h2c_exchange(fe.port(), {oversized("/ok", repeated), wire::h2_get("/ok"),
                                       oversized("/ok", repeated), wire::h2_get("/smuggled")});
    EXPECT_FALSE(r.goaway) << repeated;
    EXPECT_FALSE(r.connection_ended) << repeated;
    // Stops the test here on a mismatch, before the fixed indices below are used.
    ASSERT_EQ(r.replies.size(), 4u);
    EXPECT_EQ(r.replies[0].status, 431) << repeated;
    EXPECT_EQ(r.replies[1].status, 200) << repeated;
    EXPECT_EQ(r.replies[1].body, "ok");
    EXPECT_EQ(r.replies[2].status, 431) << repeated;
    EXPECT_EQ(r.replies[3].body, "smuggled");
    EXPECT_EQ(r.max_header_list_size, 64u * 1024) << "advertised in SETTINGS";
  }
}

// Just under the limit is still served.
TEST(H2cHeaderList, UnderTheLimitIsServed) {
  FrontEnd fe(wire_router());
  Fields f = wire::h2_get("/ok");
  // 60 values of 1000 bytes and their names come to 60470 bytes. Even with the pseudo-headers and
  // the 32 bytes that HTTP/2 counts on top for each field, the list is about 62500, still below
  // 65536.
  for (int i = 0; i < 60; ++i) f.emplace_back("x-pad-" + std::to_string(i), std::string(1000, 'u'));
  wire::H2Result r = wire::h2c_exchange(fe.port(), {f});
  EXPECT_EQ(r.replies[0].status, 200);
}

// One field larger than nghttp2 will decode (64 KiB of name and value) breaks the connection's
// header compression state: nghttp2 ends the connection with GOAWAY. The server carries on.
TEST(H2cHeaderList, OneFieldTooLargeToDecodeEndsOnlyThatConnection) {
  FrontEnd fe(wire_router());
  Fields f = wire::h2_get("/ok");
  // A single value of 102400 bytes, so the size of one field is tested here, where oversized()
  // goes over the limit with many small ones.
  f.emplace_back("x-huge", std::string(100 * 1024, 'h'));
  wire::H2Result r = wire::h2c_exchange(fe.port(), {f});
  EXPECT_TRUE(r.goaway);
  // The status stays 0 if the connection ends before an answer, so the check rules out success
  // without asking for a particular status.
  EXPECT_NE(r.replies[0].status, 200);
  // h2c_exchange() connects anew on each call, so this request reaches the same front end over a
  // fresh connection.
  wire::H2Result again = wire::h2c_exchange(fe.port(), {wire::h2_get("/ok")});
  EXPECT_EQ(again.replies[0].status, 200);
}

}  // namespace
}  // namespace qlr::http

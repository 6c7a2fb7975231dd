// The CONNECT request and the reading of the proxy's answer, fed in pieces as a socket delivers
// them.
#include "upstream/connect_tunnel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlr::upstream {
namespace {

TEST(ConnectRequest, NamesTheTargetAndCarriesBasicCredentials) {
  struct Case {
    const char* name;
    ProxyEndpoint proxy;
    const char* host;
    std::uint16_t port;
    const char* request;
  } cases[] = {
      {"no credentials",
       {"p", 1, {}, {}},
       "s3.example",
       443,
       "CONNECT s3.example:443 HTTP/1.1\r\nhost: s3.example:443\r\n\r\n"},
      {"IPv6 target",
       {"p", 1, {}, {}},
       "::1",
       8443,
       "CONNECT [::1]:8443 HTTP/1.1\r\nhost: [::1]:8443\r\n\r\n"},
      {"user and password",
       {"p", 1, "Aladdin", "open sesame"},
       "s3.example",
       443,
       "CONNECT s3.example:443 HTTP/1.1\r\nhost: s3.example:443\r\n"
       "proxy-authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
      {"user without password",
       {"p", 1, "bob", {}},
       "h",
       1,
       "CONNECT h:1 HTTP/1.1\r\nhost: h:1\r\nproxy-authorization: Basic Ym9iOg==\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connect_request(c.proxy, c.host, c.port), c.request);
  }
}

TEST(Base64, EncodesEveryTailLength) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("foob"), "Zm9vYg==");
  EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(ConnectAnswer, OpensOnlyOnA2xxWithinTheBound) {
  using S = ConnectAnswer::State;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    S state;
    unsigned status;
    std::string leftover;
  } cases[] = {
      {"200 at once", {"HTTP/1.1 200 Connection established\r\n\r\n"}, S::Open, 200, ""},
      {"200 byte by byte", {"H", "TTP/1.0 2", "00 OK\r", "\n", "\r", "\n"}, S::Open, 200, ""},
      {"200 with fields",
       {"HTTP/1.1 200 OK\r\nProxy-Agent: x\r\nVia: y\r\n\r\n"},
       S::Open,
       200,
       ""},
      {"bare line feeds", {"HTTP/1.1 200 OK\nVia: y\n\n"}, S::Open, 200, ""},
      {"tunnel bytes after the head",
       {"HTTP/1.1 200 OK\r\n\r\n\x16\x03"},
       S::Open,
       200,
       "\x16\x03"},
      {"interim answer skipped",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
       S::Open,
       200,
       ""},
      {"status without reason", {"HTTP/1.1 204\r\n\r\n"}, S::Open, 204, ""},
      {"403", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!"}, S::Refused, 403, ""},
      {"407", {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, S::Refused, 407, ""},
      {"302", {"HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n"}, S::Refused, 302, ""},
      {"502", {"HTTP/1.1 502 Bad Gateway\r\n\r\n"}, S::Refused, 502, ""},
      {"TLS instead of HTTP", {"\x16\x03\x01"}, S::Malformed, 0, ""},
      {"head not complete yet", {"HTTP/1.1 200 OK\r\nVia: y\r\n"}, S::Reading, 0, ""},
      {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n"}, S::Malformed, 0, ""},
      {"not HTTP, no line end", {std::string("\x16\x03\x01\x02\x00", 5)}, S::Malformed, 0, ""},
      {"HTTP/2 is not an answer to CONNECT", {"HTTP/2 200\r\n\r\n"}, S::Malformed, 0, ""},
      {"status out of range", {"HTTP/1.1 999 Nine\r\n\r\n"}, S::Malformed, 0, ""},
      {"four-digit status", {"HTTP/1.1 2000 OK\r\n\r\n"}, S::Malformed, 0, ""},
      {"status not digits", {"HTTP/1.1 2x0 OK\r\n\r\n"}, S::Malformed, 0, ""},
      {"head without end over the bound",
       {"HTTP/1.1 200 OK\r\n", std::string(kMaxConnectAnswerBytes, 'a')},
       S::Malformed,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectAnswer answer;
    for (const std::string& piece : c.pieces) {
      if (answer.state() != S::Reading) break;
      answer.feed(piece);
    }
    EXPECT_EQ(answer.state(), c.state);
    if (c.state == S::Open || c.state == S::Refused) {
      EXPECT_EQ(answer.status(), c.status);
    }
    if (c.state == S::Open) {
      EXPECT_EQ(answer.leftover(), c.leftover);
    }
    if (c.state == S::Refused) {
      EXPECT_NE(answer.error().find(std::to_string(c.status)), std::string::npos) << answer.error();
    }
    if (c.state == S::Malformed) {
      EXPECT_FALSE(answer.error().empty());
    }
  }
}

}  // namespace
}  // namespace qlr::upstream

// Where an upstream GET goes and the HTTP/1.1 head it sends.
#include "upstream/request_head.hpp"

#include <gtest/gtest.h>

namespace qlr::upstream {
namespace {

TEST(UpstreamTarget, TakesHostPortAuthorityAndTargetFromTheParsedUrl) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    unsigned port;
    const char* authority;
    const char* target;
  } cases[] = {
      {"https://s3.example/b/k", true, "s3.example", 443, "s3.example", "/b/k"},
      {"https://s3.example:8443/b/k?x=1", true, "s3.example", 8443, "s3.example:8443", "/b/k?x=1"},
      {"https://s3.example:443/b", true, "s3.example", 443, "s3.example", "/b"},
      {"https://127.0.0.1:9000/b/k#frag", true, "127.0.0.1", 9000, "127.0.0.1:9000", "/b/k"},
      {"https://[::1]:9000/b", true, "::1", 9000, "[::1]:9000", "/b"},
      {"https://[::1]/b", true, "::1", 443, "[::1]", "/b"},
      {"https://user:pw@s3.example/b", true, "s3.example", 443, "s3.example", "/b"},
      {"https://s3.example", true, "s3.example", 443, "s3.example", "/"},
      {"https://s3.example?q", true, "s3.example", 443, "s3.example", "/?q"},
      {"HTTPS://S3.Example/b", true, "s3.example", 443, "s3.example", "/b"},
      {"https://s3.example/a b", true, "s3.example", 443, "s3.example", "/a%20b"},
      {"http://s3.example/b", false, "", 0, "", ""},
      {"https://s3.example:0/b", false, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<url::Url> parsed = url::parse(c.url);
    ASSERT_TRUE(parsed);
    std::optional<UpstreamTarget> t = target_of(*parsed);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) continue;
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(t->target, c.target);
  }
}

TEST(Http1RequestHead, AddsAcceptOnlyWhenMissingAndDropsUnsafeFields) {
  const UpstreamTarget target{"s3.example", 8443, "s3.example:8443", "/b/k?x"};
  struct Case {
    const char* name;
    http::Headers headers;
    const char* head;
  } cases[] = {
      {"no fields", {}, "GET /b/k?x HTTP/1.1\r\nhost: s3.example:8443\r\naccept: */*\r\n\r\n"},
      {"range, order kept, repeats kept",
       {{"range", "bytes=0-9"}, {"x-a", "1"}, {"x-a", "2"}},
       "GET /b/k?x HTTP/1.1\r\nhost: s3.example:8443\r\nrange: bytes=0-9\r\nx-a: 1\r\nx-a: "
       "2\r\naccept: */*\r\n\r\n"},
      {"own accept replaces the default",
       {{"Accept", "text/plain"}},
       "GET /b/k?x HTTP/1.1\r\nhost: s3.example:8443\r\nAccept: text/plain\r\n\r\n"},
      {"empty value",
       {{"x-empty", ""}},
       "GET /b/k?x HTTP/1.1\r\nhost: s3.example:8443\r\nx-empty: \r\naccept: */*\r\n\r\n"},
      {"fields that could split the head are dropped",
       {{"x-bad", "a\r\nx-smuggled: 1"}, {"bad name", "v"}, {"x-nul", std::string("a\0b", 3)}},
       "GET /b/k?x HTTP/1.1\r\nhost: s3.example:8443\r\naccept: */*\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http1_request_head(target, c.headers), c.head);
  }
}

TEST(Http2RequestFields, PseudoFieldsFirstLowerCaseNamesNoConnectionFields) {
  const UpstreamTarget target{"s3.example", 443, "s3.example", "/b/k"};
  auto flat = [](const http::Headers& fields) {
    std::string out;
    for (const http::Header& f : fields) out += f.name + "=" + f.value + ";";
    return out;
  };
  struct Case {
    const char* name;
    http::Headers headers;
    const char* fields;
  } cases[] = {
      {"no fields", {}, ":method=GET;:scheme=https;:authority=s3.example;:path=/b/k;accept=*/*;"},
      {"names lower-cased, order and repeats kept",
       {{"Range", "bytes=0-9"}, {"X-A", "1"}, {"x-a", "2"}},
       ":method=GET;:scheme=https;:authority=s3.example;:path=/b/k;range=bytes=0-9;x-a=1;x-a=2;"
       "accept=*/*;"},
      {"own accept",
       {{"ACCEPT", "text/plain"}},
       ":method=GET;:scheme=https;:authority=s3.example;:path=/b/k;accept=text/plain;"},
      {"host becomes the authority",
       {{"Host", "other.example"}},
       ":method=GET;:scheme=https;:authority=other.example;:path=/b/k;accept=*/*;"},
      {"connection-specific fields dropped",
       {{"connection", "x"},
        {"keep-alive", "1"},
        {"proxy-connection", "k"},
        {"transfer-encoding", "chunked"},
        {"upgrade", "h2c"},
        {"te", "gzip"},
        {"te", "trailers"}},
       ":method=GET;:scheme=https;:authority=s3.example;:path=/b/k;te=trailers;accept=*/*;"},
      {"unsafe fields dropped",
       {{"x-bad", "a\r\nb"}, {"bad name", "v"}},
       ":method=GET;:scheme=https;:authority=s3.example;:path=/b/k;accept=*/*;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flat(http2_request_fields(target, c.headers)), c.fields);
  }
}

}  // namespace
}  // namespace qlr::upstream

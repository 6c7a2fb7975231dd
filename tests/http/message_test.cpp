// The checks every response passes before a session writes it: field names, field values and the
// final status, and `make_sendable`, which applies them to a whole response.
#include "http/message.hpp"

#include <gtest/gtest.h>

namespace qlr::http {
namespace {

using namespace std::string_view_literals;

TEST(FieldChecks, Names) {
  struct {
    std::string_view name;
    bool valid;
  } cases[] = {
      {"content-type", true},
      {"X-Amz-Request-Id", true},
      {"!#$%&'*+-.^_`|~09azAZ", true},
      {"", false},
      {"content type", false},
      {"content-type:", false},
      {":status", false},
      {"x\r\nset-cookie", false},
      {"x\n", false},
      {"x\t", false},
      {"caf\xc3\xa9", false},
      {"x\x7f", false},
      {"a\"b", false},
      {"(comment)", false},
      {"a/b", false},
      {"a\0b"sv, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_field_name(c.name), c.valid) << '"' << c.name << '"';
  }
}

TEST(FieldChecks, Values) {
  struct {
    std::string_view value;
    bool valid;
  } cases[] = {
      {"", true},
      {"text/plain; charset=utf-8", true},
      {"a\tb", true},
      {"\"quoted, with commas\"", true},
      {"caf\xc3\xa9 \xff", true},  // obs-text passes
      {"a\r\nset-cookie: x=1", false},
      {"a\rb", false},
      {"a\nb", false},
      {"a\0b"sv, false},
      {"a\x01", false},
      {"\x1f", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_field_value(c.value), c.valid) << '"' << c.value << '"';
  }
}

TEST(FieldChecks, FinalStatus) {
  struct {
    unsigned status;
    bool valid;
  } cases[] = {{0, false},   {1, false},   {99, false},   {100, false},  {101, false},
               {199, false}, {200, true},  {206, true},   {404, true},   {599, true},
               {600, false}, {999, false}, {1000, false}, {20000, false}};
  for (const auto& c : cases) EXPECT_EQ(valid_final_status(c.status), c.valid) << c.status;
}

// A field that fails is dropped alone; the others keep their order.
TEST(MakeSendable, DropsOnlyTheFieldsThatFail) {
  Response r = Response::text(206, "body", "text/plain");
  r.headers.push_back({"x-evil", "a\r\nset-cookie: s=1"});
  r.headers.push_back({"bad name", "v"});
  r.headers.push_back({"content-range", "bytes 0-3/4"});
  r.headers.push_back({"", "v"});
  r.headers.push_back({"x-tab", "a\tb"});
  make_sendable(r);
  EXPECT_EQ(r.status, 206u);
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0].name, "content-type");
  EXPECT_EQ(r.headers[1].name, "content-range");
  EXPECT_EQ(r.headers[2].name, "x-tab");
  EXPECT_EQ(std::get<ByteSlice>(r.body).view(), "body");
}

// A status no final response may carry turns the whole response into a bare 502: none of the
// peer's fields, none of its body.
TEST(MakeSendable, InvalidStatusBecomes502WithoutThePeersFields) {
  for (unsigned status : {0u, 1u, 100u, 600u, 1234u}) {
    Response r = Response::text(status, "peer body", "application/x-peer");
    r.headers.push_back({"x-peer", "1"});
    make_sendable(r);
    EXPECT_EQ(r.status, 502u) << status;
    EXPECT_EQ(find_header(r.headers, "x-peer"), nullptr);
    const std::string* type = find_header(r.headers, "content-type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, "text/plain; charset=utf-8");
    const auto* body = std::get_if<ByteSlice>(&r.body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->view().find("peer"), std::string_view::npos);
  }
}

}  // namespace
}  // namespace qlr::http

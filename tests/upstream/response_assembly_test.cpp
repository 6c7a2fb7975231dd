// The response assembly fed as the connections feed it: the structured heads (interim ones too),
// body pieces and the end of the exchange, with no sockets involved.
#include "upstream/response_assembly.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qlr::upstream {
namespace {

// One event of an exchange: "S" a head's status (its text: three digits, or anything else for
// a status that did not parse), "F" a field ("name: value"), "." the end of a head, "B" body
// bytes, "E" the end (with `text` as the connection's error when not empty).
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
  bool aborted = false;  // some step told the connection to stop
};

Outcome run(std::optional<std::size_t> collect_limit, const std::vector<Event>& events) {
  ResponseAssembly a(collect_limit);
  Outcome out;
  for (const Event& e : events) {
    if (out.aborted) break;  // the connection stops feeding an aborted exchange
    switch (e.kind) {
      case 'S':
        out.aborted = a.begin_head(parse_status_code(e.text)) == ResponseAssembly::HeadStep::Fail;
        break;
      case 'F': {
        const std::size_t colon = e.text.find(':');
        out.aborted = a.field(e.text.substr(0, colon), e.text.substr(colon + 1)) ==
                      ResponseAssembly::HeadStep::Fail;
        break;
      }
      case '.':
        out.aborted = a.end_head() == ResponseAssembly::HeadStep::Fail;
        break;
      case 'B':
        out.aborted = !a.body(e.text);
        break;
      default:
        a.finish(e.text.empty() ? std::nullopt : std::optional<std::string>(e.text));
    }
  }
  if (out.aborted) a.finish("the exchange was stopped");
  out.head_complete = a.head_complete();
  out.status = a.status();
  for (const http::Header& h : a.headers()) out.headers += h.name + "=" + h.value + ";";
  out.error = a.error();
  out.collected = a.take_collected();
  return out;
}

std::vector<Event> many_fields(std::size_t bytes) {
  std::vector<Event> events{{'S', "206"}};
  for (std::size_t n = 0; n < bytes; n += 64)
    events.push_back({'F', "x-pad: " + std::string(55, 'p')});
  events.push_back({'.', ""});
  return events;
}

void feed_head(ResponseAssembly& a, unsigned status, const http::Headers& fields) {
  a.begin_head(status);
  for (const http::Header& f : fields) a.field(f.name, f.value);
  a.end_head();
}

// A reader may decrypt a collected body straight into place: the body comes out the same, the
// room never exceeds the announced length, and whatever the assembly would refuse or cannot size
// goes through body() instead.
TEST(ResponseAssembly, ACollectedBodyOfAnnouncedLengthIsWrittenInPlace) {
  ResponseAssembly a(100);
  EXPECT_EQ(a.body_room(4), nullptr) << "no head yet";
  feed_head(a, 206, {{"Content-Length", "10"}});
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
    unsigned status;
    http::Headers fields;
  } refused[] = {
      {"another status", 100, 200, {{"Content-Length", "10"}}},
      {"no announced length", 100, 206, {}},
      {"longer than the limit", 5, 206, {{"Content-Length", "10"}}},
      {"a streamed body", std::nullopt, 206, {{"Content-Length", "10"}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ResponseAssembly r(c.limit);
    feed_head(r, c.status, c.fields);
    EXPECT_EQ(r.body_room(4), nullptr);
  }
}

TEST(ResponseAssembly, HeadsBodiesAndFailuresAsTheConnectionsDeliverThem) {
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
      {"plain 206",
       kNoLimit,
       {{'S', "206"}, {'F', "Content-Range: bytes 0-3/10"}, {'.', ""}, {'B', "abcd"}, {'E', ""}},
       true,
       206,
       "Content-Range=bytes 0-3/10;",
       std::nullopt,
       "abcd"},
      {"interim 100 and 103 heads are skipped, their fields dropped",
       kNoLimit,
       {{'S', "100"},
        {'.', ""},
        {'S', "103"},
        {'F', "link: </a>"},
        {'.', ""},
        {'S', "206"},
        {'F', "etag: \"e\""},
        {'.', ""},
        {'B', "ab"},
        {'E', ""}},
       true,
       206,
       "etag=\"e\";",
       std::nullopt,
       "ab"},
      {"trailers after the body are not kept",
       kNoLimit,
       {{'S', "206"}, {'.', ""}, {'B', "ab"}, {'F', "x-checksum: 1"}, {'.', ""}, {'E', ""}},
       true,
       206,
       "",
       std::nullopt,
       "ab"},
      {"field values lose surrounding blanks",
       kNoLimit,
       {{'S', "206"}, {'F', "x-a:  one two "}, {'F', "x-b:"}, {'.', ""}, {'E', ""}},
       true,
       206,
       "x-a=one two;x-b=;",
       std::nullopt,
       ""},
      {"status 0 is refused, never passed on",
       kNoLimit,
       {{'S', "000"}, {'.', ""}},
       false,
       0,
       "",
       "malformed response status line",
       std::nullopt},
      {"status outside 100..599 is refused",
       kNoLimit,
       {{'S', "600"}},
       false,
       0,
       "",
       "malformed response status line",
       std::nullopt},
      {"four-digit status is refused",
       kNoLimit,
       {{'S', "2060"}},
       false,
       0,
       "",
       "malformed response status line",
       std::nullopt},
      {"a status that is no number is refused",
       kNoLimit,
       {{'S', "2x6"}},
       false,
       0,
       "",
       "malformed response status line",
       std::nullopt},
      {"a field before any status is refused",
       kNoLimit,
       {{'F', "content-type: text/plain"}},
       false,
       0,
       "",
       "malformed response status line",
       std::nullopt},
      {"a field without a name is refused",
       kNoLimit,
       {{'S', "206"}, {'F', ": nameless"}},
       false,
       0,
       "",
       "malformed response header",
       std::nullopt},
      {"heads beyond the byte bound fail the exchange", kNoLimit, many_fields(kMaxHeadBytes + 1024),
       false, 0, "", "response head too large", std::nullopt},
      {"interim heads count toward the bound", kNoLimit,
       [] {
         std::vector<Event> events = many_fields(kMaxHeadBytes / 2 + 64);
         events[0].text = "103";
         for (const Event& e : many_fields(kMaxHeadBytes / 2 + 64)) events.push_back(e);
         return events;
       }(),
       false, 0, "", "response head too large", std::nullopt},
      {"a body longer than the collect limit fails",
       3,
       {{'S', "206"}, {'.', ""}, {'B', "ab"}, {'B', "cd"}},
       true,
       206,
       "",
       "response body longer than the range asked for",
       std::nullopt},
      {"an announced length beyond the limit fails at the first byte",
       3,
       {{'S', "206"}, {'F', "content-length: 99999999999"}, {'.', ""}, {'B', "a"}},
       true,
       206,
       "content-length=99999999999;",
       "response body longer than the range asked for",
       std::nullopt},
      {"a collected exchange drops any answer but 206 unread",
       kNoLimit,
       {{'S', "200"}, {'.', ""}, {'B', "whole object"}},
       true,
       200,
       "",
       "the exchange was stopped",
       std::nullopt},
      {"a 206 without a body collects an empty one",
       kNoLimit,
       {{'S', "206"}, {'.', ""}, {'E', ""}},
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
      {"the connection's error is kept when the assembly had none",
       kNoLimit,
       {{'S', "206"}, {'.', ""}, {'B', "ab"}, {'E', "Connection reset by peer"}},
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
  ResponseAssembly a(100);
  EXPECT_FALSE(a.body("stray"));
  EXPECT_EQ(a.error(), "response body before its head");
}

TEST(ResponseAssembly, StatusCodesAreThreeDigitsWithinRange) {
  EXPECT_EQ(parse_status_code("206"), 206u);
  EXPECT_EQ(parse_status_code("100"), 100u);
  EXPECT_EQ(parse_status_code("599"), 599u);
  for (const char* bad : {"", "20", "2060", "099", "600", "+20", " 206", "2 6"}) {
    EXPECT_FALSE(parse_status_code(bad)) << bad;
  }
}

}  // namespace
}  // namespace qlr::upstream

/*
 * Checks RouteTable::match() against a fixed table of five routes: a method and a path go in, and
 * an outcome, a route index, decoded parameters and an allow list come back. The expected indices
 * follow the order of the add() calls in app_table(), so both tests depend on that order. The
 * second test takes its path from a request target with a query string before matching it.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace qlr::http {
namespace {

using Outcome = RouteTable::Outcome;

// The position of each add() is the index the tests expect: "/" is added last and so is route 4. A
// route inserted before another shifts the later numbers.
RouteTable app_table() {
  RouteTable t;
  t.add("GET", "/healthz");
  t.add("GET", "/stats");
  t.add("GET", "/s3-request-count/:metrics_id");
  t.add("POST", "/s3-request-count/:metrics_id/take");
  t.add("GET", "/");
  return t;
}

TEST(RouteTable, MatchesTheApplicationRoutes) {
  struct Case {
    const char* method;
    const char* path;
    Outcome outcome;
    std::size_t route;
    std::vector<std::string> params;
    const char* allow;
  } cases[] = {
      {"GET", "/healthz", Outcome::Matched, 0, {}, ""},
      {"HEAD", "/healthz", Outcome::Matched, 0, {}, ""},
      {"GET", "/healthz/", Outcome::NotFound, 0, {}, ""},
      {"GET", "/HEALTHZ", Outcome::NotFound, 0, {}, ""},
      {"GET", "/bucket/key", Outcome::NotFound, 0, {}, ""},
      {"GET", "/", Outcome::Matched, 4, {}, ""},
      {"PUT", "/", Outcome::MethodNotAllowed, 0, {}, "GET,HEAD"},
      {"POST", "/stats", Outcome::MethodNotAllowed, 0, {}, "GET,HEAD"},
      {"GET", "/s3-request-count/job-1", Outcome::Matched, 2, {"job-1"}, ""},
      {"GET", "/s3-request-count/a%20b", Outcome::Matched, 2, {"a b"}, ""},
      {"GET", "/s3-request-count/a%2Fb", Outcome::Matched, 2, {"a/b"}, ""},
      {"GET", "/s3-request-count/%E2%9C%93", Outcome::Matched, 2, {"\xE2\x9C\x93"}, ""},
      {"GET", "/s3-request-count/100%", Outcome::Matched, 2, {"100%"}, ""},
      {"GET", "/s3-request-count/%FF", Outcome::BadParameter, 2, {}, ""},
      {"GET", "/s3-request-count/", Outcome::NotFound, 0, {}, ""},
      {"GET", "/s3-request-count/a/b", Outcome::NotFound, 0, {}, ""},
      {"POST", "/s3-request-count/x/take", Outcome::Matched, 3, {"x"}, ""},
      {"GET", "/s3-request-count/x/take", Outcome::MethodNotAllowed, 0, {}, "POST"},
  };
  const RouteTable table = app_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RouteTable::Match m = table.match(c.method, c.path);
    EXPECT_EQ(m.outcome, c.outcome);
    // Route and parameters are compared for matches only, so those columns have no effect in the
    // other rows.
    if (c.outcome == Outcome::Matched) {
      EXPECT_EQ(m.route, c.route);
      EXPECT_EQ(m.params, c.params);
    }
    // Compared as one string, so the order of the methods counts.
    if (c.outcome == Outcome::MethodNotAllowed) {
      EXPECT_EQ(m.allow, c.allow);
    }
  }
}

TEST(RouteTable, QueryStringTakesNoPartInMatching) {
  Request r;
  r.target = "/?x=1&y=/healthz";
  EXPECT_EQ(r.path(), "/");
  EXPECT_EQ(app_table().match("GET", r.path()).route, 4u);
}

}  // namespace
}  // namespace qlr::http

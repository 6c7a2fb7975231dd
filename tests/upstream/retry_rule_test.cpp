// When a failed request goes out once more on a new connection.
#include "upstream/retry_rule.hpp"

#include <gtest/gtest.h>

namespace qlr::upstream {
namespace {

TEST(RetryRule, OnlyAnUnansweredRequestOnAReusedConnectionIsSentAgainOnce) {
  struct Case {
    const char* name;
    AttemptOutcome outcome;
    bool retry;
  } cases[] = {
      {"reused connection closed before any answer", {true, true, false, false}, true},
      {"succeeded", {false, true, false, false}, false},
      {"fresh connection failed", {true, false, false, false}, false},
      {"answer had begun", {true, true, true, false}, false},
      {"already the repeat", {true, true, false, true}, false},
      {"fresh connection, answer begun", {true, false, true, false}, false},
      {"reused connection, a deadline passed", {true, true, false, false, true}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_on_fresh_connection(c.outcome), c.retry) << c.name;
  }
}

}  // namespace
}  // namespace qlr::upstream

// Runs the h2load CLI (from nghttp2) against a local URL: the h2c client for tests that need many
// streams on one connection (libcurl 7.88 cannot reuse a prior-knowledge connection).
#pragma once

#include <string>
#include <vector>

namespace qlr::test {

struct H2loadResult {
  int exit_code = -1;
  int succeeded = 0;
  int failed = 0;
  int status_2xx = 0;
  int status_4xx = 0;
  std::string output;
};

// h2load -n `requests` -c `connections` -m `streams` [extra...] url, ended after two minutes
// (exit_code 124) should it hang.
H2loadResult run_h2load(const std::string& url, int requests, int connections, int streams,
                        const std::vector<std::string>& extra = {});

}  // namespace qlr::test

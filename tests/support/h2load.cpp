#include "support/h2load.hpp"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>

// g++ 12 at -O2 with the sanitizers reports libstdc++'s own regex automaton as reading a state's
// std::function uninitialized when it moves a state that holds none (the function is moved only
// for a state that matches characters): a false positive inside <regex>, silenced for it alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace qlr::test {

namespace {

constexpr std::chrono::seconds kRunDeadline{120};

int capture(const std::regex& re, const std::string& text) {
  std::smatch m;
  return std::regex_search(text, m, re) ? std::stoi(m[1].str()) : -1;
}

}  // namespace

H2loadResult run_h2load(const std::string& url, int requests, int connections, int streams,
                        const std::vector<std::string>& extra) {
  // `timeout` ends a run that hangs (exit status 124, a KILL 5 s after the TERM if need be), so
  // the wait for its output below cannot last forever.
  std::string cmd = "timeout -k 5 " + std::to_string(kRunDeadline.count()) + " h2load -n " +
                    std::to_string(requests) + " -c " + std::to_string(connections) + " -m " +
                    std::to_string(streams);
  for (const auto& e : extra) cmd += " '" + e + "'";
  cmd += " '" + url + "' 2>&1";
  H2loadResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.succeeded = capture(std::regex(R"((\d+) succeeded)"), r.output);
  r.failed = capture(std::regex(R"((\d+) failed)"), r.output);
  r.status_2xx = capture(std::regex(R"((\d+) 2xx)"), r.output);
  r.status_4xx = capture(std::regex(R"((\d+) 4xx)"), r.output);
  return r;
}

}  // namespace qlr::test

// The environment that loads the hanging library (support/hang_open_preload.cpp) into the proxy.
// For test targets built with QLR_HANG_OPEN_PRELOAD, the library's path.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace qlr::test {

// `more` with the entries that load the library added. AddressSanitizer wants its runtime first in
// the list of loaded libraries unless told otherwise, so its inherited options are kept and that
// check is turned off.
inline std::vector<std::string> hang_open_env(std::vector<std::string> more = {}) {
  std::string asan = "ASAN_OPTIONS=";
  if (const char* inherited = std::getenv("ASAN_OPTIONS"); inherited && *inherited) {
    asan.append(inherited).append(":");
  }
  asan += "verify_asan_link_order=0";
  more.push_back(std::string("LD_PRELOAD=") + QLR_HANG_OPEN_PRELOAD);
  more.push_back(std::move(asan));
  return more;
}

}  // namespace qlr::test

// Splitting captured output for the tests that read it line by line.
#pragma once

#include <string>
#include <vector>

namespace qlr::test {

// The lines of `text` without their line feeds; an unterminated last line counts as a line.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace qlr::test

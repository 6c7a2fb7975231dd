// Text helpers of the test clients and servers: splitting captured output line by line, and the
// lookup of a header among the (lower-cased name, value) pairs they record.
#pragma once

#include <string>
#include <utility>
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

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `lower_name` (names are recorded lower-cased), or nullptr.
inline const std::string* find_header_pair(const HeaderPairs& headers,
                                           const std::string& lower_name) {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

}  // namespace qlr::test

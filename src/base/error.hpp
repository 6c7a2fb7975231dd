// Error: the value that start-up failures travel in, from the step that failed up to `main`.
//
// It carries a message and the chain of causes beneath it, outermost first. `main` prints it as
// "Error: {message}" and, when there are causes, a blank line, "Caused by:" and one indented line
// per cause (numbered from 0 when there are several). Request-path failures never use this type.
#pragma once

#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qlr {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  // An error that is only the operating system's description of `ec`, with no added text.
  static Error from(std::error_code ec) { return Error{ec.message(), {}}; }

  // Returns a new error whose message is `context` and whose first cause is this error.
  Error wrap(std::string context) && {
    Error outer{std::move(context), {std::move(message)}};
    for (auto& c : causes) outer.causes.push_back(std::move(c));
    return outer;
  }
};

inline void print_error(std::ostream& out, const Error& e) {
  out << "Error: " << e.message << '\n';
  if (e.causes.empty()) return;
  out << "\nCaused by:\n";
  if (e.causes.size() == 1) {
    out << "    " << e.causes.front() << '\n';
    return;
  }
  for (std::size_t i = 0; i < e.causes.size(); ++i)
    out << "    " << i << ": " << e.causes[i] << '\n';
}

}  // namespace qlr

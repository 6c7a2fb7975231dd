// Feeds arbitrary header lines and body pieces to the response assembly, as a hostile upstream
// could make the HTTPS client deliver them, and takes blocks as a reader would. Beyond crashes and
// sanitizer reports, it aborts when an invariant breaks: a completed head whose status is outside
// 100..599, heads kept beyond their byte bound, a collected body longer than its limit, a streamed
// reader that gets other bytes than were accepted, or a transfer that keeps taking bytes far above
// its high-water mark.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upstream/response_assembly.hpp"

namespace {

using namespace qlr::upstream;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "response_assembly_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

// The first byte chooses the mode (odd: collect with a limit from the second byte, times 16);
// then each line of the input is an event: "B…" body bytes, "E" the end, "T" a reader's take,
// anything else a header line (given its CRLF back).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool collect = data[0] & 1;
  const std::size_t limit = static_cast<std::size_t>(data[1]) * 16;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  ResponseAssembly a(collect ? std::optional<std::size_t>(limit) : std::nullopt,
                     std::make_shared<BlockPool>());
  std::string accepted;
  std::string taken;
  std::size_t head_bytes = 0;
  bool stopped = false;
  while (!input.empty() && !stopped) {
    const std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    if (!line.empty() && line.front() == 'B') {
      // Repeat the piece to reach the water marks with small inputs.
      std::string piece(line.substr(1));
      if (!piece.empty() && piece.front() == '*') piece.assign(64 * 1024, 'x');
      ResponseAssembly::BodyStep step = a.body(piece);
      if (step.take == ResponseAssembly::Take::All) accepted += piece;
      if (step.take == ResponseAssembly::Take::Abort) stopped = true;
      if (step.take == ResponseAssembly::Take::All &&
          accepted.size() - taken.size() > kStreamHighWater + 64 * 1024 + 1024 && !collect) {
        fail("took bytes far above the high-water mark");
      }
    } else if (line == "E") {
      a.finish(std::nullopt);
      stopped = true;
    } else if (line == "T") {
      bool resume = false;
      while (std::optional<qlr::http::ByteSlice> s = a.take_block(resume)) taken.append(s->view());
      a.seal_back();
    } else {
      std::string full(line);
      full += "\r\n";
      head_bytes += full.size();
      if (a.header_line(full) == ResponseAssembly::HeadStep::Fail) stopped = true;
      if (!a.error() && head_bytes > kMaxHeadBytes && !a.head_complete()) {
        fail("heads kept beyond their bound");
      }
    }
    if (a.head_complete() && (a.status() < 100 || a.status() > 599)) fail("status out of range");
  }
  if (!a.done()) a.finish(stopped ? std::optional<std::string>("stopped") : std::nullopt);
  if (collect) {
    if (std::optional<std::string> body = a.take_collected()) {
      if (body->size() > limit) fail("collected body beyond its limit");
      if (*body != accepted) fail("collected body differs from what was accepted");
    }
  } else {
    bool resume = false;
    while (std::optional<qlr::http::ByteSlice> s = a.take_block(resume)) taken.append(s->view());
    if (taken != accepted) fail("streamed body differs from what was accepted");
  }
  return 0;
}

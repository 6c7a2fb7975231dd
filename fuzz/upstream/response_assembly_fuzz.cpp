// Feeds arbitrary heads and body pieces to the response assembly, as a hostile upstream could make
// a connection deliver them, and the same pieces to a block queue as a streamed body. Beyond
// crashes and sanitizer reports, it aborts when an invariant breaks: a completed head whose status
// is outside 100..599, heads kept beyond their byte bound, a collected body longer than its limit
// or other than the bytes accepted, or a queue that hands over other bytes than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upstream/block_queue.hpp"
#include "upstream/response_assembly.hpp"

namespace {

using namespace qlr::upstream;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "response_assembly_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

// The first byte chooses the mode (odd: collect with a limit from the second byte, times 16);
// then each line of the input is an event: "S…" a status, "." the end of a head, "B…" body bytes
// ("B*" a 64 KiB piece), "E" the end, "T" a reader's take from the queue, anything else a field
// ("name:value").
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool collect = data[0] & 1;
  const std::size_t limit = static_cast<std::size_t>(data[1]) * 16;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  ResponseAssembly a(collect ? std::optional<std::size_t>(limit) : std::nullopt);
  BlockQueue queue(std::make_shared<BlockPool>());
  std::string accepted;
  std::string queued;
  std::string taken;
  std::size_t head_bytes = 0;
  bool stopped = false;
  while (!input.empty() && !stopped) {
    const std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    ResponseAssembly::HeadStep step = ResponseAssembly::HeadStep::More;
    if (!line.empty() && line.front() == 'B') {
      std::string piece(line.substr(1));
      if (!piece.empty() && piece.front() == '*') piece.assign(64 * 1024, 'x');
      if (collect) {
        if (a.body(piece)) {
          accepted += piece;
        } else {
          stopped = true;
        }
      } else {
        queue.append(piece);
        queued += piece;
      }
    } else if (line == "E") {
      a.finish(std::nullopt);
      stopped = true;
    } else if (line == "T") {
      if (std::optional<qlr::http::ByteSlice> s = queue.take()) taken.append(s->view());
    } else if (!line.empty() && line.front() == 'S') {
      head_bytes += 15;
      step = a.begin_head(parse_status_code(line.substr(1)));
    } else if (line == ".") {
      head_bytes += 2;
      step = a.end_head();
    } else {
      const std::size_t colon = line.find(':');
      const std::string_view name = line.substr(0, colon);
      const std::string_view value =
          colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      head_bytes += name.size() + value.size() + 4;
      step = a.field(name, value);
    }
    if (step == ResponseAssembly::HeadStep::Fail) stopped = true;
    if (!a.error() && head_bytes > kMaxHeadBytes && !a.head_complete()) {
      fail("heads kept beyond their bound");
    }
    if (a.head_complete() && (a.status() < 100 || a.status() > 599)) fail("status out of range");
    if (queue.queued() + taken.size() != queued.size()) fail("the queue miscounts its bytes");
  }
  if (!a.done()) a.finish(stopped ? std::optional<std::string>("stopped") : std::nullopt);
  if (std::optional<std::string> body = a.take_collected()) {
    if (body->size() > limit) fail("collected body beyond its limit");
    if (*body != accepted) fail("collected body differs from what was accepted");
  }
  while (std::optional<qlr::http::ByteSlice> s = queue.take()) taken.append(s->view());
  if (taken != queued) fail("streamed body differs from what was queued");
  return 0;
}

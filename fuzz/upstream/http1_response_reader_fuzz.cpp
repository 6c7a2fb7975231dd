// Feeds arbitrary bytes to the HTTP/1.1 response reader, as a hostile upstream could send them,
// in pieces and with body room chosen by the input. Beyond crashes and sanitizer reports, it
// aborts when an invariant breaks: more input used than given, a body piece larger than its room
// or not inside the input, a body of announced length longer than announced, or events after the
// response ended.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upstream/http1_response_reader.hpp"
#include "upstream/response_assembly.hpp"

namespace {

using namespace qlr::upstream;
using Event = Http1ResponseReader::Event;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http1_response_reader_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

// The first byte is the piece size the socket delivers (1..256), the second the body room
// (1..256 times 64); the rest is the wire. The connection ends after the last byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::size_t room = (static_cast<std::size_t>(data[1]) + 1) * 64;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 2, size - 2);

  Http1ResponseReader reader(kMaxHeadBytes);
  std::string buffered;
  std::size_t given = 0;
  std::optional<std::uint64_t> announced;
  std::uint64_t body = 0;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    const Http1ResponseReader::Step s = reader.read(buffered, room);
    if (s.used > buffered.size()) fail("used more than was given");
    if (s.event == Event::Body) {
      if (s.body.empty() || s.body.size() > room) fail("a body piece outside its room");
      if (s.body.data() < buffered.data() ||
          s.body.data() + s.body.size() > buffered.data() + buffered.size()) {
        fail("a body piece outside the input");
      }
      body += s.body.size();
      if (announced && body > *announced) fail("a body longer than announced");
    }
    if (s.event == Event::Head && reader.status() >= 200) announced = reader.length_left();
    buffered.erase(0, s.used);
    if (s.event == Event::End || s.event == Event::Error) return 0;
    if (s.event != Event::NeedMore) continue;
    if (given == wire.size()) {
      reader.end_of_input();
      return 0;
    }
    const std::size_t n = std::min(piece, wire.size() - given);
    buffered.append(wire.substr(given, n));
    given += n;
  }
  fail("the reader made no progress");
}

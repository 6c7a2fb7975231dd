// Http1ResponseReader: one HTTP/1.1 response read from the bytes a connection received, with no
// I/O of its own. The exchange hands it what the socket delivered and gets events back: a head
// (interim 1xx heads too, each as it ends), body bytes, the end of the response, or an error. The
// framing is Beast's parser (status line, fields, obs-fold, chunked coding, content-length); the
// events carry the parsed head and views of the body bytes in the input, so nothing is printed
// and parsed again.
//
// A body of announced length (content-length, not chunked) may be read past the reader: the
// exchange reads those bytes from the socket straight into its own buffers and says how many
// (read_past), which is how a large body avoids a copy.
//
// Plain values; one reader per response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "upstream/upstream_error.hpp"

namespace qlr::upstream {

class Http1ResponseReader {
 public:
  enum class Event {
    NeedMore,  // every byte offered was used (or none can be yet): read more from the socket
    Head,      // a head ended: status() and fields(); a 1xx head is followed by another
    Body,      // body bytes: Step::body, a view into the input
    End,       // the response ended; keep_alive() says whether the connection may carry another
    Error,     // the response is unusable: error()
  };
  struct Step {
    Event event = Event::NeedMore;
    std::size_t used = 0;   // bytes of the input the reader used (consume them)
    std::string_view body;  // for Body
  };

  // `head_limit`: the bytes one head may take.
  explicit Http1ResponseReader(std::size_t head_limit);
  ~Http1ResponseReader();
  Http1ResponseReader(const Http1ResponseReader&) = delete;
  Http1ResponseReader& operator=(const Http1ResponseReader&) = delete;

  // The next event from `in`, the bytes received and not used yet: at most `max_body` (> 0)
  // bytes of body. REQUIRES: no End or Error yet.
  Step read(std::string_view in, std::size_t max_body);
  // The connection ended: End when the body runs to the close, else an Error.
  Step end_of_input();

  // The last head's status and fields (after a Head event).
  unsigned status() const { return status_; }
  const http::Headers& fields() const { return fields_; }
  // After the final head: whether the connection may carry another request once this response
  // has ended.
  bool keep_alive() const { return keep_alive_; }
  // A body of announced length: how many of its bytes are still to come. None otherwise.
  std::optional<std::uint64_t> length_left() const { return length_left_; }
  // `n` bytes of such a body were read past the reader. REQUIRES: n <= *length_left().
  void read_past(std::uint64_t n);
  bool ended() const { return ended_; }
  // After an Error.
  const UpstreamError& error() const { return error_; }

 private:
  class Parser;

  Step fail(ErrorKind kind, std::string detail, std::optional<Violation> violation);
  Step head_done(std::size_t used);

  const std::size_t head_limit_;
  std::unique_ptr<Parser> parser_;  // of the head under way, and of a chunked or close body
  bool in_body_ = false;
  unsigned status_ = 0;
  http::Headers fields_;
  bool keep_alive_ = false;
  std::optional<std::uint64_t> length_left_;
  bool ended_ = false;
  UpstreamError error_;
};

}  // namespace qlr::upstream

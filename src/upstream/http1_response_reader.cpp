/*
 * Turns the bytes of one HTTP/1.1 response into events. Until a final head announces a length,
 * read() puts its input to a Beast parser step by step and returns at the first event. After such
 * a head a countdown, length_left_, frames the body instead, and read_past() lowers the same
 * count. end_of_input() decides from that state whether a closed connection completes the response
 * or cuts it short.
 */
#include "upstream/http1_response_reader.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/compiler_warnings.hpp"

QLR_EMPTY_OPTIONAL_WARNING_OFF
#include <boost/beast/http/basic_parser.hpp>
QLR_EMPTY_OPTIONAL_WARNING_ON

namespace qlr::upstream {

namespace beast = boost::beast;

// Beast's parser with callbacks that keep the head as fields and point at the body bytes of the
// last put(), at most `room` of them. Fed one step at a time (not eager), so each put() yields
// at most one piece of body.
class Http1ResponseReader::Parser : public beast::http::basic_parser<false> {
 public:
  unsigned status = 0;
  http::Headers fields;
  std::string_view body;
  std::size_t room = 0;

 private:
  using error_code = beast::error_code;
  using string_view = beast::string_view;

  // Returning less than was offered makes Beast keep the rest for a later put(): with room 3 and 8
  // bytes, the view covers 3 and 5 stay unused in the input.
  std::size_t take(string_view bytes) {
    const std::size_t n = std::min(bytes.size(), room);
    body = std::string_view(bytes.data(), n);
    room -= n;
    return n;
  }

  void on_request_impl(beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override {
    status = static_cast<unsigned>(code);
  }
  void on_field_impl(beast::http::field, string_view name, string_view value,
                     error_code&) override {
    // Copied, because the views are good only during the callback.
    fields.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view bytes, error_code&) override { return take(bytes); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) override {
    return take(bytes);
  }
  void on_finish_impl(error_code&) override {}
};

Http1ResponseReader::Http1ResponseReader(std::size_t head_limit) : head_limit_(head_limit) {}

// Defined here, where Parser is complete, as the unique_ptr must delete it.
Http1ResponseReader::~Http1ResponseReader() = default;

Http1ResponseReader::Step Http1ResponseReader::fail(ErrorKind kind, std::string detail,
                                                    std::optional<Violation> violation) {
  error_.kind = kind;
  error_.detail = std::move(detail);
  error_.violation = violation;
  return {Event::Error, 0, {}};
}

Http1ResponseReader::Step Http1ResponseReader::head_done(std::size_t used) {
  status_ = parser_->status;
  fields_ = std::move(parser_->fields);
  if (status_ < 200) {
    parser_.reset();  // an interim head: the next one gets a parser of its own
    return {Event::Head, used, {}};
  }
  keep_alive_ = parser_->keep_alive();
  in_body_ = true;
  // A response that is done at its head, such as a 204, gets no countdown: it would wait for bytes
  // that never come.
  if (!parser_->is_done() && parser_->content_length() && !parser_->chunked()) {
    length_left_ = *parser_->content_length();  // framed here, no longer by the parser
  }
  return {Event::Head, used, {}};
}

Http1ResponseReader::Step Http1ResponseReader::read(std::string_view in, std::size_t max_body) {
  if (length_left_) {
    // Checked before the input, so End needs no further bytes, and bytes after the body stay
    // unused.
    if (*length_left_ == 0) {
      ended_ = true;
      return {Event::End, 0, {}};
    }
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(*length_left_, std::min(in.size(), max_body)));
    if (n == 0) return {};
    *length_left_ -= n;
    return {Event::Body, n, in.substr(0, n)};
  }
  if (!parser_) {
    parser_ = std::make_unique<Parser>();
    parser_->header_limit(static_cast<std::uint32_t>(head_limit_));
    parser_->body_limit(boost::none);
    parser_->eager(false);
  }
  std::size_t used = 0;
  for (;;) {
    // Comes before the empty-input check, so a response without a body ends without another socket
    // read.
    if (in_body_ && parser_->is_done()) {
      ended_ = true;
      return {Event::End, used, {}};
    }
    if (used == in.size()) return {Event::NeedMore, used, {}};
    parser_->body = {};
    parser_->room = max_body;
    beast::error_code ec;
    const std::size_t n = parser_->put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
    used += n;
    // The parser does not keep the incomplete part, so the caller must offer the unused bytes
    // again with more behind them.
    if (ec == beast::http::error::need_more) return {Event::NeedMore, used, {}};
    if (ec) {
      if (in_body_)
        return fail(ErrorKind::Protocol, "malformed response body: " + ec.message(),
                    Violation::Protocol);
      if (ec == beast::http::error::header_limit)
        return fail(ErrorKind::Protocol, "response head too large", {});
      return fail(ErrorKind::Protocol, "malformed response head: " + ec.message(),
                  Violation::Protocol);
    }
    if (!in_body_ && parser_->is_header_done()) return head_done(used);
    // `used` counts framing too: for "5\r\nhello" it is 8 while the body is 5 bytes.
    if (!parser_->body.empty()) return {Event::Body, used, parser_->body};
    if (n == 0) return {Event::NeedMore, used, {}};
  }
}

Http1ResponseReader::Step Http1ResponseReader::end_of_input() {
  if (length_left_) {
    if (*length_left_ == 0) {
      ended_ = true;
      return {Event::End, 0, {}};
    }
    return fail(ErrorKind::Closed, "the upstream closed the connection", std::nullopt);
  }
  // Before a final head parser_ may be null, so this must precede its use below.
  if (!in_body_) return fail(ErrorKind::Closed, "the upstream closed the connection", std::nullopt);
  if (parser_->is_done()) {
    ended_ = true;
    return {Event::End, 0, {}};
  }
  beast::error_code ec;
  // Succeeds for a body that runs to the close; an unfinished chunked body gives an error.
  parser_->put_eof(ec);
  if (!ec && parser_->is_done()) {
    ended_ = true;
    return {Event::End, 0, {}};
  }
  return fail(ErrorKind::Protocol, "the upstream body ended early", Violation::BodyLength);
}

// Only lowers the count, which would wrap if n exceeded it. At 0 the next read() or end_of_input()
// reports End.
void Http1ResponseReader::read_past(std::uint64_t n) {
  *length_left_ -= n;
}

}  // namespace qlr::upstream

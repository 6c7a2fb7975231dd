/*
 * Writes the CONNECT request and judges the proxy's answer without touching a socket.
 * connect_request builds the head, using base64 for the credentials. ConnectAnswer::feed gathers
 * bytes in a buffer and has parse_heads look at the whole buffer again on each call, so a head may
 * arrive split at any byte. The state stays Reading until a verdict is possible, and only Open
 * fills the leftover bytes.
 */
#include "upstream/connect_tunnel.hpp"

#include "upstream/status_code.hpp"

namespace qlr::upstream {

namespace {

// The three digits of an HTTP/1.x status line ("HTTP/1.1 200 Connection established"), or 0.
unsigned status_of(std::string_view line) {
  if (!line.starts_with("HTTP/1.")) return 0;
  const std::size_t space = line.find(' ');
  // The code ends at space + 4, so a line without a reason phrase passes: "HTTP/1.1 200" has its
  // space at 8 and needs 12 characters. The next check turns down a fourth digit.
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  if (line.size() > space + 4 && line[space + 4] != ' ') return 0;
  return parse_status_code(line.substr(space + 1, 3)).value_or(0);
}

// The end of the head at the start of `bytes` (just past its blank line), or npos. Lines may end
// in CRLF or a bare LF.
std::size_t head_end(std::string_view bytes) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) return std::string_view::npos;
    std::string_view line = bytes.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line ends the head only after another line: "HTTP/1.1 200 OK" with two CRLFs gives
    // 19.
    if (line.empty() && pos != 0) return lf + 1;
    pos = lf + 1;
  }
}

}  // namespace

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two bytes give three and "=": "M" becomes "TQ==".
  if (const std::size_t left = bytes.size() - i; left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string connect_request(const ProxyEndpoint& proxy, std::string_view host, std::uint16_t port) {
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on chains of operator+ here.
  std::string authority;
  // A colon marks an IPv6 literal, so `host` must come without brackets or they would be doubled.
  const bool ipv6 = host.find(':') != std::string_view::npos;
  if (ipv6) authority += '[';
  authority.append(host);
  if (ipv6) authority += ']';
  authority += ':';
  authority += std::to_string(port);
  std::string request = "CONNECT ";
  request.append(authority).append(" HTTP/1.1\r\nhost: ").append(authority).append("\r\n");
  if (proxy.user) {
    request += "proxy-authorization: Basic " +
               base64(*proxy.user + ":" + proxy.password.value_or("")) + "\r\n";
  }
  request += "\r\n";
  return request;
}

ConnectAnswer::State ConnectAnswer::feed(std::string_view bytes) {
  buffer_.append(bytes);
  state_ = parse_heads();
  // A head that is complete but ends past the bound is also reported as Reading by parse_heads, so
  // this check catches it too. Tunnel bytes after an accepted head do not count, as Open has
  // emptied the buffer.
  if (state_ == State::Reading && buffer_.size() > kMaxConnectAnswerBytes) {
    malformed_ = "proxy answer head too large";
    state_ = State::Malformed;
  }
  return state_;
}

ConnectAnswer::State ConnectAnswer::parse_heads() {
  for (;;) {
    // The status line is judged as soon as its bytes stop looking like one.
    constexpr std::string_view kVersion = "HTTP/1.";
    // Compares only as many bytes as have come: "HT" waits for more, while "SSH" fails at once.
    const std::string_view start = std::string_view(buffer_).substr(0, kVersion.size());
    if (!kVersion.starts_with(start)) {
      malformed_ = "malformed proxy answer";
      return State::Malformed;
    }
    // A bad status line fails here, before the rest of the head has arrived.
    const std::size_t first_lf = buffer_.find('\n');
    if (first_lf != std::string::npos) {
      std::string_view line(buffer_.data(), first_lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (status_of(line) == 0) {
        malformed_ = "malformed proxy answer";
        return State::Malformed;
      }
    }
    const std::size_t end = head_end(buffer_);
    if (end == std::string::npos || end > kMaxConnectAnswerBytes) return State::Reading;
    // A complete head contains a line feed, and the check above found a status in this line, so it
    // is not empty and back() is allowed.
    std::string_view line(buffer_.data(), first_lf);
    if (line.back() == '\r') line.remove_suffix(1);
    status_ = status_of(line);
    if (status_ < 200) {  // interim: the real answer follows
      // Dropping just this head lets a final answer that came in the same read be judged in the
      // next round.
      buffer_.erase(0, end);
      continue;
    }
    if (status_ >= 300) return State::Refused;
    leftover_ = buffer_.substr(end);
    buffer_.clear();
    return State::Open;
  }
}

std::string ConnectAnswer::error() const {
  switch (state_) {
    case State::Refused:
      return "the outbound proxy refused the tunnel (" + std::to_string(status_) + ")";
    case State::Malformed:
      return malformed_;
    default:
      return {};
  }
}

}  // namespace qlr::upstream

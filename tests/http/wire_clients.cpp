/*
 * Sends requests to a server on the loopback address and records what comes back, in two ways. The
 * raw way writes the given bytes to a socket and gathers the reply as text, which statuses() and
 * first_head() then pick apart. The HTTP/2 way leaves the framing to nghttp2 while h2c_exchange()
 * moves bytes between its session and the socket. There the callbacks share one H2Client: output
 * collects in its buffer, and incoming events are filed under the request whose stream they name.
 */
#include "http/wire_clients.hpp"

#include <arpa/inet.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace qlr::http::wire {

namespace {

// How long one exchange may take in all, however steadily the server sends.
constexpr std::chrono::seconds kExchangeDeadline{30};

// A connected loopback socket whose reads and writes time out after `wait`; -1 on failure.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  // timeval takes whole seconds and the rest in microseconds: 2500 ms becomes 2 s and 500000 us. A
  // wait of zero would switch the time-outs off.
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send() may take only part of the bytes. False means an error or a time-out, and
// some of the bytes may have gone out by then.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
    // SIGPIPE, which would end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

RawConnection::RawConnection(std::uint16_t port, std::string_view request,
                             std::chrono::milliseconds wait)
    : fd_(connect_loopback(port, wait)) {
  // A server that refuses a request may close before it has read all of it: read its answer
  // whether or not the whole request went out.
  if (fd_ >= 0) send_all(fd_, request);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

RawReply RawConnection::read_reply() {
  RawReply reply;
  if (fd_ < 0) return reply;
  // A server that keeps sending never lets a read time out: the whole exchange has a deadline.
  const auto deadline = std::chrono::steady_clock::now() + kExchangeDeadline;
  char buf[16 * 1024];
  // The deadline is looked at between reads, so a read begun just before it can still last one
  // socket time-out. If the deadline ends the loop, `closed` stays false and the bytes gathered so
  // far are kept.
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      reply.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // 0: orderly close; a reset also ends the connection. A time-out leaves it open.
    reply.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  return reply;
}

RawReply raw_exchange(std::uint16_t port, std::string_view request,
                      std::chrono::milliseconds wait) {
  return RawConnection(port, request, wait).read_reply();
}

std::vector<int> statuses(std::string_view bytes) {
  std::vector<int> out;
  std::size_t pos = 0;
  while ((pos = bytes.find("HTTP/1.", pos)) != std::string_view::npos) {
    // In "HTTP/1.1 200" byte 8 is the space and bytes 9 to 11 are the code, so pos + 12 is the end
    // of the code. A status line cut off before that is left out.
    if (pos + 12 <= bytes.size() && bytes[pos + 8] == ' ') {
      out.push_back(std::stoi(std::string(bytes.substr(pos + 9, 3))));
    }
    pos += 7;
  }
  return out;
}

// The result points into `bytes`, so the caller must keep that storage alive. The + 4 takes in the
// blank line's own four characters.
std::string_view first_head(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? bytes : bytes.substr(0, end + 4);
}

Fields h2_get(const std::string& path) {
  return {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
}

namespace {

// The client's state, reached from nghttp2's callbacks.
struct H2Client {
  int fd = -1;
  std::string out;                               // bytes nghttp2 produced, not yet written
  std::map<std::int32_t, std::size_t> index_of;  // stream id -> request index
  H2Result result;

  // Null for a stream that belongs to no request, such as stream 0, which carries connection-level
  // frames; the callbacks check for it.
  H2Reply* reply(std::int32_t stream_id) {
    auto it = index_of.find(stream_id);
    return it == index_of.end() ? nullptr : &result.replies[it->second];
  }
  // Also true for an empty request list, in which case h2c_exchange() sends its first frames and
  // stops without reading.
  bool all_closed() const {
    for (const H2Reply& r : result.replies) {
      if (!r.closed) return false;
    }
    return true;
  }
};

// `ud` is the H2Client local to h2c_exchange(), which outlives the session that holds the pointer.
H2Client& client(void* ud) {
  return *static_cast<H2Client*>(ud);
}

// Takes everything and reports it as sent, so nghttp2 never has to deal with a partial write;
// h2c_exchange() empties the buffer into the socket afterwards.
ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* ud) {
  client(ud).out.append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* ud) {
  H2Reply* r = client(ud).reply(frame->hd.stream_id);
  // A push promise also delivers its fields through this callback; the type check keeps them out
  // of the reply. Trailers do pass and join the same header list.
  if (!r || frame->hd.type != NGHTTP2_HEADERS) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    r->status = std::stoi(v);
  } else {
    r->headers.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
            std::size_t len, void* ud) {
  if (H2Reply* r = client(ud).reply(stream_id))
    r->body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    client(ud).result.goaway = true;
    client(ud).result.goaway_error = frame->goaway.error_code;
  } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
    if (H2Reply* r = client(ud).reply(frame->hd.stream_id)) r->reset = frame->rst_stream.error_code;
  }
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* ud) {
  if (H2Reply* r = client(ud).reply(stream_id)) {
    r->closed = true;
    // A code already taken from a RST_STREAM frame is kept. The close code fills in when there was
    // none, for example when nghttp2 on this side ended the stream.
    if (error_code != 0 && r->reset == 0) r->reset = error_code;
  }
  return 0;
}

}  // namespace

H2Result h2c_exchange(std::uint16_t port, const std::vector<Fields>& requests) {
  H2Client c;
  // Sized once, before anything can fail: a caller can index the replies by request even if the
  // connection was refused, and pointers from reply() stay valid.
  c.result.replies.resize(requests.size());
  c.fd = connect_loopback(port, std::chrono::seconds(5));
  if (c.fd < 0) {
    c.result.connection_ended = true;
    return c.result;
  }

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, on_send);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // nghttp2 refuses by default to send a header block over 64 KiB; these tests send larger ones.
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new2(&session, cbs, &c, opt);
  // The session has its own copy of the options and callbacks by now, so both can be freed.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : requests[i]) {
      // The casts are there because nghttp2_nv has non-const pointers. Without a no-copy flag
      // nghttp2 copies names and values on submission, so `nva` may go away after each turn.
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // With no data provider nghttp2 ends the stream with the header block, so these requests have
    // no body.
    const std::int32_t id =
        nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    // A request that was not accepted has no stream and would get no close callback. Marking it
    // closed keeps all_closed() from waiting for it; its status stays 0.
    if (id < 0) {
      c.result.replies[i].closed = true;
      continue;
    }
    c.index_of[id] = i;
  }

  // nghttp2 sends the client connection preface itself, ahead of the first frame. Each read or
  // write gives up after 5 s without progress, and the whole exchange after kExchangeDeadline.
  const auto deadline = std::chrono::steady_clock::now() + kExchangeDeadline;
  bool ok = true;
  while (ok && std::chrono::steady_clock::now() < deadline) {
    // Output goes first in each turn: the requests at the start, later the acknowledgements and
    // window updates queued while parsing. Reading first would block on a server that is still
    // waiting for them.
    if (nghttp2_session_send(session) != 0) break;
    if (!c.out.empty()) {
      // After a failed write this turn still goes on to read once, which can pick up an answer the
      // server sent before closing.
      ok = send_all(c.fd, c.out);
      c.out.clear();
    }
    if (c.all_closed()) break;
    char buf[16 * 1024];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buf),
                                 static_cast<std::size_t>(n)) < 0) {
      break;
    }
  }
  // Set whenever a stream is still open here, whatever ended the loop: a close, a time-out, a
  // failed write or a parse error.
  c.result.connection_ended = !c.all_closed();
  // Has to be read before the session, which holds the server's settings, is deleted.
  c.result.max_header_list_size =
      nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE);
  nghttp2_session_del(session);
  ::close(c.fd);
  return c.result;
}

}  // namespace qlr::http::wire

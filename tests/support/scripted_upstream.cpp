// Threading: the accept thread polls the listening socket and an eventfd the destructor signals;
// each accepted connection gets a thread of its own that does the TLS handshake and then reads
// requests and writes replies with blocking OpenSSL calls (it is the only thread that touches the
// connection's SSL object). `Impl::mu` guards the handler, the request log, the frames received,
// the counters, `stopping` and each connection's `fd` and `open`; a connection's thread is the only
// writer of its `fd` (it closes it under the lock), the destructor shuts the sockets down under the
// same lock, so it never reaches a descriptor that has been reused. SIGPIPE is blocked in the
// connection threads, so a write to a client that has gone fails with EPIPE instead of killing the
// test process.
#include "support/scripted_upstream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iostream>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/fake_s3.hpp"

namespace qlr::test {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The largest request head read before the connection is given up on.
constexpr std::size_t kMaxRequestHead = 1 << 20;
// The largest HTTP/2 frame payload read before the connection is given up on.
constexpr std::size_t kMaxFramePayload = 1 << 24;
// The most payload that headers() and data() put in one frame. It is HTTP/2's initial
// SETTINGS_MAX_FRAME_SIZE, so a client takes such frames without having announced a larger limit.
constexpr std::size_t kMaxFrameSize = 16384;
// How long a connection the server closed is drained for the client's own close, so that unread
// bytes from the client do not turn the close into a reset.
constexpr std::chrono::milliseconds kLinger{1000};
// Fixed, so that repeated answers for the same object carry the same validator.
constexpr std::string_view kLastModified = "Mon, 01 Jan 2024 00:00:00 GMT";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Strips only spaces and tabs, the optional whitespace HTTP allows around a field value. A view of
// nothing else becomes empty.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Accepts decimal digits and nothing else. Empty text needs its own test, since all_of is true for
// it, and a value past 64 bits, such as 18446744073709551616, fails in from_chars and gives none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() ||
      !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

// Writes the low 24 bits, most significant byte first. Higher bits are dropped, so frame() checks
// the payload size before it calls this.
void put_u24(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xff);
  put_u24(out, v & 0xffffff);
}

// Reads four bytes, most significant first; the caller makes sure that s holds at least at + 4
// bytes. The cast through unsigned char keeps a byte such as 0xff from being sign-extended over
// the others.
std::uint32_t get_u32(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// An HPACK integer with a `prefix`-bit prefix; `high_bits` fills the first byte's other bits.
void hpack_integer(std::string& out, std::uint8_t high_bits, int prefix, std::uint64_t value) {
  // A value below max fits in the first byte. Otherwise that byte holds max and the rest follows
  // in groups of 7 bits, lowest first, with the top bit set on all but the last. With a 7-bit
  // prefix max is 127, so 300 leaves 173 and is written as 0x7f 0xad 0x01, and 127 itself as 0x7f
  // 0x00.
  const std::uint64_t max = (std::uint64_t{1} << prefix) - 1;
  if (value < max) {
    out += static_cast<char>(high_bits | value);
    return;
  }
  out += static_cast<char>(high_bits | max);
  value -= max;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// An HPACK string literal without Huffman coding.
void hpack_string(std::string& out, std::string_view s) {
  hpack_integer(out, 0x00, 7, s.size());
  out += s;
}

// Each byte depends on its position in the whole object, so the bytes of a range equal the same
// stretch of a full answer.
std::string pattern_bytes(std::uint64_t first, std::uint64_t length) {
  std::string out(length, '\0');
  for (std::uint64_t i = 0; i < length; ++i) out[i] = pattern_byte(first + i);
  return out;
}

// A client whose ALPN list lacks http/1.1 is not turned away: NOACK lets the handshake go on with
// no protocol selected. select_h2 ends the handshake instead.
int select_http1(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  // An ALPN list as it is on the wire, each name after its length. It is static because the
  // selected pointer may point into it and is used after this function has returned.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpn, sizeof kAlpn, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
              unsigned int inlen, void*) {
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpn, sizeof kAlpn, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Each step is joined to `ok` instead of returning early, so the certificate, the key and both
// BIOs are freed on one path whatever failed. The context holds its own references to the
// certificate and the key, which is why they can be freed here right after use.
SSL_CTX* make_server_context(const TestCa& ca, ScriptedProtocol protocol) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("ScriptedUpstream: SSL_CTX_new failed");
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
  BIO* cert_bio =
      BIO_new_mem_buf(ca.leaf_cert_pem().data(), static_cast<int>(ca.leaf_cert_pem().size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  ok = ok && cert && SSL_CTX_use_certificate(ctx, cert) == 1;
  X509_free(cert);
  BIO_free(cert_bio);
  BIO* key_bio =
      BIO_new_mem_buf(ca.leaf_key_pem().data(), static_cast<int>(ca.leaf_key_pem().size()));
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  ok = ok && key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  BIO_free(key_bio);
  if (!ok) {
    SSL_CTX_free(ctx);
    // OpenSSL's error queue belongs to the thread and outlives the call that filled it, so it is
    // emptied before the test's thread goes on to other OpenSSL work.
    ERR_clear_error();
    throw std::runtime_error("ScriptedUpstream: cannot load the server certificate");
  }
  SSL_CTX_set_alpn_select_cb(ctx, protocol == ScriptedProtocol::Http2 ? select_h2 : select_http1,
                             nullptr);
  return ctx;
}

void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Blocks until all the bytes are written; false means that the connection can no longer be used.
// An empty view succeeds without calling OpenSSL, so a reply with no bytes is allowed.
bool write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) != 1) {
      ERR_clear_error();
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

// Appends what one read returns to `in`; false on EOF (close_notify or TCP) or error.
bool read_more(SSL* ssl, std::string& in) {
  char buffer[16384];
  std::size_t got = 0;
  if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) {
    ERR_clear_error();
    return false;
  }
  in.append(buffer, got);
  return true;
}

// Expects the head without its closing blank line, so the last field line has no CRLF and ends the
// loop. "GET /a HTTP/1.1\r\nHost: x" gives the method "GET", the target "/a" and the field "host"
// with the value "x". Lines without a colon are skipped, and a request line without a space
// becomes the method with an empty target.
ScriptedRequest parse_http1_head(std::string_view head) {
  ScriptedRequest request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  request.method = std::string(request_line.substr(0, sp1));
  if (sp1 != std::string_view::npos) {
    const std::string_view rest = request_line.substr(sp1 + 1);
    request.target = std::string(rest.substr(0, rest.find(' ')));
  }
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(lower(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

// Lets a unique_ptr free the C object on every return out of serve_http2.
struct InflaterDeleter {
  void operator()(nghttp2_hd_inflater* inflater) const { nghttp2_hd_inflate_del(inflater); }
};

// Decodes one complete header block; false when it is not valid HPACK.
bool inflate_block(nghttp2_hd_inflater* inflater, std::string_view block, Fields& out) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // Each call yields at most one field, so the loop goes on until the final flag. The last
    // argument says that the block is complete and no more input will follow.
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (used < 0) return false;
    in += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      // Copied at once, because the name and value belong to the inflater and are valid only until
      // its next call.
      out.emplace_back(lower(std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen)),
                       std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      // Makes the inflater ready for the next block while its dynamic table stays, which later
      // blocks may refer to.
      nghttp2_hd_inflate_end_headers(inflater);
      return true;
    }
    // With the input used up, no field emitted and no final flag, a further call could make no
    // progress. After an emitted field one more call is still needed, even with nothing left, to
    // get the final flag.
    if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) return false;
  }
}

}  // namespace

// The comparison is exact, and both parsers store names in lower case, so lower_name must be lower
// case too. When a field is repeated, the first value is returned.
std::optional<std::string> ScriptedRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

// Understands a single range with a first position: "bytes=5-9" gives 5 and 9, "bytes=5-" gives 5
// and no end. Anything else gives none, just as a missing field does: a suffix such as "bytes=-5",
// a list such as "bytes=0-1,4-5", or a backward range such as "bytes=9-5". The honest answers then
// send the whole object.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> ScriptedRequest::range()
    const {
  const std::optional<std::string> value = header("range");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  if (!text.starts_with("bytes=")) return std::nullopt;
  text.remove_prefix(6);
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> first = parse_u64(text.substr(0, dash));
  if (!first) return std::nullopt;
  const std::string_view rest = text.substr(dash + 1);
  if (rest.empty()) return std::pair{*first, std::optional<std::uint64_t>()};
  const std::optional<std::uint64_t> last = parse_u64(rest);
  if (!last || *last < *first) return std::nullopt;
  return std::pair{*first, last};
}

// The server itself. start() opens the listener and launches accept_loop, which gives each client
// a Connection and a thread in serve(). After the handshake, serve_http1 or serve_http2 turns the
// bytes read into a ScriptedRequest and passes it to answer(), which calls the handler and writes
// its reply. The Step that comes back decides whether the connection reads on, is closed in order,
// or is dropped.
struct ScriptedUpstream::Impl {
  struct Connection {
    // Counts accepted connections from 0; it is copied into every request read on the connection,
    // so a test can tell which requests shared one.
    std::size_t index = 0;
    int fd = -1;         // guarded by mu; -1 once closed (only the connection's thread closes it)
    bool open = true;    // guarded by mu
    std::thread thread;  // started by the accept thread, joined by the destructor
  };

  // What a connection does after a reply or a failed read.
  enum class Step { Continue, Close, Gone };

  // Not changed after construction, so the threads read it without the lock.
  Options options;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  // An eventfd that the destructor writes to, to get accept_loop out of its poll.
  int wake_fd = -1;
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // `open` counts and `stopping`
  Handler handler;
  bool stopping = false;
  // In the order in which the handler calls finished, over all connections.
  std::vector<ScriptedRequest> log;
  // The stream and the error code of each RST_STREAM received.
  std::vector<std::pair<std::int32_t, std::uint32_t>> resets;
  std::vector<std::uint32_t> goaways;
  std::size_t accepted = 0;
  // Counts the connections whose `open` is still true; it can drop before the descriptor is
  // closed, as serve() lingers in between.
  std::size_t open = 0;
  std::size_t unsolicited_written = 0;
  std::list<Connection> connections;  // a list: the threads hold references to their entries

  Impl(Options o, Handler h) : options(o), handler(std::move(h)) {}

  // Kept out of the constructor so that ~Impl runs when something here throws: the object is
  // complete by then, and the destructor frees whatever had been opened.
  void start(const TestCa& ca) {
    ctx = make_server_context(ca, options.protocol);
    // Non-blocking, so that a client that vanishes between poll and accept4 cannot leave the
    // accept thread stuck where wake_fd does not reach it. Accepted sockets do not inherit this on
    // Linux and stay blocking, as serve() needs.
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) throw std::runtime_error("ScriptedUpstream: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads the choice back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 128) != 0 ||
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error(std::string("ScriptedUpstream: cannot listen: ") +
                               std::strerror(errno));
    }
    port = ntohs(addr.sin_port);
    wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) throw std::runtime_error("ScriptedUpstream: eventfd failed");
    // Started last, because the thread uses listen_fd and wake_fd without taking the lock.
    accept_thread = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      for (Connection& c : connections) {
        // Shut down, not closed: this wakes a thread blocked in a read or write on the socket, and
        // the descriptor stays valid until that thread closes it.
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      }
    }
    // Wakes the connection threads that sit in wait_unless_stopping.
    changed.notify_all();
    if (wake_fd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    }
    // Joined first, since this thread is the only one that adds connections; after that the list
    // can be walked without the lock.
    if (accept_thread.joinable()) accept_thread.join();
    // No connection is added any more; each one added was shut down above.
    for (Connection& c : connections) {
      // The lock must not be held here, because serve() takes it on its way out.
      if (c.thread.joinable()) c.thread.join();
    }
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    SSL_CTX_free(ctx);
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so a stop wins over a client that is waiting to be
      // accepted. The eventfd is never read and therefore stays readable.
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These concern one interrupted call or one client that has already gone, so the loop
        // polls again. Any other error ends accepting, while the connections already running go
        // on.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
          continue;
        }
        return;
      }
      // Without Nagle's algorithm, a small piece of a scripted reply goes out when it is written
      // instead of waiting for an acknowledgement.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      {
        std::lock_guard lock(mu);
        // The destructor has already walked the list, so a connection added now would never be
        // shut down and its join could hang.
        if (stopping) {
          ::close(fd);
          return;
        }
        Connection& c = connections.emplace_back();
        c.index = accepted++;
        c.fd = fd;
        ++open;
        // Started once index and fd are set, as serve() reads both without the lock.
        c.thread = std::thread([this, &c] { serve(c); });
      }
      changed.notify_all();
    }
  }

  // Lowers the open count and wakes those waiting on it. A repeated call changes nothing, so the
  // count cannot drop twice for one connection.
  void mark_closed(Connection& c) {
    {
      std::lock_guard lock(mu);
      if (!c.open) return;
      c.open = false;
      --open;
    }
    changed.notify_all();
  }

  // The body of a connection's thread, from the handshake to the closing of the descriptor. A
  // failed handshake leaves `step` at Gone, so it ends like a client that disappeared.
  void serve(Connection& c) {
    block_sigpipe();
    SSL* ssl = SSL_new(ctx);
    bool ok = ssl && SSL_set_fd(ssl, c.fd) == 1 && SSL_accept(ssl) == 1;
    if (ok && options.protocol == ScriptedProtocol::Http2) {
      const unsigned char* alpn = nullptr;
      unsigned int alpn_len = 0;
      // A client that sends no ALPN extension never gets to select_h2, and its handshake succeeds.
      // The selected name is then empty and the connection is refused here.
      SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
      ok = std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) == "h2";
    }
    ERR_clear_error();
    Step step = Step::Gone;
    if (ok)
      step =
          options.protocol == ScriptedProtocol::Http2 ? serve_http2(c, ssl) : serve_http1(c, ssl);
    if (step == Step::Close) {
      // An orderly close: close_notify tells the TLS layer, then the end of the write side tells
      // TCP, while the read side stays open for linger().
      SSL_shutdown(ssl);
      ERR_clear_error();
      ::shutdown(c.fd, SHUT_WR);
      // Done before lingering, so that a test waiting for the open count is not held up for as
      // long as kLinger.
      mark_closed(c);
      linger(c.fd);
    } else {
      mark_closed(c);
    }
    // Does not close the socket, because SSL_set_fd leaves the descriptor to its owner; it is
    // closed below under the lock.
    SSL_free(ssl);
    std::lock_guard lock(mu);
    ::close(c.fd);
    c.fd = -1;
  }

  // Reads and drops what the client still sends until it closes, for at most kLinger.
  static void linger(int fd) {
    // One deadline for the whole wait: each poll gets only the time that is left, so a client that
    // keeps sending cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + kLinger;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      // Read from the socket directly, without decrypting, since the bytes are thrown away. A
      // result of 0 is the client's own close.
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
  }

  // Waits `delay` unless the server is being destroyed; false when it is.
  bool wait_unless_stopping(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu);
    // `changed` is also notified when connections open and close; the predicate sends such
    // wake-ups back to waiting for the rest of the delay.
    return !changed.wait_for(lock, delay, [this] { return stopping; });
  }

  // Calls the handler, logs the request and writes the reply.
  Step answer(SSL* ssl, ScriptedRequest request) {
    // The handler is copied under the lock and called without it, so it may itself call requests()
    // or set_handler(), and a slow one does not hold up other connections. Handlers can thus run
    // on several connection threads at once and must guard the state they share.
    Handler h;
    {
      std::lock_guard lock(mu);
      h = handler;
    }
    ScriptedReply reply;
    try {
      if (h) reply = h(request);
    } catch (const std::exception& e) {
      // An exception that left the thread's function would end the whole test process, so it is
      // reported and the connection closed instead.
      std::cerr << "ScriptedUpstream: the handler threw: " << e.what() << "\n";
      reply.close = true;
    }
    {
      std::lock_guard lock(mu);
      // Logged before any byte of the reply is written, so a client that has received its answer
      // finds the request in requests().
      log.push_back(std::move(request));
    }
    // TLS 1.3: the ticket goes out with the next write, ahead of the reply's bytes.
    if (reply.new_session_ticket) SSL_new_session_ticket(ssl);
    if (!write_all(ssl, reply.bytes)) return Step::Gone;
    if (!reply.repeat.empty()) {
      // Written piece by piece, so a very long body needs only one copy of the piece in memory.
      for (std::size_t i = 0; i < reply.repeat_count; ++i) {
        if (!write_all(ssl, reply.repeat)) return Step::Gone;
      }
    }
    if (!reply.unsolicited.empty()) {
      // This thread reads nothing during the delay, so a request the client sends meanwhile is
      // answered only after the unsolicited bytes.
      if (!wait_unless_stopping(reply.unsolicited_delay)) return Step::Gone;
      if (!write_all(ssl, reply.unsolicited)) return Step::Gone;
      std::lock_guard lock(mu);
      // Counted after the write has succeeded, so a test can wait for the count to know that the
      // bytes were handed to the socket.
      ++unsolicited_written;
    }
    return reply.close ? Step::Close : Step::Continue;
  }

  // Serves one request after another. A request is taken to end at its blank line, so this is for
  // requests without a body. Bytes after the blank line stay in `in`, and a pipelined request is
  // served from there without another read.
  Step serve_http1(Connection& c, SSL* ssl) {
    std::string in;
    std::size_t on_connection = 0;
    for (;;) {
      std::size_t end = in.find("\r\n\r\n");
      while (end == std::string::npos) {
        if (in.size() > kMaxRequestHead) return Step::Gone;
        // The blank line can be split between two reads, so the next search goes back 3 bytes:
        // with 10 bytes buffered it starts at 7, where "\r\n\r" may already stand.
        const std::size_t searched = in.size() < 3 ? 0 : in.size() - 3;
        if (!read_more(ssl, in)) return Step::Gone;
        end = in.find("\r\n\r\n", searched);
      }
      ScriptedRequest request = parse_http1_head(std::string_view(in).substr(0, end));
      in.erase(0, end + 4);
      request.connection = c.index;
      request.on_connection = on_connection++;
      const Step step = answer(ssl, std::move(request));
      if (step != Step::Continue) return step;
    }
  }

  // Reads the client preface, then frame after frame, gathering header blocks until one is
  // complete and makes a request. A request is answered as soon as its header block is complete,
  // without waiting for a body. Streams are answered one at a time, so frames that arrive during
  // an answer, a reset among them, are read only after it.
  Step serve_http2(Connection& c, SSL* ssl) {
    std::string in;
    while (in.size() < h2::kClientPreface.size()) {
      if (!read_more(ssl, in)) return Step::Gone;
    }
    if (!in.starts_with(h2::kClientPreface)) return Step::Gone;
    in.erase(0, h2::kClientPreface.size());
    // Sent before any other frame, as HTTP/2 requires of a server; a test can leave it out through
    // the options.
    if (options.send_settings && !write_all(ssl, h2::settings(options.settings))) return Step::Gone;

    nghttp2_hd_inflater* raw_inflater = nullptr;
    if (nghttp2_hd_inflate_new(&raw_inflater) != 0) return Step::Gone;
    // One inflater for the whole connection, since HPACK's dynamic table carries over from one
    // header block to the next.
    const std::unique_ptr<nghttp2_hd_inflater, InflaterDeleter> inflater(raw_inflater);
    std::set<std::int32_t> streams_seen;
    std::size_t on_connection = 0;
    std::string block;              // the header block being gathered
    std::int32_t block_stream = 0;  // its stream; 0 when no block is open
    for (;;) {
      // A frame header is 9 bytes: 3 of length, 1 of type, 1 of flags and 4 of stream number.
      while (in.size() < 9) {
        if (!read_more(ssl, in)) return Step::Gone;
      }
      // get_u32 takes in the type byte as well, and the shift drops it: the bytes 00 00 08 06 read
      // as 0x806 and give a length of 8.
      const std::size_t length = get_u32(in, 0) >> 8;
      const auto type = static_cast<std::uint8_t>(in[3]);
      const auto flags = static_cast<std::uint8_t>(in[4]);
      // The top bit is reserved and not part of the stream number.
      const auto stream = static_cast<std::int32_t>(get_u32(in, 5) & 0x7fffffff);
      if (length > kMaxFramePayload) return Step::Gone;
      while (in.size() < 9 + length) {
        if (!read_more(ssl, in)) return Step::Gone;
      }
      const std::string payload = in.substr(9, length);
      in.erase(0, 9 + length);
      if (block_stream != 0 && (type != h2::kContinuation || stream != block_stream)) {
        return Step::Gone;  // a header block interrupted: a connection error
      }

      bool block_done = false;
      switch (type) {
        case h2::kSettings:
          // An acknowledgement must not be acknowledged, or the two sides would answer each other
          // without end. The client's values are not applied.
          if (!(flags & h2::kFlagAck) && !write_all(ssl, h2::settings_ack())) return Step::Gone;
          break;
        case h2::kPing:
          // The answer carries the same 8 bytes back, by which the client matches it to its ping.
          if (!(flags & h2::kFlagAck) && payload.size() == 8 &&
              !write_all(ssl, h2::ping(payload, true))) {
            return Step::Gone;
          }
          break;
        case h2::kRstStream:
          if (payload.size() >= 4) {
            std::lock_guard lock(mu);
            resets.emplace_back(stream, get_u32(payload, 0));
          }
          break;
        case h2::kGoaway:
          if (payload.size() >= 8) {
            std::lock_guard lock(mu);
            // The error code comes after the 4 bytes of the last stream number.
            goaways.push_back(get_u32(payload, 4));
          }
          break;
        case h2::kHeaders: {
          // The payload is an optional pad length, 5 optional bytes of priority, the block, then
          // the padding. With both flags, a pad length of 4 and 20 bytes in all, `first` is 6 and
          // the block has 10 bytes.
          std::size_t first = 0;
          std::size_t padding = 0;
          if (flags & h2::kFlagPadded) {
            if (payload.empty()) return Step::Gone;
            padding = static_cast<unsigned char>(payload[0]);
            first = 1;
          }
          if (flags & h2::kFlagPriority) first += 5;
          // Keeps the subtraction on the next line from wrapping around when the stated padding is
          // longer than the frame.
          if (first + padding > payload.size()) return Step::Gone;
          block = payload.substr(first, payload.size() - first - padding);
          block_stream = stream;
          block_done = (flags & h2::kFlagEndHeaders) != 0;
          break;
        }
        case h2::kContinuation:
          // Without an open block there is nothing to continue, so the connection is given up.
          if (block_stream == 0) return Step::Gone;
          block += payload;
          block_done = (flags & h2::kFlagEndHeaders) != 0;
          break;
        // Window updates are dropped with the rest, so keeping a reply within the client's
        // flow-control window is up to the handler that scripts it.
        default:  // DATA, PRIORITY, WINDOW_UPDATE, PUSH_PROMISE and unknown types
          break;
      }
      if (!block_done) continue;

      // Saved before block_stream is set back to 0, which lets frames of other types and streams
      // in again.
      const std::int32_t request_stream = block_stream;
      block_stream = 0;
      Fields fields;
      if (!inflate_block(inflater.get(), block, fields)) return Step::Gone;
      // A second block on a stream is its trailers: decoded (HPACK state) but not a request.
      if (!streams_seen.insert(request_stream).second) continue;
      ScriptedRequest request;
      request.connection = c.index;
      request.on_connection = on_connection++;
      request.stream_id = request_stream;
      for (const auto& [name, value] : fields) {
        // The pseudo-fields also stay in the request's headers, so a handler can look up
        // ":authority" there as well.
        if (name == ":method") request.method = value;
        if (name == ":path") request.target = value;
      }
      request.headers = std::move(fields);
      const Step step = answer(ssl, std::move(request));
      if (step != Step::Continue) return step;
    }
  }
};

ScriptedUpstream::ScriptedUpstream(const TestCa& ca, Options options, Handler handler)
    : impl_(std::make_unique<Impl>(options, std::move(handler))) {
  impl_->start(ca);
}

// Defined here because the unique_ptr's deleter needs the complete Impl.
ScriptedUpstream::~ScriptedUpstream() = default;

// Takes effect from the next request on; a call that is already running keeps the copy answer()
// made.
void ScriptedUpstream::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::uint16_t ScriptedUpstream::port() const {
  return impl_->port;
}

std::string ScriptedUpstream::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

// Returns a copy, so the caller can go through it while the connections add to the log.
std::vector<ScriptedRequest> ScriptedUpstream::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::size_t ScriptedUpstream::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t ScriptedUpstream::unsolicited_written() const {
  std::lock_guard lock(impl_->mu);
  return impl_->unsolicited_written;
}

std::size_t ScriptedUpstream::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

// Waits for exactly n and returns false on timeout. With n = 0 it succeeds at once if no client
// has connected yet, so a test for closing must first know that the connection was accepted.
bool ScriptedUpstream::wait_open_connections(std::size_t n,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->open == n; });
}

std::vector<std::pair<std::int32_t, std::uint32_t>> ScriptedUpstream::resets_received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->resets;
}

std::vector<std::uint32_t> ScriptedUpstream::goaways_received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->goaways;
}

// Writes the fields as given and adds none, content-length included, so a test decides how the
// body is framed and may make the two disagree.
std::string http1_response(unsigned status,
                           const std::vector<std::pair<std::string, std::string>>& fields,
                           std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason_phrase(status);
  out += "\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// Builds the answer of a well-behaved server for a pattern object of `size` bytes, in HTTP/2 form.
// ":status" must stay the first field, because honest_http1_answer takes the status from there.
std::vector<std::pair<std::string, std::string>> honest_answer_fields(
    const ScriptedRequest& request, std::uint64_t size, std::string& body) {
  body.clear();
  const bool head = request.method == "HEAD";
  const auto range = request.range();
  Fields fields;
  // An empty object has no satisfiable range, so every range on it ends here; past this point a
  // range implies size >= 1 and size - 1 cannot wrap.
  if (range && range->first >= size) {
    fields.emplace_back(":status", "416");
    fields.emplace_back("content-range", "bytes */" + std::to_string(size));
    fields.emplace_back("content-length", "0");
    return fields;
  }
  std::uint64_t first = 0;
  std::uint64_t length = size;
  fields.emplace_back(":status", range ? "206" : "200");
  fields.emplace_back("content-type", "application/octet-stream");
  fields.emplace_back("accept-ranges", "bytes");
  fields.emplace_back("etag", generated_object_etag(size));
  fields.emplace_back("last-modified", std::string(kLastModified));
  if (range) {
    first = range->first;
    // An open or overlong end is cut to the last byte: for a size of 100, both "bytes=90-" and
    // "bytes=90-200" give last 99 and length 10.
    const std::uint64_t last = std::min(range->second.value_or(size - 1), size - 1);
    length = last - first + 1;
    fields.emplace_back("content-range", "bytes " + std::to_string(first) + "-" +
                                             std::to_string(last) + "/" + std::to_string(size));
  }
  fields.emplace_back("content-length", std::to_string(length));
  // A HEAD answer keeps the content-length of the matching GET but has no body.
  if (!head) body = pattern_bytes(first, length);
  return fields;
}

std::string honest_http1_answer(const ScriptedRequest& request, std::uint64_t size) {
  std::string body;
  Fields fields = honest_answer_fields(request, size, body);
  const unsigned status = static_cast<unsigned>(std::stoul(fields.front().second));
  // HTTP/1.1 has no pseudo-fields; the status goes into the status line instead.
  fields.erase(fields.begin());
  return http1_response(status, fields, body);
}

std::string honest_h2_answer(const ScriptedRequest& request, std::uint64_t size) {
  std::string body;
  const Fields fields = honest_answer_fields(request, size, body);
  // With no DATA frame to follow, as for HEAD, a 416 or an empty object, the HEADERS frame has to
  // end the stream itself.
  if (body.empty()) return h2::headers(request.stream_id, fields, true);
  return h2::headers(request.stream_id, fields, false) + h2::data(request.stream_id, body, true);
}

namespace h2 {

// Puts the 9-byte header in front of the payload. It checks only that the length fits its 24 bits,
// not the client's frame size limit, so a test can also build a frame larger than the client
// accepts.
std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                  std::string_view payload) {
  if (payload.size() >= (std::size_t{1} << 24)) {
    throw std::length_error("h2::frame: payload too large for a frame");
  }
  std::string out;
  out.reserve(9 + payload.size());
  put_u24(out, static_cast<std::uint32_t>(payload.size()));
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put_u32(out, static_cast<std::uint32_t>(stream) & 0x7fffffff);
  out += payload;
  return out;
}

// Each entry takes 6 bytes, a 16-bit identifier and a 32-bit value: {4, 65535} becomes 00 04 00 00
// ff ff. SETTINGS concern the connection, hence stream 0.
std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
  std::string payload;
  for (const auto& [id, value] : entries) {
    payload += static_cast<char>(id >> 8);
    payload += static_cast<char>(id & 0xff);
    put_u32(payload, value);
  }
  return frame(kSettings, 0, 0, payload);
}

std::string settings_ack() {
  return frame(kSettings, kFlagAck, 0, {});
}

// Every field is a literal that leaves the HPACK dynamic table alone, so a block does not depend
// on those sent before it and can be used on any connection. ":status" with "200" takes 13 bytes:
// a zero, 7 and the name, 3 and the value.
std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block += '\0';  // literal without indexing, new name
    hpack_string(block, name);
    hpack_string(block, value);
  }
  return block;
}

// Splits a long block: 40000 bytes become HEADERS with 16384, CONTINUATION with 16384 and
// CONTINUATION with 7232. END_STREAM goes on the HEADERS frame even then, as CONTINUATION has no
// such flag, and END_HEADERS only on the last frame. Nothing may be sent between these frames.
std::string headers(std::int32_t stream,
                    const std::vector<std::pair<std::string, std::string>>& fields,
                    bool end_stream) {
  const std::string block = header_block(fields);
  const std::string_view all = block;
  const std::uint8_t end = end_stream ? kFlagEndStream : 0;
  if (all.size() <= kMaxFrameSize) return frame(kHeaders, end | kFlagEndHeaders, stream, all);
  std::string out = frame(kHeaders, end, stream, all.substr(0, kMaxFrameSize));
  for (std::size_t at = kMaxFrameSize; at < all.size(); at += kMaxFrameSize) {
    const bool last = at + kMaxFrameSize >= all.size();
    out += frame(kContinuation, last ? kFlagEndHeaders : 0, stream, all.substr(at, kMaxFrameSize));
  }
  return out;
}

std::string data(std::int32_t stream, std::string_view bytes, bool end_stream) {
  std::string out;
  // The body runs at least once, so empty `bytes` still give one empty frame, which can carry
  // END_STREAM.
  do {
    const std::string_view piece = bytes.substr(0, kMaxFrameSize);
    // Removed before the test below, so that `bytes` is empty exactly when this piece is the last.
    bytes.remove_prefix(piece.size());
    out += frame(kData, bytes.empty() && end_stream ? kFlagEndStream : 0, stream, piece);
  } while (!bytes.empty());
  return out;
}

std::string rst_stream(std::int32_t stream, std::uint32_t error_code) {
  std::string payload;
  put_u32(payload, error_code);
  return frame(kRstStream, 0, stream, payload);
}

// Sent on stream 0, as it concerns the whole connection; last_stream tells the client which of its
// streams may have been processed.
std::string goaway(std::int32_t last_stream, std::uint32_t error_code) {
  std::string payload;
  put_u32(payload, static_cast<std::uint32_t>(last_stream) & 0x7fffffff);
  put_u32(payload, error_code);
  return frame(kGoaway, 0, 0, payload);
}

// Sent on the client's stream, with the number of the promised one ahead of the block. The block
// is not split as in headers(), so it has to fit in one frame the client accepts.
std::string push_promise(std::int32_t stream, std::int32_t promised,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string payload;
  put_u32(payload, static_cast<std::uint32_t>(promised) & 0x7fffffff);
  payload += header_block(fields);
  return frame(kPushPromise, kFlagEndHeaders, stream, payload);
}

// Stream 0 enlarges the window of the whole connection, any other number that of the one stream.
std::string window_update(std::int32_t stream, std::uint32_t increment) {
  std::string payload;
  put_u32(payload, increment & 0x7fffffff);
  return frame(kWindowUpdate, 0, stream, payload);
}

// A PING payload is exactly 8 bytes: longer input is cut and shorter input filled with zero bytes,
// so "abc" is followed by five of them.
std::string ping(std::string_view opaque8, bool ack) {
  std::string payload(opaque8.substr(0, 8));
  payload.resize(8, '\0');
  return frame(kPing, ack ? kFlagAck : 0, 0, payload);
}

}  // namespace h2

}  // namespace qlr::test

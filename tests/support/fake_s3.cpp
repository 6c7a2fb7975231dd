// Threading: the io_context runs on two threads. The accept loop runs on a strand of its own and
// every connection coroutine on another; the destructor reaches the acceptor and the connections
// only by posting to their strands. `Impl::mu` guards the object table, the faults, the request
// log, the counters and the set of live connections; coroutines copy what they need out of them
// (object bodies by shared_ptr) and never hold the lock across a co_await.
#include "support/fake_s3.hpp"

#include <linux/sockios.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/use_tuple.hpp"
#include "support/text.hpp"

namespace qlr::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;    // body pieces when a chunk delay is set
constexpr std::size_t kWriteBytes = 1024 * 1024;  // body slices otherwise
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kRequestBodyLimit = 16 * 1024 * 1024;
// How long the destructor waits for open connections to finish before it stops the io_context
// regardless.
constexpr std::chrono::seconds kStopGrace{5};
constexpr std::chrono::milliseconds kDrainPoll{1};
// With a poll each millisecond, wait_sent gives up after about 2000 polls even if the peer never
// acknowledges.
constexpr std::chrono::milliseconds kDrainLimit{2000};
// ALPN wire format: each name is preceded by its length, here 8 for "http/1.1".
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The splitmix64 finaliser: every input bit affects every output bit.
std::uint64_t mix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The 8 pattern bytes of word `index` (offsets 8*index .. 8*index+7), in offset order.
void pattern_word(std::uint64_t index, char out[8]) {
  std::uint64_t w = mix64(index);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &w, 8);
  } else {
    // Lowest byte first, which is the order the memcpy gives on a little-endian machine, so the
    // pattern is the same on both.
    for (int i = 0; i < 8; ++i)
      out[i] = static_cast<char>(static_cast<unsigned char>(w >> (8 * i)));
  }
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-empty run of decimal digits that fits in 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports overflow through ec, so 18446744073709551616, one past the largest value,
  // gives nullopt like any malformed number.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

enum class RangeKind { Whole, Partial, Unsatisfiable };

// The default value means the whole object, so returning {} from resolve_range amounts to ignoring
// the Range header.
struct ResolvedRange {
  RangeKind kind = RangeKind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// S3 honours one range of bytes; several ranges, or anything it cannot parse, get the whole
// object. A range starting at or past the end (or any range of an empty object) is unsatisfiable.
ResolvedRange resolve_range(std::string_view value, std::uint64_t total) {
  value = trim(value);
  auto eq = value.find('=');
  if (eq == std::string_view::npos || !iequals(trim(value.substr(0, eq)), "bytes")) return {};
  std::string_view set = trim(value.substr(eq + 1));
  if (set.find(',') != std::string_view::npos) return {};
  auto dash = set.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = trim(set.substr(0, dash));
  std::string_view b = trim(set.substr(dash + 1));
  // Suffix form, the last N bytes: for an object of 1000 bytes, "bytes=-100" gives 900 to 999, and
  // "bytes=-5000" is cut down to 0 to 999. The total must not be 0 here, or total - 1 would wrap
  // around.
  if (a.empty()) {
    auto suffix = parse_decimal(b);
    if (!suffix) return {};
    if (*suffix == 0 || total == 0) return {RangeKind::Unsatisfiable};
    return {RangeKind::Partial, total - std::min(*suffix, total), total - 1};
  }
  auto first = parse_decimal(a);
  if (!first) return {};
  std::optional<std::uint64_t> last;
  if (!b.empty()) {
    last = parse_decimal(b);
    // A last byte before the first makes the header invalid rather than unsatisfiable, so
    // "bytes=9-5" gets the whole object.
    if (!last || *last < *first) return {};
  }
  if (*first >= total) return {RangeKind::Unsatisfiable};
  // An open or overlong end stops at the last byte: with 1000 bytes, "bytes=900-" and
  // "bytes=900-2000" both give 900 to 999.
  return {RangeKind::Partial, *first, last ? std::min(*last, total - 1) : total - 1};
}

// Formats a time as HTTP wants it, always in GMT: time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
// gmtime_r fills a local struct, so both io threads may call this at once.
std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The tag is the MD5 in lower-case hex with the quotation marks included, 34 characters in all,
// ready to be sent as a header value.
std::string md5_etag(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("FakeS3: EVP_Digest(md5) failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  out += '"';
  return out;
}

std::string error_xml(std::string_view code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) +
         "</Code></Error>";
}

std::string_view error_code_for(unsigned status) {
  switch (status) {
    case 400:
      return "InvalidRequest";
    case 403:
      return "AccessDenied";
    case 404:
      return "NoSuchKey";
    case 412:
      return "PreconditionFailed";
    case 416:
      return "InvalidRange";
    case 500:
      return "InternalError";
    case 503:
      return "SlowDown";
    default:
      return "InjectedFault";
  }
}

// Decides both whether body bytes follow the head and whether head_text writes a framing field:
// 1xx, 204 and 304 have neither.
bool status_has_body(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

// A copy is cheap even for a big object, because the bytes are shared and immutable; record()
// copies one for each request that finds its target.
struct StoredObject {
  std::shared_ptr<const std::string> bytes;
  std::optional<std::string> content_type;
  std::string etag;
  std::string last_modified;
};

// The entry under `target`, else under `target` without its query string.
template <typename Map>
auto find_entry(const Map& map, std::string_view target) -> decltype(map.end()) {
  // The full target is tried first, so an entry stored with its query string wins over one stored
  // under the bare path.
  auto it = map.find(std::string(target));
  if (it != map.end()) return it;
  auto q = target.find('?');
  if (q == std::string_view::npos) return map.end();
  return map.find(std::string(target.substr(0, q)));
}

// What to send: status, head fields, and a body that lies inside `owner`.
struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> owner;
  std::string_view body;
  bool send_body = true;  // false for HEAD and for statuses without a body
  Fault::Framing framing = Fault::Framing::Length;
};

void set_error_body(Reply& r, std::string_view code) {
  r.owner = std::make_shared<const std::string>(error_xml(code));
  // The view points into the string on the heap that owner keeps alive, so it stays valid when the
  // Reply is moved.
  r.body = *r.owner;
  r.headers.emplace_back("content-type", "application/xml");
}

// Builds the 200, 206 or 416 answer for an object that exists. The body is a view into the stored
// bytes, and owner keeps them alive even if the object is replaced or removed while the answer is
// being sent.
Reply object_reply(const StoredObject& object, const std::string* range_header,
                   const Fault& fault) {
  Reply r;
  const std::string& bytes = *object.bytes;
  const std::uint64_t total = bytes.size();
  ResolvedRange range;
  // With ignore_range set the range stays at its default, and the client gets a 200 with all bytes
  // although it asked for a part.
  if (range_header && !fault.ignore_range) range = resolve_range(*range_header, total);
  if (range.kind == RangeKind::Unsatisfiable) {
    r.status = 416;
    r.headers.emplace_back("content-range", "bytes */" + std::to_string(total));
    set_error_body(r, "InvalidRange");
    return r;
  }
  r.owner = object.bytes;
  if (range.kind == RangeKind::Partial) {
    r.status = 206;
    r.body = std::string_view(bytes).substr(range.first, range.last - range.first + 1);
    r.headers.emplace_back(
        "content-range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                             "/" +
                             (fault.unknown_total ? std::string("*") : std::to_string(total)));
  } else {
    r.status = 200;
    r.body = bytes;
  }
  if (object.content_type) r.headers.emplace_back("content-type", *object.content_type);
  r.headers.emplace_back("accept-ranges", "bytes");
  r.headers.emplace_back("etag", object.etag);
  r.headers.emplace_back("last-modified", object.last_modified);
  return r;
}

// Writes the status line and all fields up to the blank line. The framing field is written here
// and nowhere else, so answer() has to send the body in the same framing that it put into the
// Reply.
std::string head_text(const Reply& r, std::size_t request_number) {
  const bhttp::status known = bhttp::int_to_status(r.status);
  std::string reason =
      known == bhttp::status::unknown ? "Unknown" : std::string(bhttp::obsolete_reason(known));
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
  out += "date: " + http_date(std::time(nullptr)) + "\r\n";
  out += "server: qlr-fake-s3\r\n";
  out += "x-amz-request-id: " + std::to_string(request_number) + "\r\n";
  if (status_has_body(r.status)) {
    switch (r.framing) {
      case Fault::Framing::Length:
        // Taken from the body even when it will not be sent, so a HEAD reports the length a GET
        // would have. A reset fault does not lower it either: the client is promised the full
        // length and then cut off.
        out += "content-length: " + std::to_string(r.body.size()) + "\r\n";
        break;
      case Fault::Framing::Chunked:
        out += "transfer-encoding: chunked\r\n";
        break;
      case Fault::Framing::Close:
        out += "connection: close\r\n";
        break;
    }
  }
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

// A snapshot taken under the lock: later changes to the object or the fault do not touch a request
// that is already being answered.
struct Lookup {
  std::optional<StoredObject> object;
  Fault fault;
  std::size_t request_number = 0;
};

}  // namespace

std::string RecordedRequest::header(const std::string& lower_name) const {
  const std::string* value = find_header_pair(headers, lower_name);
  return value ? *value : std::string();
}

bool RecordedRequest::has_header(const std::string& lower_name) const {
  return find_header_pair(headers, lower_name) != nullptr;
}

char pattern_byte(std::uint64_t offset) {
  char word[8];
  pattern_word(offset >> 3, word);
  return word[offset & 7];
}

bool matches_pattern(std::uint64_t offset, std::string_view bytes) {
  // Compares bytes up to the next multiple of 8, then whole words, then the rest. For offset 5 and
  // 20 bytes these are 3 single bytes (offsets 5 to 7), two words and 1 byte at offset 24.
  std::size_t i = 0;
  while (i < bytes.size() && ((offset + i) & 7) != 0) {
    if (bytes[i] != pattern_byte(offset + i)) return false;
    ++i;
  }
  char word[8];
  for (; i + 8 <= bytes.size(); i += 8) {
    pattern_word((offset + i) >> 3, word);
    if (std::memcmp(bytes.data() + i, word, 8) != 0) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (bytes[i] != pattern_byte(offset + i)) return false;
  }
  return true;
}

// Hashes a short text holding the size, not the content, so a test can work out the tag of a
// generated object without having its bytes.
std::string generated_object_etag(std::uint64_t size) {
  return md5_etag("qlr-pattern:" + std::to_string(size));
}

struct FakeS3::Impl {
  // One accepted connection. Its destruction takes it out of `live`.
  struct Connection {
    Connection(Impl& owner, std::uint64_t id, tcp::socket socket)
        : owner(owner),
          id(id),
          stream(std::move(socket), owner.tls),
          timer(stream.get_executor()) {}
    // Takes mu, which is not recursive, so the last reference to a Connection must never be
    // dropped while the same thread holds that lock.
    ~Connection() {
      std::lock_guard lock(owner.mu);
      owner.live.erase(id);
      if (owner.live.empty()) owner.live_empty.notify_all();
    }
    Impl& owner;
    const std::uint64_t id;
    ssl::stream<tcp::socket> stream;  // on the connection's strand
    asio::steady_timer timer;         // delays; cancelled on stop
    // Only touched on the connection's strand, so it needs no lock. Answers that were cut short
    // are not counted.
    std::uint64_t answered = 0;       // requests answered on this connection
  };

  explicit Impl(const TestCa& ca);
  ~Impl();

  Lookup record(RecordedRequest request);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Connection> c);
  // Answers one request; false when the connection must end.
  asio::awaitable<bool> answer(Connection& c, const bhttp::request<bhttp::string_body>& req);
  asio::awaitable<bool> pause(Connection& c, std::chrono::milliseconds d);
  asio::awaitable<void> wait_sent(Connection& c);

  mutable std::mutex mu;
  std::map<std::string, StoredObject> objects;              // guarded by mu
  std::map<std::string, Fault> faults;                      // guarded by mu
  std::vector<RecordedRequest> log;                         // guarded by mu
  // Serves as the request number in x-amz-request-id and keeps growing when clear_requests()
  // empties the log.
  std::size_t requests_total = 0;                           // guarded by mu
  std::size_t accepted = 0;                                 // guarded by mu
  std::size_t closed = 0;                                   // guarded by mu
  std::size_t resumed = 0;                                  // guarded by mu
  std::uint64_t next_connection_id = 0;                     // guarded by mu
  // Weak references, so that this map does not keep a connection alive: the serve() coroutine owns
  // it, and its end removes the entry.
  std::map<std::uint64_t, std::weak_ptr<Connection>> live;  // guarded by mu
  std::condition_variable live_empty;
  // Set under mu but read without it by the coroutines, hence atomic.
  std::atomic<bool> stopping{false};

  std::string ca_file;
  ssl::context tls{ssl::context::tls_server};
  // Must stay declared after mu, live and live_empty. Members are destroyed in reverse order, and
  // destroying the io_context destroys suspended coroutines, whose connections still use those
  // three.
  asio::io_context ioc{2};
  // Keeps run() going while the destructor posts the closes; stop() ends it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::strand<asio::io_context::executor_type> accept_strand{ioc.get_executor()};
  tcp::acceptor acceptor{accept_strand};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
};

namespace {

// Offers nothing but HTTP/1.1: selects it when the client lists it, else no protocol at all.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpnHttp11, sizeof kAlpnHttp11, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // NOACK lets the handshake go on without a protocol, where an alert would have refused the
    // client.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Runs as the completion handler of the spawned coroutines. An exception is only printed, because
// throwing from a handler would leave ioc.run() and end the process.
void report_exception(const char* where, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::cerr << "FakeS3: " << where << ": " << ex.what() << "\n";
  } catch (...) {
    std::cerr << "FakeS3: " << where << ": unknown exception\n";
  }
}

}  // namespace

FakeS3::Impl::Impl(const TestCa& ca) : ca_file(ca.ca_file()) {
  boost::system::error_code ec;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                      ssl::context::single_dh_use,
                  ec);
  if (!ec) tls.use_certificate_chain(asio::buffer(ca.leaf_cert_pem()), ec);
  if (!ec) tls.use_private_key(asio::buffer(ca.leaf_key_pem()), ssl::context::pem, ec);
  if (ec) throw std::runtime_error("FakeS3: TLS setup: " + ec.message());
  // Leaves TLS 1.2 and newer.
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(tls.native_handle(), select_alpn, nullptr);

  // Port 0 lets the kernel pick a free port, which is read back below, so several servers can run
  // side by side.
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("FakeS3: listen on 127.0.0.1: " + ec.message());
  port = acceptor.local_endpoint().port();

  asio::co_spawn(accept_strand, accept_loop(),
                 [](std::exception_ptr e) { report_exception("accept loop", e); });
  // The threads start last: a throw further up then leaves no running thread behind, and port is
  // already set when the first coroutine runs.
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
}

// Shuts down in a fixed order: set the flag, close the acceptor and the sockets on their strands,
// wait for the connections to go, then stop the io_context and join. The threads must still be
// running during the wait, since they execute the closes and the ends of the coroutines.
FakeS3::Impl::~Impl() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu);
    // Set before the closes are posted and under the same lock that accept_loop takes to register
    // a connection. A new connection is therefore either in live already and closed below, or
    // never created.
    stopping = true;
    for (auto& [id, weak] : live) {
      // lock() gives null for a connection whose last reference is gone but whose destructor is
      // still waiting for mu.
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  asio::post(accept_strand, [this] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  for (auto& c : open) {
    asio::post(c->stream.get_executor(), [c] {
      boost::system::error_code ignored;
      // Wakes a coroutine that sleeps in pause(); closing the socket ends a pending read, write or
      // handshake with an error.
      c->timer.cancel();
      c->stream.lowest_layer().close(ignored);
    });
  }
  open.clear();  // the posted handlers hold their own references
  {
    std::unique_lock lock(mu);
    live_empty.wait_for(lock, kStopGrace, [this] { return live.empty(); });
  }
  // Whatever is still pending (a connection that ignored the close) dies with the io_context.
  ioc.stop();
  for (auto& t : threads) t.join();
}

// Looks up the object and the fault and logs the request under one lock, so a test never sees a
// request in the log that was matched against later settings.
Lookup FakeS3::Impl::record(RecordedRequest request) {
  std::lock_guard lock(mu);
  Lookup out;
  if (auto it = find_entry(objects, request.target); it != objects.end()) out.object = it->second;
  if (auto it = find_entry(faults, request.target); it != faults.end()) {
    const std::optional<std::string>& only = it->second.only_range;
    // has_header is needed because header() also gives "" for an absent field, which would equal
    // an empty only_range.
    if (!only || (request.has_header("range") && request.header("range") == *only)) {
      out.fault = it->second;
    }
  }
  out.request_number = ++requests_total;
  log.push_back(std::move(request));
  return out;
}

asio::awaitable<void> FakeS3::Impl::accept_loop() {
  asio::steady_timer backoff(accept_strand);
  for (;;) {
    // Each connection gets its own strand, and the accepted socket is bound to it, so its handlers
    // never run at the same time although two threads serve the io_context.
    asio::any_io_executor strand = asio::make_strand(ioc);
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_tuple);
    // Closing the acceptor in the destructor completes the pending accept with an error, and the
    // loop ends here rather than retrying.
    if (stopping || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or a connection that died in the backlog: go on after a breath.
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Declared outside the locked block, so the reference outlives the lock that ~Connection would
    // need.
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mu);
      ++accepted;
      // Checked again under mu: the destructor may have collected the live connections since the
      // check above.
      if (!stopping) {
        std::uint64_t id = next_connection_id++;
        c = std::make_shared<Connection>(*this, id, std::move(socket));
        live.emplace(id, c);
      }
    }
    if (!c) co_return;
    asio::co_spawn(strand, serve(std::move(c)),
                   [](std::exception_ptr e) { report_exception("connection", e); });
  }
}

// Runs one connection from handshake to close. The shared_ptr parameter keeps the Connection alive
// for as long as the coroutine runs, which lets answer(), pause() and wait_sent() take a plain
// reference. A failed handshake skips the loop but is still closed and counted.
asio::awaitable<void> FakeS3::Impl::serve(std::shared_ptr<Connection> c) {
  auto [hs] = co_await c->stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (!hs && SSL_session_reused(c->stream.native_handle()) == 1) {
    std::lock_guard lock(mu);
    ++resumed;
  }
  // Kept across requests, because a read may already take in the first bytes of the next request.
  beast::flat_buffer buffer;
  while (!hs && !stopping) {
    // A parser handles a single message, so each request needs a new one.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kRequestBodyLimit);
    auto [ec, n] = co_await bhttp::async_read(c->stream, buffer, parser, use_tuple);
    // Ends the connection without an answer when the client has closed it, when the request is
    // malformed and when a limit is exceeded.
    if (ec) break;
    const bool reusable = co_await answer(*c, parser.get());
    if (!reusable) break;
  }
  boost::system::error_code ignored;
  // After a reset fault or a stop the socket is closed already; the errors that this gives are
  // ignored.
  c->stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  c->stream.lowest_layer().close(ignored);
  // Counted once the socket is closed, so a test that sees the count can rely on the close.
  std::lock_guard lock(mu);
  ++closed;
}

// Sleeps on the connection's timer and tells whether to go on: false when the destructor cancelled
// the wait or is running. There is one timer per connection and expires_after cancels a wait in
// progress, so only one pause may be active at a time.
asio::awaitable<bool> FakeS3::Impl::pause(Connection& c, std::chrono::milliseconds d) {
  if (stopping) co_return false;
  c.timer.expires_after(d);
  auto [ec] = co_await c.timer.async_wait(use_tuple);
  // The flag is checked as well, because a timer that has just expired can no longer be cancelled
  // and reports success.
  co_return !ec && !stopping;
}

// Waits (a little while at most) until the peer has acknowledged everything written, so that an
// abortive close cannot discard body bytes still queued in the kernel.
asio::awaitable<void> FakeS3::Impl::wait_sent(Connection& c) {
  const int fd = c.stream.lowest_layer().native_handle();
  for (auto waited = std::chrono::milliseconds(0); waited < kDrainLimit; waited += kDrainPoll) {
    int queued = 0;
    // For a TCP socket SIOCOUTQ counts the bytes not yet acknowledged, including those already
    // sent. If the call fails, the wait is given up.
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) co_return;
    const bool paused = co_await pause(c, kDrainPoll);
    if (!paused) co_return;
  }
}

// g++ 12 at -O2 with the sanitizers takes this coroutine's frame as freed by a mismatched
// function: Asio's frame operator new inlines down to aligned_alloc, and g++ pairs the frame's
// own sized operator delete (which frees what its operator new allocated) with that call. A
// false positive of g++ on coroutine frames, silenced for this function alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<bool> FakeS3::Impl::answer(Connection& c,
                                           const bhttp::request<bhttp::string_body>& req) {
  RecordedRequest rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  std::optional<std::string> range_header;
  for (const auto& field : req) {
    std::string name = to_lower(field.name_string());
    // Only the first Range field takes effect, while the log keeps every field in the order
    // received.
    if (name == "range" && !range_header) range_header = std::string(field.value());
    rec.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  const bool is_head = req.method() == bhttp::verb::head;
  const bool is_get = req.method() == bhttp::verb::get;
  // Recorded before any fault acts, so a request that is dropped, delayed or cut off still appears
  // in the log.
  Lookup found = record(std::move(rec));
  const Fault& fault = found.fault;
  // The first request on a connection is answered as usual; one that arrives after an answer finds
  // the connection closed without a byte, as when a server drops an idle connection just as it is
  // reused.
  if (fault.close_reused_unanswered && c.answered > 0) co_return false;

  if (fault.delay.count() > 0) {
    const bool waited = co_await pause(c, fault.delay);
    if (!waited) co_return false;
  }

  Reply reply;
  // An injected status comes before the method and object checks, so it also applies to paths that
  // hold no object.
  if (fault.status) {
    reply.status = *fault.status;
    if (status_has_body(reply.status)) set_error_body(reply, error_code_for(reply.status));
  } else if (!is_get && !is_head) {
    reply.status = 405;
    set_error_body(reply, "MethodNotAllowed");
  } else if (!found.object) {
    reply.status = 404;
    set_error_body(reply, "NoSuchKey");
  } else {
    reply = object_reply(*found.object, range_header ? &*range_header : nullptr, fault);
  }
  // Only the sending is switched off; the body stays in the reply for head_text to take its length
  // from.
  reply.send_body = !is_head && status_has_body(reply.status);

  bool keep_alive = req.keep_alive();
  for (const auto& h : fault.extra_headers) {
    // Added after the reply's own fields without replacing any, so a name that is already there is
    // sent twice.
    reply.headers.push_back(h);
    if (iequals(h.first, "connection") && to_lower(h.second).find("close") != std::string::npos) {
      keep_alive = false;
    }
  }
  if (!req.keep_alive()) reply.headers.emplace_back("connection", "close");
  reply.framing = fault.framing;
  const bool chunked = reply.send_body && fault.framing == Fault::Framing::Chunked;

  const std::string head = head_text(reply, found.request_number);
  if (auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(head), use_tuple); ec) {
    co_return false;
  }

  std::string_view body = reply.send_body ? reply.body : std::string_view{};
  // The body is cut here and not in the Reply, so the head still describes all of it. With
  // reset_after_bytes at 0 the client gets the head and then the reset.
  std::size_t limit = body.size();
  if (fault.reset_after_bytes) limit = std::min(limit, *fault.reset_after_bytes);
  const bool paced = fault.chunk_delay.count() > 0;
  const std::size_t slice = paced ? kPieceBytes : kWriteBytes;
  for (std::size_t sent = 0; sent < limit;) {
    const std::size_t n = std::min(slice, limit - sent);
    if (chunked) {
      std::ostringstream size_line;
      // A chunk starts with its size in hex: 65536 bytes are announced as "10000". Size, data and
      // line end go out in a single write.
      size_line << std::hex << n << "\r\n";
      const std::string piece = size_line.str() + std::string(body.substr(sent, n)) + "\r\n";
      auto [ec, written] = co_await asio::async_write(c.stream, asio::buffer(piece), use_tuple);
      if (ec || stopping) co_return false;
      sent += n;
      continue;
    }
    auto [ec, written] =
        co_await asio::async_write(c.stream, asio::buffer(body.data() + sent, n), use_tuple);
    if (ec || stopping) co_return false;
    sent += n;
    // The pause falls between slices and not after the last: 200000 bytes go out as three slices
    // of 65536 and one of 3392, with three pauses.
    if (paced && sent < limit) {
      const bool waited = co_await pause(c, fault.chunk_delay);
      if (!waited) co_return false;
    }
  }

  // Comes before the final chunk and the TLS shutdown, so the client cannot take the cut body for
  // a complete one. The reset also follows when the body is shorter than the limit.
  if (fault.reset_after_bytes) {
    // An abortive close: RST instead of FIN, and no TLS close_notify either.
    co_await wait_sent(c);
    boost::system::error_code ignored;
    // Lingering for zero seconds makes close() send a RST and throw away whatever is still queued,
    // which is why wait_sent runs first.
    c.stream.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    c.stream.lowest_layer().close(ignored);
    co_return false;
  }
  if (chunked) {
    // The empty chunk that ends a chunked body; without it the client would go on waiting for
    // more.
    auto [ec, written] =
        co_await asio::async_write(c.stream, asio::buffer("0\r\n\r\n", 5), use_tuple);
    if (ec) co_return false;
  }
  if (reply.send_body && fault.framing == Fault::Framing::Close) {
    // The TLS close alert ends the body (the shutdown ends when the client closes too).
    co_await c.stream.async_shutdown(use_tuple);
    co_return false;
  }
  ++c.answered;
  // The answer is complete and does not announce the close, so the client learns that the
  // connection is gone only from the close itself.
  if (fault.close_after_answer) co_return false;
  co_return keep_alive;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Impl is built from *own_ca_, and members are initialised in the order of their declaration, so
// own_ca_ has to be declared before impl_.
FakeS3::FakeS3() : own_ca_(std::make_unique<TestCa>()), impl_(std::make_unique<Impl>(*own_ca_)) {}

// Impl keeps no reference to ca: it copies the CA file's path and loads the leaf certificate and
// key into its TLS context.
FakeS3::FakeS3(const TestCa& ca) : impl_(std::make_unique<Impl>(ca)) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
FakeS3::~FakeS3() = default;

void FakeS3::put_object(const std::string& path, std::string bytes,
                        std::optional<std::string> content_type) {
  std::string etag = md5_etag(bytes);
  store(path, std::move(bytes), std::move(content_type), std::move(etag));
}

void FakeS3::put_generated_object(const std::string& path, std::size_t size) {
  std::string bytes(size, '\0');
  char word[8];
  std::size_t i = 0;
  // A size of 20 gives two words, then bytes 16 to 19 one at a time, so matches_pattern(0, bytes)
  // holds for any size.
  for (; i + 8 <= size; i += 8) {
    pattern_word(i >> 3, word);
    std::memcpy(bytes.data() + i, word, 8);
  }
  for (; i < size; ++i) bytes[i] = pattern_byte(i);
  // The bytes follow from the size alone; hashing a few hundred MiB would only slow tests down.
  std::string etag = generated_object_etag(size);
  store(path, std::move(bytes), "application/octet-stream", std::move(etag));
}

void FakeS3::store(const std::string& path, std::string bytes,
                   std::optional<std::string> content_type, std::string etag) {
  StoredObject object;
  object.etag = std::move(etag);
  object.last_modified = http_date(std::time(nullptr));
  object.content_type = std::move(content_type);
  // The object is built before the lock is taken, so coroutines never wait for the string to be
  // moved or the date formatted. Replacing an entry leaves answers under way with the old bytes.
  object.bytes = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(impl_->mu);
  impl_->objects.insert_or_assign(path, std::move(object));
}

void FakeS3::remove_object(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->objects.erase(path);
}

// Replaces an earlier fault for the path as a whole, without merging fields, and applies to
// requests recorded from now on.
void FakeS3::set_fault(const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.insert_or_assign(path, std::move(fault));
}

void FakeS3::clear_fault(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.erase(path);
}

std::vector<RecordedRequest> FakeS3::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, which stays as it is while further requests arrive.
  return impl_->log;
}

std::size_t FakeS3::request_count() const {
  std::lock_guard lock(impl_->mu);
  // Counts the log, so it starts again from 0 after clear_requests().
  return impl_->log.size();
}

void FakeS3::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

std::size_t FakeS3::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t FakeS3::connections_closed() const {
  std::lock_guard lock(impl_->mu);
  // Goes up once serve() has closed the socket, failed handshakes included, so it may trail
  // connections_accepted() for a moment.
  return impl_->closed;
}

std::size_t FakeS3::sessions_resumed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->resumed;
}

std::uint16_t FakeS3::port() const {
  // Needs no lock, since the port is set before the threads start and never changes.
  return impl_->port;
}

std::string FakeS3::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::string FakeS3::url_localhost(const std::string& path) const {
  return "https://localhost:" + std::to_string(impl_->port) + path;
}

const std::string& FakeS3::ca_file() const {
  return impl_->ca_file;
}

}  // namespace qlr::test

// Checks the scripted upstream itself, so that tests of a lying or flooding upstream can trust it:
// its honest answers fetched with libcurl over HTTP/1.1 and HTTP/2 (byte for byte against the
// pattern), the request log and connection counts, unsolicited bytes and the close after them, the
// frames an HTTP/2 client sends (CONTINUATION, RST_STREAM, GOAWAY, SETTINGS and PING answered), the
// ALPN refusal, and a flood that ends when its client goes and when the server is destroyed.
#include "support/scripted_upstream.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/curl_client.hpp"
#include "support/fake_s3.hpp"
#include "support/test_ca.hpp"

namespace qlr::test {
namespace {

using namespace std::chrono_literals;

// The size of the object most honest answers pretend to serve. The expected numbers below follow
// from it: byte 99999 is the last one, and a range starting at 100000 is the first that cannot be
// satisfied.
constexpr std::uint64_t kSize = 100000;
constexpr std::chrono::milliseconds kWait = 10s;

ScriptedReply reply_of(std::string bytes) {
  ScriptedReply reply;
  reply.bytes = std::move(bytes);
  return reply;
}

ScriptedUpstream::Options options_for(ScriptedProtocol protocol) {
  ScriptedUpstream::Options options;
  options.protocol = protocol;
  return options;
}

struct Fetched {
  CURLcode error = CURLE_OK;
  long status = 0;
  long http_version = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value whose name matches exactly, case included, so callers pass the lower-case
  // form. An absent header and an empty one both give an empty string.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
};

// libcurl may deliver one body in many pieces, so each is appended. Returning any count other than
// the bytes offered would make libcurl abort the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Fetched*>(user)->body.append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, and the status line and the blank line at the end come
// through here as well.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  add_header_line(static_cast<Fetched*>(user)->headers, std::string_view(data, size * n));
  return size * n;
}

// A libcurl client trusting the test CA. One easy handle, so consecutive fetches reuse the
// connection; destroying it closes the connection.
class Fetcher {
 public:
  Fetcher(std::string ca_file, long http_version)
      : easy_(curl_easy_init()), ca_file_(std::move(ca_file)), http_version_(http_version) {}
  ~Fetcher() { curl_easy_cleanup(easy_); }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Every option is set again on each call, because the two data pointers refer to this call's
  // `out` and are stale once it has returned. What carries over between calls is the handle's
  // connection cache, which lets the next fetch reuse the connection.
  Fetched get(const std::string& url, const std::string& header) {
    Fetched out;
    curl_slist* list = curl_slist_append(nullptr, header.c_str());
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, http_version_);
    curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_file_.c_str());
    // Turns off libcurl's built-in certificate directory, leaving the test CA file as the source
    // of trust.
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    // Proxy variables in the environment must not divert a request meant for the loopback address.
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    // Bounds the whole transfer, so a stalled upstream shows up as a timeout in `error` instead of
    // hanging the test.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &out);
    out.error = curl_easy_perform(easy_);
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &out.http_version);
    // libcurl keeps the pointer to the list and does not copy it, so the handle has to let go of
    // it before it is freed.
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return out;
  }

 private:
  CURL* easy_;
  std::string ca_file_;
  long http_version_;
};

// A bare blocking TLS client, for bytes libcurl would not send or would hide. Reads and writes
// fail after 10 s instead of holding the test.
class TlsClient {
 public:
  // Connects and shakes hands offering `alpn` (wire format); connected() tells how it went.
  TlsClient(std::uint16_t port, const std::string& ca_file, std::string_view alpn) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) {
      throw std::runtime_error("TlsClient: cannot set up the TLS context");
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, since on Linux the send limit also bounds connect(), and both limits
    // then cover the handshake.
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Leaves `ssl_` null and `connected_` false. The destructor copes with that, but a test must
    // check connected() before it reads or writes.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned int>(alpn.size()));
    connected_ = SSL_connect(ssl_) == 1;
    // A refused handshake is an expected outcome here, yet it leaves entries in this thread's
    // OpenSSL error queue. SSL_get_error looks at that queue, so leftovers would distort the
    // result of a later call.
    ERR_clear_error();
  }
  // SSL_set_fd does not hand the descriptor over to the SSL object, so it is closed separately,
  // unless close() has already done so and left -1.
  ~TlsClient() {
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }

  // Without partial-write mode, SSL_write_ex succeeds only once all the bytes are written, so
  // `written` needs no check of its own.
  bool write(std::string_view bytes) {
    std::size_t written = 0;
    return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1;
  }

  // Exactly `n` bytes, or nothing when the connection ends or stalls first.
  std::optional<std::string> read_exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t have = 0;
    while (have < n) {
      std::size_t got = 0;
      // One call returns at most one TLS record, 16384 bytes of data, hence the loop: reading
      // 100000 bytes takes at least seven rounds. Bytes already gathered are dropped on failure.
      if (SSL_read_ex(ssl_, out.data() + have, n - have, &got) != 1) return std::nullopt;
      have += got;
    }
    return out;
  }

  // Everything until the connection ends; `clean` tells whether it ended with a close_notify.
  std::string read_to_end(bool& clean) {
    std::string out;
    char buffer[4096];
    for (;;) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, buffer, sizeof buffer, &got) != 1) {
        // A failed SSL_read_ex returns 0, which is the value SSL_get_error is given. Only a
        // received close_notify yields SSL_ERROR_ZERO_RETURN; a timeout or a bare TCP close sets
        // `clean` to false, and the bytes read so far are still returned.
        clean = SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return out;
      }
      out.append(buffer, got);
    }
  }

  // Sends a close_notify and closes the socket.
  void close() {
    // A single call sends the close_notify without waiting for the peer's. `ssl_` stays allocated
    // for the destructor, while `fd_` becomes -1 so that a descriptor number reused meanwhile is
    // not closed by mistake.
    SSL_shutdown(ssl_);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

// ALPN wire format puts a length byte before each name: 8 and the eight characters of "http/1.1"
// make 9 bytes, 2 and "h2" make 3. The hex escapes end where they should because 'h' is not a hex
// digit.
constexpr std::string_view kAlpnHttp1{"\x08http/1.1", 9};
constexpr std::string_view kAlpnH2{"\x02h2", 3};

TEST(ScriptedUpstreamTest, Http1HonestAnswersOverOneConnectionAreLoggedUntilTheClientCloses) {
  TestCa ca;
  ScriptedUpstream upstream(
      ca, {}, [](const ScriptedRequest& r) { return reply_of(honest_http1_answer(r, kSize)); });
  {
    // The client lives in an inner scope so that its destructor closes the connection before the
    // wait for zero open connections.
    Fetcher client(ca.ca_file(), CURL_HTTP_VERSION_1_1);
    // Both ends of a byte range are inclusive, so 100-1099 asks for 1099 - 100 + 1 = 1000 bytes.
    const Fetched part = client.get(upstream.url("/bucket/key?x=1"), "Range: bytes=100-1099");
    ASSERT_EQ(part.error, CURLE_OK);
    EXPECT_EQ(part.http_version, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), "bytes 100-1099/100000");
    ASSERT_EQ(part.body.size(), 1000u);
    EXPECT_TRUE(matches_pattern(100, part.body));

    const Fetched tail = client.get(upstream.url("/bucket/key"), "Range: bytes=99990-");
    ASSERT_EQ(tail.error, CURLE_OK);
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.header("content-range"), "bytes 99990-99999/100000");
    EXPECT_TRUE(tail.body.size() == 10 && matches_pattern(99990, tail.body));

    // The first offset past the end: no byte can be served, so the status is 416 and Content-Range
    // carries only the total.
    const Fetched past = client.get(upstream.url("/bucket/key"), "Range: bytes=100000-");
    ASSERT_EQ(past.error, CURLE_OK);
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.header("content-range"), "bytes */100000");

    // Three fetches but one accepted connection shows that the answers left it fit for reuse.
    EXPECT_EQ(upstream.connections_accepted(), 1u);
    EXPECT_EQ(upstream.open_connections(), 1u);
  }
  EXPECT_TRUE(upstream.wait_open_connections(0, kWait));

  const std::vector<ScriptedRequest> log = upstream.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/bucket/key?x=1");
  EXPECT_EQ(log[0].stream_id, 0);
  EXPECT_EQ(log[0].header("host"), "127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_EQ(log[0].range(), (std::pair{std::uint64_t{100}, std::optional<std::uint64_t>(1099)}));
  // An open-ended range has a start but no last byte, which range() reports as an empty optional.
  EXPECT_EQ(log[1].range(), (std::pair{std::uint64_t{99990}, std::optional<std::uint64_t>()}));
  // `connection` counts from 0 across the server, `on_connection` from 0 within one connection, so
  // these three requests are 0, 1 and 2 on connection 0.
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].connection, 0u);
    EXPECT_EQ(log[i].on_connection, i);
  }
}

TEST(ScriptedUpstreamTest, Http2HonestAnswersReachLibcurlOnStreamsOfOneConnection) {
  TestCa ca;
  ScriptedUpstream upstream(ca, options_for(ScriptedProtocol::Http2), [](const ScriptedRequest& r) {
    return reply_of(honest_h2_answer(r, kSize));
  });
  {
    // This mode offers HTTP/2 through ALPN but accepts HTTP/1.1 too, which is why the version
    // actually used is checked below.
    Fetcher client(ca.ca_file(), CURL_HTTP_VERSION_2TLS);
    // 40000 bytes: three DATA frames, within the default windows.
    const Fetched first = client.get(upstream.url("/bucket/key"), "Range: bytes=1000-40999");
    ASSERT_EQ(first.error, CURLE_OK);
    EXPECT_EQ(first.http_version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.header("content-range"), "bytes 1000-40999/100000");
    ASSERT_EQ(first.body.size(), 40000u);
    EXPECT_TRUE(matches_pattern(1000, first.body));

    const Fetched second = client.get(upstream.url("/bucket/key?v=2"), "Range: bytes=5-9");
    ASSERT_EQ(second.error, CURLE_OK);
    EXPECT_EQ(second.status, 206);
    EXPECT_TRUE(second.body.size() == 5 && matches_pattern(5, second.body));
    EXPECT_EQ(upstream.connections_accepted(), 1u);
  }
  EXPECT_TRUE(upstream.wait_open_connections(0, kWait));

  const std::vector<ScriptedRequest> log = upstream.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].stream_id, 1);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/bucket/key");
  EXPECT_EQ(log[0].header(":authority"), "127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_EQ(log[0].header("range"), "bytes=1000-40999");
  // Streams opened by a client have odd numbers, so the second request on the connection is stream
  // 3.
  EXPECT_EQ(log[1].stream_id, 3);
  EXPECT_EQ(log[1].target, "/bucket/key?v=2");
  EXPECT_EQ(log[1].on_connection, 1u);
}

TEST(ScriptedUpstreamTest, UnsolicitedBytesFollowTheReplyThenTheConnectionClosesCleanly) {
  TestCa ca;
  // Declared before the server because the handler captures it by reference: it is then destroyed
  // after the server.
  const std::string answer = http1_response(200, {{"content-length", "2"}}, "ok");
  ScriptedUpstream upstream(ca, {}, [&](const ScriptedRequest&) {
    ScriptedReply reply = reply_of(answer);
    // A complete, well-formed response that no request asked for; its length of 5 matches "extra".
    reply.unsolicited = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nextra";
    reply.unsolicited_delay = 20ms;
    // The close is what lets read_to_end() finish before its read timeout, and `clean` then proves
    // that a close_notify came first.
    reply.close = true;
    return reply;
  });
  TlsClient client(upstream.port(), ca.ca_file(), kAlpnHttp1);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.write("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(client.read_exact(answer.size()), answer);
  bool clean = false;
  EXPECT_EQ(client.read_to_end(clean), "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nextra");
  EXPECT_TRUE(clean);
  EXPECT_TRUE(upstream.wait_open_connections(0, kWait));
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].target, "/a");
}

TEST(ScriptedUpstreamTest, Http2HeaderBlocksAcrossContinuationAreDecodedAndClientFramesRecorded) {
  TestCa ca;
  ScriptedUpstream upstream(ca, options_for(ScriptedProtocol::Http2), [](const ScriptedRequest& r) {
    return reply_of(honest_h2_answer(r, 100));
  });
  TlsClient client(upstream.port(), ca.ca_file(), kAlpnH2);
  ASSERT_TRUE(client.connected());
  const std::vector<std::pair<std::string, std::string>> fields = {{":method", "GET"},
                                                                   {":scheme", "https"},
                                                                   {":authority", "127.0.0.1"},
                                                                   {":path", "/b/k"},
                                                                   {"range", "bytes=5-9"}};
  const std::string block = h2::header_block(fields);
  // The header block is cut after 10 bytes, so neither frame can be decoded alone. END_STREAM goes
  // on HEADERS, as CONTINUATION has no such flag, and END_HEADERS on the last piece. No other
  // frame may come between the two.
  ASSERT_TRUE(client.write(std::string(h2::kClientPreface) + h2::settings({{2, 0}}) +
                           h2::frame(h2::kHeaders, h2::kFlagEndStream, 1, block.substr(0, 10)) +
                           h2::frame(h2::kContinuation, h2::kFlagEndHeaders, 1, block.substr(10)) +
                           h2::ping("12345678", false)));

  // The expected answer comes from the same helper the handler calls, given a hand-built request
  // with just the stream number and headers filled in.
  ScriptedRequest expected;
  expected.stream_id = 1;
  expected.headers = fields;
  const std::string answer = honest_h2_answer(expected, 100);
  // The comparison is byte for byte, so it also fixes the order: the server's own SETTINGS, the
  // acknowledgement of the client's, the answer, then the PING returned with the same eight bytes.
  const std::string wanted =
      h2::settings() + h2::settings_ack() + answer + h2::ping("12345678", true);
  EXPECT_EQ(client.read_exact(wanted.size()), wanted);

  ASSERT_TRUE(client.write(h2::rst_stream(1, 8) + h2::goaway(1, 0)));
  client.close();
  // The records are read only once the connection has ended, so that the frames sent just before
  // the close have been taken in.
  ASSERT_TRUE(upstream.wait_open_connections(0, kWait));
  EXPECT_EQ(upstream.resets_received(),
            (std::vector<std::pair<std::int32_t, std::uint32_t>>{{1, 8}}));
  // The recorded value is the second argument of goaway(1, 0), its error code, not the last stream
  // number 1.
  EXPECT_EQ(upstream.goaways_received(), std::vector<std::uint32_t>{0});
  const std::vector<ScriptedRequest> log = upstream.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].stream_id, 1);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/b/k");
  EXPECT_EQ(log[0].headers, fields);
  EXPECT_EQ(log[0].range(), (std::pair{std::uint64_t{5}, std::optional<std::uint64_t>(9)}));
}

TEST(ScriptedUpstreamTest, Http2RefusesTheHandshakeOfAClientThatDoesNotOfferH2) {
  TestCa ca;
  ScriptedUpstream upstream(ca, options_for(ScriptedProtocol::Http2),
                            [](const ScriptedRequest&) { return ScriptedReply(); });
  TlsClient client(upstream.port(), ca.ca_file(), kAlpnHttp1);
  EXPECT_FALSE(client.connected());
  EXPECT_TRUE(upstream.wait_open_connections(0, kWait));
  // The connection counts as accepted although its TLS handshake failed.
  EXPECT_EQ(upstream.connections_accepted(), 1u);
}

// A head, then 16 KiB pieces of body for as long as the client takes them.
ScriptedReply flood_without_end(const ScriptedRequest&) {
  // With neither a length nor chunked encoding, an HTTP/1.1 body runs until the connection closes,
  // so an endless one is still well formed.
  ScriptedReply reply = reply_of("HTTP/1.1 200 OK\r\n\r\n");
  reply.repeat = std::string(16384, 'x');
  reply.repeat_count = std::numeric_limits<std::size_t>::max();
  return reply;
}

TEST(ScriptedUpstreamTest, AFloodStopsWhenItsClientGoesAndDoesNotHoldTheDestructor) {
  TestCa ca;
  // Held by pointer so that the test can destroy the server at a chosen moment and time it.
  auto upstream =
      std::make_unique<ScriptedUpstream>(ca, ScriptedUpstream::Options(), flood_without_end);
  TlsClient leaving(upstream->port(), ca.ca_file(), kAlpnHttp1);
  TlsClient staying(upstream->port(), ca.ca_file(), kAlpnHttp1);
  ASSERT_TRUE(leaving.connected() && staying.connected());
  for (TlsClient* client : {&leaving, &staying}) {
    ASSERT_TRUE(client->write("GET /flood HTTP/1.1\r\n\r\n"));
    // The head is 19 bytes, so 100000 bytes reach into the seventh 16384-byte piece: the flood is
    // well under way on both connections.
    const std::optional<std::string> start = client->read_exact(100000);
    ASSERT_TRUE(start.has_value());
    EXPECT_TRUE(start->starts_with("HTTP/1.1 200 OK\r\n\r\nxxx"));
  }
  ASSERT_TRUE(upstream->wait_open_connections(2, kWait));
  // One client goes: its flood's next write fails and its connection counts as closed.
  leaving.close();
  EXPECT_TRUE(upstream->wait_open_connections(1, kWait));
  // The other stopped reading: the server's write to it blocks until the destructor ends it.
  const auto before = std::chrono::steady_clock::now();
  // `staying` is still open here and its timeouts apply only to its own calls, so nothing on the
  // client side can release the blocked write.
  upstream.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace qlr::test

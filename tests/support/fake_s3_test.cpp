// Checks the fake S3 endpoint itself, through libcurl over HTTPS, so that the proxy's integration
// tests can trust what it serves: range answers byte for byte, faults, the request log, connection
// reuse and certificate checking.
#include "support/fake_s3.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/curl_client.hpp"
#include "support/wait.hpp"

namespace qlr::test {
namespace {

// A response as the two callbacks below build it up while the transfer runs. After a failed
// transfer it still holds what arrived before the error, which is how the reset fault can be
// checked for its 30 delivered bytes. `status` stays 0 when no response head came.
struct Fetched {
  CURLcode error = CURLE_OK;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // Names are compared exactly, so pass them in lower case. The first match wins, and an absent
  // header reads the same as an empty one; use has_header to tell them apart.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
  bool has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return h.first == name; });
  }
};

// libcurl may call this many times per body, with bytes that are not NUL-terminated, hence the
// explicit length. Returning anything but the full count would make libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Fetched*>(user)->body.append(data, size * n);
  return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  add_header_line(static_cast<Fetched*>(user)->headers, std::string_view(data, size * n));
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Far below the one-hour delay in StopsWithRequestsInFlight, so that test can tell a stopped
// server from a client that gave up. It is a `long` because libcurl reads this option as one
// through varargs.
constexpr long kFetchDeadlineMs = 30000;

// One easy handle, so consecutive fetches reuse the connection.
class Client {
 public:
  explicit Client(std::string ca_file) : easy_(curl_easy_init()), ca_file_(std::move(ca_file)) {}

  // The handle keeps its options between calls, so each one that varies is set again here, and a
  // HEAD or a range does not leak into the next fetch. Transfer failures are returned in `error`,
  // not asserted.
  Fetched get(const std::string& url, const std::vector<std::string>& headers = {},
              bool head = false) {
    Fetched out;
    std::unique_ptr<curl_slist, SlistDeleter> list;
    // Append returns the list's head, which stays the same after the first header. Without the
    // release, reset would free the very list it is being given.
    for (const auto& h : headers) list.reset(curl_slist_append(list.release(), h.c_str()));
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
    // Clears any built-in CA directory, so that trust rests on the given CA file.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    // Bypasses proxies for every host, even when the environment configures one.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    // A fetch the server never answers fails the test instead of holding it.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kFetchDeadlineMs);
    curl_easy_setopt(e, CURLOPT_NOBODY, head ? 1L : 0L);
    // Puts the handle back to GET after an earlier HEAD.
    if (!head) curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &out);
    out.error = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
    // libcurl keeps the caller's list pointer rather than a copy, and the list is freed on return,
    // so the handle must let go of it first.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    return out;
  }

 private:
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::string ca_file_;
};

// Letters a to z repeated: offset 10 is 'k' and offset 26 is 'a' again. A slice taken from the
// wrong offset shows up unless it is off by a multiple of 26.
std::string sample(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(FakeS3, WholeObjectAndSingleRanges) {
  FakeS3 s3;
  const std::string data = sample(100);
  s3.put_object("/bucket/key", data, "text/plain");
  Client client(s3.ca_file());

  Fetched whole = client.get(s3.url("/bucket/key"));
  ASSERT_EQ(whole.error, CURLE_OK) << curl_easy_strerror(whole.error);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(whole.header("content-length"), "100");
  EXPECT_EQ(whole.header("content-type"), "text/plain");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_FALSE(whole.has_header("content-range"));
  const std::string etag = whole.header("etag");
  // 32 hex digits plus the two quotes.
  EXPECT_EQ(etag.size(), 34u);  // a quoted MD5
  EXPECT_EQ(etag.front(), '"');

  // Both ends are inclusive, so 10-19 is ten bytes.
  Fetched mid = client.get(s3.url("/bucket/key"), {"Range: bytes=10-19"});
  EXPECT_EQ(mid.status, 206);
  EXPECT_EQ(mid.header("content-range"), "bytes 10-19/100");
  EXPECT_EQ(mid.header("content-length"), "10");
  EXPECT_EQ(mid.body, data.substr(10, 10));
  // A partial answer carries the etag of the whole object, not of the slice.
  EXPECT_EQ(mid.header("etag"), etag);

  Fetched open = client.get(s3.url("/bucket/key"), {"Range: bytes=0-"});
  EXPECT_EQ(open.status, 206);
  EXPECT_EQ(open.header("content-range"), "bytes 0-99/100");
  EXPECT_EQ(open.body, data);

  // An end beyond the object is clipped to its last byte, 99, leaving ten bytes.
  Fetched clipped = client.get(s3.url("/bucket/key"), {"Range: bytes=90-1000"});
  EXPECT_EQ(clipped.status, 206);
  EXPECT_EQ(clipped.header("content-range"), "bytes 90-99/100");
  EXPECT_EQ(clipped.body, data.substr(90));

  // A suffix range counts from the end: 100 - 5 = 95 is the first byte.
  Fetched suffix = client.get(s3.url("/bucket/key"), {"Range: bytes=-5"});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.header("content-range"), "bytes 95-99/100");
  EXPECT_EQ(suffix.body, data.substr(95));

  // The last valid offset is 99, so a start of 100 cannot be satisfied. The 416 still tells the
  // object's size.
  Fetched past = client.get(s3.url("/bucket/key"), {"Range: bytes=100-"});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("content-range"), "bytes */100");

  // Several ranges in one header are ignored and the whole object is served, not a multipart
  // answer.
  Fetched multi = client.get(s3.url("/bucket/key"), {"Range: bytes=0-1,5-6"});
  EXPECT_EQ(multi.status, 200);
  EXPECT_EQ(multi.body, data);

  // An end before the start makes the header invalid, which means it is ignored; 416 is kept for
  // well-formed ranges outside the object.
  Fetched malformed = client.get(s3.url("/bucket/key"), {"Range: bytes=9-3"});
  EXPECT_EQ(malformed.status, 200);
  EXPECT_EQ(malformed.body, data);

  // HEAD gives the headers the same ranged GET would give, so content-length is 10 although no
  // body follows.
  Fetched head = client.get(s3.url("/bucket/key"), {"Range: bytes=10-19"}, /*head=*/true);
  EXPECT_EQ(head.error, CURLE_OK);
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_EQ(head.header("content-range"), "bytes 10-19/100");
  EXPECT_TRUE(head.body.empty());

  Fetched missing = client.get(s3.url("/bucket/nope"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("<Code>NoSuchKey</Code>"), std::string::npos);

  // A query string does not hide the object.
  EXPECT_EQ(client.get(s3.url("/bucket/key?x-id=GetObject")).body, data);

  // Everything went over the one connection.
  EXPECT_EQ(s3.connections_accepted(), 1u);
}

TEST(FakeS3, RecordsRequests) {
  FakeS3 s3;
  s3.put_object("/b/k", sample(50));
  Client client(s3.ca_file());
  client.get(s3.url("/b/k"), {"Range: bytes=10-19", "X-Custom: Value"});
  client.get(s3.url("/b/other"));

  ASSERT_EQ(s3.request_count(), 2u);
  std::vector<RecordedRequest> log = s3.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/b/k");
  EXPECT_EQ(log[0].header("range"), "bytes=10-19");
  EXPECT_EQ(log[0].header("x-custom"), "Value");
  EXPECT_TRUE(log[0].has_header("host"));
  EXPECT_EQ(log[1].target, "/b/other");
  // Also shows that the first fetch's headers did not stay on the reused handle.
  EXPECT_FALSE(log[1].has_header("range"));

  s3.clear_requests();
  EXPECT_EQ(s3.request_count(), 0u);
  client.get(s3.url("/b/k"), {}, /*head=*/true);
  ASSERT_EQ(s3.request_count(), 1u);
  EXPECT_EQ(s3.requests()[0].method, "HEAD");
}

// Each set_fault replaces the path's previous fault. The faults that keep the connection alive
// come first, so that one accepted connection can be checked before the reset breaks it.
TEST(FakeS3, Faults) {
  FakeS3 s3;
  const std::string data = sample(100);
  s3.put_object("/b/k", data);
  Client client(s3.ca_file());

  s3.set_fault("/b/k", Fault{.status = 403});
  Fetched denied = client.get(s3.url("/b/k"), {"Range: bytes=0-9"});
  EXPECT_EQ(denied.status, 403);
  EXPECT_NE(denied.body.find("AccessDenied"), std::string::npos);

  s3.set_fault("/b/k", Fault{.ignore_range = true});
  Fetched ignored = client.get(s3.url("/b/k"), {"Range: bytes=0-9"});
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, data);

  s3.set_fault("/b/k", Fault{.unknown_total = true});
  Fetched unknown = client.get(s3.url("/b/k"), {"Range: bytes=0-9"});
  EXPECT_EQ(unknown.status, 206);
  EXPECT_EQ(unknown.header("content-range"), "bytes 0-9/*");
  EXPECT_EQ(unknown.body, data.substr(0, 10));

  // The client does not follow redirects, libcurl's default, so the 302 itself is seen.
  s3.set_fault("/b/k", Fault{.status = 302, .extra_headers = {{"location", "/b/elsewhere"}}});
  Fetched moved = client.get(s3.url("/b/k"));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "/b/elsewhere");

  s3.clear_fault("/b/k");
  Fetched plain = client.get(s3.url("/b/k"), {"Range: bytes=0-9"});
  EXPECT_EQ(plain.status, 206);
  EXPECT_EQ(plain.body, data.substr(0, 10));
  EXPECT_EQ(s3.connections_accepted(), 1u);

  // The head promises 100 bytes, 30 arrive, then the connection is reset.
  s3.set_fault("/b/k", Fault{.reset_after_bytes = 30});
  Fetched cut = client.get(s3.url("/b/k"));
  EXPECT_NE(cut.error, CURLE_OK);
  EXPECT_EQ(cut.header("content-length"), "100");
  EXPECT_EQ(cut.body, data.substr(0, 30));
  // The reset ended the first connection; the one the next fetch opens stays open.
  wait_until("the reset connection to count as closed",
             [&] { return s3.connections_closed() == 1; });
  s3.clear_fault("/b/k");
  EXPECT_EQ(client.get(s3.url("/b/k")).body, data);
  // The reset connection could not be reused, so this fetch opened a second one, which `client`
  // still holds open.
  EXPECT_EQ(s3.connections_accepted(), 2u);
  EXPECT_EQ(s3.connections_closed(), 1u);
}

TEST(FakeS3, GeneratedObjectInPacedPieces) {
  FakeS3 s3;
  // 196731 bytes: three full 64 KiB pieces and a short last one of 123.
  constexpr std::size_t kSize = 3 * 64 * 1024 + 123;
  s3.put_generated_object("/b/big", kSize);
  s3.set_fault("/b/big", Fault{.chunk_delay = std::chrono::milliseconds(1)});
  Client client(s3.ca_file());

  Fetched whole = client.get(s3.url("/b/big"));
  ASSERT_EQ(whole.status, 200);
  ASSERT_EQ(whole.body.size(), kSize);
  EXPECT_TRUE(matches_pattern(0, whole.body));
  EXPECT_EQ(whole.body[12345], pattern_byte(12345));

  // 65549 bytes that start 3 before the object's first 64 KiB boundary (65536) and end 10 past its
  // second (131072), so the slice does not line up with the pieces of the whole object.
  Fetched part = client.get(s3.url("/b/big"), {"Range: bytes=65533-131081"});
  ASSERT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 131081u - 65533u + 1);
  EXPECT_TRUE(matches_pattern(65533, part.body));
  // Guards the check itself: a shift of one byte must be noticed.
  EXPECT_FALSE(matches_pattern(65534, part.body));
}

// The other tests connect by IP address; libcurl also checks the host name, so the certificate has
// to cover `localhost` too.
TEST(FakeS3, LocalhostNameIsCertified) {
  FakeS3 s3;
  s3.put_object("/b/k", "hello");
  Client client(s3.ca_file());
  Fetched r = client.get(s3.url_localhost("/b/k"));
  ASSERT_EQ(r.error, CURLE_OK) << curl_easy_strerror(r.error);
  EXPECT_EQ(r.body, "hello");
}

TEST(FakeS3, UntrustedCaIsRefused) {
  TestCa trusted_by_client;
  TestCa server_ca;
  FakeS3 s3(server_ca);
  s3.put_object("/b/k", "hello");
  EXPECT_EQ(s3.ca_file(), server_ca.ca_file());

  Client wrong(trusted_by_client.ca_file());
  Fetched r = wrong.get(s3.url("/b/k"));
  EXPECT_EQ(r.error, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(r.error);
  // The client gives up during the TLS handshake, before it sends any HTTP.
  EXPECT_EQ(s3.request_count(), 0u);

  // A refused handshake must not keep the server from serving the next client.
  Client right(server_ca.ca_file());
  EXPECT_EQ(right.get(s3.url("/b/k")).body, "hello");
}

TEST(FakeS3, StopsWithRequestsInFlight) {
  auto s3 = std::make_unique<FakeS3>();
  s3->put_object("/b/k", "hello");
  s3->set_fault("/b/k", Fault{.delay = std::chrono::hours(1)});
  Fetched stuck;
  // The URL and CA path are copied into the thread before it starts, because `s3` is destroyed
  // while it runs. `stuck` is shared by reference and read only after the join.
  std::thread client_thread([&, url = s3->url("/b/k"), ca = s3->ca_file()] {
    Client client(ca);
    stuck = client.get(url);
  });
  // The result is kept and asserted after the join: a fatal assertion here would return with the
  // thread still joinable, which terminates the program.
  const bool arrived = eventually([&] { return s3->request_count() > 0; });
  s3.reset();  // closes the connection although its response is an hour away
  client_thread.join();
  ASSERT_TRUE(arrived) << "the request never reached the fake S3";
  EXPECT_NE(stuck.error, CURLE_OK);
  EXPECT_NE(stuck.error, CURLE_OPERATION_TIMEDOUT)
      << "ended by the client's deadline, not the stop";
}

}  // namespace
}  // namespace qlr::test

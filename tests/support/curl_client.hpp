// A small blocking HTTP client for tests, over libcurl: HTTP/1.1 or cleartext HTTP/2 with prior
// knowledge. One `CurlClient` keeps one easy handle, so consecutive requests reuse the connection
// the way a real client would (but for h2c: libcurl 7.88 sends nothing for a second request on a
// reused prior-knowledge connection and fails it with CURLE_HTTP2, so an h2c test that makes
// several requests in turn uses a client for each). Every request has a deadline (a minute unless
// the request says otherwise): a server that never answers fails the test with
// CURLE_OPERATION_TIMEDOUT instead of holding the run.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlr::test {

// Records one line as curl hands it to a header callback: a status line starts a new head (after
// an interim answer such as 100 Continue) and forgets the fields so far; a field is added with its
// name lower-cased and its value trimmed; anything else is ignored.
void add_header_line(std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view line);

enum class Protocol { Http1, H2c };

inline constexpr std::chrono::milliseconds kDefaultRequestDeadline = std::chrono::seconds(60);

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  CURLcode error = CURLE_OK;
  long connects = 0;  // new connections this request opened

  // Value of the first header `name` (lower-case), or "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct RequestOptions {
  std::string method = "GET";
  std::vector<std::string> headers;  // "name: value"
  std::string body;                  // sent when not empty
  bool head = false;
  // Called for each body chunk; return false to abort the transfer. Body is not kept when set.
  std::function<bool(std::string_view)> on_data;
  // Polled while the transfer runs (also before any byte arrived); return false to abort it.
  std::function<bool()> on_progress;
  // The whole exchange, connection included, ends with CURLE_OPERATION_TIMEDOUT after this long.
  std::chrono::milliseconds deadline = kDefaultRequestDeadline;
};

class CurlClient {
 public:
  explicit CurlClient(Protocol protocol = Protocol::Http1);
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  HttpReply request(const std::string& url, const RequestOptions& options = {});
  HttpReply get(const std::string& url, std::vector<std::string> headers = {}) {
    RequestOptions o;
    o.headers = std::move(headers);
    return request(url, o);
  }

 private:
  CURL* easy_;
  Protocol protocol_;
};

// Runs `count` GETs of `url` concurrently over ONE h2c connection, which a GET of `warmup_url`
// opens first; returns the replies in order. Each has the default deadline. `connects` of the
// replies then sums to 0.
std::vector<HttpReply> parallel_h2c_gets(const std::string& url, int count,
                                         const std::vector<std::string>& headers,
                                         const std::string& warmup_url);

// "http://127.0.0.1:{port}{path}"
std::string local_url(std::uint16_t port, const std::string& path);

}  // namespace qlr::test

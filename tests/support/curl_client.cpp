/*
 * Runs HTTP requests through libcurl and gathers status, header fields, body and error into an
 * HttpReply. CurlClient::request sends one request at a time on a kept easy handle, while
 * parallel_h2c_gets drives many handles over one multi handle. Both go through configure, which
 * points libcurl's callbacks at a Sink and a reply owned by the caller, so these must stay in
 * place until the transfer has ended.
 */
#include "support/curl_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "support/text.hpp"

namespace qlr::test {

namespace {

struct Sink {
  HttpReply* reply;
  const RequestOptions* options;
  bool aborted = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view chunk(data, size * n);
  if (sink->options && sink->options->on_data) {
    if (!sink->options->on_data(chunk)) {
      sink->aborted = true;
      // Reporting fewer bytes than were delivered makes libcurl end the transfer with
      // CURLE_WRITE_ERROR.
      return 0;
    }
    return chunk.size();
  }
  sink->reply->body.append(chunk);
  return chunk.size();
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  // A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK; without a callback the
  // transfer goes on.
  return sink->options && sink->options->on_progress && !sink->options->on_progress() ? 1 : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  add_header_line(static_cast<HttpReply*>(user)->headers, std::string_view(data, size * n));
  return size * n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Sets each option in both directions, since a CurlClient reuses its handle and libcurl keeps
// options from one transfer to the next. The URL is copied by libcurl, but the header list, the
// body, the reply and the sink are only pointed to.
void configure(CURL* easy, Protocol protocol, const std::string& url, const RequestOptions& o,
               HttpReply& reply, Sink& sink, curl_slist* headers) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(
      easy, CURLOPT_HTTP_VERSION,
      protocol == Protocol::H2c ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  // The wildcard turns proxies off for every host, so proxy variables in the environment cannot
  // divert the test traffic.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  if (std::getenv("QLR_CURL_VERBOSE")) curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &sink);
  // libcurl calls the progress function only while NOPROGRESS is 0.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, o.on_progress ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.deadline.count()));
  curl_easy_setopt(easy, CURLOPT_NOBODY, o.head ? 1L : 0L);
  if (!o.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, o.body.c_str());
    // The explicit size lets a body contain nul bytes; without it libcurl would measure the body
    // with strlen.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
  } else {
    // Setting HTTPGET to 1 would switch NOBODY off again and turn a HEAD into a GET, so a HEAD
    // passes 0.
    curl_easy_setopt(easy, CURLOPT_HTTPGET, o.head ? 0L : 1L);
  }
  if (!o.head && (o.method != "GET" || !o.body.empty())) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  } else {
    // Clears the method name a former request may have left on this handle.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  }
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  const std::string* value = find_header_pair(headers, name);
  return value ? *value : std::string();
}

bool HttpReply::has_header(const std::string& name) const {
  return find_header_pair(headers, name) != nullptr;
}

CurlClient::CurlClient(Protocol protocol) : easy_(curl_easy_init()), protocol_(protocol) {}
CurlClient::~CurlClient() {
  curl_easy_cleanup(easy_);
}

HttpReply CurlClient::request(const std::string& url, const RequestOptions& options) {
  HttpReply reply;
  Sink sink{&reply, &options};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : options.headers)
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  configure(easy_, protocol_, url, options, reply, sink, headers.get());
  reply.error = curl_easy_perform(easy_);
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &reply.connects);
  // The header list is freed when this function returns, so the handle must not keep pointing at
  // it.
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
  return reply;
}

std::vector<HttpReply> parallel_h2c_gets(const std::string& url, int count,
                                         const std::vector<std::string>& headers,
                                         const std::string& warmup_url) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Sized in advance and never grown: the handles hold pointers to these elements.
  std::vector<HttpReply> replies(count);
  std::vector<Sink> sinks;
  // Reserved for the same reason, as push_back below must not move a Sink that a handle already
  // points to.
  sinks.reserve(count);
  std::vector<CURL*> easies;
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& h : headers) list.reset(curl_slist_append(list.release(), h.c_str()));
  RequestOptions plain;
  // Runs the added transfers until none is left, sleeping up to a second at a time while there is
  // no activity.
  auto drive = [multi] {
    int running = 0;
    do {
      curl_multi_perform(multi, &running);
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    } while (running);
  };
  // libcurl queues transfers added before it has seen the server's SETTINGS and then fails them:
  // open the connection with one request first, so the parallel ones share it from the start.
  HttpReply warmup;
  Sink warmup_sink{&warmup, nullptr};
  CURL* first = curl_easy_init();
  configure(first, Protocol::H2c, warmup_url, plain, warmup, warmup_sink, nullptr);
  curl_multi_add_handle(multi, first);
  drive();
  curl_multi_remove_handle(multi, first);
  curl_easy_cleanup(first);
  for (int i = 0; i < count; ++i) {
    CURL* e = curl_easy_init();
    sinks.push_back(Sink{&replies[i], nullptr});
    configure(e, Protocol::H2c, url, plain, replies[i], sinks.back(), list.get());
    // Makes the transfer wait for a connection it can share instead of opening one of its own.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_multi_add_handle(multi, e);
    easies.push_back(e);
  }
  drive();
  int running = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &running)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // Results arrive in the order the transfers finish, so each one is matched to its reply by
    // handle.
    auto it = std::find(easies.begin(), easies.end(), msg->easy_handle);
    replies[it - easies.begin()].error = msg->data.result;
  }
  for (int i = 0; i < count; ++i) {
    // The figures live in the easy handle and have to be read before it is cleaned up.
    curl_easy_getinfo(easies[i], CURLINFO_RESPONSE_CODE, &replies[i].status);
    curl_easy_getinfo(easies[i], CURLINFO_NUM_CONNECTS, &replies[i].connects);
    curl_multi_remove_handle(multi, easies[i]);
    curl_easy_cleanup(easies[i]);
  }
  curl_multi_cleanup(multi);
  return replies;
}

std::string local_url(std::uint16_t port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

void add_header_line(std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view line) {
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return;
  }
  auto colon = line.find(':');
  // The blank line that ends a head has no colon and is dropped here.
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  auto first = value.find_first_not_of(" \t");
  auto last = value.find_last_not_of(" \t\r\n");
  // A value of nothing but blanks and line ends is kept as an empty string: "X-A: \r\n" gives
  // {"x-a", ""}.
  value = first == std::string_view::npos ? "" : value.substr(first, last - first + 1);
  headers.emplace_back(std::move(name), std::string(value));
}

}  // namespace qlr::test

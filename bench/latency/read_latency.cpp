// read_latency URL COUNT [--cacert FILE] [-H "name: value"]...
//
// Sends COUNT GETs of URL one after the other over one keep-alive connection (the first request,
// which opens the connection, is not counted) and prints the median and the 99th percentile of
// the request times in microseconds: "p50 p99". Exits 1 when a request fails or answers with a
// status other than 200 or 206, so that a fast error is never taken for a result.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: read_latency URL COUNT [--cacert FILE] [-H header]...\n");
    return 2;
  }
  const std::string url = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--cacert") curl_easy_setopt(easy, CURLOPT_CAINFO, argv[i + 1]);
    if (flag == "-H") headers = curl_slist_append(headers, argv[i + 1]);
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);

  std::vector<double> micros;
  for (long i = 0; i <= count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(easy);
    const auto took = std::chrono::steady_clock::now() - start;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || (status != 200 && status != 206)) {
      std::fprintf(stderr, "read_latency: %s answered %ld (%s)\n", url.c_str(), status,
                   curl_easy_strerror(rc));
      return 1;
    }
    if (i > 0) micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  std::printf("%.0f %.0f\n", at(0.5), at(0.99));
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return 0;
}

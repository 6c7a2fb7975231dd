// The Prometheus text exposition of the counters: families, types, labels and their escaping.
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlr {
namespace {

// Both texts get newlines around them, so only a whole line matches: "requests_total 2" is not
// found inside "upstream_requests_total 2" or "requests_total 25". The newline put before the text
// lets its first line match too; the last line matches only if the text ends with a newline.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(Exposition, EveryCounterIsAFamilyWithItsTypeAndValue) {
  auto metrics = Metrics::create();
  {
    // The guards need names: a temporary would be destroyed at once and requests_in_flight would
    // not read 2. Starting "b.example" before "a.example" makes output in order of arrival fail
    // the order check at the end of the block.
    InFlightGuard guard = start_request(metrics, "b.example");
    InFlightGuard other = start_request(metrics, "a.example");
    metrics->note_upstream_request_for("reader-2");
    metrics->note_upstream_request_for("reader-1");
    metrics->note_upstream_request_for("reader-1");
    metrics->bytes_total.set_for_test(4096);
    // The two cache figures come from these arguments, not from the metrics: 300 is expected as
    // range_cache_bytes and 1000 as range_cache_capacity_bytes.
    const std::string text = prometheus_text(*metrics, 300, 1000);
    for (const char* line : {
             "# TYPE requests_total counter",
             "requests_total 2",
             "# TYPE requests_in_flight gauge",
             "requests_in_flight 2",
             "# TYPE bytes_total counter",
             "bytes_total 4096",
             "# TYPE upstream_requests_total counter",
             "upstream_requests_total 3",
             "# TYPE l2cache_errors_total counter",
             "l2cache_errors_total 0",
             "# TYPE range_cache_bytes gauge",
             "range_cache_bytes 300",
             "# TYPE range_cache_capacity_bytes gauge",
             "range_cache_capacity_bytes 1000",
             "# TYPE requests_by_host_total counter",
             "requests_by_host_total{host=\"a.example\"} 1",
             "requests_by_host_total{host=\"b.example\"} 1",
             "# TYPE s3_requests_by_metrics_id_total counter",
             "s3_requests_by_metrics_id_total{metrics_id=\"reader-1\"} 2",
             "s3_requests_by_metrics_id_total{metrics_id=\"reader-2\"} 1",
         }) {
      EXPECT_TRUE(has_line(text, line)) << line << "\nin:\n" << text;
    }
    // Every family has its help line right before its type line.
    std::size_t families = 0;
    std::string previous;
    // Without a final newline, end is npos: substr then takes the rest, and at must be set to the
    // text's size, since end + 1 would wrap to 0 and start over forever.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      if (line.starts_with("# TYPE ")) {
        ++families;
        // "# TYPE " is 7 characters long. In "# TYPE bytes_total counter" the next blank is at 18,
        // so 18 - 7 = 11 characters from 7 give "bytes_total".
        const std::string name = line.substr(7, line.find(' ', 7) - 7);
        EXPECT_TRUE(previous.starts_with("# HELP " + name + " "))
            << line << " follows " << previous;
      }
      // Set for every line, not just help lines, so anything between a family's help and type
      // lines fails the check.
      previous = line;
      at = end == std::string::npos ? text.size() : end + 1;
    }
    // Keeps the loop from passing without having met a type line. Nine is the number of families
    // named in the list above; more may appear.
    EXPECT_GE(families, 9u);
    EXPECT_LT(text.find("a.example"), text.find("b.example")) << "labels in a stable order";
  }
  // Reading resets nothing: the take route stays the only reset.
  EXPECT_EQ(metrics->s3_request_count_for("reader-1"), 2u);
}

// A histogram's buckets are cumulative and end at +Inf with the count; an observation on a
// bound falls in that bound's bucket; the labelled family puts its label before `le`.
TEST(Exposition, HistogramsHaveCumulativeBucketsASumAndACount) {
  auto metrics = Metrics::create();
  using std::chrono::microseconds;
  // The four observations add up to 0.00005 + 0.001 + 0.02 + 90 = 90.02105 seconds, the sum
  // expected below.
  metrics->upstream_response_head_seconds.observe(microseconds(50));          // 0.0001
  // Makes the count at le="0.001" go from 1 to 2; with an exclusive bound it would stay at 1
  // there.
  metrics->upstream_response_head_seconds.observe(microseconds(1000));        // 0.001, on the bound
  metrics->upstream_response_head_seconds.observe(microseconds(20000));       // 0.025
  // Lies above the 60 second bound, so that bucket stays at 3 while +Inf and the count reach 4.
  metrics->upstream_response_head_seconds.observe(std::chrono::seconds(90));  // +Inf only
  // 0.0003 seconds falls between two bounds: le="0.00025" stays 0 and le="0.0005" becomes 1. The
  // other served values are never observed, yet their count lines must be present with 0.
  metrics->read_seconds.l2.observe(microseconds(300));
  metrics->upstream.hedges_sent.inc();
  const std::string text = prometheus_text(*metrics, 0, 0);
  for (const char* line : {
           "# TYPE upstream_response_head_seconds histogram",
           "upstream_response_head_seconds_bucket{le=\"0.0001\"} 1",
           "upstream_response_head_seconds_bucket{le=\"0.0005\"} 1",
           "upstream_response_head_seconds_bucket{le=\"0.001\"} 2",
           "upstream_response_head_seconds_bucket{le=\"0.01\"} 2",
           "upstream_response_head_seconds_bucket{le=\"0.025\"} 3",
           "upstream_response_head_seconds_bucket{le=\"60\"} 3",
           "upstream_response_head_seconds_bucket{le=\"+Inf\"} 4",
           "upstream_response_head_seconds_sum 90.02105",
           "upstream_response_head_seconds_count 4",
           "# TYPE read_seconds histogram",
           "read_seconds_bucket{served=\"l2\",le=\"0.00025\"} 0",
           "read_seconds_bucket{served=\"l2\",le=\"0.0005\"} 1",
           "read_seconds_count{served=\"l2\"} 1",
           "read_seconds_count{served=\"memory\"} 0",
           "read_seconds_count{served=\"pass_through\"} 0",
           "# TYPE upstream_hedges_sent_total counter",
           "upstream_hedges_sent_total 1",
           "upstream_deadlines_expired_total{wait=\"head\"} 0",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  }
}

TEST(Exposition, LabelValuesAreEscapedAndMadeUtf8) {
  // Each malformed byte becomes its own U+FFFD: the two bytes of the cut sequence give two, the
  // three of the surrogate give three. The "bad" literals are split before "byte" because b is a
  // hex digit and would otherwise be read as part of the \xFF escape.
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain.example", "plain.example"},
      {"back\\slash", "back\\\\slash"},
      {"a\"quote", "a\\\"quote"},
      {"two\nlines", "two\\nlines"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // valid UTF-8 stays
      {"bad\xFF"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte"},                                                  // a stray byte becomes U+FFFD
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},            // a cut-off sequence too
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // no surrogates
  };
  // PrintToString keeps control characters and malformed bytes readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(label_value(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace qlr

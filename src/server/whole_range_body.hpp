// WholeRangeBody: the body of a whole-range answer, streamed step by step.
//
// Under `--whole-ranges` a read longer than one chunk is answered in one 206 whose body follows a
// `WholeRangePlan`: slices of entries already held in memory (a cached head extent or tail, or the
// first chunk fetched before the answer began) and spans that neither cache holds, which come from
// a `ReadStream` each: S3 requests that grow from one chunk to 64 MiB, the next one sent while the
// one before is still being read, so a sequential reader waits for S3 about once. While a held
// slice is handed to the client, the stream of the span after it has already sent its first
// request. A response holds in memory what one request's body delivers ahead of the client (the
// kernel's socket buffer, or an HTTP/2 stream window), not the span.
//
// Destroying the body (the client went away, or the session gave up on the response) cancels the
// streams: their S3 requests are abandoned and nothing more is fetched. A stream whose answer is
// not exactly the bytes planned (a failure, a short or long body, another object size) ends the
// body with an error after the bytes that were right; the session then closes the HTTP/1.1
// connection or resets the h2c stream, so the client never takes a cut body for a whole one.
//
// Threading: the body and its streams run on one executor (the connection's, a single thread);
// nothing is locked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/range_entry.hpp"
#include "http/message.hpp"
#include "metrics/metrics.hpp"
#include "server/app_state.hpp"
#include "server/read_stream.hpp"
#include "server/whole_range_plan.hpp"

namespace qlr::server {

class WholeRangeBody : public http::BodyStream {
 public:
  // Streams the steps of `plan` for `url`, an object of `total` bytes; a fetched span's stream
  // starts with requests of `chunk` bytes. `held` are the entries the plan's held spans were made
  // from, in the same order. The in-flight guard is kept until the body ends, fails or is
  // dropped. REQUIRES: `executor` is the executor next() is awaited on.
  // `started`, when given, is the stream of the plan's fetched span that begins at its first
  // byte, made (and its first answer's head checked) before the answer began.
  WholeRangeBody(AppState state, upstream::UpstreamTarget url,
                 std::optional<std::string> metrics_id, std::uint64_t total,
                 std::vector<RangeEntry> held, WholeRangePlan plan, std::uint64_t chunk,
                 InFlightGuard guard, boost::asio::any_io_executor executor,
                 std::unique_ptr<ReadStream> started = nullptr);
  ~WholeRangeBody() override;
  WholeRangeBody(const WholeRangeBody&) = delete;
  WholeRangeBody& operator=(const WholeRangeBody&) = delete;

  boost::asio::awaitable<http::BodyChunk> next() override;

 private:
  std::unique_ptr<ReadStream> stream_of(const WholeRangePlan::Step& step);
  http::BodyChunk fail();

  AppState state_;
  upstream::UpstreamTarget url_;
  std::optional<std::string> metrics_id_;
  std::uint64_t total_;
  std::vector<RangeEntry> held_;  // an entry is released once the plan has passed it
  WholeRangePlan plan_;
  std::uint64_t chunk_;
  std::optional<InFlightGuard> guard_;
  boost::asio::any_io_executor executor_;

  std::unique_ptr<ReadStream> started_;  // made before the answer began, until its span comes
  std::unique_ptr<ReadStream> stream_;   // of the fetched span being sent
  // The step after the one last returned, and its stream when it is a fetched span.
  std::optional<WholeRangePlan::Step> ahead_step_;
  std::unique_ptr<ReadStream> ahead_;
};

}  // namespace qlr::server

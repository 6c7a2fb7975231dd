// WholeRangeBody: the body of a whole-range answer, streamed step by step with one chunk read
// ahead.
//
// Under `--whole-ranges` a read longer than one chunk is answered in one 206 whose body follows a
// `WholeRangePlan`: slices of entries already held in memory (a cached head extent or tail, or the
// first chunk fetched before the answer began) and chunks fetched from S3 with `fetch_range`, each
// one counted S3 request. While one step is handed to the client, the next fetched chunk is already
// on its way, so a sequential reader waits for about one S3 round trip in all, and a response
// holds at most the chunk being sent and the chunk read ahead.
//
// A fetch runs as a task of its own on the connection's executor so that it proceeds while the
// session writes. Destroying the body (the client went away, or the session gave up on the
// response) cancels that task: its S3 request is abandoned and nothing more is fetched. A fetched
// chunk that is not exactly the bytes planned (a failure, a short or long body, another object
// size) ends the body with an error; the session then closes the HTTP/1.1 connection or resets the
// h2c stream, so the client never takes a cut body for a whole one.
//
// Threading: the body and its fetch tasks run on one executor (the connection's, a single thread);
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
#include "server/whole_range_plan.hpp"

namespace qlr::server {

class WholeRangeBody : public http::BodyStream {
 public:
  // Streams the steps of `plan` for `url`, an object of `total` bytes. `held` are the entries the
  // plan's held spans were made from, in the same order. The in-flight guard is kept until the
  // body ends, fails or is dropped. REQUIRES: `executor` is the executor next() is awaited on.
  WholeRangeBody(AppState state, upstream::UpstreamTarget url,
                 std::optional<std::string> metrics_id, std::uint64_t total,
                 std::vector<RangeEntry> held, WholeRangePlan plan, InFlightGuard guard,
                 boost::asio::any_io_executor executor);
  ~WholeRangeBody() override;
  WholeRangeBody(const WholeRangeBody&) = delete;
  WholeRangeBody& operator=(const WholeRangeBody&) = delete;

  boost::asio::awaitable<http::BodyChunk> next() override;

 private:
  struct Fetch;

  std::shared_ptr<Fetch> start_fetch(const WholeRangePlan::Step& step);
  void stop_read_ahead();
  http::BodyChunk fail();

  AppState state_;
  upstream::UpstreamTarget url_;
  std::optional<std::string> metrics_id_;
  std::uint64_t total_;
  std::vector<RangeEntry> held_;  // an entry is released once the plan has passed it
  WholeRangePlan plan_;
  std::optional<InFlightGuard> guard_;
  boost::asio::any_io_executor executor_;

  // The step after the one last returned, and its fetch when it is fetched.
  std::optional<WholeRangePlan::Step> ahead_step_;
  std::shared_ptr<Fetch> ahead_;
};

}  // namespace qlr::server

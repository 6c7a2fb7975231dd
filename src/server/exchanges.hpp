// The two ways the proxy talks to S3, both over the shared upstream client:
//   - `fetch_range`: one GET for an exact byte span, accepted only as a 206, whose whole body
//     becomes a `RangeEntry` ready to be cached and served;
//   - `pass_through`: one GET built from the client's own headers, whose answer (any status) is
//     relayed with its headers filtered and its body streamed chunk by chunk (`RelayedBody`).
// Both send to the target taken once from the parsed upstream URL, and count the S3 request
// against the metrics id just before it is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cache/range_entry.hpp"
#include "http/message.hpp"
#include "metrics/metrics.hpp"
#include "server/app_state.hpp"
#include "server/byte_range.hpp"

namespace qlr::server {

// Fetches `length` bytes from `start`. Returns none on any failure: an empty or overflowing span
// (which sends and counts nothing); a send error; a status other than 206; a 206 whose
// content-range is missing or does not agree with the request, or whose total is not
// `object_size` when the read declared one (see partial_answer.hpp); a body error, or a body
// whose length is not the content-range's. Refused answers are counted by reason. The entry's
// `start` is the requested start, its `total` the content-range's (0 when unknown); it may end
// before start + length - 1 only where the object ends or where its total is unknown.
boost::asio::awaitable<std::optional<RangeEntry>> fetch_range(
    const AppState& state, const upstream::UpstreamTarget& url, std::uint64_t start,
    std::uint64_t length, const std::optional<std::string>& metrics_id,
    std::optional<std::uint64_t> object_size = std::nullopt);

// Counts why `exchange` failed, when the upstream broke the protocol (refusals by reason) or let a
// deadline pass (by wait), and bytes that followed a complete answer.
void count_violation(Metrics& metrics, const upstream::Exchange& exchange);

// Counts what `exchange` took to get its head: the requests it sent beyond the first (an S3
// request each, for `metrics_id`), hedges, connections, resumed sessions and the time to the head.
void count_report(const AppState& state, const upstream::Exchange& exchange,
                  const std::optional<std::string>& metrics_id);

// Rebuilds the upstream's header fields for the client: entries whose name is not a token or whose
// value holds a control character other than tab are skipped; order and repeats are kept.
http::Headers header_map_from_upstream(const http::Headers& upstream);

// The pass-through exchange. On success returns the response to relay (status, filtered headers,
// and a body stream that owns `guard` until the body ends, fails or is dropped); on a send failure
// returns the client's description of the error.
boost::asio::awaitable<std::variant<http::Response, std::string>> pass_through(
    const AppState& state, const upstream::UpstreamTarget& url, const http::Headers& client_headers,
    const std::optional<ByteRange>& replacement, const std::optional<std::string>& metrics_id,
    InFlightGuard guard);

}  // namespace qlr::server

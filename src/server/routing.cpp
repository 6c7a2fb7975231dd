#include "server/routing.hpp"

#include <algorithm>
#include <limits>

#include "rangecache.hpp"
#include "server/exchanges.hpp"
#include "server/synth_206.hpp"

namespace qlr::server {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kChunkDivisor = 48;
constexpr std::uint64_t kChunkMin = 262144;
constexpr std::uint64_t kChunkMax = 2097152;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The joined tail: the fetched prefix followed by the cached tail, in one new buffer.
RangeEntry join(const RangeEntry& prefix, const RangeEntry& tail, std::uint64_t start) {
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(prefix.bytes->size() + tail.bytes->size());
  bytes->append(*prefix.bytes);
  bytes->append(*tail.bytes);
  RangeEntry joined;
  joined.bytes = std::move(bytes);
  joined.start = start;
  joined.total = prefix.total != 0 ? prefix.total : tail.total;
  joined.content_type = prefix.content_type ? prefix.content_type : tail.content_type;
  return joined;
}

}  // namespace

std::uint64_t span_length(std::uint64_t a, std::uint64_t b) noexcept {
  if (b < a) return 1;
  const std::uint64_t d = b - a;
  return d == kU64Max ? kU64Max : d + 1;
}

std::uint64_t r3_chunk_bytes(std::uint64_t upstream_chunk_bytes,
                             const std::optional<HeadExtent>& head,
                             const std::optional<TailPolicy>& tail) noexcept {
  if (!head || !tail || tail->object_size <= head->start) return upstream_chunk_bytes;
  return std::clamp((tail->object_size - head->start) / kChunkDivisor, kChunkMin, kChunkMax);
}

void purge_legacy_head_entry(const AppState& state, const HeadExtent& head) {
  if (span_length(head.start, head.end) <= kLegacyHeadBytes) return;
  if (std::optional<std::string> legacy = legacy_head_key(head)) state.range_cache->remove(*legacy);
}

asio::awaitable<TailOutcome> try_tail_cache(const AppState& state, const std::string& url,
                                            const ByteRange& range, const TailPolicy& policy,
                                            const std::optional<std::string>& metrics_id) {
  const std::uint64_t n = policy.object_size;
  const std::uint64_t s = range.start;
  if (!range.end || n < 1 || *range.end != n - 1 || s >= n || n - s > policy.max_tail) {
    co_return NotApplicable{};
  }
  const ByteRange answer{s, range.end};

  if (std::optional<RangeEntry> cached = co_await state.range_cache->get(policy.key)) {
    const std::uint64_t held = cached->size();
    if (cached->start > kU64Max - held) co_return Fallback{};
    if (cached->start + held == n) {  // a complete tail; an incomplete one is fetched again
      if (cached->start <= s) {
        if (!entry_holds(*cached, s)) co_return Fallback{};
        co_return Served{synth_206(*cached, answer)};
      }
      // Extend the cached tail backwards by exactly the missing prefix.
      const std::uint64_t missing = cached->start - s;
      std::optional<RangeEntry> prefix = co_await fetch_range(state, url, s, missing, metrics_id);
      // A prefix shorter than asked for would shift the cached bytes to wrong offsets.
      if (!prefix || prefix->size() != missing) co_return Fallback{};
      RangeEntry joined = join(*prefix, *cached, s);
      state.range_cache->insert(policy.key, joined);
      co_return Served{synth_206(joined, answer)};
    }
  }

  std::optional<RangeEntry> fetched = co_await fetch_range(state, url, s, n - s, metrics_id);
  if (!fetched) co_return Fallback{};
  state.range_cache->insert(policy.key, *fetched);
  if (!entry_holds(*fetched, s)) co_return Fallback{};
  co_return Served{synth_206(*fetched, answer)};
}

asio::awaitable<Route> route_request(const AppState& state, const std::string& url,
                                     const http::Headers& headers,
                                     const std::optional<ByteRange>& range,
                                     const std::optional<HeadExtent>& head,
                                     const std::optional<TailPolicy>& tail,
                                     const std::optional<std::string>& metrics_id) {
  // 1. Pass-through gate.
  if (!range || http::find_header(headers, kRequestSizeHeader)) co_return Forward{};
  const std::uint64_t s = range->start;
  const std::optional<std::uint64_t> e = range->end;

  // 2. R1 lookup: a closed read inside the declared extent.
  if (head && e && head->start <= s && *e <= head->end) {
    if (std::optional<RangeEntry> hit = co_await state.range_cache->get(head->key);
        hit && entry_holds(*hit, s)) {
      co_return Respond{synth_206(*hit, *range)};
    }
  }

  // 3. R2, the tail rule.
  if (tail) {
    TailOutcome outcome = co_await try_tail_cache(state, url, *range, *tail, metrics_id);
    if (auto* served = std::get_if<Served>(&outcome)) co_return Respond{std::move(served->response)};
    if (std::holds_alternative<Fallback>(outcome)) co_return Forward{};
  }

  // 4. R1 fill: the whole extent in one upstream request; the answer stops at the extent's end.
  if (head && head->start <= s && s <= head->end) {
    const ByteRange answer{s, std::min(head->end, e.value_or(head->end))};
    if (std::optional<RangeEntry> hit = co_await state.range_cache->get(head->key)) {
      if (entry_holds(*hit, s)) co_return Respond{synth_206(*hit, answer)};
      co_return Forward{answer};
    }
    std::optional<RangeEntry> extent = co_await fetch_range(
        state, url, head->start, span_length(head->start, head->end), metrics_id);
    if (!extent) co_return Forward{answer};
    state.range_cache->insert(head->key, *extent);
    purge_legacy_head_entry(state, *head);
    if (!entry_holds(*extent, s)) co_return Forward{answer};
    co_return Respond{synth_206(*extent, answer)};
  }

  // 5. R3: one bounded chunk from S3, not cached.
  if (state.upstream_chunk_bytes == 0) co_return Forward{};
  const std::uint64_t chunk = r3_chunk_bytes(state.upstream_chunk_bytes, head, tail);
  const std::uint64_t want = e ? span_length(s, *e) : kU64Max;
  std::optional<RangeEntry> piece =
      co_await fetch_range(state, url, s, std::min(chunk, want), metrics_id);
  if (!piece || piece->size() == 0) co_return Forward{};
  co_return Respond{synth_206(*piece, ByteRange{s, s + (piece->size() - 1)})};
}

}  // namespace qlr::server

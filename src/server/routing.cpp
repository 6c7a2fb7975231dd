#include "server/routing.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <limits>

#include "base/compiler_warnings.hpp"
#include "cache/rangecache.hpp"
#include "server/exchanges.hpp"
#include "server/sequential_runs.hpp"
#include "server/synth_206.hpp"
#include "server/whole_range_body.hpp"
#include "server/whole_range_plan.hpp"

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

// The tail entry from `s` to the object's end, fetched whole and stored under the tail key. None
// unless the answer is the complete tail of an object of the declared size.
asio::awaitable<std::optional<RangeEntry>> fill_tail(AppState state, upstream::UpstreamTarget url,
                                                     TailPolicy policy, std::uint64_t s,
                                                     std::optional<std::string> metrics_id) {
  std::optional<RangeEntry> fetched =
      co_await fetch_range(state, url, s, policy.object_size - s, metrics_id, policy.object_size);
  if (!fetched || !tail_complete(*fetched, policy.object_size)) co_return std::nullopt;
  state.range_cache->insert(policy.key, *fetched);
  co_return fetched;
}

// The cached tail grown backwards to `s`: the missing prefix fetched and joined to it, stored
// under the tail key. None when the prefix is not exactly the missing bytes (shorter would shift
// the cached bytes to wrong offsets).
asio::awaitable<std::optional<RangeEntry>> extend_tail(AppState state, upstream::UpstreamTarget url,
                                                       TailPolicy policy, RangeEntry cached,
                                                       std::uint64_t s,
                                                       std::optional<std::string> metrics_id) {
  const std::uint64_t missing = cached.start - s;
  std::optional<RangeEntry> prefix =
      co_await fetch_range(state, url, s, missing, metrics_id, policy.object_size);
  if (!prefix || prefix->size() != missing) co_return std::nullopt;
  RangeEntry joined = join(*prefix, cached, s);
  if (!tail_complete(joined, policy.object_size)) co_return std::nullopt;
  state.range_cache->insert(policy.key, joined);
  co_return joined;
}

// The whole head extent, stored under its key (the shorter legacy entry is dropped). An answer
// that is not the complete extent is not stored; its bytes, checked like any, may still answer
// the reads that waited for it.
asio::awaitable<std::optional<RangeEntry>> fill_extent(AppState state, upstream::UpstreamTarget url,
                                                       HeadExtent head,
                                                       std::optional<std::string> metrics_id) {
  std::optional<RangeEntry> extent =
      co_await fetch_range(state, url, head.start, span_length(head.start, head.end), metrics_id);
  if (extent && extent_complete(*extent, head)) {
    state.range_cache->insert(head.key, *extent);
    purge_legacy_head_entry(state, head);
  }
  co_return extent;
}

// Runs `fetch` for `key`, or waits for the same key's fetch already in flight. A read answered
// from another read's fetch counts as a cache hit (the caller says whether it was answered).
asio::awaitable<SharedFetches::Outcome> fetch_shared(
    const AppState& state, const std::string& key, asio::awaitable<std::optional<RangeEntry>> fetch,
    std::optional<std::uint64_t> start = std::nullopt) {
  if (state.fetches) co_return co_await state.fetches->run(key, std::move(fetch), start);
  std::optional<RangeEntry> entry = co_await std::move(fetch);
  co_return SharedFetches::Outcome{std::move(entry), false, start};
}

// True when `entry` is a complete tail of an object of `n` bytes that holds byte `s`: what a read
// that waited for another read's tail fetch may be answered from, as from memory.
bool serves_tail(const std::optional<RangeEntry>& entry, std::uint64_t n, std::uint64_t s) {
  return entry && entry->start <= s && tail_complete(*entry, n);
}

void count_shared_hit(const AppState& state, const SharedFetches::Outcome& outcome) {
  if (outcome.shared) state.metrics->cache_hits_total.inc();
}

// The tail rule's answer from what a (possibly shared) fetch gave: a 206 when the entry holds the
// first byte asked for, else a fall back.
TailOutcome answer_from(const AppState& state, const SharedFetches::Outcome& got,
                        const ByteRange& answer) {
  if (!got.entry || !entry_holds(*got.entry, answer.start)) return Fallback{};
  count_shared_hit(state, got);
  return Served{synth_206(*got.entry, answer)};
}

// Answers `answer` (bytes s.. of an object of `n` bytes) from the tail that `fetch` makes, shared
// under `key` with the reads that want the same. Another read's fetch may give a tail that does not
// reach back to s: the reads that waited for it then ask for one extension together, down to the
// earliest start among them (`extend` joins it to the tail they got), so a burst of reads with
// different starts costs two S3 requests. A tail that is not complete (which a read would not be
// served from memory) is fetched once more, shared; after a second mismatch a read fetches alone.
// A failed fetch, shared or not, makes the read fall back.
asio::awaitable<TailOutcome> serve_fetched_tail(
    const AppState& state, const std::string& key, std::uint64_t n, const ByteRange& answer,
    const std::function<asio::awaitable<std::optional<RangeEntry>>()>& fetch,
    const std::function<asio::awaitable<std::optional<RangeEntry>>(RangeEntry, std::uint64_t)>&
        extend) {
  const std::uint64_t s = answer.start;
  SharedFetches::Outcome first = co_await fetch_shared(state, key, fetch(), s);
  if (!first.shared || !first.entry || serves_tail(first.entry, n, s)) {
    co_return answer_from(state, first, answer);
  }
  SharedFetches::Outcome second;
  if (tail_complete(*first.entry, n)) {
    const std::uint64_t from = std::min(s, first.earliest.value_or(s));
    SharedFetches::Outcome extended =
        co_await fetch_shared(state, key, extend(*first.entry, from), from);
    second = std::move(extended);
  } else {
    SharedFetches::Outcome again = co_await fetch_shared(state, key, fetch(), s);
    second = std::move(again);
  }
  if (!second.shared || !second.entry || serves_tail(second.entry, n, s)) {
    co_return answer_from(state, second, answer);
  }
  std::optional<RangeEntry> alone = co_await fetch();
  co_return answer_from(state, SharedFetches::Outcome{std::move(alone), false, std::nullopt},
                        answer);
}

// The first steps of both routings: the pass-through gate (no usable range, or x-request-size),
// the R1 lookup of a closed read inside the declared extent, and the tail rule R2. The route when
// one of them decides the read; none when it goes on to the later rules.
asio::awaitable<std::optional<Route>> gate_lookup_and_tail(
    const AppState& state, const upstream::UpstreamTarget& url, const http::Headers& headers,
    const std::optional<ByteRange>& range, const std::optional<HeadExtent>& head,
    const std::optional<TailPolicy>& tail, const std::optional<std::string>& metrics_id) {
  if (!range || http::find_header(headers, kRequestSizeHeader)) co_return Route{Forward{}};
  const std::uint64_t s = range->start;
  const std::optional<std::uint64_t> e = range->end;
  if (head && e && head->start <= s && *e <= head->end) {
    if (std::optional<RangeEntry> hit = co_await state.range_cache->get(head->key, state.l2_mark());
        hit && extent_complete(*hit, *head) && entry_holds(*hit, s)) {
      co_return Route{Respond{synth_206(*hit, *range)}};
    }
  }
  if (tail) {
    TailOutcome outcome = co_await try_tail_cache(state, url, *range, *tail, metrics_id);
    if (auto* served = std::get_if<Served>(&outcome)) {
      co_return Route{Respond{std::move(served->response)}};
    }
    if (std::holds_alternative<Fallback>(outcome)) co_return Route{Forward{}};
  }
  co_return std::nullopt;
}

}  // namespace

std::uint64_t span_length(std::uint64_t a, std::uint64_t b) noexcept {
  if (b < a) return 1;
  const std::uint64_t d = b - a;
  return d == kU64Max ? kU64Max : d + 1;
}

bool extent_complete(const RangeEntry& entry, const HeadExtent& head) noexcept {
  const std::uint64_t size = entry.size();
  const std::uint64_t want = span_length(head.start, head.end);
  if (entry.start != head.start || size == 0 || size > want) return false;
  if (entry.total != 0 && (entry.total < entry.start || entry.total - entry.start < size)) {
    return false;  // a total below the entry's own last byte
  }
  return size == want || (entry.total != 0 && entry.total - entry.start == size);
}

bool tail_complete(const RangeEntry& entry, std::uint64_t object_size) noexcept {
  const std::uint64_t size = entry.size();
  return size > 0 && entry.start <= kU64Max - size && entry.start + size == object_size &&
         (entry.total == 0 || entry.total == object_size);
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

asio::awaitable<TailOutcome> try_tail_cache(const AppState& state,
                                            const upstream::UpstreamTarget& url,
                                            const ByteRange& range, const TailPolicy& policy,
                                            const std::optional<std::string>& metrics_id) {
  const std::uint64_t n = policy.object_size;
  const std::uint64_t s = range.start;
  if (!range.end || n < 1 || *range.end != n - 1 || s >= n || n - s > policy.max_tail) {
    co_return NotApplicable{};
  }
  const ByteRange answer{s, range.end};
  // A tail fetched by others, grown back to `from` for the reads that waited for it.
  auto extend = [&](RangeEntry got, std::uint64_t from) {
    return extend_tail(state, url, policy, std::move(got), from, metrics_id);
  };

  if (std::optional<RangeEntry> cached =
          co_await state.range_cache->get(policy.key, state.l2_mark())) {
    const std::uint64_t held = cached->size();
    if (cached->start > kU64Max - held) co_return Fallback{};
    if (tail_complete(*cached, n)) {  // an incomplete one is fetched again
      if (cached->start <= s) {
        if (!entry_holds(*cached, s)) co_return Fallback{};
        co_return Served{synth_206(*cached, answer)};
      }
      // Extend the cached tail backwards by exactly the missing prefix.
      auto extend_mine = [&] { return extend_tail(state, url, policy, *cached, s, metrics_id); };
      co_return co_await serve_fetched_tail(state, policy.key, n, answer, extend_mine, extend);
    }
  }

  auto fill = [&] { return fill_tail(state, url, policy, s, metrics_id); };
  co_return co_await serve_fetched_tail(state, policy.key, n, answer, fill, extend);
}

QLR_FRAME_DELETE_WARNING_OFF
asio::awaitable<Route> route_request(const AppState& state, const upstream::UpstreamTarget& url,
                                     const http::Headers& headers,
                                     const std::optional<ByteRange>& range,
                                     const std::optional<HeadExtent>& head,
                                     const std::optional<TailPolicy>& tail,
                                     const std::optional<std::string>& metrics_id) {
  // 1.-3. The gate, the R1 lookup and the tail rule.
  std::optional<Route> decided =
      co_await gate_lookup_and_tail(state, url, headers, range, head, tail, metrics_id);
  if (decided) co_return std::move(*decided);
  const std::uint64_t s = range->start;
  const std::optional<std::uint64_t> e = range->end;

  // 4. R1 fill: the whole extent in one upstream request; the answer stops at the extent's end.
  if (head && head->start <= s && s <= head->end) {
    const ByteRange answer{s, std::min(head->end, e.value_or(head->end))};
    // Looked up again, on purpose, not a slip: step 2 serves only closed reads inside the extent,
    // so a read that starts inside and runs past its end (or is open) meets a cached extent only
    // here. And for a closed read that missed in step 2, the tail rule may have waited since (on
    // S3, or on another read's fetch) while another read filled the extent: this lookup answers
    // from that fill instead of fetching the extent once more.
    std::optional<RangeEntry> hit = co_await state.range_cache->get(head->key, state.l2_mark());
    if (hit && extent_complete(*hit, *head)) {
      if (entry_holds(*hit, s)) co_return Respond{synth_206(*hit, answer)};
      co_return Forward{answer};
    }
    SharedFetches::Outcome extent =
        co_await fetch_shared(state, head->key, fill_extent(state, url, *head, metrics_id));
    if (!extent.entry || !entry_holds(*extent.entry, s)) co_return Forward{answer};
    count_shared_hit(state, extent);
    co_return Respond{synth_206(*extent.entry, answer)};
  }

  // 5. R3: one bounded chunk from S3, not cached.
  if (state.upstream_chunk_bytes == 0) co_return Forward{};
  const std::uint64_t chunk = r3_chunk_bytes(state.upstream_chunk_bytes, head, tail);
  const std::uint64_t want = e ? span_length(s, *e) : kU64Max;
  std::optional<RangeEntry> piece;
  if (state.runs) {
    // A reader going through the object chunk by chunk gets its chunks from a stream read ahead.
    std::optional<RangeEntry> read =
        co_await state.runs->read_chunk(state, url, s, e, chunk, metrics_id);
    piece = std::move(read);
  } else {
    std::optional<RangeEntry> fetched =
        co_await fetch_range(state, url, s, std::min(chunk, want), metrics_id);
    piece = std::move(fetched);
  }
  if (!piece || piece->size() == 0) co_return Forward{};
  co_return Respond{synth_206(*piece, ByteRange{s, s + (piece->size() - 1)})};
}
QLR_FRAME_DELETE_WARNING_ON

namespace {

std::vector<WholeRangePlan::Held> spans_of(const std::vector<RangeEntry>& entries) {
  std::vector<WholeRangePlan::Held> spans;
  spans.reserve(entries.size());
  for (const RangeEntry& e : entries) spans.push_back({e.start, e.size()});
  return spans;
}

// The object's size as the held entries report it; 0 when none does.
std::uint64_t total_of(const std::vector<RangeEntry>& entries) {
  for (const RangeEntry& e : entries) {
    if (e.total != 0) return e.total;
  }
  return 0;
}

// The entry a whole answer for first..last comes from when one held entry holds all of it.
const RangeEntry* sole_source(const std::vector<RangeEntry>& held, std::uint64_t first,
                              std::uint64_t last) {
  WholeRangePlan plan(first, last, spans_of(held), kU64Max);
  std::optional<WholeRangePlan::Step> step = plan.next();
  if (!step || !step->source || step->last != last) return nullptr;
  return &held[*step->source];
}

// The whole 206 for first..last of an object of `total` bytes whose body streams the held slices
// and, for each span neither cache holds, a read stream (`started`, when given, is the one of the
// span at `first`), its requests growing from one chunk. The body keeps `guard` until it ends.
http::Response streamed_answer(const AppState& state, const upstream::UpstreamTarget& url,
                               const std::optional<std::string>& metrics_id, std::uint64_t first,
                               std::uint64_t last, std::uint64_t total,
                               const std::optional<std::string>& content_type,
                               std::vector<RangeEntry> held, std::uint64_t chunk,
                               InFlightGuard& guard, const asio::any_io_executor& executor,
                               std::unique_ptr<ReadStream> started) {
  http::Response response =
      partial_content(first, last, total, span_length(first, last), content_type);
  WholeRangePlan plan(first, last, spans_of(held), kU64Max);
  response.body = std::make_unique<WholeRangeBody>(state, url, metrics_id, total, std::move(held),
                                                   std::move(plan), chunk, std::move(guard),
                                                   executor, std::move(started));
  return response;
}

// True when every byte of first..last is held (so no chunk needs fetching).
bool all_held(const std::vector<RangeEntry>& held, std::uint64_t first, std::uint64_t last) {
  WholeRangePlan plan(first, last, spans_of(held), kU64Max);
  while (std::optional<WholeRangePlan::Step> step = plan.next()) {
    if (!step->source) return false;
  }
  return true;
}

}  // namespace

QLR_FRAME_DELETE_WARNING_OFF
asio::awaitable<Route> route_whole_range(const AppState& state, const upstream::UpstreamTarget& url,
                                         const http::Headers& headers,
                                         const std::optional<ByteRange>& range,
                                         const std::optional<HeadExtent>& head,
                                         const std::optional<TailPolicy>& tail,
                                         const std::optional<std::string>& metrics_id,
                                         InFlightGuard& guard) {
  // The gate, the R1 lookup and the tail rule as in route_request: the lookup's answer ends where
  // the object or the extent does, and a tail read's reaches the object's last byte, so both are
  // already whole.
  std::optional<Route> decided =
      co_await gate_lookup_and_tail(state, url, headers, range, head, tail, metrics_id);
  if (decided) co_return std::move(*decided);
  const std::uint64_t s = range->start;
  const std::optional<std::uint64_t> e = range->end;

  // The entries the answer may take bytes from, in order of preference.
  std::vector<RangeEntry> held;
  if (head && head->start <= s && s <= head->end) {
    if (std::optional<RangeEntry> hit = co_await state.range_cache->get(head->key, state.l2_mark());
        hit && extent_complete(*hit, *head)) {
      if (!entry_holds(*hit, s)) co_return Forward{};
      held.push_back(std::move(*hit));
    } else {
      SharedFetches::Outcome extent =
          co_await fetch_shared(state, head->key, fill_extent(state, url, *head, metrics_id));
      if (!extent.entry || !entry_holds(*extent.entry, s)) co_return Forward{};
      count_shared_hit(state, extent);
      held.push_back(std::move(*extent.entry));
    }
  }
  if (tail && tail->object_size > 0) {
    // A complete cached tail starts at or after object_size - max_tail; only a read that may
    // reach that far looks it up.
    const std::uint64_t n = tail->object_size;
    const std::uint64_t earliest = n - std::min(n, tail->max_tail);
    if (!e || *e >= earliest) {
      if (std::optional<RangeEntry> cached =
              co_await state.range_cache->get(tail->key, state.l2_mark());
          cached && tail_complete(*cached, n)) {
        held.push_back(std::move(*cached));
      }
    }
  }

  const std::uint64_t chunk = r3_chunk_bytes(state.upstream_chunk_bytes, head, tail);
  if (held.empty()) {
    // Nothing of it is held: the answer is one read stream's, whose first request (one chunk)
    // tells the object's size before the answer's head, so a refused or failed first answer
    // still falls back. The stream's next request goes out with the head of that first one.
    if (chunk == 0) co_return Forward{};
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto stream = std::make_unique<ReadStream>(state, url, metrics_id, s, e.value_or(kU64Max), 0,
                                               chunk, executor);
    std::optional<ReadStream::Object> object = co_await stream->object();
    if (!object) co_return Forward{};
    if (state.trace) state.trace->fetched = true;
    co_return Respond{streamed_answer(state, url, metrics_id, s, object->last, object->total,
                                      object->content_type, {}, chunk, guard, executor,
                                      std::move(stream))};
  }
  std::uint64_t total = total_of(held);
  const bool starts_held =
      std::any_of(held.begin(), held.end(), [&](const RangeEntry& h) { return entry_holds(h, s); });
  if (!starts_held || total == 0) {
    // The first chunk comes before the answer's head, so that a failure still falls back.
    if (chunk == 0) co_return Forward{};
    WholeRangePlan first_plan(s, e.value_or(kU64Max), spans_of(held), chunk);
    std::optional<WholeRangePlan::Step> step = first_plan.next();
    if (!step || step->source) co_return Forward{};  // held bytes but no size: S3 answers
    const std::uint64_t length = step->last - step->first + 1;
    std::optional<RangeEntry> first =
        co_await fetch_range(state, url, step->first, length, metrics_id);
    if (!first || first->size() == 0 || first->total == 0) co_return Forward{};
    if (total != 0 && first->total != total) co_return Forward{};  // the object has changed
    total = first->total;
    // Short only where the object ends.
    if (first->size() != length && first->start + first->size() != total) co_return Forward{};
    held.push_back(std::move(*first));
  }
  // Held entries that disagree with the object's size are not used.
  std::erase_if(held, [&](const RangeEntry& h) {
    return (h.total != 0 && h.total != total) || h.start >= total || h.size() > total - h.start;
  });
  if (s >= total) co_return Forward{};  // S3 gives its own answer (416)
  const std::uint64_t last = std::min(e.value_or(total - 1), total - 1);

  if (const RangeEntry* sole = sole_source(held, s, last)) {
    RangeEntry entry = *sole;
    entry.total = total;
    co_return Respond{synth_206(entry, ByteRange{s, last})};
  }
  if (chunk == 0 && !all_held(held, s, last)) co_return Forward{};

  // The content type of the first held entry that has one.
  std::optional<std::string> content_type;
  for (const RangeEntry& h : held) {
    if (h.content_type) {
      content_type = h.content_type;
      break;
    }
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return Respond{streamed_answer(state, url, metrics_id, s, last, total, content_type,
                                    std::move(held), chunk, guard, executor, nullptr)};
}
QLR_FRAME_DELETE_WARNING_ON

}  // namespace qlr::server

/*
 * Keeps one worker's upstream connections and hands them out as leases. acquire looks for a shared
 * HTTP/2 connection, then an idle HTTP/1.1 one, and otherwise opens a new one. An HTTP/1.1
 * connection moves into its lease and returns through give_back, while a shared HTTP/2 one stays
 * listed as streams run on it. Exchanges can wait for an opening under way to the same host, and a
 * timer sweep closes what has been idle too long. Nothing is locked: all calls must come from one
 * thread, and state looked up before a co_await may have changed after it.
 */
#include "upstream/connection_pool.hpp"

#include <cassert>

#include "base/cancellation.hpp"
#include "base/use_tuple.hpp"

namespace qlr::upstream {

namespace asio = boost::asio;

namespace {

// How often idle connections are looked at for the idle timeout, at most.
constexpr std::chrono::seconds kSweepEvery{5};

using Wakeups = std::unordered_map<std::string, std::shared_ptr<asio::steady_timer>>;

// The wake-up of `key` that exchanges wait on (made when none is pending): a timer that never
// expires, cancelled when what they wait for has happened.
std::shared_ptr<asio::steady_timer> wakeup_of(Wakeups& wakeups, const std::string& key,
                                              const asio::any_io_executor& executor) {
  std::shared_ptr<asio::steady_timer>& slot = wakeups[key];
  if (!slot) {
    slot = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  }
  return slot;
}

// Wakes every exchange waiting on `key`'s wake-up, and forgets it.
void wake_all(Wakeups& wakeups, const std::string& key) {
  auto it = wakeups.find(key);
  if (it == wakeups.end()) return;
  // cancel only queues the waiters' completions, so they resume after the entry is gone and a new
  // wake-up can be made under the same key.
  it->second->cancel();
  wakeups.erase(it);
}

// Takes the pointer by value: the coroutine keeps the timer alive after wake_all has erased it
// from the map.
asio::awaitable<void> wait_on(std::shared_ptr<asio::steady_timer> wakeup) {
  co_await wakeup->async_wait(use_tuple);  // ends with operation_aborted: the wake-up
  co_await throw_if_cancelled();
}

// Announces an opening to the exchanges that wait for it, and its end (whatever the outcome).
class OpeningNotice {
 public:
  OpeningNotice(Wakeups& openings, const std::string& key, const asio::any_io_executor& executor)
      : openings_(openings), key_(key) {
    // Only the notice that made the entry wakes its waiters. A second opening to the same host
    // leaves `announced_` false, so its end cannot wake them early.
    if (openings_.contains(key_)) return;  // another opening is announced already
    wakeup_of(openings_, key_, executor);
    announced_ = true;
  }
  ~OpeningNotice() {
    if (announced_) wake_all(openings_, key_);
  }
  OpeningNotice(const OpeningNotice&) = delete;
  OpeningNotice& operator=(const OpeningNotice&) = delete;

 private:
  Wakeups& openings_;
  const std::string key_;
  bool announced_ = false;
};

}  // namespace

ConnectionPool::ConnectionPool(asio::any_io_executor executor,
                               std::shared_ptr<const ClientSettings> settings)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      connector_(executor_, settings_),
      sweep_(executor_) {}

ConnectionPool::~ConnectionPool() {
  // Leases may outlive the pool, and connections that left `shared_` may still be running, so each
  // one opened is closed through its weak pointer.
  for (const std::weak_ptr<Http2Connection>& weak : http2_opened_) {
    if (std::shared_ptr<Http2Connection> c = weak.lock()) c->close();
  }
}

void ConnectionPool::check_thread() {
#ifndef NDEBUG
  // The first caller becomes the owner, so the pool may be constructed on another thread than the
  // one that uses it.
  if (owner_ == std::thread::id()) owner_ = std::this_thread::get_id();
  assert(owner_ == std::this_thread::get_id() && "a worker's pool used from another thread");
#endif
}

std::size_t ConnectionPool::idle_connections() const {
  std::size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  for (const auto& [key, list] : shared_) {
    for (const auto& c : list) n += !c->ended() && c->open_streams() == 0;
  }
  return n;
}

std::shared_ptr<Http2Connection> ConnectionPool::take_shared(const std::string& key) {
  auto it = shared_.find(key);
  if (it == shared_.end()) return nullptr;
  // Connections that take no new streams finish theirs without the pool.
  std::erase_if(it->second, [](const std::shared_ptr<Http2Connection>& c) { return !c->usable(); });
  // The newest with room for one more stream.
  for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
    if ((*c)->has_room()) return *c;
  }
  return nullptr;
}

std::unique_ptr<Http1Connection> ConnectionPool::take_idle(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  const auto oldest_usable = std::chrono::steady_clock::now() - settings_->idle_timeout;
  // Tries the most recently returned connection first. One that is too old or no longer usable is
  // destroyed as `c` goes out of scope, and the next is tried.
  while (!it->second.empty()) {
    std::unique_ptr<Http1Connection> c = std::move(it->second.back());
    it->second.pop_back();
    if (c->idle_since() >= oldest_usable && c->usable_after_idle()) return c;
  }
  return nullptr;
}

HedgePolicy* ConnectionPool::hedging(const UpstreamTarget& target) {
  check_thread();
  if (settings_->hedge.mode == HedgeSetting::Mode::Off) return nullptr;
  // The policy is made on the host's first request and found again by later ones, so it lasts
  // across requests.
  return &hedging_.try_emplace(host_key(target), settings_->hedge).first->second;
}

asio::awaitable<std::expected<Lease, UpstreamError>> ConnectionPool::acquire(
    const UpstreamTarget& target, Fresh fresh) {
  check_thread();
  // Other values of `fresh` skip both reuse and waiting and go straight to an opening.
  if (fresh == Fresh::No) {
    const std::string key = host_key(target);
    for (;;) {
      std::shared_ptr<Http2Connection> shared = take_shared(key);
      if (!shared) {
        const bool waited = co_await wait_for_opening(key);
        // Having waited does not mean there is something to share: the opening may have failed or
        // ended in HTTP/1.1, so the list is looked at again.
        if (waited) shared = take_shared(key);
      }
      if (shared) co_return Lease{std::move(shared)};
      if (std::unique_ptr<Http1Connection> idle = take_idle(key)) co_return Lease{std::move(idle)};
      const auto under_way = first_openings_.find(key);
      // An exchange waits only while the host is unknown and kFirstOpenings openings to it are
      // under way. With a limit of 2, a third exchange would wait until one of the two ends, then
      // start over from the shared connections.
      if (known_.contains(key) || under_way == first_openings_.end() ||
          under_way->second < kFirstOpenings) {
        break;
      }
      co_await wait_for_first_opening(key);  // then look again: it may be shareable
    }
  }
  co_return co_await open(target, fresh == Fresh::Resolve);
}

void ConnectionPool::give_back(std::unique_ptr<Http1Connection> connection) {
  check_thread();
  // The pool owns the connection from here, so returning without storing it destroys it.
  if (settings_->idle_per_host == 0) return;
  std::vector<std::unique_ptr<Http1Connection>>& list = idle_[connection->key()];
  if (list.size() >= settings_->idle_per_host) return;  // closed instead of kept
  connection->mark_reused();
  connection->mark_idle();
  list.push_back(std::move(connection));
  arm_sweep();
}

void ConnectionPool::close_expired(std::chrono::steady_clock::time_point now) {
  check_thread();
  const auto oldest_usable = now - settings_->idle_timeout;
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::erase_if(it->second, [&](const std::unique_ptr<Http1Connection>& c) {
      // Strictly older, to agree with take_idle: a connection idle for exactly the timeout is
      // still kept.
      return c->idle_since() < oldest_usable;
    });
    // Hosts left without connections are removed, which lets the sweep see empty maps and stop.
    it = it->second.empty() ? idle_.erase(it) : std::next(it);
  }
  for (auto it = shared_.begin(); it != shared_.end();) {
    std::erase_if(it->second, [&](const std::shared_ptr<Http2Connection>& c) {
      // A connection with open streams is not closed, however old. One that takes no new streams
      // leaves the list even while its streams run on.
      if (c->usable() && c->open_streams() == 0 && c->idle_since() < oldest_usable) c->close();
      return !c->usable();
    });
    it = it->second.empty() ? shared_.erase(it) : std::next(it);
  }
}

void ConnectionPool::arm_sweep() {
  if (sweep_armed_) return;
  sweep_armed_ = true;
  // With a timeout of 20 s the sweep runs every 5 s, so an idle connection can last almost 25 s.
  sweep_.expires_after(
      std::min<std::chrono::steady_clock::duration>(settings_->idle_timeout, kSweepEvery));
  // The weak pointer keeps a pending sweep from holding the pool alive.
  sweep_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    std::shared_ptr<ConnectionPool> self = weak.lock();
    if (ec || !self) return;
    // Cleared before re-arming, or arm_sweep would return at once and the sweeps would end.
    self->sweep_armed_ = false;
    self->close_expired(std::chrono::steady_clock::now());
    if (!self->idle_.empty() || !self->shared_.empty()) self->arm_sweep();
  });
}

asio::awaitable<bool> ConnectionPool::wait_for_opening(const std::string& key) {
  auto it = opening_.find(key);
  if (it == opening_.end()) co_return false;
  co_await wait_on(it->second);
  co_return true;
}

asio::awaitable<void> ConnectionPool::wait_for_first_opening(const std::string& key) {
  // Makes the wake-up if there is none. The caller has just seen an opening under way, with no
  // suspension since, so a FirstOpening is there to end this wait.
  co_await wait_on(wakeup_of(first_opening_ended_, key, executor_));
}

asio::awaitable<std::expected<Lease, UpstreamError>> ConnectionPool::open(
    const UpstreamTarget& target, bool resolve_again) {
  const std::string key = host_key(target);
  // An opening to a host not known yet counts against kFirstOpenings until it ends.
  struct FirstOpening {
    FirstOpening(ConnectionPool* pool, std::string key) : pool(pool), key(std::move(key)) {
      ++pool->first_openings_[this->key];
    }
    FirstOpening(const FirstOpening&) = delete;
    FirstOpening& operator=(const FirstOpening&) = delete;
    ConnectionPool* pool;
    std::string key;
    ~FirstOpening() {
      // The count drops before the waiters are woken, so they find the freed place when they look
      // again. The destructor also runs on failure and cancellation.
      if (--pool->first_openings_[key] == 0) pool->first_openings_.erase(key);
      wake_all(pool->first_opening_ended_, key);
    }
  };
  std::optional<FirstOpening> first_opening;
  // Decided once, before the connect: if another opening makes the host known meanwhile, this one
  // still takes back exactly what it counted.
  if (!known_.contains(key)) first_opening.emplace(this, key);
  std::optional<OpeningNotice> notice;
  // Waiting pays only if the result can be shared, so an opening is announced just for hosts whose
  // last connection spoke HTTP/2.
  if (shares_connections() && speaks_http2_.contains(key)) notice.emplace(opening_, key, executor_);
  std::expected<Connected, UpstreamError> connected =
      co_await connector_.connect(target, resolve_again);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  ++opened_;
  if (connected->resumed) ++resumed_;
  known_.insert(key);
  if (!connected->http2) {
    // The newest connection decides: a host that falls back to HTTP/1.1 no longer makes exchanges
    // wait for its openings.
    speaks_http2_.erase(key);
    co_return Lease{std::make_unique<Http1Connection>(std::move(connected->tls), key), true,
                    connected->resumed};
  }
  speaks_http2_.insert(key);
  std::shared_ptr<Http2Connection> http2 = Http2Connection::start(
      std::move(connected->tls), key, settings_->blocks, shares_connections());
  if (!http2) {
    co_return std::unexpected(UpstreamError{
        ErrorKind::Connect, "could not start an HTTP/2 session with " + target.host, std::nullopt});
  }
  // Ended connections are pruned at each new opening, so the list does not grow with every
  // connection ever made.
  std::erase_if(http2_opened_, [](const std::weak_ptr<Http2Connection>& c) {
    const std::shared_ptr<Http2Connection> alive = c.lock();
    return !alive || alive->ended();
  });
  http2_opened_.push_back(http2);
  if (shares_connections()) {
    // Listed before the notices are destroyed on return, so woken exchanges can find the
    // connection. Without sharing, the pool keeps only the weak pointer.
    shared_[key].push_back(http2);
    arm_sweep();
  }
  co_return Lease{std::move(http2), true, connected->resumed};
}

}  // namespace qlr::upstream

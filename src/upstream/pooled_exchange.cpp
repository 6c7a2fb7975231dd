/*
 * Runs one upstream GET as one or more attempts over pooled connections and gives the caller the
 * response of the attempt that answered. head() leases a connection, builds an HTTP/1.1 or HTTP/2
 * attempt on it and waits for its head, going round again on a fresh connection when the retry
 * rule allows. With a hedge delay, first_head() moves that wait into a Race, whose tasks store
 * their results there and report their index on a channel. The attempt that settles the matter
 * stays in attempt_, which next() and body() read from, so head() has to finish first.
 */
#include "upstream/pooled_exchange.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancellation.hpp"
#include "upstream/http1_exchange.hpp"
#include "upstream/http2_exchange.hpp"
#include "upstream/retry_rule.hpp"

namespace qlr::upstream {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using HeadResult = std::expected<void, UpstreamError>;

// The lease is taken by value because its connection moves into the attempt. An HTTP/2 connection
// is held by shared_ptr, as it can carry the streams of several exchanges at once, while an
// HTTP/1.1 connection is a unique_ptr and belongs to this attempt alone.
std::shared_ptr<ConnectionExchange> AttemptPlan::attempt_on(Lease lease) const {
  const std::chrono::milliseconds read_timeout = pool->settings().read_timeout;
  if (auto* http2 = std::get_if<std::shared_ptr<Http2Connection>>(&lease.connection)) {
    return std::make_shared<Http2Exchange>(std::move(*http2), target, fields, collect_limit,
                                           read_timeout);
  }
  return std::make_shared<Http1Exchange>(
      pool, std::move(std::get<std::unique_ptr<Http1Connection>>(lease.connection)), target, fields,
      collect_limit, pool->settings().blocks, read_timeout);
}

// Two attempts of one request run as tasks of their own, each reporting its head (or failure) on
// a channel; the first to report a head wins. Index 0 is the first attempt, 1 the hedge.
struct PooledExchange::Race : std::enable_shared_from_this<Race> {
  // Room for two reports: each task sends one, so try_send() in finish() does not meet a full
  // channel.
  explicit Race(const asio::any_io_executor& executor)
      : executor(executor), finished(executor, 2) {}

  void start(std::size_t i, asio::awaitable<HeadResult> task) {
    // Set before the spawn, so that finish() is the later write even if the task ends at once.
    running[i] = true;
    // Both the coroutine and its completion handler hold the race, which keeps the cancellation
    // signals alive for as long as a task listens to them.
    asio::co_spawn(executor, run(shared_from_this(), i, std::move(task)),
                   asio::bind_cancellation_slot(
                       cancel[i].slot(),
                       [self = shared_from_this(), i](std::exception_ptr) { self->finish(i); }));
  }
  // Task i: its head, kept here when it comes.
  static asio::awaitable<void> run(std::shared_ptr<Race> self, std::size_t i,
                                   asio::awaitable<HeadResult> task) {
    HeadResult result = co_await std::move(task);
    self->results[i] = std::move(result);
  }
  // Task i ended, with its head or failure, or cancelled (the race was over for it).
  void finish(std::size_t i) {
    running[i] = false;
    // Empty when the task was cancelled or threw before run() could store a result. The exception
    // itself is dropped and this failure takes its place, so whoever receives the index can
    // dereference results[i].
    if (!results[i]) {
      results[i] = std::unexpected(
          UpstreamError{ErrorKind::Closed, "the request was abandoned", std::nullopt});
      attempts[i].reset();  // closes its connection or resets its stream
    }
    finished.try_send(boost::system::error_code{}, i);
  }
  // Ends every task still running.
  void cancel_running() {
    for (std::size_t i = 0; i < 2; ++i) {
      if (running[i]) cancel[i].emit(asio::cancellation_type::terminal);
    }
  }

  asio::any_io_executor executor;
  asio::experimental::channel<void(boost::system::error_code, std::size_t)> finished;
  std::array<asio::cancellation_signal, 2> cancel;
  std::array<bool, 2> running{};
  std::array<std::shared_ptr<ConnectionExchange>, 2> attempts;
  std::array<std::optional<HeadResult>, 2> results;
  // The hedge had its connection and sent its request; on a connection opened (and resumed)?
  bool hedge_sent = false;
  bool hedge_opened = false;
  bool hedge_resumed = false;
};

namespace {

asio::awaitable<HeadResult> run_head(std::shared_ptr<ConnectionExchange> attempt) {
  co_return co_await attempt->head();
}

// The hedge: a new connection to an address resolved anew, then the same request on it.
template <class Race>
asio::awaitable<HeadResult> run_hedge(std::shared_ptr<AttemptPlan> plan,
                                      std::shared_ptr<Race> race) {
  // The plan and the race come in by value as shared pointers, so this task can go on after the
  // exchange is gone, until its cancellation takes effect.
  std::expected<Lease, UpstreamError> lease =
      co_await plan->pool->acquire(plan->target, Fresh::Resolve);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  race->hedge_sent = true;
  race->hedge_opened = lease->opened;
  race->hedge_resumed = lease->resumed;
  std::shared_ptr<ConnectionExchange> hedge = plan->attempt_on(std::move(*lease));
  // Stored before the wait, so that finish() can drop the attempt on cancellation and first_head()
  // can adopt it on success.
  race->attempts[1] = hedge;
  co_return co_await hedge->head();
}

}  // namespace

PooledExchange::PooledExchange(std::shared_ptr<ConnectionPool> pool, UpstreamTarget target,
                               http::Headers headers, std::optional<std::size_t> collect_limit)
    : plan_(std::make_shared<AttemptPlan>(
          AttemptPlan{std::move(pool), std::move(target), std::move(headers), collect_limit})) {}

PooledExchange::~PooledExchange() {
  // The tasks share the race and the plan but hold no pointer to the exchange, so signalling them
  // is enough and nothing has to be waited for.
  if (race_) race_->cancel_running();
}

std::optional<UpstreamError> PooledExchange::error() const {
  // error_ is set when no connection could be had, which on a resend happens after attempt_ was
  // reset.
  if (error_) return error_;
  return attempt_ ? attempt_->error() : std::nullopt;
}

std::optional<Violation> PooledExchange::violation() const {
  return attempt_ ? attempt_->violation() : std::nullopt;
}

void PooledExchange::note_lease(const Lease& lease) {
  ++report_.requests_sent;
  report_.connections_opened += lease.opened;
  report_.sessions_resumed += lease.resumed;
}

asio::awaitable<HeadResult> PooledExchange::head() {
  ConnectionPool& pool = *plan_->pool;
  HedgePolicy* hedging = pool.hedging(plan_->target);
  // Taken before the first lease, so the head time includes connecting and any resend.
  const Clock::time_point started = Clock::now();
  bool retried = false;
  for (;;) {
    std::expected<Lease, UpstreamError> lease =
        co_await pool.acquire(plan_->target, retried ? Fresh::Yes : Fresh::No);
    if (!lease) {
      error_ = std::move(lease.error());
      co_return std::unexpected(*error_);
    }
    note_lease(*lease);
    attempt_ = plan_->attempt_on(std::move(*lease));
    std::optional<Clock::duration> hedge_after;
    if (hedging) {
      hedging->note_request(Clock::now());
      hedge_after = hedging->delay();
    }
    HeadResult head = co_await first_head(hedge_after, hedging);
    if (head) {
      report_.time_to_head = Clock::now() - started;
      if (hedging) hedging->note_head_time(*report_.time_to_head);
      co_return head;
    }
    // A hedged request counts as already retried, since it may have gone out twice.
    const AttemptOutcome outcome{.failed = true,
                                 .reused_connection = attempt_->on_reused_connection(),
                                 .any_response_byte = attempt_->answer_began(),
                                 .retried_already = retried || report_.hedged,
                                 .timed_out = attempt_->timed_out()};
    if (!retry_on_fresh_connection(outcome)) co_return head;
    // Example without a hedge: the first attempt fails on a reused connection with no byte
    // received, and the rule allows a resend. The loop leases with Fresh::Yes, and if that attempt
    // answers, the report has requests_sent 2 and resent 1.
    attempt_.reset();  // closes its connection, or resets its stream
    ++report_.resent;
    retried = true;
  }
}

asio::awaitable<HeadResult> PooledExchange::first_head(std::optional<Clock::duration> hedge_after,
                                                       HedgePolicy* hedging) {
  // Without a delay the attempt is awaited in place, with no task and no channel.
  if (!hedge_after) co_return co_await attempt_->head();

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  race_ = std::make_shared<Race>(executor);
  const std::shared_ptr<Race> race = race_;
  // However this ends (a winner, or the client going away), the other task is cancelled.
  struct EndRace {
    std::shared_ptr<Race> race;
    ~EndRace() { race->cancel_running(); }
  } end_race{race};

  race->attempts[0] = attempt_;
  race->start(0, run_head(attempt_));
  asio::steady_timer hedge_timer(executor, *hedge_after);
  auto [order, finished_ec, finished_index, timer_ec] =
      co_await asio::experimental::make_parallel_group(race->finished.async_receive(asio::deferred),
                                                       hedge_timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The waits hand back cancellation as an error code instead of throwing, and results[0] may
  // still be empty then, so this check comes before any result is read.
  co_await throw_if_cancelled();
  if (order[0] == 0 && !finished_ec && finished_index == 0) {
    co_return std::move(*race->results[0]);
  }

  // No head after the hedge delay: another copy of the request, when the budget allows.
  if (!hedging->take_hedge(Clock::now())) {
    co_await race->finished.async_receive(asio::as_tuple(asio::use_awaitable));
    co_await throw_if_cancelled();
    co_return std::move(*race->results[0]);
  }
  report_.hedged = true;
  race->start(1, run_hedge(plan_, race));
  // The hedge's request counts once it went out, however the race ends.
  struct CountHedge {
    // The hedge task writes its flags to the race and not to the report, because the report lives
    // in the exchange, which the task may outlive. They are copied when this frame is torn down,
    // so a cancelled wait counts them too.
    ExchangeReport& report;
    const Race& race;
    ~CountHedge() {
      if (!race.hedge_sent) return;
      ++report.requests_sent;
      report.connections_opened += race.hedge_opened;
      report.sessions_resumed += race.hedge_resumed;
    }
  } count_hedge{report_, *race};

  std::optional<std::size_t> first_failure;
  for (;;) {
    auto [ec, done] = co_await race->finished.async_receive(asio::as_tuple(asio::use_awaitable));
    co_await throw_if_cancelled();
    if (*race->results[done]) {
      // The hedge may have won, so the exchange switches to the attempt whose head was reported.
      attempt_ = race->attempts[done];
      report_.hedge_won = done == 1;
      co_return std::move(*race->results[done]);
    }
    // One failure leaves the race open while the other task runs. Example: the hedge fails with
    // index 1, and later the first attempt fails with index 0; the caller gets the failure of
    // index 1.
    if (!first_failure) first_failure = done;
    if (!race->running[0] && !race->running[1]) {
      // A hedge that got no connection left no attempt, and attempt_ then stays the first one,
      // which head() goes on to query.
      if (race->attempts[*first_failure]) attempt_ = race->attempts[*first_failure];
      co_return std::move(*race->results[*first_failure]);
    }
  }
}

asio::awaitable<http::BodyChunk> PooledExchange::next() {
  if (!attempt_) co_return http::BodyChunk{std::make_error_code(std::errc::io_error), {}};
  co_return co_await attempt_->next();
}

asio::awaitable<std::expected<std::string, UpstreamError>> PooledExchange::body() {
  // Covers a call after a failed lease, and one before head(), which gets a default UpstreamError.
  if (!attempt_) co_return std::unexpected(error().value_or(UpstreamError{}));
  co_return co_await attempt_->body();
}

}  // namespace qlr::upstream

// Process entry: command line, bind lock, runtime, foreground run and graceful stop.
//
// Threads: `main` parses the command line and takes the bind lock, then starts one io_context per
// available processor, each run by one thread, and waits for `run_foreground`, which runs on the
// first io_context. Worker threads block SIGTERM and SIGINT, so the signal handlers installed when
// serving begins run on the main thread; after the run the main thread blocks them too, so a late
// signal can no longer end the process by its default action while it tears down.
//
// Ending: every way out after the lock is taken (an orderly stop, a start-up error returned or
// thrown) removes the state files before the lock is released and prints any error. The stop
// waits for file jobs already running on the blocking pool for a bounded time only: a job stuck
// on a hung mount cannot be cancelled, so the process then ends without it.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/cli.hpp"
#include "app/file_pool.hpp"
#include "app/lifecycle.hpp"
#include "base/error.hpp"
#include "cache/l2cache.hpp"
#include "cache/rangecache.hpp"
#include "http/listener.hpp"
#include "metrics/metrics.hpp"
#include "metrics/telemetry_loop.hpp"
#include "server/app.hpp"
#include "server/sequential_runs.hpp"
#include "text/white_space.hpp"
#include "upstream/client.hpp"

namespace asio = boost::asio;

namespace qlr {
namespace {

// One thread for every file job the L2 tier can have at once (each holds a permit): jobs stuck on a
// hung mount can then never keep another job, such as the probe that notices the mount is back,
// from running.
constexpr int kBlockingThreads = static_cast<int>(kL2MaxFileJobs);
// How long the stop waits at least for file jobs already running (see exit_leaving_stuck_jobs).
constexpr std::chrono::milliseconds kFileJobGrace{2000};

// The signal streams live in `main`'s frame so that they outlast the run (their destruction would
// restore the default actions).
struct SignalSlot {
  std::optional<asio::signal_set> signals;
  bool failed = false;
};

// Installs the SIGTERM and SIGINT handlers, as serving begins: before the first connection is
// accepted, so that a client that has been served can always stop the proxy gracefully. A failure
// is reported on standard error and makes the watcher end at once, which starts the stop.
void install_stop_handlers(SignalSlot& slot, const asio::any_io_executor& executor) {
  slot.signals.emplace(executor);
  boost::system::error_code ec;
  static constexpr std::pair<int, const char*> kStopSignals[] = {
      {SIGTERM, "install SIGTERM handler"}, {SIGINT, "install SIGINT handler"}};
  for (auto [sig, what] : kStopSignals) {
    slot.signals->add(sig, ec);
    if (ec) {
      std::cerr << what << ": " << ec.message() << '\n';
      slot.failed = true;
      return;
    }
  }
}

// Completes on SIGTERM or SIGINT (or at once when the handlers could not be installed).
asio::awaitable<void> shutdown_signal(SignalSlot& slot) {
  if (slot.failed || !slot.signals) co_return;
  co_await slot.signals->async_wait(asio::as_tuple(asio::use_awaitable));
}

// Shared objects that must outlive the runtime's worker threads: the upstream client's pools and
// connections belong to the workers' io_contexts and may only be torn down once no thread runs
// them.
struct SharedObjects {
  std::shared_ptr<upstream::Client> client;
};

// A count of seconds or milliseconds from the command line as a duration that cannot overflow
// (anything beyond a century behaves the same).
template <class Duration>
Duration bounded(std::uint64_t count) {
  constexpr std::uint64_t kCenturyMs = 100ull * 365 * 24 * 3600 * 1000;
  constexpr std::uint64_t kLimit =
      std::is_same_v<Duration, std::chrono::seconds> ? kCenturyMs / 1000 : kCenturyMs;
  return Duration(static_cast<typename Duration::rep>(std::min(count, kLimit)));
}

void print_line(const std::string& line) {
  std::cerr << line << std::flush;
}

void block_stop_signals(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(how, &set, nullptr);
}

// The runtime: one io_context per processor, each run by one thread, and the pool for blocking
// work. The first context also runs the listener, the upstream client and the background tasks;
// connections are spread over all of them.
struct Runtime {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<FilePool> blocking;  // L2 file operations; a started job runs to its end
  std::vector<std::thread> runners;

  // Creates the contexts and starts their threads, with the stop signals blocked so that every
  // thread inherits the mask and the handlers run on the calling thread only. Throws
  // (std::system_error, std::bad_alloc) when something cannot be created; whatever was started
  // by then is left for stop().
  void start() {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      work.push_back(asio::make_work_guard(*contexts.back()));
    }
    block_stop_signals(SIG_BLOCK);
    for (auto& c : contexts) runners.emplace_back([&ctx = *c] { ctx.run(); });
    block_stop_signals(SIG_UNBLOCK);
  }

  // Starts the pool for blocking work and returns its executor. Called by the run once the port
  // file is written, and only when an L2 tier is configured (nothing else does blocking work), so
  // that its threads cost neither the start nor a process without L2. Called from a runtime
  // thread, whose blocked stop signals the pool's threads inherit; the caller's thread reads
  // `blocking` again only after the run has ended. Throws as start() does.
  asio::any_io_executor start_file_pool() {
    blocking = std::make_unique<FilePool>(kBlockingThreads);
    return blocking->executor();
  }

  std::vector<asio::any_io_executor> executors() const {
    std::vector<asio::any_io_executor> all;
    for (const auto& c : contexts) all.push_back(c->get_executor());
    return all;
  }

  // Stops the event loops and joins their threads, then stops the pool: jobs not yet started are
  // dropped, and file jobs already running get `grace` to end. Returns false when one is still
  // running then; nothing may be torn down under it, so the caller must end the process at once.
  bool stop(std::chrono::milliseconds grace) {
    work.clear();
    for (auto& c : contexts) c->stop();
    for (auto& t : runners) t.join();
    runners.clear();
    if (!blocking) return true;
    return blocking->stop_within(grace);
  }
};

asio::awaitable<std::optional<Error>> run_foreground(RunForeground args, SignalSlot& signals,
                                                     SharedObjects& shared, Runtime& runtime) {
  asio::any_io_executor io = runtime.contexts.front()->get_executor();
  std::vector<asio::any_io_executor> workers = runtime.executors();
  // This coroutine runs on a strand of its own; `io` is the io_context itself, from which the
  // listener, the client and the background tasks make strands of their own.
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acceptor = http::bind_loopback(io, ec);
  if (ec) co_return Error::from(ec);
  const asio::ip::tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) co_return Error::from(ec);
  if (std::error_code wec = write_state(args.state_dir, local.port())) co_return Error::from(wec);

  server::AppState state;
  state.metrics = Metrics::create();
  spawn_snapshot_loop(state.metrics, bounded<std::chrono::seconds>(args.snapshot_interval_s), io);

  upstream::ClientOptions client_options;
  client_options.idle_per_host = args.idle_per_host;
  client_options.connect_timeout =
      bounded<std::chrono::milliseconds>(args.upstream_connect_timeout_ms);
  client_options.read_timeout = bounded<std::chrono::milliseconds>(args.upstream_read_timeout_ms);
  if (args.upstream_hedge_after_ms) {
    if (args.upstream_hedge_after_ms->ms) {
      client_options.hedge = {
          upstream::HedgeSetting::Mode::Fixed,
          bounded<std::chrono::milliseconds>(*args.upstream_hedge_after_ms->ms)};
    } else {
      client_options.hedge = {upstream::HedgeSetting::Mode::Auto, {}};
    }
  }
  std::expected<std::shared_ptr<upstream::Client>, Error> client =
      upstream::build_client(workers, client_options);
  if (!client) co_return std::move(client.error());
  state.client = std::move(*client);
  shared.client = state.client;

  std::shared_ptr<L2Cache> l2;
  const std::string l2_dir(text::trim_white_space(args.l2cache_dir));
  if (!l2_dir.empty()) {
    l2 = L2Cache::create(l2_dir, args.l2cache_shard_depth,
                         bounded<std::chrono::milliseconds>(args.l2cache_timeout_ms), state.metrics,
                         io, runtime.start_file_pool());
    // On the blocking pool under the deadline: a mount that hangs already cannot hold the start.
    if (std::error_code probe = co_await l2->probe_writable_timed()) {
      const std::string why =
          probe == std::errc::timed_out
              ? "no answer within " + std::to_string(args.l2cache_timeout_ms) + " ms"
              : probe.message();
      print_line("WARN l2cache: dir " + l2_dir + " is missing or unwritable (" + why +
                 "); decodes will fall back to S3 (no egress savings)\n");
    } else {
      std::string bound;
      if (args.l2cache_max_bytes > 0) {
        bound = ", max_bytes " + std::to_string(args.l2cache_max_bytes);
      }
      print_line("l2cache enabled: dir " + l2_dir + ", shard_depth " +
                 std::to_string(args.l2cache_shard_depth) + bound + "\n");
    }
  }
  if (l2) L2Cache::start_sweeper(l2, args.l2cache_max_bytes);
  state.range_cache = std::make_shared<RangeCache>(args.range_cache_bytes, state.metrics, l2);
  state.fetches = std::make_shared<server::SharedFetches>();
  state.upstream_chunk_bytes = args.upstream_chunk_bytes;
  state.whole_ranges = args.whole_ranges;
  state.read_ahead = std::make_shared<server::ReadAheadBudget>(args.read_stream_budget_bytes);
  if (args.sequential_streams && !args.whole_ranges) {
    state.runs = std::make_shared<server::SequentialRuns>();
  }
  const std::shared_ptr<server::SequentialRuns> runs = state.runs;
  std::shared_ptr<const http::Router> router = server::make_app(std::move(state));

  install_stop_handlers(signals, executor);
  co_await http::serve(
      std::move(acceptor), std::move(router), [&signals]() { return shutdown_signal(signals); },
      std::move(workers));
  // The runs kept for readers that will not come back now: their streams are cancelled.
  if (runs) co_await runs->end_all();
  clear_state(args.state_dir);
  co_return std::nullopt;
}

// Cached ranges and L2 reads are buffers of up to a few MiB, allocated on one thread and freed on
// another. By default the allocator maps each such buffer afresh (or hands freed memory back to
// the kernel as soon as it is freed), so every read of a cached range would pay for page faults
// and TLB shootdowns on the hot path. Buffers below 32 MiB come from the heap instead, and up to
// 8 MiB of freed memory per heap stays ready for reuse.
void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

// Ends the process now, for a stop that cannot wait for a stuck file job: the job would keep the
// process alive forever, and tearing the runtime down under it is not safe. A write abandoned
// this way leaves at most a temporary file (entries get their final name by rename). The state
// files are removed first, then the bind lock is released: a thread inside a request that a hung
// mount's file server holds cannot be ended, not even by SIGKILL, so the process and its open
// files outlast the exit until the mount answers, and a new instance must not wait for that.
[[noreturn]] void exit_leaving_stuck_jobs(const std::filesystem::path& state_dir, BindLock& lock,
                                          const std::optional<Error>& result,
                                          std::chrono::milliseconds grace) {
  std::cerr << "WARN l2cache: file operations still running " << grace.count()
            << " ms after the stop; exiting without them\n";
  const int status = finish_run(state_dir, result, std::cerr);
  lock.release();  // before the flushes: a standard output nobody reads must not hold it
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

int run_main(int argc, char** argv) {
  tune_allocator();
  std::signal(SIGPIPE, SIG_IGN);

  CliResult cli = parse_command_line(argc, argv, std::cout, std::cerr);
  if (!cli.run) return cli.exit_code;
  RunForeground args = std::move(*cli.run);
  if (std::optional<Error> invalid = validate(args)) {
    print_error(std::cerr, *invalid);
    return 1;
  }

  LockOutcome outcome{};
  std::optional<BindLock> lock;
  if (std::error_code ec = acquire_bind_lock(args.state_dir, outcome, lock)) {
    print_error(std::cerr, Error::from(ec));
    return 1;
  }
  if (outcome == LockOutcome::HeldElsewhere) {
    std::cerr << "another quarry_lane_relay already owns " << quoted_path(args.state_dir)
              << "; exiting\n";
    return 0;
  }

  // From here on every way out removes the state files before the lock is released (finish_run).
  const std::filesystem::path state_dir = args.state_dir;
  // File jobs still running at the stop get at least the L2 deadline to end.
  const std::chrono::milliseconds grace =
      std::max(kFileJobGrace, bounded<std::chrono::milliseconds>(args.l2cache_timeout_ms));
  std::optional<Error> result;
  {
    // The signal streams outlast the run (their destruction would restore the default actions)
    // but not the contexts; the shared objects outlast the threads that use them.
    SignalSlot signals;
    SharedObjects shared;
    Runtime runtime;
    try {
      runtime.start();
      asio::io_context& ioc = *runtime.contexts.front();
      result = asio::co_spawn(asio::make_strand(ioc),
                              run_foreground(std::move(args), signals, shared, runtime),
                              asio::use_future)
                   .get();
    } catch (...) {
      // A failure that came as an exception: from start(), from co_spawn or out of
      // run_foreground through the future.
      result = error_from_exception(std::current_exception());
    }

    // A late signal can no longer end the process by its default action while it tears down.
    block_stop_signals(SIG_BLOCK);
    if (!runtime.stop(grace)) exit_leaving_stuck_jobs(state_dir, *lock, result, grace);
    shared = SharedObjects{};
    signals.signals.reset();
    // Every connection has ended by now. The worker contexts go first: what they still hold may
    // post to the first one (an abandoned upstream request), never the other way round.
    while (!runtime.contexts.empty()) runtime.contexts.pop_back();
  }  // every task still alive went with its io_context

  const int status = finish_run(state_dir, result, std::cerr);
  lock.reset();
  return status;
}

}  // namespace
}  // namespace qlr

int main(int argc, char** argv) {
  return qlr::run_main(argc, argv);
}

// Threading: see pool.hpp. `ClientCore` members marked "strand" are touched only on `strand_`;
// `TransferState::mu` guards the fields a request coroutine reads.
#include "pool.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <unordered_map>

#include "upstream/response_assembly.hpp"
#include "upstream/trust_store.hpp"

namespace qlr::upstream {

namespace asio = boost::asio;

namespace {

constexpr long kReceiveBuffer = 64 * 1024;
// A block still being filled is handed to the reader once it is full, once the transfer ends, or at
// the latest this long after its first byte arrived. Handing over every TLS record as it comes
// would cost a wake-up and a socket write per 16 KiB; a trickling upstream waits at most this
// long for its bytes to move on.
constexpr std::chrono::microseconds kStreamFlushDelay{1000};

int set_socket_options(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  int probes = 3;
  unsigned int user_timeout_ms = 30000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  return CURL_SOCKOPT_OK;
}

CURLcode install_trust_store_trampoline(CURL*, void* ssl_ctx, void* store) {
  install_trust_store(ssl_ctx, static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

// The state of one transfer, shared by the curl strand and the coroutine that awaits it.
struct TransferState : std::enable_shared_from_this<TransferState> {
  TransferState(const asio::any_io_executor& ex, const asio::strand<asio::any_io_executor>& strand,
                std::optional<std::size_t> collect_limit, std::shared_ptr<BlockPool> blocks)
      : assembly(collect_limit, std::move(blocks)), flush_timer(strand), wake(ex, 1) {}

  std::mutex mu;
  ResponseAssembly assembly;  // guarded by mu

  // Strand only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  asio::steady_timer flush_timer;
  bool flush_armed = false;
  std::uint64_t back_serial = 0;  // counts the blocks started
  std::chrono::steady_clock::time_point back_started;

  // "Something changed": a capacity of one is enough, the waiter re-reads the state.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;

  void notify() { wake.try_send(boost::system::error_code{}); }
};

class ClientCore {
 public:
  ClientCore(asio::any_io_executor executor, TrustStore store, std::uint64_t idle_per_host,
             std::chrono::seconds idle_timeout)
      : strand_(asio::make_strand(executor)),
        executor_(executor),
        timer_(strand_),
        store_(std::move(store)),
        idle_per_host_(idle_per_host),
        idle_timeout_(idle_timeout) {}

  // REQUIRES: no thread runs the strand any more (the runtime's workers have been joined).
  ~ClientCore() {
    for (auto& [st, keep] : active_) release(*st);
    if (multi_) curl_multi_cleanup(multi_);
    for (auto& [fd, w] : sockets_) {
      w->closed = true;
      w->desc.release();
    }
  }

  bool init(Error& error) {
    multi_ = curl_multi_init();
    if (!multi_) {
      error = Error{"cannot create the transfer pool", {}};
      return false;
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ClientCore::socket_trampoline);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ClientCore::timer_trampoline);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    if (idle_per_host_ > 0) {
      const long cap = idle_per_host_ > 1000000 ? 1000000 : static_cast<long>(idle_per_host_);
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, cap);
    }
    return true;
  }

  const asio::any_io_executor& executor() const { return executor_; }

  // Prepares an easy handle (not yet shared with anyone, so any thread may do it).
  std::shared_ptr<TransferState> prepare(const std::string& url, const http::Headers& headers,
                                         std::optional<std::size_t> collect_limit) {
    auto st = std::make_shared<TransferState>(executor_, strand_, collect_limit, block_pool_);
    CURL* e = curl_easy_init();
    st->easy = e;
    if (!e) return st;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the URL is already normalised
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // An outbound proxy's answer to CONNECT is the tunnel's business, never the response's head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);  // only the store installed below
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &install_trust_store_trampoline);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store_.get());
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &set_socket_options);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(idle_timeout_.count()));
    if (idle_per_host_ == 0) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, st->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ClientCore::header_trampoline);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, st.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ClientCore::write_trampoline);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, st.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, st.get());
    for (const http::Header& h : headers) {
      // curl drops a field written "name:" with nothing after it; "name;" sends it empty.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      st->header_list = curl_slist_append(st->header_list, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, st->header_list);
    return st;
  }

  void start(std::shared_ptr<TransferState> st, std::shared_ptr<ClientCore> self) {
    asio::post(strand_, [this, st = std::move(st), self = std::move(self)]() mutable {
      if (!st->easy) {
        fail_before_start(*st, "cannot create a transfer");
        return;
      }
      CURLMcode rc = curl_multi_add_handle(multi_, st->easy);
      if (rc != CURLM_OK) {
        fail_before_start(*st, curl_multi_strerror(rc));
        return;
      }
      active_.emplace(st.get(), st);
    });
  }

  // The owner let go of a transfer that may still be running.
  void abandon(std::shared_ptr<TransferState> st, std::shared_ptr<ClientCore> self) {
    asio::post(strand_, [this, st = std::move(st), self = std::move(self)] {
      auto it = active_.find(st.get());
      if (it == active_.end()) return;  // already finished
      release(*st);
      active_.erase(it);
    });
  }

  void resume(std::shared_ptr<TransferState> st, std::shared_ptr<ClientCore> self) {
    asio::post(strand_, [this, st = std::move(st), self = std::move(self)] {
      if (active_.count(st.get())) curl_easy_pause(st->easy, CURLPAUSE_CONT);
      drain_done();
    });
  }

 private:
  struct Watch {
    Watch(const asio::strand<asio::any_io_executor>& s, curl_socket_t fd) : desc(s, fd) {}
    asio::posix::stream_descriptor desc;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  // --- curl callbacks: trampolines into members ---
  static int socket_trampoline(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<ClientCore*>(self)->on_socket(fd, what);
    return 0;
  }
  static int timer_trampoline(CURLM*, long timeout_ms, void* self) {
    static_cast<ClientCore*>(self)->on_timer(timeout_ms);
    return 0;
  }
  // An exception must not unwind through curl: running out of memory fails the transfer instead
  // (a callback that consumes less than it was given aborts it).
  template <class Callback>
  static std::size_t consumed_or_abort(Callback callback) noexcept {
    try {
      return callback();
    } catch (const std::exception&) {
      return 0;
    }
  }
  static std::size_t header_trampoline(char* data, std::size_t size, std::size_t n,
                                       void* st) noexcept {
    return consumed_or_abort([&] {
      return on_header(*static_cast<TransferState*>(st), std::string_view(data, size * n));
    });
  }
  static std::size_t write_trampoline(char* data, std::size_t size, std::size_t n,
                                      void* st) noexcept {
    return consumed_or_abort([&] {
      return on_write(*static_cast<TransferState*>(st), std::string_view(data, size * n));
    });
  }

  void on_socket(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      auto it = sockets_.find(fd);
      if (it == sockets_.end()) return;
      it->second->closed = true;
      it->second->desc.release();  // curl owns the descriptor; pending waits end aborted
      sockets_.erase(it);
      return;
    }
    std::shared_ptr<Watch>& w = sockets_[fd];
    if (!w) w = std::make_shared<Watch>(strand_, fd);
    w->what = what;
    arm(w);
  }

  // Keeps one wait per direction that curl asked for; each readiness is handed to curl, after
  // which the watch is renewed as long as curl still wants it.
  void arm(const std::shared_ptr<Watch>& w) {
    if (w->what & CURL_POLL_IN) arm_one(w, w->reading, asio::posix::stream_descriptor::wait_read,
                                        CURL_CSELECT_IN);
    if (w->what & CURL_POLL_OUT) arm_one(w, w->writing, asio::posix::stream_descriptor::wait_write,
                                         CURL_CSELECT_OUT);
  }

  void arm_one(const std::shared_ptr<Watch>& w, bool& pending,
               asio::posix::stream_descriptor::wait_type direction, int event) {
    if (pending) return;
    pending = true;
    w->desc.async_wait(direction, [this, w, &pending, event](boost::system::error_code ec) {
      pending = false;  // a member of *w, which the handler keeps alive
      if (ec || w->closed) return;
      act(static_cast<curl_socket_t>(w->desc.native_handle()), event);
      if (!w->closed) arm(w);
    });
  }

  void on_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;  // replaced, cancelled, or the client is going away
      act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    drain_done();
  }

  void drain_done() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      TransferState* raw = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode result = m->data.result;
      auto it = active_.find(raw);
      if (it == active_.end()) continue;
      std::shared_ptr<TransferState> st = it->second;
      std::optional<std::string> error;
      if (result != CURLE_OK) error = st->errbuf[0] ? st->errbuf : curl_easy_strerror(result);
      {
        std::lock_guard lock(st->mu);
        st->assembly.finish(std::move(error));
      }
      release(*st);
      active_.erase(it);
      st->notify();
    }
  }

  void release(TransferState& st) {
    if (!st.easy) return;
    curl_multi_remove_handle(multi_, st.easy);
    curl_easy_cleanup(st.easy);
    curl_slist_free_all(st.header_list);
    st.easy = nullptr;
    st.header_list = nullptr;
  }

  static void fail_before_start(TransferState& st, const std::string& why) {
    {
      std::lock_guard lock(st.mu);
      st.assembly.finish(why);
    }
    if (st.easy) curl_easy_cleanup(st.easy);
    curl_slist_free_all(st.header_list);
    st.easy = nullptr;
    st.header_list = nullptr;
    st.notify();
  }

  // Header and body callbacks hand their bytes to the assembly; what it answers decides what curl
  // is told (go on, pause, abort) and whether the reader is woken.
  static std::size_t on_header(TransferState& st, std::string_view line) {
    ResponseAssembly::HeadStep step;
    {
      std::lock_guard lock(st.mu);
      step = st.assembly.header_line(line);
    }
    if (step == ResponseAssembly::HeadStep::Fail) return 0;  // aborts the transfer
    if (step == ResponseAssembly::HeadStep::Complete) st.notify();
    return line.size();
  }

  static std::size_t on_write(TransferState& st, std::string_view data) {
    ResponseAssembly::BodyStep step;
    {
      std::lock_guard lock(st.mu);
      step = st.assembly.body(data);
    }
    if (step.take == ResponseAssembly::Take::Abort) return 0;
    if (step.take == ResponseAssembly::Take::Pause) {
      return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and delivers them again later
    }
    if (step.block_started) {
      ++st.back_serial;
      st.back_started = std::chrono::steady_clock::now();
      if (!st.flush_armed) arm_flush(st);
    }
    if (step.block_sealed) st.notify();
    return data.size();
  }

  // Seals the back block when it has waited kStreamFlushDelay; re-arms for a newer block.
  static void arm_flush(TransferState& st) {
    st.flush_armed = true;
    st.flush_timer.expires_at(st.back_started + kStreamFlushDelay);
    st.flush_timer.async_wait(
        [st = st.shared_from_this(), serial = st.back_serial](boost::system::error_code ec) {
          st->flush_armed = false;
          if (ec) return;
          if (st->back_serial != serial) {  // that block was sealed by a newer one
            arm_flush(*st);
            return;
          }
          bool sealed;
          {
            std::lock_guard lock(st->mu);
            sealed = st->assembly.seal_back();
          }
          if (sealed) st->notify();
        });
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::any_io_executor executor_;
  asio::steady_timer timer_;  // strand
  TrustStore store_;
  std::shared_ptr<BlockPool> block_pool_ = std::make_shared<BlockPool>();
  std::uint64_t idle_per_host_;
  std::chrono::seconds idle_timeout_;
  CURLM* multi_ = nullptr;                                                        // strand
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets_;            // strand
  std::unordered_map<TransferState*, std::shared_ptr<TransferState>> active_;    // strand
};

// --- Exchange ---

Exchange::Exchange(std::shared_ptr<ClientCore> core, std::shared_ptr<TransferState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

Exchange::~Exchange() {
  bool done;
  {
    std::lock_guard lock(state_->mu);
    done = state_->assembly.done();
  }
  if (!done) core_->abandon(state_, core_);
}

asio::awaitable<std::optional<std::string>> Exchange::head() {
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      const ResponseAssembly& a = state_->assembly;
      if (a.head_complete()) co_return std::nullopt;
      if (a.done()) co_return a.error().value_or("empty response");
    }
    // A cancelled wait (the client went away) throws, so nothing more is started for it.
    co_await state_->wake.async_receive(asio::use_awaitable);
  }
}

long Exchange::status() const {
  std::lock_guard lock(state_->mu);
  return state_->assembly.status();
}

http::Headers Exchange::headers() const {
  std::lock_guard lock(state_->mu);
  return state_->assembly.headers();
}

asio::awaitable<http::BodyChunk> Exchange::next() {
  for (;;) {
    bool wake_transfer = false;
    std::optional<http::BodyChunk> out;
    {
      std::lock_guard lock(state_->mu);
      ResponseAssembly& a = state_->assembly;
      if (std::optional<http::ByteSlice> block = a.take_block(wake_transfer)) {
        out = http::BodyChunk{{}, std::move(*block)};
      } else if (a.done()) {
        out = a.error() ? http::BodyChunk{std::make_error_code(std::errc::io_error), {}}
                        : http::BodyChunk{};
      }
    }
    if (wake_transfer) core_->resume(state_, core_);
    if (out) co_return std::move(*out);
    co_await state_->wake.async_receive(asio::use_awaitable);
  }
}

asio::awaitable<std::optional<std::string>> Exchange::body() {
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->assembly.done()) co_return state_->assembly.take_collected();
    }
    co_await state_->wake.async_receive(asio::use_awaitable);
  }
}

// --- Client ---

std::shared_ptr<Client> Client::build(asio::any_io_executor executor,
                                      std::uint64_t idle_per_host,
                                      std::chrono::seconds idle_timeout, Error& error) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) {
    error = Error{curl_easy_strerror(global), {}};
    return nullptr;
  }
  TrustStore store = build_trust_store(error);
  if (!store) return nullptr;
  auto core = std::make_shared<ClientCore>(executor, std::move(store), idle_per_host, idle_timeout);
  if (!core->init(error)) return nullptr;
  return std::make_shared<Client>(std::move(core));
}

std::unique_ptr<Exchange> Client::get(const std::string& url, const http::Headers& headers,
                                      std::optional<std::size_t> collect_limit) {
  std::shared_ptr<TransferState> st = core_->prepare(url, headers, collect_limit);
  core_->start(st, core_);
  return std::make_unique<Exchange>(core_, std::move(st));
}

std::shared_ptr<Client> build_client(asio::any_io_executor executor, std::uint64_t idle_per_host,
                                     std::chrono::seconds idle_timeout, Error& error) {
  Error cause;
  std::shared_ptr<Client> client = Client::build(executor, idle_per_host, idle_timeout, cause);
  if (!client) error = std::move(cause).wrap("building the HTTPS client failed");
  return client;
}

}  // namespace qlr::upstream

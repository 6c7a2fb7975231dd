/*
 * Carries transfers through curl's multi interface using strand handlers in place of a thread of
 * its own. A transfer is set up by prepare(), enters `active_` in start(), and leaves through
 * drain_done() or abandon(), which detach its easy handle before erasing the entry. In between,
 * curl's callbacks adjust the socket waits and the timer, and their completions reach act(), which
 * lets curl work and then collects what finished. The maps have no lock, so code that touches them
 * has to run on the strand.
 */
#include "upstream/multi_bridge.hpp"

#include <boost/asio/post.hpp>

#include "upstream/curl_library.hpp"
#include "upstream/transfer.hpp"

namespace qlr::upstream {

namespace asio = boost::asio;

// The waits for one socket. Handlers share ownership because they can run after the entry has left
// `sockets_`, and they still read these flags.
struct MultiBridge::Watch {
  Watch(const asio::strand<asio::any_io_executor>& s, curl_socket_t fd) : desc(s, fd) {}
  asio::posix::stream_descriptor desc;
  int what = 0;
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

MultiBridge::MultiBridge(const asio::any_io_executor& executor, EasySettings settings)
    : strand_(asio::make_strand(executor)), settings_(settings), timer_(strand_) {}

std::shared_ptr<MultiBridge> MultiBridge::create(const asio::any_io_executor& executor,
                                                 EasySettings settings, Error& error) {
  auto bridge = std::make_shared<MultiBridge>(executor, settings);
  CURLM* m = curl().multi_init();
  if (!m) {
    error = Error{"cannot create the transfer pool", {}};
    return nullptr;
  }
  bridge->multi_ = m;
  curl().multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &MultiBridge::socket_trampoline);
  // A plain pointer is enough, since the destructor cleans up the multi handle before the bridge's
  // members go.
  curl().multi_setopt(m, CURLMOPT_SOCKETDATA, bridge.get());
  curl().multi_setopt(m, CURLMOPT_TIMERFUNCTION, &MultiBridge::timer_trampoline);
  curl().multi_setopt(m, CURLMOPT_TIMERDATA, bridge.get());
  curl().multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Zero keeps curl's default. Large values are capped before the cast to long: 5000000 becomes
  // 1000000.
  if (settings.idle_per_host > 0) {
    const long cap =
        settings.idle_per_host > 1000000 ? 1000000 : static_cast<long>(settings.idle_per_host);
    curl().multi_setopt(m, CURLMOPT_MAXCONNECTS, cap);
  }
  return bridge;
}

MultiBridge::~MultiBridge() {
  // Easy handles have to leave the multi handle before it is cleaned up. release() does not touch
  // `active_`, so the iteration stays valid.
  for (auto& [t, keep] : active_) release(*t);
  if (multi_) curl().multi_cleanup(multi_);
  for (auto& [fd, w] : sockets_) {
    w->closed = true;
    // Gives the descriptor up without closing it; otherwise the Watch's destructor would close a
    // socket that belongs to curl.
    w->desc.release();
  }
}

std::shared_ptr<Transfer> MultiBridge::prepare(const std::string& url, const http::Headers& headers,
                                               std::optional<std::size_t> collect_limit) {
  // Not yet shared with anyone, so any thread may set it up.
  auto t = std::make_shared<Transfer>(strand_, collect_limit, block_pool_);
  t->easy = curl().easy_init();
  // A null handle is not reported here: start() finds it and finishes the transfer with an error.
  if (t->easy) apply_easy_settings(*t, settings_, url, headers);
  return t;
}

void MultiBridge::start(std::shared_ptr<Transfer> t) {
  asio::post(strand_, [self = shared_from_this(), t = std::move(t)]() mutable {
    const char* why = "cannot create a transfer";
    if (t->easy) {
      const CURLMcode rc = curl().multi_add_handle(self->multi_, t->easy);
      if (rc == CURLM_OK) {
        // curl's first action is posted to the strand, so it runs after this handler and
        // drain_done() will find the entry.
        self->active_.emplace(t.get(), t);
        return;
      }
      why = curl().multi_strerror(rc);
    }
    // This transfer never entered `active_`, so neither drain_done() nor abandon() would free its
    // handle.
    t->free_handle();
    t->finish(why);
  });
}

void MultiBridge::abandon(std::shared_ptr<Transfer> t) {
  asio::post(strand_, [self = shared_from_this(), t = std::move(t)] {
    auto it = self->active_.find(t.get());
    if (it == self->active_.end()) return;  // already finished
    self->release(*t);
    self->active_.erase(it);
  });
}

void MultiBridge::resume(std::shared_ptr<Transfer> t) {
  asio::post(strand_, [self = shared_from_this(), t = std::move(t)] {
    // Being in `active_` shows that the easy handle still exists; a transfer that finished
    // meanwhile has given it up.
    if (self->active_.count(t.get())) curl().easy_pause(t->easy, CURLPAUSE_CONT);
    // Unpausing bypasses act(), so finished transfers are collected here.
    self->drain_done();
  });
}

int MultiBridge::socket_trampoline(CURL*, curl_socket_t fd, int what, void* self, void*) {
  static_cast<MultiBridge*>(self)->on_socket(fd, what);
  return 0;
}

int MultiBridge::timer_trampoline(CURLM*, long timeout_ms, void* self) {
  static_cast<MultiBridge*>(self)->on_timer(timeout_ms);
  return 0;
}

void MultiBridge::on_socket(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    it->second->closed = true;
    it->second->desc.release();  // curl owns the descriptor; pending waits end aborted
    // The system may reuse the descriptor number, and the next socket then needs a Watch with
    // fresh flags.
    sockets_.erase(it);
    return;
  }
  std::shared_ptr<Watch>& w = sockets_[fd];
  if (!w) w = std::make_shared<Watch>(strand_, fd);
  w->what = what;
  arm(w);
}

// Keeps one wait per direction that curl asked for; each readiness is handed to curl, after which
// the watch is renewed as long as curl still wants it.
void MultiBridge::arm(const std::shared_ptr<Watch>& w) {
  if (w->what & CURL_POLL_IN) {
    arm_one(w, w->reading, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN);
  }
  if (w->what & CURL_POLL_OUT) {
    arm_one(w, w->writing, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT);
  }
}

void MultiBridge::arm_one(const std::shared_ptr<Watch>& w, bool& pending,
                          asio::posix::stream_descriptor::wait_type direction, int event) {
  // When curl goes from reading to both directions while a read wait is out, only the write wait
  // is added.
  if (pending) return;
  pending = true;
  w->desc.async_wait(direction, [this, w, &pending, event](boost::system::error_code ec) {
    pending = false;  // a member of *w, which the handler keeps alive
    // A wait that succeeded just before the socket was removed arrives without an error, so
    // `closed` has to be checked too.
    if (ec || w->closed) return;
    act(static_cast<curl_socket_t>(w->desc.native_handle()), event);
    // act() can re-enter on_socket() for this socket, which may remove it or change `what`.
    if (!w->closed) arm(w);
  });
}

// A timeout of 0 ("act at once": curl asks for it after every new transfer) is posted to the strand
// rather than set on the timer, which would cost two timer-descriptor updates and a trip through
// the reactor on every cold read.
void MultiBridge::on_timer(long timeout_ms) {
  if (timeout_ms < 0) {
    timer_.cancel();
    return;
  }
  if (timeout_ms == 0) {
    timer_.cancel();
    // Several requests before the handler runs collapse into one: three new transfers cost one
    // action.
    if (run_now_posted_) return;
    run_now_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      // Cleared before act(), because curl may ask for another immediate run from inside it, and
      // that needs its own post.
      self->run_now_posted_ = false;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // replaced, cancelled, or the bridge is going away
    act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void MultiBridge::act(curl_socket_t fd, int events) {
  int running = 0;
  curl().multi_socket_action(multi_, fd, events, &running);
  drain_done();
}

void MultiBridge::drain_done() {
  int left = 0;
  while (CURLMsg* m = curl().multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl().easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &raw);
    const CURLcode result = m->data.result;
    // `raw` serves only as a key until the lookup confirms it.
    auto it = active_.find(raw);
    if (it == active_.end()) continue;
    // This share keeps the transfer alive past the erase, for finish(). The result was copied
    // earlier because removing the handle invalidates the message.
    std::shared_ptr<Transfer> t = it->second;
    std::optional<std::string> error;
    // The transfer's own error text is preferred, with curl's generic text for the code when the
    // buffer is empty.
    if (result != CURLE_OK) error = t->errbuf[0] ? t->errbuf : curl().easy_strerror(result);
    release(*t);
    active_.erase(it);
    t->finish(std::move(error));
  }
}

void MultiBridge::release(Transfer& t) {
  if (!t.easy) return;
  // curl requires an easy handle to be removed from the multi handle before it is freed.
  curl().multi_remove_handle(multi_, t.easy);
  t.free_handle();
}

}  // namespace qlr::upstream

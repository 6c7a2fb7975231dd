#include "upstream/transfer.hpp"

#include "upstream/curl_library.hpp"

namespace qlr::upstream {

namespace asio = boost::asio;

namespace {

// A block still being filled is handed to the reader once it is full, once the transfer ends, or at
// the latest this long after its first byte arrived. Handing over every TLS record as it comes
// would cost a wake-up and a socket write per 16 KiB; a trickling upstream waits at most this
// long for its bytes to move on.
constexpr std::chrono::microseconds kStreamFlushDelay{1000};

// An exception must not unwind through curl: running out of memory fails the transfer instead
// (a callback that consumes less than it was given aborts it).
template <class Callback>
std::size_t consumed_or_abort(Callback callback) noexcept {
  try {
    return callback();
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

Transfer::Transfer(const asio::any_io_executor& bridge, std::optional<std::size_t> collect_limit,
                   std::shared_ptr<BlockPool> blocks)
    : assembly(collect_limit, std::move(blocks)), flush_timer(bridge), wake(bridge, 1) {}

void Transfer::finish(std::optional<std::string> error) {
  {
    std::lock_guard lock(mu);
    assembly.finish(std::move(error));
  }
  notify();
}

void Transfer::free_handle() {
  if (easy) curl().easy_cleanup(easy);
  curl().slist_free_all(header_list);
  easy = nullptr;
  header_list = nullptr;
}

std::size_t Transfer::header_callback(char* data, std::size_t size, std::size_t n,
                                      void* transfer) noexcept {
  return consumed_or_abort([&] {
    return static_cast<Transfer*>(transfer)->on_header(std::string_view(data, size * n));
  });
}

std::size_t Transfer::write_callback(char* data, std::size_t size, std::size_t n,
                                     void* transfer) noexcept {
  return consumed_or_abort(
      [&] { return static_cast<Transfer*>(transfer)->on_write(std::string_view(data, size * n)); });
}

// Header and body bytes go to the assembly; what it answers decides what curl is told (go on,
// pause, abort) and whether the reader is woken.
std::size_t Transfer::on_header(std::string_view line) {
  ResponseAssembly::HeadStep step;
  {
    std::lock_guard lock(mu);
    step = assembly.header_line(line);
  }
  if (step == ResponseAssembly::HeadStep::Fail) return 0;  // aborts the transfer
  if (step == ResponseAssembly::HeadStep::Complete) notify();
  return line.size();
}

std::size_t Transfer::on_write(std::string_view data) {
  ResponseAssembly::BodyStep step;
  {
    std::lock_guard lock(mu);
    step = assembly.body(data);
  }
  if (step.take == ResponseAssembly::Take::Abort) return 0;
  if (step.take == ResponseAssembly::Take::Pause) {
    return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and delivers them again later
  }
  if (step.block_started) {
    ++back_serial;
    back_started = std::chrono::steady_clock::now();
    if (!flush_armed) arm_flush();
  }
  if (step.block_sealed) notify();
  return data.size();
}

// Seals the back block when it has waited kStreamFlushDelay; re-arms for a newer block.
void Transfer::arm_flush() {
  flush_armed = true;
  flush_timer.expires_at(back_started + kStreamFlushDelay);
  flush_timer.async_wait(
      [self = shared_from_this(), serial = back_serial](boost::system::error_code ec) {
        self->flush_armed = false;
        if (ec) return;
        if (self->back_serial != serial) {  // that block was sealed by a newer one
          self->arm_flush();
          return;
        }
        bool sealed;
        {
          std::lock_guard lock(self->mu);
          sealed = self->assembly.seal_back();
        }
        if (sealed) self->notify();
      });
}

}  // namespace qlr::upstream

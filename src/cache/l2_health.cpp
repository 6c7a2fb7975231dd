/*
 * Tracks whether the tier is usable from the outcomes of its file work. While up, consecutive
 * failures are counted until the limit takes it down; then start_probe admits one probe at a time,
 * and probe_done must follow to bring it up or lengthen the wait.
 */
#include "cache/l2_health.hpp"

#include <algorithm>
#include <cerrno>

namespace qlr {

L2Health::L2Health(Settings settings) : settings_(settings) {
  if (settings_.failures_to_down == 0) settings_.failures_to_down = 1;
  if (settings_.max_probe < settings_.first_probe) settings_.max_probe = settings_.first_probe;
  interval_ = settings_.first_probe;
}

L2Health::Change L2Health::report(Outcome outcome, Clock::time_point now) {
  if (!up_) return Change::None;
  switch (outcome) {
    case Outcome::Success:
      failures_ = 0;
      return Change::None;
    case Outcome::Neutral:
      // Leaves the count alone, so failures on either side of a neutral outcome still add up.
      return Change::None;
    case Outcome::Failure:
      if (++failures_ < settings_.failures_to_down) return Change::None;
      up_ = false;
      probing_ = false;
      interval_ = settings_.first_probe;
      next_probe_ = now + interval_;
      return Change::WentDown;
  }
  return Change::None;
}

bool L2Health::start_probe(Clock::time_point now) {
  if (up_ || probing_ || now < next_probe_) return false;
  probing_ = true;
  return true;
}

L2Health::Change L2Health::probe_done(bool ok, Clock::time_point now) {
  if (up_ || !probing_) return Change::None;
  probing_ = false;
  if (ok) {
    up_ = true;
    failures_ = 0;
    interval_ = settings_.first_probe;
    return Change::CameUp;
  }
  // With first_probe 5 s and max_probe 60 s, failed probes are followed by waits of 10, 20, 40,
  // then 60 s.
  interval_ = std::min(interval_ * 2, settings_.max_probe);
  next_probe_ = now + interval_;
  return Change::None;
}

L2Health::Outcome read_error_outcome(std::error_code error) {
  // A missing file is still an answer from the file system, so it clears the failure count.
  if (!error || error == std::errc::no_such_file_or_directory) return L2Health::Outcome::Success;
  if (error == std::errc::not_enough_memory) return L2Health::Outcome::Neutral;
  return L2Health::Outcome::Failure;
}

L2Health::Outcome store_error_outcome(std::error_code error) {
  // A store without error is only Neutral: it does not clear failures already counted.
  if (!error) return L2Health::Outcome::Neutral;
  if (error.category() != std::generic_category() && error.category() != std::system_category()) {
    return L2Health::Outcome::Neutral;
  }
  switch (error.value()) {
    case EIO:
    case ESTALE:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ENODEV:
    case ENXIO:
    case ENOLINK:
    case EREMOTEIO:
      return L2Health::Outcome::Failure;
    default:
      return L2Health::Outcome::Neutral;
  }
}

bool probe_succeeded(std::error_code error) {
  return !error || error == std::errc::no_such_file_or_directory;
}

}  // namespace qlr

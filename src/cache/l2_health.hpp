// L2Health: whether the L2 directory is in service, decided from how its file operations end.
//
// A mount that stops answering (a hard NFS mount whose server is gone, a stopped FUSE server)
// makes every file operation run into its deadline. Without this, each read that misses in memory
// would wait for that deadline before going to S3. Instead, after a run of consecutive mount
// failures (deadline expiries and I/O errors of the file system) the tier is marked down: reads
// and stores skip it at once and go to S3 with no added wait. While down, one probe at a time
// checks the directory again, at an interval that doubles from `first_probe` up to `max_probe`;
// the first probe that succeeds marks the tier up again.
//
// Outcomes are three-valued: a success (a lookup that the file system answered: an entry read, or
// no such file) ends the run of failures; a failure adds to it; anything else (a file that is not
// a valid entry, no free permit, a refusal that says nothing about the mount answering) leaves it
// as it is. A store that succeeds is not a success here: a mount can take writes into its client
// cache while reads wait on a server that is gone, and it is the reads that requests wait for.
// While down, only probe results change the state: a late result of an operation that started
// before the tier went down says nothing about the mount now.
//
// Sans-I/O: time is passed in, nothing here sleeps, reads a clock or touches a file; the I/O layer
// (L2Cache, cache/l2cache.hpp) runs the probes and reports. Not thread-safe: the owner serialises
// calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <system_error>

namespace qlr {

class L2Health {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    unsigned failures_to_down = 3;  // consecutive failures that mark it down
    Clock::duration first_probe = std::chrono::seconds(1);  // first probe after going down
    Clock::duration max_probe = std::chrono::seconds(30);   // the interval stops doubling here
  };
  enum class Outcome { Success, Failure, Neutral };
  enum class Change { None, WentDown, CameUp };

  L2Health() : L2Health(Settings{}) {}
  explicit L2Health(Settings settings);

  bool up() const { return up_; }
  // Consecutive failures since the last success (while up); reset when it comes up again.
  unsigned failures_in_a_row() const { return failures_; }

  // An ordinary operation ended with `outcome` at `now`. Returns WentDown when this failure
  // completes the run (the first probe is then due at now + first_probe). Ignored while down.
  Change report(Outcome outcome, Clock::time_point now);

  // While down: when the next probe is due. REQUIRES: !up().
  Clock::time_point next_probe_at() const { return next_probe_; }
  // The wait before the probe after next_probe_at(), should that one fail.
  Clock::duration probe_interval() const { return interval_; }
  // While down and no probe is running: true when a probe is due at `now`, and the probe is then
  // marked running. Otherwise false (up, not yet due, or one already running).
  bool start_probe(Clock::time_point now);
  // The running probe ended at `now`. Success marks the tier up (CameUp) with a fresh run and a
  // fresh interval; failure schedules the next probe at now + the interval and doubles the
  // interval, up to max_probe. REQUIRES: a probe was started and has not been reported.
  Change probe_done(bool ok, Clock::time_point now);
  bool probe_running() const { return probing_; }

 private:
  Settings settings_;
  bool up_ = true;
  bool probing_ = false;
  unsigned failures_ = 0;
  Clock::time_point next_probe_{};
  Clock::duration interval_{};
};

// How a lookup's I/O error counts: no such file is the file system answering (a miss); running
// out of memory for the payload is ours; anything else means entries cannot be read from the
// mount.
L2Health::Outcome read_error_outcome(std::error_code error);

// How a store's outcome counts. Only errors that say the mount itself is failing (EIO, a stale
// handle, a lost connection to the server, ...) count: a store can also be refused for space, for
// permissions or for a tree another user shaped, and none of those says whether entries can be
// read, so they leave the run alone; so does a store that succeeds (see above).
L2Health::Outcome store_error_outcome(std::error_code error);

// How the probe's error counts: none, or no such directory (the file system answered), is a
// success; anything else a failure.
bool probe_succeeded(std::error_code error);

}  // namespace qlr

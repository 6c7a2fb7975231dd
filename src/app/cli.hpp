// Command line: turns argv into the settings of `run-foreground`, the one command that does work.
//
// The client library spawns the proxy as `quarry_lane_relay run-foreground --state-dir DIR ...`,
// so the accepted argv is an interface: options are only ever added, and an option that stops
// mattering keeps being accepted (and ignored). This module owns parsing, help text and usage
// errors; it knows nothing of what the settings mean. All functions are pure apart from writing to
// the streams they are given, and are safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "base/error.hpp"

namespace qlr {

// --upstream-hedge-after-ms: a fixed delay in ms, or none for `auto`.
struct HedgeAfter {
  std::optional<std::uint64_t> ms;
  bool operator==(const HedgeAfter&) const = default;
};

// Settings of `run-foreground`. Each default is the value used when its option is absent.
struct RunForeground {
  std::filesystem::path state_dir{};  // built from the raw argv bytes; any bytes are accepted
  std::uint64_t idle_per_host = 64;
  std::uint64_t snapshot_interval_s = 10;
  std::uint64_t read_ahead_bytes = 262144;  // accepted and checked, otherwise ignored
  std::uint64_t range_cache_bytes = 67108864;
  std::uint64_t l2cache_timeout_ms = 200;
  std::string l2cache_dir{};  // valid UTF-8; empty disables the l2cache
  std::uint64_t l2cache_shard_depth = 2;
  std::uint64_t upstream_chunk_bytes = 1048576;
  std::uint64_t l2cache_max_bytes = 0;                  // 0: the L2 directory has no size bound
  std::uint64_t upstream_connect_timeout_ms = 10000;    // 0: no limit
  std::uint64_t upstream_read_timeout_ms = 60000;       // 0: no limit
  std::optional<HedgeAfter> upstream_hedge_after_ms{};  // none: no hedged requests
  std::uint64_t read_stream_budget_bytes = 67108864;    // read-ahead of all streams together
  bool whole_ranges = false;        // answers hold the whole range asked for, streamed from S3
  bool sequential_streams = false;  // chunked reads in a row are read ahead by a stream

  bool operator==(const RunForeground&) const = default;
};

struct CliResult {
  std::optional<RunForeground> run;  // set only when the program should go on and run
  int exit_code = 0;                 // meaningful only when `run` is empty
};

// Parses argv (argv[0] is the program name shown in usage lines; it may be absent when argc is 0).
// Help goes to `out` with exit code 0; usage errors go to `err`, followed by a hint to try
// `--help`, with exit code 2; no arguments at all prints the top-level help to `err` (exit 2).
// Writes nothing when `run` is set. Never throws.
CliResult parse_command_line(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err);

// Checks the settings the parser leaves alone because they are about meaning, not syntax.
// Returns nullopt when the settings are usable.
std::optional<Error> validate(const RunForeground& run);

// Renders `path` for messages: in double quotes, with `"` and `\` backslash-escaped, \t \r \n \0
// as such, other control characters (C0, DEL, C1) as \u{1b}-style escapes (lowercase hex, no
// leading zeros), bytes that are not part of valid UTF-8 as \xNN (uppercase hex), and every other
// character as itself. Distinct paths always render differently.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace qlr

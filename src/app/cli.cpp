#include "app/cli.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/l2_entry.hpp"
#include "text/utf8.hpp"

namespace qlr {
namespace {

constexpr const char* kDefaultProgramName = "quarry_lane_relay";
constexpr const char* kRunForeground = "run-foreground";
constexpr const char* kHint = "For more information, try '--help'.";
constexpr int kUsageExitCode = 2;

// The escaped, quoted rendering behind quoted_path; also used for option values in messages,
// since those may hold any bytes too.
std::string quote_bytes(std::string_view s) {
  static constexpr std::string_view kLowerHex = "0123456789abcdef";
  static constexpr std::string_view kUpperHex = "0123456789ABCDEF";
  std::string q = "\"";
  while (!s.empty()) {
    char32_t cp = 0;
    std::size_t ill_formed = 0;
    const std::size_t n = text::utf8_sequence(s, 0, cp, ill_formed);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[0]);
      q += "\\x";
      q += kUpperHex[b >> 4];
      q += kUpperHex[b & 0xFu];
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case U'"':
        q += "\\\"";
        break;
      case U'\\':
        q += "\\\\";
        break;
      case U'\t':
        q += "\\t";
        break;
      case U'\r':
        q += "\\r";
        break;
      case U'\n':
        q += "\\n";
        break;
      case U'\0':
        q += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          std::string digits;
          for (char32_t v = cp; v != 0; v >>= 4) digits.insert(digits.begin(), kLowerHex[v & 0xFu]);
          q += "\\u{" + digits + "}";
        } else {
          q.append(s.substr(0, n));
        }
    }
    s.remove_prefix(n);
  }
  q += '"';
  return q;
}

// ---- values ---------------------------------------------------------------------------------

// Parses an unsigned decimal: an optional single '+', then ASCII digits only. CLI11's own integer
// conversion would take "-1" (wrapping), "0x10" and "010" (as octal) and saturate on overflow,
// none of which a spawn argv should silently get away with. Returns the reason on failure.
std::optional<std::string> parse_u64(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return "empty";
  if (text.front() == '-') return "must not be negative";
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "not a decimal number";
  std::uint64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return "not a decimal number";
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return "too large (the maximum is 18446744073709551615)";
    v = v * 10 + d;
  }
  value = v;
  return std::nullopt;
}

std::string invalid_value(std::string_view option, std::string_view value,
                          std::string_view reason) {
  std::string m = "invalid value ";
  m += quote_bytes(value);
  m += " for ";
  m += option;
  m += ": ";
  m += reason;
  return m;
}

// ---- run-foreground -------------------------------------------------------------------------

struct NumberOption {
  const char* name;
  const char* value_name;
  const char* default_text;
  const char* help;
  std::uint64_t RunForeground::*field;
};

constexpr const char* kRangeCacheBytes = "--range-cache-bytes";
constexpr const char* kHeadCacheBytes = "--head-cache-bytes";

// In help order; --state-dir comes first and --l2cache-dir sits between the two l2cache numbers.
constexpr std::array<NumberOption, 4> kNumbersBeforeDir{{
    {"--idle-per-host", "IDLE_PER_HOST", "64", "Idle keep-alive connections kept per upstream host",
     &RunForeground::idle_per_host},
    {"--snapshot-interval-s", "SNAPSHOT_INTERVAL_S", "10", "Snapshot interval in seconds",
     &RunForeground::snapshot_interval_s},
    {"--read-ahead-bytes", "READ_AHEAD_BYTES", "262144",
     "DEPRECATED (no effect since TRACKER-469): the head extent is now declared per-request by "
     "clipreader's `X-L2-Cache-Range` header. Still accepted so existing spawn argv keeps "
     "working; ignored",
     &RunForeground::read_ahead_bytes},
    {kRangeCacheBytes, "RANGE_CACHE_BYTES", "67108864",
     "Range-cache capacity in bytes (LRU). Default 64 MiB. Lower it to study behaviour when the "
     "working set exceeds the in-RAM range cache (then the l2cache-dir mount, not RAM, serves "
     "evicted ranges)",
     &RunForeground::range_cache_bytes},
}};
constexpr NumberOption kL2cacheTimeout{
    "--l2cache-timeout-ms", "L2CACHE_TIMEOUT_MS", "200",
    "l2cache-dir per-op timeout (ms): the per-file read/write deadline; on expiry the request "
    "degrades to S3",
    &RunForeground::l2cache_timeout_ms};
constexpr std::array<NumberOption, 6> kNumbersAfterDir{{
    {"--l2cache-shard-depth", "L2CACHE_SHARD_DEPTH", "2",
     "Two-hex-char subdirectory levels for the dir backend (depth 2 \u2192 {dir}/ab/cd/{objkey}). "
     "Max 32 (objkey is 64 hex chars)",
     &RunForeground::l2cache_shard_depth},
    {"--upstream-chunk-bytes", "UPSTREAM_CHUNK_BYTES", "1048576",
     "Chunk size (bytes) for reads served under routing rule R3. 0 disables chunking (such reads "
     "are forwarded verbatim)",
     &RunForeground::upstream_chunk_bytes},
    {"--l2cache-max-bytes", "L2CACHE_MAX_BYTES", "0",
     "Size bound (bytes) for the entry files in l2cache-dir. 0 (the default) sets none: the "
     "directory grows until cleared by hand. Otherwise each process sweeps the directory in the "
     "background, one of 16 groups at a time, and removes the least recently used entry files of a "
     "group beyond its 1/16 share of the bound (down to 90 % of it), plus temporary files left "
     "by cut-off writes",
     &RunForeground::l2cache_max_bytes},
    {"--upstream-connect-timeout-ms", "UPSTREAM_CONNECT_TIMEOUT_MS", "10000",
     "The longest (ms) a new S3 connection may take to open: name resolution, TCP connect, the "
     "outbound proxy's tunnel and the TLS handshake. Past it the read falls back (a cached read "
     "to a pass-through) or is answered 502. 0: no limit",
     &RunForeground::upstream_connect_timeout_ms},
    {"--upstream-read-timeout-ms", "UPSTREAM_READ_TIMEOUT_MS", "60000",
     "The longest (ms) S3 may take to answer a request with its head, and to send the next body "
     "bytes after that. Past it the request fails: before a head as a fallback or a 502, after "
     "it as a cut body. 0: no limit",
     &RunForeground::upstream_read_timeout_ms},
    {"--read-stream-budget-bytes", "READ_STREAM_BUDGET_BYTES", "67108864",
     "The most bytes (all read streams together) that S3 requests sent ahead of their readers may "
     "hold in memory. Over it a stream sends its next request only when its reader gets there",
     &RunForeground::read_stream_budget_bytes},
}};
constexpr const char* kL2cacheDirHelp =
    "l2cache local-directory backend: a shared filesystem mount (e.g. /mnt/data, /mnt/vast). "
    "Empty (the default) disables l2cache \u2014 the proxy is then S3-only with the in-RAM range "
    "cache. Contract: object contents must be immutable for a given host+path while this cache "
    "directory is reused; if paths are repopulated with different bytes, clear the dir or use a "
    "fresh one";

constexpr const char* kWholeRangesHelp =
    "Answer every ranged read the proxy serves itself with the whole range asked for, in one 206 "
    "(for range readers other than clipreader, such as ffmpeg or fsspec): cached parts come from "
    "the cache, the rest is streamed from S3 by a few requests that grow from the chunk size to "
    "64 MiB, each sent while the one before is read. Off by default: a read longer than one chunk, "
    "or past the head extent's "
    "end, is answered short and clipreader reads on with a further request. Reads without a "
    "range, suffix ranges and x-request-size reads stay pass-throughs";

constexpr const char* kSequentialStreamsHelp =
    "Read ahead for a reader that goes through an object chunk by chunk: a chunked read that "
    "starts where the last chunked answer for the same URL and metrics id ended continues a run, "
    "whose chunks then come from a few growing S3 requests read at the reader's pace, so the "
    "reader waits for S3 about once. Answers are the same chunks as without it; only S3's wait "
    "and the number of S3 requests change. A run not continued within 3 s ends. Off by default; "
    "no effect with --whole-ranges";

// Every value option of run-foreground takes exactly one value; they are all declared without a
// bound variable and keep every occurrence, so repeats, the alias and the value grammar are checked
// here, after CLI11 is done, with messages that name the option.
CLI::Option* add_value_option(CLI::App& cmd, const std::string& name, const std::string& value_name,
                              const std::string& default_text, const std::string& help) {
  CLI::Option* opt = cmd.add_option(name, CLI::callback_t{}, help, false);
  opt->type_name(value_name);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  if (!default_text.empty()) opt->default_str(default_text);
  return opt;
}

constexpr const char* kHedgeHelp =
    "Hedged requests: an S3 request with no response head after this many ms is sent once more "
    "on a new connection, and the first head wins. `auto`: after the host's recent p95 time to "
    "the response head (5 ms to 2 s, once 20 requests have answered). Hedges stay within 5 % of "
    "a host's requests over 10 s and are S3 requests like any other. Off by default";

struct RunForegroundOptions {
  CLI::Option* state_dir = nullptr;
  std::vector<std::pair<const NumberOption*, CLI::Option*>> numbers;
  CLI::Option* hedge = nullptr;
  CLI::Option* l2cache_dir = nullptr;
  CLI::Option* head_cache_bytes = nullptr;
  CLI::Option* whole_ranges = nullptr;
  CLI::Option* sequential_streams = nullptr;
};

RunForegroundOptions add_run_foreground_options(CLI::App& cmd) {
  RunForegroundOptions o;
  o.state_dir = add_value_option(cmd, "--state-dir", "STATE_DIR", "", "");
  o.state_dir->required();
  auto add_number = [&](const NumberOption& n) {
    o.numbers.emplace_back(&n, add_value_option(cmd, n.name, n.value_name, n.default_text, n.help));
  };
  for (const auto& n : kNumbersBeforeDir) add_number(n);
  add_number(kL2cacheTimeout);
  o.l2cache_dir = add_value_option(cmd, "--l2cache-dir", "L2CACHE_DIR", "", kL2cacheDirHelp);
  for (const auto& n : kNumbersAfterDir) add_number(n);
  o.hedge = add_value_option(cmd, "--upstream-hedge-after-ms", "N|auto", "", kHedgeHelp);
  // The option's former name; spawn argv from older clients still uses it.
  o.head_cache_bytes = add_value_option(cmd, kHeadCacheBytes, "HEAD_CACHE_BYTES", "", "");
  o.head_cache_bytes->group("");  // hidden
  o.whole_ranges = cmd.add_flag("--whole-ranges", kWholeRangesHelp);
  o.whole_ranges->disable_flag_override();  // "--whole-ranges=0" must not read as on
  o.whole_ranges->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  o.sequential_streams = cmd.add_flag("--sequential-streams", kSequentialStreamsHelp);
  o.sequential_streams->disable_flag_override();
  o.sequential_streams->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return o;
}

// Turns what CLI11 collected into settings; returns the usage error, if any.
std::optional<std::string> collect(const RunForegroundOptions& o, RunForeground& run) {
  auto once = [](const CLI::Option* opt, const char* name) -> std::optional<std::string> {
    if (opt->count() > 1) return std::string(name) + " was given more than once";
    return std::nullopt;
  };
  if (auto e = once(o.state_dir, "--state-dir")) return e;
  run.state_dir = std::filesystem::path(o.state_dir->results().front());

  for (const auto& [def, opt] : o.numbers) {
    const CLI::Option* source = opt;
    const char* source_name = def->name;
    if (auto e = once(opt, def->name)) return e;
    if (def->field == &RunForeground::range_cache_bytes) {
      if (auto e = once(o.head_cache_bytes, kHeadCacheBytes)) return e;
      if (opt->count() > 0 && o.head_cache_bytes->count() > 0) {
        return std::string(kHeadCacheBytes) + " is another name for " + kRangeCacheBytes +
               "; give only one of them";
      }
      if (o.head_cache_bytes->count() > 0) {
        source = o.head_cache_bytes;
        source_name = kHeadCacheBytes;
      }
    }
    if (source->count() == 0) continue;
    const std::string& text = source->results().front();
    if (auto reason = parse_u64(text, run.*(def->field))) {
      return invalid_value(source_name, text, *reason);
    }
  }

  if (auto e = once(o.whole_ranges, "--whole-ranges")) return e;
  run.whole_ranges = o.whole_ranges->count() > 0;
  if (auto e = once(o.sequential_streams, "--sequential-streams")) return e;
  run.sequential_streams = o.sequential_streams->count() > 0;

  if (auto e = once(o.hedge, "--upstream-hedge-after-ms")) return e;
  if (o.hedge->count() > 0) {
    const std::string& text = o.hedge->results().front();
    std::uint64_t ms = 0;
    if (text == "auto") {
      run.upstream_hedge_after_ms = HedgeAfter{};
    } else if (auto reason = parse_u64(text, ms)) {
      return invalid_value("--upstream-hedge-after-ms", text, "not a number of ms or `auto`");
    } else if (ms == 0) {
      return invalid_value("--upstream-hedge-after-ms", text, "must be at least 1 (or `auto`)");
    } else {
      run.upstream_hedge_after_ms = HedgeAfter{ms};
    }
  }

  if (auto e = once(o.l2cache_dir, "--l2cache-dir")) return e;
  if (o.l2cache_dir->count() > 0) {
    const std::string& text = o.l2cache_dir->results().front();
    if (!text::is_utf8(text)) return invalid_value("--l2cache-dir", text, "not valid UTF-8");
    run.l2cache_dir = text;
  }
  return std::nullopt;
}

// Settles two things before CLI11 sees the arguments, for every option that takes a value:
// - CLI11 reads "--name=" (nothing after the '=') as if no value were attached and then takes the
//   next argument as the value, so "--l2cache-dir= --idle-per-host 4" would set the directory to
//   "--idle-per-host". A client that formats "--l2cache-dir={dir}" with an empty dir means "empty",
//   so such arguments are respelled as "--name" "".
// - An option with no argument left for its value is reported here, because CLI11 names a hidden
//   option (the alias) with an empty string in that message.
// Only arguments in option position after the subcommand are looked at: an argument that is the
// value of the option before it stays as it is, as it does in CLI11.
std::optional<std::string> prepare_args(std::vector<std::string>& args,
                                        const std::vector<std::string>& names) {
  auto is_name = [&](std::string_view a) {
    for (const auto& n : names) {
      if (a == n) return true;
    }
    return false;
  };
  std::size_t i = 0;
  while (i < args.size() && !args[i].empty() && args[i][0] == '-' && args[i] != "--") ++i;
  if (i == args.size() || args[i] != kRunForeground) return std::nullopt;
  for (++i; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (is_name(a)) {
      if (i + 1 == args.size()) return a + " needs a value";
      ++i;  // its value, whatever it looks like
    } else if (!a.empty() && a.back() == '=' &&
               is_name(std::string_view(a).substr(0, a.size() - 1))) {
      args[i].pop_back();
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string{});
      ++i;
    }
  }
  return std::nullopt;
}

CliResult usage_error(std::ostream& err, std::string_view message) {
  err << message << "\n" << kHint << "\n";
  return CliResult{std::nullopt, kUsageExitCode};
}

CliResult parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app;
  app.name(argc > 0 && argv[0] != nullptr ? argv[0] : kDefaultProgramName);
  app.require_subcommand(1);

  CLI::App* run_cmd = app.add_subcommand(
      kRunForeground,
      "Bind a port, write state files, serve (blocking). Exits 0 if another live instance already "
      "owns the bind lock");
  const RunForegroundOptions options = add_run_foreground_options(*run_cmd);

  // CLI11 has no help subcommand of its own.
  CLI::App* help_cmd = app.add_subcommand("help", "Print this message or the help of a subcommand");
  std::string topic;
  help_cmd->add_option("SUBCOMMAND", topic, "The subcommand to print the help of");

  if (argc <= 1) {
    err << app.help();
    return CliResult{std::nullopt, kUsageExitCode};
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> names;
  for (const CLI::Option* opt : run_cmd->get_options()) {
    if (opt->get_expected_max() == 0) continue;  // the help flag
    for (const std::string& lname : opt->get_lnames()) names.push_back("--" + lname);
  }
  if (auto message = prepare_args(args, names)) return usage_error(err, *message);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 pops from the back

  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();  // help() follows the parsed subcommand, so this covers `run-foreground -h`
    return CliResult{std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    // CLI11's exit codes differ per error kind; every usage error exits 2 here. Without a
    // subcommand CLI11 only says one is required, which hides a mistyped subcommand or option.
    const std::vector<std::string> stray = app.remaining();
    if (app.get_subcommands().empty() && !stray.empty()) {
      if (stray.front().starts_with('-')) {
        // ExtrasError joins its list back to front, as CLI11 keeps pending arguments reversed.
        return usage_error(err, CLI::ExtrasError({stray.rbegin(), stray.rend()}).what());
      }
      return usage_error(err, "no such subcommand: " + quote_bytes(stray.front()));
    }
    return usage_error(err, e.what());
  }

  if (help_cmd->parsed()) {
    if (topic.empty()) {
      // app.help() would follow the parsed subcommand, i.e. describe `help` itself.
      out << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    } else if (topic == kRunForeground) {
      out << run_cmd->help(app.get_name());
    } else if (topic == "help") {
      out << help_cmd->help(app.get_name());
    } else {
      return usage_error(err, "no such subcommand: " + quote_bytes(topic));
    }
    return CliResult{std::nullopt, 0};
  }

  RunForeground run;
  if (auto message = collect(options, run)) return usage_error(err, *message);
  return CliResult{std::move(run), 0};
}

}  // namespace

CliResult parse_command_line(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err) {
  try {
    return parse(argc, argv, out, err);
  } catch (const std::exception& e) {
    // Only resource exhaustion or a mistake in the option set up above gets here.
    print_error(err, Error{e.what(), {}});
  } catch (...) {
    print_error(err, Error{"unexpected failure while parsing the command line", {}});
  }
  return CliResult{std::nullopt, 1};
}

std::optional<Error> validate(const RunForeground& run) {
  if (run.l2cache_shard_depth > kMaxShardDepth) {
    return Error{"--l2cache-shard-depth must be <= 32 (objkey is 64 hex chars)", {}};
  }
  return std::nullopt;
}

std::string quoted_path(const std::filesystem::path& path) {
  return quote_bytes(path.native());
}

}  // namespace qlr

/*
 * Checks the command line of the program from outside: which arguments lead to a run and with what
 * settings, which lead to help or a usage error, and what is printed on which stream. One table of
 * rows drives most of it. Each row becomes an argv, goes through parse_command_line with two
 * string streams, and has its settings, exit code and text compared. Two smaller tables cover
 * validate, which applies a limit the parser leaves alone, and quoted_path, which turns a path of
 * arbitrary bytes into readable text. The rows share no state, so their order does not matter.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qlr {

// Lets gtest show settings field by field when a case fails.
void PrintTo(const RunForeground& r, std::ostream* os) {
  *os << "{state_dir=" << quoted_path(r.state_dir) << " idle_per_host=" << r.idle_per_host
      << " snapshot_interval_s=" << r.snapshot_interval_s
      << " read_ahead_bytes=" << r.read_ahead_bytes << " range_cache_bytes=" << r.range_cache_bytes
      << " l2cache_timeout_ms=" << r.l2cache_timeout_ms << " l2cache_dir=" << r.l2cache_dir
      << " l2cache_shard_depth=" << r.l2cache_shard_depth
      << " upstream_chunk_bytes=" << r.upstream_chunk_bytes << "}";
}

namespace {

// None demands that both streams stay empty, as for a command line that is accepted and goes on to
// run.
enum class Stream { None, Out, Err };

// A row is filled by position, so the order of the fields here is part of the table's layout. The
// last field has a default, which lets rows that forbid no text leave it out.
struct CliCase {
  const char* name;
  std::vector<std::string> args;  // after argv[0]
  // Compared only when `run` is empty; the 0 in rows that expect settings is not checked.
  int exit_code;
  Stream stream;                      // the stream written to; the other one stays empty
  // Each is searched for on its own, so their order in the output is free. An empty list still
  // leaves the stream, the exit code and the hint to be checked.
  std::vector<std::string> contains;  // substrings of what that stream got
  // Fields a row does not name keep the defaults of RunForeground, so the whole struct is compared
  // and a setting changed by accident fails the row.
  std::optional<RunForeground> run;   // the settings, when the program should go on and run
  std::vector<std::string> absent = {};
};

// The largest 64-bit unsigned value, 2^64 - 1. The row that uses it must parse to UINT64_MAX,
// while the row after it, one higher, must be refused rather than wrap to 0.
const std::string kMax = "18446744073709551615";
// Looked for in every row that has arguments and expects exit code 2, so those rows need not list
// it themselves.
const std::string kHint = "try '--help'";

// Help texts are compared as bytes: the arrow and the em dash must come out as UTF-8.
const std::string kL2cacheDirHelp =
    "l2cache local-directory backend: a shared filesystem mount (e.g. /mnt/data, /mnt/vast). "
    "Empty (the default) disables l2cache \xE2\x80\x94 the proxy is then S3-only with the in-RAM "
    "range cache. Contract: object contents must be immutable for a given host+path while this "
    "cache directory is reused; if paths are repopulated with different bytes, clear the dir or "
    "use a fresh one";
const std::string kShardDepthHelp =
    "Two-hex-char subdirectory levels for the dir backend (depth 2 \xE2\x86\x92 "
    "{dir}/ab/cd/{objkey}). Max 32 (objkey is 64 hex chars)";

// Serves both the help rows, which expect it on stdout with code 0, and the row without arguments,
// which expects the same text on stderr with code 2. Each string must appear unbroken, so wrapping
// a long description over several lines would fail the test.
const std::vector<std::string> kTopLevelHelp = {
    "Usage: qlr ", "run-foreground",
    "Bind a port, write state files, serve (blocking). Exits 0 if another live instance already "
    "owns the bind lock",
    "help"};
// The defaults appear here as literal numbers, for example 67108864 = 64 * 1024 * 1024 for the
// range cache, so changing a default means changing this list too. The space that ends the
// `--l2cache-dir` entry matters: it rules out a `=` directly after the value name, as the options
// with a shown default have.
const std::vector<std::string> kRunForegroundHelp = {
    "Usage: qlr run-foreground",
    "--state-dir STATE_DIR REQUIRED",
    "--idle-per-host IDLE_PER_HOST=64",
    "Idle keep-alive connections kept per upstream host",
    "--snapshot-interval-s SNAPSHOT_INTERVAL_S=10",
    "Snapshot interval in seconds",
    "--read-ahead-bytes READ_AHEAD_BYTES=262144",
    "DEPRECATED (no effect since TRACKER-469): the head extent is now declared per-request by "
    "clipreader's `X-L2-Cache-Range` header. Still accepted so existing spawn argv keeps working; "
    "ignored",
    "--range-cache-bytes RANGE_CACHE_BYTES=67108864",
    "Range-cache capacity in bytes (LRU). Default 64 MiB. Lower it to study behaviour when the "
    "working set exceeds the in-RAM range cache (then the l2cache-dir mount, not RAM, serves "
    "evicted ranges)",
    "--l2cache-timeout-ms L2CACHE_TIMEOUT_MS=200",
    "l2cache-dir per-op timeout (ms): the per-file read/write deadline; on expiry the request "
    "degrades to S3",
    "--l2cache-dir L2CACHE_DIR ",
    kL2cacheDirHelp,
    "--l2cache-shard-depth L2CACHE_SHARD_DEPTH=2",
    kShardDepthHelp,
    "--upstream-chunk-bytes UPSTREAM_CHUNK_BYTES=1048576",
    "Chunk size (bytes) for reads served under routing rule R3. 0 disables chunking (such reads "
    "are forwarded verbatim)",
    "--whole-ranges",
};

// Puts `extra` behind a command line that is already complete, so that a refusal is due to `extra`
// alone. run_args({"--bogus"}) gives run-foreground --state-dir s --bogus, and passing --state-dir
// again makes it a repeated option.
std::vector<std::string> run_args(std::vector<std::string> extra) {
  std::vector<std::string> args{"run-foreground", "--state-dir", "s"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// clang-format off
const std::vector<CliCase> kCliCases = {
    // Help.
    {"short help", {"-h"}, 0, Stream::Out, kTopLevelHelp, {}},
    {"long help", {"--help"}, 0, Stream::Out, kTopLevelHelp, {}},
    {"help subcommand", {"help"}, 0, Stream::Out, kTopLevelHelp, {}},
    {"subcommand -h", {"run-foreground", "-h"}, 0, Stream::Out, kRunForegroundHelp, {},
     {"head-cache"}},
    {"subcommand --help", {"run-foreground", "--help"}, 0, Stream::Out, kRunForegroundHelp, {},
     {"head-cache"}},
    {"help run-foreground", {"help", "run-foreground"}, 0, Stream::Out, kRunForegroundHelp, {},
     {"head-cache"}},
    {"help unknown topic", {"help", "bogus"}, 2, Stream::Err, {"bogus"}, {}},
    {"no arguments", {}, 2, Stream::Err, kTopLevelHelp, {}},

    // Usage errors.
    {"missing --state-dir", {"run-foreground"}, 2, Stream::Err, {"--state-dir is required"}, {}},
    {"missing value", {"run-foreground", "--state-dir"}, 2, Stream::Err, {"--state-dir"}, {}},
    {"missing alias value", run_args({"--head-cache-bytes"}), 2, Stream::Err,
     {"--head-cache-bytes"}, {}},
    {"unknown option", run_args({"--bogus"}), 2, Stream::Err, {"--bogus"}, {}},
    {"unknown top-level option", {"--bogus"}, 2, Stream::Err, {"--bogus"}, {}},
    {"unknown subcommand", {"bogus"}, 2, Stream::Err, {"bogus"}, {}},
    {"stray argument", run_args({"extra"}), 2, Stream::Err, {"extra"}, {}},
    {"repeated option", run_args({"--idle-per-host", "1", "--idle-per-host", "2"}), 2, Stream::Err,
     {"--idle-per-host", "more than once"}, {}},
    {"repeated --state-dir", run_args({"--state-dir", "t"}), 2, Stream::Err, {"--state-dir"}, {}},
    {"alias and option together", run_args({"--range-cache-bytes", "1", "--head-cache-bytes", "2"}),
     2, Stream::Err, {"--head-cache-bytes", "--range-cache-bytes"}, {}},

    // Settings.
    {"defaults", run_args({}), 0, Stream::None, {}, RunForeground{.state_dir = "s"}},
    {"whole ranges", run_args({"--whole-ranges"}), 0, Stream::None, {},
     RunForeground{.state_dir = "s", .whole_ranges = true}},
    {"repeated --whole-ranges", run_args({"--whole-ranges", "--whole-ranges"}), 2, Stream::Err,
     {"--whole-ranges was given more than once"}, {}},
    {"--whole-ranges takes no value", run_args({"--whole-ranges=1"}), 2, Stream::Err, {}, {}},
    {"--whole-ranges=0 is not off", run_args({"--whole-ranges=0"}), 2, Stream::Err, {}, {}},
    {"alias", run_args({"--head-cache-bytes", "1000"}), 0, Stream::None, {},
     RunForeground{.state_dir = "s", .range_cache_bytes = 1000}},
    {"every option",
     run_args({"--idle-per-host", "1", "--snapshot-interval-s", "2", "--read-ahead-bytes", "3",
               "--range-cache-bytes", "4", "--l2cache-timeout-ms", "5", "--l2cache-dir", "/mnt/c",
               "--l2cache-shard-depth", "6", "--upstream-chunk-bytes", "0"}),
     0, Stream::None, {},
     RunForeground{"s", 1, 2, 3, 4, 5, "/mnt/c", 6, 0}},
    {"joined with =", {"run-foreground", "--state-dir=s=t", "--idle-per-host=5"}, 0, Stream::None,
     {}, RunForeground{.state_dir = "s=t", .idle_per_host = 5}},
    {"empty value joined with =", run_args({"--l2cache-dir=", "--idle-per-host", "7"}), 0,
     Stream::None, {}, RunForeground{.state_dir = "s", .idle_per_host = 7}},
    {"non-UTF-8 state dir", {"run-foreground", "--state-dir", "s\xFF"}, 0, Stream::None, {},
     RunForeground{.state_dir = "s\xFF"}},
    {"UTF-8 l2cache dir", run_args({"--l2cache-dir", "/mnt/caf\xC3\xA9"}), 0, Stream::None, {},
     RunForeground{.state_dir = "s", .l2cache_dir = "/mnt/caf\xC3\xA9"}},
    {"non-UTF-8 l2cache dir", run_args({"--l2cache-dir", "/mnt/\xFF"}), 2, Stream::Err,
     {"--l2cache-dir", "\\xFF", "UTF-8"}, {}},
    {"upstream deadlines", run_args({"--upstream-connect-timeout-ms", "250",
                                     "--upstream-read-timeout-ms", "0"}),
     0, Stream::None, {},
     RunForeground{.state_dir = "s", .upstream_connect_timeout_ms = 250,
                   .upstream_read_timeout_ms = 0}},
    {"hedging after a fixed delay", run_args({"--upstream-hedge-after-ms", "40"}), 0,
     Stream::None, {}, RunForeground{.state_dir = "s", .upstream_hedge_after_ms = HedgeAfter{40}}},
    {"hedging after the recent p95", run_args({"--upstream-hedge-after-ms", "auto"}), 0,
     Stream::None, {}, RunForeground{.state_dir = "s", .upstream_hedge_after_ms = HedgeAfter{}}},
    {"hedging after no delay", run_args({"--upstream-hedge-after-ms", "0"}), 2, Stream::Err,
     {"--upstream-hedge-after-ms", "at least 1"}, {}},
    {"hedging after a word", run_args({"--upstream-hedge-after-ms", "fast"}), 2, Stream::Err,
     {"--upstream-hedge-after-ms", "fast", "`auto`"}, {}},
    {"shard depth is not the parser's business", run_args({"--l2cache-shard-depth", "33"}), 0,
     Stream::None, {}, RunForeground{.state_dir = "s", .l2cache_shard_depth = 33}},

    // Number grammar.
    {"plus sign", run_args({"--idle-per-host", "+10"}), 0, Stream::None, {},
     RunForeground{.state_dir = "s", .idle_per_host = 10}},
    {"leading zeros", run_args({"--idle-per-host", "007"}), 0, Stream::None, {},
     RunForeground{.state_dir = "s", .idle_per_host = 7}},
    {"maximum", run_args({"--upstream-chunk-bytes", kMax}), 0, Stream::None, {},
     RunForeground{.state_dir = "s", .upstream_chunk_bytes = UINT64_MAX}},
    {"above maximum", run_args({"--upstream-chunk-bytes", "18446744073709551616"}), 2, Stream::Err,
     {"--upstream-chunk-bytes", "18446744073709551616"}, {}},
    {"negative", run_args({"--idle-per-host", "-1"}), 2, Stream::Err, {"--idle-per-host", "-1"}, {}},
    {"unit suffix", run_args({"--idle-per-host", "10k"}), 2, Stream::Err, {"10k"}, {}},
    {"hex", run_args({"--idle-per-host", "0x10"}), 2, Stream::Err,
     {"--idle-per-host", "0x10", "not a decimal number"}, {}},
    {"two signs", run_args({"--idle-per-host", "++1"}), 2, Stream::Err, {"++1"}, {}},
    {"sign only", run_args({"--idle-per-host", "+"}), 2, Stream::Err, {"--idle-per-host"}, {}},
    {"whitespace", run_args({"--idle-per-host", " 5"}), 2, Stream::Err, {"\" 5\""}, {}},
    {"empty number", run_args({"--idle-per-host="}), 2, Stream::Err, {"--idle-per-host"}, {}},
    {"deprecated option checked", run_args({"--read-ahead-bytes", "999"}), 0, Stream::None, {},
     RunForeground{.state_dir = "s", .read_ahead_bytes = 999}},
    {"deprecated option bad value", run_args({"--read-ahead-bytes", "abc"}), 2, Stream::Err,
     {"--read-ahead-bytes", "abc"}, {}},
    {"bad alias value", run_args({"--head-cache-bytes", "1M"}), 2, Stream::Err,
     {"--head-cache-bytes", "1M"}, {}},
};
// clang-format on

TEST(Cli, ParseCommandLine) {
  for (const CliCase& c : kCliCases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> argv{"qlr"};
    // The pointers refer to the strings inside the table, which outlive the call. Iterating by
    // reference is essential here: with a copied string, c_str() would dangle after each step.
    for (const auto& a : c.args) argv.push_back(a.c_str());
    // Fresh streams for each row, so text from an earlier row can neither satisfy nor break a
    // later one.
    std::ostringstream out;
    std::ostringstream err;

    const CliResult result =
        parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);

    // Compares the optionals as a whole: a row without settings also requires that the parser
    // returned none.
    EXPECT_EQ(result.run, c.run);
    if (!c.run) {
      EXPECT_EQ(result.exit_code, c.exit_code);
    }
    // For Stream::None this picks stderr as `written` and stdout as `silent`; the two emptiness
    // checks below then cover both streams.
    const std::string written = c.stream == Stream::Out ? out.str() : err.str();
    const std::string silent = c.stream == Stream::Out ? err.str() : out.str();
    EXPECT_EQ(silent, "");
    if (c.stream == Stream::None) {
      EXPECT_EQ(written, "");
    }
    for (const auto& s : c.contains) EXPECT_NE(written.find(s), std::string::npos) << s;
    // The run-foreground help rows use this to keep "head-cache" out of the text, although the
    // parser accepts --head-cache-bytes as another spelling of --range-cache-bytes.
    for (const auto& s : c.absent) EXPECT_EQ(written.find(s), std::string::npos) << s;
    // A usage error (not the bare help for no arguments) ends with the hint.
    if (c.exit_code == 2 && !c.args.empty()) {
      EXPECT_NE(written.find(kHint), std::string::npos);
    }
  }
}

// Tests both sides of the limit. Each level uses two hex characters of the key, so 32 levels use
// up all 64 and a 33rd would have none left. The parser itself accepts 33, as a row of the table
// above shows.
TEST(Cli, ValidateShardDepth) {
  const struct {
    std::uint64_t depth;
    // Empty when the depth is valid.
    std::optional<std::string> message;
  } cases[] = {
      {32, std::nullopt},
      {33, "--l2cache-shard-depth must be <= 32 (objkey is 64 hex chars)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const auto error = validate(RunForeground{.state_dir = "s", .l2cache_shard_depth = c.depth});
    // Reduces the error to its message, so that "no error" and "this exact text" can be compared
    // in one step.
    EXPECT_EQ(error ? std::optional(error->message) : std::nullopt, c.message);
  }
}

TEST(Cli, QuotedPath) {
  const struct {
    // A std::string because one row holds a NUL byte: it passes the length 3 explicitly, as a
    // plain literal would end at the NUL.
    std::string path;
    // Mostly raw literals, where a backslash stands for itself. The row with printable non-ASCII
    // text needs an ordinary literal, since its \x escapes must become real bytes.
    std::string quoted;
  } cases[] = {
      {"plain/dir", R"("plain/dir")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1B\x7F", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},  // C1 control, valid UTF-8
      {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80\""},
      {"\xFF\xFE", R"("\xFF\xFE")"},
      {"\xE2\x86!", R"("\xE2\x86!")"},                // truncated sequence
      {"\xC0\xAF", R"("\xC0\xAF")"},                  // overlong '/'
      {"\xED\xA0\x80", R"("\xED\xA0\x80")"},          // surrogate
      {"\xF4\x90\x80\x80", R"("\xF4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    // These rows have no name, so the expected text is added to the failure message to tell them
    // apart.
    EXPECT_EQ(quoted_path(std::filesystem::path(c.path)), c.quoted) << c.quoted;
  }
}

}  // namespace
}  // namespace qlr

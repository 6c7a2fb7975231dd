// The L2 directory's shared conventions: how a cache key names its entry file, where that file
// lies, how the shard directories are created and kept writable for every user of a shared mount,
// and the byte format of one entry file.
//
// Entry file (all integers little-endian; nothing follows the payload):
//   offset 0       8 bytes  magic "NDHED001"
//   offset 8       u64      start of the RangeEntry
//   offset 16      u64      total of the RangeEntry (0 = not reported)
//   offset 24      u32      L, byte length of the content type (0 = none)
//   offset 28      L bytes  content type, UTF-8 and a valid HTTP field value, L <= 65500
//   offset 28+L    u64      N, byte length of the payload
//   offset 36+L    N bytes  payload
//
// Layout under root R with shard depth D and object key K = k0..k63: R/k0k1/k2k3/.../K, one
// directory level per pair of key characters (D = 0: R/K). Shard directories this process creates
// get mode 0777; existing ones are widened to 0777 only on a heal pass (the first call of
// ensure_shard_dir_world_writable in the process, then every thousandth).
//
// The directory is shared and writable by every user of the mount, so an entry file is untrusted
// input: the decoders accept only what encode_entry could have written from an upstream answer,
// and the reader (l2_entry_file.hpp) reads only regular files, never more than they hold.
//
// objkey, l2_path_for, encode_entry and decode_entry are pure. The file-system helpers make
// blocking POSIX calls, so they belong on a pool for blocking work; they report errors as codes and
// never throw for I/O. The two counters are the only state; they are atomics, so everything here
// may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cache/range_entry.hpp"

namespace qlr {

inline constexpr std::string_view kEntryMagic = "NDHED001";
// Bytes before the content type: magic, start, total, L.
inline constexpr std::size_t kEntryFixedHead = 28;
// A reader's first read of an entry file; it always holds everything before the payload.
inline constexpr std::size_t kEntryHeadReadSize = 64 * 1024;
// The longest content type an entry may carry, so that the head (fixed fields, content type and N)
// fits in the first read. No real content type comes near it.
inline constexpr std::size_t kMaxEntryContentType = kEntryHeadReadSize - kEntryFixedHead - 8;
// Deepest shard depth expressible with a 64-character object key.
inline constexpr std::size_t kMaxShardDepth = 32;
// ensure_shard_dir_world_writable runs a heal pass when heal_calls reads a multiple of this.
inline constexpr std::uint64_t kHealEvery = 1000;

// Calls of ensure_shard_dir_world_writable so far (read-and-increment per call). Exposed so tests
// can place a call on or off a heal pass.
extern std::atomic<std::uint64_t> heal_calls;
// Temporary file names handed out by temp_name so far; the next name ends in this value.
extern std::atomic<std::uint64_t> temp_names_issued;

// SHA-256 of the key's bytes as 64 lowercase hexadecimal characters. Only this digest of a key ever
// reaches the file system.
std::string objkey(std::string_view key);

// R / pairs of `objkey` characters for `shard_depth` levels / `objkey`.
// REQUIRES: shard_depth <= kMaxShardDepth and objkey is 64 characters; a shorter key only gets as
// many levels as it has whole character pairs.
std::filesystem::path l2_path_for(const std::filesystem::path& root, std::size_t shard_depth,
                                  std::string_view objkey);

// The entry file's bytes for `entry`: 36 + L + N bytes. A content type that is absent or empty is
// written as L = 0. A content type of 2^32 bytes or more cannot be expressed and is written as
// absent too (no upstream header comes near that). A content type that decode_entry would refuse
// (longer than kMaxEntryContentType, not UTF-8, not a field value) is written all the same: the
// file is then refused when read, and the read goes to S3.
std::string encode_entry(const RangeEntry& entry);

// The entry held in `file`, or none unless all of these hold, checked in this order: the magic;
// at least 28 bytes; L <= kMaxEntryContentType; when L > 0, the content type fits, is valid UTF-8
// and is a valid HTTP field value (http::valid_field_value: a content type goes into the 206 head
// as it is, so a CR or LF there would add header lines of the file's choosing; L = 0: no content
// type); the N field fits
// after it; and the payload fills the rest exactly. start and total are taken as they are. The
// payload is a fresh copy, not a view of `file`.
std::optional<RangeEntry> decode_entry(std::string_view file);

// The part of an entry file before its payload, checked exactly as decode_entry checks it.
struct EntryHead {
  RangeEntry meta;                   // content type, start and total; no bytes
  std::uint64_t payload_offset = 0;  // where the payload starts in the file
  std::uint64_t payload_len = 0;     // the payload's length; the file ends right after it
};
enum class EntryHeadStatus { Ok, Invalid, Short };
// Checks the first bytes `head` of an entry file that is `file_size` bytes long. Short: `head`
// ends before the payload starts (read more of the file and call again). Lets a reader put the
// payload straight into its final buffer instead of copying it out of the whole file.
EntryHeadStatus decode_entry_head(std::string_view head, std::uint64_t file_size, EntryHead& out);

// Makes sure `target` (an entry file's parent, at or below `root`) exists:
//  1. reads and increments heal_calls; a value that is a multiple of kHealEvery makes this call a
//     heal pass;
//  2. creates `root` with its missing parents, mode 0777 under the umask, modes left as created;
//  3. on a heal pass widens `root` (widen_if_needed);
//  4. fails with invalid_argument when `target` does not lie at or below `root` (compared
//     component by component, lexically);
//  5. creates each level between them with mkdir(0777) and chmods it to exactly 0777; a level that
//     already exists is accepted and, on a heal pass only, widened.
// Returns {} or the first error that stopped it. Failures to change modes are ignored. Outside a
// heal pass no status of an existing directory is read.
std::error_code ensure_shard_dir_world_writable(const std::filesystem::path& root,
                                                const std::filesystem::path& target);

// If `path` (symbolic links followed) lacks any of the nine rwx bits, chmods it to exactly 0777;
// otherwise leaves it alone, special bits included. Never fails: a path that cannot be examined or
// changed is left as it is.
void widen_if_needed(const std::filesystem::path& path) noexcept;

// chmods `path` to exactly 0666, ignoring failure.
void harden_record_file(const std::filesystem::path& path) noexcept;

// Reads and increments temp_names_issued (n) and returns ".tmp-{objkey}-{pid}-{n}-{r}", the name of
// a temporary entry file in the entry's own directory; r is 16 lowercase hexadecimal characters of
// fresh randomness from the kernel. The pid and counter only tell names apart within one machine
// (in containers every proxy may be pid 1); the random part tells apart writers on different
// machines and in different pid namespaces that share the mount. Callers still create the file
// exclusively (AtomicFile), so even a repeated name never opens another writer's file.
std::string temp_name(std::string_view objkey);

// Creates `dir` and its missing parents with mode 0777 under the process's umask (no later mode
// change); an existing directory is success. Blocking: runs on the pool for blocking work.
std::error_code create_dir_all(const std::filesystem::path& dir);

}  // namespace qlr

#include "cache/l2_entry.hpp"

#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/system_error.hpp"
#include "http/message.hpp"
#include "text/utf8.hpp"

namespace qlr {

std::atomic<std::uint64_t> heal_calls{0};
std::atomic<std::uint64_t> temp_names_issued{0};

namespace {

// Integers are assembled byte by byte so the format does not depend on the host's byte order.
void put_le(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// REQUIRES: at + width <= bytes.size().
std::uint64_t get_le(std::string_view bytes, std::size_t at, int width) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)])}
             << (8 * i);
  }
  return value;
}

// The components that matter for comparing locations lexically: empty ones (a trailing "/") and
// "." say nothing about where a path lies.
std::vector<std::filesystem::path> significant_parts(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

// mkdir -p with mode 0777 under the umask. mkdir is tried on the full path first, so an existing
// root (the normal case, once per write) costs one system call; parents are only walked when the
// kernel says one is missing. EEXIST is accepted without a status read: a non-directory there
// makes the next mkdir or open below it fail with ENOTDIR, which is reported then.
std::error_code create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return errno_code(ENOENT);
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const int err = errno;
  if (err == EEXIST) return {};
  if (err != ENOENT) return errno_code(err);
  const std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return errno_code(err);
  if (std::error_code ec = create_dir_all(parent)) return ec;
  if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return {};
  return errno_code(errno);
}

std::string objkey(std::string_view key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  if (EVP_Digest(key.data(), key.size(), digest.data(), &digest_len, EVP_sha256(), nullptr) != 1 ||
      digest_len != 32) {
    // Only an allocation failure inside OpenSSL gets here; there is no sensible key to return.
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest_len);
  for (unsigned int i = 0; i < digest_len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

std::filesystem::path l2_path_for(const std::filesystem::path& root, std::size_t shard_depth,
                                  std::string_view objkey) {
  std::filesystem::path path = root;
  const std::size_t levels = std::min(shard_depth, objkey.size() / 2);
  for (std::size_t i = 0; i < levels; ++i) path /= objkey.substr(2 * i, 2);
  path /= objkey;
  return path;
}

std::string encode_entry(const RangeEntry& entry) {
  std::string_view content_type;
  if (entry.content_type &&
      entry.content_type->size() <= std::numeric_limits<std::uint32_t>::max()) {
    content_type = *entry.content_type;
  }
  const std::string_view payload =
      entry.bytes ? std::string_view(*entry.bytes) : std::string_view();

  std::string out;
  out.reserve(kEntryFixedHead + content_type.size() + 8 + payload.size());
  out.append(kEntryMagic);
  put_le(out, entry.start, 8);
  put_le(out, entry.total, 8);
  put_le(out, content_type.size(), 4);
  out.append(content_type);
  put_le(out, payload.size(), 8);
  out.append(payload);
  return out;
}

EntryHeadStatus decode_entry_head(std::string_view head, std::uint64_t file_size, EntryHead& out) {
  if (head.size() < kEntryMagic.size() || head.substr(0, kEntryMagic.size()) != kEntryMagic) {
    return EntryHeadStatus::Invalid;
  }
  if (file_size < kEntryFixedHead) return EntryHeadStatus::Invalid;
  if (head.size() < kEntryFixedHead) return EntryHeadStatus::Short;

  out = EntryHead{};
  out.meta.start = get_le(head, 8, 8);
  out.meta.total = get_le(head, 16, 8);
  const std::uint64_t type_len = get_le(head, 24, 4);

  // Every length is compared against what is left of the file rather than added to an offset,
  // so no declared length, however large, can wrap the arithmetic. The cap on L keeps the whole
  // head within a reader's first read.
  if (type_len > kMaxEntryContentType) return EntryHeadStatus::Invalid;
  if (type_len > 0) {
    if (type_len > file_size - kEntryFixedHead) return EntryHeadStatus::Invalid;
    if (type_len > head.size() - kEntryFixedHead) return EntryHeadStatus::Short;
    const std::string_view type = head.substr(kEntryFixedHead, static_cast<std::size_t>(type_len));
    if (!text::is_utf8(type) || !http::valid_field_value(type)) return EntryHeadStatus::Invalid;
    out.meta.content_type.emplace(type);
  }
  const std::uint64_t p = kEntryFixedHead + type_len;
  if (file_size - p < 8) return EntryHeadStatus::Invalid;
  if (head.size() - p < 8) return EntryHeadStatus::Short;
  const std::uint64_t payload_len = get_le(head, static_cast<std::size_t>(p), 8);
  if (payload_len != file_size - p - 8) return EntryHeadStatus::Invalid;
  out.payload_offset = p + 8;
  out.payload_len = payload_len;
  return EntryHeadStatus::Ok;
}

std::optional<RangeEntry> decode_entry(std::string_view file) {
  EntryHead head;
  if (decode_entry_head(file, file.size(), head) != EntryHeadStatus::Ok) return std::nullopt;
  RangeEntry entry = std::move(head.meta);
  entry.bytes = std::make_shared<const std::string>(
      file.substr(static_cast<std::size_t>(head.payload_offset)));
  return entry;
}

std::error_code ensure_shard_dir_world_writable(const std::filesystem::path& root,
                                                const std::filesystem::path& target) {
  const bool heal = heal_calls.fetch_add(1, std::memory_order_relaxed) % kHealEvery == 0;

  if (std::error_code ec = create_dir_all(root)) return ec;
  // The root keeps the mode it was created with (the operator's umask) until a heal pass, so a
  // root made by the start-up probe is opened up by the first write.
  if (heal) widen_if_needed(root);

  const auto root_parts = significant_parts(root);
  const auto target_parts = significant_parts(target);
  if (target_parts.size() < root_parts.size())
    return std::make_error_code(std::errc::invalid_argument);
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (target_parts[i] != root_parts[i]) return std::make_error_code(std::errc::invalid_argument);
  }
  // A ".." below the root would walk the creation loop out of the tree.
  for (std::size_t i = root_parts.size(); i < target_parts.size(); ++i) {
    if (target_parts[i] == "..") return std::make_error_code(std::errc::invalid_argument);
  }

  // One mkdir per level and no status reads: on a warm cache every level answers EEXIST, and
  // another writer creating the same level at the same moment is just another EEXIST.
  std::filesystem::path current = root;
  for (std::size_t i = root_parts.size(); i < target_parts.size(); ++i) {
    current /= target_parts[i];
    if (::mkdir(current.c_str(), 0777) == 0) {
      // The umask has narrowed the mode; other users of the mount must be able to add entries.
      (void)::chmod(current.c_str(), 0777);
      continue;
    }
    const int err = errno;
    if (err != EEXIST) return errno_code(err);
    if (heal) widen_if_needed(current);
  }
  return {};
}

void widen_if_needed(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if ((st.st_mode & 0777) != 0777) (void)::chmod(path.c_str(), 0777);
}

void harden_record_file(const std::filesystem::path& path) noexcept {
  (void)::chmod(path.c_str(), 0666);
}

namespace {

// 64 bits from the kernel's random source. Should it ever fail (a kernel without getrandom), the
// clock and this thread's stack address still vary between writers; the exclusive create is what
// keeps two writers out of one file either way.
std::uint64_t random_bits() noexcept {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::getrandom(out + got, sizeof value - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof value) {
    value ^=
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        reinterpret_cast<std::uintptr_t>(&value);
  }
  return value;
}

}  // namespace

std::string temp_name(std::string_view objkey) {
  const std::uint64_t n = temp_names_issued.fetch_add(1, std::memory_order_relaxed);
  std::string name = ".tmp-";
  name.append(objkey);
  name += '-';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(n);
  name += '-';
  static constexpr char kHex[] = "0123456789abcdef";
  const std::uint64_t r = random_bits();
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(r >> shift) & 0x0F];
  return name;
}

}  // namespace qlr

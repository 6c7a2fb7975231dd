/*
 * Pins the on-disk form of a cache entry and the directories it is stored in. An entry is encoded
 * to bytes and decoded again, and damaged files are offered to both the whole-file decoder and the
 * head decoder. Keys become shard paths and temporary names, and a second group of tests runs the
 * directory and permission helpers on a real temporary tree. The counters temp_names_issued and
 * heal_calls are shared by the whole process, so tests that depend on their value store it first.
 * The umask is process-wide too, and the fixture sets and restores it around each directory test.
 */
#include "cache/l2_entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlr {
namespace {

// "{prefix}{n}". Built by appending: g++ 12 at -O3 misreports `"r" + std::to_string(n)` under
// -Wrestrict.
std::string numbered(const char* prefix, int n) {
  std::string name = prefix;
  name += std::to_string(n);
  return name;
}

namespace fs = std::filesystem;

// All 64 bits set, so an offset that is narrowed on its way through the file does not come back
// equal.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The SHA-256 of "abc" in hexadecimal. The path tests rely on its first pairs, "ba" and "78", as
// the names of the first two shard levels.
const std::string kAbcKey = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

RangeEntry make_entry(std::optional<std::string> content_type, std::string payload,
                      std::uint64_t start, std::uint64_t total) {
  return RangeEntry{std::move(content_type),
                    std::make_shared<const std::string>(std::move(payload)), start, total};
}

// start 100, total 0, "image/png", payload 01 02 03: 36 + 9 + 3 = 48 bytes.
const std::string kExampleFile = std::string("NDHED001")                 //
                                 + std::string("\x64\0\0\0\0\0\0\0", 8)  // start
                                 + std::string(8, '\0')                  // total
                                 + std::string("\x09\0\0\0", 4)          // L
                                 + "image/png"                           //
                                 + std::string("\x03\0\0\0\0\0\0\0", 8)  // N
                                 + std::string("\x01\x02\x03", 3);       // payload

// A round trip alone would still pass if encoder and decoder changed their layout together, so the
// encoded bytes are also compared with a file spelled out by hand.
TEST(L2Format, ExampleEncodesToExactBytesAndBack) {
  const RangeEntry entry = make_entry("image/png", "\x01\x02\x03", 100, 0);
  const std::string file = encode_entry(entry);
  ASSERT_EQ(file.size(), 48u);
  EXPECT_EQ(file, kExampleFile);

  const std::optional<RangeEntry> back = decode_entry(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->content_type, std::optional<std::string>("image/png"));
  EXPECT_EQ(*back->bytes, "\x01\x02\x03");
  EXPECT_EQ(back->start, 100u);
  EXPECT_EQ(back->total, 0u);
}

// The expected type is kept apart from the entry because the two can differ: an empty type and a
// missing one are both written with length 0, and length 0 decodes as no type.
struct RoundTripCase {
  const char* name;
  RangeEntry entry;
  std::optional<std::string> decoded_type;  // what the content type decodes to
};

TEST(L2Format, RoundTrips) {
  const std::vector<RoundTripCase> cases = {
      {"zero_length_payload", make_entry("text/plain", "", 7, 7), "text/plain"},
      {"no_content_type", make_entry(std::nullopt, "xyz", 0, 3), std::nullopt},
      {"empty_content_type_decodes_as_none", make_entry("", "xyz", 0, 3), std::nullopt},
      {"extreme_offsets", make_entry("a", std::string("\0\xff", 2), kMax, kMax), "a"},
      {"multibyte_utf8_type",
       make_entry("text/plain; name=\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "p", 1, 2),
       "text/plain; name=\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"htab_and_space_in_type", make_entry("text/plain;\tcharset=utf-8", "p", 1, 2),
       "text/plain;\tcharset=utf-8"},
      {"longest_type", make_entry(std::string(kMaxEntryContentType, 't'), "p", 1, 2),
       std::string(kMaxEntryContentType, 't')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = encode_entry(c.entry);
    const std::size_t type_len = c.decoded_type ? c.decoded_type->size() : 0;
    // The fixed part is 8 magic + 8 start + 8 total + 4 type length + 8 payload length = 36 bytes.
    // For "no_content_type" that gives 36 + 0 + 3 = 39.
    EXPECT_EQ(file.size(), 36 + type_len + c.entry.bytes->size());
    const std::optional<RangeEntry> back = decode_entry(file);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->content_type, c.decoded_type);
    EXPECT_EQ(*back->bytes, *c.entry.bytes);
    // The decoded entry must hold a payload of its own, not share the string it was encoded from.
    EXPECT_NE(back->bytes.get(), c.entry.bytes.get());
    EXPECT_EQ(back->start, c.entry.start);
    EXPECT_EQ(back->total, c.entry.total);
    // Encoding the decoded entry gives the same bytes even where the type changed from empty to
    // none, since both are written as length 0.
    EXPECT_EQ(encode_entry(*back), file);
  }
}

// Overwrites bytes in place, so the file keeps its length as long as the patch ends inside it. In
// kExampleFile offset 7 is the last magic byte, 24 the type length, 28 the type, 37 the payload
// length and 45 the payload.
std::string with_bytes_at(std::string file, std::size_t at, std::string_view bytes) {
  file.replace(at, bytes.size(), bytes);
  return file;
}

struct RejectCase {
  const char* name;
  std::string file;
};

// An otherwise valid entry file whose content type is `type`.
std::string with_type(std::string type) {
  return encode_entry(make_entry(type, "abc", 0, 3));
}

// Both decoders refuse every row: decode_entry, and the head decoder that a streaming reader uses
// when it has read the whole file.
TEST(L2Format, RejectsMalformedFiles) {
  // As a payload length this is the largest 64-bit value. An unchecked sum with the payload offset
  // would wrap: 45 + (2^64 - 1) comes out as 44, so the length has to be checked without
  // overflowing.
  const std::string ff8(8, '\xff');
  const std::vector<RejectCase> cases = {
      {"one_byte_longer", kExampleFile + "x"},
      {"one_byte_shorter", kExampleFile.substr(0, 47)},
      {"invalid_utf8_type", encode_entry(make_entry("image/p\xC3\x28g", "abc", 0, 0))},
      {"overlong_in_type", encode_entry(make_entry("a\xC0\xAF", "abc", 0, 0))},
      {"surrogate_in_type", encode_entry(make_entry("a\xED\xA0\x80", "abc", 0, 0))},
      {"shorter_than_28", kExampleFile.substr(0, 27)},
      {"empty", ""},
      {"magic_cut_short", "NDHED00"},
      {"other_magic", with_bytes_at(kExampleFile, 7, "2")},
      {"payload_length_max", with_bytes_at(kExampleFile, 37, ff8)},
      {"type_length_max", with_bytes_at(kExampleFile, 24, "\xff\xff\xff\xff")},
      {"type_runs_to_end_no_n", with_bytes_at(kExampleFile.substr(0, 37), 24, "\x09")},
      {"head_only_no_n", with_bytes_at(kExampleFile.substr(0, 28), 24, std::string(4, '\0'))},
      {"n_cut_short", kExampleFile.substr(0, 44)},
      // A content type goes into the 206 head as it is: it must be a valid header field value.
      {"crlf_in_type", with_type("text/plain\r\nx-injected: 1")},
      {"second_response_in_type",
       with_type("text/plain\r\ncontent-length: 0\r\n\r\nHTTP/1.1 200 OK\r\nx-injected: 1")},
      {"lf_in_type", with_type("text/plain\nx-injected: 1")},
      {"cr_in_type", with_type("text/plain\rx-injected: 1")},
      {"nul_in_type", with_type(std::string("a\0b", 3))},
      {"soh_in_type", with_type("a\x01")},
      {"unit_separator_in_type", with_type("a\x1f")},
      {"vertical_tab_in_type", with_type("a\vb")},
      {"del_in_type", with_type("a\x7f")},
      {"type_longer_than_cap", with_type(std::string(kMaxEntryContentType + 1, 't'))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_entry(c.file).has_value()) << c.name;
    EntryHead head;
    // The bytes given are the whole file, so asking for more would be the wrong answer: a
    // truncated row must be Invalid here, not Short.
    EXPECT_EQ(decode_entry_head(c.file, c.file.size(), head), EntryHeadStatus::Invalid) << c.name;
  }
}

TEST(L2Format, HeadDecoderAsksForMoreOnlyBeforeThePayload) {
  // The file is 36 + 9 + 1000 = 1045 bytes long. The type occupies bytes 28 to 36 and the payload
  // length bytes 37 to 44, so a cut at 30 falls inside the type and a cut at 40 inside the length.
  const std::string file = encode_entry(make_entry("image/png", std::string(1000, 'p'), 5, 9));
  EntryHead head;
  EXPECT_EQ(decode_entry_head(file.substr(0, 30), file.size(), head), EntryHeadStatus::Short);
  EXPECT_EQ(decode_entry_head(file.substr(0, 40), file.size(), head), EntryHeadStatus::Short);
  // 45 bytes are the complete head without a single payload byte, and that is enough for Ok. The
  // payload length is still checked against the full file size passed as the second argument.
  ASSERT_EQ(decode_entry_head(file.substr(0, 45), file.size(), head), EntryHeadStatus::Ok);
  EXPECT_EQ(head.meta.content_type, std::optional<std::string>("image/png"));
  EXPECT_EQ(head.payload_offset, 45u);
  EXPECT_EQ(head.payload_len, 1000u);
  // A bad content type is refused as soon as it has been read, and a cap breach even before.
  const std::string bad = with_type("a\r\nb");
  // The type is 4 bytes long and ends at 28 + 4 = 32, so these 33 bytes hold all of it but only
  // one byte of the payload length.
  EXPECT_EQ(decode_entry_head(bad.substr(0, 33), bad.size(), head), EntryHeadStatus::Invalid);
  const std::string long_type = with_type(std::string(kMaxEntryContentType + 1, 't'));
  // The first 28 bytes end right after the type length, so the refusal can rest on that number
  // alone.
  EXPECT_EQ(decode_entry_head(long_type.substr(0, 28), long_type.size(), head),
            EntryHeadStatus::Invalid);
}

TEST(L2Format, ObjkeyIsLowercaseHexSha256) {
  EXPECT_EQ(objkey("abc"), kAbcKey);
  EXPECT_EQ(objkey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(L2Format, PathForDepths) {
  const fs::path root = "/mnt/l2";
  EXPECT_EQ(l2_path_for(root, 0, kAbcKey), root / kAbcKey);
  EXPECT_EQ(l2_path_for(root, 1, kAbcKey), root / "ba" / kAbcKey);
  EXPECT_EQ(l2_path_for(root, 2, kAbcKey), root / "ba" / "78" / kAbcKey);

  // Depth 32: every character pair names one level, and the file still carries the whole key.
  const fs::path deep = l2_path_for(root, 32, kAbcKey);
  std::vector<std::string> parts;
  // lexically_relative works on the text of the paths, so the root need not exist on the machine
  // that runs the test.
  for (const auto& part : deep.lexically_relative(root)) parts.push_back(part.string());
  // 32 directories of two characters use up all 64 characters of the key, and the file name is the
  // 33rd part.
  ASSERT_EQ(parts.size(), 33u);
  std::string joined;
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(parts[i].size(), 2u) << i;
    joined += parts[i];
  }
  EXPECT_EQ(joined, kAbcKey);
  EXPECT_EQ(parts[32], kAbcKey);
}

// ".tmp-{key}-{pid}-{n}-" and 16 lowercase hexadecimal characters, checked against `prefix`.
void expect_temp_name(const std::string& name, const std::string& prefix) {
  // 17 is the dash plus 16 random characters. A wrong length leaves this helper at once, before
  // the name is indexed below, but the calling test goes on.
  ASSERT_EQ(name.size(), prefix.size() + 17) << name;
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  EXPECT_EQ(name[prefix.size()], '-') << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", prefix.size() + 1), std::string::npos)
      << name;
}

TEST(L2Format, TempNameCarriesKeyPidCounterAndARandomPart) {
  // The counter goes into the name, so it is set to a known value. A name carries the count before
  // its own increment: the first gets 0, the second 1, and the counter then stands at 2.
  temp_names_issued.store(0);
  const std::string pid = std::to_string(::getpid());
  const std::string first = temp_name("K");
  expect_temp_name(first, ".tmp-K-" + pid + "-0");
  expect_temp_name(temp_name(kAbcKey), ".tmp-" + kAbcKey + "-" + pid + "-1");
  EXPECT_EQ(temp_names_issued.load(), 2u);

  // Another process with the same pid and counter (a container's pid 1) gets another name.
  temp_names_issued.store(0);
  const std::string again = temp_name("K");
  expect_temp_name(again, ".tmp-K-" + pid + "-0");
  // Key, pid and counter are equal in both names, so only the random part can tell them apart.
  EXPECT_NE(again, first);
}

// A fresh directory per test, removed afterwards, and umask 022 as on a typical host.
class L2Dirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in this buffer, so the directory's real name can be taken
    // from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "qlr-l2-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // A path that cannot be examined yields a value no masked mode can equal, so a missing directory
  // fails the comparison instead of passing by chance. The mask 07777 keeps the sticky bit, which
  // the widening test looks at.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0xFFFFFFFFu;
    return st.st_mode & 07777;
  }
  static void make_dir(const fs::path& p, unsigned mode) {
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    // mkdir applies the umask to its mode, and chmod does not. Under 022 a requested 0777 would
    // become 0755, so the exact mode is set in this second step.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }
  static void make_file(const fs::path& p, unsigned mode) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }

  fs::path tmp_;
  mode_t old_mask_ = 0;
};

TEST_F(L2Dirs, OffHealPassCreatesRootUnderUmaskAndShardsAt0777) {
  // A count of 1 is not a multiple of 1000, so this call skips the heal pass and shows what plain
  // creation does.
  heal_calls.store(1);
  const fs::path root = tmp_ / "mnt" / "l2";
  // The parent of the entry's path is its shard directory, here root/ba/78.
  const fs::path target = l2_path_for(root, 2, kAbcKey).parent_path();

  ASSERT_EQ(ensure_shard_dir_world_writable(root, target), std::error_code());
  EXPECT_EQ(heal_calls.load(), 2u);
  EXPECT_EQ(mode_of(tmp_ / "mnt"), 0755u);
  // Missing levels down to the root get 0777 less the umask 022, which is 0755. The shard levels
  // below must reach 0777 in spite of the umask.
  EXPECT_EQ(mode_of(root), 0755u);
  EXPECT_EQ(mode_of(root / "ba"), 0777u);
  EXPECT_EQ(mode_of(root / "ba" / "78"), 0777u);

  // A second write to the same shard finds every level in place.
  ASSERT_EQ(ensure_shard_dir_world_writable(root, target), std::error_code());
}

// The count before the call decides: 1000 heals, while 999 does not although the call raises it to
// 1000. Off a heal pass, directories that already exist keep their modes, even a shard at 0700.
TEST_F(L2Dirs, HealPassEveryThousandthCall) {
  const std::vector<std::pair<std::uint64_t, bool>> cases = {
      {0, true}, {1, false}, {999, false}, {1000, true}, {1001, false}, {5000, true}};
  int n = 0;
  for (const auto& [counter, heals] : cases) {
    SCOPED_TRACE(counter);
    // Each row needs a root of its own, since a healed tree would stay at 0777 for the rows after
    // it.
    const fs::path root = tmp_ / numbered("r", n++);
    make_dir(root, 0755);
    make_dir(root / "ba", 0755);
    make_dir(root / "ba" / "78", 0700);
    heal_calls.store(counter);

    ASSERT_EQ(ensure_shard_dir_world_writable(root, root / "ba" / "78"), std::error_code());
    EXPECT_EQ(heal_calls.load(), counter + 1);
    EXPECT_EQ(mode_of(root), heals ? 0777u : 0755u);
    EXPECT_EQ(mode_of(root / "ba"), heals ? 0777u : 0755u);
    EXPECT_EQ(mode_of(root / "ba" / "78"), heals ? 0777u : 0700u);
  }
}

TEST_F(L2Dirs, FirstCallOfProcessWidensProbeCreatedRoot) {
  // The start-up probe creates the root under the umask; the first write's heal pass opens it.
  heal_calls.store(0);
  const fs::path root = tmp_ / "l2";
  ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
  ASSERT_EQ(mode_of(root), 0755u);
  ASSERT_EQ(ensure_shard_dir_world_writable(root, l2_path_for(root, 2, kAbcKey).parent_path()),
            std::error_code());
  EXPECT_EQ(mode_of(root), 0777u);
  EXPECT_EQ(mode_of(root / "ba" / "78"), 0777u);
}

// At depth 0 the entry's parent is the root itself. It is then created as a root, under the umask,
// and not opened to 0777 like a shard level.
TEST_F(L2Dirs, DepthZeroCreatesOnlyRoot) {
  heal_calls.store(1);
  const fs::path root = tmp_ / "l2";
  ASSERT_EQ(ensure_shard_dir_world_writable(root, l2_path_for(root, 0, kAbcKey).parent_path()),
            std::error_code());
  EXPECT_EQ(mode_of(root), 0755u);
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(L2Dirs, Failures) {
  make_file(tmp_ / "file", 0644);
  make_dir(tmp_ / "l2", 0755);
  make_file(tmp_ / "l2" / "ba", 0644);  // a file where a shard level belongs
  const auto invalid = std::errc::invalid_argument;
  const auto not_dir = std::errc::not_a_directory;
  struct Case {
    const char* name;
    fs::path root;
    fs::path target;
    std::errc error;  // compared as a condition: the OS codes are system-category
  };
  // The "dotdot_below_root" target starts with the root's own components, so comparing prefixes is
  // not enough: the ".." has to be refused as well.
  const std::vector<Case> cases = {
      {"target_outside_root", tmp_ / "l2", tmp_ / "other" / "ab", invalid},
      {"target_above_root", tmp_ / "l2", tmp_, invalid},
      {"dotdot_below_root", tmp_ / "l2", tmp_ / "l2" / ".." / "escape", invalid},
      {"root_under_a_file", tmp_ / "file" / "l2", tmp_ / "file" / "l2" / "ab", not_dir},
      {"shard_level_is_a_file", tmp_ / "l2", tmp_ / "l2" / "ba" / "78", not_dir},
  };
  for (const auto& c : cases) {
    heal_calls.store(1);
    const std::error_code ec = ensure_shard_dir_world_writable(c.root, c.target);
    EXPECT_TRUE(ec == c.error) << c.name << ": " << ec.message();
  }
  // A refused target must be turned down before any directory is created for it.
  EXPECT_FALSE(fs::exists(tmp_ / "escape"));
  EXPECT_FALSE(fs::exists(tmp_ / "other"));
}

// A mode changes only if one of the 0777 bits is missing. 01777 has them all and keeps its sticky
// bit, while 01755 lacks write for group and others, is set to plain 0777 and loses it.
TEST_F(L2Dirs, WidenIfNeeded) {
  const std::vector<std::pair<unsigned, unsigned>> cases = {
      {0755, 0777}, {0700, 0777}, {0776, 0777}, {0777, 0777}, {01777, 01777}, {01755, 0777}};
  int n = 0;
  for (const auto& [before, after] : cases) {
    const fs::path dir = tmp_ / numbered("d", n++);
    make_dir(dir, before);
    widen_if_needed(dir);
    EXPECT_EQ(mode_of(dir), after) << std::oct << before;
  }
  widen_if_needed(tmp_ / "missing");  // nothing to do, nothing thrown
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
}

TEST_F(L2Dirs, HardenRecordFile) {
  const fs::path file = tmp_ / "entry";
  make_file(file, 0600);
  harden_record_file(file);
  // The umask is 022 here, so 0666 shows that the mode is set outright and not filtered through
  // it.
  EXPECT_EQ(mode_of(file), 0666u);
  harden_record_file(tmp_ / "missing");
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
}

}  // namespace
}  // namespace qlr

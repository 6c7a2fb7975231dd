// The entry-file reader on arbitrary files, as another user of the shared L2 directory could leave
// them. Each input is written to a regular file and read with read_entry_file, which must agree
// with decode_entry on the same bytes. Then, on every run: a copy whose payload length claims far
// more than the file holds (refused before any buffer is sized by it, or ASan reports the huge
// allocation), a FIFO and a symbolic link to /dev/zero at the entry path (refused at once, without
// blocking or reading).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cache/l2_entry.hpp"
#include "cache/l2_entry_file.hpp"

namespace {

namespace fs = std::filesystem;

// A scratch directory for the run, with the FIFO and the link made once; removed at exit.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "qlr-fuzz-l2-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    if (::mkfifo(fifo().c_str(), 0600) != 0) std::abort();
    fs::create_symlink("/dev/zero", zero_link());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path file() const { return dir_ / "entry"; }
  fs::path fifo() const { return dir_ / "fifo"; }
  fs::path zero_link() const { return dir_ / "zero"; }

 private:
  fs::path dir_;
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

void write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// Neither an entry nor an I/O error: what the reader says of a path that holds no entry.
void expect_refused(const fs::path& path) {
  const qlr::EntryRead r = qlr::read_entry_file(path);
  if (r.error || r.entry) std::abort();
}

// `file` with the payload length at `at` raised by 2^40.
std::string with_huge_length(std::string file, std::size_t at) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) {
    n |= std::uint64_t{static_cast<unsigned char>(file[at + static_cast<std::size_t>(i)])}
         << (8 * i);
  }
  n += std::uint64_t{1} << 40;
  for (int i = 0; i < 8; ++i)
    file[at + static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Scratch& s = scratch();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  write_file(s.file(), input);
  const qlr::EntryRead read = qlr::read_entry_file(s.file());
  if (read.error) std::abort();
  const std::optional<qlr::RangeEntry> decoded = qlr::decode_entry(input);
  if (read.entry.has_value() != decoded.has_value()) std::abort();
  if (read.entry) {
    if (!read.entry->bytes || qlr::encode_entry(*read.entry) != input) std::abort();
    if (read.entry->content_type != decoded->content_type) std::abort();
  }

  // A valid head of the input's own, its payload length then pushed far past the end.
  qlr::EntryHead head;
  if (qlr::decode_entry_head(input, input.size(), head) == qlr::EntryHeadStatus::Ok) {
    write_file(s.file(), with_huge_length(std::string(input),
                                          static_cast<std::size_t>(head.payload_offset) - 8));
    expect_refused(s.file());
  }
  // The input as the payload of an entry whose length field claims a terabyte more.
  const qlr::RangeEntry as_payload{std::nullopt, std::make_shared<const std::string>(input), 0, 0};
  write_file(s.file(), with_huge_length(qlr::encode_entry(as_payload), qlr::kEntryFixedHead));
  expect_refused(s.file());

  expect_refused(s.fifo());
  expect_refused(s.zero_link());
  return 0;
}

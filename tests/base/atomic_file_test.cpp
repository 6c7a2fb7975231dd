// The atomically replaced file: its temporary file is always one the writer created itself.
// Another writer's file, or a symbolic link, that already holds the name is left exactly as it
// was, and the writer moves on to a fresh name; a write that is not committed, or fails to be,
// removes only its own file; a commit replaces the final name whole.
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace qlr {
namespace {

namespace fs = std::filesystem;
using test::names_in;

std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Hands out the given names in order, then "fresh-0", "fresh-1", ...; counts the calls.
class Names {
 public:
  explicit Names(std::vector<std::string> first) : first_(std::move(first)) {}
  std::function<std::string()> source() {
    return [this] {
      const std::size_t i = calls_++;
      if (i < first_.size()) return first_[i];
      std::string name = "fresh-";
      name += std::to_string(i - first_.size());
      return name;
    };
  }
  std::size_t calls() const { return calls_; }

 private:
  std::vector<std::string> first_;
  std::size_t calls_ = 0;
};

class TempFiles : public ::testing::Test {
 protected:
  TempFiles() {
    std::string pattern = (fs::temp_directory_path() / "qlr-atomic-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::create_directory(dir_ / "shard");
  }
  ~TempFiles() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path shard() const { return dir_ / "shard"; }

  fs::path dir_;
};

// Creates the temporary file with `names`, writes `bytes` and leaves it uncommitted.
std::error_code write_temp(const fs::path& dir, Names& names, std::string_view bytes,
                           std::optional<AtomicFile>& file) {
  file.reset();
  std::expected<AtomicFile, std::error_code> made = AtomicFile::create(dir, names.source());
  if (!made) return made.error();
  file.emplace(std::move(*made));
  return file->write(bytes);
}

// Each row puts something under the first name a writer would use; the write must end up in a
// file of its own under the next name and leave what was there untouched.
TEST_F(TempFiles, ATakenNameIsNeverOpened) {
  struct Case {
    const char* name;
    bool symlink;  // the name is a symbolic link to dir_/victim instead of a regular file
  };
  const Case cases[] = {{"another writer's file", false}, {"symbolic link to a victim", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path taken = shard() / "taken";
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim, std::ios::binary) << "half-written by another writer";
    if (c.symlink) {
      fs::create_symlink(victim, taken);
    } else {
      fs::copy_file(victim, taken);
    }

    Names names({"taken"});
    std::optional<AtomicFile> file;
    ASSERT_EQ(write_temp(shard(), names, "our bytes", file), std::error_code());
    EXPECT_EQ(names.calls(), 2u);
    EXPECT_EQ(file->temp_path(), shard() / "fresh-0");
    ASSERT_EQ(file->commit(shard() / "final", AtomicFile::Sync::No), std::error_code());
    EXPECT_EQ(contents_of(shard() / "final"), "our bytes");
    EXPECT_EQ(contents_of(victim), "half-written by another writer");
    EXPECT_EQ(fs::is_symlink(taken), c.symlink);
    EXPECT_EQ(contents_of(taken), "half-written by another writer");

    fs::remove(taken);
    fs::remove(shard() / "final");
    fs::remove(victim);
  }
}

TEST_F(TempFiles, GivesUpAfterTheLastAttemptAndCreatesNothing) {
  std::ofstream(shard() / "taken") << "theirs";
  fs::create_symlink(dir_ / "nowhere", shard() / "dangling");
  std::vector<std::string> taken;
  for (int i = 0; i < AtomicFile::kNameAttempts; ++i) taken.push_back(i % 2 ? "taken" : "dangling");
  Names names(taken);
  const std::expected<AtomicFile, std::error_code> file =
      AtomicFile::create(shard(), names.source());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::errc::file_exists) << file.error().message();
  EXPECT_EQ(names.calls(), static_cast<std::size_t>(AtomicFile::kNameAttempts));
  EXPECT_EQ(names_in(shard()), (std::set<std::string>{"taken", "dangling"}));
  EXPECT_EQ(contents_of(shard() / "taken"), "theirs");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere")) << "a dangling link's target is not created";
}

TEST_F(TempFiles, OtherErrorsEndAtOnce) {
  Names names({});
  const std::expected<AtomicFile, std::error_code> file =
      AtomicFile::create(dir_ / "missing", names.source());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory) << file.error().message();
  EXPECT_EQ(names.calls(), 1u);
}

TEST_F(TempFiles, NewFileIsCreatedUnderTheUmask) {
  test::UmaskScope mask(022);
  Names names({});
  std::optional<AtomicFile> file;
  ASSERT_EQ(write_temp(shard(), names, std::string(100000, 'x'), file), std::error_code());
  EXPECT_EQ(test::mode_of(file->temp_path()), 0644u);
  EXPECT_EQ(fs::file_size(file->temp_path()), 100000u);
}

// The final name holds the old bytes or the new ones, never a part; a file that is given up (not
// committed, or whose commit fails) leaves no temporary file behind.
TEST_F(TempFiles, CommitReplacesTheFileWholeAndAnythingElseLeavesNothing) {
  const fs::path target = shard() / "x.port";
  std::ofstream(target) << "old and longer";
  for (AtomicFile::Sync sync : {AtomicFile::Sync::No, AtomicFile::Sync::Yes}) {
    Names names({});
    std::optional<AtomicFile> file;
    ASSERT_EQ(write_temp(shard(), names, "new", file), std::error_code());
    ASSERT_EQ(file->commit(target, sync), std::error_code());
    EXPECT_EQ(contents_of(target), "new");
    EXPECT_EQ(names_in(shard()), std::set<std::string>{"x.port"});
    std::ofstream(target) << "old and longer";
  }
  {
    Names names({});
    std::optional<AtomicFile> file;
    ASSERT_EQ(write_temp(shard(), names, "abandoned", file), std::error_code());
  }  // destroyed uncommitted
  EXPECT_EQ(names_in(shard()), std::set<std::string>{"x.port"});
  Names names({});
  std::optional<AtomicFile> file;
  ASSERT_EQ(write_temp(shard(), names, "new", file), std::error_code());
  const std::error_code ec = file->commit(dir_ / "missing" / "x.port", AtomicFile::Sync::Yes);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();
  EXPECT_EQ(names_in(shard()), std::set<std::string>{"x.port"});
  EXPECT_EQ(contents_of(target), "old and longer");
}

}  // namespace
}  // namespace qlr

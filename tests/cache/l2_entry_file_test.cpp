// The writer's side of entry files: a temporary file is always one the writer created itself.
// Another writer's file, or a symbolic link, that already holds the name is left exactly as it
// was, and the writer moves on to a fresh name; a failed write removes only its own file.
#include "cache/l2_entry_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
    std::string pattern = (fs::temp_directory_path() / "qlr-l2file-XXXXXX").string();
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
    fs::path temp;
    ASSERT_EQ(write_temp_file(shard(), names.source(), "our bytes", temp), std::error_code());
    EXPECT_EQ(names.calls(), 2u);
    EXPECT_EQ(temp, shard() / "fresh-0");
    EXPECT_EQ(contents_of(temp), "our bytes");
    EXPECT_EQ(contents_of(victim), "half-written by another writer");
    EXPECT_EQ(fs::is_symlink(taken), c.symlink);
    EXPECT_EQ(contents_of(taken), "half-written by another writer");

    fs::remove(taken);
    fs::remove(temp);
    fs::remove(victim);
  }
}

TEST_F(TempFiles, GivesUpAfterTheLastAttemptAndCreatesNothing) {
  std::ofstream(shard() / "taken") << "theirs";
  fs::create_symlink(dir_ / "nowhere", shard() / "dangling");
  std::vector<std::string> taken;
  for (int i = 0; i < kTempNameAttempts; ++i) taken.push_back(i % 2 ? "taken" : "dangling");
  Names names(taken);
  fs::path temp;
  const std::error_code ec = write_temp_file(shard(), names.source(), "our bytes", temp);
  EXPECT_EQ(ec, std::errc::file_exists) << ec.message();
  EXPECT_EQ(names.calls(), static_cast<std::size_t>(kTempNameAttempts));
  EXPECT_TRUE(temp.empty());
  EXPECT_EQ(names_in(shard()), (std::set<std::string>{"taken", "dangling"}));
  EXPECT_EQ(contents_of(shard() / "taken"), "theirs");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere")) << "a dangling link's target is not created";
}

TEST_F(TempFiles, OtherErrorsEndAtOnce) {
  Names names({});
  int fd = -1;
  fs::path path;
  const std::error_code ec = create_temp_file(dir_ / "missing", names.source(), fd, path);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();
  EXPECT_EQ(names.calls(), 1u);
  EXPECT_EQ(fd, -1);
}

TEST_F(TempFiles, NewFileIsCreatedUnderTheUmask) {
  test::UmaskScope mask(022);
  Names names({});
  fs::path temp;
  ASSERT_EQ(write_temp_file(shard(), names.source(), std::string(100000, 'x'), temp),
            std::error_code());
  EXPECT_EQ(test::mode_of(temp), 0644u);
  EXPECT_EQ(fs::file_size(temp), 100000u);
}

}  // namespace
}  // namespace qlr

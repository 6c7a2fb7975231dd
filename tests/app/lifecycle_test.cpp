#include "app/lifecycle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qlr {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fresh directory, removed afterwards.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qlr-lifecycle-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(LifecycleTest, SecondAcquireIsHeldElsewhere) {
  LockOutcome first = LockOutcome::HeldElsewhere;
  std::optional<BindLock> first_lock;
  ASSERT_FALSE(acquire_bind_lock(root_, first, first_lock));
  EXPECT_EQ(first, LockOutcome::Acquired);
  EXPECT_TRUE(first_lock.has_value());

  // flock belongs to the open file, so a second open in this process conflicts like another
  // process would.
  LockOutcome second = LockOutcome::Acquired;
  std::optional<BindLock> second_lock;
  ASSERT_FALSE(acquire_bind_lock(root_, second, second_lock));
  EXPECT_EQ(second, LockOutcome::HeldElsewhere);
  EXPECT_FALSE(second_lock.has_value());
}

TEST_F(LifecycleTest, LockIsReleasedWithItsLastOwner) {
  LockOutcome outcome = LockOutcome::HeldElsewhere;
  std::optional<BindLock> lock;
  ASSERT_FALSE(acquire_bind_lock(root_, outcome, lock));
  ASSERT_EQ(outcome, LockOutcome::Acquired);

  std::optional<BindLock> moved(std::move(*lock));
  lock.reset();  // the moved-from object owns nothing
  std::optional<BindLock> probe;
  ASSERT_FALSE(acquire_bind_lock(root_, outcome, probe));
  EXPECT_EQ(outcome, LockOutcome::HeldElsewhere);

  moved.reset();
  ASSERT_FALSE(acquire_bind_lock(root_, outcome, probe));
  EXPECT_EQ(outcome, LockOutcome::Acquired);
  EXPECT_TRUE(probe.has_value());
}

// A second descriptor for the open lock file of this process, or -1: what a file table that
// outlives the lock's owner would still hold.
int duplicate_of_open(const fs::path& file) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code same_ec;
    if (fs::equivalent(e.path(), file, same_ec)) {
      return ::dup(std::atoi(e.path().filename().c_str()));
    }
  }
  return -1;
}

// release() unlocks before it closes: the lock goes at once even while something else still refers
// to the open file, and the object owns nothing afterwards.
TEST_F(LifecycleTest, ReleaseLetsTheLockGoWhileTheOpenFileLivesOn) {
  LockOutcome outcome = LockOutcome::HeldElsewhere;
  std::optional<BindLock> lock;
  ASSERT_FALSE(acquire_bind_lock(root_, outcome, lock));
  ASSERT_EQ(outcome, LockOutcome::Acquired);
  const int duplicate = duplicate_of_open(root_ / kBindLockFile);
  ASSERT_GE(duplicate, 0) << std::strerror(errno);

  lock->release();
  lock->release();  // does nothing more
  std::optional<BindLock> successor;
  ASSERT_FALSE(acquire_bind_lock(root_, outcome, successor));
  EXPECT_EQ(outcome, LockOutcome::Acquired);

  lock.reset();  // released already: takes nothing from the successor
  std::optional<BindLock> probe;
  ASSERT_FALSE(acquire_bind_lock(root_, outcome, probe));
  EXPECT_EQ(outcome, LockOutcome::HeldElsewhere);
  ::close(duplicate);
}

TEST_F(LifecycleTest, CreatesMissingParentsAndFilesUnderTheUmask) {
  const mode_t saved = ::umask(022);
  const fs::path state_dir = root_ / "a" / "b" / "c";
  LockOutcome outcome = LockOutcome::HeldElsewhere;
  std::optional<BindLock> lock;
  const std::error_code acquired = acquire_bind_lock(state_dir, outcome, lock);
  const std::error_code written = write_state(state_dir, 8080);
  ::umask(saved);

  ASSERT_FALSE(acquired) << acquired.message();
  ASSERT_FALSE(written) << written.message();
  EXPECT_EQ(outcome, LockOutcome::Acquired);
  for (const fs::path& dir : {root_ / "a", root_ / "a" / "b", state_dir}) {
    EXPECT_EQ(mode_of(dir), 0755u) << dir;
  }
  for (const auto name : {kBindLockFile, kPortFile, kPidFile}) {
    EXPECT_EQ(mode_of(state_dir / name), 0644u) << name;
  }
  EXPECT_EQ(read_file(state_dir / kBindLockFile), "");
}

TEST_F(LifecycleTest, WriteStateWritesExactlyTheNumbers) {
  ASSERT_FALSE(write_state(root_, 54321));
  EXPECT_EQ(read_file(root_ / kPortFile), "54321");
  EXPECT_EQ(read_file(root_ / kPidFile), std::to_string(::getpid()));
  // No temporary file is left behind.
  EXPECT_EQ(entries(root_), (std::set<std::string>{std::string(kPortFile), std::string(kPidFile)}));
}

TEST_F(LifecycleTest, ClearStateKeepsOnlyTheLockFile) {
  LockOutcome outcome = LockOutcome::HeldElsewhere;
  std::optional<BindLock> lock;
  ASSERT_FALSE(acquire_bind_lock(root_, outcome, lock));
  ASSERT_FALSE(write_state(root_, 1));

  clear_state(root_);

  EXPECT_EQ(entries(root_), std::set<std::string>{std::string(kBindLockFile)});
}

// A temporary file that a crashed instance left under the name this one would use is neither
// opened nor reused, and the write leaves nothing of its own behind.
TEST_F(LifecycleTest, WriteAtomicReplacesTheFileAndLeavesALeftoverTempAlone) {
  const fs::path target = root_ / "x.port";
  std::ofstream(target) << "old and longer";
  const std::string leftover = "x.port.tmp-" + std::to_string(::getpid()) + "-0";
  std::ofstream(root_ / leftover) << "left by a crashed write";

  ASSERT_FALSE(write_atomic(target, "new"));

  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(root_ / leftover), "left by a crashed write");
  EXPECT_EQ(entries(root_), (std::set<std::string>{"x.port", leftover}));
}

TEST_F(LifecycleTest, WriteAtomicIntoMissingDirectoryFails) {
  const std::error_code ec = write_atomic(root_ / "missing" / "x.port", "1");
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();
}

TEST_F(LifecycleTest, AcquireFailsWhenTheStateDirIsAFile) {
  const fs::path state_dir = root_ / "file";
  std::ofstream(state_dir) << "";
  LockOutcome outcome = LockOutcome::HeldElsewhere;
  std::optional<BindLock> lock;

  const std::error_code ec = acquire_bind_lock(state_dir, outcome, lock);

  EXPECT_EQ(ec, std::error_code(EEXIST, std::system_category()));
  EXPECT_FALSE(lock.has_value());
}

// Start-up failures that come as exceptions become errors with a usable message.
TEST(ErrorFromException, DescribesEachKindOfException) {
  const struct {
    const char* name;
    std::exception_ptr thrown;
    std::string message;
  } cases[] = {
      {"system_error",
       std::make_exception_ptr(std::system_error(EAGAIN, std::system_category(), "thread")),
       std::system_error(EAGAIN, std::system_category(), "thread").what()},
      {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {"runtime_error", std::make_exception_ptr(std::runtime_error("bind: no way")),
       "bind: no way"},
      {"not a std::exception", std::make_exception_ptr(42), "unexpected exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = error_from_exception(c.thrown);
    EXPECT_EQ(e.message, c.message);
    EXPECT_TRUE(e.causes.empty());
  }
}

// However a run that wrote the state files ends, they are gone afterwards and the lock file
// stays; an error is printed and makes the status 1.
TEST_F(LifecycleTest, FinishRunRemovesTheStateFilesAndReportsTheError) {
  const struct {
    const char* name;
    std::optional<Error> result;
    int status;
    std::string printed;
  } cases[] = {
      {"orderly stop", std::nullopt, 0, ""},
      {"error", Error{"bind failed", {}}, 1, "Error: bind failed\n"},
      {"error with a cause", Error{"building the HTTPS client failed", {"no certificate found"}}, 1,
       "Error: building the HTTPS client failed\n\nCaused by:\n    no certificate found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LockOutcome outcome = LockOutcome::HeldElsewhere;
    std::optional<BindLock> lock;
    ASSERT_FALSE(acquire_bind_lock(root_, outcome, lock));
    ASSERT_FALSE(write_state(root_, 4242));
    std::ostringstream err;

    EXPECT_EQ(finish_run(root_, c.result, err), c.status);

    EXPECT_EQ(err.str(), c.printed);
    EXPECT_EQ(entries(root_), std::set<std::string>{std::string(kBindLockFile)});
  }
}

}  // namespace
}  // namespace qlr

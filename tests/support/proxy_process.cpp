/*
 * Runs the proxy binary as a child process through posix_spawn, sends its output to files in a
 * temp directory, and polls for its start and its end. A caller constructs the process and then
 * calls wait_ready, which sets the port that url() needs once the pid and port files belong to
 * this child. Every reap goes through wait_for. wait_ready and wait_exit keep the status in exit_,
 * because a child can be reaped only once, and the destructor kills the child only while exit_ is
 * empty.
 */
#include "support/proxy_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qlr::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qlr-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and tmpl holds the real
  // name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error_code a failed removal is reported there instead of thrown out of the destructor.
  fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string; wait_ready relies on this while the proxy
// has not written its files yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path proxy_binary() {
  const char* b = std::getenv("QLR_BINARY");
  return b ? b : QLR_DEFAULT_BINARY;
}

namespace {

// Standard output goes to `out`, or to a copy of `out_fd` when that is not -1.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
            const std::vector<std::string>& extra_env, int out_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  std::string bin = proxy_binary().string();
  argv.push_back(bin.data());
  // argv needs writable char pointers, so the arguments are copied into strings that live until
  // posix_spawn has returned.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The extra entries replace inherited ones of the same name (getenv takes the first match).
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> env_store = extra_env;
  for (char** e = environ; *e; ++e) {
    bool overridden = false;
    for (const auto& x : extra_env) overridden = overridden || name_of(x) == name_of(*e);
    if (!overridden) env_store.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rv = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rv != 0) throw std::runtime_error("posix_spawn failed");
  return pid;
}

// Polls every 5 ms and reaps the child when it has ended. A child killed by SIGKILL (9) gives 137.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
    // Tested after waitpid, so a timeout of 0 still polls once, as wait_ready does in its loop.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

RunResult run_binary(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  TempDir io;
  pid_t pid = spawn(args, io.path() / "out", io.path() / "err", {});
  RunResult r;
  std::optional<int> code = wait_for(pid, timeout);
  if (!code) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child, so no zombie is left and its output is final before it is read.
    code = wait_for(pid, 5s);
  }
  r.exit_code = code.value_or(-1);
  r.out = read_file(io.path() / "out");
  r.err = read_file(io.path() / "err");
  return r;
}

ProxyProcess::ProxyProcess(fs::path state_dir, std::vector<std::string> extra,
                           std::vector<std::string> env, int stdout_fd)
    : state_dir_(std::move(state_dir)) {
  std::vector<std::string> args{"run-foreground", "--state-dir", state_dir_.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = spawn(args, io_.path() / "out", io_.path() / "err", env, stdout_fd);
}

ProxyProcess::~ProxyProcess() {
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    wait_for(pid_, 5s);
  }
}

bool ProxyProcess::wait_ready(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string pid = read_file(state_dir_ / "quarry-lane-relay.pid");
    const std::string port = read_file(state_dir_ / "quarry-lane-relay.port");
    // The state directory may still hold the files of an earlier process, so the port counts only
    // when the pid file names this child.
    if (pid == std::to_string(pid_) && !port.empty()) {
      port_ = static_cast<std::uint16_t>(std::stoul(port));
      return true;
    }
    // A child that has exited will never write its files, so waiting on is pointless; the status
    // is kept because it cannot be collected again.
    if ((exit_ = wait_for(pid_, 0ms))) return false;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string ProxyProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ProxyProcess::signal(int sig) const {
  ::kill(pid_, sig);
}

std::optional<int> ProxyProcess::wait_exit(std::chrono::milliseconds timeout) {
  // Once the status is known it is returned at once, without another waitpid on a pid that was
  // already reaped.
  if (!exit_) exit_ = wait_for(pid_, timeout);
  return exit_;
}

std::string ProxyProcess::out() const {
  return read_file(io_.path() / "out");
}
std::string ProxyProcess::err() const {
  return read_file(io_.path() / "err");
}

}  // namespace qlr::test

// Runs the real proxy binary for integration tests: a child process with its own state directory,
// its standard output and error captured in files (or standard output on a descriptor the test
// holds, such as a pipe nobody reads), and helpers to wait for its port file, signal it and collect
// its exit status. The binary comes from the environment variable QLR_BINARY.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qlr::test {

// A fresh directory under the system temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
std::filesystem::path proxy_binary();

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the binary with `args` to completion (killed after `timeout`).
RunResult run_binary(const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

class ProxyProcess {
 public:
  // Starts `quarry_lane_relay run-foreground --state-dir {state_dir} {extra...}` with `env`
  // ("NAME=value") added to the inherited environment. The child's standard output is a copy of
  // `stdout_fd` when that is not -1 (out() is then empty), else a captured file.
  ProxyProcess(std::filesystem::path state_dir, std::vector<std::string> extra = {},
               std::vector<std::string> env = {}, int stdout_fd = -1);
  ~ProxyProcess();  // SIGKILLs a child that is still running
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // Waits until the port and pid files name this process; returns false on timeout or exit.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& path) const;
  void signal(int sig) const;
  // The exit status (or 128 + signal), or none when still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string out() const;
  std::string err() const;
  const std::filesystem::path& state_dir() const { return state_dir_; }

 private:
  std::filesystem::path state_dir_;
  TempDir io_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::optional<int> exit_;
};

}  // namespace qlr::test

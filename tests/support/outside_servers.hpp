// Servers that users put in the proxy's path, run for real on 127.0.0.1 by the tests: tinyproxy as
// the outbound CONNECT proxy and nginx as a TLS upstream that speaks HTTP/2 by ALPN. Plus a small
// proxy of our own that refuses every tunnel with a fixed status (tinyproxy cannot be told to).
//
// Each object owns its server: the constructor starts it in a temp directory of its own and waits
// until its port accepts; the destructor stops it. Neither program can bind port 0 and report it,
// so the port is one the kernel just handed out for a moment; a start that loses that race is
// retried on another. Constructors throw std::runtime_error when the server cannot be started.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/proxy_process.hpp"
#include "support/test_ca.hpp"

namespace qlr::test {

// tinyproxy, CONNECT allowed to any port, logging every request line.
class Tinyproxy {
 public:
  Tinyproxy();
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;
  // CONNECT requests it has logged so far.
  std::size_t tunnels() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// nginx serving the files of `root()` over TLS (HTTP/2 and HTTP/1.1 by ALPN) with `ca`'s server
// certificate, logging the protocol of every request.
class NginxTlsUpstream {
 public:
  explicit NginxTlsUpstream(const TestCa& ca);
  ~NginxTlsUpstream();
  NginxTlsUpstream(const NginxTlsUpstream&) = delete;
  NginxTlsUpstream& operator=(const NginxTlsUpstream&) = delete;

  // Where the served files go: `root() / "b" / "obj"` is served at "/b/obj".
  std::filesystem::path root() const { return dir_.path() / "html"; }
  // "https://127.0.0.1:{port}{path}"
  std::string url(const std::string& path) const;
  // The access log: one line per request, "{protocol} {status} {range}".
  std::string access_log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A Prometheus server scraping `target_port` on 127.0.0.1 every second, with its HTTP API on a
// port of its own.
class PrometheusServer {
 public:
  explicit PrometheusServer(std::uint16_t target_port);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // "http://127.0.0.1:{port}"
  std::string url() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Answers every request with `status` (and, for 407, a proxy-authenticate challenge), then closes.
class RefusingProxy {
 public:
  explicit RefusingProxy(unsigned status);
  ~RefusingProxy();
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;

  std::string url() const;
  std::size_t connections() const { return connections_.load(); }

 private:
  void serve();

  unsigned status_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

// A port on 127.0.0.1 on which nothing listens (bound once, then released).
std::uint16_t unused_port();

// The process plumbing of the servers above, for helpers that run other programs.

// Starts `argv` as a child process with its standard output and error appended to `output`.
// argv[0] is looked up in PATH, then in /usr/sbin (which a non-root PATH may leave out); a program
// that cannot be run exits 127. Throws std::runtime_error when fork fails.
pid_t spawn_server(const std::vector<std::string>& argv, const std::filesystem::path& output);

// Runs `argv` to its end as spawn_server starts it (its output appended to `output`), killed once
// `limit` has passed. Returns its exit status, or none when it was killed or ended by a signal.
std::optional<int> run_to_end(const std::vector<std::string>& argv,
                              const std::filesystem::path& output, std::chrono::milliseconds limit);

// Stops and reaps a child started by spawn_server: SIGTERM, then SIGKILL when it has not exited
// within 2 s. Does nothing for a pid <= 0.
void stop_server(pid_t pid);

// Starts the server that `launch(port)` starts on a port nothing listens on, until one start takes
// (the server accepts on its port while still running; another port is tried when it exits or
// does not accept within 5 s, up to 10 times). Returns its pid and sets `port`. Throws
// std::runtime_error with the server's `output` when no start took.
pid_t start_on_some_port(const std::function<pid_t(std::uint16_t)>& launch, std::uint16_t& port,
                         const std::filesystem::path& output);

}  // namespace qlr::test

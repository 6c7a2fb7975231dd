/*
 * Runs real servers as child processes on loopback ports, for tests that need a forward proxy, a
 * TLS upstream or a metrics scraper, and one in-process proxy that turns requests away with a
 * fixed status. The child-process classes share one path: the constructor writes a configuration
 * into the object's own directory, start_on_some_port picks a port, launches the program and waits
 * until the port accepts, and the destructor passes the pid to stop_server. The in-process proxy
 * instead has a thread of its own, which the destructor wakes through a pipe and joins.
 */
#include "support/outside_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/wait.hpp"

namespace qlr::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Binds a TCP socket to loopback and reports in `bound` the port it got, which differs from `port`
// when that is 0: the kernel then picks a free one. The socket is not listening yet, and the
// caller owns the descriptor.
int bound_socket(std::uint16_t port, std::uint16_t& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound = ntohs(addr.sin_port);
  return fd;
}

// A completed connect shows that something listens on the port, even before that server calls
// accept. The probe closes without sending a byte, so the server sees an empty connection.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Replaces whatever the file held, so a launch repeated on another port leaves only the new
// configuration.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Counts occurrences, which equals the number of lines only while the needle appears at most once
// in each. The search resumes one character after a match, so overlapping matches count: "aa" in
// "aaa" gives 2.
std::size_t count_lines_with(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

// Nothing reserves the port once its socket is closed, so another process may take it before a
// server binds it. That is why start_on_some_port tries again with a fresh one.
std::uint16_t unused_port() {
  std::uint16_t port = 0;
  ::close(bound_socket(0, port));
  return port;
}

// Returns as soon as the fork succeeds, so a program that cannot be executed shows only later, as
// exit status 127. Output is appended, so successive runs given the same file keep the earlier
// messages. The caller has to reap the child.
pid_t spawn_server(const std::vector<std::string>& argv, const fs::path& output) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::execvp(args[0], args.data());
    // Servers live in /usr/sbin, which a non-root PATH may leave out.
    const std::string sbin = "/usr/sbin/" + argv[0];
    ::execv(sbin.c_str(), args.data());
    ::_exit(127);
  }
  return pid;
}

// Empty when the program overran `limit` or was ended by a signal; otherwise its exit status,
// including 127 when it could not be executed.
std::optional<int> run_to_end(const std::vector<std::string>& argv, const fs::path& output,
                              std::chrono::milliseconds limit) {
  const pid_t pid = spawn_server(argv, output);
  int status = 0;
  // WNOHANG keeps each check from blocking, so the limit can take effect. The check that returns
  // the pid also reaps the child and fills `status`.
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

void stop_server(pid_t pid) {
  // kill() gives pids of 0 and below a wider meaning (-1 addresses every process we may signal),
  // so a pid still at -1 must not reach it.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 200 checks 10 ms apart give the server about 2 s to end after SIGTERM before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// `launch` must return the pid of a process that stays in the foreground, since its exit counts as
// a failed attempt. On success `port` holds the port in use.
pid_t start_on_some_port(const std::function<pid_t(std::uint16_t)>& launch, std::uint16_t& port,
                         const fs::path& output) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    port = unused_port();
    const pid_t pid = launch(port);
    // 500 checks 10 ms apart allow each attempt about 5 s.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) break;  // lost the port, or failed outright
      if (accepts(port)) return pid;
      std::this_thread::sleep_for(10ms);
    }
    stop_server(pid);
  }
  throw std::runtime_error("server did not start; its output:\n" + read_file(output));
}

// ---- tinyproxy ----

Tinyproxy::Tinyproxy() {
  const fs::path conf = dir_.path() / "tinyproxy.conf";
  const fs::path output = dir_.path() / "output.log";
  pid_ = start_on_some_port(
      [&](std::uint16_t port) {
        // No ConnectPort line: CONNECT is allowed to every port (the upstreams listen on random
        // ones). Timeout bounds an idle tunnel.
        write_text(conf, "Port " + std::to_string(port) +
                             "\nListen 127.0.0.1\nBind 127.0.0.1\nTimeout 60\nMaxClients 200\n"
                             "Allow 127.0.0.1\nLogLevel Connect\nLogFile \"" +
                             (dir_.path() / "tinyproxy.log").string() + "\"\n");
        // -d keeps tinyproxy in the foreground, so the pid returned is the server's own.
        return spawn_server({"tinyproxy", "-d", "-c", conf.string()}, output);
      },
      port_, output);
}

Tinyproxy::~Tinyproxy() {
  stop_server(pid_);
}

std::string Tinyproxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Counts the CONNECT requests logged so far, not the tunnels open now: closing one does not lower
// the number.
std::size_t Tinyproxy::tunnels() const {
  std::error_code ec;
  const fs::path log = dir_.path() / "tinyproxy.log";
  if (!fs::exists(log, ec)) return 0;
  return count_lines_with(read_file(log), ": CONNECT ");
}

// ---- nginx ----

NginxTlsUpstream::NginxTlsUpstream(const TestCa& ca) {
  const fs::path d = dir_.path();
  fs::create_directories(root());
  fs::create_directories(d / "tmp");
  write_text(d / "cert.pem", ca.leaf_cert_pem());
  write_text(d / "key.pem", ca.leaf_key_pem());
  const fs::path output = d / "output.log";
  pid_ = start_on_some_port(
      [&](std::uint16_t port) {
        const std::string p = d.string();
        // Without daemon and master process, the spawned pid is the process that serves, so
        // stop_server's signal reaches it. The temporary paths keep nginx out of system
        // directories. A ranged request over HTTP/2 is logged like "HTTP/2.0 206 bytes=0-99", with
        // "-" for an absent Range header.
        write_text(d / "nginx.conf",
                   "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + p +
                       "/nginx.pid;\nerror_log " + p +
                       "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
                       "  log_format proto '$server_protocol $status $http_range';\n"
                       "  access_log " +
                       p +
                       "/access.log proto;\n"
                       "  client_body_temp_path " +
                       p + "/tmp;\n  proxy_temp_path " + p + "/tmp;\n  fastcgi_temp_path " + p +
                       "/tmp;\n  uwsgi_temp_path " + p + "/tmp;\n  scgi_temp_path " + p +
                       "/tmp;\n"
                       "  default_type application/octet-stream;\n"
                       "  server {\n    listen 127.0.0.1:" +
                       std::to_string(port) + " ssl http2;\n    ssl_certificate " + p +
                       "/cert.pem;\n"
                       "    ssl_certificate_key " +
                       p + "/key.pem;\n    root " + p +
                       "/html;\n"
                       "  }\n}\n");
        return spawn_server({"nginx", "-p", p, "-c", p + "/nginx.conf"}, output);
      },
      port_, output);
}

NginxTlsUpstream::~NginxTlsUpstream() {
  stop_server(pid_);
}

std::string NginxTlsUpstream::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// nginx logs a request when it finishes with it, so the line may appear slightly after the client
// has its reply.
std::string NginxTlsUpstream::access_log() const {
  std::error_code ec;
  const fs::path log = dir_.path() / "access.log";
  return fs::exists(log, ec) ? read_file(log) : "";
}

// ---- Prometheus ----

PrometheusServer::PrometheusServer(std::uint16_t target_port) {
  const fs::path d = dir_.path();
  // Prometheus rejects a scrape timeout longer than the interval, so both are 1 s. The constructor
  // waits for Prometheus to accept connections, not for a first scrape of the target.
  write_text(d / "prometheus.yml",
             "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
             "  - job_name: relay\n    static_configs:\n      - targets: ['127.0.0.1:" +
                 std::to_string(target_port) + "']\n");
  const fs::path output = d / "output.log";
  pid_ = start_on_some_port(
      [&](std::uint16_t port) {
        return spawn_server({"prometheus", "--config.file=" + (d / "prometheus.yml").string(),
                             "--storage.tsdb.path=" + (d / "data").string(),
                             "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                            output);
      },
      port_, output);
}

PrometheusServer::~PrometheusServer() {
  stop_server(pid_);
}

std::string PrometheusServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// ---- the refusing proxy ----

RefusingProxy::RefusingProxy(unsigned status) : status_(status) {
  listen_fd_ = bound_socket(0, port_);
  if (::listen(listen_fd_, 16) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("listen failed");
  }
  // Started last, because serve() uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

RefusingProxy::~RefusingProxy() {
  (void)::write(stop_pipe_[1], "x", 1);
  // The descriptors are closed only after the join, since the thread may still be polling them.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string RefusingProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Handles one connection at a time, so a silent client delays both the next client and the stop.
void RefusingProxy::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so connections still queued at the stop go unanswered.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before anything is read, so a client that sends nothing counts too.
    connections_.fetch_add(1);
    // Read the request head (up to its blank line, or what arrives within a second).
    std::string head;
    char buf[4096];
    // The size is checked before each read, so the head can reach at most 65535 + 4096 bytes.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd in{fd, POLLIN, 0};
      // The second applies to each wait for more bytes; on a timeout the answer is sent anyway.
      if (::poll(&in, 1, 1000) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Refused\r\n";
    // HTTP requires a 407 to carry a challenge; another status, such as 403, goes out without one.
    if (status_ == 407) answer += "Proxy-Authenticate: Basic realm=\"outbound\"\r\n";
    answer += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

}  // namespace qlr::test

#include "support/hung_mount.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/outside_servers.hpp"
#include "support/wait.hpp"

namespace qlr::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Where sshd expects its privilege-separation directory; it refuses to start without one.
constexpr const char* kPrivsepDir = "/run/sshd";

// The first executable named `name` in PATH, /usr/sbin or /sbin; empty when there is none.
std::string find_program(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// The first of `paths` that is executable; empty when none is.
std::string first_executable(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// `path` as /proc/self/mountinfo spells it: space, tab, newline and backslash as octal escapes.
std::string mountinfo_spelling(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      static const char kOctal[] = "01234567";
      const auto u = static_cast<unsigned char>(c);
      out += '\\';
      out += kOctal[(u >> 6) & 7];
      out += kOctal[(u >> 3) & 7];
      out += kOctal[u & 7];
    } else {
      out += c;
    }
  }
  return out;
}

// Whether something is mounted at `mount_point` (read from the mount table, without touching the
// mount itself).
bool is_mount_point(const fs::path& mount_point) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string wanted = mountinfo_spelling(mount_point.string());
  for (std::string line; std::getline(in, line);) {
    // Fields: id, parent id, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == wanted) return true;
  }
  return false;
}

// The command name of process `pid`; empty when there is no such process.
std::string command_of(pid_t pid) {
  std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Whether process `pid` has ended: gone, or a zombie that its parent has not reaped yet.
bool has_ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) S ...": the state follows the last ')'.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

}  // namespace

std::unique_ptr<HungMount> HungMount::create(std::string& why) {
  if (::geteuid() != 0) {
    why = "making a FUSE mount needs root";
    return nullptr;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why = std::string("/dev/fuse is not usable: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<HungMount> m(new HungMount);
  for (auto step : {&HungMount::find_programs, &HungMount::write_keys, &HungMount::start_sshd,
                    &HungMount::mount}) {
    why = ((*m).*step)();
    if (!why.empty()) return nullptr;  // the destructor undoes the steps taken
  }
  return m;
}

std::string HungMount::find_programs() {
  sshd_program_ = find_program("sshd");
  sftp_server_program_ =
      first_executable({"/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server",
                        "/usr/libexec/sftp-server"});
  for (const auto& [path, name] :
       {std::pair{sshd_program_, "sshd"}, std::pair{sftp_server_program_, "sftp-server"},
        std::pair{find_program("ssh-keygen"), "ssh-keygen"},
        std::pair{find_program("sshfs"), "sshfs"}}) {
    if (path.empty()) return std::string(name) + " is not installed";
  }
  return "";
}

std::string HungMount::write_keys() {
  const fs::path log = dir_.path() / "ssh-keygen.log";
  for (const char* key : {"host_key", "client_key"}) {
    const std::optional<int> status =
        run_to_end({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "qlr-test", "-f",
                    (dir_.path() / key).string()},
                   log, 10s);
    if (status != 0) return "ssh-keygen failed:\n" + read_file(log);
  }
  return "";
}

std::string HungMount::start_sshd() {
  if (::mkdir(kPrivsepDir, 0755) != 0 && errno != EEXIST) {
    return std::string("cannot create ") + kPrivsepDir + ": " + std::strerror(errno);
  }
  const fs::path d = dir_.path();
  // The export's sftp-server runs under a shell that first leaves its pid where hang() finds it.
  if (!write_text(d / "sftp-server.sh", "echo $$ > '" + (d / "sftp-server.pid").string() +
                                            "'\nexec '" + sftp_server_program_ + "'\n")) {
    return "cannot write the sftp-server wrapper";
  }
  const fs::path config = d / "sshd_config";
  const fs::path output = d / "sshd.log";
  try {
    sshd_ = start_on_some_port(
        [&](std::uint16_t port) {
          write_text(config, "ListenAddress 127.0.0.1\nPort " + std::to_string(port) +
                                 "\nHostKey " + (d / "host_key").string() +
                                 "\nAuthorizedKeysFile " + (d / "client_key.pub").string() +
                                 "\nPidFile none\nPermitRootLogin prohibit-password\n"
                                 "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                 "UsePAM no\nStrictModes no\nSubsystem sftp /bin/sh " +
                                 (d / "sftp-server.sh").string() + "\n");
          // In the foreground (-D), logging to standard error (-e); sshd wants an absolute path.
          return spawn_server({sshd_program_, "-D", "-e", "-f", config.string()}, output);
        },
        port_, output);
  } catch (const std::runtime_error& e) {
    return std::string("sshd did not start: ") + e.what();
  }
  return "";
}

std::string HungMount::mount() {
  const fs::path d = dir_.path();
  fs::create_directories(d / "export");
  fs::create_directories(d / "mnt");
  mount_point_ = d / "mnt";
  const fs::path output = d / "sshfs.log";
  // In the foreground (-f), so that the process is ours to stop; no ssh configuration but ours;
  // no directory cache, so that every lookup goes to the server.
  sshfs_ =
      spawn_server({"sshfs", "-f", "-F", "/dev/null", "-o",
                    "IdentityFile=" + (d / "client_key").string() +
                        ",IdentitiesOnly=yes,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,"
                        "BatchMode=yes,LogLevel=ERROR,ConnectTimeout=5,dir_cache=no,port=" +
                        std::to_string(port_),
                    "127.0.0.1:" + (d / "export").string(), mount_point_.string()},
                   output);
  bool exited = false;
  eventually(
      [&] {
        exited = ::waitpid(sshfs_, nullptr, WNOHANG) == sshfs_;
        return exited || is_mount_point(mount_point_);
      },
      10s);
  if (exited) sshfs_ = -1;  // reaped
  if (!is_mount_point(mount_point_)) {
    return "sshfs did not mount; its output:\n" + read_file(output) + "sshd's output:\n" +
           read_file(d / "sshd.log");
  }
  mounted_ = true;
  const fs::path pid_file = d / "sftp-server.pid";
  const bool found = eventually(
      [&] {
        const std::string text = read_file(pid_file);
        if (text.empty() || text.back() != '\n') return false;
        const auto pid = static_cast<pid_t>(std::atoi(text.c_str()));
        if (pid <= 0 || command_of(pid) != "sftp-server") return false;
        sftp_server_ = pid;
        return true;
      },
      5s);
  if (!found) return "the export's sftp-server did not show up";
  return "";
}

HungMount::~HungMount() {
  resume();
  if (mounted_ && ::umount2(mount_point_.c_str(), 0) != 0) {
    // Still busy (a process keeps a file open there): detach it now, it goes when released.
    ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  stop_server(sshfs_);
  stop_server(sshd_);
  // The sftp-server belongs to sshd's session for the connection and ends with it; one that
  // outlives its connection is stopped here.
  if (sftp_server_ > 0 && !eventually([&] { return has_ended(sftp_server_); }, 2s) &&
      command_of(sftp_server_) == "sftp-server") {
    ::kill(sftp_server_, SIGKILL);
  }
}

void HungMount::hang() {
  if (sftp_server_ > 0) ::kill(sftp_server_, SIGSTOP);
}

void HungMount::resume() {
  if (sftp_server_ > 0) ::kill(sftp_server_, SIGCONT);
}

}  // namespace qlr::test

// A directory on a real FUSE mount that the tests can make hang and answer again: sshfs of a
// directory exported by an sshd of our own on 127.0.0.1, with a throw-away host key and a
// throw-away client key. Stopping the export's sftp-server (SIGSTOP) makes every file operation
// that reaches the mount wait for it; a thread whose request the FUSE server has already taken
// waits in the kernel, beyond the reach of any signal, SIGKILL included, until the server answers:
// the way a network mount behaves when its server goes silent. Resuming the sftp-server (SIGCONT)
// answers them all.
//
// The object owns the sshd, the sshfs process and the mount. Its destructor resumes the server
// first, so nothing stays stuck, then unmounts (lazily when the mount is still busy) and stops the
// processes: a test that fails halfway leaves no mount and no process behind. Used from the test's
// thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/proxy_process.hpp"

namespace qlr::test {

class HungMount {
 public:
  // Exports a fresh empty directory and mounts it. Returns null and sets `why` when no FUSE mount
  // can be made here (not root, no /dev/fuse, sshfs, sshd or sftp-server missing, or the mount
  // failing, with the programs' output), so that the caller can skip.
  static std::unique_ptr<HungMount> create(std::string& why);

  ~HungMount();
  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;

  // The mounted directory; empty and writable at the start.
  const std::filesystem::path& root() const { return mount_point_; }

  // Stops the sftp-server: from now on file operations under root() that need the server hang.
  void hang();
  // Lets it go on: the operations waiting for it get their answers. Harmless when not hung.
  void resume();

 private:
  HungMount() = default;

  // The steps of create(); each returns an empty string on success, else what went wrong.
  std::string find_programs();
  std::string write_keys();
  std::string start_sshd();
  std::string mount();

  TempDir dir_;
  std::string sshd_program_;
  std::string sftp_server_program_;
  std::filesystem::path mount_point_;
  std::uint16_t port_ = 0;
  pid_t sshd_ = -1;
  pid_t sshfs_ = -1;
  pid_t sftp_server_ = -1;
  bool mounted_ = false;
};

}  // namespace qlr::test

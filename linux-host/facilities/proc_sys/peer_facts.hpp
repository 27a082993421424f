// Facts about the process at the other end of a local socket, and about any
// process by its ID, read from the kernel: the socket's peer credentials
// (SO_PEERCRED), the argument vector (/proc/PID/cmdline), the executable
// (/proc/PID/exe, resolved) and the effective user (/proc/PID/status).
//
// A process ID alone can be reused once the process has gone. A Pidfd names
// one process for good: facts read while its Pidfd says the process is
// still alive are that process's facts, and a signal sent through it can
// never reach a newer process that got the same ID.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"

namespace linux_host::peer {

using pelm_base::error::OsError;

struct Credentials {
  pid_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The credentials the peer of a connected Unix-domain socket had when it
// connected.
std::expected<Credentials, OsError> socket_peer_credentials(int socket_fd);

// The raw argument vector (argv[0] first), each argument's bytes as they
// are (not checked for UTF-8). A process whose memory is gone (a zombie)
// has none: an empty list.
std::expected<std::vector<std::string>, OsError> process_arguments(pid_t pid);

// The canonical absolute path of the process's executable (symbolic links,
// "." and ".." resolved). Fails when the executable was deleted or replaced
// since the process started.
std::expected<std::string, OsError> process_executable(pid_t pid);

// The process's effective user ID.
std::expected<std::uint32_t, OsError> process_effective_uid(pid_t pid);

// A file as the kernel knows it: its device and inode. Two paths, or a path
// and a process's executable, name the same file exactly when these agree,
// whatever became of the names since.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` (links followed).
std::expected<FileIdentity, OsError> file_identity(const std::string& path);

// The identity of the file the process runs (through /proc/PID/exe, which
// needs no name of the file: it holds when the file's directory was
// replaced, or its path is too long to resolve).
std::expected<FileIdentity, OsError> process_executable_identity(pid_t pid);

// When the process started, in clock ticks since boot (field 22 of
// /proc/PID/stat). A PID names the same process as long as this agrees: a
// process that later gets a reused PID started later.
std::expected<std::uint64_t, OsError> process_start_time(pid_t pid);

class Pidfd {
 public:
  // A Pidfd for the process that is the peer of a connected Unix-domain
  // socket (taken from the socket itself where the kernel can, so it is the
  // very process that connected); else for `fallback_pid`.
  static std::expected<Pidfd, OsError> for_socket_peer(int socket_fd, pid_t fallback_pid);
  static std::expected<Pidfd, OsError> open(pid_t pid);

  Pidfd(Pidfd&& other) noexcept;
  Pidfd& operator=(Pidfd&& other) noexcept;
  Pidfd(const Pidfd&) = delete;
  Pidfd& operator=(const Pidfd&) = delete;
  ~Pidfd();

  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }
  // False once the process has exited (a zombie counts as exited).
  bool is_alive() const;
  // Sends `signo`; a process that has gone counts as signalled.
  std::expected<void, OsError> send_signal(int signo) const;

 private:
  Pidfd(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  int fd_ = -1;
  pid_t pid_ = 0;
};

}  // namespace linux_host::peer

#include "linux-host/facilities/proc_sys/peer_facts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "linux-host/facilities/proc_sys/proc_fields.hpp"
#include "pelm-base/src/fs/fs.hpp"

// Newer kernels hand out a pidfd for a socket's peer; older headers lack
// the option's number.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace linux_host::peer {

namespace {

std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// A whole /proc file of one process; its command line, the longest, stays
// within the argument limit, well below the 4 MiB refused here.
std::expected<std::string, OsError> read_all(const std::string& path) {
  return pelm_base::fs::read_file(path, 4 << 20);
}

}  // namespace

std::expected<Credentials, OsError> socket_peer_credentials(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(OsError::last());
  }
  return Credentials{cred.pid, cred.uid, cred.gid};
}

std::expected<std::vector<std::string>, OsError> process_arguments(pid_t pid) {
  if (pid <= 0) return std::unexpected(OsError::from_errno(ESRCH));
  auto raw = read_all(proc_path(pid, "cmdline"));
  if (!raw) return std::unexpected(raw.error());
  return proc_fields::arguments_of(*raw);
}

std::expected<std::string, OsError> process_executable(pid_t pid) {
  if (pid <= 0) return std::unexpected(OsError::from_errno(ESRCH));
  const std::string link = proc_path(pid, "exe");
  char resolved[PATH_MAX];
  if (::realpath(link.c_str(), resolved) == nullptr) return std::unexpected(OsError::last());
  return std::string(resolved);
}

std::expected<std::uint32_t, OsError> process_effective_uid(pid_t pid) {
  if (pid <= 0) return std::unexpected(OsError::from_errno(ESRCH));
  auto status = read_all(proc_path(pid, "status"));
  if (!status) return std::unexpected(status.error());
  const auto euid = proc_fields::effective_uid_of(*status);
  if (!euid) return std::unexpected(OsError::custom(EIO, "no Uid line"));
  return *euid;
}

std::expected<FileIdentity, OsError> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(OsError::last());
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<FileIdentity, OsError> process_executable_identity(pid_t pid) {
  return file_identity(proc_path(pid, "exe"));
}

std::expected<std::uint64_t, OsError> process_start_time(pid_t pid) {
  auto text = read_all(proc_path(pid, "stat"));
  if (!text) return std::unexpected(text.error());
  const auto started = proc_fields::start_time_of(*text);
  if (!started) return std::unexpected(OsError::from_errno(EINVAL));
  return *started;
}

std::expected<Pidfd, OsError> Pidfd::for_socket_peer(int socket_fd, pid_t fallback_pid) {
  int fd = -1;
  socklen_t len = sizeof(fd);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &fd, &len) == 0 && fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return Pidfd(fd, fallback_pid);
  }
  return open(fallback_pid);
}

std::expected<Pidfd, OsError> Pidfd::open(pid_t pid) {
  if (pid <= 0) return std::unexpected(OsError::from_errno(ESRCH));
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::unexpected(OsError::last());
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return Pidfd(static_cast<int>(fd), pid);
}

Pidfd::Pidfd(Pidfd&& other) noexcept : fd_(other.fd_), pid_(other.pid_) { other.fd_ = -1; }

Pidfd& Pidfd::operator=(Pidfd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    pid_ = other.pid_;
    other.fd_ = -1;
  }
  return *this;
}

Pidfd::~Pidfd() {
  if (fd_ >= 0) ::close(fd_);
}

bool Pidfd::is_alive() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  // A pidfd becomes readable when its process exits.
  return r == 0;
}

std::expected<void, OsError> Pidfd::send_signal(int signo) const {
  if (fd_ < 0) return std::unexpected(OsError::from_errno(EBADF));
  if (::syscall(SYS_pidfd_send_signal, fd_, signo, nullptr, 0) != 0) {
    if (errno == ESRCH) return {};
    return std::unexpected(OsError::last());
  }
  return {};
}

}  // namespace linux_host::peer

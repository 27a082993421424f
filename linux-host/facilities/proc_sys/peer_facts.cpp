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
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw->size()) {
    std::size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.emplace_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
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
  // "Uid:\t<real>\t<effective>\t<saved>\t<fs>"
  const std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::unexpected(OsError::custom(EIO, "no Uid line"));
  const char* p = status->c_str() + at + 5;
  char* end = nullptr;
  std::strtoul(p, &end, 10);
  const unsigned long euid = std::strtoul(end, &end, 10);
  return static_cast<std::uint32_t>(euid);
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
  // The command name (field 2) is in parentheses and may hold anything, ')'
  // included: the fields after it start after the last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::unexpected(OsError::from_errno(EINVAL));
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Field 3 (the state) is the first after it; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    const auto at = rest.find_first_not_of(' ');
    if (at == std::string_view::npos) return std::unexpected(OsError::from_errno(EINVAL));
    const auto end = rest.find(' ', at);
    if (end == std::string_view::npos) return std::unexpected(OsError::from_errno(EINVAL));
    rest.remove_prefix(end);
  }
  const auto at = rest.find_first_not_of(' ');
  if (at == std::string_view::npos) return std::unexpected(OsError::from_errno(EINVAL));
  rest.remove_prefix(at);
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    ++digits;
  }
  if (digits == 0) return std::unexpected(OsError::from_errno(EINVAL));
  return value;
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

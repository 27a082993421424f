#include "pelm-service/src/runtime/endpoint.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/ipc/macos/peer.hpp"

namespace pelm_service::runtime {

namespace {

using pelm_base::error::OsError;
using pelm_rmm_proto::framing::LocalListener;
using namespace std::chrono_literals;

ServiceError os_failure(int errnum) {
  return service_error(OsError::from_errno(errnum).to_string());
}

std::expected<struct stat, int> lstat_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

// The parent of the endpoint path, or none when it has no such component.
std::optional<std::string> endpoint_directory(const std::string& endpoint) {
  const std::filesystem::path p(endpoint);
  if (!p.has_parent_path()) return std::nullopt;
  const std::filesystem::path parent = p.parent_path();
  if (parent.empty() || parent == p) return std::nullopt;
  return parent.string();
}

// One connection attempt to a Unix-domain stream socket, without waiting:
// 0 when connected, else the errno.
int try_connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

enum class Probe { answered, refused };

// Connects to the socket at `path` for at most 250 ms. A connection that
// succeeds, and one still pending at the deadline, both mean that someone
// serves the socket. A full backlog makes Linux refuse a non-blocking connect
// with EAGAIN at once rather than leave it pending, so that counts as
// pending: the probe tries again until the deadline.
Task<Result<Probe>> probe_socket(std::string path) {
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    co_return std::unexpected(os_failure(ENAMETOOLONG));
  const auto deadline = Clock::now() + kEndpointProbeLimit;
  for (;;) {
    const int err = try_connect(path);
    if (err == 0) co_return Probe::answered;
    if (err == ECONNREFUSED) co_return Probe::refused;
    if (err != EAGAIN && err != EINPROGRESS && err != EALREADY && err != EINTR) {
      co_return std::unexpected(os_failure(err));
    }
    if (Clock::now() >= deadline) co_return Probe::answered;
    const auto left = deadline - Clock::now();
    co_await pelm_base::async::sleep(left < 10ms ? Clock::duration(left) : Clock::duration(10ms));
  }
}

// An error of the endpoint set-up: why, as the run's error; the step and the
// path it acted on go to the log line beside it.
ServiceError step_failure(std::string_view step, const std::string& path, std::string_view why) {
  PELM_WARN("pelm_service::runtime", "IPC endpoint set-up failed", {"step", step},
            {"path", pelm_base::log::display(path)}, {"error", pelm_base::log::display(why)});
  return service_error(std::string(why));
}

ServiceError step_failure(std::string_view step, const std::string& path, int errnum) {
  return step_failure(step, path, OsError::from_errno(errnum).to_string());
}

}  // namespace

Task<Result<void>> prepare_ipc_directory(const std::string& endpoint) {
  const auto dir = endpoint_directory(endpoint);
  if (!dir) co_return Result<void>{};
  constexpr std::string_view kCheck = "checking the IPC directory";
  constexpr std::string_view kCreate = "creating the IPC directory";
  auto st = lstat_path(*dir);
  if (!st) {
    if (st.error() != ENOENT) co_return std::unexpected(step_failure(kCheck, *dir, st.error()));
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) {
      co_return std::unexpected(
          step_failure(kCreate, *dir, OsError::from_error_code(ec).to_string()));
    }
    st = lstat_path(*dir);
    if (!st) co_return std::unexpected(step_failure(kCheck, *dir, st.error()));
    if (!S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) {
      co_return std::unexpected(step_failure(kCheck, *dir, kUnsafeIpcDirectory));
    }
    // Made for the socket: open to every account's traversal, whatever the
    // umask, so that the socket's own mode decides who reaches it.
    if (::chmod(dir->c_str(), 0755) != 0)
      co_return std::unexpected(step_failure(kCreate, *dir, errno));
    co_return Result<void>{};
  }
  // A directory that was there before (possibly the device folder, 0700) is
  // never widened: its owner chose who may traverse it.
  if (!S_ISDIR(st->st_mode) || st->st_uid != ::geteuid() || (st->st_mode & 0022) != 0) {
    co_return std::unexpected(step_failure(kCheck, *dir, kUnsafeIpcDirectory));
  }
  co_return Result<void>{};
}

Task<Result<void>> clear_stale_endpoint(const std::string& endpoint) {
  constexpr std::string_view kCheck = "checking the IPC socket";
  auto st = lstat_path(endpoint);
  if (!st) {
    if (st.error() == ENOENT) co_return Result<void>{};
    co_return std::unexpected(step_failure(kCheck, endpoint, st.error()));
  }
  if (!S_ISSOCK(st->st_mode))
    co_return std::unexpected(step_failure(kCheck, endpoint, kEndpointNotSocket));
  if (st->st_uid != ::geteuid()) {
    co_return std::unexpected(step_failure(kCheck, endpoint, kEndpointForeignSocket));
  }
  auto probe = co_await probe_socket(endpoint);
  if (!probe) {
    co_return std::unexpected(
        step_failure("probing the IPC socket", endpoint, probe.error().to_string()));
  }
  if (*probe == Probe::answered)
    co_return std::unexpected(step_failure("probing the IPC socket", endpoint, kEndpointOwned));
  if (::unlink(endpoint.c_str()) != 0 && errno != ENOENT)
    co_return std::unexpected(step_failure("removing the stale IPC socket", endpoint, errno));
  co_return Result<void>{};
}

Task<Result<LocalListener>> prepare_ipc_endpoint(const std::string& endpoint,
                                                 ipc::macos::EndpointReach reach) {
  auto dir = co_await prepare_ipc_directory(endpoint);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto stale = co_await clear_stale_endpoint(endpoint);
  if (!stale) co_return std::unexpected(std::move(stale.error()));

  const auto ex = co_await async::current_executor;
  auto listener = LocalListener::bind(ex, endpoint);
  if (!listener) {
    co_return std::unexpected(
        step_failure("binding the IPC socket", endpoint, listener.error().to_string()));
  }

  auto secure = [endpoint, reach] { return ipc::macos::set_endpoint_access(endpoint, reach); };
  auto secured = co_await async::run_blocking(secure);
  std::optional<ServiceError> failure;
  if (!secured) {
    failure = step_failure("securing the IPC socket", endpoint, secured.error().to_string());
  } else if (!*secured) {
    failure = step_failure(std::string(secured->error().step) + " of the IPC socket", endpoint,
                           secured->error().error.to_string());
  }
  if (failure) {
    // The socket was bound by this start: a failed start leaves nothing behind.
    listener->close();
    ::unlink(endpoint.c_str());
    co_return std::unexpected(std::move(*failure));
  }
  co_return std::move(*listener);
}

}  // namespace pelm_service::runtime

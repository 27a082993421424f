#include "pelm-service/src/ipc/macos/peer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "linux-host/facilities/proc_sys/peer_facts.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_service::ipc::macos {

namespace host = linux_host::peer;

namespace {

IpcError conversion_error() {
  return IpcError(IpcError::Kind::invalid_input, "out of range integral type conversion attempted");
}

std::expected<void, IpcError> check_utf8(std::string_view arg) {
  const std::size_t valid = pelm_base::text::valid_utf8_prefix(arg);
  if (valid == arg.size()) return {};
  return std::unexpected(IpcError(IpcError::Kind::invalid_data,
                                  "invalid utf-8 sequence from index " + std::to_string(valid)));
}

}  // namespace

std::expected<std::pair<std::uint32_t, std::uint32_t>, IpcError> peer_credentials(
    const pelm_rmm_proto::framing::LocalStream& stream) {
  auto c = host::socket_peer_credentials(stream.native_handle());
  if (!c) return std::unexpected(IpcError::from_os(c.error()));
  return std::pair<std::uint32_t, std::uint32_t>(c->uid, c->gid);
}

std::expected<std::int32_t, IpcError> peer_pid(const pelm_rmm_proto::framing::LocalStream& stream) {
  auto c = host::socket_peer_credentials(stream.native_handle());
  if (!c) return std::unexpected(IpcError::from_os(c.error()));
  if (c->pid <= 0) return std::unexpected(IpcError::from_os(pelm_base::error::OsError::last()));
  return static_cast<std::int32_t>(c->pid);
}

std::expected<std::vector<std::string>, IpcError> process_arguments(std::int32_t pid) {
  if (pid < 0) return std::unexpected(conversion_error());
  auto args = host::process_arguments(pid);
  if (!args) return std::unexpected(IpcError::from_os(args.error()));
  for (const auto& a : *args) {
    if (auto ok = check_utf8(a); !ok) return std::unexpected(ok.error());
  }
  return std::move(*args);
}

std::expected<std::string, IpcError> process_image(std::int32_t pid) {
  auto exe = host::process_executable(pid);
  if (!exe) return std::unexpected(IpcError::from_os(exe.error()));
  if (exe->find('\0') != std::string::npos) {
    return std::unexpected(
        IpcError(IpcError::Kind::invalid_input, "file name contained an unexpected NUL byte"));
  }
  return std::move(*exe);
}

std::expected<std::vector<std::string>, IpcError> parse_procargs2(
    std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n <= 3) {
    return std::unexpected(
        IpcError(IpcError::Kind::invalid_data, "KERN_PROCARGS2 response is truncated"));
  }
  std::int32_t argc = 0;
  std::memcpy(&argc, bytes.data(), sizeof(argc));
  if (argc < 0) return std::unexpected(conversion_error());
  std::size_t pos = 4;
  while (pos < n && bytes[pos] != 0) ++pos;
  if (pos >= n) {
    return std::unexpected(
        IpcError(IpcError::Kind::invalid_data, "KERN_PROCARGS2 has no executable terminator"));
  }
  while (pos < n && bytes[pos] == 0) ++pos;
  std::vector<std::string> args;
  for (std::int32_t i = 0; i < argc; ++i) {
    std::size_t end = pos;
    while (end < n && bytes[end] != 0) ++end;
    if (end >= n) {
      return std::unexpected(
          IpcError(IpcError::Kind::invalid_data, "KERN_PROCARGS2 argument is truncated"));
    }
    std::string arg(reinterpret_cast<const char*>(bytes.data()) + pos, end - pos);
    if (auto ok = check_utf8(arg); !ok) return std::unexpected(ok.error());
    args.push_back(std::move(arg));
    pos = end + 1;
  }
  return args;
}

std::expected<PeerIdentity, IpcError> peer_identity_for_reservation(
    std::int32_t pid, std::uint32_t uid, std::string executable,
    const state::AgentReservation& reservation, std::optional<std::uint64_t> start_time) {
  if (!reservation.launched_pid || *reservation.launched_pid != pid) {
    return std::unexpected(identity_error("Unix peer PID is not the launched pending agent"));
  }
  if (!state::same_launched_process(reservation.launched_start_time, start_time)) {
    return std::unexpected(
        identity_error("Unix peer is not the launched pending agent (its PID was reused)"));
  }
  if (!reservation.target_uid) {
    return std::unexpected(identity_error("Unix peer reservation has no expected uid"));
  }
  if (*reservation.target_uid != uid) {
    return std::unexpected(identity_error("Unix peer uid does not match the Agent role"));
  }
  return PeerIdentity{std::move(executable), reservation.target_os_session, uid, pid, start_time};
}

unsigned endpoint_mode(EndpointReach reach) {
  return reach == EndpointReach::every_account ? 0666u : 0600u;
}

std::expected<void, EndpointAccessError> set_endpoint_access(std::string_view path,
                                                             EndpointReach reach) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(EndpointAccessError{
        "setting the owner",
        IpcError(IpcError::Kind::invalid_input, "file name contained an unexpected NUL byte")});
  }
  const std::string p(path);
  if (::chown(p.c_str(), ::geteuid(), ::getegid()) != 0) {
    return std::unexpected(EndpointAccessError{
        "setting the owner", IpcError::from_os(pelm_base::error::OsError::last())});
  }
  if (::chmod(p.c_str(), static_cast<mode_t>(endpoint_mode(reach))) != 0) {
    return std::unexpected(EndpointAccessError{
        "setting the mode", IpcError::from_os(pelm_base::error::OsError::last())});
  }
  return {};
}

}  // namespace pelm_service::ipc::macos

#include "pelm-service/src/ipc/identity.hpp"

namespace pelm_service::ipc {

namespace {

// The components of a path that count, and whether it is absolute.
std::pair<bool, std::vector<std::string_view>> components(std::string_view p) {
  const bool absolute = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    const std::string_view part = p.substr(start, i - start);
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return {absolute, out};
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::expected<void, IpcError> validate_os_peer(const PeerIdentity& peer,
                                               const state::AgentReservation& reservation) {
  if (reservation.launched_pid && *reservation.launched_pid != peer.pid) {
    return std::unexpected(identity_error("peer PID does not match launched agent"));
  }
  if (reservation.launched_pid &&
      !state::same_launched_process(reservation.launched_start_time, peer.start_time)) {
    return std::unexpected(
        identity_error("peer process is not the launched agent (its PID was reused)"));
  }
  if (reservation.target_os_session && peer.os_session != reservation.target_os_session) {
    return std::unexpected(identity_error("peer OS session does not match target"));
  }
  if (reservation.target_uid && peer.uid != reservation.target_uid) {
    return std::unexpected(identity_error("peer uid does not match target user"));
  }
  if (!peer.executable) return std::unexpected(identity_error("cannot determine peer executable"));
  if (!same_path(*peer.executable, reservation.expected_executable)) {
    return std::unexpected(identity_error("peer executable is not the configured agent"));
  }
  return {};
}

std::expected<void, IpcError> validate_hello(const protocol::AgentHello& hello,
                                             const state::AgentReservation& reservation) {
  const bool no_capabilities_allowed =
      reservation.role == "launcher" || reservation.role == "permissions";
  if (hello.type != "agent_hello" || hello.protocol_version != protocol::kProtocolVersion ||
      (no_capabilities_allowed && !hello.capabilities.empty())) {
    return std::unexpected(identity_error("agent_hello protocol mismatch"));
  }
  return {};
}

std::expected<void, IpcError> validate_worker_peer(const PeerIdentity& peer,
                                                   const rmm::WorkerReservation& reservation) {
  if (!reservation.launched_pid || *reservation.launched_pid != peer.pid) {
    return std::unexpected(identity_error("peer PID does not match the launched worker"));
  }
  if (!state::same_launched_process(reservation.launched_start_time, peer.start_time)) {
    return std::unexpected(
        identity_error("peer process is not the launched worker (its PID was reused)"));
  }
  if (reservation.target_uid && peer.uid && *reservation.target_uid != *peer.uid) {
    return std::unexpected(identity_error("peer uid does not match the worker target"));
  }
  if (reservation.target_os_session && peer.os_session &&
      *reservation.target_os_session != *peer.os_session) {
    return std::unexpected(identity_error("peer OS session does not match the worker target"));
  }
  if (!peer.executable) {
    return std::unexpected(identity_error("cannot determine worker executable"));
  }
  if (!same_path(*peer.executable, reservation.expected_executable)) {
    return std::unexpected(identity_error("peer executable is not the packaged worker"));
  }
  return {};
}

std::expected<void, IpcError> validate_worker_hello(const pelm_rmm_proto::WorkerFrame& frame,
                                                    std::string_view task_id) {
  const auto* hello = frame.get_if<pelm_rmm_proto::WorkerHello>();
  if (hello == nullptr) {
    return std::unexpected(identity_error("first worker frame is not worker_hello"));
  }
  if (hello->protocol_version != 1 || hello->task_id != task_id) {
    return std::unexpected(identity_error("worker_hello protocol mismatch"));
  }
  return {};
}

}  // namespace pelm_service::ipc

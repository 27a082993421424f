// Facts about a connected peer from the kernel, and the endpoint's group.
// On this platform the credentials come from SO_PEERCRED and the process
// facts from /proc; the argument-area parser of the other platform's
// process table is kept as a pure function.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-service/src/ipc/error.hpp"
#include "pelm-service/src/ipc/identity.hpp"
#include "pelm-service/src/state/agent_registry.hpp"

namespace pelm_service::ipc::macos {

// (uid, gid) of the peer.
std::expected<std::pair<std::uint32_t, std::uint32_t>, IpcError> peer_credentials(
    const pelm_rmm_proto::framing::LocalStream& stream);

// The peer's PID; a PID of 0 or less counts as failed.
std::expected<std::int32_t, IpcError> peer_pid(const pelm_rmm_proto::framing::LocalStream& stream);

// The argument vector of a process (argv[0] first), each argument UTF-8.
std::expected<std::vector<std::string>, IpcError> process_arguments(std::int32_t pid);

// The canonical absolute path of a process's executable.
std::expected<std::string, IpcError> process_image(std::int32_t pid);

// Parses a process's argument area in the layout of the kernel's
// procargs2 answer: a 32-bit argument count in machine byte order, the
// executable path and its NUL terminator, padding NULs, then that many
// NUL-terminated arguments (the environment that follows is not read).
std::expected<std::vector<std::string>, IpcError> parse_procargs2(
    std::span<const std::uint8_t> bytes);

// The identity of an agent peer, checked against its reservation: launched
// PID equal to the peer PID, a target uid present and equal. The OS session
// is the reservation's.
std::expected<PeerIdentity, IpcError> peer_identity_for_reservation(
    std::int32_t pid, std::uint32_t uid, std::string executable,
    const state::AgentReservation& reservation);

// The numeric ID of the group "staff".
std::expected<std::uint32_t, IpcError> staff_group_id();

// Gives the socket file to the service's effective user and `gid`.
std::expected<void, IpcError> set_endpoint_group(std::string_view path, std::uint32_t gid);

}  // namespace pelm_service::ipc::macos

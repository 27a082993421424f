// Facts about a connected peer from the kernel, and who may open the endpoint.
// On this platform the credentials come from SO_PEERCRED and the process
// facts from /proc; the argument-area parser of the other platform's
// process table is kept as a pure function.
#pragma once

#include <cstdint>
#include <optional>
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
// PID equal to the peer PID and, where the commit recorded one, the same
// process start (`start_time`: when the peer started), a target uid present
// and equal. The OS session is the reservation's.
std::expected<PeerIdentity, IpcError> peer_identity_for_reservation(
    std::int32_t pid, std::uint32_t uid, std::string executable,
    const state::AgentReservation& reservation,
    std::optional<std::uint64_t> start_time = std::nullopt);

// Who may open the socket file. The platform gives it to the group "staff",
// which every local account of that platform is in. Linux has no such group
// (on Debian almost no account is in "staff"), so the same reach is given
// with the mode: in machine mode every local account may connect, in user
// mode the user alone. Who is then admitted is decided by the peer checks
// from the kernel's facts about the connecting process, never by the file.
enum class EndpointReach {
  every_account,  // mode 0666: machine mode
  owner_only,     // mode 0600: user mode
};

// The socket file's mode for `reach`.
unsigned endpoint_mode(EndpointReach reach);

// Gives the socket file to the service's effective user and group, then sets
// its mode for `reach`. Fails with the step that failed ("setting the owner"
// or "setting the mode") and the operating-system error; a path containing a
// NUL byte is refused.
struct EndpointAccessError {
  std::string_view step;
  IpcError error;
};
std::expected<void, EndpointAccessError> set_endpoint_access(std::string_view path,
                                                             EndpointReach reach);

}  // namespace pelm_service::ipc::macos

// What the service knows of a connected peer and the checks that compare it
// with the launch reservation the service made for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-rmm-proto/src/lib/worker_frame.hpp"
#include "pelm-service/src/ipc/error.hpp"
#include "pelm-service/src/platform/launch_argument.hpp"
#include "pelm-service/src/protocol/hello.hpp"
#include "pelm-service/src/rmm/worker_registry.hpp"
#include "pelm-service/src/state/agent_registry.hpp"

namespace pelm_service::ipc {

struct PeerIdentity {
  // Canonical path of the peer's executable.
  std::optional<std::string> executable;
  std::optional<std::uint32_t> os_session;
  std::optional<std::uint32_t> uid;
  std::int32_t pid = 0;
  // When the peer process started (clock ticks since boot), read while it
  // was proven to be the process that connected.
  std::optional<std::uint64_t> start_time;
};

// The value of a launch option in an argument vector (read where the
// launchd jobs that pass the options are).
using platform::launch_argument;

// Whether two paths name the same path, compared component by component:
// repeated and trailing separators and "." components do not count; a
// relative path never equals an absolute one.
bool same_path(std::string_view a, std::string_view b);

// The agent peer check, in order: launched PID, OS session, uid,
// executable known, executable equal.
std::expected<void, IpcError> validate_os_peer(const PeerIdentity& peer,
                                               const state::AgentReservation& reservation);

// The hello check: type "agent_hello", version 3, and no capabilities from
// a "launcher" or "permissions" process; any failure is
// "agent_hello protocol mismatch".
std::expected<void, IpcError> validate_hello(const protocol::AgentHello& hello,
                                             const state::AgentReservation& reservation);

// The worker peer check, in order: launched PID, uid, OS session,
// executable known, executable equal.
std::expected<void, IpcError> validate_worker_peer(const PeerIdentity& peer,
                                                   const rmm::WorkerReservation& reservation);

// The first worker frame must be a worker_hello of version 1 naming the
// reserved task.
std::expected<void, IpcError> validate_worker_hello(const pelm_rmm_proto::WorkerFrame& frame,
                                                    std::string_view task_id);

}  // namespace pelm_service::ipc

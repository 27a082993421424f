// The authenticated agent connection: the hello under a deadline, the hello
// check, the bootstrap answer, registration in the agent registry, the
// notice to the runtime, the frame exchange, and removal at the end. Used
// for Unix-domain peers (after the listener identified them) and for the
// launcher window that a user-mode service keeps in its own process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pelm-base/src/async/task.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-service/src/ipc/error.hpp"
#include "pelm-service/src/ipc/events.hpp"
#include "pelm-service/src/ipc/identity.hpp"
#include "pelm-service/src/state/agent_registry.hpp"

namespace pelm_service::ipc {

using pelm_base::async::Task;
using pelm_rmm_proto::framing::LocalStream;
using Clock = std::chrono::steady_clock;

struct RegisteredAgent {
  state::AgentKey key;
  std::string agent_instance_id;
};

// Serves one agent connection until its link ends. The peer is checked
// against the reservation first (validate_os_peer); the hello must arrive,
// and the answer be written, before the earlier of now + `bootstrap_window`
// and the reservation's deadline ("deadline has elapsed").
Task<std::expected<void, IpcError>> serve_authenticated_stream(
    LocalStream stream, PeerIdentity peer, state::AgentReservation reservation,
    std::shared_ptr<state::AgentRegistry> registry, AgentIpcEventSender events,
    Clock::duration bootstrap_window);

// Moves the pending reservation of the agent's key into the live table as
// an AgentHandle, with the refusal its hello gave. On failure the outbound
// sender and the capabilities are dropped (the queue closes).
Task<std::expected<RegisteredAgent, state::RegistryError>> attach_authenticated_agent(
    state::AgentRegistry& registry, const state::AgentReservation& reservation, std::int32_t pid,
    std::vector<std::string> capabilities, state::OutboundSender outbound,
    std::string refusal = {});

// Removes the live agent that carries this instance id (found by scanning,
// not by key, so that a connection ending after its agent was replaced does
// not remove the newer one).
Task<std::optional<std::pair<state::AgentKey, state::AgentHandle>>> detach_agent(
    state::AgentRegistry& registry, std::string agent_instance_id);

// The peer facts of the service's own process: its effective uid, its PID
// and the canonical path of its executable.
std::expected<PeerIdentity, IpcError> own_process_identity();

// Links a window that lives in this process: makes a connected pair (65536
// bytes of buffer each way), serves one end as an authenticated connection
// against `reservation` on a task of its own (a failure is logged as "the
// in-process launcher window's link failed."), and gives the other end to
// the caller for the window's controller. The reservation should already
// name this process's PID as its launched PID. `own_os_session` is the OS
// session this process runs in, as the host platform knows it (none when
// it does not): a reservation with a target session is checked against it.
std::expected<LocalStream, IpcError> link_window_in_process(
    const pelm_base::async::Executor& ex, state::AgentReservation reservation,
    std::shared_ptr<state::AgentRegistry> registry, AgentIpcEventSender events,
    Clock::duration bootstrap_window, std::optional<std::uint32_t> own_os_session = std::nullopt);

}  // namespace pelm_service::ipc

// The frame exchange of one authenticated agent or window connection: the
// peer's frames are read, checked by role and type, decoded and handed to
// the runtime as AgentIpcEvents, while a writer task drains the peer's
// outbound queue onto the same connection.
#pragma once

#include <string>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-rmm-proto/src/framing/framing.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-service/src/ipc/error.hpp"
#include "pelm-service/src/ipc/events.hpp"
#include "pelm-service/src/protocol/agent_role.hpp"
#include "pelm-service/src/state/agent_registry.hpp"

namespace pelm_service::ipc {

using pelm_base::async::Task;
using pelm_rmm_proto::framing::FrameError;
using pelm_rmm_proto::framing::LocalStream;

// 98304 for "rc" and "clipboard", 8192 for every other role.
std::size_t inbound_cap(const protocol::AgentRole& role);

// Runs until the connection's exchange is over: success when the peer's
// stream ended or failed (logged "agent IPC closed") or when the outbound
// queue was closed; a failure when a queued frame could not be written,
// when the writer task failed, when a clipboard bridge event was malformed
// or refused, or when the runtime's queue is gone.
Task<std::expected<void, IpcError>> exchange_agent_frames(
    LocalStream stream, state::OutboundReceiver outbound, const AgentIpcEventSender& events,
    const std::string& agent_instance_id, const std::string& os_session_generation,
    const protocol::AgentRole& role, std::string screen_refusal = {});

// What dispatching one frame gave.
struct DispatchOutcome {
  enum class Kind {
    // The frame was logged and dropped, or its event was queued.
    done,
    // The connection must end with `error` (clipboard bridge failures).
    end_connection,
    // The runtime's queue is gone; `error` describes it.
    queue_closed,
  };
  Kind kind = Kind::done;
  std::optional<IpcError> error;
};

// Decides what one parsed frame of a peer is, by the peer's role and the
// message type, and sends its event (waiting while the queue is full).
// `screen_refusal` is what the peer's hello said its desktop withholds
// whatever is granted; its permission reports carry it.
Task<DispatchOutcome> dispatch_agent_frame(pelm_base::json::Value frame,
                                           const AgentIpcEventSender& events,
                                           const std::string& agent_instance_id,
                                           const std::string& os_session_generation,
                                           const protocol::AgentRole& role,
                                           std::string_view screen_refusal = {});

}  // namespace pelm_service::ipc

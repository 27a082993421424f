// The service's side of one RMM worker connection: wait until the worker's
// reservation knows its PID, check the peer, consume the reservation, take
// the worker_hello, send the task frame, then by task kind take the one
// result, hold an attached stream worker's connection, or relay a
// telemetry worker's frames. How it went reaches the supervisor as one
// rmm::WorkerOutcome.
#pragma once

#include <memory>
#include <string>

#include "pelm-base/src/async/task.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-service/src/ipc/error.hpp"
#include "pelm-service/src/ipc/identity.hpp"
#include "pelm-service/src/rmm/worker_registry.hpp"

namespace pelm_service::ipc {

pelm_base::async::Task<std::expected<void, IpcError>> serve_worker_stream(
    pelm_rmm_proto::framing::LocalStream stream, std::string task_id, PeerIdentity peer,
    std::chrono::steady_clock::duration bootstrap_timeout,
    std::shared_ptr<rmm::WorkerRegistry> registry);

}  // namespace pelm_service::ipc

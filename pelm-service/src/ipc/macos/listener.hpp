// The listener of the service's local socket and the task that identifies
// each connected peer: an RMM worker (recognised by "--task-id") goes to
// the worker connection, a session agent or window (by
// "--agent-instance-id") to the authenticated agent connection; everything
// else is refused. At most 32 connections are served at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "pelm-base/src/async/semaphore.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/watch.hpp"
#include "pelm-rmm-proto/src/framing/local_stream.hpp"
#include "pelm-service/src/ipc/error.hpp"
#include "pelm-service/src/ipc/events.hpp"
#include "pelm-service/src/rmm/worker_registry.hpp"
#include "pelm-service/src/state/agent_registry.hpp"

namespace pelm_service::ipc::macos {

using pelm_base::async::Task;
using pelm_rmm_proto::framing::LocalListener;
using pelm_rmm_proto::framing::LocalStream;

// Connections served at once: agents, windows and workers together.
inline constexpr std::size_t kAdmissionLimit = 32;

// Runs until the shutdown flag turns true or its sender goes (the socket
// file is then removed; success) or accepting fails (that error; the file
// stays). Connection tasks already running are not stopped by it.
Task<std::expected<void, IpcError>> run(LocalListener listener, std::string path,
                                        std::chrono::steady_clock::duration bootstrap_timeout,
                                        std::shared_ptr<state::AgentRegistry> agents,
                                        std::shared_ptr<rmm::WorkerRegistry> workers,
                                        AgentIpcEventSender events,
                                        pelm_base::async::WatchReceiver<bool> shutdown);

// Refusal lines logged per interval; the rest of an interval's refusals are
// counted and reported in one line ("rejected local Unix-domain peers not
// logged", with the count) when the interval ends (or the listener stops).
// Each refusal line names the peer's uid and pid when the kernel gave them.
inline constexpr std::size_t kRefusalLinesPerInterval = 20;
inline constexpr std::chrono::seconds kRefusalInterval{60};

#ifdef PELM_TEST_HOOKS
// Tests: another refusal limit, starting afresh.
void set_refusal_limit_for_tests(std::size_t lines, std::chrono::steady_clock::duration interval);
#endif

// Identifies and serves one admitted connection, holding `permit` for its
// whole life. A failure is logged as "rejected local Unix-domain peer" with
// its text (within the refusal limit); nothing is ever sent to a refused
// peer.
Task<std::expected<void, IpcError>> accept_connection(
    LocalStream stream, std::chrono::steady_clock::duration bootstrap_timeout,
    std::shared_ptr<state::AgentRegistry> agents, std::shared_ptr<rmm::WorkerRegistry> workers,
    AgentIpcEventSender events, pelm_base::async::SemaphorePermit permit);

}  // namespace pelm_service::ipc::macos

// Bounded hand-overs to the backend control queue and to local peers, and
// the runtime's operations on the agent registry.
#include <chrono>
#include <string>
#include <utility>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

using namespace std::chrono_literals;

namespace {
constexpr auto kHandOverLimit = 250ms;
}  // namespace

Task<std::expected<void, QueueError>> queue_backend_control(backend::BackendControl item,
                                                            ControlTx control) {
  auto sent = co_await control.send_timeout(std::move(item), kHandOverLimit);
  if (sent) co_return std::expected<void, QueueError>{};
  if (sent.error().is_timeout()) {
    co_return std::unexpected(
        QueueError(QueueError::Kind::timed_out, "timed out queueing backend control message"));
  }
  co_return std::unexpected(QueueError(QueueError::Kind::closed, "channel closed"));
}

Task<std::expected<void, QueueError>> send_window_command(state::AgentHandle window,
                                                          state::AgentOutboundFrame frame) {
  // A frame that is not queued is released with the error; its bytes are
  // wiped as it goes.
  auto sent = co_await window.outbound.send_timeout(std::move(frame), kHandOverLimit);
  if (sent) co_return std::expected<void, QueueError>{};
  if (sent.error().is_timeout()) {
    co_return std::unexpected(QueueError(QueueError::Kind::timed_out, "window command timed out"));
  }
  co_return std::unexpected(QueueError(QueueError::Kind::closed, "channel closed"));
}

Task<std::optional<state::AgentHandle>> ServiceRuntime::agent_handle(state::AgentKey key) {
  co_return co_await agents->handle(std::move(key));
}

Task<std::optional<state::AgentHandle>> ServiceRuntime::agent_for_instance(
    std::string agent_instance_id, std::string os_session_generation) {
  std::optional<state::AgentHandle> found;
  {
    auto tables = co_await agents->lock();
    for (const auto& [key, handle] : tables->live) {
      if (handle.agent_instance_id == agent_instance_id &&
          key.os_session_generation == os_session_generation) {
        found = handle;
        break;
      }
    }
  }
  co_return found;
}

Task<std::vector<state::AgentHandle>> ServiceRuntime::all_agent_handles() {
  co_return co_await agents->handles();
}

Task<state::Reserved> ServiceRuntime::reserve_agent(state::AgentKey key,
                                                    state::AgentLaunchDetails details,
                                                    Clock::duration limit) {
  auto out = co_await agents->reserve(std::move(key), std::move(details), limit);
  // A stale entry is terminated only by the caller that launches its
  // replacement; beside a launch already under way it goes without
  // termination.
  if (out.kind != state::Reserved::Kind::reserved) out.stale.reset();
  co_return out;
}

Task<std::optional<state::AgentHandle>> ServiceRuntime::await_authentication(
    state::AgentKey key, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The ticket comes before the look, so a change in between is not missed.
    auto ticket = agents->change_ticket();
    auto handle = co_await agents->handle(key);
    if (handle && !handle->outbound_closed()) co_return handle;
    if (Clock::now() >= deadline) co_return std::nullopt;
    auto woke = co_await async::timeout_at(deadline, ticket.wait());
    if (!woke) co_return std::nullopt;
  }
}

Task<std::optional<state::AgentReservation>> ServiceRuntime::cancel_reservation(
    std::string agent_instance_id) {
  co_return co_await agents->cancel_reservation(std::move(agent_instance_id));
}

Task<std::pair<std::optional<state::AgentReservation>, std::optional<state::AgentHandle>>>
ServiceRuntime::remove_agent_entries(state::AgentKey key) {
  co_return co_await agents->remove_key(std::move(key));
}

Task<Result<void>> ServiceRuntime::terminate_agent_process(std::int32_t pid) {
  if (pid <= 0) co_return Result<void>{};
  co_return co_await host->terminate_agent(static_cast<std::uint32_t>(pid));
}

}  // namespace pelm_service::runtime

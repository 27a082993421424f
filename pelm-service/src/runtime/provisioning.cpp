// Agent provisioning: an authenticated session agent for one OS session and
// role, launched when none is live, within one bootstrap time-out.
#include <string>
#include <utility>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;

namespace {

// The launch as its own task; it keeps the host adapter alive, and its
// caller does not abort it when the deadline passes.
Task<Result<std::uint32_t>> launch_task(std::shared_ptr<HostAdapter> host,
                                        state::AgentReservation reservation,
                                        std::shared_ptr<state::AgentRegistry> agents) {
  co_return co_await host->launch_agent(std::move(reservation), std::move(agents));
}

Clock::duration remaining_until(Clock::time_point deadline) {
  const auto now = Clock::now();
  return deadline > now ? deadline - now : Clock::duration::zero();
}

}  // namespace

Task<void> ServiceRuntime::set_agent_state(std::string os_session_generation,
                                           state::AgentState agent_state, SessionsTx sessions_tx) {
  auto catalog = co_await sessions->lock();
  if (catalog->set_agent_state(os_session_generation, agent_state)) {
    publish_snapshot(sessions_tx, catalog->snapshot());
  }
}

Task<Result<state::AgentHandle>> ServiceRuntime::ensure_agent(state::SessionEntry session,
                                                              std::string role,
                                                              SessionsTx sessions_tx) {
  const auto timeout = from_ms(config->agent_bootstrap_timeout_ms);
  const bool rc = role == "rc";
  const std::string generation = session.view.os_session_generation;
  const state::AgentKey key{generation, role};

  state::AgentLaunchDetails details;
  details.os_session_id = session.view.os_session_id;
  details.expected_executable = host->agent_executable();
  details.target_os_session = session.cgs_session_id;
  details.target_uid = session.uid;
  details.login_window = session.view.login;
  auto reserved = co_await reserve_agent(key, std::move(details), timeout);
  if (reserved.kind == state::Reserved::Kind::live) co_return std::move(*reserved.handle);

  state::AgentReservation reservation = std::move(*reserved.reservation);
  if (reserved.kind == state::Reserved::Kind::reserved) {
    if (reserved.stale && reserved.stale->pid > 0) {
      const auto pid = reserved.stale->pid;
      auto ended = co_await terminate_agent_process(pid);
      if (!ended) {
        PELM_WARN(kLogTarget, "failed to terminate stale disconnected agent before replacement",
                  {"agent_instance_id", reserved.stale->agent_instance_id}, {"pid", pid},
                  {"error", log::display(ended.error())});
      }
    }
    if (rc) co_await refresh_rc_agent_state(generation, state::AgentState::starting, sessions_tx);

    // The launch, waited for until the reservation's deadline.
    const auto ex = co_await async::current_executor;
    auto task = launch_task(host, reservation, agents);
    auto launch = async::spawn(ex, std::move(task));
    auto joined = co_await async::timeout_at(reservation.deadline, launch.join());
    std::optional<ServiceError> failure;
    if (!joined) {
      failure = service_error("agent launch timed out");
    } else if (!*joined) {
      failure = service_error(joined->error().to_string());
    } else if (!**joined) {
      failure = (**joined).error();
    }
    if (failure) {
      const bool timed_out = !joined;
      auto cancelled = co_await cancel_reservation(reservation.agent_instance_id);
      if (cancelled && cancelled->launched_pid) {
        const auto pid = *cancelled->launched_pid;
        auto ended = co_await terminate_agent_process(pid);
        if (!ended) {
          PELM_WARN(kLogTarget,
                    timed_out ? "failed to terminate agent after launch timeout"
                              : "failed to terminate agent after launch failure",
                    {"pid", pid}, {"error", log::display(ended.error())});
        }
      }
      if (rc) co_await refresh_rc_agent_state(generation, state::AgentState::stopped, sessions_tx);
      co_return std::unexpected(std::move(*failure));
    }
  }

  // Step 7: wait for the hello until the reservation's deadline.
  auto handle = co_await await_authentication(key, remaining_until(reservation.deadline));
  if (handle) {
    if (rc) co_await set_agent_state(generation, state::AgentState::authenticated, sessions_tx);
    co_return std::move(*handle);
  }
  auto cancelled = co_await cancel_reservation(reservation.agent_instance_id);
  if (cancelled) {
    if (cancelled->launched_pid) {
      const auto pid = *cancelled->launched_pid;
      auto ended = co_await terminate_agent_process(pid);
      if (!ended) {
        PELM_WARN(kLogTarget, "failed to terminate timed-out agent", {"pid", pid},
                  {"error", log::display(ended.error())});
      }
    }
    if (rc) co_await refresh_rc_agent_state(generation, state::AgentState::stopped, sessions_tx);
    co_return std::unexpected(service_error("agent bootstrap timed out"));
  }
  // The reservation went: the agent authenticated at the last moment.
  auto late = co_await agent_handle(key);
  if (!late) co_return std::unexpected(service_error("agent bootstrap timed out"));
  if (rc) co_await set_agent_state(generation, state::AgentState::authenticated, sessions_tx);
  co_return std::move(*late);
}

}  // namespace pelm_service::runtime

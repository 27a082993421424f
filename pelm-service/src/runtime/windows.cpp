// Window supervision and device state: the one launcher window the service
// keeps in the permission target session, the device_state it shows, and the
// prompt frames.
//
// The launch of a window runs as a task of its own. The supervisor records
// it as `launching` and is released meanwhile, so that the main loop (which
// calls maintain_window) and the handlers that look at the supervisor never
// wait for a window's bootstrap; the task settles the supervisor when the
// launch has ended, provided the supervisor still expects that launch.
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-service/src/ipc/connection.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kRelaunchBackoff = 5s;
constexpr std::size_t kMaxConnectionRows = 8;
constexpr std::string_view kWindowRole = "launcher";

using SupervisorGuard = async::Mutex<WindowSupervisor>::Guard;

// The in-process window's PID is the service's own: ending "its process"
// would end the service, so only its registry entries go (which closes its
// queue and so its link).
bool own_process(std::int32_t pid) { return pid == static_cast<std::int32_t>(::getpid()); }

Clock::duration remaining_until(Clock::time_point deadline) {
  const auto now = Clock::now();
  return deadline > now ? deadline - now : Clock::duration::zero();
}

// The user-mode launch: the launcher window of this process, linked over an
// in-memory stream and served like a socket peer.
Task<Result<state::AgentHandle>> link_in_process(std::shared_ptr<ServiceRuntime> rt,
                                                 state::SessionEntry session) {
  const auto timeout = from_ms(rt->config->agent_bootstrap_timeout_ms);
  const std::string generation = session.view.os_session_generation;
  const state::AgentKey key{generation, std::string(kWindowRole)};

  auto own = ipc::own_process_identity();
  if (!own) co_return std::unexpected(service_error(own.error().to_string()));

  state::AgentLaunchDetails details;
  details.os_session_id = session.view.os_session_id;
  // The peer is this process: its own executable is the one to expect, and
  // its user is the session's (user mode lists only the service user's own
  // sessions), so there is no other user to check.
  details.expected_executable = own->executable.value_or(std::string());
  details.login_window = session.view.login;
  auto reserved = co_await rt->reserve_agent(key, std::move(details), timeout);
  if (reserved.kind == state::Reserved::Kind::live) co_return std::move(*reserved.handle);

  state::AgentReservation reservation = std::move(*reserved.reservation);
  const std::string id = reservation.agent_instance_id;
  if (reserved.kind == state::Reserved::Kind::reserved) {
    const auto* events = rt->ipc_events->get();
    if (events == nullptr) {
      (void)co_await rt->cancel_reservation(id);
      co_return std::unexpected(service_error("the service's IPC is not running yet"));
    }
    const auto pid = static_cast<std::int32_t>(::getpid());
    auto committed = co_await rt->agents->commit_launched_pid(id, pid);
    if (!committed) {
      (void)co_await rt->cancel_reservation(id);
      co_return std::unexpected(service_error(committed.error().to_string()));
    }
    reservation.launched_pid = pid;
    const auto ex = co_await async::current_executor;
    auto stream = ipc::link_window_in_process(ex, reservation, rt->agents, *events, timeout,
                                              session.cgs_session_id);
    if (!stream) {
      (void)co_await rt->cancel_reservation(id);
      co_return std::unexpected(service_error(stream.error().to_string()));
    }
    InProcessWindow window{id, session.view.os_session_id, generation, std::move(*stream),
                           rt->config->agent_bootstrap_timeout_ms};
    const bool delivered = rt->window_sink && (*rt->window_sink)(std::move(window));
    if (!delivered) {
      (void)co_await rt->cancel_reservation(id);
      co_return std::unexpected(service_error("the launcher window of this process is gone"));
    }
  }

  auto handle = co_await rt->await_authentication(key, remaining_until(reservation.deadline));
  if (!handle) {
    (void)co_await rt->cancel_reservation(id);
    co_return std::unexpected(service_error("the in-process launcher window did not authenticate"));
  }
  co_return std::move(*handle);
}

// The device state push with the supervisor held (`w`): the window gets the
// state when it differs from the last one it got.
Task<void> push_state(std::shared_ptr<ServiceRuntime> rt, SupervisorGuard w) {
  auto& supervisor = *w;
  if (!supervisor.window_generation) co_return;
  state::AgentKey key{*supervisor.window_generation, std::string(kWindowRole)};
  auto handle = co_await rt->agent_handle(std::move(key));
  if (!handle || handle->outbound_closed()) co_return;
  if (supervisor.window_agent != handle->agent_instance_id) {
    supervisor.window_agent = handle->agent_instance_id;
    supervisor.last_state_frame.reset();
  }

  const device::DeviceView view = rt->device->view();
  std::vector<state::ConnectionRecord> records;
  {
    auto registry = co_await rt->connections->lock();
    records = registry->all();
  }
  auto rows = admitted_quick_connections(records);
  auto frame = device_state_frame(view, rt->mode == mode::ServiceMode::User,
                                  rt->online->load(std::memory_order_acquire),
                                  rt->update_version->get(), std::move(rows));
  if (!frame) {
    PELM_WARN(kLogTarget, "failed to encode the window state",
              {"error", log::display(std::string(frame.error().to_string()))});
    co_return;
  }
  std::string text(frame->data(), frame->size());
  if (supervisor.last_state_frame && *supervisor.last_state_frame == text) {
    pelm_base::secret::wipe(*frame);
    co_return;
  }
  auto sent = co_await send_window_command(std::move(*handle), outbound_frame(std::move(*frame)));
  // A frame that was not queued is dropped: the next push sends it again.
  if (sent) supervisor.last_state_frame = std::move(text);
}

// One window launch, from maintain_window; settles the supervisor when the
// launch `serial` is still the one it expects.
Task<void> run_window_launch(std::shared_ptr<ServiceRuntime> rt, state::SessionEntry target,
                             std::uint64_t serial, SessionsTx sessions_tx) {
  const std::string generation = target.view.os_session_generation;
  Result<state::AgentHandle> launched = std::unexpected(service_error(""));
  if (rt->window_sink) {
    launched = co_await link_in_process(rt, std::move(target));
  } else {
    launched = co_await rt->ensure_agent(std::move(target), std::string(kWindowRole), sessions_tx);
  }

  auto w = co_await rt->windows->lock();
  const bool expected = w->launching == serial;
  if (expected) w->launching.reset();
  if (expected && w->window_generation == generation) {
    if (launched) {
      w->window_agent = launched->agent_instance_id;
      w->relaunch_after.reset();
      w->last_state_frame.reset();
      // The new window gets its state at once.
      co_await push_state(rt, std::move(w));
    } else {
      w->window_agent.reset();
      w->relaunch_after = rt->now() + kRelaunchBackoff;
      PELM_WARN(kLogTarget, "failed to launch the session window",
                {"os_session_generation", generation}, {"role", kWindowRole},
                {"error", log::display(launched.error())});
    }
  } else if (launched && w->window_generation != generation) {
    // The window moved on while this one started: it is not wanted.
    co_await rt->stop_window(generation);
  }
}

}  // namespace

protocol::WindowFrame device_state_frame(const device::DeviceView& view, bool portable, bool online,
                                         std::string update_version,
                                         std::vector<protocol::DeviceStateConnection> connections) {
  protocol::DeviceState state;
  state.mode = portable ? "portable" : "installed";
  state.computer_id = view.computer_id;
  state.online = online;
  state.tenant_id = view.tenant_id;
  state.tenant_name = view.tenant_name;
  state.unattended_enabled = !portable && view.unattended_enabled;
  state.registration_token_locked = view.registration_token_locked;
  state.update_version = std::move(update_version);
  state.connections = std::move(connections);
  return protocol::write_device_state(state);
}

protocol::WindowFrame window_prompt_frame(protocol::PromptKind kind, std::string_view request_id,
                                          std::string_view operator_name,
                                          std::string_view tenant_name, Clock::duration timeout) {
  if (timeout < Clock::duration::zero()) timeout = Clock::duration::zero();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - s);
  return protocol::write_window_prompt(
      kind, request_id, operator_name, tenant_name,
      protocol::timeout_ms(static_cast<std::uint64_t>(s.count()),
                           static_cast<std::uint32_t>(ns.count())));
}

std::vector<protocol::DeviceStateConnection> admitted_quick_connections(
    std::span<const state::ConnectionRecord> records) {
  std::vector<protocol::DeviceStateConnection> rows;
  for (const auto& r : records) {
    if (!r.quick || !r.quick->admitted || !r.communication_attempt_id) continue;
    rows.push_back(protocol::device_state_connection(r.service_connection_id,
                                                     r.quick->operator_name, r.quick->tenant_name));
  }
  protocol::sort_device_state_connections(rows);
  if (rows.size() > kMaxConnectionRows) rows.resize(kMaxConnectionRows);
  return rows;
}

Task<void> ServiceRuntime::push_window_state() {
  // Never waits: a push behind a launch step or another push is simply
  // skipped (the maintenance step pushes again within a second).
  auto w = windows->try_lock();
  if (!w) co_return;
  co_await push_state(shared_from_this(), std::move(*w));
}

Task<void> ServiceRuntime::maintain_window(SessionsTx sessions_tx, bool show_permissions) {
  std::optional<state::SessionEntry> target;
  {
    auto catalog = co_await sessions->lock();
    target = catalog->permission_target();
  }

  auto w = co_await windows->lock();
  std::optional<std::string> target_generation;
  if (target) target_generation = target->view.os_session_generation;
  bool moved = false;
  if (w->window_generation != target_generation) {
    std::optional<std::string> old = std::move(w->window_generation);
    w->window_generation.reset();
    if (old) co_await stop_window(std::move(*old));
    w->window_generation = target_generation;
    w->window_agent.reset();
    w->relaunch_after.reset();
    w->last_state_frame.reset();
    w->reported_permissions.reset();
    // A launch for the old session is no longer in charge of anything.
    w->launching.reset();
    moved = true;
  }
  if (!target) co_return;
  const std::string generation = *target_generation;

  {
    auto catalog = co_await sessions->lock();
    if (moved || !catalog->permission_status(generation)) {
      if (catalog->set_permission_status(generation, state::AgentPermissionStatus{})) {
        publish_snapshot(sessions_tx, catalog->snapshot());
      }
    }
  }

  state::AgentKey key{generation, std::string(kWindowRole)};
  auto live = co_await agent_handle(std::move(key));
  if (live && !live->outbound_closed()) {
    if (w->window_agent != live->agent_instance_id) w->last_state_frame.reset();
    w->window_agent = live->agent_instance_id;
    w->relaunch_after.reset();
    if (!show_permissions) co_return;
    std::optional<std::string> error;
    auto frame = protocol::write_show_permissions();
    if (!frame) {
      error = std::string(frame.error().to_string());
    } else {
      auto sent = co_await send_window_command(*live, outbound_frame(std::move(*frame)));
      if (!sent) {
        error = sent.error().kind() == QueueError::Kind::timed_out
                    ? std::string("permissions UI command timed out")
                    : sent.error().to_string();
      }
    }
    if (error) {
      PELM_WARN(kLogTarget, "failed to reopen macOS permission window",
                {"agent_instance_id", live->agent_instance_id},
                {"os_session_generation", generation}, {"error", log::display(*error)});
    }
    co_return;
  }

  // No live window. One launch at a time: the one under way settles it.
  if (w->launching) co_return;
  if (!show_permissions && w->relaunch_after && *w->relaunch_after > now()) co_return;
  const std::uint64_t serial = ++w->launch_serial;
  w->launching = serial;
  const auto ex = co_await async::current_executor;
  auto task = run_window_launch(shared_from_this(), std::move(*target), serial, sessions_tx);
  (void)spawn_holding(ex, std::move(task));
}

Task<void> ServiceRuntime::stop_window(std::string os_session_generation) {
  state::AgentKey key{os_session_generation, std::string(kWindowRole)};
  auto [reservation, handle] = co_await remove_agent_entries(std::move(key));
  if (reservation && reservation->launched_pid && !own_process(*reservation->launched_pid)) {
    const auto pid = *reservation->launched_pid;
    auto ended = co_await terminate_agent_process(pid);
    if (!ended) {
      PELM_WARN(kLogTarget, "failed to terminate the pending session window", {"pid", pid},
                {"error", log::display(ended.error())});
    }
  }
  if (handle && !own_process(handle->pid)) {
    auto ended = co_await terminate_agent_process(handle->pid);
    if (!ended) {
      PELM_WARN(kLogTarget, "failed to terminate the session window",
                {"agent_instance_id", handle->agent_instance_id}, {"pid", handle->pid},
                {"error", log::display(ended.error())});
    }
  }
}

Result<std::shared_ptr<ServiceRuntime>> ServiceRuntime::host_window_in_process(
    std::shared_ptr<ServiceRuntime> runtime, WindowSink sink) {
  if (runtime->mode != mode::ServiceMode::User) {
    return std::unexpected(
        service_error("only user mode keeps the launcher window in the service's process"));
  }
  runtime->window_sink = std::move(sink);
  return runtime;
}

}  // namespace pelm_service::runtime

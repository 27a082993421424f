// The service runtime: the machine service's core object. It owns, as shared
// handles, every table and supervisor that the service's tasks work on, and
// its main loop (run_with_signals) turns backend events, messages from local
// peers, timers and signals into decisions, one item at a time.
//
// Tables and locks: the session catalog, the connection registry, the quick
// gates, the agent registry, the pending retargets and the window supervisor
// are each behind their own asynchronous mutex. A handler holds one at a time
// for a copy or one short update, never across a network call, a queueing
// wait or a process termination. The window supervisor's mutex may be held
// while the catalog, registry or agent-registry lock is taken, never the
// other way round.
//
// One file per area holds the bodies (see README.md beside this header).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pelm-base/src/async/notify.hpp"
#include "pelm-base/src/async/once_cell.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/semaphore.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-service/src/backend/events.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/device/shared.hpp"
#include "pelm-service/src/gate/quick_gates.hpp"
#include "pelm-service/src/ipc/events.hpp"
#include "pelm-service/src/mode/service_mode.hpp"
#include "pelm-service/src/protocol/agent_messages.hpp"
#include "pelm-service/src/protocol/window.hpp"
#include "pelm-service/src/registration/registration.hpp"
#include "pelm-service/src/rest/bundle.hpp"
#include "pelm-service/src/rest/rest.hpp"
#include "pelm-service/src/rest/service_session.hpp"
#include "pelm-service/src/rest/slot.hpp"
#include "pelm-service/src/runtime/types.hpp"

namespace pelm_service::rest {
struct AttemptBundle;
}  // namespace pelm_service::rest
namespace pelm_service::platform::macos {
class HostPlatform;
}
namespace pelm_service::rmm {
class RmmSupervisor;
}
namespace pelm_service::telemetry {
class TelemetrySupervisor;
}
namespace pelm_service::update {
class Updater;
}

namespace pelm_service::runtime {

class ServiceRuntime;

// The table of retargets awaiting the backend's answer, by connection id.
using PendingRetargets = std::map<std::string, PendingRetarget, std::less<>>;

// What the constructor assembles; tests fill it with their own parts.
struct RuntimeParts {
  config::ServiceConfig config;
  std::filesystem::path config_path;
  mode::ServiceMode mode = mode::ServiceMode::Machine;
  std::shared_ptr<device::SharedDevice> device;
  std::shared_ptr<HostAdapter> host;
  // The host platform behind `host`, which launches RMM workers in login
  // sessions (absent in tests that give their own host).
  std::shared_ptr<const platform::macos::HostPlatform> platform;
  // The catalog as the first discovery left it.
  state::SessionCatalog catalog;
  // Built from the configuration when absent.
  std::shared_ptr<rmm::RmmSupervisor> rmm;
  std::shared_ptr<update::Updater> updater;
  // The monotonic clock of deadlines (tests give their own).
  std::function<Instant()> clock;
};

// The ends of the loop's queues that the backend task serves.
struct BackendTaskEnds {
  std::shared_ptr<const config::ServiceConfig> config;
  std::shared_ptr<device::SharedDevice> device;
  mode::ServiceMode mode = mode::ServiceMode::Machine;
  async::WatchReceiver<state::CatalogSnapshot> sessions;
  async::WatchReceiver<bool> stopping;
  backend::EventSender events;
  backend::ControlReceiver control;
  // The backend-loss signal: a generation raised when the transport of a
  // registered session fails.
  async::WatchSender<std::uint64_t> loss;
  std::shared_ptr<const std::atomic<bool>> install_running;
  bool rmm_available = false;
};

// The ends that the IPC server task serves.
struct IpcTaskEnds {
  // The bound and secured listener (absent when a test starts no server).
  std::optional<pelm_rmm_proto::framing::LocalListener> listener;
  std::string path;
  Clock::duration bootstrap_timeout{};
  std::shared_ptr<state::AgentRegistry> agents;
  std::shared_ptr<rmm::RmmSupervisor> rmm;
  ipc::AgentIpcEventSender events;
  async::WatchReceiver<bool> stopping;
};

// How the main loop starts its two long-running tasks and its signal
// listener. The defaults run the backend session and the IPC server; tests
// keep the ends and start tasks of their own.
struct LoopHooks {
  std::function<LongTaskHandle(const async::Executor&, BackendTaskEnds,
                               std::optional<rest::UpdateResult>)>
      start_backend;
  std::function<LongTaskHandle(const async::Executor&, IpcTaskEnds)> start_ipc;
  // Runs one connection or retarget request as a request task
  // (backend_request_task when empty).
  std::function<Task<void>(std::shared_ptr<ServiceRuntime>, backend::BackendEvent, ControlTx,
                           SessionsTx)>
      request_task;
  // Listen for SIGINT and SIGTERM (tests that stop the loop otherwise may
  // turn it off).
  bool listen_signals = true;
  // Seed of the random start of each turn (none: from the system).
  std::optional<std::uint64_t> select_seed;
};

class ServiceRuntime : public std::enable_shared_from_this<ServiceRuntime> {
 public:
  // -- construction (construction.cpp) --------------------------------------------------

  // Detects the mode, loads or creates the device record, lets a stored
  // gateway decide the backend address, validates the configuration,
  // builds the host adapter, discovers the OS sessions once and builds the
  // supervisors. Binds nothing, starts no task, contacts no backend.
  static Task<Result<std::shared_ptr<ServiceRuntime>>> create(config::ServiceConfig config,
                                                              std::filesystem::path config_path);
  // The runtime over given parts (the last steps of create).
  static std::shared_ptr<ServiceRuntime> assemble(RuntimeParts parts);

  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;
  ~ServiceRuntime();

  // -- members, in their order --------------------------------------------------------

  const std::shared_ptr<const config::ServiceConfig> config;
  const std::shared_ptr<device::SharedDevice> device;
  const std::shared_ptr<HostAdapter> host;
  const std::shared_ptr<async::Mutex<state::SessionCatalog>> sessions;
  const std::shared_ptr<state::AgentRegistry> agents;
  const std::shared_ptr<rmm::RmmSupervisor> rmm;
  const std::shared_ptr<telemetry::TelemetrySupervisor> telemetry;
  const std::shared_ptr<async::Mutex<state::ConnectionRegistry>> connections;
  const std::shared_ptr<async::Mutex<PendingRetargets>> pending_retargets;
  const std::shared_ptr<async::Mutex<std::optional<std::string>>> backend_epoch;
  const std::shared_ptr<rest::RestSlot> rest;
  const std::shared_ptr<std::atomic<bool>> online;
  // Whether the backend's loss since the last registration (or since the
  // start) has been logged: the backend task reports every failed pass, the
  // log says it once.
  bool offline_logged = false;
  const std::shared_ptr<async::Mutex<WindowSupervisor>> windows;
  const std::shared_ptr<async::Mutex<gate::QuickGates>> gates;
  // Signalled after a join stored a new registration gateway.
  async::Notify gateway_changed;
  // None until the self-updater is part of the build.
  const std::shared_ptr<update::Updater> updater;
  const std::shared_ptr<SharedText> update_version;
  // Filled once by the main loop with the sending side of its agent IPC
  // event queue.
  const std::shared_ptr<async::OnceCell<ipc::AgentIpcEventSender>> ipc_events;
  const std::shared_ptr<std::atomic<bool>> install_running;
  // User mode only: set by host_window_in_process before the loop runs.
  std::optional<WindowSink> window_sink;
  const mode::ServiceMode mode;

  // Not members of the object's table but fixed with it: the absolute
  // configuration path and the monotonic clock of deadlines.
  const std::filesystem::path config_path;
  const std::function<Instant()> clock;
  Instant now() const { return clock(); }

  // -- main loop (main_loop.cpp) -------------------------------------------------------

  // The whole life of the service after construction: secures the IPC
  // endpoint, starts the backend session and the IPC server, runs the loop
  // until a stop condition, then shuts down in order. Start-up errors are
  // returned at once; every other ending runs the shutdown first.
  Task<Result<void>> run_with_signals(async::WatchReceiver<bool> stop_requests,
                                      LoopHooks hooks = {});
  // A new reference to the current REST handle; none while offline.
  Task<std::shared_ptr<const rest::BackendRest>> current_rest();
  Task<std::shared_ptr<const rest::BackendRest>> backend_rest() { return current_rest(); }

  // -- shutdown (shutdown.cpp) ---------------------------------------------------------

  // Drops the pending retargets, drains the connection registry, gives the
  // agents of bound attempts up to 1 s to stop them (stop_attempt with
  // `reason`, then a 350 ms pause), then terminates every reserved and
  // authenticated agent that has a process id.
  Task<void> stop_all_agents(std::string reason);

  // -- agent IPC events (ipc_events.cpp) -------------------------------------------

  Task<Result<void>> handle_ipc_event(ipc::AgentIpcEvent event, ControlTx control,
                                      SessionsTx sessions_tx);
  // The live launcher window of a session generation.
  Task<std::optional<state::AgentHandle>> launcher_window(std::string os_session_generation);
  // The live launcher or registration window with this instance id.
  Task<std::optional<state::AgentHandle>> find_window_agent(std::string agent_instance_id);
  // Tells a window that a prompt ended ("consent_closed" / "join_closed");
  // a missing window or a failed send is dropped silently.
  Task<void> close_window_prompt(protocol::PromptKind kind, std::string request_id,
                                 std::string window_agent_instance_id);
  Task<void> handle_join_reply(ipc::AgentIpcEvent::WindowReply reply);
  Task<Result<void>> handle_window_disconnect(ipc::AgentIpcEvent::Disconnect request,
                                              ControlTx control);

  // -- agent provisioning (provisioning.cpp) ---------------------------------------

  // An authenticated agent for the session and role, launched when none is
  // live, all within one bootstrap time-out. Errors: "agent launch timed
  // out", "agent bootstrap timed out" or the launch error.
  Task<Result<state::AgentHandle>> ensure_agent(state::SessionEntry session, std::string role,
                                                SessionsTx sessions_tx);
  // Sets the agent state of the session of that generation; publishes a
  // snapshot when it changed.
  Task<void> set_agent_state(std::string os_session_generation, state::AgentState agent_state,
                             SessionsTx sessions_tx);

  // -- session reconciliation (reconcile.cpp, restart_rc.cpp) ----------------------

  // Discovery, then reconcile_discovered_sessions: whether the catalog changed.
  Task<Result<bool>> reconcile_os_sessions(ControlTx control, SessionsTx sessions_tx);
  // Whether a desktop may come back at any moment: a session whose display
  // server does not answer (unsupported), or the session window lost with
  // no launch under way. The main loop then asks again every second, so
  // that a restarted compositor is served as soon as it answers.
  Task<bool> desktop_awaited();
  // Merges a discovered list into the catalog and withdraws what the change
  // no longer authorizes; whether the catalog changed. Never fails.
  Task<bool> reconcile_discovered_sessions(std::vector<protocol::DiscoveredSession> discovered,
                                           ControlTx control, SessionsTx sessions_tx);
  // The authority rule against a fresh catalog snapshot: none, or
  // "session_logout" / "session_policy_changed".
  Task<std::optional<std::string>> current_authority_failure(state::ConnectionRecord record);
  // authenticated when a live "rc" agent of the generation has an open
  // queue, else `fallback`; stored in the catalog.
  Task<void> refresh_rc_agent_state(std::string os_session_generation, state::AgentState fallback,
                                    SessionsTx sessions_tx);
  // Forgets the session's "rc" agent, closes the attempts it serves with
  // "permission_state_changed", ends its process, refreshes the agent state.
  Task<void> restart_rc_after_permission_change(std::string os_session_generation,
                                                ControlTx control, SessionsTx sessions_tx);

  // -- periodic expiry (expiry.cpp) ---------------------------------------------------

  // The one-second maintenance step: leases, consent prompts, the join
  // request, the join prompt, the window state.
  Task<void> maintenance_step(ControlTx control, SessionsTx sessions_tx);
  Task<void> expire_leases(ControlTx control);
  Task<void> expire_consents();
  Task<void> expire_join();

  // -- agent registry operations (queueing.cpp) ------------------------------------

  Task<std::optional<state::AgentHandle>> agent_handle(state::AgentKey key);
  // The live agent with this instance id when its generation is this one.
  Task<std::optional<state::AgentHandle>> agent_for_instance(std::string agent_instance_id,
                                                             std::string os_session_generation);
  Task<std::vector<state::AgentHandle>> all_agent_handles();
  // The registry's reservation: the live agent of the key (its queue open);
  // else the reservation already under way (a stale entry is dropped); else
  // a new reservation, together with the stale entry it replaces.
  Task<state::Reserved> reserve_agent(state::AgentKey key, state::AgentLaunchDetails details,
                                      Clock::duration limit);
  Task<std::optional<state::AgentHandle>> await_authentication(state::AgentKey key,
                                                               Clock::duration limit);
  Task<std::optional<state::AgentReservation>> cancel_reservation(std::string agent_instance_id);
  Task<std::pair<std::optional<state::AgentReservation>, std::optional<state::AgentHandle>>>
  remove_agent_entries(state::AgentKey key);
  // Terminates the agent job with this PID (a PID of 0 or less: nothing).
  Task<Result<void>> terminate_agent_process(std::int32_t pid);

  // -- attempt close and stop (attempt.cpp) ----------------------------------------

  // Clears the attempt, stops it on its agent and queues the backend close.
  Task<std::expected<void, QueueError>> close_attempt(state::ConnectionRecord record,
                                                      std::string communication_attempt_id,
                                                      std::string reason, ControlTx control);
  Task<void> revoke_all_connections(std::string reason);
  // The backend session is gone: offline, no REST handle, every connection
  // revoked with `reason`, the windows told.
  Task<void> lose_backend_session(std::string reason);
  // The removed record, nothing (no such pending accept or connection), or
  // the queueing error.
  Task<std::expected<std::optional<state::ConnectionRecord>, QueueError>> reject_pending_accept(
      std::string accept_key, std::string code, std::string reason, ControlTx control);
  Task<Result<void>> handle_attempt_closed(backend::AttemptClosedEvent event,
                                           bool remove_connection);

  // -- attempt start (attempt_start.cpp) -------------------------------------------

  Task<Result<void>> start_attempt_from_bundle(rest::AttemptBundle bundle, ControlTx control);
  Task<std::expected<void, QueueError>> close_bundle_attempt(rest::AttemptBundle bundle,
                                                             std::string reason, ControlTx control);

  // -- backend events (connection.cpp) ---------------------------------------------

  Task<Result<void>> handle_backend_event(backend::BackendEvent event, ControlTx control,
                                          SessionsTx sessions_tx);
  Task<Result<void>> handle_connection_request(std::shared_ptr<const rest::BackendRest> rest,
                                               backend::ServiceConnectionRequested request,
                                               ControlTx control, SessionsTx sessions_tx);
  Task<Result<void>> handle_backend_registration(backend::BackendEvent::Registered registered,
                                                 ControlTx control, SessionsTx sessions_tx);
  Task<Result<void>> handle_join_request(backend::DeviceJoinRequestedEvent event);

  // -- connection preparation (preparation.cpp) ------------------------------------

  Task<std::expected<PreparedConnection, ConnectionRefusal>> prepare_connection(
      backend::ServiceConnectionRequested request, SessionsTx sessions_tx);

  // -- quick gate and consent (quick_gate.cpp) -------------------------------------

  Task<Result<void>> handle_quick_gate(ipc::AgentIpcEvent::QuickGate event, ControlTx control,
                                       SessionsTx sessions_tx);
  Task<Result<void>> handle_consent_reply(ipc::AgentIpcEvent::WindowReply reply, ControlTx control,
                                          SessionsTx sessions_tx);
  // The consent prompt of a quick gate in the session's launcher window, or
  // the answer that stands in when it cannot be shown.
  Task<void> ask_consent(state::ConnectionRecord record, std::string communication_attempt_id,
                         ControlTx control);
  Task<void> admit_quick_gate(state::ConnectionRecord record, std::string communication_attempt_id,
                              std::string method, ControlTx control);
  // Sends quick_gate_result with `status` ("ok", "no_answer", ...) to the
  // record's agent.
  Task<void> answer_quick_gate(state::ConnectionRecord record, std::string communication_attempt_id,
                               std::string status);
  // Queues the backend reject; logs "service connection rejected" when
  // queued, else returns the queueing error.
  Task<Result<void>> reject_connection(std::string service_connection_id, std::string code,
                                       std::string reason, ControlTx control);

  // -- retarget (retarget.cpp) -------------------------------------------------------

  Task<Result<void>> handle_retarget_request(backend::ServiceConnectionRequested request,
                                             ControlTx control, SessionsTx sessions_tx);
  // Ends the connection of a failed retarget: removes it, stops its bound
  // attempt with "retarget_failed", queues the backend reject.
  Task<std::expected<void, QueueError>> fail_close_retarget(PendingRetarget retarget,
                                                            std::string code, std::string message,
                                                            ControlTx control);

  // -- windows and device state (windows.cpp) --------------------------------------

  Task<void> push_window_state();
  Task<void> maintain_window(SessionsTx sessions_tx, bool show_permissions);
  Task<void> stop_window(std::string os_session_generation);
  // User mode: stores the sink and gives the runtime back; machine mode:
  // "only user mode keeps the launcher window in the service's process".
  static Result<std::shared_ptr<ServiceRuntime>> host_window_in_process(
      std::shared_ptr<ServiceRuntime> runtime, WindowSink sink);

  // -- permission state (permissions.cpp) ------------------------------------------

  Task<Result<void>> handle_permission_state(ipc::AgentIpcEvent::PermissionState event,
                                             ControlTx control, SessionsTx sessions_tx);
  // The permission monitor of the generation is gone: its permission status
  // is cleared and its "rc" agent restarted, once the attempts that agent
  // serves have had a moment to report their own end.
  Task<void> fail_close_lost_permission_monitor(std::string os_session_generation,
                                                ControlTx control, SessionsTx sessions_tx);
  // Whether the generation's authenticated "rc" agent serves an attempt.
  Task<bool> rc_serves_attempts(std::string os_session_generation);
  // Forgets the supervised window `sender` of the generation (relaunched
  // after the back-off), clears the generation's permission status and ends
  // the window's process, so that a fresh monitor reports under the change.
  Task<void> restart_permission_monitor(std::string sender, std::string os_session_generation,
                                        SessionsTx sessions_tx);

  // -- unattended access and install (unattended.cpp, handover.cpp) ----------------

  Task<void> set_unattended(state::AgentHandle window, protocol::SetUnattended request);
  Task<Result<void>> change_unattended(pelm_base::secret::SecretString hash);
  Task<void> install(state::AgentHandle window);
  // None: handed over; otherwise the (status, message) of install_result.
  Task<std::optional<std::pair<std::string, std::string>>> hand_over_and_elevate();

  // -- joining and registration feedback (registration.cpp) ------------------------

  Task<void> prompt_pending_join();
  Task<void> answer_join(state::AgentHandle window, gate::PendingJoin join, bool accept);
  // `authorization`: the external form of an administrator authorization,
  // required in machine mode when the join moves the service to another
  // gateway.
  Task<void> join_with_token(state::AgentHandle window, std::string gateway_url,
                             pelm_base::secret::SecretString registration_token,
                             pelm_base::secret::SecretString authorization = {});
  // The client of the registration gateway of the configuration (its
  // backend_connect_timeout_ms as the total time-out of each request).
  std::expected<registration::RegistrationClient, registration::RegistrationError>
  registration_client() const;

  // -- update handling (update.cpp) --------------------------------------------------

  // The outcome of an update applied before this start, if any.
  Task<std::optional<rest::UpdateResult>> report_startup_update();
  // True when an update was put in place and the service must restart.
  Task<bool> maybe_apply_update();

  // -- helpers -------------------------------------------------------------------

  // Spawns `task` on `ex` holding a reference to this runtime until it ends.
  async::JoinHandle<void> spawn_holding(const async::Executor& ex, Task<void> task);

 private:
  ServiceRuntime(RuntimeParts parts, std::shared_ptr<rmm::RmmSupervisor> rmm,
                 std::shared_ptr<telemetry::TelemetrySupervisor> telemetry,
                 std::shared_ptr<rest::RestSlot> rest);
};

// -- free operations ----------------------------------------------------------------

// The authority rule: none while a listed session has the record's id and
// generation, a controllable state, the record's role and every granted
// capability; else "session_logout" (no such session) or
// "session_policy_changed".
std::optional<std::string> session_authority_failure(const state::ConnectionRecord& record,
                                                     std::span<const state::SessionView> sessions);

// The settle queue of the convergence checks (capacity 1).
using SettleTx = async::Sender<std::monostate>;
inline constexpr std::size_t kSettleCapacity = 1;

// Replaces the running series of follow-up checks: cancels the old task
// (without waiting) and starts one that sends a settle item 250 ms, 750 ms
// and 2 s after now.
void schedule_session_convergence_checks(std::optional<async::JoinHandle<void>>& slot,
                                         const SettleTx& settle_tx, const async::Executor& ex);

// An encoded frame as an outbound queue item (the source is wiped).
state::AgentOutboundFrame outbound_frame(pelm_base::json::String text);

// Puts the item on the backend control queue, waiting at most 250 ms.
Task<std::expected<void, QueueError>> queue_backend_control(backend::BackendControl item,
                                                            ControlTx control);
// The same name as the main loop's handlers use.
inline Task<std::expected<void, QueueError>> queue_backend_command(backend::BackendControl item,
                                                                   ControlTx control) {
  return queue_backend_control(std::move(item), std::move(control));
}

// Puts a frame on a window's outbound queue, waiting at most 250 ms ("window
// command timed out"); a closed queue fails at once.
Task<std::expected<void, QueueError>> send_window_command(state::AgentHandle window,
                                                          state::AgentOutboundFrame frame);
inline Task<std::expected<void, QueueError>> send_window_frame(state::AgentHandle window,
                                                               state::AgentOutboundFrame frame) {
  return send_window_command(std::move(window), std::move(frame));
}

// Tells the record's agent (when it is still the record's instance) to stop
// the attempt; problems are logged.
Task<void> stop_agent_attempt(std::shared_ptr<state::AgentRegistry> agents,
                              state::ConnectionRecord record, std::string communication_attempt_id,
                              std::string reason);

// The granted capabilities: the requested ones (all offered ones when none
// are requested) that the session offers, never "secure_attention", sorted,
// without duplicates.
std::vector<std::string> grant_capabilities(std::span<const std::string> requested,
                                            std::span<const std::string> offered);
// The clipboard policy of a connection with these grants: every format both
// ways with files when "clipboard" is granted, else the disabled default.
state::ClipboardPolicy clipboard_policy(std::span<const std::string> granted);

// device_state and prompt frames (windows.cpp).
protocol::WindowFrame device_state_frame(const device::DeviceView& view, bool portable, bool online,
                                         std::string update_version,
                                         std::vector<protocol::DeviceStateConnection> connections);
protocol::WindowFrame window_prompt_frame(protocol::PromptKind kind, std::string_view request_id,
                                          std::string_view operator_name,
                                          std::string_view tenant_name, Clock::duration timeout);
std::vector<protocol::DeviceStateConnection> admitted_quick_connections(
    std::span<const state::ConnectionRecord> records);

// Registration feedback to windows (registration.cpp).
std::string_view registration_failure_code(const registration::RegistrationError& error);
// POSTs `body` to the connection's `suffix` ("/accept" or "/attempt") and
// reads the answer as an attempt bundle.
Task<rest::RestResult<rest::AttemptBundle>> post_for_bundle(
    std::shared_ptr<const rest::BackendRest> rest, std::string service_connection_id,
    std::string_view suffix, pelm_base::json::String body);
Task<Result<void>> send_registration_progress(state::AgentHandle window,
                                              protocol::RegistrationOperation operation);
Task<Result<void>> send_registration_accepted(state::AgentHandle window);
Task<void> send_registration_failure(state::AgentHandle window, std::string code,
                                     std::string message);
// The same for a registration failure: its code and its display text.
Task<void> send_registration_failure(state::AgentHandle window,
                                     registration::RegistrationError error);
// The gateway a token join registers at: `requested` (or `current` when it is
// only white space) in normal form; "gateway was fixed during installation"
// when `locked` and it differs from `current`.
std::expected<std::string, registration::RegistrationError> resolve_registration_gateway(
    std::string_view current, bool locked, std::string_view requested, bool allow_insecure);
Task<void> send_install_result(state::AgentHandle window, std::string status, std::string message);

// The gateway a token join registers at: the normal form of `requested`
// (empty: the current one), refused when it differs from a locked one.
registration::RegistrationResult<std::string> resolve_registration_gateway(
    std::string_view current, bool locked, std::string_view requested, bool allow_insecure);

// Runs join_with_token to its end and drops its outcome.
Task<void> join_task(std::shared_ptr<ServiceRuntime> runtime, state::AgentHandle window,
                     std::string gateway_url, pelm_base::secret::SecretString registration_token,
                     pelm_base::secret::SecretString authorization = {});

// One backend event handled concurrently with the main loop (a connection
// or retarget request); logs "concurrent backend request handling failed".
Task<void> backend_request_task(std::shared_ptr<ServiceRuntime> runtime,
                                backend::BackendEvent event, ControlTx control,
                                SessionsTx sessions_tx);

}  // namespace pelm_service::runtime

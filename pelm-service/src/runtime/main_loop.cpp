// The service's start-up and main loop: one task that waits on fourteen
// sources at once and handles one item at a time.
#include <csignal>
#include <string>
#include <utility>
#include <variant>

#include "pelm-base/src/async/signal.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/version.hpp"
#include "pelm-service/src/backend/task.hpp"
#include "pelm-service/src/ipc/macos/listener.hpp"
#include "pelm-service/src/rest/rest.hpp"
#include "pelm-service/src/rmm/supervisor.hpp"
#include "pelm-service/src/runtime/endpoint.hpp"
#include "pelm-service/src/runtime/loop.hpp"

namespace pelm_service::runtime {

namespace log = pelm_base::log;

namespace {

// The backend task as the loop runs it; it publishes the loss signal itself.
Task<LongTaskOutcome> run_backend_task(backend::BackendInputs inputs) {
  auto result = co_await backend::run_backend(std::move(inputs));
  co_return result;
}

Task<LongTaskOutcome> run_ipc_task(IpcTaskEnds ends) {
  auto workers = ends.rmm ? ends.rmm->workers() : rmm::WorkerRegistry::create();
  auto result = co_await ipc::macos::run(
      std::move(*ends.listener), std::move(ends.path), ends.bootstrap_timeout,
      std::move(ends.agents), std::move(workers), std::move(ends.events), std::move(ends.stopping));
  if (!result) co_return std::unexpected(result.error().to_string());
  co_return LongTaskOutcome{};
}

LongTaskHandle default_start_backend(const async::Executor& ex, BackendTaskEnds ends,
                                     std::optional<rest::UpdateResult> update) {
  backend::BackendInputs inputs{
      .config = std::move(ends.config),
      .device = std::move(ends.device),
      .sessions = std::move(ends.sessions),
      .control = std::move(ends.control),
      .events = std::move(ends.events),
      .install_running = std::move(ends.install_running),
      .shutdown = std::move(ends.stopping),
      .mode = ends.mode,
      .rmm_available = ends.rmm_available,
      .update_result = std::move(update),
  };
  inputs.loss.emplace(std::move(ends.loss));
  auto task = run_backend_task(std::move(inputs));
  return async::spawn(ex, std::move(task));
}

LongTaskHandle default_start_ipc(const async::Executor& ex, IpcTaskEnds ends) {
  auto task = run_ipc_task(std::move(ends));
  return async::spawn(ex, std::move(task));
}

// The shutdown signal: SIGTERM's listener is installed first (its failure
// ends the routine with that error), then SIGINT's; whichever arrives first
// wins, and when both are pending the select picks one at random.
Task<std::expected<int, std::string>> shutdown_signal() {
  const auto ex = co_await async::current_executor;
  auto term = async::Signals::listen(ex, {SIGTERM});
  if (!term) co_return std::unexpected(term.error().message());
  auto interrupt = async::Signals::listen(ex, {SIGINT});
  if (!interrupt) co_return std::unexpected(interrupt.error().message());
  async::SelectRng rng;
  auto r = co_await async::select(rng, async::on(*interrupt), async::on(*term));
  co_return r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
}

// Never ends; stands in for the signal routine when signals are not heard.
Task<std::expected<int, std::string>> no_signal() {
  for (;;) co_await async::sleep(std::chrono::hours(24));
}

Task<void> run_rmm_query(std::shared_ptr<rmm::RmmSupervisor> rmm,
                         std::shared_ptr<const rest::BackendRest> rest,
                         backend::RmmQueryEvent query) {
  co_await rmm->handle_query(std::move(rest), std::move(query));
}

Task<void> run_rmm_stream(std::shared_ptr<rmm::RmmSupervisor> rmm,
                          backend::RmmStreamRequestedEvent stream, std::string url, bool insecure) {
  co_await rmm->handle_stream(std::move(stream), std::move(url), insecure);
}

// How a turn of the loop ended: go on, or stop with this result.
using Turn = std::optional<Result<void>>;

Turn stop_with(std::string text) { return Turn(std::unexpected(service_error(std::move(text)))); }
Turn stop_ok() { return Turn(Result<void>{}); }

class MainLoop {
 public:
  MainLoop(ServiceRuntime& rt, LoopState& loop, const LoopHooks& hooks,
           const async::WatchReceiver<std::uint64_t>& loss)
      : rt_(rt), loop_(loop), hooks_(hooks), loss_(loss) {}

  Task<Turn> backend_event(backend::BackendEvent event) {
    if (event.get_if<backend::BackendEvent::HandedOver>()) {
      PELM_INFO(kLogTarget, "this device was handed over to the installed service; stopping");
      co_return stop_ok();
    }
    const bool offline = event.get_if<backend::BackendEvent::Offline>() != nullptr;
    if (auto* reg = event.get_if<backend::BackendEvent::Registered>(); reg || offline) {
      if (reg) {
        // A loss published after this notice was queued means its session
        // is gone already: take the loss first, and never hand the dead
        // session's REST handle to the runtime.
        const std::uint64_t pending = *loss_.borrow();
        co_await backend_loss(pending);
        if (reg->generation < loop_.loss_generation) {
          ignored_stale_registration(reg->generation);
          co_return Turn{};
        }
      }
      const std::uint64_t generation = reg ? reg->generation : 0;
      co_await loop_.requests.shutdown();
      if (reg && generation > loop_.registration_generation) {
        loop_.registration_generation = generation;
      }
      co_await inline_event(std::move(event));
      co_return Turn{};
    }
    const backend::ServiceConnectionRequested* request = nullptr;
    if (auto* c = event.get_if<backend::BackendEvent::ConnectionRequested>()) request = &c->request;
    if (auto* r = event.get_if<backend::BackendEvent::RetargetRequested>()) request = &r->request;
    if (request) {
      if (loop_.requests.size() >= kRequestTaskLimit) {
        const std::string id = request->service_connection_id;
        PELM_WARN(kLogTarget, "backend request concurrency limit reached; rejecting new request",
                  {"service_connection_id", id});
        auto rejected = co_await rt_.reject_connection(
            id, "service_busy", "service is already preparing the maximum number of connections",
            loop_.control);
        if (!rejected) {
          PELM_ERROR(kLogTarget, "failed to reject overloaded backend request",
                     {"error", log::display(rejected.error())});
        }
        co_return Turn{};
      }
      const auto ex = co_await async::current_executor;
      auto task = hooks_.request_task(rt_.shared_from_this(), std::move(event), loop_.control,
                                      loop_.sessions_tx);
      loop_.requests.spawn(ex, std::move(task));
      co_return Turn{};
    }
    if (auto* q = event.get_if<backend::BackendEvent::RmmQuery>()) {
      auto rest = co_await rt_.current_rest();
      const auto ex = co_await async::current_executor;
      auto task = run_rmm_query(rt_.rmm, std::move(rest), std::move(q->event));
      loop_.rmm_tasks.spawn(ex, std::move(task));
      co_return Turn{};
    }
    if (auto* s = event.get_if<backend::BackendEvent::RmmStreamRequested>()) {
      auto url = rt_.config->channel_url();
      if (!url) {
        PELM_ERROR(kLogTarget, "backend event handling failed",
                   {"error", log::display(url.error())});
        co_return Turn{};
      }
      const auto ex = co_await async::current_executor;
      auto task = run_rmm_stream(rt_.rmm, std::move(s->event), std::move(*url),
                                 rt_.config->allow_insecure_ws);
      loop_.rmm_tasks.spawn(ex, std::move(task));
      co_return Turn{};
    }
    co_await inline_event(std::move(event));
    co_return Turn{};
  }

  Task<void> inline_event(backend::BackendEvent event) {
    auto handled =
        co_await rt_.handle_backend_event(std::move(event), loop_.control, loop_.sessions_tx);
    if (!handled) {
      PELM_ERROR(kLogTarget, "backend event handling failed",
                 {"error", log::display(handled.error())});
    }
  }

  // A loss is handled once; it also stands for the offline notice, which
  // the backend task drops when the inbound queue is full.
  Task<void> backend_loss(std::uint64_t generation) {
    if (generation <= loop_.loss_generation) co_return;
    loop_.loss_generation = generation;
    if (generation <= loop_.registration_generation) co_return;
    co_await loop_.requests.shutdown();
    PELM_WARN(kLogTarget, "backend transport failed; terminating Linux session authority",
              {"generation", generation});
    co_await rt_.lose_backend_session("backend_transport_failed");
  }

  // The reconciliation step of a poll tick or a settle item.
  Task<void> reconcile(std::string_view failure_text) {
    auto changed = co_await rt_.reconcile_os_sessions(loop_.control, loop_.sessions_tx);
    co_await rt_.maintain_window(loop_.sessions_tx, false);
    if (!changed) {
      PELM_WARN(kLogTarget, failure_text, {"error", log::display(changed.error())});
      co_return;
    }
    if (*changed) {
      const auto ex = co_await async::current_executor;
      schedule_session_convergence_checks(loop_.convergence, loop_.settle_tx, ex);
    }
  }

 private:
  static void ignored_stale_registration(std::uint64_t generation) {
    PELM_INFO(kLogTarget, "ignored the registration of a lost backend session",
              {"generation", generation});
  }

  ServiceRuntime& rt_;
  LoopState& loop_;
  const LoopHooks& hooks_;
  const async::WatchReceiver<std::uint64_t>& loss_;
};

}  // namespace

Task<std::shared_ptr<const rest::BackendRest>> ServiceRuntime::current_rest() {
  auto guard = co_await rest->lock();
  std::shared_ptr<const rest::BackendRest> handle = *guard;
  co_return handle;
}

Task<Result<void>> ServiceRuntime::run_with_signals(async::WatchReceiver<bool> stop_requests,
                                                    LoopHooks hooks) {
  if (!hooks.start_backend) hooks.start_backend = default_start_backend;
  if (!hooks.start_ipc) hooks.start_ipc = default_start_ipc;
  if (!hooks.request_task) hooks.request_task = backend_request_task;

  // Steps 1 to 3: the endpoint. Nothing has been started when they fail.
  const auto reach = mode == mode::ServiceMode::Machine ? ipc::macos::EndpointReach::every_account
                                                        : ipc::macos::EndpointReach::owner_only;
  auto listener = co_await prepare_ipc_endpoint(config->local_endpoint, reach);
  if (!listener) co_return std::unexpected(std::move(listener.error()));

  // Step 4: queues, watch values and the set-once slot.
  state::CatalogSnapshot first;
  {
    auto catalog = co_await sessions->lock();
    first = catalog->snapshot();
  }
  auto [events_tx, events_rx] =
      async::channel<backend::BackendEvent>(backend::kInboundQueueCapacity);
  auto [control_tx, control_rx] =
      async::channel<backend::BackendControl>(backend::kControlQueueCapacity);
  auto [agent_tx, agent_rx] = async::channel<ipc::AgentIpcEvent>(ipc::kAgentIpcEventCapacity);
  auto [stopping_tx, stopping_rx] = async::watch<bool>(false);
  auto [settle_tx, settle_rx] = async::channel<std::monostate>(kSettleCapacity);
  auto [loss_tx, loss_rx] = async::watch<std::uint64_t>(0);
  auto [snapshots_tx, snapshots_rx] = async::watch<state::CatalogSnapshot>(first);
  auto device_rx = device->subscribe();
  // A sender already in the slot (an earlier run's) stays; the new one is
  // dropped there.
  (void)ipc_events->set(agent_tx);

  LoopState loop{
      .control = control_tx,
      .sessions_tx = std::make_shared<SessionsWatch>(std::move(snapshots_tx)),
      .stopping = std::move(stopping_tx),
      .settle_tx = settle_tx,
  };
  const auto ex = co_await async::current_executor;

  // Step 5: the IPC server.
  {
    IpcTaskEnds ends{
        .listener = std::move(*listener),
        .path = config->local_endpoint,
        .bootstrap_timeout = from_ms(config->agent_bootstrap_timeout_ms),
        .agents = agents,
        .rmm = rmm,
        .events = agent_tx,
        .stopping = stopping_rx,
    };
    loop.ipc_task = hooks.start_ipc(ex, std::move(ends));
  }

  // Step 6: the window session's permission status starts all false.
  {
    auto catalog = co_await sessions->lock();
    if (auto target = catalog->permission_target()) {
      const auto& generation = target->view.os_session_generation;
      if (!catalog->permission_status(generation) &&
          catalog->set_permission_status(generation, state::AgentPermissionStatus{})) {
        publish_snapshot(loop.sessions_tx, catalog->snapshot());
      }
    }
  }

  // Steps 7 and 8: the update outcome and the backend task.
  auto update = co_await report_startup_update();
  {
    BackendTaskEnds ends{
        .config = config,
        .device = device,
        .mode = mode,
        .sessions = snapshots_rx,
        .stopping = stopping_rx,
        .events = events_tx,
        .control = std::move(control_rx),
        .loss = std::move(loss_tx),
        .install_running = install_running,
        .rmm_available = rmm && rmm->available(),
    };
    loop.backend_task = hooks.start_backend(ex, std::move(ends), std::move(update));
  }
  // The loop keeps no sender of its own inbound queue: the backend task is
  // its only producer, and the queue closes when that task is gone.
  { auto drop = std::move(events_tx); }

  // Step 9: the window.
  co_await maintain_window(loop.sessions_tx, true);

  // Step 10: timers (the first poll one full period after the start, the
  // first maintenance step at once) and the signal routine.
  async::Interval poll(config->session_poll_interval(), async::Interval::FirstTick::AfterPeriod);
  async::Interval maintenance(std::chrono::seconds(1), async::Interval::FirstTick::Now);
  {
    auto routine = hooks.listen_signals ? shutdown_signal() : no_signal();
    loop.signal_task = async::spawn(ex, std::move(routine));
  }
  auto gateway_ticket = gateway_changed.ticket();

  // Step 11.
  {
    const auto view = device->view();
    PELM_INFO(kLogTarget, "service started",
              {"mode", mode == mode::ServiceMode::Machine ? "installed" : "portable"},
              {"computer_id", view.computer_id}, {"tenant_id", view.tenant_id},
              {"endpoint", log::display(config->local_endpoint)}, {"version", pelm_base::kVersion});
  }

  MainLoop handlers(*this, loop, hooks, loss_rx);
  async::SelectRng rng =
      hooks.select_seed ? async::SelectRng(*hooks.select_seed) : async::SelectRng();
  Result<void> result;
  for (;;) {
    const bool requests_active = !loop.requests.empty();
    const bool rmm_active = !loop.rmm_tasks.empty();
    auto r = co_await async::select(
        rng, async::on(events_rx), async::on(loss_rx),
        async::enabled(requests_active, async::on(loop.requests)),
        async::enabled(rmm_active, async::on(loop.rmm_tasks)), async::on(agent_rx),
        async::on(device_rx), async::on(gateway_ticket), async::on(poll), async::on(settle_rx),
        async::on(maintenance), async::on(loop.signal_task), async::on(stop_requests),
        async::on(loop.backend_task), async::on(loop.ipc_task));
    Turn turn;
    switch (r.index()) {
      case 0: {
        auto& event = std::get<0>(r);
        if (!event) {
          turn = stop_with("backend event channel closed");
          break;
        }
        turn = co_await handlers.backend_event(std::move(*event));
        break;
      }
      case 1: {
        if (!std::get<1>(r)) {
          turn = stop_with("backend loss signal channel closed");
          break;
        }
        const std::uint64_t generation = *loss_rx.borrow_and_update();
        co_await handlers.backend_loss(generation);
        break;
      }
      case 2: {
        auto& ended = std::get<2>(r);
        if (!ended && ended.error().is_panic()) {
          PELM_ERROR(kLogTarget, "backend request task failed",
                     {"error", log::display(ended.error())});
        }
        break;
      }
      case 3: {
        auto& ended = std::get<3>(r);
        if (!ended && ended.error().is_panic()) {
          PELM_ERROR(kLogTarget, "rmm query task failed", {"error", log::display(ended.error())});
        }
        break;
      }
      case 4: {
        auto& event = std::get<4>(r);
        if (!event) {
          turn = stop_with("agent IPC event channel closed");
          break;
        }
        auto handled = co_await handle_ipc_event(std::move(*event), loop.control, loop.sessions_tx);
        if (!handled) {
          PELM_ERROR(kLogTarget, "agent IPC event handling failed",
                     {"error", log::display(handled.error())});
        }
        break;
      }
      case 5: {
        if (!std::get<5>(r)) {
          turn = stop_with("device state channel closed");
          break;
        }
        const auto view = *device_rx.borrow_and_update();
        PELM_INFO(kLogTarget, "device state changed", {"computer_id", view.computer_id},
                  {"tenant_id", view.tenant_id});
        co_await maintain_window(loop.sessions_tx, false);
        co_await push_window_state();
        break;
      }
      case 6:
        turn = stop_with("the registration gateway changed; restarting to register there");
        break;
      case 7:
        co_await handlers.reconcile("OS session reconciliation failed");
        break;
      case 8:
        if (!std::get<8>(r)) {
          turn = stop_with("session settle channel closed");
          break;
        }
        co_await handlers.reconcile("settling OS session reconciliation failed");
        break;
      case 9: {
        // A login, a logout or a switch of the active session is acted on
        // within the second, not at the next poll: a session that ended
        // must not stay controlled until then. So is a desktop coming back.
        bool ask = host->sessions_changed();
        if (!ask) ask = co_await desktop_awaited();
        if (ask) {
          co_await handlers.reconcile("event-driven OS session reconciliation failed");
        }
        co_await maintenance_step(loop.control, loop.sessions_tx);
        const bool in_place = co_await maybe_apply_update();
        if (in_place) turn = stop_with("the update is in place; restarting into the new version");
        break;
      }
      case 10: {
        auto& ended = std::get<10>(r);
        if (!ended) {
          turn = stop_with(ended.error().to_string());
        } else if (!*ended) {
          turn = stop_with(ended->error());
        } else {
          PELM_INFO(kLogTarget, "shutdown signal received", {"signal", **ended});
          turn = stop_ok();
        }
        break;
      }
      case 11: {
        if (!std::get<11>(r)) {
          turn = stop_with("service manager signal channel closed");
          break;
        }
        const bool stop = *stop_requests.borrow_and_update();
        if (stop) turn = stop_ok();
        break;
      }
      case 12:
        turn = Turn(std::unexpected(flatten_task("backend", std::get<12>(r))));
        break;
      case 13:
        turn = Turn(std::unexpected(flatten_task("IPC", std::get<13>(r))));
        break;
      default:
        break;
    }
    if (turn) {
      result = std::move(*turn);
      break;
    }
  }
  auto done = co_await shut_down(*this, loop, std::move(result));
  co_return done;
}

}  // namespace pelm_service::runtime

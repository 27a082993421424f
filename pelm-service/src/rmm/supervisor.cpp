#include "pelm-service/src/rmm/supervisor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/process/executable.hpp"
#include "pelm-service/src/device/record.hpp"
#include "pelm-service/src/platform/host_platform.hpp"
#include "pelm-service/src/platform/macos_launchd_worker.hpp"
#include "pelm-service/src/rest/rest.hpp"

namespace pelm_service::rmm {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace log = pelm_base::log;
namespace proto = pelm_rmm_proto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "pelm_service::rmm";

TaskResult failure(std::string code, std::optional<std::string> message = std::nullopt) {
  return TaskResult::failed(std::move(code), std::move(message));
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

enum class Allowed { RootOnly, SessionOnly, Either };

Allowed allowed_contexts(TaskKind kind) {
  switch (kind) {
    case TaskKind::ActionRestartPrompt:
    case TaskKind::ActionShutdownPrompt:
    case TaskKind::ActionLogout:
    case TaskKind::ActionLockScreen:
      return Allowed::SessionOnly;
    case TaskKind::SwiApplications:
    case TaskKind::SwiServices:
    case TaskKind::ShellExec:
    case TaskKind::Term:
      return Allowed::Either;
    default:
      return Allowed::RootOnly;
  }
}

// The catalog entry as the worker launch takes it.
protocol::DiscoveredSession discovered_of(const state::SessionEntry& e) {
  protocol::DiscoveredSession d;
  d.os_session_id = e.view.os_session_id;
  d.os_session_generation = e.platform_generation;
  d.username = e.view.username;
  d.display_name = e.view.display_name;
  d.protocol = e.view.protocol;
  d.cgs_session_id = e.cgs_session_id;
  d.uid = e.uid;
  d.on_console = e.view.on_console;
  d.login = e.view.login;
  d.state = e.discovered_state;
  return d;
}

// The first of an outcome, the deadline, or (when `exit` is given) the
// worker's exit; nothing is lost when another branch wins.
struct Waited {
  std::optional<OutcomeEnd> end;
  std::optional<std::string> exit;
};

Task<Waited> wait_first(OutcomeReceiver& outcome, Clock::time_point deadline,
                        async::JoinHandle<std::string>* exit) {
  async::SelectRng rng;
  const async::Deadline due(deadline);
  if (exit == nullptr) {
    auto r = co_await async::select(rng, async::on(outcome), async::on(due));
    if (r.index() == 1) co_return Waited{OutcomeEnd(DeadlinePassed{}), std::nullopt};
    auto& got = std::get<0>(r);
    if (!got) co_return Waited{OutcomeEnd(OutcomeClosed{}), std::nullopt};
    co_return Waited{OutcomeEnd(std::move(*got)), std::nullopt};
  }
  auto r = co_await async::select(rng, async::on(outcome), async::on(due), async::on(*exit));
  if (r.index() == 1) co_return Waited{OutcomeEnd(DeadlinePassed{}), std::nullopt};
  if (r.index() == 2) {
    auto& ended = std::get<2>(r);
    co_return Waited{std::nullopt, ended ? *ended : ended.error().to_string()};
  }
  auto& got = std::get<0>(r);
  if (!got) co_return Waited{OutcomeEnd(OutcomeClosed{}), std::nullopt};
  co_return Waited{OutcomeEnd(std::move(*got)), std::nullopt};
}

// Stops a wait for the worker's exit before anything else touches the child.
Task<void> stop_exit_wait(std::optional<async::JoinHandle<std::string>>& h) {
  if (!h) co_return;
  h->abort();
  (void)co_await h->join();
  h.reset();
}

}  // namespace

std::chrono::seconds kind_budget(TaskKind kind) {
  switch (kind) {
    case TaskKind::ReportAll:
      return 120s;
    case TaskKind::SwiApplications:
    case TaskKind::SwiServices:
      return 60s;
    case TaskKind::ShellExec:
      return 75s;
    default:
      return 30s;
  }
}

std::expected<std::pair<TaskKind, Context>, TaskResult> validate_request(
    std::string_view kind_text, const std::optional<json::Value>& context_value, bool stream) {
  // 1. Kind.
  const auto kind = proto::task_kind_from_wire(kind_text);
  if (!kind)
    return std::unexpected(failure("invalid_kind", "unknown kind " + std::string(kind_text)));
  // 2. Class.
  const std::string name(proto::to_string(*kind));
  if (!stream && proto::is_stream_kind(*kind)) {
    return std::unexpected(failure("invalid_kind", name + " is a stream kind"));
  }
  if (stream && !proto::is_stream_kind(*kind)) {
    return std::unexpected(failure("invalid_kind", name + " is a query kind"));
  }
  // 3. Context, or the kind's default.
  const Allowed allowed = allowed_contexts(*kind);
  Context context = allowed == Allowed::RootOnly ? Context::root() : Context::session();
  if (context_value && !context_value->is_null()) {
    auto decoded = proto::read_context(*context_value);
    if (!decoded) {
      return std::unexpected(
          failure("invalid_context", "malformed context: " + decoded.error().message));
    }
    context = std::move(**decoded);
  }
  // 4. Allowed for the kind.
  const bool ok = allowed == Allowed::Either ||
                  (allowed == Allowed::RootOnly && context.is_root()) ||
                  (allowed == Allowed::SessionOnly && !context.is_root());
  if (!ok) {
    return std::unexpected(
        failure("invalid_context",
                name + " cannot run in a " + std::string(context.type_name()) + " context"));
  }
  return std::make_pair(*kind, std::move(context));
}

std::expected<std::filesystem::path, std::string> check_worker_executable(
    const std::filesystem::path& executable, std::uint32_t service_uid) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(executable, ec);
  if (ec) return std::unexpected(pelm_base::error::OsError::from_error_code(ec).to_string());
  struct stat st {};
  if (::lstat(canonical.c_str(), &st) != 0) {
    return std::unexpected(pelm_base::error::os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected("worker is not a regular file: " + canonical.string());
  const bool owner_ok = st.st_uid == 0 || st.st_uid == service_uid;
  if (!owner_ok || (st.st_mode & 022) != 0 || (st.st_mode & 0111) == 0) {
    return std::unexpected("unsafe worker executable: " + canonical.string());
  }
  return canonical;
}

namespace {

// The worker is this program started with the role "worker", unless the
// options name another.
std::expected<std::filesystem::path, std::string> worker_program(
    const std::optional<std::filesystem::path>& named, std::uint32_t service_uid) {
  if (named) return check_worker_executable(*named, service_uid);
  auto self = pelm_base::process::running_executable();
  if (!self) return std::unexpected(self.error().to_string());
  return check_worker_executable(*self, service_uid);
}

}  // namespace

TaskResult outcome_to_result(OutcomeEnd end, std::string_view task_id) {
  if (std::holds_alternative<DeadlinePassed>(end)) {
    PELM_WARN(kTarget, "rmm worker deadline expired; killing it", {"task_id", task_id});
    return failure("timeout");
  }
  if (std::holds_alternative<OutcomeClosed>(end)) {
    PELM_WARN(kTarget, "rmm worker reservation was dropped before a result", {"task_id", task_id});
    return failure("worker_failed", "worker never connected");
  }
  auto& outcome = std::get<WorkerOutcome>(end);
  if (auto* r = std::get_if<WorkerOutcome::Result>(&outcome.v)) return std::move(r->result);
  if (std::holds_alternative<WorkerOutcome::StreamAttached>(outcome.v)) {
    PELM_WARN(kTarget, "query worker sent rmm_stream_attached", {"task_id", task_id});
    return failure("worker_failed", "query worker answered as a stream");
  }
  if (std::holds_alternative<WorkerOutcome::Telemetry>(outcome.v)) {
    PELM_WARN(kTarget, "worker answered as the telemetry worker", {"task_id", task_id});
    return failure("worker_failed", "worker answered as the telemetry worker");
  }
  const auto& failed = std::get<WorkerOutcome::Failed>(outcome.v);
  PELM_WARN(kTarget, "rmm worker failed", {"task_id", task_id}, {"detail", failed.error});
  return failure("worker_failed", failed.error);
}

// ---- the supervisor ------------------------------------------------------------------

std::shared_ptr<RmmSupervisor> RmmSupervisor::create(Options options) {
  return std::shared_ptr<RmmSupervisor>(new RmmSupervisor(std::move(options)));
}

RmmSupervisor::RmmSupervisor(Options options)
    : options_(std::move(options)),
      registry_(WorkerRegistry::create()),
      query_slots_(std::make_shared<async::Semaphore>(kQuerySlots)),
      backend_query_slots_(std::make_shared<async::Semaphore>(kBackendQuerySlots)),
      stream_slots_(std::make_shared<async::Semaphore>(kStreamSlots)) {
  auto checked = worker_program(options_.executable, static_cast<std::uint32_t>(::geteuid()));
  if (checked) {
    worker_executable_ = std::move(*checked);
    PELM_INFO(kTarget, "RMM worker found; advertising rmm.v1",
              {"worker", log::display(*worker_executable_)});
  } else {
    PELM_WARN(kTarget, "RMM worker unavailable; rmm.v1 not advertised",
              {"error", log::display(checked.error())});
  }

  TelemetryStarterOptions telemetry;
  telemetry.worker_executable = worker_executable_;
  telemetry.worker_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.worker_timeout);
  telemetry.registry = registry_;
  telemetry.expected_uid = options_.service_uid;
  const std::string endpoint = options_.endpoint;
  // The telemetry worker runs for the machine as a whole: a root child.
  telemetry.launch = [endpoint](const WorkerReservation& r)
      -> Task<std::expected<std::unique_ptr<WorkerProcess>, std::string>> {
    const async::Executor ex = co_await async::current_executor;
    auto child = spawn_root_worker(ex, r.expected_executable, endpoint, r.task_id);
    if (!child) co_return std::unexpected(child.error().to_string());
    co_return std::make_unique<WorkerProcess>(std::move(*child));
  };
  telemetry_ = std::make_shared<TelemetryStarter>(std::move(telemetry));
}

void RmmSupervisor::attach_sessions(std::shared_ptr<SharedCatalog> catalog) {
  std::lock_guard lock(host_mu_);
  options_.catalog = std::move(catalog);
}

void RmmSupervisor::attach_platform(std::shared_ptr<const platform::macos::HostPlatform> platform) {
  std::lock_guard lock(host_mu_);
  options_.platform = std::move(platform);
}

void RmmSupervisor::attach_rest_slot(std::shared_ptr<rest::RestSlot> slot) {
  std::lock_guard lock(host_mu_);
  rest_slot_ = std::move(slot);
}

std::shared_ptr<rest::RestSlot> RmmSupervisor::rest_slot() const {
  std::lock_guard lock(host_mu_);
  return rest_slot_;
}

std::shared_ptr<SharedCatalog> RmmSupervisor::catalog() const {
  std::lock_guard lock(host_mu_);
  return options_.catalog;
}

std::shared_ptr<const platform::macos::HostPlatform> RmmSupervisor::platform() const {
  std::lock_guard lock(host_mu_);
  return options_.platform;
}

Task<std::vector<ActiveTask>> RmmSupervisor::active_tasks() {
  auto g = co_await active_.lock();
  co_return *g;
}

Task<std::expected<RmmSupervisor::Target, TaskResult>> RmmSupervisor::session_target(
    const Context& context) {
  if (context.is_root()) co_return Target{};
  std::optional<state::SessionEntry> entry;
  if (auto sessions = catalog()) {
    auto g = co_await sessions->lock();
    entry = g->rmm_target(context.session_id, context.session_generation);
  }
  if (!entry) {
    if (!context.session_id) {
      co_return std::unexpected(failure("no_such_session", "no console user session"));
    }
    std::string message = "OS session " + *context.session_id;
    if (context.session_generation) message += " generation " + *context.session_generation;
    co_return std::unexpected(failure("no_such_session", message + " is not in the catalog"));
  }
  if (!entry->uid || *entry->uid == 0) {
    co_return std::unexpected(failure("no_such_session", "OS session " + entry->view.os_session_id +
                                                             " has no launchable user identity"));
  }
  co_return Target{std::move(entry)};
}

WorkerReservation RmmSupervisor::reservation_for(std::string task_id, proto::ServiceFrame frame,
                                                 const Target& target,
                                                 Clock::duration task_timeout) const {
  WorkerReservation r{std::move(task_id), worker_executable_->string(), std::move(frame)};
  if (target.session) {
    r.target_uid = target.session->uid;
    r.target_os_session = target.session->cgs_session_id;
  } else {
    r.target_uid = static_cast<std::uint32_t>(::geteuid());
  }
  r.deadline = Clock::now() + options_.worker_timeout;
  r.run_timeout = task_timeout;
  return r;
}

Task<std::expected<WorkerProcess, std::string>> RmmSupervisor::launch(
    const WorkerReservation& reservation, const Target& target) {
  if (!target.session) {
    const async::Executor ex = co_await async::current_executor;
    auto child = spawn_root_worker(ex, reservation.expected_executable, options_.endpoint,
                                   reservation.task_id);
    if (!child) co_return std::unexpected(child.error().to_string());
    co_return WorkerProcess(std::move(*child));
  }
  const auto host = platform();
  if (!host) {
    co_return std::unexpected(
        std::string("session workers cannot be launched without the host platform"));
  }
  platform::macos_launchd::WorkerLaunchRequest request{reservation.expected_executable,
                                                       options_.endpoint, reservation.task_id,
                                                       reservation.deadline};
  platform::macos_launchd::LaunchdAgentManager manager = host->launchd();
  std::optional<protocol::DiscoveredSession> session = discovered_of(*target.session);
  auto launched = co_await platform::macos_launchd::launch_worker(
      std::move(manager), std::move(request), std::move(session));
  if (!launched) co_return std::unexpected(launched.error().to_string());
  co_return std::move(*launched);
}

// ---- queries ---------------------------------------------------------------------------

Task<void> RmmSupervisor::handle_query(std::shared_ptr<const rest::BackendRest> rest,
                                       backend::RmmQueryEvent query) {
  const auto start = Clock::now();
  const bool backend_origin = query.origin && *query.origin == "backend";
  const std::string kind = query.kind;
  TaskResult result =
      co_await run_query_from(query.kind, std::move(query.params), std::move(query.context),
                              backend_origin, query.query_id);
  PELM_INFO(kTarget, "rmm query finished", {"query_id", query.query_id}, {"kind", kind},
            {"origin", query.origin.value_or("client")},
            {"status", proto::to_string(result.status)}, {"error", result.error.value_or("")},
            {"elapsed_ms", elapsed_ms(start)});
  if (!rest) {
    PELM_WARN(kTarget, "backend is offline; dropping rmm result", {"query_id", query.query_id});
    co_return;
  }
  auto segment = rest::path_segment(query.query_id);
  if (!segment) {
    PELM_WARN(kTarget, "backend rejected the rmm result", {"query_id", query.query_id},
              {"error", log::display(segment.error())});
    co_return;
  }
  auto body = json::write(result.to_value());
  if (!body) {
    PELM_WARN(kTarget, "backend rejected the rmm result", {"query_id", query.query_id},
              {"error", log::display(body.error().to_string())});
    co_return;
  }
  const std::string path = "/rmm/queries/" + *segment + "/result";
  auto done = co_await post_result(*rest, path, *body);
  if (!done && !done.error().is_transport() && done.error().http_status() == 401) {
    // The backend session was renewed while the query ran: its token is no
    // longer valid, the current session's is.
    std::shared_ptr<const rest::BackendRest> current;
    if (auto slot = rest_slot()) {
      auto guard = co_await slot->lock();
      current = *guard;
    }
    if (current && current != rest) {
      PELM_INFO(kTarget, "posting the rmm result again with the current backend session",
                {"query_id", query.query_id});
      done = co_await post_result(*current, path, *body);
    }
  }
  if (!done) {
    PELM_WARN(kTarget, "backend rejected the rmm result", {"query_id", query.query_id},
              {"error", log::display(done.error())});
  }
}

Task<rest::RestResult<void>> RmmSupervisor::post_result(const rest::BackendRest& rest,
                                                        std::string path, std::string body) {
  auto request = rest.post(rest.base() + path);
  if (!request) co_return std::unexpected(std::move(request.error()));
  request->header("content-type", "application/json");
  request->json_body(body);
  auto sent = co_await request->send_without_success_body();
  co_return rest::expect_success(std::move(sent));
}

Task<TaskResult> RmmSupervisor::run_query_from(std::string kind, json::Value params,
                                               std::optional<json::Value> context,
                                               bool backend_origin, std::string query_id) {
  // 1. Without a worker nothing runs.
  if (!worker_executable_) co_return failure("capability_missing");
  // 2. Kind and context.
  auto valid = validate_request(kind, context, false);
  if (!valid) co_return std::move(valid.error());
  const TaskKind task_kind = valid->first;
  const Context ctx = valid->second;
  // 3. Where.
  auto target = co_await session_target(ctx);
  if (!target) co_return std::move(target.error());
  // 4. A permit, without waiting.
  auto& pool = backend_origin ? backend_query_slots_ : query_slots_;
  auto permit = pool->try_acquire();
  if (!permit) {
    const std::size_t size = backend_origin ? kBackendQuerySlots : kQuerySlots;
    co_return failure("concurrency_limit", std::to_string(size) + " queries already in flight");
  }
  // 5. The reservation.
  const std::string task_id = device::random_uuid_v4();
  const auto budget = kind_budget(task_kind);
  proto::RmmTask frame{task_id, proto::TaskSpec{task_kind, std::move(params), ctx}};
  WorkerReservation reservation =
      reservation_for(task_id, proto::ServiceFrame(std::move(frame)), *target, budget + 2s);
  PELM_DEBUG(kTarget, "rmm worker reserved", {"query_id", query_id}, {"task_id", task_id},
             {"kind", proto::to_string(task_kind)});
  {
    auto g = co_await active_.lock();
    g->push_back(ActiveTask{task_id, std::string(proto::to_string(task_kind)), {}, Clock::now()});
  }
  // 6. Launch, wait, stop.
  TaskResult result = co_await execute_query(std::move(reservation), std::move(*target), budget);
  {
    auto g = co_await active_.lock();
    std::erase_if(*g, [&](const ActiveTask& t) { return t.task_id == task_id; });
  }
  co_return result;
}

Task<TaskResult> RmmSupervisor::execute_query(WorkerReservation reservation, Target target,
                                              std::chrono::seconds budget) {
  const std::string task_id = reservation.task_id;
  // 1. The slot the worker connection will find.
  auto outcome = co_await registry_->reserve(reservation);
  // 2, 3. The worker.
  auto launched = co_await launch(reservation, target);
  if (!launched) {
    (void)co_await registry_->take_reservation(task_id);
    PELM_WARN(kTarget, "rmm worker spawn failed", {"task_id", task_id},
              {"error", log::display(launched.error())});
    co_return failure("worker_failed", "spawn failed: " + launched.error());
  }
  WorkerProcess worker = std::move(*launched);
  // 4. Its PID, for the worker connection's peer check.
  if (auto pid = worker.pid()) {
    auto committed = co_await registry_->commit_pid(task_id, static_cast<std::int32_t>(*pid));
    if (!committed) {
      (void)co_await registry_->take_reservation(task_id);
      co_await worker.terminate();
      co_return failure("worker_failed", "reservation lost: " + committed.error());
    }
  }
  // 5. The outcome, within the kind's budget counted from here.
  const auto deadline = Clock::now() + budget;
  const async::Executor ex = co_await async::current_executor;
  std::optional<async::JoinHandle<std::string>> exit;
  if (worker.is_root_child()) {
    auto wait = worker.wait_exit();
    exit.emplace(async::spawn(ex, std::move(wait)));
  }
  std::optional<OutcomeEnd> end;
  auto first = co_await wait_first(outcome, deadline, exit ? &*exit : nullptr);
  if (first.end) {
    end = std::move(first.end);
  } else {
    exit.reset();  // it has ended
    // The worker exited. If the worker connection took it, its outcome is
    // still coming; otherwise it never connected.
    const bool accepted = co_await registry_->accepted(task_id);
    if (accepted) {
      auto second = co_await wait_first(outcome, deadline, nullptr);
      end = std::move(second.end);
    } else {
      PELM_WARN(kTarget, "rmm worker exited before connecting", {"task_id", task_id},
                {"status", log::display(*first.exit)});
      (void)co_await registry_->take_reservation(task_id);
      co_return failure("worker_failed", "worker exited before connecting: " + *first.exit);
    }
  }
  co_await stop_exit_wait(exit);
  TaskResult result = outcome_to_result(std::move(*end), task_id);
  // 6. The worker goes after every end, then its slot.
  co_await worker.terminate();
  (void)co_await registry_->take_reservation(task_id);
  co_return result;
}

// ---- streams ---------------------------------------------------------------------------

Task<void> RmmSupervisor::handle_stream(backend::RmmStreamRequestedEvent stream,
                                        std::string channel_url, bool allow_insecure_ws) {
  const auto start = Clock::now();
  const std::string stream_id = stream.stream_id;
  const std::string kind = stream.kind;
  auto r = co_await run_stream(std::move(stream), std::move(channel_url), allow_insecure_ws);
  if (auto* reason = std::get_if<std::string>(&r)) {
    PELM_INFO(kTarget, "rmm stream ended", {"stream_id", stream_id}, {"kind", kind},
              {"end", *reason}, {"elapsed_ms", elapsed_ms(start)});
    co_return;
  }
  const auto& failed = std::get<TaskResult>(r);
  PELM_WARN(kTarget, "rmm stream failed", {"stream_id", stream_id}, {"kind", kind},
            {"error", failed.error.value_or("")}, {"message", failed.message.value_or("")},
            {"elapsed_ms", elapsed_ms(start)});
}

Task<std::variant<std::string, TaskResult>> RmmSupervisor::run_stream(
    backend::RmmStreamRequestedEvent stream, std::string channel_url, bool allow_insecure_ws) {
  using Out = std::variant<std::string, TaskResult>;
  if (!worker_executable_) co_return Out(failure("capability_missing"));
  auto valid = validate_request(stream.kind, stream.context, true);
  if (!valid) co_return Out(std::move(valid.error()));
  const TaskKind task_kind = valid->first;
  const Context ctx = valid->second;
  auto target = co_await session_target(ctx);
  if (!target) co_return Out(std::move(target.error()));
  auto permit = stream_slots_->try_acquire();
  if (!permit) {
    co_return Out(
        failure("concurrency_limit", std::to_string(kStreamSlots) + " streams already open"));
  }
  const std::string task_id = device::random_uuid_v4();
  proto::RmmStreamTask frame{task_id,
                             proto::TaskSpec{task_kind, std::move(stream.params), ctx},
                             stream.stream_id,
                             std::move(channel_url),
                             stream.communication_channel_id,
                             std::string(stream.ticket.expose()),
                             allow_insecure_ws};
  WorkerReservation reservation = reservation_for(task_id, proto::ServiceFrame(std::move(frame)),
                                                  *target, kStreamAttachTimeout);
  PELM_DEBUG(kTarget, "rmm stream worker reserved", {"stream_id", stream.stream_id},
             {"task_id", task_id}, {"kind", proto::to_string(task_kind)});
  {
    auto g = co_await active_.lock();
    // Only an earlier run of the same stream gives way; queries carry no
    // stream id and must never match one that came empty.
    std::erase_if(*g, [&](const ActiveTask& t) {
      return !t.stream_id.empty() && t.stream_id == stream.stream_id;
    });
    g->push_back(ActiveTask{task_id, std::string(proto::to_string(task_kind)), stream.stream_id,
                            Clock::now()});
  }
  auto result = co_await execute_stream(std::move(reservation), std::move(*target),
                                        options_.worker_timeout + kStreamAttachTimeout);
  {
    auto g = co_await active_.lock();
    std::erase_if(*g, [&](const ActiveTask& t) { return t.task_id == task_id; });
  }
  co_return result;
}

Task<std::variant<std::string, TaskResult>> RmmSupervisor::execute_stream(
    WorkerReservation reservation, Target target, Clock::duration attach_wait) {
  using Out = std::variant<std::string, TaskResult>;
  const std::string task_id = reservation.task_id;
  // 1. Launch, as for a query.
  auto outcome = co_await registry_->reserve(reservation);
  auto launched = co_await launch(reservation, target);
  if (!launched) {
    (void)co_await registry_->take_reservation(task_id);
    PELM_WARN(kTarget, "rmm stream worker spawn failed", {"task_id", task_id},
              {"error", log::display(launched.error())});
    co_return Out(failure("worker_failed", "spawn failed: " + launched.error()));
  }
  WorkerProcess worker = std::move(*launched);
  if (auto pid = worker.pid()) {
    auto committed = co_await registry_->commit_pid(task_id, static_cast<std::int32_t>(*pid));
    if (!committed) {
      (void)co_await registry_->take_reservation(task_id);
      co_await worker.terminate();
      co_return Out(failure("worker_failed", "reservation lost: " + committed.error()));
    }
  }
  // 2. Attach.
  const async::Executor ex = co_await async::current_executor;
  std::optional<async::JoinHandle<std::string>> exit;
  if (worker.is_root_child()) {
    auto wait = worker.wait_exit();
    exit.emplace(async::spawn(ex, std::move(wait)));
  }
  const auto attach_deadline = Clock::now() + attach_wait;
  auto first = co_await wait_first(outcome, attach_deadline, exit ? &*exit : nullptr);
  if (!first.end) {
    exit.reset();  // it has ended
    // A worker that answered and then exited (a refused attach) may be
    // reaped before its answer is read: once its connection took the
    // reservation, that answer is still coming.
    const bool accepted = co_await registry_->accepted(task_id);
    if (accepted) {
      auto second = co_await wait_first(outcome, attach_deadline, nullptr);
      first.end = std::move(second.end);
    }
  }
  (void)co_await registry_->take_reservation(task_id);
  if (!first.end) {
    PELM_WARN(kTarget, "rmm stream worker exited before attaching", {"task_id", task_id},
              {"status", log::display(*first.exit)});
    co_return Out(failure("worker_failed", "worker exited before attaching: " + *first.exit));
  }
  auto* got = std::get_if<WorkerOutcome>(&*first.end);
  auto* attached = got ? std::get_if<WorkerOutcome::StreamAttached>(&got->v) : nullptr;
  if (attached == nullptr) {
    // 4. Any other end.
    co_await stop_exit_wait(exit);
    co_await worker.terminate();
    TaskResult mapped = outcome_to_result(std::move(*first.end), task_id);
    if (mapped.is_ok())
      co_return Out(failure("worker_failed", "stream worker answered a query result"));
    co_return Out(std::move(mapped));
  }
  // 3. Attached.
  const auto pid = worker.pid();
  PELM_INFO(kTarget, "rmm stream worker attached", {"task_id", task_id},
            {"pid", static_cast<std::uint64_t>(pid.value_or(0))});
  // 5. Streaming: until the worker's connection ends, the worker exits or
  // the hard cap passes.
  async::OneshotReceiver<std::monostate> ended = std::move(attached->ended);
  const async::Deadline cap(Clock::now() + hard_cap_);
  async::SelectRng rng;
  std::string reason;
  if (exit) {
    auto r = co_await async::select(rng, async::on(ended), async::on(*exit), async::on(cap));
    if (r.index() == 0) {
      reason = "worker connection dropped";
    } else if (r.index() == 1) {
      auto& status = std::get<1>(r);
      PELM_DEBUG(kTarget, "rmm stream worker exited", {"task_id", task_id},
                 {"status", log::display(status ? *status : status.error().to_string())});
      exit.reset();
      reason = "worker exited";
    } else {
      PELM_WARN(kTarget, "rmm stream worker hit the hard cap; killing it", {"task_id", task_id});
      reason = "hard cap";
    }
  } else {
    auto r = co_await async::select(rng, async::on(ended), async::on(cap));
    if (r.index() == 0) {
      reason = "worker connection dropped";
    } else {
      PELM_WARN(kTarget, "rmm stream worker hit the hard cap; killing it", {"task_id", task_id});
      reason = "hard cap";
    }
  }
  // 6.
  co_await stop_exit_wait(exit);
  co_await worker.terminate();
  co_return Out(std::move(reason));
}

}  // namespace pelm_service::rmm

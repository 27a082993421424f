// The service runtime built from fakes, for the runtime's tests.
//
//   RuntimeHarness h;                                  // temp dir, fake host, fake clock
//   h.host->set_sessions({h.session("s1", "gen-1")});  // what discovery reports
//   h.reconcile();                                     // catalog from the fake discovery
//   auto agent = h.attach_agent(entry, "rc");          // a live agent with a readable queue
//   h.block_on(h.rt->expire_leases(h.control_tx()));
//
// The loop runs with hooks that give the test the other ends of its queues:
// the backend event sender, the control receiver, the loss watch's sender,
// the IPC event sender and the stopping flag's receiver.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/oneshot.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/tests/support/log_capture.hpp"
#include "pelm-service/src/ipc/connection.hpp"
#include "pelm-service/src/runtime/runtime.hpp"

namespace pelm_service::runtime_testing {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
using namespace std::chrono_literals;
using pelm_base::async::Task;
using runtime::Clock;
using runtime::Instant;

// Every log event as "LEVEL message fields" (no target).
class LogCapture final : public pelm_base::test_support::LogCapture {
 public:
  LogCapture() : pelm_base::test_support::LogCapture(LineForm::without_target) {}
  static std::shared_ptr<LogCapture> install() { return adopt(std::make_shared<LogCapture>()); }
};

// The monotonic clock of the runtime's deadlines: the real one plus an
// offset the test moves forward.
class FakeClock {
 public:
  Instant now() const { return Clock::now() + Clock::duration(offset_.load()); }
  void advance(Clock::duration d) { offset_ += d.count(); }
  std::function<Instant()> fn() const {
    return [this] { return now(); };
  }

 private:
  std::atomic<Clock::rep> offset_{0};
};

// A live agent registered by the harness or by the fake launcher: its key,
// instance id, PID and the receiving end of its outbound queue.
struct FakeAgent {
  state::AgentKey key;
  std::string agent_instance_id;
  std::int32_t pid = 0;
  std::shared_ptr<async::Receiver<state::AgentOutboundFrame>> outbound;

  // The next frame as text, or none within `limit`.
  std::optional<std::string> next_frame(std::chrono::milliseconds limit = 2000ms) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto f = outbound->try_recv();
      if (f) {
        const auto bytes = f->bytes();
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      ::usleep(2000);
    }
    return std::nullopt;
  }
  // Whether no frame is waiting.
  bool idle() const { return !outbound->try_recv().has_value(); }
};

// What a launch does.
struct LaunchPlan {
  Clock::duration launch_delay{};
  std::optional<std::string> fail;  // the launch error
  bool record_pid = true;
  bool hello = true;  // the agent authenticates after launching
  Clock::duration hello_delay{};
  std::vector<std::string> capabilities{"video", "input", "quick_gate.v1"};
};

class FakeHost final : public runtime::HostAdapter {
 public:
  bool machine_mode() const override { return true; }
  std::uint32_t service_uid() const override { return 0; }
  std::string agent_executable() const override { return "/opt/zedeviv/zedeviv"; }

  Task<runtime::Result<std::vector<protocol::DiscoveredSession>>> enumerate_sessions()
      const override {
    std::lock_guard lock(mu_);
    ++discoveries_;
    if (discovery_error_) co_return std::unexpected(runtime::service_error(*discovery_error_));
    co_return sessions_;
  }

  bool sessions_changed() const override {
    std::lock_guard lock(mu_);
    return std::exchange(sessions_changed_, false);
  }
  // The next sessions_changed() answers true, as a watched host's does
  // after a login or a logout.
  void announce_sessions_change() {
    std::lock_guard lock(mu_);
    sessions_changed_ = true;
  }

  Task<runtime::Result<void>> terminate_agent(std::uint32_t pid) const override {
    std::lock_guard lock(mu_);
    terminated_.push_back({pid, Clock::now()});
    if (failing_terminations_.contains(pid)) {
      co_return std::unexpected(runtime::service_error("no such job"));
    }
    co_return runtime::Result<void>{};
  }

  Task<runtime::Result<std::uint32_t>> launch_agent(
      state::AgentReservation reservation,
      std::shared_ptr<state::AgentRegistry> registry) const override {
    LaunchPlan plan;
    std::int32_t pid = 0;
    {
      std::lock_guard lock(mu_);
      plan = plan_;
      pid = next_pid_++;
      launches_.push_back(reservation);
    }
    if (plan.launch_delay > Clock::duration::zero()) co_await async::sleep(plan.launch_delay);
    if (plan.record_pid) {
      (void)co_await registry->commit_launched_pid(reservation.agent_instance_id, pid);
    }
    if (plan.fail) co_return std::unexpected(runtime::service_error(*plan.fail));
    if (plan.hello) {
      const auto ex = co_await async::current_executor;
      auto hello = say_hello(registry, reservation, pid, plan);
      async::spawn(ex, std::move(hello));
    }
    co_return static_cast<std::uint32_t>(pid);
  }

  void set_sessions(std::vector<protocol::DiscoveredSession> sessions) {
    std::lock_guard lock(mu_);
    sessions_ = std::move(sessions);
  }
  void fail_discovery(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    discovery_error_ = std::move(error);
  }
  void set_plan(LaunchPlan plan) {
    std::lock_guard lock(mu_);
    plan_ = std::move(plan);
  }
  void fail_termination_of(std::uint32_t pid) {
    std::lock_guard lock(mu_);
    failing_terminations_.insert(pid);
  }
  std::vector<std::uint32_t> terminated() const {
    std::lock_guard lock(mu_);
    std::vector<std::uint32_t> out;
    for (const auto& [pid, at] : terminated_) out.push_back(pid);
    return out;
  }
  std::optional<Instant> terminated_at(std::uint32_t pid) const {
    std::lock_guard lock(mu_);
    for (const auto& [p, at] : terminated_) {
      if (p == pid) return at;
    }
    return std::nullopt;
  }
  std::vector<state::AgentReservation> launches() const {
    std::lock_guard lock(mu_);
    return launches_;
  }
  std::vector<FakeAgent> launched_agents() const {
    std::lock_guard lock(mu_);
    return agents_;
  }
  int discoveries() const {
    std::lock_guard lock(mu_);
    return discoveries_;
  }

  // Registers a live agent for `reservation` (already in the registry's
  // pending table) as its hello would.
  static Task<std::optional<FakeAgent>> attach(std::shared_ptr<state::AgentRegistry> registry,
                                               state::AgentReservation reservation,
                                               std::int32_t pid,
                                               std::vector<std::string> capabilities) {
    auto [tx, rx] = async::channel<state::AgentOutboundFrame>(state::kAgentOutboundCapacity);
    auto attached = co_await ipc::attach_authenticated_agent(*registry, reservation, pid,
                                                             std::move(capabilities), tx);
    if (!attached) co_return std::nullopt;
    FakeAgent agent{reservation.key(), reservation.agent_instance_id, pid,
                    std::make_shared<async::Receiver<state::AgentOutboundFrame>>(std::move(rx))};
    co_return agent;
  }

 private:
  Task<void> say_hello(std::shared_ptr<state::AgentRegistry> registry,
                       state::AgentReservation reservation, std::int32_t pid,
                       LaunchPlan plan) const {
    if (plan.hello_delay > Clock::duration::zero()) co_await async::sleep(plan.hello_delay);
    auto agent = co_await attach(registry, reservation, pid, plan.capabilities);
    if (!agent) co_return;
    std::lock_guard lock(mu_);
    agents_.push_back(std::move(*agent));
  }

  mutable std::mutex mu_;
  std::vector<protocol::DiscoveredSession> sessions_;
  std::optional<std::string> discovery_error_;
  mutable int discoveries_ = 0;
  mutable bool sessions_changed_ = false;
  mutable std::vector<std::pair<std::uint32_t, Instant>> terminated_;
  std::set<std::uint32_t> failing_terminations_;
  mutable std::vector<state::AgentReservation> launches_;
  mutable std::vector<FakeAgent> agents_;
  LaunchPlan plan_;
  mutable std::int32_t next_pid_ = 40000;
};

// The ends of a running loop that the test holds.
struct LoopEnds {
  std::mutex mu;
  bool backend_started = false;
  bool ipc_started = false;
  std::optional<backend::EventSender> events;
  std::optional<backend::ControlReceiver> control;
  std::optional<async::WatchSender<std::uint64_t>> loss;
  std::optional<async::WatchReceiver<bool>> backend_stopping;
  std::optional<async::WatchReceiver<state::CatalogSnapshot>> sessions;
  std::optional<ipc::AgentIpcEventSender> ipc_events;
  // Ends the fake backend or IPC task with this outcome.
  std::optional<async::OneshotSender<runtime::LongTaskOutcome>> end_backend;
  std::optional<async::OneshotSender<runtime::LongTaskOutcome>> end_ipc;
  std::atomic<bool> backend_task_ended{false};
  std::atomic<bool> ipc_task_ended{false};
};

// A long-running task that ends when told (or when aborted).
inline Task<runtime::LongTaskOutcome> fake_long_task(
    async::OneshotReceiver<runtime::LongTaskOutcome> end, std::shared_ptr<LoopEnds> ends,
    bool backend) {
  struct Mark {
    std::shared_ptr<LoopEnds> ends;
    bool backend;
    ~Mark() { (backend ? ends->backend_task_ended : ends->ipc_task_ended) = true; }
  } mark{ends, backend};
  auto r = co_await end.recv();
  if (r) co_return std::move(*r);
  for (;;) co_await async::sleep(24h);
}

class RuntimeHarness {
 public:
  struct Options {
    runtime::RuntimeParts parts;  // config, mode and device filled in when empty
    std::size_t threads = 2;
    // The session poll period (0: the configuration's).
    std::uint64_t poll_ms = 0;
  };

  RuntimeHarness() : RuntimeHarness(Options{}) {}
  explicit RuntimeHarness(Options options)
      : exec(async::RuntimeOptions::multi_thread(options.threads, "rt-test")) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pelm-runtime-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    host = std::make_shared<FakeHost>();
    auto parts = std::move(options.parts);
    if (parts.config.backend_control_url.empty()) {
      parts.config = config::ServiceConfig::defaults();
      parts.config.backend_control_url = "ws://127.0.0.1:9/v1/ws";
      parts.config.allow_insecure_ws = true;
      parts.config.agent_bootstrap_timeout_ms = 1000;
    }
    parts.config.local_endpoint = (dir / "run" / "agent-v1.sock").string();
    if (options.poll_ms != 0) parts.config.session_poll_interval_ms = options.poll_ms;
    parts.config_path = dir / "pelm-service.json";
    if (!parts.device) {
      device::DeviceRecord record;
      record.swid = "0b5c3f2e-6a55-4d6f-9c1e-2f4a1b7c9d01";
      parts.device = device::SharedDevice::create(std::move(record), dir / "device.bin");
    }
    parts.host = host;
    parts.clock = clock.fn();
    rt = runtime::ServiceRuntime::assemble(std::move(parts));
    auto [tx, rx] = async::channel<backend::BackendControl>(backend::kControlQueueCapacity);
    control_tx_ = std::move(tx);
    control_rx_ = std::make_shared<backend::ControlReceiver>(std::move(rx));
    auto [stx, srx] = async::watch<state::CatalogSnapshot>(state::CatalogSnapshot{});
    sessions_tx = std::make_shared<runtime::SessionsWatch>(std::move(stx));
    sessions_rx = std::make_shared<async::WatchReceiver<state::CatalogSnapshot>>(std::move(srx));
  }
  ~RuntimeHarness() {
    rt.reset();
    exec.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  template <class T>
  T block_on(Task<T> task) {
    return exec.block_on(std::move(task));
  }

  runtime::ControlTx control_tx() const { return *control_tx_; }
  // The next control item, or none within `limit`.
  std::optional<backend::BackendControl> next_control(std::chrono::milliseconds limit = 2000ms) {
    return next_from(*control_rx_, limit);
  }
  static std::optional<backend::BackendControl> next_from(backend::ControlReceiver& rx,
                                                          std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (auto item = rx.try_recv()) return std::move(*item);
      ::usleep(2000);
    }
    return std::nullopt;
  }
  bool control_idle() { return !control_rx_->try_recv().has_value(); }

  // One discovered session.
  static protocol::DiscoveredSession session(std::string id, std::string platform_generation,
                                             std::uint32_t uid = 501) {
    protocol::DiscoveredSession s;
    s.os_session_id = std::move(id);
    s.os_session_generation = std::move(platform_generation);
    s.username = "alice";
    s.display_name = "Alice";
    s.protocol = "console";
    s.capabilities = {"video", "audio", "input", "clipboard"};
    s.available_roles = {"rc"};
    s.cgs_session_id = 257;
    s.uid = uid;
    s.on_console = true;
    s.state = protocol::SessionState::available;
    return s;
  }

  // Reconciles the catalog with the fake discovery; whether it changed.
  bool reconcile() {
    auto r = block_on(rt->reconcile_os_sessions(control_tx(), sessions_tx));
    return r && *r;
  }
  // The catalog entry of a session id.
  std::optional<state::SessionEntry> entry(const std::string& os_session_id) {
    auto task = [](std::shared_ptr<runtime::ServiceRuntime> rt,
                   std::string id) -> Task<std::optional<state::SessionEntry>> {
      auto c = co_await rt->sessions->lock();
      auto snap = c->snapshot();
      for (const auto& v : snap.sessions) {
        if (v.os_session_id == id) co_return c->exact(id, v.os_session_generation);
      }
      co_return std::nullopt;
    };
    return block_on(task(rt, os_session_id));
  }
  state::AgentState agent_state(const std::string& os_session_id) {
    auto e = entry(os_session_id);
    return e ? e->view.agent_state : state::AgentState::stopped;
  }

  // Registers a live agent under (generation, role) with a readable queue.
  FakeAgent attach_agent(const std::string& generation, const std::string& role,
                         std::int32_t pid = 0,
                         std::vector<std::string> capabilities = {"video", "input"}) {
    state::AgentReservation r;
    r.os_session_generation = generation;
    r.role = protocol::AgentRole(role);
    r.agent_instance_id = "agent-" + std::to_string(++counter_);
    r.deadline = Clock::now() + 60s;
    r.launched_pid = pid > 0 ? pid : 50000 + counter_;
    block_on(rt->agents->insert_reservation(r));
    auto agent =
        block_on(FakeHost::attach(rt->agents, r, *r.launched_pid, std::move(capabilities)));
    if (!agent) throw std::runtime_error("attach failed");
    return *agent;
  }
  // A pending reservation (launched, not yet authenticated).
  state::AgentReservation reserve_pending(const std::string& generation, const std::string& role,
                                          std::optional<std::int32_t> pid) {
    state::AgentReservation r;
    r.os_session_generation = generation;
    r.role = protocol::AgentRole(role);
    r.agent_instance_id = "pending-" + std::to_string(++counter_);
    r.deadline = Clock::now() + 60s;
    r.launched_pid = pid;
    block_on(rt->agents->insert_reservation(r));
    return r;
  }

  // A connection record served by `agent` in the session `entry`, with an
  // optional bound attempt and lease.
  state::ConnectionRecord record(const std::string& id, const state::SessionEntry& session,
                                 const FakeAgent& agent, std::optional<std::string> attempt,
                                 std::optional<Clock::duration> lease = std::nullopt) {
    state::ConnectionRecord r;
    r.service_connection_id = id;
    r.session = session;
    r.agent_key = agent.key;
    r.agent_instance_id = agent.agent_instance_id;
    r.selected_codec = "av1_custom";
    r.granted_capabilities = {"video", "input"};
    r.communication_attempt_id = std::move(attempt);
    if (lease) r.lease_deadline = clock.now() + *lease;
    return r;
  }
  void insert(state::ConnectionRecord r) {
    auto task = [](std::shared_ptr<runtime::ServiceRuntime> rt,
                   state::ConnectionRecord r) -> Task<void> {
      auto g = co_await rt->connections->lock();
      (void)g->insert(std::move(r));
    };
    block_on(task(rt, std::move(r)));
  }
  std::optional<state::ConnectionRecord> get(const std::string& id) {
    auto task = [](std::shared_ptr<runtime::ServiceRuntime> rt,
                   std::string id) -> Task<std::optional<state::ConnectionRecord>> {
      auto g = co_await rt->connections->lock();
      const auto* r = g->get(id);
      if (!r) co_return std::nullopt;
      co_return *r;
    };
    return block_on(task(rt, id));
  }

  // -- the loop ----------------------------------------------------------------

  // Hooks that start fake long-running tasks and hand the ends to `ends`.
  runtime::LoopHooks hooks() {
    runtime::LoopHooks h;
    auto e = loop_ends;
    h.start_backend = [e](const async::Executor& ex, runtime::BackendTaskEnds ends,
                          std::optional<rest::UpdateResult>) {
      auto [tx, rx] = async::oneshot<runtime::LongTaskOutcome>();
      {
        std::lock_guard lock(e->mu);
        e->events = std::move(ends.events);
        e->control = std::move(ends.control);
        e->loss = std::move(ends.loss);
        e->backend_stopping = std::move(ends.stopping);
        e->sessions = std::move(ends.sessions);
        e->end_backend = std::move(tx);
        e->backend_started = true;
      }
      auto task = fake_long_task(std::move(rx), e, true);
      return async::spawn(ex, std::move(task));
    };
    h.start_ipc = [e](const async::Executor& ex, runtime::IpcTaskEnds ends) {
      auto [tx, rx] = async::oneshot<runtime::LongTaskOutcome>();
      {
        std::lock_guard lock(e->mu);
        e->ipc_events = std::move(ends.events);
        e->end_ipc = std::move(tx);
        e->ipc_started = true;
      }
      auto task = fake_long_task(std::move(rx), e, false);
      return async::spawn(ex, std::move(task));
    };
    h.listen_signals = false;
    return h;
  }

  // Starts run_with_signals on the runtime with the fake hooks (or `h`) and
  // waits until the loop has started both tasks.
  void start_loop(std::optional<runtime::LoopHooks> h = std::nullopt) {
    auto [tx, rx] = async::watch<bool>(false);
    stop_tx.emplace(std::move(tx));
    auto task = rt->run_with_signals(std::move(rx), h ? std::move(*h) : hooks());
    loop = async::spawn(exec.executor(), std::move(task));
    wait_until([this] {
      std::lock_guard lock(loop_ends->mu);
      return loop_ends->backend_started && loop_ends->ipc_started;
    });
  }
  // The loop's result, waiting at most `limit`.
  std::optional<runtime::Result<void>> loop_result(std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (loop.is_finished()) {
        auto r = loop.blocking_join();
        if (!r) throw std::runtime_error("loop task failed: " + r.error().to_string());
        return std::move(*r);
      }
      ::usleep(2000);
    }
    return std::nullopt;
  }
  void send_event(backend::BackendEvent event) {
    std::optional<backend::EventSender> tx;
    {
      std::lock_guard lock(loop_ends->mu);
      tx = loop_ends->events;
    }
    if (!tx || !tx->blocking_send(std::move(event))) throw std::runtime_error("event not sent");
  }
  void send_ipc(ipc::AgentIpcEvent event) {
    std::optional<ipc::AgentIpcEventSender> tx;
    {
      std::lock_guard lock(loop_ends->mu);
      tx = loop_ends->ipc_events;
    }
    if (!tx || !tx->blocking_send(std::move(event))) throw std::runtime_error("event not sent");
  }
  std::optional<backend::BackendControl> next_loop_control(
      std::chrono::milliseconds limit = 2000ms) {
    std::lock_guard lock(loop_ends->mu);
    return next_from(*loop_ends->control, limit);
  }

  template <class F>
  static bool wait_until(F condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (condition()) return true;
      ::usleep(2000);
    }
    return condition();
  }

  async::Runtime exec;
  std::filesystem::path dir;
  FakeClock clock;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<runtime::ServiceRuntime> rt;
  runtime::SessionsTx sessions_tx;
  std::shared_ptr<async::WatchReceiver<state::CatalogSnapshot>> sessions_rx;
  std::shared_ptr<LoopEnds> loop_ends = std::make_shared<LoopEnds>();
  std::optional<async::WatchSender<bool>> stop_tx;
  async::JoinHandle<runtime::Result<void>> loop;

 private:
  std::optional<runtime::ControlTx> control_tx_;
  std::shared_ptr<backend::ControlReceiver> control_rx_;
  int counter_ = 0;
};

// The JSON of a frame, parsed.
inline pelm_base::json::Value parse_frame(const std::string& text) {
  auto v = pelm_base::json::parse(text);
  if (!v) throw std::runtime_error("frame is not JSON: " + text);
  return std::move(*v);
}

}  // namespace pelm_service::runtime_testing

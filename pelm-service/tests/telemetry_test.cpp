// The telemetry uplink (against the dev backend), the supervisor and its
// loop (with a scripted worker start and clock), and the start of a real
// child worker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/net/tls.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/src/rest/service_session.hpp"
#include "pelm-service/src/telemetry/supervisor.hpp"
#include "pelm-service/tests/backend_test_support.hpp"

namespace pelm_service::telemetry {
namespace {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
using namespace std::chrono_literals;
using pelm_base::secret::SecretString;

json::Value sample(int n) {
  return *json::parse(R"({"taken_at":"2025-01-01T00:00:)" + std::string(n < 10 ? "0" : "") +
                      std::to_string(n % 60) +
                      R"(.000Z","cpu_percent":1.5,"memory_used_bytes":1,"volumes":[],)"
                      R"("uptime_seconds":)" +
                      std::to_string(n) +
                      R"(,"boot_time":"2025-01-01T00:00:00.000Z","process_count":3})");
}
// The same as the worker link's typed records.
pelm_rmm_proto::TelemetrySample typed_sample(int n) {
  pelm_rmm_proto::TelemetrySample s;
  EXPECT_TRUE(pelm_rmm_proto::read_value(sample(n), s));
  return s;
}
json::Value event(std::string_view type);
pelm_rmm_proto::TelemetryEvent typed_event(std::string_view type) {
  pelm_rmm_proto::TelemetryEvent e;
  EXPECT_TRUE(pelm_rmm_proto::read_value(event(type), e));
  return e;
}
json::Value event(std::string_view type) {
  return *json::parse(R"({"type":")" + std::string(type) +
                      R"(","taken_at":"2025-01-01T00:00:00.000Z","evidence":{"pid":1}})");
}

// -- the uplink -------------------------------------------------------------------------

class UplinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = backend_test::install_capture();
    dev_ = pelm_base::test_support::DevBackend::start();
    pelm_base::net::test::set_extra_ca_files({dev_->ca_file()});
    auto c = config::ServiceConfig::defaults();
    c.backend_control_url = dev_->backend_control_url();
    c.backend_connect_timeout_ms = 5000;
    client_.emplace(*rest::RestClient::create(c));
    auto enrolled = dev_->control_json("POST", "/_control/enroll", "{}");
    rest::ServiceSessionInputs in;
    in.machine_enrollment_id = enrolled.if_object()->find("machine_enrollment_id")->as_string();
    in.credential = SecretString(enrolled.if_object()->find("enrollment_credential")->as_string());
    auto reg = rt_.block_on(rest::register_service_session(*client_, std::move(in)));
    ASSERT_TRUE(reg) << reg.error().to_string();
    handle_ = std::make_shared<const rest::BackendRest>(client_->base(), client_->client(),
                                                        reg->control_token);
    service_id_ = reg->service_id;
  }
  void TearDown() override { pelm_base::net::test::set_extra_ca_files({}); }

  void fill_slot() {
    auto g = rt_.block_on(slot_->lock());
    *g = handle_;
  }
  void flush(Uplink& u) { rt_.block_on(u.flush()); }
  std::vector<std::string> uploads() {
    std::vector<std::string> bodies;
    auto seen = dev_->requests(0, "&path=/v1/service-sessions/self/telemetry");
    for (const auto& e : *seen.if_array())
      bodies.emplace_back(e.if_object()->find("body")->as_string());
    return bodies;
  }

  async::Runtime rt_{async::RuntimeOptions::multi_thread(2, "uplink-test")};
  std::shared_ptr<backend_test::LogCapture> log_;
  std::unique_ptr<pelm_base::test_support::DevBackend> dev_;
  std::optional<rest::RestClient> client_;
  std::shared_ptr<const rest::BackendRest> handle_;
  std::string service_id_;
  std::shared_ptr<rest::RestSlot> slot_ = std::make_shared<rest::RestSlot>();
};

TEST_F(UplinkTest, HoldsItemsWithoutRegistrationAndSendsThemLater) {
  Uplink u(slot_);
  // Both rings empty: no lock is taken (the test holds it) and nothing sent.
  {
    auto held = rt_.block_on(slot_->lock());
    auto r = rt_.block_on(async::timeout(2s, u.flush()));
    EXPECT_TRUE(r);
  }
  u.push_event(event("process_cpu"));
  flush(u);  // no registration yet
  EXPECT_TRUE(
      log_->has({"DEBUG pelm_service::telemetry no registration; holding telemetry in the ring"}));
  EXPECT_FALSE(u.failing());
  EXPECT_EQ(u.event_count(), 1u);
  EXPECT_TRUE(uploads().empty());

  fill_slot();
  flush(u);
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind(R"({"samples":[],"events":[{"type":"process_cpu",)", 0), 0u) << sent[0];
  EXPECT_EQ(u.event_count(), 0u);
  auto st = dev_->control_json("GET", "/_control/state");
  EXPECT_NE(json::write(st)->find(R"("telemetry_events":[{"type":"process_cpu")"),
            std::string::npos);
}

TEST_F(UplinkTest, RingsKeepTheNewest120AndBatchesCarryThemAll) {
  Uplink u(slot_);
  for (int i = 1; i <= 121; ++i) u.push_sample(sample(i));
  for (int i = 0; i < 3; ++i) u.push_event(event("e"));
  EXPECT_EQ(u.sample_count(), 120u);
  auto b = u.batch();
  ASSERT_EQ(b.samples.size(), 120u);
  EXPECT_EQ(*b.samples.front().if_object()->find("uptime_seconds")->if_u64(), 2u);
  EXPECT_EQ(b.events.size(), 3u);
  u.acknowledge(500, 1);
  EXPECT_EQ(u.sample_count(), 0u);
  EXPECT_EQ(u.event_count(), 2u);
  EXPECT_EQ(std::string_view(write_upload(Uplink::Batch{})), R"({"samples":[],"events":[]})");
}

TEST_F(UplinkTest, FailuresAreWarnedOnceAndTheRecoveryDeliversTheBacklog) {
  fill_slot();
  Uplink u(slot_);
  dev_->control_json("POST", "/_control/script",
                     R"({"path":"/v1/service-sessions/self/telemetry","status":503,"times":2,
                         "json":{"status":"busy","error":"later"}})");
  u.push_sample(sample(1));
  flush(u);
  u.push_sample(sample(2));
  flush(u);
  EXPECT_TRUE(u.failing());
  EXPECT_EQ(
      log_->count(
          {"WARN pelm_service::telemetry telemetry upload failed; holding samples in the ring",
           "code=\"busy\"", "later"}),
      1u)
      << log_->dump();
  u.push_sample(sample(3));
  flush(u);
  EXPECT_FALSE(u.failing());
  EXPECT_TRUE(
      log_->has({"INFO pelm_service::telemetry telemetry upload recovered; backlog delivered",
                 "samples=3", "events=0"}))
      << log_->dump();
  EXPECT_EQ(u.sample_count(), 0u);
  // A later success logs nothing more.
  u.push_sample(sample(4));
  flush(u);
  EXPECT_EQ(log_->count({"telemetry upload recovered"}), 1u);
  auto st = dev_->control_json("GET", "/_control/state");
  EXPECT_NE(json::write(st)->find(R"("uptime_seconds":4)"), std::string::npos);
}

// -- the supervisor and its loop, with a scripted start and clock ------------------------

struct FakeProcess final : rmm::WorkerProcess::Backend {
  std::shared_ptr<std::atomic<int>> terminated;
  explicit FakeProcess(std::shared_ptr<std::atomic<int>> t) : terminated(std::move(t)) {}
  std::optional<std::uint32_t> pid() const override { return 4242; }
  Task<std::string> wait_exit() override {
    co_await async::sleep(24h);
    co_return std::string();
  }
  Task<void> terminate() override {
    ++*terminated;
    co_return;
  }
};

// Each start either fails or hands out a worker whose frame queue the test
// feeds; sleeps and the clock are the test's.
class ScriptedStarter final : public WorkerStarter {
 public:
  bool executable = true;
  std::atomic<bool> fail{false};
  std::mutex mu;
  std::vector<std::uint64_t> intervals;
  std::vector<async::Sender<pelm_rmm_proto::WorkerFrame>> feeds;
  std::shared_ptr<std::atomic<int>> terminated = std::make_shared<std::atomic<int>>(0);

  bool has_worker_executable() const override { return executable; }
  Task<std::expected<rmm::TelemetryWorker, rmm::TelemetryStartError>> start_telemetry(
      std::uint64_t interval_ms, ProcessCpuDetector) override {
    std::lock_guard lock(mu);
    intervals.push_back(interval_ms);
    if (fail)
      co_return std::unexpected(rmm::TelemetryStartError{"worker_failed", "spawn failed: x"});
    auto [tx, rx] = async::channel<pelm_rmm_proto::WorkerFrame>(64);
    feeds.push_back(std::move(tx));
    co_return rmm::TelemetryWorker{
        "task-" + std::to_string(intervals.size()),
        std::make_unique<rmm::WorkerProcess>(std::make_unique<FakeProcess>(terminated)),
        std::move(rx)};
  }
  std::size_t starts() {
    std::lock_guard lock(mu);
    return intervals.size();
  }
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = backend_test::install_capture();
    auto [tx, rx] = async::channel<int>(64);
    release_tx_.emplace(std::move(tx));
    release_rx_ = std::make_shared<async::Receiver<int>>(std::move(rx));
    timing_.sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
      }
      auto rx = release_rx_;
      (void)co_await rx->recv();
    };
    timing_.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    supervisor_.emplace(starter_, slot_, timing_);
  }
  void TearDown() override { rt_.block_on(supervisor_->shutdown()); }

  void apply(TelemetryPolicy p) { rt_.block_on(supervisor_->apply(p)); }
  void advance(std::chrono::seconds s) {
    std::lock_guard lock(mu_);
    now_ += s;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }
  void release() { ASSERT_TRUE(release_tx_->try_send(1)); }
  static TelemetryPolicy enabled(std::uint64_t interval = 30000) {
    TelemetryPolicy p;
    p.enabled = true;
    p.interval_ms = interval;
    return p;
  }

  async::Runtime rt_{async::RuntimeOptions::multi_thread(2, "loop-test")};
  std::shared_ptr<backend_test::LogCapture> log_;
  std::shared_ptr<ScriptedStarter> starter_ = std::make_shared<ScriptedStarter>();
  std::shared_ptr<rest::RestSlot> slot_ = std::make_shared<rest::RestSlot>();
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::chrono::steady_clock::time_point now_{};
  std::optional<async::Sender<int>> release_tx_;
  std::shared_ptr<async::Receiver<int>> release_rx_;
  LoopTiming timing_;
  std::optional<TelemetrySupervisor> supervisor_;
};

TEST_F(LoopTest, TheSupervisorRunsAtMostOneLoopPerPolicy) {
  apply(TelemetryPolicy{});
  apply(TelemetryPolicy{});
  EXPECT_EQ(log_->count({"INFO pelm_service::telemetry telemetry disabled by policy"}), 2u);
  EXPECT_EQ(starter_->starts(), 0u);

  apply(enabled(9999));
  EXPECT_TRUE(log_->has(
      {"telemetry enabled; starting the worker", "interval_ms=10000", "process_cpu=true"}));
  ASSERT_TRUE(wait_until([&] { return starter_->starts() == 1; }));
  apply(enabled(9999));  // the same policy: nothing at all
  EXPECT_EQ(log_->count({"telemetry enabled; starting the worker"}), 1u);

  auto changed = enabled(9999);
  changed.detectors.process_cpu.cooldown_seconds = 601;
  apply(changed);
  EXPECT_TRUE(log_->has({"telemetry policy changed; stopping the worker"}));
  ASSERT_TRUE(wait_until([&] { return starter_->starts() == 2; }));
  EXPECT_EQ(rt_.block_on(supervisor_->running_policy()), changed);

  apply(enabled(7200000));
  ASSERT_TRUE(wait_until([&] { return starter_->starts() == 3; }));
  std::lock_guard lock(starter_->mu);
  EXPECT_EQ(starter_->intervals, (std::vector<std::uint64_t>{10000, 10000, 3600000}));
}

TEST_F(LoopTest, NoWorkerExecutableLeavesTheSupervisorIdle) {
  starter_->executable = false;
  apply(enabled());
  EXPECT_TRUE(log_->has(
      {"WARN pelm_service::telemetry telemetry enabled by policy but no RMM worker is installed"}));
  EXPECT_FALSE(rt_.block_on(supervisor_->running_policy()));
  EXPECT_EQ(starter_->starts(), 0u);
}

TEST_F(LoopTest, FailedStartsBackOffFromFiveToSixtySeconds) {
  starter_->fail = true;
  apply(enabled());
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(wait_until([&] { return sleeps().size() == static_cast<std::size_t>(i + 1); }));
    release();
  }
  const auto s = sleeps();
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(s.begin(), s.begin() + 6),
            (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 40s, 60s, 60s}));
  EXPECT_TRUE(log_->has({"WARN pelm_service::telemetry telemetry worker failed to start; retrying",
                         "error=\"worker_failed\"", "spawn failed: x", "backoff_secs=5"}));
}

TEST_F(LoopTest, FramesAreRelayedAndAWorkerThatEndsIsStartedAgain) {
  {
    auto g = rt_.block_on(slot_->lock());  // no registration: items stay in the rings
  }
  apply(enabled());
  ASSERT_TRUE(wait_until([&] { return starter_->starts() == 1; }));
  {
    std::lock_guard lock(starter_->mu);
    ASSERT_TRUE(starter_->feeds[0].try_send(pelm_rmm_proto::WorkerFrame{
        pelm_rmm_proto::RmmEvent{"task-1", typed_event("process_cpu_high")}}));
    ASSERT_TRUE(starter_->feeds[0].try_send(
        pelm_rmm_proto::WorkerFrame{pelm_rmm_proto::RmmSample{"task-1", typed_sample(1)}}));
  }
  ASSERT_TRUE(log_->wait_for({"INFO pelm_service::telemetry telemetry detector fired",
                              "event_type=\"process_cpu_high\""}));
  EXPECT_TRUE(log_->has({"telemetry worker running", "task_id=\"task-1\"", "pid=4242"}));

  // Ends after 59 s: the back-off doubles (to 10 s).
  advance(59s);
  {
    std::lock_guard lock(starter_->mu);
    starter_->feeds[0] = async::channel<pelm_rmm_proto::WorkerFrame>(1).first;
  }
  ASSERT_TRUE(wait_until([&] { return sleeps().size() == 1; }));
  EXPECT_EQ(sleeps()[0], 10s);
  EXPECT_EQ(starter_->terminated->load(), 1);
  EXPECT_TRUE(log_->has(
      {"WARN pelm_service::telemetry telemetry worker ended; respawning after the backoff",
       "lived_secs=59", "backoff_secs=10"}));
  release();
  ASSERT_TRUE(wait_until([&] { return starter_->starts() == 2; }));

  // Ends after 60 s: back to 5 s.
  advance(60s);
  {
    std::lock_guard lock(starter_->mu);
    starter_->feeds[1] = async::channel<pelm_rmm_proto::WorkerFrame>(1).first;
  }
  ASSERT_TRUE(wait_until([&] { return sleeps().size() == 2; }));
  EXPECT_EQ(sleeps()[1], 5s);
  release();
}

// -- a real child worker -------------------------------------------------------------------

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = backend_test::install_capture();
    registry_ = rmm::WorkerRegistry::create();
  }
  rmm::TelemetryStarter starter(
      std::string mode,
      std::optional<std::filesystem::path> exe = std::filesystem::path(PELM_TELEMETRY_TEST_WORKER),
      std::chrono::milliseconds timeout = 300ms) {
    rmm::TelemetryStarterOptions o;
    o.worker_executable = std::move(exe);
    o.worker_timeout = timeout;
    o.registry = registry_;
    o.expected_uid = ::geteuid();
    o.launch = [this, mode](const rmm::WorkerReservation& r)
        -> Task<std::expected<std::unique_ptr<rmm::WorkerProcess>, std::string>> {
      ++launches_;
      const async::Executor ex = co_await async::current_executor;
      auto child = rmm::spawn_root_worker(ex, r.expected_executable, mode, r.task_id);
      if (!child) co_return std::unexpected(child.error().to_string());
      auto process = std::make_unique<rmm::WorkerProcess>(std::move(*child));
      // Someone else recorded a pid for the reservation first.
      if (pid_taken_ && process->pid())
        (void)co_await registry_->commit_pid(r.task_id, static_cast<std::int32_t>(*process->pid()));
      co_return process;
    };
    return rmm::TelemetryStarter(std::move(o));
  }
  std::expected<rmm::TelemetryWorker, rmm::TelemetryStartError> start(rmm::TelemetryStarter& s) {
    ProcessCpuDetector d;
    auto task = s.start_telemetry(10000, d);
    return rt_.block_on(std::move(task));
  }
  std::size_t reservations() {
    auto g = rt_.block_on(registry_->lock());
    return g->size();
  }
  // Processes whose command line carries `marker`.
  static int processes_with(const std::string& marker) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::string cmd((std::istreambuf_iterator<char>(in)), {});
      if (cmd.find(marker) != std::string::npos &&
          cmd.find("pelm_telemetry_test_worker") != std::string::npos)
        ++n;
    }
    return n;
  }

  async::Runtime rt_{async::RuntimeOptions::multi_thread(2, "start-test")};
  std::shared_ptr<backend_test::LogCapture> log_;
  std::shared_ptr<rmm::WorkerRegistry> registry_;
  std::atomic<int> launches_{0};
  bool pid_taken_ = false;
};

TEST_F(StartTest, FailuresBeforeAnyOutcome) {
  auto none = starter("exit:0", std::nullopt);
  auto a = start(none);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code, "capability_missing");
  EXPECT_EQ(a.error().message, "");
  EXPECT_EQ(launches_, 0);

  auto missing = starter("exit:0", "/nonexistent/zedeviv-worker");
  auto b = start(missing);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, "worker_failed");
  EXPECT_EQ(b.error().message.rfind("spawn failed: ", 0), 0u) << b.error().message;
  EXPECT_EQ(reservations(), 0u);

  const std::string args =
      std::filesystem::temp_directory_path() / ("pelm-args-" + std::to_string(::getpid()));
  ::setenv("PELM_TELEMETRY_TEST_ARGS", args.c_str(), 1);
  auto exits = starter("exit:3");
  auto c = start(exits);
  ::unsetenv("PELM_TELEMETRY_TEST_ARGS");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, "worker_failed");
  EXPECT_EQ(c.error().message, "worker exited before taking the task: exit status: 3");
  EXPECT_EQ(reservations(), 0u);
  std::ifstream in(args);
  std::string line, all;
  while (std::getline(in, line)) all += line + " ";
  EXPECT_EQ(all.substr(0, 37), "worker --service-endpoint exit:3 --ta");
  std::filesystem::remove(args);

  // The registry's refusal of the pid is said as it was given.
  pid_taken_ = true;
  auto taken = starter("hang-outcome");
  auto d = start(taken);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, "worker_failed");
  EXPECT_EQ(d.error().message, "reservation lost: worker reservation already has a launched pid");
  EXPECT_EQ(reservations(), 0u);
}

TEST_F(StartTest, AWorkerThatNeverConnectsTimesOutAndIsKilled) {
  const std::string marker = "hang-" + std::to_string(::getpid());
  auto s = starter(marker);
  auto r = start(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "timeout");
  EXPECT_EQ(r.error().message, "");
  EXPECT_EQ(reservations(), 0u);
  EXPECT_TRUE(log_->has({"WARN pelm_service::rmm rmm worker deadline expired; killing it"}));
  for (int i = 0; i < 100 && processes_with(marker) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(processes_with(marker), 0);
}

TEST_F(StartTest, OutcomesOfTheWorkerConnection) {
  // The worker connection's side, played here: find the reservation with
  // its pid, take its outcome sender and complete it.
  auto complete = [&](std::function<void(rmm::OutcomeSender&, rmm::WorkerReservation&)> answer) {
    return std::thread([this, answer] {
      for (int i = 0; i < 5000; ++i) {
        auto g = registry_->lock();
        auto guard = rt_.block_on(std::move(g));
        for (auto& [id, entry] : *guard) {
          if (entry.reservation.launched_pid && entry.outcome) {
            auto sender = std::move(*entry.outcome);
            entry.outcome.reset();
            answer(sender, entry.reservation);
            return;
          }
        }
        guard.unlock();
        std::this_thread::sleep_for(2ms);
      }
    });
  };

  std::string frame;
  auto [ftx, frx] = async::channel<pelm_rmm_proto::WorkerFrame>(64);
  auto frames_rx =
      std::make_shared<std::optional<async::Receiver<pelm_rmm_proto::WorkerFrame>>>(std::move(frx));
  auto peer = complete([&](rmm::OutcomeSender& tx, rmm::WorkerReservation& r) {
    frame = *r.task_frame.serialize();
    (void)tx.send(rmm::WorkerOutcome{rmm::WorkerOutcome::Telemetry{std::move(**frames_rx)}});
  });
  // A generous deadline: this case is about the outcomes, not the time-out,
  // and a loaded machine may take a while to start the child.
  auto s = starter("hang-attached", std::filesystem::path(PELM_TELEMETRY_TEST_WORKER), 10s);
  auto ok = start(s);
  peer.join();
  ASSERT_TRUE(ok) << ok.error().code << " " << ok.error().message;
  EXPECT_TRUE(ok->process->pid().has_value());
  EXPECT_EQ(frame, R"({"type":"rmm_telemetry_task","task_id":")" + ok->task_id +
                       R"(","interval_ms":10000,"detectors":{"process_cpu":{"enabled":true,)"
                       R"("core_fraction":0.9,"seconds":60,"cooldown_seconds":600}}})");
  EXPECT_EQ(reservations(), 0u);
  ASSERT_TRUE(ftx.try_send(
      pelm_rmm_proto::WorkerFrame{pelm_rmm_proto::RmmSample{ok->task_id, typed_sample(1)}}));
  EXPECT_TRUE(ok->frames.try_recv());
  rt_.block_on(ok->process->terminate());
  EXPECT_FALSE(ok->process->pid().has_value());

  struct Case {
    std::function<void(rmm::OutcomeSender&)> send;
    std::string code, message;
  };
  const Case cases[] = {
      {[](rmm::OutcomeSender& tx) {
         (void)tx.send(rmm::WorkerOutcome{
             rmm::WorkerOutcome::Result{pelm_rmm_proto::TaskResult::ok(json::Value(1))}});
       },
       "worker_failed", "telemetry worker answered a query result"},
      {[](rmm::OutcomeSender& tx) {
         (void)tx.send(rmm::WorkerOutcome{rmm::WorkerOutcome::Result{
             pelm_rmm_proto::TaskResult::failed("bad_params", "no such kind")}});
       },
       "bad_params", "no such kind"},
      {[](rmm::OutcomeSender& tx) {
         (void)tx.send(rmm::WorkerOutcome{rmm::WorkerOutcome::Failed{"hello was refused"}});
       },
       "worker_failed", "hello was refused"},
      {[](rmm::OutcomeSender& tx) { auto dropped = std::move(tx); }, "worker_failed",
       "worker never connected"},
  };
  for (const auto& c : cases) {
    auto p = complete([&](rmm::OutcomeSender& tx, rmm::WorkerReservation&) { c.send(tx); });
    auto st = starter("hang-outcome", std::filesystem::path(PELM_TELEMETRY_TEST_WORKER), 10s);
    auto r = start(st);
    p.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(reservations(), 0u);
  }
  for (int i = 0; i < 1000 && processes_with("hang-outcome") > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(processes_with("hang-outcome"), 0);
}

}  // namespace
}  // namespace pelm_service::telemetry

// Session workers launched, proven, served and removed through the
// launchctl stand-in, and root workers started as children.
#include <gtest/gtest.h>
#include <signal.h>

#include "pelm-base/src/async/time.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-service/src/platform/macos_launchd_worker.hpp"
#include "pelm-service/src/rmm/worker_process.hpp"
#include "pelm-service/tests/launchd_test_support.hpp"

namespace {

using launchd_test::eventually;
using launchd_test::Harness;
using launchd_test::has_thread_named;
using launchd_test::running;
namespace fs = std::filesystem;
namespace ml = pelm_service::platform::macos_launchd;
namespace rmm = pelm_service::rmm;
namespace async = pelm_base::async;
using pelm_service::protocol::DiscoveredSession;
using namespace std::chrono_literals;

class WorkerJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    h = std::make_unique<Harness>();
    if (!h->skip_reason.empty()) GTEST_SKIP() << h->skip_reason;
    if (!h->unavailable.empty()) PELM_SKIP_OR_FAIL_UNDER_CI() << h->unavailable;
  }
  void TearDown() override { h.reset(); }

  DiscoveredSession session(std::optional<std::uint32_t> uid, bool login = false) {
    DiscoveredSession s;
    s.os_session_id = login ? "macos:loginwindow" : "macos:cgs:257";
    s.uid = uid;
    s.login = login;
    return s;
  }
  ml::WorkerLaunchRequest request(const std::string& task_id,
                                  std::chrono::milliseconds limit = 20s) {
    return {h->executable, h->endpoint, task_id, std::chrono::steady_clock::now() + limit};
  }
  std::expected<rmm::WorkerProcess, pelm_base::error::OsError> launch(
      ml::WorkerLaunchRequest r, std::optional<DiscoveredSession> target) {
    return h->rt.block_on(ml::launch_worker(*h->manager, std::move(r), std::move(target)));
  }
  fs::path job_file(const std::string& task_id) {
    return ml::job_file_path(h->runtime_dir, ml::worker_label(h->uid(), task_id).value());
  }
  std::string domain() { return "gui-" + std::to_string(h->uid()); }
  std::string label(const std::string& task_id) {
    return ml::worker_label(h->uid(), task_id).value();
  }
  rmm::OutcomeReceiver reserve(const std::string& task_id) {
    rmm::WorkerReservation r{
        task_id, h->executable,
        pelm_rmm_proto::RmmTask{
            task_id, pelm_rmm_proto::TaskSpec{pelm_rmm_proto::TaskKind::ReportSystem, {}, {}}}};
    r.target_uid = h->uid();
    r.deadline = std::chrono::steady_clock::now() + 30s;
    r.run_timeout = 10s;
    return h->rt.block_on(h->workers->insert(std::move(r)));
  }

  std::unique_ptr<Harness> h;
};

TEST_F(WorkerJobs, SessionWorkerRunsItsTaskAndIsRemoved) {
  const std::string task = Harness::new_id();
  auto outcome = reserve(task);
  auto worker = launch(request(task), session(h->uid()));
  ASSERT_TRUE(worker) << worker.error().to_string() << h->capture->dump();
  ASSERT_FALSE(worker->is_root_child());
  const auto pid = worker->pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(h->rt.block_on(h->workers->record_pid(task, static_cast<std::int32_t>(*pid))));

  // The worker connects as itself and gets its task over the listener.
  auto got = h->rt.block_on(async::timeout(20s, outcome.recv()));
  ASSERT_TRUE(got && *got);
  auto* result = std::get_if<rmm::WorkerOutcome::Result>(&(*got)->v);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->result.status, pelm_rmm_proto::TaskStatus::Ok);
  const std::string report = h->report(task);
  EXPECT_NE(report.find("uid=" + std::to_string(h->uid()) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("arg=--task-id=" + task + "\n"), std::string::npos);
  EXPECT_NE(report.find("arg=--service-endpoint=" + h->endpoint + "\n"), std::string::npos);
  EXPECT_NE(report.find(R"(task {"type":"rmm_task","task_id":")" + task), std::string::npos);
  EXPECT_TRUE(fs::exists(job_file(task)));
  EXPECT_EQ(h->job_count(), 0u);  // workers are not agent jobs

  h->rt.block_on(rmm::WorkerProcess::terminate(std::move(*worker)));
  EXPECT_FALSE(fs::exists(job_file(task)));
  EXPECT_FALSE(h->recorded(domain(), label(task)));
  EXPECT_FALSE(h->capture->has({"WARN"})) << h->capture->dump();
}

TEST_F(WorkerJobs, WorkerIgnoringSigtermGetsSigkillAfterTheGrace) {
  const std::string task = Harness::new_id();
  h->set_mode(task, "ignore_term");
  auto worker = launch(request(task), session(h->uid()));
  ASSERT_TRUE(worker) << worker.error().to_string();
  const pid_t pid = static_cast<pid_t>(*worker->pid());
  ASSERT_TRUE(h->report_has(task, "ready"));
  h->set_faults(R"({"rules":[{"command":"bootout","exit":113,
                               "stderr":"Could not find service\n"}]})");
  auto* session_worker = worker->session_worker();
  ASSERT_NE(session_worker, nullptr);
  const auto started = std::chrono::steady_clock::now();
  auto done = h->rt.block_on(session_worker->terminate_inner());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_GE(std::chrono::steady_clock::now() - started, ml::kSignalGrace);
  EXPECT_TRUE(eventually([&] { return !running(pid); }));
  EXPECT_NE(h->report(task).find("sigterm"), std::string::npos);
  EXPECT_FALSE(session_worker->active);
  EXPECT_FALSE(fs::exists(job_file(task)));
  // Terminating again succeeds at once.
  EXPECT_TRUE(h->rt.block_on(session_worker->terminate_inner()));
}

TEST_F(WorkerJobs, BootoutThatFailsKeepsTheJobFileUntilLaunchdConfirms) {
  const std::string task = Harness::new_id();
  h->set_mode(task, "idle");
  auto worker = launch(request(task), session(h->uid()));
  ASSERT_TRUE(worker) << worker.error().to_string();
  const pid_t pid = static_cast<pid_t>(*worker->pid());
  h->set_faults(R"({"rules":[{"command":"bootout","times":1,"exit":5,
                               "stderr":"Boot-out failed: 5: Input/output error\n"},
                              {"command":"bootout","times":1,"delay_ms":1000}]})");
  auto* sw = worker->session_worker();
  auto done = h->rt.block_on(sw->terminate_inner());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(),
            "launchctl bootout failed: Boot-out failed: 5: Input/output error");
  EXPECT_TRUE(h->capture->has({"RMM worker job removal failed; using verified PID cleanup"}));
  EXPECT_TRUE(eventually([&] { return !running(pid); }));
  EXPECT_TRUE(sw->active);
  EXPECT_TRUE(fs::exists(job_file(task)));
  EXPECT_TRUE(h->recorded(domain(), label(task)));

  // Dropped still active: booted out on its own thread, and only then is
  // the job file deleted.
  { rmm::WorkerProcess gone(std::move(*worker)); }
  EXPECT_TRUE(eventually([] { return has_thread_named("pelm-rmm-worker-emergency-bootout"); }, 5s));
  EXPECT_TRUE(eventually([&] { return !h->recorded(domain(), label(task)); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(job_file(task)); }));
}

TEST_F(WorkerJobs, EmergencyBootoutThatFailsLeavesTheMarkerForTheNextStart) {
  const std::string task = Harness::new_id();
  h->set_mode(task, "idle");
  auto worker = launch(request(task), session(h->uid()));
  ASSERT_TRUE(worker) << worker.error().to_string();
  const pid_t pid = static_cast<pid_t>(*worker->pid());
  h->set_faults(R"({"rules":[{"command":"bootout","times":1,"delay_ms":300,"exit":5,
                               "stderr":"Boot-out failed: 5: Input/output error\n"}]})");
  { rmm::WorkerProcess gone(std::move(*worker)); }
  // The proven worker is killed at once by the dropping thread.
  EXPECT_TRUE(eventually([&] { return !running(pid); }, 250ms));
  const char* thread = "pelm-rmm-worker-emergency-bootout";
  ASSERT_TRUE(eventually([&] { return has_thread_named(thread); }, 5s));
  EXPECT_TRUE(eventually([&] { return !has_thread_named(thread); }));
  EXPECT_TRUE(fs::exists(job_file(task)));
  // The next start's clean-up boots the job out and removes the marker.
  ml::LaunchdAgentManager next(h->runtime_dir, ml::LaunchPolicy{0}, h->executable, h->endpoint);
  ASSERT_TRUE(h->rt.block_on(next.ensure_stale_cleanup()));
  EXPECT_FALSE(fs::exists(job_file(task)));
  EXPECT_FALSE(h->recorded(domain(), label(task)));
}

TEST_F(WorkerJobs, RefusalsAndFailuresBeforeAndAtTheBootstrap) {
  // Targets that cannot have a session worker are refused before any file.
  for (const auto& target : {session(std::nullopt), session(0u), session(h->uid(), true)}) {
    auto refused = launch(request(Harness::new_id()), target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "macOS session worker target must be a non-root user session");
    EXPECT_EQ(ml::kind_of(refused.error()), ml::ErrorKind::invalid_input);
  }
  EXPECT_FALSE(fs::exists(h->runtime_dir));

  // User mode only launches into its own domain.
  {
    ml::LaunchdAgentManager user(h->runtime_dir, ml::LaunchPolicy{h->uid()}, h->executable,
                                 h->endpoint);
    auto refused =
        h->rt.block_on(ml::launch_worker(user, request(Harness::new_id()), session(h->uid())));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "macOS session workers must be launched by the user-mode service");
  }

  // Expired before the job file.
  {
    auto expired = launch(request(Harness::new_id(), 0ms), session(h->uid()));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().to_string(),
              "RMM worker reservation expired before launchd job creation");
    EXPECT_TRUE(fs::is_empty(h->runtime_dir));
  }

  // launchctl refuses the job: its file goes with it.
  {
    const std::string task = Harness::new_id();
    h->set_faults(R"({"rules":[{"command":"bootstrap","times":1,"exit":5,
                                 "stderr":"Bootstrap failed: 5: Input/output error\n"}]})");
    auto refused = launch(request(task), session(h->uid()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "launchctl bootstrap failed: Bootstrap failed: 5: Input/output error");
    EXPECT_FALSE(fs::exists(job_file(task)));
  }

  // launchd never shows the worker: the job and its file are removed.
  {
    const std::string task = Harness::new_id();
    h->set_mode(task, "idle");
    h->set_faults(
        R"({"rules":[{"command":"print","exit":113,"stderr":"Could not find service\n"}]})");
    auto late = launch(request(task, 600ms), session(h->uid()));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "launchd did not start the RMM worker");
    EXPECT_EQ(ml::kind_of(late.error()), ml::ErrorKind::timed_out);
    EXPECT_FALSE(fs::exists(job_file(task)));
    EXPECT_FALSE(h->recorded(domain(), label(task)));
  }
  EXPECT_TRUE(fs::is_empty(h->runtime_dir));
}

TEST_F(WorkerJobs, RootTaskIsADirectChildAndNeverTouchesLaunchd) {
  const std::string task = Harness::new_id();
  auto outcome = reserve(task);
  auto worker = launch(request(task), std::nullopt);
  ASSERT_TRUE(worker) << worker.error().to_string();
  EXPECT_TRUE(worker->is_root_child());
  const auto pid = worker->pid();
  ASSERT_TRUE(pid);
  // Not a job: nothing in the launch directory or in launchd.
  EXPECT_FALSE(fs::exists(h->runtime_dir));
  EXPECT_FALSE(fs::exists(h->state_dir / "domains"));
  h->rt.block_on(rmm::WorkerProcess::terminate(std::move(*worker)));
  EXPECT_FALSE(running(static_cast<pid_t>(*pid)));

  auto missing = launch({h->root / "bin" / "missing", h->endpoint, task, {}}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
}

}  // namespace

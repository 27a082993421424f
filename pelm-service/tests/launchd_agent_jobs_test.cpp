// Session agents launched, proven, served and removed through the launchctl
// stand-in, with real processes (as root, with a test account).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>

#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-service/tests/launchd_test_support.hpp"

namespace {

using launchd_test::eventually;
using launchd_test::Harness;
using launchd_test::has_thread_named;
using launchd_test::running;
namespace fs = std::filesystem;
namespace ml = pelm_service::platform::macos_launchd;
using namespace std::chrono_literals;

class AgentJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    h = std::make_unique<Harness>();
    if (!h->skip_reason.empty()) GTEST_SKIP() << h->skip_reason;
    if (!h->unavailable.empty()) PELM_SKIP_OR_FAIL_UNDER_CI() << h->unavailable;
  }
  void TearDown() override { h.reset(); }

  std::string label(const std::string& id, std::uint32_t uid) {
    return ml::launch_agent_label(uid, id).value();
  }
  fs::path job_file(const std::string& id, std::uint32_t uid) {
    return ml::job_file_path(h->runtime_dir, label(id, uid));
  }
  std::string gui_target(const std::string& id) {
    return "gui/" + std::to_string(h->uid()) + "/" + label(id, h->uid());
  }
  std::string printed(const std::string& target) { return h->launchctl({"print", target}).out; }

  std::unique_ptr<Harness> h;
};

TEST_F(AgentJobs, LaunchedAgentAuthenticatesAndTerminateRemovesIt) {
  const std::string id = Harness::new_id();
  auto r = h->reservation(id, h->uid());
  h->rt.block_on(h->agents->insert_reservation(r));
  auto pid = h->launch(r);
  ASSERT_TRUE(pid) << pid.error().to_string() << "\n" << h->capture->dump();

  // The process launchd started is the agent asked for, in the user's
  // account, home and environment, with the job's command line...
  ASSERT_TRUE(h->report_has(id, "accepted ")) << h->report(id) << h->capture->dump();
  const std::string report = h->report(id);
  EXPECT_NE(report.find("pid=" + std::to_string(*pid) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("uid=" + std::to_string(h->uid()) + "\n"), std::string::npos);
  EXPECT_NE(report.find("euid=" + std::to_string(h->uid()) + "\n"), std::string::npos);
  EXPECT_NE(report.find("cwd=" + h->home() + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("env:HOME=" + h->home() + "\n"), std::string::npos);
  EXPECT_NE(report.find("env:USER=" + h->account_name() + "\n"), std::string::npos);
  EXPECT_NE(report.find("env:LOGNAME=" + h->account_name() + "\n"), std::string::npos);
  EXPECT_NE(report.find("env:PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", h->uid());
  EXPECT_NE(report.find(std::string("env:__CF_USER_TEXT_ENCODING=0x") + hex + ":0:0\n"),
            std::string::npos);
  const std::vector<std::string> args{"arg=agent\n",
                                      "arg=--service-endpoint=" + h->endpoint + "\n",
                                      "arg=--agent-instance-id=" + id + "\n",
                                      "arg=--os-session-id=macos:cgs:257\n",
                                      "arg=--os-session-generation=gen-" + id + "\n",
                                      "arg=--role=rc\n"};
  for (const std::string& arg : args) {
    EXPECT_NE(report.find(arg), std::string::npos) << arg;
  }
  EXPECT_NE(report.find("arg=--service-bootstrap-timeout-ms="), std::string::npos);
  // ...and it authenticated over the real listener against its committed
  // PID.
  EXPECT_NE(report.find(R"("type":"bootstrap_accepted")"), std::string::npos) << report;
  // The agent may read its acceptance before the service has recorded it.
  auto live = h->rt.block_on(h->agents->wait_for_handle(r.key(), 20s));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->pid, static_cast<std::int32_t>(*pid));
  EXPECT_EQ(live->reservation.launched_pid, static_cast<std::int32_t>(*pid));

  struct stat st {};
  ASSERT_EQ(::lstat(job_file(id, h->uid()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(h->job_count(), 1u);
  EXPECT_TRUE(h->loaded(gui_target(id)));

  auto job = h->take_job(*pid);
  ASSERT_TRUE(job);
  EXPECT_EQ(h->job_count(), 0u);
  EXPECT_TRUE(job->matches_live_process().value());
  auto done = h->rt.block_on(job->terminate());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_FALSE(job->needs_removal);
  EXPECT_FALSE(fs::exists(job_file(id, h->uid())));
  EXPECT_FALSE(h->loaded(gui_target(id)));
  EXPECT_TRUE(eventually([&] { return !running(static_cast<pid_t>(*pid)); }));
  // A second terminate does nothing.
  EXPECT_TRUE(h->rt.block_on(job->terminate()));
}

TEST_F(AgentJobs, AgentIgnoringSigtermIsKilledHalfASecondLater) {
  const std::string stubborn = Harness::new_id();
  const std::string meek = Harness::new_id();
  h->set_mode(stubborn, "ignore_term");
  h->set_mode(meek, "idle");
  std::map<std::string, std::uint32_t> pids;
  for (const std::string& id : {stubborn, meek}) {
    auto r = h->reservation(id, h->uid());
    h->rt.block_on(h->agents->insert_reservation(r));
    auto pid = h->launch(r);
    ASSERT_TRUE(pid) << pid.error().to_string();
    ASSERT_TRUE(h->report_has(id, "ready"));
    pids[id] = *pid;
  }
  // launchd says the jobs are gone already: only the verified PID clean-up
  // stands between the processes and a clean stop.
  h->set_faults(R"({"rules":[{"command":"bootout","exit":3,
                               "stderr":"Boot-out failed: 3: No such process\n"}]})");
  for (const std::string& id : {stubborn, meek}) {
    auto job = h->take_job(pids[id]);
    ASSERT_TRUE(job);
    const auto started = std::chrono::steady_clock::now();
    auto done = h->rt.block_on(job->terminate());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_FALSE(fs::exists(job_file(id, h->uid())));
    EXPECT_TRUE(eventually([&] { return !running(static_cast<pid_t>(pids[id])); }));
    // The job stays known to the stand-in (not running): its last exit
    // shows which signal ended the process. The stand-in's supervisor notes
    // the exit a moment after the process is gone, so wait for the record.
    const std::string expected = id == stubborn ? "last terminating signal = Killed: 9"
                                                : "last terminating signal = Terminated: 15";
    std::string last;
    EXPECT_TRUE(eventually([&] {
      last = printed(gui_target(id));
      return last.find(expected) != std::string::npos;
    })) << last;
    if (id == stubborn) {
      EXPECT_GE(took, ml::kSignalGrace);
      EXPECT_NE(h->report(id).find("sigterm"), std::string::npos);
    }
  }
  EXPECT_TRUE(h->capture->has(
      {"launchd job was already absent; removing recovery marker", "target=\"gui/"}))
      << h->capture->dump();
}

TEST_F(AgentJobs, FailedBootoutKeepsTheMarkerForTheEmergencyRemovalAndTheNextStart) {
  const std::string id = Harness::new_id();
  h->set_mode(id, "idle");
  auto r = h->reservation(id, h->uid());
  h->rt.block_on(h->agents->insert_reservation(r));
  auto pid = h->launch(r);
  ASSERT_TRUE(pid) << pid.error().to_string();
  h->set_faults(R"({"rules":[{"command":"bootout","times":1,"exit":5,
                               "stderr":"Boot-out failed: 5: Input/output error\n"},
                              {"command":"bootout","times":1,"delay_ms":1500}]})");
  auto job = h->take_job(*pid);
  ASSERT_TRUE(job);
  auto done = h->rt.block_on(job->terminate());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(),
            "launchctl bootout failed: Boot-out failed: 5: Input/output error");
  EXPECT_TRUE(h->capture->has({"launchd job removal failed; using verified PID cleanup"}));
  // The process is stopped all the same, but launchd may still hold the job:
  // the marker stays.
  EXPECT_TRUE(eventually([&] { return !running(static_cast<pid_t>(*pid)); }));
  EXPECT_TRUE(job->needs_removal);
  EXPECT_TRUE(fs::exists(job_file(id, h->uid())));

  // Dropping it boots the job out on a thread of its own.
  job.reset();
  EXPECT_TRUE(eventually([] { return has_thread_named("pelm-launchd-emergency-bootout"); }, 5s));
  EXPECT_TRUE(eventually(
      [&] { return !h->recorded("gui-" + std::to_string(h->uid()), label(id, h->uid())); }));
  EXPECT_TRUE(fs::exists(job_file(id, h->uid())));

  // The next service start finds the marker, the job gone and no process,
  // and deletes it.
  ml::LaunchdAgentManager next(h->runtime_dir, ml::LaunchPolicy{0}, h->executable, h->endpoint);
  auto cleaned = h->rt.block_on(next.ensure_stale_cleanup());
  ASSERT_TRUE(cleaned) << cleaned.error().to_string();
  EXPECT_FALSE(fs::exists(job_file(id, h->uid())));
}

TEST_F(AgentJobs, FailuresBeforeTheCommitLeaveNothingBehind) {
  // Refused by launchctl: the job file goes with the job.
  {
    const std::string id = Harness::new_id();
    h->set_faults(R"({"rules":[{"command":"bootstrap","exit":5,
                                 "stderr":"Bootstrap failed: 5: Input/output error\n"}]})");
    auto r = h->reservation(id, h->uid());
    h->rt.block_on(h->agents->insert_reservation(r));
    auto pid = h->launch(r);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().to_string(),
              "launchctl bootstrap failed: Bootstrap failed: 5: Input/output error");
    EXPECT_FALSE(fs::exists(job_file(id, h->uid())));
    h->set_faults(R"({"rules":[]})");
  }
  // Expired before the job file.
  {
    const std::string id = Harness::new_id();
    auto r = h->reservation(id, h->uid(), false, 0ms);
    auto pid = h->launch(r);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().to_string(),
              "macOS Agent reservation expired before launchd job creation");
    EXPECT_EQ(ml::kind_of(pid.error()), ml::ErrorKind::timed_out);
    EXPECT_FALSE(fs::exists(job_file(id, h->uid())));
  }
  // No reservation to commit into: rolled back.
  {
    const std::string id = Harness::new_id();
    h->set_mode(id, "idle");
    auto pid = h->launch(h->reservation(id, h->uid()));
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().to_string(), "unknown or expired agent instance");
    EXPECT_FALSE(fs::exists(job_file(id, h->uid())));
    EXPECT_FALSE(h->loaded(gui_target(id)));
  }
  // A reservation that already names a PID keeps it.
  {
    const std::string id = Harness::new_id();
    h->set_mode(id, "idle");
    auto r = h->reservation(id, h->uid());
    h->rt.block_on(h->agents->insert_reservation(r));
    ASSERT_TRUE(h->rt.block_on(h->agents->commit_launched_pid(id, 4242)));
    auto pid = h->launch(r);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().to_string(), "agent identity conflicts with the pending reservation");
    auto g = h->rt.block_on(h->agents->lock());
    EXPECT_EQ(g->pending.at(r.key()).launched_pid, 4242);
  }
  EXPECT_EQ(h->job_count(), 0u);
  EXPECT_TRUE(fs::is_empty(h->runtime_dir));
}

TEST_F(AgentJobs, PrintedPidOfAnotherProcessIsNeverCommittedNorSignalled) {
  // A decoy: the same executable and user, another agent instance.
  const pid_t decoy = ::fork();
  if (decoy == 0) {
    if (::setgid(h->uid()) != 0 || ::setuid(h->uid()) != 0) ::_exit(126);
    const std::string exe = h->executable;
    ::execl(exe.c_str(), exe.c_str(), "agent", "--agent-instance-id=someone-else", "--pause",
            nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(eventually([&] {
    return ml::find_agent_process(h->executable, "someone-else", h->uid()).value_or(0) ==
           static_cast<std::uint32_t>(decoy);
  }));
  h->set_faults(R"({"rules":[{"command":"print","pid":)" + std::to_string(decoy) + "}]}");
  const std::string id = Harness::new_id();
  h->set_mode(id, "idle");
  auto r = h->reservation(id, h->uid(), false, 1500ms);
  h->rt.block_on(h->agents->insert_reservation(r));
  auto pid = h->launch(r);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().to_string(),
            "launched Agent process wait failed: launchd did not start the configured macOS Agent");
  EXPECT_TRUE(running(decoy));
  EXPECT_FALSE(fs::exists(job_file(id, h->uid())));
  auto g = h->rt.block_on(h->agents->lock());
  EXPECT_FALSE(g->pending.at(r.key()).launched_pid);
  g.unlock();
  ::kill(decoy, SIGKILL);
  ::waitpid(decoy, nullptr, 0);
}

TEST_F(AgentJobs, CancelledLaunchIsRolledBackOnTheRuntime) {
  const std::string id = Harness::new_id();
  h->set_mode(id, "idle");
  // launchd never shows the job's PID: the launch waits in its discovery.
  h->set_faults(R"({"rules":[{"command":"print","exit":113,
                               "stderr":"Could not find service\n"}]})");
  auto r = h->reservation(id, h->uid());
  h->rt.block_on(h->agents->insert_reservation(r));
  auto launch = h->manager->spawn_launch(h->rt.executor(), r, h->agents);
  const std::string domain = "gui-" + std::to_string(h->uid());
  ASSERT_TRUE(
      eventually([&] { return h->job_count() == 1 && h->recorded(domain, label(id, h->uid())); }));
  launch.abort();
  auto joined = launch.blocking_join();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_TRUE(eventually([&] { return !h->recorded(domain, label(id, h->uid())); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(job_file(id, h->uid())); }));
  EXPECT_EQ(h->job_count(), 0u);
}

TEST_F(AgentJobs, GuardDroppedWithoutARuntimeCleansUpOnItsOwnThread) {
  const std::string id = Harness::new_id();
  h->set_mode(id, "idle");
  auto r = h->reservation(id, h->uid());
  h->rt.block_on(h->agents->insert_reservation(r));
  auto pid = h->launch(r);
  ASSERT_TRUE(pid) << pid.error().to_string();
  h->set_faults(R"({"rules":[{"command":"bootout","times":1,"delay_ms":1000}]})");
  { ml::PendingLaunchCleanup guard(*h->manager, id, std::nullopt); }
  EXPECT_TRUE(eventually([] { return has_thread_named("pelm-launchd-cleanup"); }, 5s));
  EXPECT_TRUE(eventually([&] { return h->job_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(job_file(id, h->uid())); }));
  EXPECT_FALSE(h->loaded(gui_target(id)));
  EXPECT_TRUE(eventually([&] { return !running(static_cast<pid_t>(*pid)); }));
}

TEST_F(AgentJobs, DroppedJobIsKilledAtOnceAndBootedOut) {
  const std::string id = Harness::new_id();
  h->set_mode(id, "ignore_term");
  auto r = h->reservation(id, h->uid());
  h->rt.block_on(h->agents->insert_reservation(r));
  auto pid = h->launch(r);
  ASSERT_TRUE(pid) << pid.error().to_string();
  // The bootout is held back for 4 s; the kill must come well before it,
  // with room for a loaded machine.
  h->set_faults(R"({"rules":[{"command":"bootout","times":1,"delay_ms":4000}]})");
  auto job = h->take_job(*pid);
  ASSERT_TRUE(job);
  job.reset();
  // Killed by the dropping thread, well before the delayed bootout could.
  EXPECT_TRUE(eventually([&] { return !running(static_cast<pid_t>(*pid)); }, 3000ms));
  EXPECT_TRUE(has_thread_named("pelm-launchd-emergency-bootout"));
  EXPECT_TRUE(eventually(
      [&] { return !h->recorded("gui-" + std::to_string(h->uid()), label(id, h->uid())); }));
  EXPECT_EQ(h->report(id).find("sigterm"), std::string::npos);
}

TEST_F(AgentJobs, LoginWindowAgentIsLoadedFoundInTheProcessTableAndUnloaded) {
  const std::string id = Harness::new_id();
  auto r = h->reservation(id, 0u, true);
  h->rt.block_on(h->agents->insert_reservation(r));
  auto pid = h->launch(r);
  ASSERT_TRUE(pid) << pid.error().to_string() << h->capture->dump();
  ASSERT_TRUE(h->report_has(id, "accepted ")) << h->report(id);
  EXPECT_NE(h->report(id).find("euid=0\n"), std::string::npos);
  EXPECT_NE(launchd_test::read_text(job_file(id, 0)).find("<string>LoginWindow</string>"),
            std::string::npos);
  EXPECT_TRUE(h->recorded("loginwindow", label(id, 0)));
  auto job = h->take_job(*pid);
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->login_window);
  auto done = h->rt.block_on(job->terminate());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_FALSE(h->recorded("loginwindow", label(id, 0)));
  EXPECT_FALSE(fs::exists(job_file(id, 0)));
}

}  // namespace

// Reading launchctl's answers, and the process facts that prove an agent or
// a worker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/process/executable.hpp"
#include "pelm-service/src/platform/macos_launchd.hpp"

namespace ml = pelm_service::platform::macos_launchd;
namespace async = pelm_base::async;
using namespace std::chrono_literals;

namespace {

ml::LaunchctlOutput output(int exit_code, std::string out, std::string err) {
  ml::LaunchctlOutput o;
  o.status = pelm_base::process::ExitStatus(exit_code << 8);
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

std::string self_exe() {
  auto self = pelm_base::process::running_executable_resolved();
  return self ? self->string() : std::string();
}

// A child running the test agent program with `args` until killed.
struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> args, std::string exe = PELM_LAUNCHD_TEST_AGENT) {
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> argv;
    argv.push_back(exe.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    // A close-on-exec pipe: its end of file tells that the child runs the
    // program (or is gone); until then the child is a copy of this test.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::execve(exe.c_str(), argv.data(), envp);
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
  }
  ~Child() { stop(); }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

std::string agent_exe() {
  char buf[PATH_MAX];
  return ::realpath(PELM_LAUNCHD_TEST_AGENT, buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

TEST(LaunchctlAnswers, PidLines) {
  struct Case {
    std::string out;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"gui/501/x = {\n\tstate = running\n\tpid = 4242\n}\n", 4242},
      {"\tpid = 4242\r\n", 4242},
      {"pid = +7\n", 7},
      {"pid = -1\npid = \npid = 12\n", 12},
      {"pid = 1\npid = 2\n", 1},
      {"pid = 4294967295\n", 4294967295u},
      {"pid = 4294967296\n", std::nullopt},
      {"pid = 12x\n", std::nullopt},
      {"pid = 1 2\n", std::nullopt},
      {"pid=3\npids = 4\n", std::nullopt},
      {"state = not running\n", std::nullopt},
      {"", std::nullopt},
      {"pid = 5\n\xFF\n", std::nullopt},
      {"pid = 9", 9},
  };
  for (const Case& c : cases) EXPECT_EQ(ml::parse_launchctl_pid(c.out), c.pid) << c.out;
}

TEST(LaunchctlAnswers, AbsentJobsGoneDomainsAndErrorTexts) {
  EXPECT_TRUE(ml::launchctl_job_absent(output(113, "", "COULD NOT FIND SERVICE \"x\" in domain")));
  EXPECT_TRUE(ml::launchctl_job_absent(output(0, "could not find service", "")));
  EXPECT_TRUE(ml::launchctl_job_absent(output(3, "", "Boot-out failed: 3: No such process")));
  EXPECT_TRUE(ml::launchctl_job_absent(
      output(113, "", "Unload failed: 113: Could not find specified service")));
  EXPECT_TRUE(ml::launchctl_job_absent(output(1, "Service is not loaded.", "")));
  EXPECT_FALSE(ml::launchctl_job_absent(output(5, "", "Boot-out failed: 5: Input/output error")));

  const std::string domain = "Boot-out failed: 125: Domain does not support specified action";
  EXPECT_TRUE(ml::launchctl_domain_unavailable(output(125, "", domain)));
  EXPECT_TRUE(ml::launchctl_domain_unavailable(output(125,
                                                      "DOMAIN DOES NOT SUPPORT SPECIFIED "
                                                      "ACTION",
                                                      "")));
  EXPECT_FALSE(ml::launchctl_domain_unavailable(output(1, "", domain)));
  EXPECT_FALSE(ml::launchctl_domain_unavailable(output(125, "", "Input/output error")));

  EXPECT_EQ(ml::launchctl_error("bootout", output(5, "  \tthe message \n", "")).to_string(),
            "launchctl bootout failed: the message");
  EXPECT_EQ(ml::launchctl_error("bootout", output(5, "", "")).to_string(),
            "launchctl bootout failed: ");
  EXPECT_EQ(ml::launchctl_error("bootstrap", output(5, "out", " err \xFF")).to_string(),
            "launchctl bootstrap failed: err \xEF\xBF\xBD");
  EXPECT_EQ(ml::kind_of(ml::launchctl_error("print", output(1, "", "x"))), ml::ErrorKind::other);
  EXPECT_EQ(ml::launch_step_error("account lookup", "boom").to_string(),
            "account lookup failed: boom");
}

TEST(LaunchctlRuns, LimitsAndDeadlines) {
  async::Runtime rt(async::RuntimeOptions::multi_thread(2, "launchctl-test"));
  // A zero limit fails without starting anything.
  auto zero = rt.block_on(ml::launchctl_with_timeout({"print", "gui/0/x"}, 0ms));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "launchctl command timed out");
  EXPECT_EQ(ml::kind_of(zero.error()), ml::ErrorKind::timed_out);
  auto passed = rt.block_on(ml::launchctl_before_deadline(ml::Clock::now(), {"print", "gui/0/x"}));
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().to_string(), "macOS Agent reservation expired before launchctl");
  EXPECT_EQ(ml::kind_of(passed.error()), ml::ErrorKind::timed_out);
}

TEST(ProcessFacts, LiveGoneAndOutOfRange) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(ml::process_effective_uid(me).value(), static_cast<std::uint32_t>(::geteuid()));
  EXPECT_EQ(ml::process_image_if_alive(me).value(), self_exe());

  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const auto g = static_cast<std::uint32_t>(gone);
  EXPECT_EQ(ml::process_effective_uid(g).value(), std::nullopt);
  EXPECT_EQ(ml::process_image_if_alive(g).value(), std::nullopt);
  EXPECT_EQ(ml::process_arguments(g, "--task-id").value(), std::nullopt);
  EXPECT_FALSE(ml::prove_process(g, 0, self_exe(), "--task-id", "x").value());

  const std::uint32_t huge = 2147483648u;
  for (auto e : {ml::process_effective_uid(huge).error(), ml::process_image_if_alive(huge).error(),
                 ml::process_arguments(huge, "--x").error(),
                 ml::prove_process(huge, 0, "/x", "--x", "y").error()}) {
    EXPECT_EQ(e.to_string(), "out of range integral type conversion attempted");
  }
}

TEST(ProcessFacts, WorkerMatchesByUidExecutableAndTaskOption) {
  const auto uid = static_cast<std::uint32_t>(::geteuid());
  struct Case {
    std::vector<std::string> args;
    bool matches;
  };
  const Case cases[] = {
      {{"worker", "--task-id", "abc", "x"}, true},
      {{"worker", "--task-id=abc"}, true},
      {{"worker", "--task-id"}, false},
      {{"worker", "--task-idx=abc"}, false},
      {{"worker", "--task-id=abd"}, false},
      {{"worker", "--task-id=abc", "--task-id=zzz"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--pause");
    // "idle" without a test root: the program waits for a signal.
    Child child(args);
    const auto pid = static_cast<std::uint32_t>(child.pid);
    auto m = ml::worker_process_matches(pid, uid, agent_exe(), "abc");
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(*m, c.matches) << c.args[1];
    if (c.matches) {
      // Another user or another executable never matches; a doubled
      // separator in the executable path does not matter.
      EXPECT_FALSE(ml::worker_process_matches(pid, uid + 1, agent_exe(), "abc").value());
      EXPECT_FALSE(ml::worker_process_matches(pid, uid, self_exe(), "abc").value());
      std::string doubled = agent_exe();
      doubled.insert(doubled.rfind('/'), "/.");
      EXPECT_TRUE(ml::worker_process_matches(pid, uid, doubled, "abc").value());
      // The proof's pidfd signals that process.
      auto proven = ml::prove_process(pid, uid, agent_exe(), "--task-id", "abc");
      ASSERT_TRUE(proven && *proven);
      ASSERT_TRUE(ml::signal_proven(**proven, SIGKILL));
      int status = 0;
      ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
      child.pid = -1;
      EXPECT_TRUE(WIFSIGNALED(status));
      // Gone now (and reaped): signalling through the old pidfd is no error
      // and reaches nobody.
      EXPECT_TRUE(ml::signal_proven(**proven, SIGKILL));
    }
  }
}

TEST(ProcessFacts, AgentScanPassesOverAProcessWhosePathNoLongerResolves) {
  // Any account can run a program from a directory of its own and then put
  // a file where the directory was: that process's executable path ends in
  // ENOTDIR. It is simply not the agent, and the scan goes on to find it.
  // (An instance name of its own: the other scan test runs beside it.)
  char tmpl[] = "/tmp/pelm-scan-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path base = tmpl;
  const std::filesystem::path dir = base / "bin";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(PELM_LAUNCHD_TEST_AGENT, dir / "zedeviv");
  ::chmod((dir / "zedeviv").c_str(), 0755);
  const auto uid = static_cast<std::uint32_t>(::geteuid());
  {
    Child blocker({"agent", "--agent-instance-id", "the-scanned-instance", "--pause"},
                  (dir / "zedeviv").string());
    std::filesystem::remove_all(dir);
    std::ofstream(dir) << "a file in the directory's place\n";
    auto image = ml::process_image_if_alive(static_cast<std::uint32_t>(blocker.pid));
    ASSERT_FALSE(image) << "the blocker's path still resolves";
    EXPECT_EQ(image.error().code(), ENOTDIR);

    Child agent({"agent", "--agent-instance-id", "the-scanned-instance", "--pause"});
    auto found = ml::find_agent_process(agent_exe(), "the-scanned-instance", uid);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, static_cast<std::uint32_t>(agent.pid));
    // The blocker runs a copy, another file: never the agent.
    auto proven = ml::prove_process(static_cast<std::uint32_t>(blocker.pid), uid, agent_exe(),
                                    "--agent-instance-id", "the-scanned-instance");
    ASSERT_TRUE(proven) << proven.error().to_string();
    EXPECT_FALSE(proven->has_value());
  }
  std::filesystem::remove_all(base);
}

TEST(ProcessFacts, AgentScanFindsTheExactInstance) {
  const auto uid = static_cast<std::uint32_t>(::geteuid());
  Child decoy({"agent", "--agent-instance-id=other-instance", "--pause"});
  Child agent({"agent", "--agent-instance-id", "the-instance", "--pause"});
  auto found = ml::find_agent_process(agent_exe(), "the-instance", uid);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, static_cast<std::uint32_t>(agent.pid));
  EXPECT_EQ(ml::find_agent_process(agent_exe(), "the-instance", uid + 1).value(), std::nullopt);
  EXPECT_EQ(ml::find_agent_process(self_exe(), "the-instance", uid).value(), std::nullopt);

  auto waited =
      ml::wait_for_loginwindow_agent(uid, agent_exe(), "the-instance", ml::Clock::now() + 5s);
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, static_cast<std::uint32_t>(agent.pid));
  agent.stop();
  auto timed_out =
      ml::wait_for_loginwindow_agent(uid, agent_exe(), "the-instance", ml::Clock::now() + 50ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().to_string(),
            "launchd did not start the configured macOS LoginWindow Agent");
}

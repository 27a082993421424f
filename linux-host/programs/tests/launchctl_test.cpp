// The launchctl stand-in as its callers see it: the built program, run
// against a test root, starting and stopping real processes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "linux-host/programs/tests/launchctl_harness.hpp"
#include "pelm-base/tests/support/root_only_dir.hpp"

namespace {

namespace fs = std::filesystem;
using linux_host::testing::eventually;
using linux_host::testing::PlistJob;
using linux_host::testing::printed_pid;
using linux_host::testing::process_arguments;
using linux_host::testing::process_gone;
using linux_host::testing::process_running;
using linux_host::testing::process_uid;
using linux_host::testing::read_text;
using linux_host::testing::ToolRun;
using linux_host::testing::write_text;

constexpr uid_t kNobody = 65534;

// The pids whose process group is `pgid`.
std::set<pid_t> group_members(pid_t pgid) {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (state != "Z" && pgrp == std::to_string(pgid)) out.insert(std::stoi(name));
  }
  return out;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

class LaunchctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the launchctl stand-in changes jobs only as root";
    // The build tree may be closed to the test account: the stand-in runs
    // from a tree that is open to it.
    programs_.emplace();
    launchctl_ = programs_->add_program(PELM_LAUNCHCTL_BINARY, "launchctl");
    char tmpl[] = "/tmp/pelm-launchctl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "jobs");
    fs::copy_file("/bin/sh", sh_path());
    ::chmod(sh_path().c_str(), 0755);
    state_ = root_ / "var/lib/zedeviv-host/launchctl";
    // The first run as root makes the state directory.
    ASSERT_EQ(lc({"print", "system/none"}).status, 113);
    ASSERT_TRUE(fs::is_directory(state_));
  }

  void TearDown() override {
    if (root_.empty()) return;
    for (const std::string& target : booted_) lc({"bootout", target});
    std::error_code ec;
    fs::remove_all(root_, ec);
    programs_.reset();
  }

  ToolRun lc(const std::vector<std::string>& args, std::optional<uid_t> uid = {}) {
    return linux_host::testing::run_program(launchctl_.string(), args, root_, uid);
  }

  fs::path sh_path() const { return root_ / "bin/sh"; }

  // A job whose program is the test root's shell running `script`.
  PlistJob shell_job(const std::string& label, const std::string& script) {
    PlistJob job;
    job.label = label;
    job.arguments = {sh_path().string(), "-c", script};
    job.throttle_interval = 1;
    job.exit_timeout = 1;
    return job;
  }

  fs::path write_plist(const PlistJob& job, mode_t mode = 0644) {
    const fs::path p = root_ / "jobs" / (job.label + ".plist");
    write_text(p, linux_host::testing::plist_text(job), mode);
    return p;
  }

  // Bootstraps into `domain` and remembers the target for the clean-up.
  ToolRun bootstrap(const std::string& domain, const PlistJob& job) {
    const ToolRun r = lc({"bootstrap", domain, write_plist(job).string()});
    if (r.status == 0) booted_.push_back(domain + "/" + job.label);
    return r;
  }

  std::optional<pid_t> running_pid(const std::string& target) {
    const ToolRun r = lc({"print", target});
    if (r.status != 0) return std::nullopt;
    return printed_pid(r.out);
  }

  void set_faults(const std::string& json) { write_text(state_ / "faults.json", json); }

  std::optional<pelm_base::test_support::RootOnlyDir> programs_;
  fs::path launchctl_;
  fs::path root_;
  fs::path state_;
  std::vector<std::string> booted_;
};

TEST_F(LaunchctlTest, StartsTheJobAndStopsItOnBootout) {
  fs::create_directories(root_ / "work");
  const fs::path env_file = root_ / "env.txt";
  PlistJob job = shell_job("com.test.start", "echo \"$HOME|$USER|$FOO|$PELM_TEST_ROOT|$(pwd)\" > " +
                                                 env_file.string() + "; while :; do sleep 1; done");
  job.working_directory = (root_ / "work").string();
  job.env = {{"FOO", "bar&<baz>"}};
  const ToolRun boot = bootstrap("system", job);
  ASSERT_EQ(boot.status, 0) << boot.err;
  EXPECT_EQ(boot.out, "");
  EXPECT_EQ(boot.err, "");

  const ToolRun print = lc({"print", "system/com.test.start"});
  ASSERT_EQ(print.status, 0) << print.err;
  EXPECT_TRUE(print.out.starts_with("system/com.test.start = {\n")) << print.out;
  EXPECT_NE(print.out.find("\tstate = running\n"), std::string::npos) << print.out;
  const auto pid = printed_pid(print.out);
  ASSERT_TRUE(pid.has_value()) << print.out;
  EXPECT_TRUE(process_running(*pid));
  EXPECT_EQ(process_arguments(*pid), job.arguments);
  EXPECT_EQ(process_uid(*pid), 0u);
  ASSERT_TRUE(eventually([&] { return read_text(env_file).ends_with("\n"); }));
  // A daemon gets launchd's small environment (no HOME or USER), its own
  // variables and, in tests, the test root.
  EXPECT_EQ(read_text(env_file),
            "||bar&<baz>|" + root_.string() + "|" + (root_ / "work").string() + "\n");
  ASSERT_TRUE(eventually([&] { return group_members(*pid).size() >= 2; }))
      << "the shell's sleep runs in the job's process group";
  const std::set<pid_t> group = group_members(*pid);

  const ToolRun again = lc({"bootstrap", "system", write_plist(job).string()});
  EXPECT_EQ(again.status, 5);
  EXPECT_EQ(again.err, "Bootstrap failed: 5: Input/output error\n");

  const ToolRun out = lc({"bootout", "system/com.test.start"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  // bootout returns once the program has been stopped and reaped, and what
  // it left in its process group with it.
  EXPECT_TRUE(process_gone(*pid));
  for (pid_t member : group) EXPECT_TRUE(eventually([&] { return !process_running(member); }));

  const ToolRun gone = lc({"print", "system/com.test.start"});
  EXPECT_EQ(gone.status, 113);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "Could not find service \"com.test.start\" in domain for system\n");
  const ToolRun twice = lc({"bootout", "system/com.test.start"});
  EXPECT_EQ(twice.status, 3);
  EXPECT_EQ(twice.err, "Boot-out failed: 3: No such process\n");
}

TEST_F(LaunchctlTest, KeepAliveRestartsAndKickstartReplacesTheProcess) {
  PlistJob job = shell_job("com.test.keep", "while :; do sleep 1; done");
  job.keep_alive = true;
  ASSERT_EQ(bootstrap("system", job).status, 0);
  const auto first = running_pid("system/com.test.keep");
  ASSERT_TRUE(first.has_value());

  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  std::optional<pid_t> second;
  ASSERT_TRUE(eventually([&] {
    second = running_pid("system/com.test.keep");
    return second && *second != *first;
  }));
  EXPECT_TRUE(process_gone(*first));
  const ToolRun print = lc({"print", "system/com.test.keep"});
  EXPECT_NE(print.out.find("\truns = 2\n"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("\tlast terminating signal = Killed: 9\n"), std::string::npos)
      << print.out;

  const ToolRun kick = lc({"kickstart", "-k", "-p", "system/com.test.keep"});
  ASSERT_EQ(kick.status, 0) << kick.err;
  const auto third = running_pid("system/com.test.keep");
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, *second);
  EXPECT_EQ(kick.out, "pid = " + std::to_string(*third) + "\n");
  EXPECT_TRUE(process_gone(*second));

  // Without -k a running job is left alone.
  EXPECT_EQ(lc({"kickstart", "system/com.test.keep"}).status, 0);
  EXPECT_EQ(running_pid("system/com.test.keep"), third);
  const ToolRun unknown = lc({"kickstart", "-k", "system/com.test.none"});
  EXPECT_EQ(unknown.status, 113);
  EXPECT_EQ(unknown.err, "Could not find service \"com.test.none\" in domain for system\n");
}

TEST_F(LaunchctlTest, AJobThatExitsStaysLoadedUntilKickstarted) {
  const fs::path count = root_ / "count";
  PlistJob job = shell_job("com.test.once", "echo x >> " + count.string());
  ASSERT_EQ(bootstrap("system", job).status, 0);
  ASSERT_TRUE(eventually([&] {
    const ToolRun p = lc({"print", "system/com.test.once"});
    return p.status == 0 && p.out.find("\tlast exit code = 0\n") != std::string::npos &&
           !printed_pid(p.out);
  }));
  EXPECT_EQ(lc({"kickstart", "system/com.test.once"}).status, 0);
  EXPECT_TRUE(eventually([&] { return read_text(count) == "x\nx\n"; }));
  EXPECT_EQ(lc({"bootout", "system/com.test.once"}).status, 0);
}

TEST_F(LaunchctlTest, AProgramThatIgnoresSigtermIsKilledAfterTheExitTimeout) {
  PlistJob job = shell_job("com.test.stubborn", "trap '' TERM; while :; do sleep 0.1; done");
  ASSERT_EQ(bootstrap("system", job).status, 0);
  const auto pid = running_pid("system/com.test.stubborn");
  ASSERT_TRUE(pid.has_value());
  const ToolRun out = lc({"bootout", "system/com.test.stubborn"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(process_gone(*pid));
}

TEST_F(LaunchctlTest, GuiDomainsRunAsTheirUserAndMissingDomainsAreRefused) {
  if (::getpwuid(kNobody) == nullptr) GTEST_SKIP() << "no account " << kNobody;
  const std::string domain = "gui/" + std::to_string(kNobody);
  PlistJob job = shell_job("com.test.gui", "while :; do sleep 1; done");
  const ToolRun boot = bootstrap(domain, job);
  ASSERT_EQ(boot.status, 0) << boot.err;
  const auto pid = running_pid(domain + "/com.test.gui");
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(process_uid(*pid), kNobody);
  const ToolRun unknown = lc({"print", domain + "/com.test.other"});
  EXPECT_EQ(unknown.status, 113);
  EXPECT_EQ(unknown.err, "Could not find service \"com.test.other\" in domain for user gui: " +
                             std::to_string(kNobody) + "\n");
  EXPECT_EQ(lc({"bootout", domain + "/com.test.gui"}).status, 0);
  EXPECT_TRUE(process_gone(*pid));

  // A user without an account has no session, so no domain.
  const ToolRun none = lc({"bootstrap", "gui/3999999", write_plist(job).string()});
  EXPECT_EQ(none.status, 125);
  EXPECT_EQ(none.err, "Bootstrap failed: 125: Domain does not support specified action\n");

  set_faults(R"({"gone_domains": [")" + domain + R"("]})");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"print", domain + "/com.test.gui"},
        std::vector<std::string>{"bootout", domain + "/com.test.gui"},
        std::vector<std::string>{"bootstrap", domain, write_plist(job).string()}}) {
    const ToolRun r = lc(args);
    EXPECT_EQ(r.status, 125) << args[0];
    EXPECT_NE(r.err.find("Domain does not support specified action"), std::string::npos);
  }
}

TEST_F(LaunchctlTest, AUserRunsJobsOfTheirOwnGuiDomainOnlyFromTheirOwnState) {
  if (::getpwuid(kNobody) == nullptr) GTEST_SKIP() << "no account " << kNobody;
  const std::string domain = "gui/" + std::to_string(kNobody);
  const std::string target = domain + "/com.test.own";
  const fs::path runtime = root_ / "run/user" / std::to_string(kNobody);
  PlistJob job = shell_job("com.test.own", "while :; do sleep 1; done");
  const fs::path plist = write_plist(job);

  // Without a private runtime directory there is nowhere to keep the jobs.
  const ToolRun none = lc({"bootstrap", domain, plist.string()}, kNobody);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no private runtime directory for this user"), std::string::npos)
      << none.err;
  fs::create_directories(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
  ::chmod(runtime.c_str(), 0770);
  const ToolRun shared = lc({"bootstrap", domain, plist.string()}, kNobody);
  EXPECT_EQ(shared.status, 1);
  EXPECT_NE(shared.err.find("no private runtime directory"), std::string::npos) << shared.err;
  ::chmod(runtime.c_str(), 0700);

  const ToolRun boot = lc({"bootstrap", domain, plist.string()}, kNobody);
  ASSERT_EQ(boot.status, 0) << boot.err;
  const ToolRun printed = lc({"print", target}, kNobody);
  ASSERT_EQ(printed.status, 0) << printed.err;
  const auto pid = printed_pid(printed.out);
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(process_uid(*pid), kNobody);
  struct stat st {};
  ASSERT_EQ(::stat((runtime / "zedeviv-launchctl").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(lc({"bootstrap", domain, plist.string()}, kNobody).status, 5) << "loaded once";

  // Other domains stay closed to the user.
  const ToolRun other = lc({"bootstrap", "gui/0", plist.string()}, kNobody);
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "Bootstrap failed: 1: Operation not permitted\n");
  EXPECT_EQ(lc({"bootstrap", "system", plist.string()}, kNobody).status, 1);

  const ToolRun out = lc({"bootout", target}, kNobody);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(process_gone(*pid));
  EXPECT_EQ(lc({"print", target}, kNobody).status, 113);
}

TEST_F(LaunchctlTest, LoginWindowJobsLoadAndUnloadByTheirFile) {
  PlistJob job = shell_job("com.test.login", "while :; do sleep 1; done");
  const fs::path plist = write_plist(job);
  const ToolRun load = lc({"load", "-F", "-S", "LoginWindow", plist.string()});
  ASSERT_EQ(load.status, 0) << load.err;
  std::optional<pid_t> pid;
  // The login window's jobs are found by their processes, not by print.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (process_arguments(std::stoi(name)) == job.arguments) pid = std::stoi(name);
    }
    return pid.has_value();
  }));
  EXPECT_EQ(process_uid(*pid), 0u);
  EXPECT_EQ(lc({"load", "-F", "-S", "LoginWindow", plist.string()}).status, 5);

  const ToolRun unload = lc({"unload", "-S", "LoginWindow", plist.string()});
  EXPECT_EQ(unload.status, 0) << unload.err;
  EXPECT_TRUE(process_gone(*pid));
  const ToolRun again = lc({"unload", "-S", "LoginWindow", plist.string()});
  EXPECT_EQ(again.status, 113);
  EXPECT_EQ(again.err, "Unload failed: 113: Could not find specified service\n");
  EXPECT_EQ(lc({"load", plist.string()}).status, 64);
  EXPECT_EQ(lc({"load", "-S", "Aqua", plist.string()}).status, 64);
}

TEST_F(LaunchctlTest, InjectedFailuresApplyToTheirRunsOnly) {
  PlistJob job = shell_job("com.test.faults", "while :; do sleep 1; done");
  set_faults(R"({"rules": [
    {"command": "bootstrap", "exit": 5, "stderr": "Bootstrap failed: 5: Input/output error\n",
     "times": 1},
    {"command": "print", "target": "system/com.test.other", "exit": 0, "stdout": "listed\n"},
    {"command": "print", "target": "system/com.test.ghost", "pid": 4242}
  ]})");
  const ToolRun failed = lc({"bootstrap", "system", write_plist(job).string()});
  EXPECT_EQ(failed.status, 5);
  EXPECT_EQ(failed.err, "Bootstrap failed: 5: Input/output error\n");
  EXPECT_EQ(lc({"print", "system/com.test.faults"}).status, 113) << "nothing was loaded";
  ASSERT_EQ(bootstrap("system", job).status, 0) << "the rule was used up";
  EXPECT_TRUE(running_pid("system/com.test.faults").has_value());

  const ToolRun other = lc({"print", "system/com.test.other"});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, "listed\n");
  EXPECT_EQ(running_pid("system/com.test.ghost"), 4242);

  set_faults(R"({"rules": [{"command": "bootout", "stays_loaded_for_prints": 2},
                           {"command": "print", "delay_ms": 50, "times": 1}]})");
  const auto pid = running_pid("system/com.test.faults");
  ASSERT_TRUE(pid.has_value());
  ASSERT_EQ(lc({"bootout", "system/com.test.faults"}).status, 0);
  EXPECT_TRUE(process_gone(*pid)) << "the job itself is stopped";
  for (int i = 0; i < 2; ++i) {
    const ToolRun listed = lc({"print", "system/com.test.faults"});
    EXPECT_EQ(listed.status, 0) << i;
    EXPECT_FALSE(printed_pid(listed.out).has_value()) << listed.out;
  }
  EXPECT_EQ(lc({"print", "system/com.test.faults"}).status, 113);

  set_faults("{\"rules\": [");
  const ToolRun broken = lc({"print", "system/com.test.faults"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("faults.json"), std::string::npos) << broken.err;
}

TEST_F(LaunchctlTest, RefusesUnsafeOrInvalidRequests) {
  // Nothing outside the test root is ever started.
  PlistJob outside = shell_job("com.test.outside", "true");
  outside.arguments[0] = "/bin/sh";
  const ToolRun o = lc({"bootstrap", "system", write_plist(outside).string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("lies outside the test root"), std::string::npos) << o.err;
  EXPECT_TRUE(o.err.ends_with("Bootstrap failed: 1: Operation not permitted\n")) << o.err;

  // A daemon's job file that others could have changed is not run.
  PlistJob job = shell_job("com.test.refused", "while :; do sleep 1; done");
  const ToolRun w = lc({"bootstrap", "system", write_plist(job, 0666).string()});
  EXPECT_EQ(w.status, 5);
  EXPECT_NE(w.err.find("Path had bad ownership/permissions"), std::string::npos) << w.err;

  const ToolRun missing = lc({"bootstrap", "system", (root_ / "jobs/none.plist").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "Bootstrap failed: 2: No such file or directory\n");

  write_text(root_ / "jobs/bad.plist",
             "<plist><dict><key>Program</key><string>/x</string></dict></plist>");
  const ToolRun bad = lc({"bootstrap", "system", (root_ / "jobs/bad.plist").string()});
  EXPECT_EQ(bad.status, 22);
  EXPECT_TRUE(bad.err.ends_with("Bootstrap failed: 22: Invalid argument\n")) << bad.err;

  EXPECT_EQ(lc({"print", "nonsense"}).status, 64);
  EXPECT_EQ(lc({"frobnicate"}).status, 64);

  if (::getpwuid(kNobody) != nullptr) {
    ASSERT_EQ(bootstrap("system", job).status, 0);
    const ToolRun user_boot = lc({"bootstrap", "system", write_plist(job).string()}, kNobody);
    EXPECT_EQ(user_boot.status, 1);
    EXPECT_EQ(user_boot.err, "Bootstrap failed: 1: Operation not permitted\n");
    EXPECT_EQ(lc({"bootout", "system/com.test.refused"}, kNobody).status, 1);
    // Reading is open to everyone.
    const ToolRun user_print = lc({"print", "system/com.test.refused"}, kNobody);
    EXPECT_EQ(user_print.status, 0) << user_print.err;
    EXPECT_TRUE(printed_pid(user_print.out).has_value());
  }

  // State that others could write decides nothing.
  ::chmod(state_.c_str(), 0777);
  const ToolRun unsafe = lc({"print", "system/com.test.refused"});
  EXPECT_EQ(unsafe.status, 1);
  EXPECT_NE(unsafe.err.find("unsafe state directory"), std::string::npos) << unsafe.err;
  ::chmod(state_.c_str(), 0755);
}

TEST_F(LaunchctlTest, NothingIsLeftRunningWhenTheSupervisorOrItsStateGoes) {
  PlistJob a = shell_job("com.test.orphan-a", "while :; do sleep 1; done");
  ASSERT_EQ(bootstrap("system", a).status, 0);
  const auto pid_a = running_pid("system/com.test.orphan-a");
  ASSERT_TRUE(pid_a.has_value());
  // A supervisor that dies leaves a stale record: the next look cleans up.
  ASSERT_EQ(::kill(parent_of(*pid_a), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return lc({"print", "system/com.test.orphan-a"}).status == 113; }));
  EXPECT_TRUE(eventually([&] { return !process_running(*pid_a); }));

  PlistJob b = shell_job("com.test.orphan-b", "while :; do sleep 1; done");
  ASSERT_EQ(bootstrap("system", b).status, 0);
  const auto pid_b = running_pid("system/com.test.orphan-b");
  ASSERT_TRUE(pid_b.has_value());
  // A test root removed under a running job stops it. The state goes in one
  // step: a supervisor that has only just started may still be creating its
  // lock file, which would make a removal entry by entry fail.
  const fs::path removed = state_.string() + ".removed";
  fs::rename(state_, removed);
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    fs::remove_all(removed, ec);
    return !ec;
  }));
  EXPECT_TRUE(eventually([&] { return !process_running(*pid_b); }));
  booted_.clear();
}

}  // namespace

namespace {

// Runs the stand-in in a mount namespace of its own with tmpfs file systems
// on /run/systemd (holding logind's state for `files`: name and text) and
// on /run/user (holding the runtime directories `runtime_dirs`), so that its
// jobs see that desktop and the machine's own /run is untouched.
ToolRun lc_with_logind(const fs::path& launchctl, const fs::path& root,
                       const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& files,
                       const std::vector<std::string>& runtime_dirs) {
  std::string script =
      "set -e; mount -t tmpfs -o mode=0755 tmpfs /run/systemd; "
      "mount -t tmpfs -o mode=0755 tmpfs /run/user; "
      "mkdir -p /run/systemd/sessions /run/systemd/seats /run/systemd/users; ";
  for (const auto& [name, text] : files) {
    script += "printf '%s' '" + text + "' > /run/systemd/" + name + "; ";
  }
  for (const auto& dir : runtime_dirs) script += "mkdir -p " + dir + "; ";
  script += "exec \"$0\" \"$@\"";
  std::vector<std::string> wrapped{"--mount", "--propagation", "private",         "/bin/sh",
                                   "-c",      script,          launchctl.string()};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return linux_host::testing::run_program("/usr/bin/unshare", wrapped, root);
}

}  // namespace

TEST_F(LaunchctlTest, AGuiJobGetsTheEnvironmentOfItsUsersDesktop) {
  const passwd* nobody = ::getpwuid(kNobody);
  if (nobody == nullptr) GTEST_SKIP() << "no account " << kNobody;
  if (!fs::is_directory("/run/systemd") || !fs::is_directory("/run/user")) {
    GTEST_SKIP() << "no /run/systemd or /run/user to mount over";
  }
  const std::string home = nobody->pw_dir;
  const std::string uid = std::to_string(kNobody);
  // The session leader: a process of root's whose environment names the
  // desktop's X authority and bus.
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    char* envp[] = {const_cast<char*>("XAUTHORITY=/run/leader/Xauthority"),
                    const_cast<char*>("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/leader/bus"),
                    nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  const std::string session =
      "UID=" + uid + "\nUSER=nobody\nACTIVE=1\nSTATE=active\nREMOTE=0\nTYPE=x11\nCLASS=user\n" +
      "SEAT=seat0\nDISPLAY=:42\nVTNR=7\nLEADER=" + std::to_string(leader) +
      "\nREALTIME=1765000000000000\n";
  // A remote shell of the same user, which is no desktop.
  const std::string shell = "UID=" + uid + "\nUSER=nobody\nSTATE=online\nREMOTE=1\nTYPE=tty\n" +
                            "CLASS=user\nREALTIME=1765000000000001\n";
  const std::string seat = "IS_SEAT0=1\nACTIVE=12\nACTIVE_UID=" + uid + "\nSESSIONS=12\n";
  const std::vector<std::pair<std::string, std::string>> files{
      {"sessions/12", session}, {"sessions/13", shell}, {"seats/seat0", seat}};

  fs::create_directories(root_ / "out");
  ::chmod((root_ / "out").c_str(), 0777);
  const fs::path out = root_ / "out/env.txt";
  PlistJob job = shell_job("com.test.desktop", "env > " + out.string() + "; sleep 30");
  job.env = {{"PELM_FROM_JOB_FILE", "1"}};
  write_plist(job);
  const std::string domain = "gui/" + uid;
  const ToolRun boot = lc_with_logind(
      launchctl_, root_, {"bootstrap", domain, (root_ / "jobs/com.test.desktop.plist").string()},
      files, {"/run/user/" + uid});
  ::kill(leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
  ASSERT_EQ(boot.status, 0) << boot.err;
  booted_.push_back(domain + "/com.test.desktop");
  ASSERT_TRUE(
      eventually([&] { return read_text(out).find("PELM_FROM_JOB_FILE") != std::string::npos; }));
  std::set<std::string> lines;
  std::istringstream in(read_text(out));
  for (std::string line; std::getline(in, line);) lines.insert(line);
  for (const std::string& want : std::vector<std::string>{
           "DISPLAY=:42", "XDG_SESSION_ID=12", "XDG_SESSION_TYPE=x11", "XDG_SESSION_CLASS=user",
           "XDG_SEAT=seat0", "XAUTHORITY=/run/leader/Xauthority",
           "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/leader/bus", "XDG_RUNTIME_DIR=/run/user/" + uid,
           "HOME=" + home, "PELM_FROM_JOB_FILE=1"}) {
    EXPECT_TRUE(lines.contains(want)) << want << " in\n" << read_text(out);
  }
  EXPECT_EQ(lc({"bootout", domain + "/com.test.desktop"}).status, 0);
  booted_.clear();

  // The leader gone and no desktop of another kind: the user's own
  // authority file would be taken, and a Wayland desktop has no DISPLAY.
  const std::string wayland =
      "UID=" + uid + "\nUSER=nobody\nACTIVE=1\nSTATE=active\nTYPE=wayland\nCLASS=user\n" +
      "SEAT=seat0\nLEADER=" + std::to_string(leader) + "\nREALTIME=1765000000000002\n";
  fs::remove(out);
  const ToolRun again = lc_with_logind(
      launchctl_, root_, {"bootstrap", domain, (root_ / "jobs/com.test.desktop.plist").string()},
      {{"sessions/12", wayland}, {"seats/seat0", seat}}, {});
  ASSERT_EQ(again.status, 0) << again.err;
  booted_.push_back(domain + "/com.test.desktop");
  ASSERT_TRUE(
      eventually([&] { return read_text(out).find("PELM_FROM_JOB_FILE") != std::string::npos; }));
  const std::string text = read_text(out);
  EXPECT_NE(text.find("XDG_SESSION_TYPE=wayland\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nDISPLAY="), std::string::npos) << text;
  EXPECT_EQ(text.find("XAUTHORITY=/run/leader"), std::string::npos) << text;
  EXPECT_EQ(text.find("XDG_RUNTIME_DIR="), std::string::npos) << text;
}

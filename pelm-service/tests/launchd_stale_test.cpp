// The clean-up of job files left by an earlier run, against the launchctl
// stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-service/src/platform/macos_launchd_stale.hpp"
#include "pelm-service/tests/launchd_test_support.hpp"

namespace {

using launchd_test::eventually;
using launchd_test::Harness;
namespace fs = std::filesystem;
namespace ml = pelm_service::platform::macos_launchd;
using namespace std::chrono_literals;

std::string hex_of(const std::string& uuid) {
  std::string out;
  for (char c : uuid) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

class StaleCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    h = std::make_unique<Harness>();
    if (!h->skip_reason.empty()) GTEST_SKIP() << h->skip_reason;
    if (!h->unavailable.empty()) PELM_SKIP_OR_FAIL_UNDER_CI() << h->unavailable;
    fs::create_directories(h->runtime_dir);
    ::chmod(h->runtime_dir.c_str(), 0700);
  }
  void TearDown() override { h.reset(); }

  fs::path path(const std::string& name) { return h->runtime_dir / name; }
  // A marker as the launch writes it: a real job file.
  fs::path agent_marker(std::uint32_t uid, const std::string& id, mode_t mode = 0600) {
    const std::string label = ml::launch_agent_label(uid, id).value();
    auto r = h->reservation(id, uid, uid == 0);
    auto text = ml::launch_agent_plist(label, h->executable, h->endpoint, r, {"x", "/"}).value();
    const fs::path p = ml::job_file_path(h->runtime_dir, label);
    launchd_test::write_text(p, text, mode);
    return p;
  }
  fs::path file(const std::string& name, mode_t mode = 0600) {
    launchd_test::write_text(path(name), "x", mode);
    return path(name);
  }
  std::expected<void, pelm_base::error::OsError> clean() {
    ml::LaunchdAgentManager fresh(h->runtime_dir, ml::LaunchPolicy{0}, h->executable, h->endpoint);
    return h->rt.block_on(ml::cleanup_stale_launch_agents(fresh));
  }

  std::unique_ptr<Harness> h;
};

TEST_F(StaleCleanup, SweepsTempFilesAndDeadMarkersAndLeavesTheRest) {
  const std::uint32_t uid = h->uid();
  const std::string u = std::to_string(uid);
  const std::string w = "com.zedeviv.rmm-worker.u" + u + ".t";
  const std::string a = "com.zedeviv.remote-agent.u" + u + ".i";
  const std::string tmp_id = Harness::new_id();

  const fs::path agent_tmp = path(ml::launch_agent_label(uid, tmp_id).value() + ".plist.tmp");
  launchd_test::write_text(agent_tmp, "partial", 0600);
  const fs::path kept[] = {
      file(w + "ABC.plist.tmp"),  // a worker's temporary file is not ours to judge
      file("README"),
      file(a + "xyz.plist"),  // not hexadecimal
      file(a + "abc"),        // no suffix
      file(w + "t42.plist"),  // a worker task id that is not hexadecimal
  };
  const fs::path worker_gone = file(w + "ABC.plist");
  const fs::path worker_stuck = file(w + "DEF.plist");
  h->set_faults(R"({"rules":[{"command":"bootout","target":"gui/)" + u + "/" +
                "com.zedeviv.rmm-worker.u" + u +
                R"(.tDEF","exit":5,"stderr":"Boot-out failed: 5: Input/output error\n"}]})");
  const fs::path unsafe_mode = agent_marker(uid, Harness::new_id(), 0644);
  const fs::path link = path(a + hex_of(Harness::new_id()) + ".plist");
  fs::create_symlink(agent_marker(uid, Harness::new_id()), link);
  const fs::path login_window = agent_marker(0, Harness::new_id());
  const fs::path user_agent = agent_marker(uid, Harness::new_id());
  const fs::path domain_gone = agent_marker(4000000001u, Harness::new_id());

  auto cleaned = clean();
  ASSERT_TRUE(cleaned) << cleaned.error().to_string() << "\n" << h->capture->dump();

  EXPECT_FALSE(fs::exists(agent_tmp));
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(worker_gone));
  EXPECT_FALSE(h->capture->has({"RMM worker", "tABC"})) << h->capture->dump();
  // launchd may still hold the job whose bootout failed: its marker stays.
  EXPECT_TRUE(fs::exists(worker_stuck));
  EXPECT_TRUE(h->capture->has({"stale RMM worker job could not be booted out; keeping its marker",
                               "tDEF", "Input/output error"}))
      << h->capture->dump();
  EXPECT_TRUE(fs::exists(unsafe_mode));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(h->capture->has({"ignored unsafe stale launchd job file", unsafe_mode.string()}));
  EXPECT_TRUE(h->capture->has({"ignored unsafe stale launchd job file", link.string()}));
  EXPECT_FALSE(fs::exists(login_window));
  EXPECT_TRUE(
      h->capture->has({"stale launchd job was already absent; verifying exact Agent process",
                       login_window.string(), "launchctl unload -S LoginWindow failed"}))
      << h->capture->dump();
  EXPECT_FALSE(fs::exists(user_agent));
  EXPECT_TRUE(h->capture->has({"stale launchd job was already absent", user_agent.string(),
                               "launchctl bootout failed: Boot-out failed: 3: No such process"}));
  EXPECT_FALSE(fs::exists(domain_gone));
  EXPECT_TRUE(h->capture->has(
      {"stale launchd domain and exact Agent process are absent; removing recovery marker",
       domain_gone.string()}))
      << h->capture->dump();
}

TEST_F(StaleCleanup, MarkerOfALiveAgentIsPreservedAndTheLaunchRetriesTheCleanUp) {
  // Upper-case hexadecimal in the label: the agent was started with the
  // upper-case canonical id.
  const std::string id = "0F8E6C1A-3B2D-4C5E-9F70-A1B2C3D4E5F6";
  const fs::path marker = agent_marker(h->uid(), id);
  const pid_t agent = ::fork();
  if (agent == 0) {
    if (::setgid(h->uid()) != 0 || ::setuid(h->uid()) != 0) ::_exit(126);
    const std::string exe = h->executable;
    const std::string option = "--agent-instance-id=" + id;
    ::execl(exe.c_str(), exe.c_str(), "agent", option.c_str(), "--pause", nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(eventually([&] {
    return ml::find_agent_process(h->executable, id, h->uid()).value_or(0) ==
           static_cast<std::uint32_t>(agent);
  }));
  const std::string preserved = "stale launchd job still has exact Agent process " +
                                std::to_string(agent) + "; recovery marker preserved";
  auto cleaned = clean();
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().to_string(), preserved);
  EXPECT_EQ(ml::kind_of(cleaned.error()), ml::ErrorKind::other);
  EXPECT_TRUE(fs::exists(marker));

  // The launch that runs the clean-up fails with it, and the next one runs
  // it again.
  const std::string first = Harness::new_id();
  h->set_mode(first, "idle");
  auto r = h->reservation(first, h->uid());
  h->rt.block_on(h->agents->insert_reservation(r));
  auto refused = h->launch(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "stale launchd job cleanup failed: " + preserved);
  EXPECT_TRUE(fs::exists(marker));

  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  auto launched = h->launch(r);
  ASSERT_TRUE(launched) << launched.error().to_string();
  EXPECT_FALSE(fs::exists(marker));

  // After one success no launch cleans again.
  const fs::path later = agent_marker(h->uid(), Harness::new_id());
  const std::string second = Harness::new_id();
  h->set_mode(second, "idle");
  auto r2 = h->reservation(second, h->uid());
  h->rt.block_on(h->agents->insert_reservation(r2));
  ASSERT_TRUE(h->launch(r2));
  EXPECT_TRUE(fs::exists(later));
}

TEST_F(StaleCleanup, AgentLabelWithoutACanonicalIdStopsTheCleanUp) {
  const std::string u = std::to_string(h->uid());
  for (const std::string& name :
       {"com.zedeviv.remote-agent.u" + u + ".iABCDEF12.plist",
        "com.zedeviv.remote-agent.u+" + u + ".i" + hex_of(Harness::new_id()) + ".plist"}) {
    const fs::path marker = file(name);
    auto cleaned = clean();
    ASSERT_FALSE(cleaned) << name;
    EXPECT_EQ(cleaned.error().to_string(),
              "stale launchd label has no canonical Agent instance id");
    EXPECT_EQ(ml::kind_of(cleaned.error()), ml::ErrorKind::invalid_data);
    EXPECT_TRUE(fs::exists(marker));
    fs::remove(marker);
  }
}

TEST_F(StaleCleanup, LaunchDirectoryRules) {
  const fs::path dir = h->runtime_dir;
  const fs::path parent = dir.parent_path();
  // Missing: made and closed to others.
  fs::remove_all(dir);
  ASSERT_TRUE(clean());
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Merely open to the group: closed again and accepted.
  ::chmod(dir.c_str(), 0770);
  ASSERT_TRUE(clean());
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string unsafe_dir = "unsafe service directory: " + dir.string();
  // Another user's directory.
  ASSERT_EQ(::chown(dir.c_str(), h->uid(), 0), 0);
  auto foreign = clean();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(), unsafe_dir);
  EXPECT_EQ(ml::kind_of(foreign.error()), ml::ErrorKind::permission_denied);
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);

  // A link in its place, whose target is left as it was.
  const fs::path elsewhere = h->root / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  fs::remove_all(dir);
  fs::create_directory_symlink(elsewhere, dir);
  auto linked = clean();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(), unsafe_dir);
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  fs::remove(dir);

  // A parent open to its group.
  ::chmod(parent.c_str(), 0775);
  auto open_parent = clean();
  ASSERT_FALSE(open_parent);
  EXPECT_EQ(open_parent.error().to_string(), "unsafe service directory: " + parent.string());
  ::chmod(parent.c_str(), 0755);
  ASSERT_TRUE(clean());
}

}  // namespace

// The host platform's constructor (mode, launch directory, executable
// checks), its session listing and its termination of agents by PID.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/tests/support/root_only_dir.hpp"
#include "pelm-base/tests/support/temp_dir.hpp"
#include "pelm-service/src/platform/host_platform.hpp"
#include "pelm-service/src/platform/macos.hpp"
#include "pelm-service/src/platform/secure_directory.hpp"

namespace fs = std::filesystem;
namespace macos = pelm_service::platform::macos;
namespace ml = pelm_service::platform::macos_launchd;
namespace mode = pelm_service::mode;
namespace log = pelm_base::log;
using pelm_service::config::ServiceConfig;
using pelm_service::protocol::DiscoveredSession;

namespace {

// A fresh directory of the test's own, removed with everything in it.
struct HostRootDir : pelm_base::test_support::TempDir {
  explicit HostRootDir(const fs::path& base = fs::temp_directory_path())
      : pelm_base::test_support::TempDir("pelm-host", base) {}
};

class Lines : public log::Subscriber {
 public:
  bool enabled(std::string_view, log::Level) const noexcept override { return true; }
  void record(const log::Event& e) noexcept override {
    std::string line;
    log::append_fields(line, e.message, e.fields);
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A copy of an executable with the given mode and owner.
fs::path program(const fs::path& dir, const std::string& name, mode_t mode, uid_t owner) {
  const fs::path p = dir / name;
  fs::copy_file(PELM_LAUNCHD_TEST_AGENT, p, fs::copy_options::overwrite_existing);
  ::chmod(p.c_str(), mode);
  (void)::chown(p.c_str(), owner, 0);
  return p;
}

ServiceConfig config() {
  ServiceConfig c = ServiceConfig::defaults();
  c.local_endpoint = "/run/test/agent-v1.sock";
  return c;
}

}  // namespace

TEST(HostPlatformCreate, UserModeRefusesRootAndChecksTheExecutable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as others";
  HostRootDir dir;
  const mode::Identity user{1234};
  const fs::path good = program(dir.path(), "good", 0755, 1234);

  auto as_root = macos::HostPlatform::create(config(), mode::ServiceMode::User, dir.path(), good,
                                             mode::Identity{0});
  ASSERT_FALSE(as_root);
  EXPECT_EQ(as_root.error().to_string(),
            "user mode refuses to run as root; install the machine service instead");

  auto lines = std::make_shared<Lines>();
  log::reset_for_tests();
  (void)log::install(lines);
  const fs::path link = dir.path() / "link";
  fs::create_symlink(good, link);
  auto host =
      macos::HostPlatform::create(config(), mode::ServiceMode::User, dir.path(), link, user);
  ASSERT_TRUE(host) << host.error().to_string();
  EXPECT_FALSE((*host)->machine_mode());
  EXPECT_EQ((*host)->service_uid(), 1234u);
  const ml::LaunchdAgentManager& m = (*host)->launchd();
  EXPECT_EQ(m.runtime_dir, dir.path() / "launch-agents");
  EXPECT_EQ(m.policy.uid, 1234u);
  EXPECT_EQ(m.executable, fs::canonical(good));
  EXPECT_EQ(m.endpoint, "/run/test/agent-v1.sock");
  {
    std::lock_guard lock(lines->mu);
    ASSERT_FALSE(lines->lines.empty());
    EXPECT_EQ(lines->lines.back(), "the service starts its own executable as the agent agent=" +
                                       fs::canonical(good).string());
  }
  log::reset_for_tests();

  auto relative = macos::HostPlatform::create(config(), mode::ServiceMode::User, "", good, user);
  ASSERT_TRUE(relative);
  EXPECT_EQ((*relative)->launchd().runtime_dir, fs::path(".") / "launch-agents");

  const fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  struct Case {
    fs::path exe;
    mode::ServiceMode mode;
  };
  const Case unsafe[] = {
      {program(dir.path(), "group-writable", 0775, 1234), mode::ServiceMode::User},
      {program(dir.path(), "other-writable", 0757, 0), mode::ServiceMode::Machine},
      {program(dir.path(), "not-executable", 0644, 1234), mode::ServiceMode::User},
      {program(dir.path(), "someone-elses", 0755, 999), mode::ServiceMode::User},
      {program(dir.path(), "users-in-machine-mode", 0755, 1234), mode::ServiceMode::Machine},
      {sub, mode::ServiceMode::User},
  };
  for (const Case& c : unsafe) {
    auto refused =
        macos::HostPlatform::create(config(), c.mode, dir.path(), c.exe,
                                    c.mode == mode::ServiceMode::User ? user : mode::Identity{0});
    ASSERT_FALSE(refused) << c.exe;
    EXPECT_EQ(refused.error().to_string(), "unsafe service executable: " + c.exe.string());
    EXPECT_EQ(ml::kind_of(refused.error()), ml::ErrorKind::permission_denied);
  }
  auto missing = macos::HostPlatform::create(config(), mode::ServiceMode::User, dir.path(),
                                             dir.path() / "missing", user);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST(HostPlatformCreate, MachineModeChecksEveryDirectoryAboveTheExecutable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Under the world-writable temporary directory: refused there.
  {
    HostRootDir tmp("/tmp");
    const fs::path exe = program(tmp.path(), "zedeviv", 0755, 0);
    auto refused = macos::HostPlatform::create(config(), mode::ServiceMode::Machine, "/ignored",
                                               exe, mode::Identity{0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "unsafe service directory: /tmp");
  }
  // Under root-owned directories closed to others: accepted.
  pelm_base::test_support::RootOnlyDir secure;
  for (fs::path above = secure.path().parent_path();; above = above.parent_path()) {
    if (!ml::validate_secure_directory(above, 0)) {
      GTEST_SKIP() << "no root-owned directory chain above " << secure.path();
    }
    if (above == above.root_path()) break;
  }
  const fs::path exe = program(secure.path(), "zedeviv", 0755, 0);
  auto host = macos::HostPlatform::create(config(), mode::ServiceMode::Machine, "/ignored", exe,
                                          mode::Identity{0});
  ASSERT_TRUE(host) << host.error().to_string();
  EXPECT_TRUE((*host)->machine_mode());
  EXPECT_EQ((*host)->service_uid(), 0u);
  EXPECT_EQ((*host)->launchd().runtime_dir,
            pelm_base::paths::system(pelm_base::paths::kLaunchAgentsDir));
  EXPECT_EQ((*host)->launchd().policy.uid, 0u);
  // A directory above it opened to its group is refused.
  ::chmod(secure.path().c_str(), 0775);
  auto opened = macos::HostPlatform::create(config(), mode::ServiceMode::Machine, "/ignored", exe,
                                            mode::Identity{0});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "unsafe service directory: " + secure.path().string());
}

TEST(HostPlatformSessions, UserModeKeepsOnlyItsOwnSessionsInOrder) {
  auto s = [](std::string id, std::optional<std::uint32_t> uid, bool login) {
    DiscoveredSession d;
    d.os_session_id = std::move(id);
    d.uid = uid;
    d.login = login;
    return d;
  };
  const std::vector<DiscoveredSession> all{s("a", 501, false), s("login", 0, true),
                                           s("b", 502, false), s("c", std::nullopt, false),
                                           s("d", 501, false), s("e", 501, true)};
  auto kept = macos::user_mode_sessions(all, 501);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].os_session_id, "a");
  EXPECT_EQ(kept[1].os_session_id, "d");

  // Through the blocking pool: the machine host lists everything.
  pelm_base::async::Runtime rt(pelm_base::async::RuntimeOptions::multi_thread(1, "host-test"));
  ml::LaunchdAgentManager manager("/nonexistent/launch-agents", ml::LaunchPolicy{0}, "/x", "/s");
  const macos::HostPlatform machine(true, 0, manager);
  auto listed = rt.block_on(machine.enumerate_sessions());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, macos::enumerate_sessions_blocking());
  const std::uint32_t me = static_cast<std::uint32_t>(::geteuid()) + 1;
  const macos::HostPlatform user(false, me, manager);
  auto own = rt.block_on(user.enumerate_sessions());
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, macos::user_mode_sessions(macos::enumerate_sessions_blocking(), me));
}

TEST(HostPlatformTerminate, TakesOnlyTheFirstJobWithThePid) {
  pelm_base::async::Runtime rt(pelm_base::async::RuntimeOptions::multi_thread(1, "host-test"));
  ml::LaunchdAgentManager manager("/nonexistent/launch-agents", ml::LaunchPolicy{0}, "/x", "/s");
  {
    auto g = manager.jobs->blocking_lock();
    for (const auto& [id, pid] : {std::pair{"a", 77u}, std::pair{"b", 77u}, std::pair{"c", 78u}}) {
      ml::LaunchdAgentJob job("label-" + std::string(id), id, "/nonexistent/" + std::string(id),
                              "/x", 501, false);
      job.pid = pid;
      job.needs_removal = false;  // nothing to remove in launchd here
      g->emplace(id, std::move(job));
    }
  }
  const macos::HostPlatform host(true, 0, manager);
  EXPECT_TRUE(rt.block_on(host.terminate_agent(12345)));
  EXPECT_EQ(manager.jobs->blocking_lock()->size(), 3u);
  EXPECT_TRUE(rt.block_on(host.terminate_agent(77)));
  auto g = manager.jobs->blocking_lock();
  ASSERT_EQ(g->size(), 2u);
  EXPECT_TRUE(g->contains("c"));
  EXPECT_EQ(g->count("a") + g->count("b"), 1u);
}

// Updates in the runtime: the start-up report of an update applied before
// this start, and the apply of a ready package once the service is idle.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-service/src/update/updater.hpp"
#include "pelm-service/tests/install_test_util.hpp"
#include "pelm-service/tests/runtime_harness.hpp"

namespace pelm_service::runtime_testing {
namespace {

namespace fs = std::filesystem;
namespace paths = pelm_base::paths;
using install_testing::make_bundle;
using install_testing::TestDir;
using install_testing::write_text;

// A disk image (as the hdiutil stand-in makes them) holding `volume`.
fs::path make_image(const fs::path& volume, const fs::path& image) {
  pelm_base::process::Command cmd(paths::tool(paths::kHdiutil).string());
  cmd.args({"create", "-srcfolder", volume.string(), "-ov", image.string()});
  auto out = pelm_base::process::run(cmd);
  if (!out || !out->status.success()) throw std::runtime_error("hdiutil create failed");
  return image;
}

// A runtime with an updater whose running bundle is a fixture.
struct UpdateFixture {
  install_testing::TestRoot test_root;
  TestDir dir;
  fs::path root = dir / "root";
  fs::path config = dir / "conf/pelm-service.json";
  fs::path running = dir / "Applications/ZedeVIV.app";
  std::shared_ptr<update::Updater> updater;
  std::shared_ptr<LogCapture> log;
  std::unique_ptr<RuntimeHarness> h;

  explicit UpdateFixture(mode::ServiceMode mode = mode::ServiceMode::Machine) {
    test_root.use(root);
    fs::create_directories(config.parent_path());
    make_bundle(running, "0.1.351");
    update::Updater::Options options;
    const fs::path target = running;
    options.running_target = [target] { return update::UpdateResult<fs::path>(target); };
    auto made = update::Updater::create(config, std::chrono::seconds(2), std::move(options));
    if (!made) throw std::runtime_error(made.error().to_string());
    updater = *made;
    log = LogCapture::install();
    RuntimeHarness::Options o;
    o.parts.mode = mode;
    o.parts.updater = updater;
    h = std::make_unique<RuntimeHarness>(std::move(o));
  }
  ~UpdateFixture() { h.reset(); }

  fs::path updates() const { return updater->updates_dir(); }
  update::UpdateState state() {
    auto read = [](std::shared_ptr<update::Updater> u) -> Task<update::UpdateState> {
      auto g = co_await u->state().lock();
      update::UpdateState copy = *g;
      co_return copy;
    };
    return h->block_on(read(updater));
  }
  void ready(const fs::path& package, const std::string& version) {
    auto set = [](std::shared_ptr<update::Updater> u, fs::path package,
                  std::string version) -> Task<void> {
      auto g = co_await u->state().lock();
      g->phase = update::UpdateState::Phase::ready;
      g->package = std::move(package);
      g->version = std::move(version);
    };
    h->block_on(set(updater, package, version));
  }
  void previous_pending(bool pending) {
    auto set = [](std::shared_ptr<update::Updater> u, bool pending) -> Task<void> {
      auto g = co_await u->state().lock();
      g->previous_pending = pending;
    };
    h->block_on(set(updater, pending));
  }
  // A package of `version` in the updates directory.
  fs::path package(const std::string& version) {
    const fs::path volume = dir / ("volume-" + version);
    make_bundle(volume / "ZedeVIV.app", version);
    fs::create_directories(updates());
    return make_image(volume, updates() / ("ZedeVIV-" + version + ".dmg"));
  }
  bool apply() { return h->block_on(h->rt->maybe_apply_update()); }
};

TEST(RuntimeStartupUpdate, TheIntentOfThePreviousRunIsReportedOnceAndTheLeftoversGo) {
  UpdateFixture f;
  struct Case {
    std::string to;
    bool applied;
    const char* message;
  };
  const std::vector<Case> cases{
      {"0.1.351", true, "INFO update applied"},
      {"0.1.300", false, "WARN update failed; the previous version is running"},
  };
  for (const auto& c : cases) {
    fs::create_directories(f.updates());
    write_text(f.updates() / "intent.json",
               R"({"from":"0.1.350","to":")" + c.to + R"(","started_at":1700000000})");
    write_text(f.updates() / "ZedeVIV-0.1.351.dmg", "image");
    write_text(f.updates() / "ZedeVIV-0.1.352.partial", "part");
    write_text(f.updates() / "notes.txt", "kept");
    auto outcome = f.h->block_on(f.h->rt->report_startup_update());
    ASSERT_TRUE(outcome) << c.to;
    EXPECT_EQ(outcome->from, "0.1.350");
    EXPECT_EQ(outcome->to, c.to);
    EXPECT_EQ(outcome->failed, !c.applied);
    EXPECT_EQ(f.log->count({c.message, "from=\"0.1.350\"", ("to=\"" + c.to + "\"").c_str()}), 1u)
        << f.log->all();
    EXPECT_FALSE(fs::exists(f.updates() / "intent.json"));
    EXPECT_FALSE(fs::exists(f.updates() / "ZedeVIV-0.1.351.dmg"));
    EXPECT_FALSE(fs::exists(f.updates() / "ZedeVIV-0.1.352.partial"));
    EXPECT_TRUE(fs::exists(f.updates() / "notes.txt"));
    // Reported once: the next start has nothing to say.
    EXPECT_FALSE(f.h->block_on(f.h->rt->report_startup_update()));
  }
}

// An update killed on its way left its image attached and a staging copy
// of the bundle: the next start clears both, but never what an update that
// is still being put in place holds (its lock on the updates directory, its
// process alive).
TEST(RuntimeStartupUpdate, AStartClearsWhatAnInterruptedUpdateLeft) {
  UpdateFixture f;
  const fs::path mount = f.updates() / "mount";
  pelm_base::process::Command attach(paths::tool(paths::kHdiutil).string());
  attach.args(
      {"attach", "-readonly", "-mountpoint", mount.string(), f.package("0.1.352").string()});
  auto attached = pelm_base::process::run(attach);
  ASSERT_TRUE(attached && attached->status.success());
  // A copy of a process that is gone, and one of a process that runs.
  const pid_t dead = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }();
  const fs::path abandoned = f.running.parent_path() / (".ZedeVIV.app.new." + std::to_string(dead));
  const fs::path running_copy = f.running.parent_path() / ".ZedeVIV.app.new.1";
  make_bundle(abandoned, "0.1.352");
  make_bundle(running_copy, "0.1.352");

  {
    // Another process is putting an update in place meanwhile.
    const int held = ::open(f.updates().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    (void)f.h->block_on(f.h->rt->report_startup_update());
    ::close(held);
    EXPECT_FALSE(fs::is_empty(mount));
    EXPECT_TRUE(fs::exists(abandoned));
  }
  (void)f.h->block_on(f.h->rt->report_startup_update());
  EXPECT_TRUE(!fs::exists(mount) || fs::is_empty(mount));
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(running_copy / "Contents/MacOS/zedeviv"));
  EXPECT_EQ(f.log->count({"INFO detaching the update image that an interrupted update left"}), 1u)
      << f.log->all();
  EXPECT_EQ(f.log->count({"INFO removed the staging copy that an interrupted update left",
                          abandoned.filename().c_str()}),
            1u)
      << f.log->all();
  // The next update goes through.
  const fs::path pkg = f.package("0.1.353");
  f.ready(pkg, "0.1.353");
  EXPECT_TRUE(f.apply()) << f.log->all();
  EXPECT_TRUE(fs::exists(running_copy));
  fs::remove_all(running_copy);
}

TEST(RuntimeStartupUpdate, MalformedOrMissingIntentsReportNothingAndKeepThePackages) {
  UpdateFixture f;
  fs::create_directories(f.updates());
  write_text(f.updates() / "ZedeVIV-0.1.352.dmg", "image");
  for (const char* text : {"not json", R"({"from":"0.1.350","to":"0.1.351"})"}) {
    write_text(f.updates() / "intent.json", text);
    EXPECT_FALSE(f.h->block_on(f.h->rt->report_startup_update())) << text;
    EXPECT_FALSE(fs::exists(f.updates() / "intent.json")) << text;
  }
  EXPECT_EQ(f.log->count({"WARN ignoring malformed update intent"}), 2u) << f.log->all();
  EXPECT_FALSE(f.h->block_on(f.h->rt->report_startup_update()));
  EXPECT_TRUE(fs::exists(f.updates() / "ZedeVIV-0.1.352.dmg"));
  EXPECT_EQ(f.log->count({"update applied"}) + f.log->count({"update failed"}), 0u);
}

TEST(RuntimeApplyUpdate, WaitsForTheServiceToBeIdle) {
  UpdateFixture f;
  f.h->host->set_sessions({RuntimeHarness::session("macos:cgs:257", "p1")});
  ASSERT_TRUE(f.h->reconcile());
  const auto entry = *f.h->entry("macos:cgs:257");
  const auto agent = f.h->attach_agent(entry.view.os_session_generation, "rc");

  // Nothing ready: nothing happens.
  EXPECT_FALSE(f.apply());

  const fs::path pkg = f.package("0.1.352");
  f.ready(pkg, "0.1.352");
  f.h->insert(f.h->record("conn-1", entry, agent, std::string("attempt-1")));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.apply());
  EXPECT_EQ(install_testing::bundle_version(f.running), "0.1.351");
  EXPECT_EQ(f.state().phase, update::UpdateState::Phase::ready);

  // The attempt ends; an accept is still pending.
  auto clear = [](std::shared_ptr<runtime::ServiceRuntime> rt,
                  state::ConnectionRecord pending) -> Task<void> {
    auto g = co_await rt->connections->lock();
    (void)g->clear_attempt("conn-1", std::string("attempt-1"));
    (void)g->remove("conn-1");
    (void)g->insert_pending_accept("accept-1", std::move(pending));
  };
  f.h->block_on(clear(f.h->rt, f.h->record("conn-2", entry, agent, std::nullopt)));
  EXPECT_FALSE(f.apply());
  EXPECT_EQ(install_testing::bundle_version(f.running), "0.1.351");

  // Idle: the package goes in place and the service must restart.
  auto reject = [](std::shared_ptr<runtime::ServiceRuntime> rt) -> Task<void> {
    auto g = co_await rt->connections->lock();
    (void)g->reject_accept("accept-1");
  };
  f.h->block_on(reject(f.h->rt));
  EXPECT_TRUE(f.apply()) << f.log->all();
  EXPECT_EQ(install_testing::bundle_version(f.running), "0.1.352");
  EXPECT_EQ(f.state().phase, update::UpdateState::Phase::in_place);
  EXPECT_TRUE(fs::exists(f.updates() / "intent.json"));
  EXPECT_FALSE(f.apply());
}

TEST(RuntimeApplyUpdate, APackageThatCannotBePutInPlaceIsDroppedOnce) {
  UpdateFixture f;
  fs::create_directories(f.updates());
  const fs::path bogus = f.updates() / "ZedeVIV-0.1.352.dmg";
  write_text(bogus, "not an image");
  f.ready(bogus, "0.1.352");
  EXPECT_FALSE(f.apply());
  EXPECT_EQ(f.log->count({"WARN the update could not be put in place; dropped", "error="}), 1u)
      << f.log->all();
  EXPECT_FALSE(fs::exists(bogus));
  const auto state = f.state();
  EXPECT_EQ(state.phase, update::UpdateState::Phase::idle);
  EXPECT_TRUE(state.package.empty());
  EXPECT_EQ(install_testing::bundle_version(f.running), "0.1.351");
  EXPECT_FALSE(f.apply());
  EXPECT_EQ(f.log->count({"the update could not be put in place"}), 1u);
}

TEST(RuntimeApplyUpdate, ThePreviousCopyIsRemovedInMachineModeOnly) {
  {
    UpdateFixture f(mode::ServiceMode::User);
    make_bundle(update::previous_of(f.running), "0.1.350");
    f.previous_pending(true);
    EXPECT_FALSE(f.apply());
    EXPECT_TRUE(fs::exists(update::previous_of(f.running)));
    EXPECT_TRUE(f.state().previous_pending);
  }
  UpdateFixture f;
  make_bundle(update::previous_of(f.running), "0.1.350");
  f.previous_pending(true);
  EXPECT_FALSE(f.apply());
  EXPECT_FALSE(fs::exists(update::previous_of(f.running)));
  EXPECT_FALSE(f.state().previous_pending);
}

}  // namespace
}  // namespace pelm_service::runtime_testing

// The elevated half of the install, against a test root: the layout it
// makes, its refusals, and that a failure at any step leaves the earlier
// installation working.
#include "pelm-service/src/install/macos/self_install.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pelm-base/src/paths/paths.hpp"
#include "pelm-service/src/config/config.hpp"
#include "pelm-service/tests/install_test_util.hpp"

namespace pelm_service::install::macos {
namespace {

namespace fs = std::filesystem;
namespace paths = pelm_base::paths;
using namespace install_testing;

constexpr const char* kHandover =
    R"({"version":1,"token":"handover-token-1","gateway_url":"https://gw.example.test","allow_insecure_ws":false})";

// The installed executable's `install`: records the call and writes a job
// file that names the bundle's version, as the real one writes the plist.
std::string install_script(const std::string& version) {
  return "echo \"install " + version +
         " $*\" >> \"$PELM_TEST_ROOT/calls.log\"\n"
         "mkdir -p \"$PELM_TEST_ROOT/Library/LaunchDaemons\"\n"
         "echo '" +
         version + "' > \"$PELM_TEST_ROOT/Library/LaunchDaemons/com.zedeviv.service.plist\"\n";
}

class SelfInstall : public ::testing::Test {
 protected:
  TestDir dir;
  fs::path root = dir / "root";
  fs::path source = dir / "Downloads/ZedeVIV.app";
  fs::path portable = dir / "portable/handover.bin";
  TestRoot test_root;
  // The self-install narrows the umask of its (whole, short-lived) process;
  // here that process is the test's.
  scoped_state::ScopedUmask kept_umask;
  InstallPlaces places;
  fs::path config_dir;
  std::shared_ptr<LogCapture> log = LogCapture::install();

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the self-install runs as root";
    fs::create_directories(root);
    test_root.use(root);
    places = install_places(::getpid());
    config_dir = root / "Library/Application Support/ZedeVIV";
    make_bundle(source, "2.0.0", install_script("2.0.0"));
    write_text(portable, kHandover, 0600);
  }

  // An earlier installation of version 1.0.0 with its service running.
  void install_earlier() {
    make_bundle(places.installed, "1.0.0", install_script("1.0.0"));
    write_text(root / "Library/LaunchDaemons/com.zedeviv.service.plist", "1.0.0\n");
  }

  SelfInstallOptions options(std::optional<SelfInstallStep> fail_at = std::nullopt) {
    SelfInstallOptions o;
    const fs::path r = root;
    o.stop_machine_service = [r]() -> Task<std::expected<void, std::string>> {
      std::ofstream(r / "calls.log", std::ios::app) << "stop\n";
      fs::remove(r / "Library/LaunchDaemons/com.zedeviv.service.plist");
      co_return std::expected<void, std::string>{};
    };
    o.fail_at = fail_at;
    return o;
  }

  std::expected<void, InstallError> run(SelfInstallOptions o,
                                        std::optional<fs::path> config = std::nullopt) {
    return block_on(self_install(
        source, portable, config.value_or(config::ServiceConfig::install_path()), std::move(o)));
  }

  std::string calls() { return read_text(root / "calls.log"); }
  std::string job() { return read_text(root / "Library/LaunchDaemons/com.zedeviv.service.plist"); }

  // Nothing of a run is left beside the installed bundle.
  void expect_no_leftovers() {
    EXPECT_FALSE(fs::exists(places.staging));
    EXPECT_FALSE(fs::exists(places.previous));
  }
};

TEST_F(SelfInstall, FirstInstallMakesTheWholeLayout) {
  ASSERT_TRUE(run(options()).has_value()) << log->lines().back();

  const gid_t admin = ::getgrnam(std::string(paths::kAdminGroup).c_str())->gr_gid;
  for (const auto& [path, mode] :
       {std::pair{places.install_root, 0755u}, std::pair{config_dir, 0700u},
        std::pair{config_dir / "logs", 0700u}}) {
    SCOPED_TRACE(path);
    const auto st = lstat_of(path);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, admin);
  }
  // The copy: root's, the administrators' group, closed to writes by others.
  EXPECT_EQ(bundle_version(places.installed), "2.0.0");
  const auto exe = lstat_of(places.installed / "Contents/MacOS/zedeviv");
  EXPECT_EQ(exe.st_uid, 0u);
  EXPECT_EQ(exe.st_gid, admin);
  EXPECT_EQ(exe.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_symlink(places.installed / "Contents/Resources/current"));
  EXPECT_EQ(lstat_of(places.installed).st_mode & 022, 0u);
  // The application link.
  ASSERT_TRUE(fs::is_symlink(places.application_link));
  EXPECT_EQ(fs::read_symlink(places.application_link), places.installed);
  // The machine state from the hand-over; the portable file consumed.
  EXPECT_TRUE(fs::exists(config_dir / "pelm-service.json"));
  EXPECT_TRUE(fs::exists(config_dir / "device.bin"));
  EXPECT_EQ(read_text(config_dir / "handover.bin"), kHandover);
  EXPECT_EQ(lstat_of(config_dir / "handover.bin").st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(portable));
  // The installed executable installed the service with the machine configuration.
  EXPECT_EQ(calls(), "stop\ninstall 2.0.0 --config " + (config_dir / "pelm-service.json").string() +
                         " install\n");
  EXPECT_EQ(job(), "2.0.0\n");
  expect_no_leftovers();
}

// A configuration that the command line named (--config) is the one
// prepared and installed.
TEST_F(SelfInstall, TheCommandLinesConfigurationIsPreparedAndInstalled) {
  const fs::path elsewhere = root / "etc/zedeviv/custom.json";
  ASSERT_TRUE(run(options(), elsewhere).has_value()) << log->lines().back();
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::exists(elsewhere.parent_path() / "device.bin"));
  EXPECT_EQ(read_text(elsewhere.parent_path() / "handover.bin"), kHandover);
  EXPECT_EQ(lstat_of(elsewhere.parent_path()).st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(config_dir / "pelm-service.json"));
  EXPECT_EQ(calls(), "stop\ninstall 2.0.0 --config " + elsewhere.string() + " install\n");
}

TEST_F(SelfInstall, ReinstallReplacesTheBundleAndKeepsTheConfiguration) {
  install_earlier();
  write_text(config_dir / "pelm-service.json", "{}");
  ::chmod(config_dir.c_str(), 0700);
  // A link that points elsewhere is replaced.
  fs::create_directories(places.application_link.parent_path());
  fs::create_symlink(dir / "elsewhere", places.application_link);

  ASSERT_TRUE(run(options()).has_value());
  EXPECT_EQ(bundle_version(places.installed), "2.0.0");
  EXPECT_EQ(read_text(config_dir / "pelm-service.json"), "{}");
  EXPECT_EQ(fs::read_symlink(places.application_link), places.installed);
  EXPECT_EQ(job(), "2.0.0\n");
  expect_no_leftovers();
}

TEST_F(SelfInstall, LeavesARealApplicationBundleInPlaceWithAWarning) {
  make_bundle(places.application_link, "dragged");
  ASSERT_TRUE(run(options()).has_value());
  EXPECT_EQ(bundle_version(places.application_link), "dragged");
  EXPECT_TRUE(log->has(places.application_link.string() +
                       " exists and is not a link; leaving it in place"));
}

TEST_F(SelfInstall, RefusesBadInputBeforeTouchingAnything) {
  install_earlier();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no hand-over file", [&] { fs::remove(portable); }, "the hand-over file is missing"},
      {"hand-over of another version",
       [&] {
         write_text(portable,
                    R"({"version":2,"token":"t","gateway_url":"g","allow_insecure_ws":false})");
       },
       "device record failed validation: the hand-over file is malformed"},
      {"hand-over without a token",
       [&] {
         write_text(portable,
                    R"({"version":1,"token":"","gateway_url":"g","allow_insecure_ws":false})");
       },
       "device record failed validation: the hand-over file is malformed"},
      {"hand-over that is a link",
       [&] {
         write_text(dir / "elsewhere.bin", kHandover);
         fs::remove(portable);
         fs::create_symlink(dir / "elsewhere.bin", portable);
       },
       "device storage I/O failed: Too many levels of symbolic links (os error 40)"},
      {"not a bundle", [&] { fs::remove(source / "Contents/MacOS/zedeviv"); },
       fs::canonical(source).string() + " is not the ZedeVIV bundle"},
      {"unsafe install root", [&] { ::chmod(places.install_root.c_str(), 0775); },
       "refusing unsafe directory " + places.install_root.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_bundle(source, "2.0.0", install_script("2.0.0"));  // fresh each time
    fs::remove(portable);
    write_text(portable, kHandover, 0600);
    ::chmod(places.install_root.c_str(), 0755);
    c.setup();
    auto r = run(options());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(bundle_version(places.installed), "1.0.0");
    EXPECT_EQ(job(), "1.0.0\n");
    EXPECT_EQ(calls(), "");  // the service was never stopped
    expect_no_leftovers();
    fs::remove_all(source);
  }
}

TEST_F(SelfInstall, RefusesAnInstallRootThatIsALinkOrAnotherUsers) {
  fs::create_directories(dir / "other");
  fs::create_directories(places.install_root.parent_path());
  fs::create_directory_symlink(dir / "other", places.install_root);
  auto r = run(options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "refusing unsafe directory " + places.install_root.string());
  EXPECT_TRUE(fs::is_empty(dir / "other"));

  fs::remove(places.install_root);
  fs::create_directories(places.install_root);
  ASSERT_EQ(::chown(places.install_root.c_str(), 65534, 65534), 0);
  r = run(options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "refusing unsafe directory " + places.install_root.string());
}

// A failure at any step leaves the earlier installation in place and its
// service running again, and the portable hand-over for another try.
TEST_F(SelfInstall, AFailureAtAnyStepLeavesTheEarlierInstallationWorking) {
  for (const SelfInstallStep step :
       {SelfInstallStep::directories, SelfInstallStep::copy, SelfInstallStep::stop_service,
        SelfInstallStep::move_previous, SelfInstallStep::swap, SelfInstallStep::link,
        SelfInstallStep::machine_state, SelfInstallStep::start_service}) {
    SCOPED_TRACE(static_cast<int>(step));
    fs::remove_all(root);
    fs::create_directories(root);
    install_earlier();
    fs::create_directories(places.application_link.parent_path());
    fs::create_symlink(places.installed, places.application_link);
    write_text(portable, kHandover, 0600);

    auto r = run(options(step));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string().rfind("injected failure at ", 0), 0u);
    EXPECT_EQ(bundle_version(places.installed), "1.0.0");
    EXPECT_EQ(job(), "1.0.0\n");  // the earlier service is installed (again)
    EXPECT_EQ(fs::read_symlink(places.application_link), places.installed);
    EXPECT_EQ(read_text(portable), kHandover);
    EXPECT_FALSE(fs::exists(config_dir / "handover.bin"));
    expect_no_leftovers();
    const std::string log_calls = calls();
    const std::string restart =
        "install 1.0.0 --config " + (config_dir / "pelm-service.json").string() + " install\n";
    if (step > SelfInstallStep::stop_service) {
      // Stopped, then started again from the restored bundle.
      EXPECT_EQ(log_calls.rfind("stop\n", 0), 0u) << log_calls;
      EXPECT_TRUE(log_calls.ends_with(restart)) << log_calls;
    } else if (step == SelfInstallStep::stop_service) {
      // A stop that failed may have left it half stopped: it is started again.
      EXPECT_EQ(log_calls, restart);
    } else {
      EXPECT_EQ(log_calls, "");
    }
  }
}

TEST_F(SelfInstall, AFirstInstallThatFailsLeavesNothingBehind) {
  auto r = run(options(SelfInstallStep::start_service));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(places.installed));
  EXPECT_FALSE(fs::exists(places.application_link));
  EXPECT_FALSE(fs::exists(root / "Library/LaunchDaemons/com.zedeviv.service.plist"));
  EXPECT_TRUE(fs::exists(portable));
  expect_no_leftovers();
}

TEST_F(SelfInstall, TheInstalledServiceFailingRollsBackWithItsError) {
  install_earlier();
  make_bundle(source, "2.0.0", "echo 'launchctl said no' >&2\necho ignored\nexit 1");
  auto r = run(options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "zedeviv failed: launchctl said no");
  EXPECT_EQ(bundle_version(places.installed), "1.0.0");
  EXPECT_EQ(job(), "1.0.0\n");
}

TEST_F(SelfInstall, AFailureToRemoveThePreviousCopyIsOnlyAWarning) {
  install_earlier();
  auto r = run(options(SelfInstallStep::remove_previous));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(bundle_version(places.installed), "2.0.0");
  EXPECT_EQ(job(), "2.0.0\n");
  EXPECT_TRUE(log->has("the previous installation could not be removed"));
}

}  // namespace
}  // namespace pelm_service::install::macos

// The self-install and update commands of the real executable, run from a
// copy of the built ZedeVIV.app under a test root, with the launchctl,
// hdiutil and ditto stand-ins.
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/tests/support/dev_backend.hpp"
#include "pelm-service/src/cli/launchd_service.hpp"
#include "pelm-service/src/update/intent.hpp"
#include "pelm-service/tests/entry_process.hpp"
#include "pelm-service/tests/install_test_util.hpp"

#ifndef PELM_APP_BUNDLE
#define PELM_APP_BUNDLE ""
#endif

namespace pelm_service {
namespace {

namespace paths = pelm_base::paths;
namespace process = pelm_base::process;
using namespace install_testing;
using testing::run_program;
using testing::RunOptions;
using testing::RunResult;

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 0xf]);
  }
  return out;
}

// The children of process `pid` (of every thread of it) with their command
// lines.
std::vector<std::pair<pid_t, std::vector<std::string>>> children_of(pid_t pid) {
  std::vector<std::pair<pid_t, std::vector<std::string>>> out;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream list(it->path() / "children");
    for (pid_t child = 0; list >> child;) {
      std::ifstream cmdline(fs::path("/proc") / std::to_string(child) / "cmdline",
                            std::ios::binary);
      std::vector<std::string> argv;
      for (std::string arg; std::getline(cmdline, arg, '\0');) argv.push_back(arg);
      out.emplace_back(child, std::move(argv));
    }
  }
  return out;
}

// Whether process `pid` has ended: gone, or a zombie that nobody reaped yet.
bool has_ended(pid_t pid) {
  std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(") ");
  return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

#ifndef PELM_SERVICE_STUB_BINARY
#define PELM_SERVICE_STUB_BINARY ""
#endif

// A bundle holding the built executable (a hard link: it is large), or the
// build of it whose `service` only waits to be stopped.
void bundle_of_built_executable(const fs::path& app, bool service_stub = false) {
  fs::create_directories(app / "Contents/MacOS");
  const fs::path built = service_stub ? fs::path(PELM_SERVICE_STUB_BINARY)
                                      : fs::path(PELM_APP_BUNDLE) / "Contents/MacOS/zedeviv";
  std::error_code ec;
  fs::create_hard_link(built, app / "Contents/MacOS/zedeviv", ec);
  if (ec) fs::copy_file(built, app / "Contents/MacOS/zedeviv");
}

class ProcessTest : public ::testing::Test {
 protected:
  TestDir dir;
  fs::path root = dir / "root";
  TestRoot test_root;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs run as root";
    fs::create_directories(root);
    ::chmod(root.c_str(), 0755);
    test_root.use(root);
  }

  process::Output launchctl(std::vector<std::string> args) {
    process::Command cmd(paths::tool(paths::kLaunchctl).string());
    cmd.args(std::move(args)).env(std::string(paths::kTestRootVariable), root.string());
    cmd.timeout(std::chrono::seconds(20));
    auto out = process::run(cmd);
    if (!out) throw std::runtime_error(out.error().to_string());
    return *out;
  }

  RunOptions options() const {
    RunOptions o;
    o.env[std::string(paths::kTestRootVariable)] = root.string();
    return o;
  }
};

// -- self-install --------------------------------------------------------

class SelfInstallProcess : public ProcessTest {
 protected:
  fs::path source = dir / "Downloads/ZedeVIV.app";
  fs::path portable = dir / "portable/handover.bin";

  void SetUp() override {
    ProcessTest::SetUp();
    if (IsSkipped()) return;
    bundle_of_built_executable(source);
    write_text(
        portable,
        R"({"version":1,"token":"tok","gateway_url":"https://127.0.0.1:9","allow_insecure_ws":false})",
        0600);
  }
  void TearDown() override {
    if (!IsSkipped()) (void)launchctl({"bootout", std::string(cli::kServiceTarget)});
  }

  RunResult self_install(RunOptions o) {
    o.program = (source / "Contents/MacOS/zedeviv").string();
    return run_program(
        {"self-install", "--bundle", source.string(), "--handover", portable.string()}, o);
  }
};

TEST_F(SelfInstallProcess, InstallsTheBundleAndStartsTheService) {
  const RunResult r = self_install(options());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("self-install: ok\n")) << r.out;
  EXPECT_NE(r.out.find("initialized unregistered device "), std::string::npos) << r.out;

  const fs::path installed = root / "Library/ZedeVIV/ZedeVIV.app";
  const fs::path config = root / "Library/Application Support/ZedeVIV/pelm-service.json";
  EXPECT_TRUE(fs::is_regular_file(installed / "Contents/MacOS/zedeviv"));
  EXPECT_EQ(fs::read_symlink(root / "Applications/ZedeVIV.app"), installed);
  EXPECT_TRUE(fs::exists(config.parent_path() / "device.bin"));
  EXPECT_TRUE(fs::exists(config.parent_path() / "handover.bin"));
  EXPECT_FALSE(fs::exists(portable));
  // The installed executable wrote the daemon's job file naming itself, and
  // launchd knows the job.
  const fs::path plist = root / "Library/LaunchDaemons/com.zedeviv.service.plist";
  EXPECT_EQ(read_text(plist),
            cli::service_plist_text(installed / "Contents/MacOS/zedeviv", config));
  const auto print = launchctl({"print", std::string(cli::kServiceTarget)});
  EXPECT_TRUE(print.status.success()) << print.out << print.err;

  // Again over the installation that now exists: the service is taken away
  // and installed anew.
  write_text(
      portable,
      R"({"version":1,"token":"tok2","gateway_url":"https://127.0.0.1:9","allow_insecure_ws":false})",
      0600);
  const RunResult again = self_install(options());
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(again.out.ends_with("self-install: ok\n"));
  EXPECT_TRUE(launchctl({"print", std::string(cli::kServiceTarget)}).status.success());
}

TEST_F(SelfInstallProcess, OutsideTheAdministratorPromptItRefusesWithItsResultLine) {
  RunOptions o = options();
  o.uid = 65534;
  const RunResult r = self_install(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "self-install: failed: self-install runs under the administrator prompt of the "
            "launcher\n");
  EXPECT_NE(r.err.find("self-install runs under the administrator prompt of the launcher"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(root / "Library/ZedeVIV"));
}

TEST_F(SelfInstallProcess, AMissingHandOverFileFailsBeforeAnythingChanges) {
  fs::remove(portable);
  const RunResult r = self_install(options());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("self-install: failed: the hand-over file is missing\n")) << r.out;
  EXPECT_FALSE(fs::exists(root / "Library/ZedeVIV"));
}

// -- update --------------------------------------------------------------

class UpdateProcess : public ProcessTest {
 protected:
  fs::path app = dir / "root/Library/ZedeVIV/ZedeVIV.app";
  fs::path config = dir / "root/Library/Application Support/ZedeVIV/pelm-service.json";
  fs::path updates = config.parent_path() / "updates";
  fs::path job_program = dir / "root/service-stand-in";

  void SetUp() override {
    ProcessTest::SetUp();
    if (IsSkipped()) return;
    bundle_of_built_executable(app);
    write_text(config, "{}");
    // A machine service for kickstart to restart: a job of the daemon's label
    // whose program records each start.
    write_text(job_program,
               "#!/bin/sh\necho started >> \"$PELM_TEST_ROOT/starts\"\nexec sleep 600\n", 0755);
    const fs::path plist = root / "Library/LaunchDaemons/com.zedeviv.service.plist";
    write_text(plist, cli::service_plist_text(job_program, config), 0644);
    const auto boot = launchctl({"bootstrap", "system", plist.string()});
    ASSERT_TRUE(boot.status.success()) << boot.out << boot.err;
    ASSERT_TRUE(wait_for_starts(1));
  }
  void TearDown() override {
    if (!IsSkipped()) (void)launchctl({"bootout", std::string(cli::kServiceTarget)});
  }

  bool wait_for_starts(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      std::size_t lines = 0;
      for (char c : read_text(root / "starts")) lines += c == '\n';
      if (lines >= n) return true;
      ::usleep(10000);
    }
    return false;
  }

  // The image `name` of the folder `volume`.
  fs::path image_of(const fs::path& volume, const std::string& name) {
    const fs::path image = dir / name;
    process::Command cmd(paths::tool(paths::kHdiutil).string());
    cmd.args({"create", "-srcfolder", volume.string(), "-ov", image.string()});
    auto out = process::run(cmd);
    if (!out) throw std::runtime_error("hdiutil create failed: " + out.error().to_string());
    if (!out->status.success()) throw std::runtime_error("hdiutil create failed: " + out->err);
    return image;
  }

  // A package holding version `version` of the bundle.
  fs::path package(const std::string& name, const std::string& version) {
    const fs::path volume = dir / ("volume-" + version);
    make_bundle(volume / "ZedeVIV.app", version);
    return image_of(volume, name);
  }

  // A package like package() whose bundle holds the built executable and a
  // few thousand small files besides, so that unpacking, copying and
  // detaching it take a while and the bundle it leaves in place runs.
  fs::path large_package(const std::string& name, const std::string& version) {
    const fs::path volume = dir / ("large-volume-" + version);
    make_bundle(volume / "ZedeVIV.app", version);
    // A copy, not bundle_of_built_executable's link: tar refuses a file
    // whose link count other tests change while it reads it.
    fs::copy_file(fs::path(PELM_APP_BUNDLE) / "Contents/MacOS/zedeviv",
                  volume / "ZedeVIV.app/Contents/MacOS/zedeviv",
                  fs::copy_options::overwrite_existing);
    const fs::path pad = volume / "ZedeVIV.app/Contents/Resources/pad";
    for (int i = 0; i < 3000; ++i) {
      write_text(pad / std::to_string(i / 100) / ("file-" + std::to_string(i)),
                 std::string(512, static_cast<char>('a' + i % 26)));
    }
    return image_of(volume, name);
  }

  std::vector<std::string> update_args(std::vector<std::string> args) const {
    std::vector<std::string> all{"--config", config.string(), "update"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  RunOptions update_options() const {
    RunOptions o = options();
    o.program = (app / "Contents/MacOS/zedeviv").string();
    return o;
  }
  RunResult update(std::vector<std::string> args) {
    return run_program(update_args(std::move(args)), update_options());
  }

  // The staging copies beside the installed bundle.
  std::vector<fs::path> staging_copies() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(app.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename().string().starts_with(".ZedeVIV.app.new.")) {
        out.push_back(it->path());
      }
    }
    return out;
  }
  // Whether anything is attached at the updates' mount point.
  bool image_attached() const {
    std::error_code ec;
    return fs::is_directory(updates / "mount", ec) && !fs::is_empty(updates / "mount", ec);
  }

  void expect_untouched() {
    EXPECT_TRUE(fs::exists(app / "Contents/MacOS/zedeviv"));
    EXPECT_FALSE(fs::exists(app / "Contents/Resources/version"));
    EXPECT_FALSE(fs::exists(app.parent_path() / "ZedeVIV.app.old"));
    EXPECT_FALSE(fs::exists(updates / "intent.json"));
  }
};

TEST_F(UpdateProcess, PutsALocalPackageInPlaceAndRestartsTheService) {
  const fs::path pkg = package("ZedeVIV-0.1.352-arm64.dmg", "0.1.352");
  const std::string digest = sha256_hex(read_text(pkg));
  const RunResult r = update({"--from", pkg.string(), "--sha256", digest});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      r.out.ends_with("put " + pkg.string() + " (0.1.352) in place; restarting the service\n"))
      << r.out;
  EXPECT_EQ(bundle_version(app), "0.1.352");
  EXPECT_TRUE(fs::is_regular_file(app.parent_path() / "ZedeVIV.app.old/Contents/MacOS/zedeviv"));
  auto intent = update::read_intent(read_text(updates / "intent.json"));
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->from, "0.1.351");
  EXPECT_EQ(intent->to, "0.1.352");
  EXPECT_TRUE(wait_for_starts(2));  // kickstart -k started the service again
}

// `zedeviv update` killed at each step of its apply that runs a tool: alone,
// as a kill of its process does (the tool then finishes on its own), and
// with its tools, as a service manager stops a job. Whatever it left (an
// image still attached, a staging copy of the bundle), the next update
// clears it and goes through.
TEST_F(UpdateProcess, AnUpdateKilledAtAnyStepLeavesNothingThatBlocksTheNext) {
  struct Step {
    const char* name;
    const char* tool;  // the tool that runs at that step, and its verb
    const char* verb;
    bool with_tools;
    bool leaves_the_image;
    bool leaves_a_copy;
  };
  const std::vector<Step> steps{
      {"while the image is unpacked", "hdiutil", "attach", false, true, false},
      {"while the image is unpacked, with its tools", "hdiutil", "attach", true, true, false},
      {"while the bundle is copied", "ditto", "", false, true, true},
      {"while the bundle is copied, with its tools", "ditto", "", true, true, true},
      {"while the image is detached", "hdiutil", "detach", false, false, false},
  };
  const fs::path first = large_package("ZedeVIV-0.1.352-arm64.dmg", "0.1.352");
  const fs::path second = package("ZedeVIV-0.1.353-arm64.dmg", "0.1.353");
  const fs::path mount = updates / "mount";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    RunOptions o = update_options();
    o.own_process_group = step.with_tools;
    const testing::Started started =
        testing::start_program(update_args({"--from", first.string()}), o);
    ASSERT_GT(started.pid, 0);
    // Kill it once the step's tool runs and has begun its work.
    auto begun = [&] {
      if (std::string_view(step.tool) == "ditto") return !staging_copies().empty();
      if (std::string_view(step.verb) == "attach") return image_attached();
      return true;
    };
    pid_t tool = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tool < 0 && std::chrono::steady_clock::now() < deadline && !has_ended(started.pid)) {
      for (const auto& [pid, argv] : children_of(started.pid)) {
        if (argv.size() >= 2 && fs::path(argv[0]).filename() == step.tool &&
            (*step.verb == '\0' || argv[1] == step.verb)) {
          tool = pid;
        }
      }
      if (tool > 0 && !begun()) tool = -1;
      if (tool < 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ::kill(step.with_tools ? -started.pid : started.pid, SIGKILL);
    const RunResult killed = testing::finish_program(started);
    ASSERT_GT(tool, 0) << "the step's tool was never seen running (status " << killed.status
                       << ", signal " << killed.signal << ")\n"
                       << killed.out << killed.err;
    ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
    for (int i = 0; i < 6000 && !has_ended(tool); ++i) ::usleep(10000);
    ASSERT_TRUE(has_ended(tool));

    EXPECT_EQ(image_attached(), step.leaves_the_image);
    EXPECT_EQ(staging_copies().size(), step.leaves_a_copy ? 1u : 0u);

    const RunResult r = update({"--from", second.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(bundle_version(app), "0.1.353");
    EXPECT_TRUE(staging_copies().empty());
    EXPECT_FALSE(fs::exists(mount));
    // The next step starts from the built executable again (the second
    // package's bundle holds a script).
    fs::remove_all(app);
    fs::remove_all(app.parent_path() / "ZedeVIV.app.old");
    bundle_of_built_executable(app);
  }
}

TEST_F(UpdateProcess, AWrongDigestChangesNothing) {
  const fs::path pkg = package("ZedeVIV-0.1.352-arm64.dmg", "0.1.352");
  const std::string wrong = " " + sha256_hex("something else") + "\n";
  const RunResult r = update({"--from", pkg.string(), "--sha256", wrong});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(
      r.err.find("checksum mismatch: expected " + wrong + ", got " + sha256_hex(read_text(pkg))),
      std::string::npos)
      << r.err;
  expect_untouched();
}

TEST_F(UpdateProcess, RefusesWhatItCannotCheckOrName) {
  const fs::path pkg = package("ZedeVIV-0.1.352.dmg", "0.1.352");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--from", pkg.string()}, "pass --version; the file name does not carry one"},
      {{"--from", "https://127.0.0.1:9/ZedeVIV-0.1.352-arm64.dmg"},
       "pass --sha256 for a package URL"},
      {{"--from", "", "--version", "0.1.352"}, "cannot make an empty path absolute"},
      {{"--from", (dir / "missing.dmg").string(), "--version", "0.1.352", "--sha256", "00"},
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const RunResult r = update(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    expect_untouched();
  }
}

TEST_F(UpdateProcess, DownloadsThePackageFromTheBackend) {
  auto dev = pelm_base::test_support::DevBackend::start({.insecure = true});
  const fs::path pkg = package("ZedeVIV-0.1.352-arm64.dmg", "0.1.352");
  const std::string bytes = read_text(pkg);
  ASSERT_EQ(dev->control("PUT", "/_control/files/ZedeVIV-0.1.352-arm64.dmg", bytes).status, 200u);
  const std::string base = dev->api_base().substr(0, dev->api_base().size() - 3);
  const std::string url = base + "/files/ZedeVIV-0.1.352-arm64.dmg";

  // A wrong digest downloads, refuses and keeps nothing.
  RunResult r = update({"--from", url, "--sha256", sha256_hex("x")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("checksum mismatch for " + url), std::string::npos) << r.err;
  expect_untouched();
  EXPECT_TRUE(!fs::exists(updates) || fs::is_empty(updates));

  r = update({"--from", url, "--sha256", sha256_hex(bytes)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path stored = updates / "ZedeVIV-0.1.352-arm64.dmg";
  EXPECT_TRUE(
      r.out.ends_with("put " + stored.string() + " (0.1.352) in place; restarting the service\n"))
      << r.out;
  EXPECT_EQ(read_text(stored), bytes);
  EXPECT_EQ(bundle_version(app), "0.1.352");
  EXPECT_TRUE(fs::exists(updates / "intent.json"));
}

}  // namespace
}  // namespace pelm_service

// `install` and `uninstall` through the built executable, with the
// launchctl stand-in starting and stopping the daemon for real.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "entry_process.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/tests/support/root_only_dir.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-service/src/cli/install_commands.hpp"
#include "pelm-service/src/cli/launchd_service.hpp"

#ifndef PELM_SERVICE_STUB_BINARY
#define PELM_SERVICE_STUB_BINARY ""
#endif

namespace pelm_service {
namespace {

namespace fs = std::filesystem;
using testing::run_program;
using testing::RunOptions;
using testing::RunResult;

constexpr uid_t kNobody = 65534;
// The test root has no systemd runtime directory unless a test makes one.
const std::string kInstalled =
    std::string(cli::kInstalledLine) + "\n" + std::string(cli::kNoBootLine) + "\n";
const std::string kUninstalled = std::string(cli::kUninstalledLine) + "\n";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), 0644);
}

bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

bool process_running(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

std::optional<uid_t> process_uid(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

std::vector<std::string> process_arguments(pid_t pid) {
  const std::string raw = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(std::exchange(cur, {}));
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

// A test root whose ancestors are root's alone, holding the zedeviv under
// test (the stub, whose daemon stays up) in a root-only directory, an
// initialized configuration and device, and the LaunchDaemons directory.
class InstallProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the daemon takes root";
    dir_.emplace();
    root_ = dir_->path();
    for (const char* d : {"Library/LaunchDaemons", "opt/zedeviv", "etc"}) {
      fs::create_directories(root_ / d);
      for (fs::path p = root_ / d; p != root_; p = p.parent_path()) ::chmod(p.c_str(), 0755);
    }
    exe_ = root_ / "opt/zedeviv/zedeviv";
    fs::copy_file(PELM_SERVICE_STUB_BINARY, exe_);
    ::chmod(exe_.c_str(), 0755);
    exe_ = fs::canonical(exe_);
    if (!cli::check_service_executable(exe_)) {
      GTEST_SKIP() << root_ << " is not root's alone, so no daemon may run from it";
    }
    config_ = root_ / "etc/pelm-service.json";
    options_.program = exe_.string();
    options_.env["PELM_TEST_ROOT"] = root_.string();
    options_.env["NO_COLOR"] = "1";
    const RunResult init = zedeviv({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
    plist_ = root_ / "Library/LaunchDaemons/com.zedeviv.service.plist";
    // The stand-in makes its state directory on its first run.
    ASSERT_EQ(launchctl({"print", "system/com.zedeviv.service"}).status, 113);
    stub_notes_ = root_ / "service-stub";
  }

  void TearDown() override {
    if (root_.empty()) return;
    set_faults("{}");
    launchctl({"bootout", "system/com.zedeviv.service"});
    dir_.reset();
  }

  RunResult zedeviv(std::vector<std::string> args, std::optional<uid_t> uid = {},
                    const fs::path& config = {}) {
    std::vector<std::string> all = {"--config", (config.empty() ? config_ : config).string()};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions options = options_;
    options.uid = uid;
    return run_program(all, options);
  }

  RunResult launchctl(std::vector<std::string> args) {
    RunOptions options = options_;
    options.program = pelm_base::paths::tool(pelm_base::paths::kLaunchctl).string();
    return run_program(args, options);
  }

  void set_faults(const std::string& json) {
    const fs::path state = root_ / "var/lib/zedeviv-host/launchctl";
    if (fs::is_directory(state)) write_text(state / "faults.json", json);
  }

  // The daemons that have started so far (the stub notes each one).
  std::vector<pid_t> started() {
    std::vector<pid_t> out;
    if (!fs::is_directory(stub_notes_)) return out;
    for (const auto& e : fs::directory_iterator(stub_notes_)) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
  }

  // The one daemon that runs now.
  std::optional<pid_t> running_daemon() {
    std::optional<pid_t> found;
    for (pid_t pid : started()) {
      if (process_running(pid)) {
        if (found) return std::nullopt;
        found = pid;
      }
    }
    return found;
  }

  std::optional<pid_t> printed_pid() {
    const RunResult r = launchctl({"print", "system/com.zedeviv.service"});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("\tpid = ")) return std::stoi(line.substr(7));
    }
    return std::nullopt;
  }

  std::optional<pelm_base::test_support::RootOnlyDir> dir_;
  fs::path root_, exe_, config_, plist_, stub_notes_;
  RunOptions options_;
};

TEST_F(InstallProcess, InstallStartsTheDaemonAndUninstallStopsIt) {
  // A fresh Linux host has no launchd directory yet: install creates it as
  // the platform ships it. The file is 0644 whatever the umask says.
  fs::remove(plist_.parent_path());
  const mode_t old_mask = ::umask(0);
  const RunResult install = zedeviv({"install"});
  ::umask(old_mask);
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, kInstalled);
  // Nothing was loaded before: nothing is unloaded, so launchctl has no
  // "no such process" to complain of.
  EXPECT_EQ(install.err, "");

  EXPECT_EQ(read_text(plist_), cli::service_plist_text(exe_, config_));
  struct stat st {};
  ASSERT_EQ(::lstat(plist_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat(plist_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  std::optional<pid_t> daemon;
  ASSERT_TRUE(eventually([&] { return (daemon = running_daemon()).has_value(); }));
  EXPECT_EQ(process_arguments(*daemon),
            (std::vector<std::string>{exe_.string(), "--config", config_.string(), "service"}));
  EXPECT_EQ(process_uid(*daemon), 0u);
  EXPECT_EQ(printed_pid(), daemon);

  const RunResult uninstall = zedeviv({"uninstall"});
  EXPECT_EQ(uninstall.status, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, kUninstalled);
  EXPECT_EQ(uninstall.err, "");
  EXPECT_FALSE(fs::exists(plist_));
  // Stopped and reaped: no process, not even a zombie.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*daemon)));
  EXPECT_EQ(launchctl({"print", "system/com.zedeviv.service"}).status, 113);
}

// On a systemd host the boot unit is installed and enabled (in the test
// root, offline: nothing is enabled on this machine), and it is a unit that
// systemd accepts; uninstall disables and removes it.
TEST_F(InstallProcess, OnASystemdHostTheBootUnitIsInstalledAndRemoved) {
  if (!fs::exists("/usr/bin/systemd-analyze") || !fs::exists(cli::kSystemctl)) {
    PELM_SKIP_OR_FAIL_UNDER_CI() << "systemd's tools are not installed";
  }
  fs::create_directories(root_ / "run/systemd/system");
  const RunResult install = zedeviv({"install"});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out,
            std::string(cli::kInstalledLine) + "\n" + std::string(cli::kBootLine) + "\n");
  const fs::path unit = root_ / "etc/systemd/system/zedeviv.service";
  const fs::path wants = root_ / "etc/systemd/system/multi-user.target.wants/zedeviv.service";
  const std::string launchctl = pelm_base::paths::tool(pelm_base::paths::kLaunchctl).string();
  const std::string text = read_text(unit);
  EXPECT_EQ(text, cli::systemd_unit_text(launchctl, plist_));
  EXPECT_NE(text.find("ExecStart=" + launchctl + " bootstrap system " + plist_.string() + "\n"),
            std::string::npos)
      << text;
  struct stat st {};
  ASSERT_EQ(::lstat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_TRUE(fs::is_symlink(wants));
  EXPECT_EQ(fs::read_symlink(wants), "/etc/systemd/system/zedeviv.service");

  // systemd's own judgement of the unit.
  RunOptions verify = options_;
  verify.program = "/usr/bin/systemd-analyze";
  verify.env.erase("PELM_TEST_ROOT");
  const RunResult verified = run_program({"verify", unit.string()}, verify);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.err.find("Failed"), std::string::npos) << verified.err;
  EXPECT_EQ(verified.err.find("Unknown"), std::string::npos) << verified.err;

  const RunResult uninstall = zedeviv({"uninstall"});
  EXPECT_EQ(uninstall.status, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, kUninstalled);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants)));
  EXPECT_FALSE(fs::exists(plist_));
}

// Where the package (or `cmake --install`) ships the unit, install enables
// that one and writes no copy of its own (an earlier install's copy, which
// would hide it, goes); uninstall disables it and leaves the file to the
// package.
TEST_F(InstallProcess, OnASystemdHostTheShippedUnitIsEnabled) {
  if (!fs::exists(cli::kSystemctl))
    PELM_SKIP_OR_FAIL_UNDER_CI() << "systemd's tools are not installed";
  fs::create_directories(root_ / "run/systemd/system");
  const fs::path shipped = root_ / "lib/systemd/system/zedeviv.service";
  const fs::path copy = root_ / "etc/systemd/system/zedeviv.service";
  const fs::path wants = root_ / "etc/systemd/system/multi-user.target.wants/zedeviv.service";
  const std::string text =
      cli::systemd_unit_text(pelm_base::paths::tool(pelm_base::paths::kLaunchctl), plist_);
  fs::create_directories(shipped.parent_path());
  write_text(shipped, text);
  for (const bool earlier_copy : {false, true}) {
    SCOPED_TRACE(earlier_copy ? "over an earlier install's copy" : "a first install");
    if (earlier_copy) {
      fs::create_directories(copy.parent_path());
      write_text(copy, text);
    }
    const RunResult install = zedeviv({"install"});
    ASSERT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(install.out,
              std::string(cli::kInstalledLine) + "\n" + std::string(cli::kBootLine) + "\n");
    EXPECT_FALSE(fs::exists(copy));
    ASSERT_TRUE(fs::is_symlink(wants));
    EXPECT_EQ(fs::read_symlink(wants), "/lib/systemd/system/zedeviv.service");

    const RunResult uninstall = zedeviv({"uninstall"});
    EXPECT_EQ(uninstall.status, 0) << uninstall.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(wants)));
    EXPECT_EQ(read_text(shipped), text) << "the package's unit stays the package's";
  }
  // An administrator's own unit beside the shipped one stays too.
  write_text(copy, "[Unit]\nDescription=the administrator's own\n");
  ASSERT_EQ(zedeviv({"install"}).status, 0);
  EXPECT_EQ(zedeviv({"uninstall"}).status, 0);
  EXPECT_EQ(read_text(copy), "[Unit]\nDescription=the administrator's own\n");
}

TEST(SystemdUnit, ArgumentsAreQuotedWhereSystemdWouldSplitOrExpandThem) {
  EXPECT_EQ(cli::unit_argument("/usr/libexec/zedeviv/launchctl"), "/usr/libexec/zedeviv/launchctl");
  EXPECT_EQ(cli::unit_argument("/Library/Launch Daemons/x.plist"),
            "\"/Library/Launch Daemons/x.plist\"");
  EXPECT_EQ(cli::unit_argument("/a/100%/$HOME"), "/a/100%%/$$HOME");
  EXPECT_EQ(cli::unit_argument("/a \"b\"\\c"), "\"/a \\\"b\\\"\\\\c\"");
  EXPECT_EQ(cli::unit_argument(""), "\"\"");
}

TEST_F(InstallProcess, InstallingTwiceReplacesTheRunningDaemon) {
  ASSERT_EQ(zedeviv({"install"}).status, 0);
  std::optional<pid_t> first;
  ASSERT_TRUE(eventually([&] { return (first = running_daemon()).has_value(); }));
  ::chmod(plist_.c_str(), 0600);
  write_text(plist_, "stale");

  const RunResult again = zedeviv({"install"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, kInstalled);
  EXPECT_EQ(again.err, "") << "the running job was unloaded without complaint";
  EXPECT_EQ(read_text(plist_), cli::service_plist_text(exe_, config_));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*first)));
  std::optional<pid_t> second;
  ASSERT_TRUE(eventually([&] { return (second = running_daemon()).has_value(); }));
  EXPECT_NE(*second, *first);
  EXPECT_EQ(zedeviv({"uninstall"}).status, 0);
}

TEST_F(InstallProcess, UninstallWithNothingInstalledSucceeds) {
  const RunResult r = zedeviv({"uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kUninstalled);
  EXPECT_EQ(r.err, "");
}

TEST_F(InstallProcess, InstallRefusesBeforeWritingTheJobFile) {
  // No device: the daemon is installed only for an initialized device.
  fs::rename(root_ / "etc/device.bin", root_ / "etc/device.bin.away");
  const RunResult no_device = zedeviv({"install"});
  EXPECT_EQ(no_device.status, 1);
  // Only the log line that says which file is missing.
  EXPECT_NE(no_device.out.find("there is no device file at " + (root_ / "etc/device.bin").string()),
            std::string::npos)
      << no_device.out;
  EXPECT_TRUE(no_device.err.starts_with("Error: ")) << no_device.err;
  EXPECT_NE(no_device.err.find("No such file or directory"), std::string::npos) << no_device.err;
  EXPECT_FALSE(fs::exists(plist_));
  fs::rename(root_ / "etc/device.bin.away", root_ / "etc/device.bin");

  // An executable that others could replace is never handed to launchd.
  const fs::path open_dir = root_ / "open";
  fs::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  fs::copy_file(exe_, open_dir / "zedeviv");
  RunOptions options = options_;
  options.program = (open_dir / "zedeviv").string();
  const RunResult unsafe = run_program({"--config", config_.string(), "install"}, options);
  EXPECT_EQ(unsafe.status, 1);
  EXPECT_EQ(unsafe.err, "Error: unsafe service directory: " + open_dir.string() + "\n");
  EXPECT_FALSE(fs::exists(plist_));

  // An administrator's command: anyone else fails on the way.
  const RunResult user = zedeviv({"install"}, kNobody);
  EXPECT_EQ(user.status, 1);
  EXPECT_TRUE(user.err.starts_with("Error: ")) << user.err;
  EXPECT_FALSE(fs::exists(plist_));
  EXPECT_TRUE(started().empty());
}

TEST_F(InstallProcess, AFailedBootstrapLeavesTheJobFileAndNoJob) {
  set_faults(R"({"rules": [{"command": "bootstrap", "exit": 5,
                  "stderr": "Bootstrap failed: 5: Input/output error\n"}]})");
  const RunResult r = zedeviv({"install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with(
      "Error: launchctl bootstrap failed: Bootstrap failed: 5: Input/output error\n"))
      << r.err;
  EXPECT_EQ(read_text(plist_), cli::service_plist_text(exe_, config_));
  EXPECT_EQ(launchctl({"print", "system/com.zedeviv.service"}).status, 113);
}

TEST_F(InstallProcess, OddPathsAreEscapedInTheJobFile) {
  const fs::path odd_dir = root_ / "we&<>\"'ird\xff";
  fs::create_directories(odd_dir);
  ::chmod(odd_dir.c_str(), 0755);
  const fs::path odd_config = odd_dir / "pelm-service.json";
  ASSERT_EQ(zedeviv({"init"}, {}, odd_config).status, 0);
  const RunResult r = zedeviv({"install"}, {}, odd_config);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = read_text(plist_);
  EXPECT_EQ(text, cli::service_plist_text(exe_, odd_config));
  EXPECT_NE(text.find("/we&amp;&lt;&gt;&quot;&apos;ird\xEF\xBF\xBD/pelm-service.json</string>"),
            std::string::npos)
      << text;
  // launchd reads the file back: the daemon gets the unescaped text.
  std::optional<pid_t> daemon;
  ASSERT_TRUE(eventually([&] { return (daemon = running_daemon()).has_value(); }));
  EXPECT_EQ(process_arguments(*daemon).at(2),
            (root_ / "we&<>\"'ird\xEF\xBF\xBD/pelm-service.json").string());
}

TEST_F(InstallProcess, UninstallFailsWhileLaunchdStillListsTheJob) {
  ASSERT_EQ(zedeviv({"install"}).status, 0);
  std::optional<pid_t> daemon;
  ASSERT_TRUE(eventually([&] { return (daemon = running_daemon()).has_value(); }));
  set_faults(R"({"rules": [{"command": "print", "exit": 0,
                  "stdout": "system/com.zedeviv.service = {\n\tstate = not running\n}\n"}]})");
  const RunResult r = zedeviv({"uninstall"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The last print may start with only milliseconds left and then run out
  // of them on a busy machine; either way the removal gives up at the end.
  EXPECT_TRUE(r.err == "Error: launchctl still reports com.zedeviv.service as loaded\n" ||
              r.err == "Error: launchctl print timed out\n")
      << r.err;
  EXPECT_TRUE(fs::exists(plist_)) << "kept for a later attempt";
  // The job itself was booted out.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*daemon)));

  set_faults("{}");
  const RunResult retry = zedeviv({"uninstall"});
  EXPECT_EQ(retry.status, 0) << retry.err;
  EXPECT_FALSE(fs::exists(plist_));
}

TEST_F(InstallProcess, UninstallJudgesLaunchctlsAnswers) {
  const struct {
    std::string faults;
    int status;
    std::string err;
  } cases[] = {
      // The job is absent however launchctl capitalises it, on either stream.
      {R"({"rules": [{"command": "bootout", "exit": 113,
           "stdout": "COULD NOT FIND SERVICE \"com.zedeviv.service\""}]})",
       0, ""},
      {R"({"rules": [{"command": "bootout", "exit": 1,
           "stderr": "Boot-out failed: 5: Input/output error\n"}]})",
       1, "Error: launchctl bootout failed: Boot-out failed: 5: Input/output error\n"},
      {R"({"rules": [{"command": "print", "exit": 1, "stdout": "  odd answer \n"}]})", 1,
       "Error: launchctl print failed: odd answer\n"},
      {R"({"rules": [{"command": "print", "exit": 113, "stderr": "Could Not Find Service"}]})", 0,
       ""},
      // A launchctl that hangs is given up after the 5 s limit.
      {R"({"rules": [{"command": "bootout", "delay_ms": 20000}]})", 1,
       "Error: launchctl bootout timed out\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    write_text(plist_, "job file");
    set_faults(c.faults);
    const RunResult r = zedeviv({"uninstall"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.status == 0 ? kUninstalled : "");
    EXPECT_EQ(fs::exists(plist_), c.status != 0);
  }
}

}  // namespace
}  // namespace pelm_service

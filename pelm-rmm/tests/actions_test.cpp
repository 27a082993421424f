// System actions: the tool runners and how their failures are classified,
// the recording stand-ins behind the power actions, the trash walk over
// fixture trees (links never followed), the screen lock through a fake
// locker, and signals to real child processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-rmm/src/actions/actions.hpp"
#include "pelm-rmm/src/tasks/tasks.hpp"
#include "pelm-rmm/tests/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace actions = pelm_rmm::actions;
namespace power = pelm_rmm::actions::macos::power;
namespace trash = pelm_rmm::actions::macos::trash;
namespace paths = pelm_base::paths;
namespace async = pelm_base::async;
using pelm_rmm::error::ActionError;
using pelm_rmm_proto::TaskKind;
using rmm_test::parse;
using rmm_test::text_of;

class Actions : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("actions-test-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    paths::set_test_root(root);
    // The stand-in tools are separate processes: they find the test root
    // through the environment.
    ::setenv(paths::kTestRootVariable.data(), root.c_str(), 1);
    if (const char* h = std::getenv("HOME")) saved_home = h;
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    paths::set_test_root({});
    ::unsetenv(paths::kTestRootVariable.data());
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    actions::macos::lock::set_session_locker(nullptr);
    fs::remove_all(root);
  }
  fs::path script(std::string_view name, std::string_view body) {
    const fs::path p = root / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string run(TaskKind kind, std::string_view params) {
    auto r = rt.block_on(pelm_rmm::tasks::run_query(kind, parse(params)));
    auto result =
        r ? pelm_rmm_proto::TaskResult::ok(std::move(*r)) : std::move(r.error()).into_result();
    return text_of(result.to_value());
  }
  std::string requests() {
    std::ifstream in(paths::system(paths::kPowerRequestLog));
    std::string all, line;
    while (std::getline(in, line)) all += line.substr(line.find(' ') + 1) + "\n";
    return all;
  }

  fs::path root;
  std::optional<std::string> saved_home;
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "actions-test")};
};

std::string describe(const actions::Outcome& r) {
  if (r) return "ok";
  return std::string(r.error().kind() == ActionError::Kind::PermissionDenied ? "denied: "
                     : r.error().kind() == ActionError::Kind::Io             ? "io: "
                                                                             : "") +
         r.error().to_string();
}

TEST_F(Actions, ShutdownToolOutcomes) {
  const std::pair<const char*, const char*> cases[] = {
      {"exit 0", "ok"},
      {"echo '  shutdown: NOT super-user  ' >&2; exit 1",
       "denied: permission denied: "
       "/sbin/shutdown: shutdown: NOT super-user"},
      {"echo 'shutdown: not super-user' >&2; exit 2",
       "denied: permission denied: /sbin/shutdown: shutdown: not super-user"},
      {"echo 'Not Super-User' >&2; exit 3",
       "platform API failed: /sbin/shutdown exited with Some(3): Not Super-User"},
      {"echo lots >&1; kill -9 $$", "platform API failed: /sbin/shutdown exited with None: "},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(describe(power::run_shutdown_tool_at(script("shutdown", body), "-h", "+0")), want);
  }
  // The arguments reach the tool as given.
  const fs::path args = root / "args";
  EXPECT_TRUE(power::run_shutdown_tool_at(
      script("shutdown", "printf '%s|' \"$@\" > " + args.string()), "-r", "+0"));
  std::string seen;
  std::getline(std::ifstream(args), seen);
  EXPECT_EQ(seen, "-r|+0|");
  EXPECT_EQ(describe(power::run_shutdown_tool_at(root / "missing", "-h", "+0")),
            "io: No such file or directory (os error 2)");
}

TEST_F(Actions, ScriptToolOutcomes) {
  const std::pair<const char*, const char*> cases[] = {
      {"exit 0", "ok"},
      {"echo ' execution error: Not authorised (-1743) ' >&2; exit 1",
       "denied: permission denied: execution error: Not authorised (-1743)"},
      {"echo 'error -1744' >&2; exit 1", "denied: permission denied: error -1744"},
      {"echo 'that is not allowed' >&2; exit 5", "denied: permission denied: that is not allowed"},
      {"echo 'syntax error' >&2; exit 1",
       "platform API failed: osascript exited with Some(1): syntax error"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(describe(power::run_osascript_at(script("osascript", body), "x")), want);
  }
  EXPECT_EQ(power::kLogoutScript.size(), 326u);
}

TEST_F(Actions, PowerKindsOnlyRecordTheRequest) {
  for (TaskKind k :
       {TaskKind::ActionSleep, TaskKind::ActionShutdown, TaskKind::ActionRestart,
        TaskKind::ActionShutdownPrompt, TaskKind::ActionRestartPrompt, TaskKind::ActionLogout}) {
    SCOPED_TRACE(pelm_rmm_proto::to_string(k));
    EXPECT_EQ(run(k, R"({"ignored":true})"), R"({"status":"ok","payload":{}})");
  }
  const std::string logout = "\"" + [] {
    std::string s;
    for (char c : power::kLogoutScript) {
      if (c == '"' || c == '\\') s += '\\';
      if (c == '\n') {
        s += "\\n";
        continue;
      }
      s += c;
    }
    return s;
  }() + "\"";
  EXPECT_EQ(requests(),
            "shutdown \"-s\" \"+0\"\n"
            "shutdown \"-h\" \"+0\"\n"
            "shutdown \"-r\" \"+0\"\n"
            "osascript \"-e\" \"tell application \\\"System Events\\\" to shut down\"\n"
            "osascript \"-e\" \"tell application \\\"System Events\\\" to restart\"\n"
            "osascript \"-e\" " +
                logout + "\n");
}

class FakeLocker : public actions::macos::lock::SessionLocker {
 public:
  explicit FakeLocker(actions::Outcome r) : result(std::move(r)) {}
  actions::Outcome lock() override {
    ++calls;
    return result;
  }
  actions::Outcome result;
  int calls = 0;
};

TEST_F(Actions, LockScreenGoesToTheLocker) {
  FakeLocker ok{actions::Outcome{}};
  actions::macos::lock::set_session_locker(&ok);
  EXPECT_EQ(run(TaskKind::ActionLockScreen, "null"), R"({"status":"ok","payload":{}})");
  EXPECT_EQ(ok.calls, 1);
  FakeLocker denied{std::unexpected(ActionError::permission_denied("LockSession(3): no"))};
  actions::macos::lock::set_session_locker(&denied);
  EXPECT_EQ(run(TaskKind::ActionLockScreen, "null"),
            R"({"status":"error","error":"permission_denied","message":"LockSession(3): no"})");
  FakeLocker none{std::unexpected(ActionError::unsupported())};
  actions::macos::lock::set_session_locker(&none);
  EXPECT_EQ(run(TaskKind::ActionLockScreen, "null"),
            R"({"status":"error","error":"unsupported_platform"})");
}

TEST_F(Actions, TrashWalkRemovesTrashFoldersAndNeverFollowsLinks) {
  const fs::path users = root / "Users";
  const fs::path outside = root / "outside";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep/file") << "x";
  // alice: a deep trash with a link inside that points outside.
  fs::create_directories(users / "alice/.Trash/a/b");
  std::ofstream(users / "alice/.Trash/a/b/f") << "x";
  fs::create_directory_symlink(outside / "keep", users / "alice/.Trash/a/link");
  // bob: the trash itself is a link; only the link goes.
  fs::create_directories(users / "bob");
  fs::create_directory_symlink(outside, users / "bob/.Trash");
  // carol: no trash; a plain file directly in the parent.
  fs::create_directories(users / "carol");
  std::ofstream(users / "file") << "x";

  EXPECT_TRUE(trash::empty_trash_in(users, ".Trash", false));
  EXPECT_FALSE(fs::exists(users / "alice/.Trash"));
  EXPECT_TRUE(fs::exists(users / "alice"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(users / "bob/.Trash")));
  EXPECT_TRUE(fs::exists(outside / "keep/file"));
  EXPECT_TRUE(fs::exists(users / "file"));
  // A missing parent is no failure.
  EXPECT_TRUE(trash::empty_trash_in(root / "Volumes", ".Trashes", true));
}

TEST_F(Actions, EmptyTrashKindEmptiesTheXdgTrash) {
  const fs::path xdg = root / "home/.local/share/Trash";
  fs::create_directories(xdg / "files/dir/sub");
  fs::create_directories(xdg / "info");
  std::ofstream(xdg / "files/dir/sub/f") << "x";
  std::ofstream(xdg / "info/dir.trashinfo") << "[Trash Info]";
  fs::create_directories(root / "Volumes/usb/.Trashes/501");
  EXPECT_EQ(run(TaskKind::ActionEmptyTrash, "null"), R"({"status":"ok","payload":{}})");
  EXPECT_TRUE(fs::is_empty(xdg / "files"));
  EXPECT_TRUE(fs::is_empty(xdg / "info"));
  EXPECT_FALSE(fs::exists(root / "Volumes/usb/.Trashes"));
}

TEST_F(Actions, TrashRemovalRefusedForAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another account";
  const fs::path users = root / "Users";
  fs::create_directories(users / "root-owned/.Trash/x");
  ::chmod((users / "root-owned/.Trash").c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  ::chmod(users.c_str(), 0755);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto r = trash::empty_trash_in(users, ".Trash", false);
    const bool want = !r && r.error().kind() == ActionError::Kind::PermissionDenied &&
                      r.error().text() == "remove " + (users / "root-owned/.Trash").string() +
                                              ": Permission denied (os error 13)";
    ::_exit(want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Actions, KillProcessSignalsAndClassifies) {
  struct Case {
    const char* params;  // %d: the child's pid
    int signal;
  };
  for (const Case c : {Case{R"({"pid":%d})", SIGTERM}, Case{R"({"pid":%d,"force":true})", SIGKILL},
                       Case{"[%d,true]", SIGKILL}}) {
    SCOPED_TRACE(c.params);
    const pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGTERM, SIG_DFL);
      for (;;) ::pause();
    }
    char params[64];
    std::snprintf(params, sizeof params, c.params, static_cast<int>(child));
    EXPECT_EQ(run(TaskKind::ActionKillProcess, params), R"({"status":"ok","payload":{}})");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.signal);
  }
  // A process that is gone (reaped above): no such process.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  EXPECT_EQ(run(TaskKind::ActionKillProcess, "{\"pid\":" + std::to_string(gone) + "}"),
            R"({"status":"error","error":"platform_error","message":"platform API failed: )"
            R"(no such process: )" +
                std::to_string(gone) + "\"}");
  // Out of range pids never reach kill.
  EXPECT_FALSE(actions::KillProcess{.pid = 0}.execute_blocking());
  EXPECT_EQ(actions::KillProcess{.pid = 2147483648u}.execute_blocking().error().to_string(),
            "platform API failed: pid 2147483648 names no single process");
}

TEST_F(Actions, KillProcessRefusedForAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another account";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto r = actions::KillProcess{.pid = 1, .force = false}.execute_blocking();
    const bool want = !r && r.error().kind() == ActionError::Kind::PermissionDenied &&
                      r.error().text() == "cannot signal pid 1";
    ::_exit(want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

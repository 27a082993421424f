// System actions: the power and session kinds against a fake logind on a
// private bus, the trash walk over
// fixture trees (links never followed), the screen lock through a fake
// locker, and signals to real child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-rmm-proto/tests/support/worker_link.hpp"
#include "pelm-rmm/src/actions/actions.hpp"
#include "pelm-rmm/src/actions/logind.hpp"
#include "pelm-rmm/src/tasks/tasks.hpp"

namespace {

namespace fs = std::filesystem;
namespace actions = pelm_rmm::actions;
namespace trash = pelm_rmm::actions::macos::trash;
namespace paths = pelm_base::paths;
namespace async = pelm_base::async;
using pelm_rmm::error::ActionError;
using pelm_rmm_proto::TaskKind;
using rmm_test::parse;
using rmm_test::text_of;
using namespace std::chrono_literals;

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
  std::string run(TaskKind kind, std::string_view params) {
    auto r = rt.block_on(pelm_rmm::tasks::run_query(kind, parse(params)));
    auto result =
        r ? pelm_rmm_proto::TaskResult::ok(std::move(*r)) : std::move(r.error()).into_result();
    return text_of(result.to_value());
  }
  fs::path root;
  std::optional<std::string> saved_home;
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "actions-test")};
};

// A child process with a line-by-line standard output.
struct LineChild {
  explicit LineChild(pelm_base::process::Command cmd, bool with_stdin) {
    cmd.stdout_mode(pelm_base::process::Stdio::Pipe)
        .stderr_mode(pelm_base::process::Stdio::Inherit);
    if (with_stdin) cmd.stdin_mode(pelm_base::process::Stdio::Pipe);
    auto spawned = pelm_base::process::Child::spawn(cmd);
    if (!spawned) throw std::runtime_error("spawn: " + spawned.error().to_string());
    child.emplace(std::move(*spawned));
    out = child->take_stdout();
    if (with_stdin) in = child->take_stdin();
  }
  std::optional<std::string> line(std::chrono::milliseconds limit = 20000ms) {
    return rmm_test::read_line(out.get(), buffer, limit);
  }
  // Sends one command line and waits for its "ok".
  bool tell(const std::string& command) {
    const std::string text = command + "\n";
    if (::write(in.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return false;
    return line() == std::optional<std::string>("ok");
  }
  std::optional<pelm_base::process::Child> child;
  pelm_base::process::Fd out, in;
  std::string buffer;
};

// A private bus of the test's own with a fake logind on it; the actions talk
// to it in place of the system bus, so nothing acts on this machine.
class FakeLogind : public Actions {
 protected:
  void SetUp() override {
    Actions::SetUp();
    pelm_base::process::Command daemon("/usr/bin/dbus-daemon");
    daemon.args({"--session", "--nofork", "--nopidfile", "--print-address=1",
                 "--address=unix:dir=" + root.string()});
    bus.emplace(std::move(daemon), false);
    const auto address = bus->line();
    ASSERT_TRUE(address) << "dbus-daemon gave no address";
    pelm_base::process::Command fake("/usr/bin/python3");
    fake.args({pelm_base::test_support::source_dir() + "/pelm-rmm/tests/tools/fake_logind.py"});
    fake.env("DBUS_SESSION_BUS_ADDRESS", *address);
    logind.emplace(std::move(fake), true);
    ASSERT_EQ(logind->line(), std::optional<std::string>("ready"));
    ::setenv(linux_host::logind::kTestSystemBusVariable, address->c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(linux_host::logind::kTestSystemBusVariable);
    logind.reset();
    bus.reset();
    Actions::TearDown();
  }
  std::optional<LineChild> bus, logind;
};

TEST_F(FakeLogind, PowerKindsAreLogindCallsAnsweredAsLogindAnswers) {
  const std::pair<TaskKind, const char*> calls[] = {
      {TaskKind::ActionSleep, "Suspend false"},
      {TaskKind::ActionShutdown, "PowerOff false"},
      {TaskKind::ActionRestart, "Reboot false"},
      {TaskKind::ActionShutdownPrompt, "PowerOff true"},
      {TaskKind::ActionRestartPrompt, "Reboot true"},
      {TaskKind::ActionLogout, "TerminateSession c2"},  // seat0's active session
  };
  for (const auto& [kind, call] : calls) {
    SCOPED_TRACE(pelm_rmm_proto::to_string(kind));
    EXPECT_EQ(run(kind, R"({"ignored":true})"), R"({"status":"ok","payload":{}})");
    EXPECT_EQ(logind->line(), std::optional<std::string>(call));
  }
  // The worker's own session comes first.
  ASSERT_TRUE(logind->tell("own-session 7"));
  EXPECT_EQ(run(TaskKind::ActionLogout, "null"), R"({"status":"ok","payload":{}})");
  EXPECT_EQ(logind->line(), std::optional<std::string>("TerminateSession 7"));
  // A refusal is the error result, never "ok".
  ASSERT_TRUE(logind->tell("refuse PowerOff"));
  EXPECT_EQ(run(TaskKind::ActionShutdown, "null"),
            R"({"status":"error","error":"permission_denied","message":")"
            R"(PowerOff: org.freedesktop.DBus.Error.AccessDenied: Permission denied"})");
  EXPECT_EQ(logind->line(), std::optional<std::string>("PowerOff false"));
  ASSERT_TRUE(logind->tell("refuse TerminateSession"));
  EXPECT_EQ(run(TaskKind::ActionLogout, "null"),
            R"({"status":"error","error":"permission_denied","message":")"
            R"(TerminateSession(7): org.freedesktop.DBus.Error.AccessDenied: Permission denied"})");
  EXPECT_EQ(logind->line(), std::optional<std::string>("TerminateSession 7"));
  // No session anywhere: nothing to log out.
  ASSERT_TRUE(logind->tell("own-session"));
  ASSERT_TRUE(logind->tell("seat-session"));
  EXPECT_EQ(run(TaskKind::ActionLogout, "null"),
            R"({"status":"error","error":"platform_error","message":"platform API failed: )"
            R"(no login session to log out"})");
  // Without logind on the bus: not supported. (The fake ends at the end of
  // its input; the bus drops its name soon after.)
  logind->in.reset();
  ASSERT_TRUE(logind->child->wait());
  std::string answer;
  for (int i = 0; i < 100; ++i) {
    answer = run(TaskKind::ActionSleep, "null");
    if (answer.find("NoReply") == std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answer, R"({"status":"error","error":"unsupported_platform"})");
}

// A test build without a test bus asks no logind: the power and session
// kinds never reach the machine.
TEST_F(Actions, PowerKindsAskNobodyWithoutATestBus) {
  ::unsetenv(linux_host::logind::kTestSystemBusVariable);
  for (TaskKind kind :
       {TaskKind::ActionSleep, TaskKind::ActionShutdown, TaskKind::ActionRestart,
        TaskKind::ActionShutdownPrompt, TaskKind::ActionRestartPrompt, TaskKind::ActionLogout}) {
    SCOPED_TRACE(pelm_rmm_proto::to_string(kind));
    EXPECT_EQ(run(kind, R"({"ignored":true})"),
              R"({"status":"error","error":"unsupported_platform"})");
  }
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

TEST_F(Actions, TrashDeeperThanTheOpenFileLimitIsRemoved) {
  const fs::path users = root / "Users";
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  fs::path deep = users / "dave/.Trash";
  fs::create_directories(deep);
  // Built through a descriptor so that the path never grows past PATH_MAX.
  int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < 300; ++depth) {
    ASSERT_EQ(::mkdirat(fd, "level-directory", 0700), 0);
    if (depth % 50 == 0) {
      ASSERT_EQ(::symlinkat((outside / "keep").c_str(), fd, "link"), 0);
      const int f = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(f, 0);
      ::close(f);
    }
    const int next = ::openat(fd, "level-directory", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto removed = trash::empty_trash_in(users, ".Trash", false);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_FALSE(fs::exists(users / "dave/.Trash"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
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
                       Case{"[%d,true]", SIGKILL}, Case{R"({"pid":%d,"force":null})", SIGTERM},
                       Case{"[%d,null]", SIGTERM}}) {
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

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/src/process/process_async.hpp"
#include "pelm-base/tests/async_test_util.hpp"

namespace async = pelm_base::async;
namespace process = pelm_base::process;
using namespace std::chrono_literals;

namespace {

process::Command sh(const std::string& script) {
  process::Command c("/bin/sh");
  c.arg("-c").arg(script);
  return c;
}

// Whether `pid` is gone for good: neither running nor a zombie.
bool vanished(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The pid a shell script wrote into `file` (waits for it to appear).
pid_t read_pid(const std::filesystem::path& file) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pelm-process-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

}  // namespace

TEST_F(ProcessTest, CapturesOutputAndExitCodes) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"echo hello; echo oops >&2", 0, std::nullopt, "hello\n", "oops\n"},
      {"printf 'x'; exit 3", 3, std::nullopt, "x", ""},
      {"kill -TERM $$", std::nullopt, SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = process::run(sh(c.script));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status.code(), c.code);
    EXPECT_EQ(r->status.signal(), c.signal);
    EXPECT_EQ(r->status.success(), c.code == 0);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_FALSE(r->timed_out);
  }
  EXPECT_EQ(process::ExitStatus(3 << 8).to_string(), "exit status: 3");
  EXPECT_EQ(process::ExitStatus(9).to_string(), "signal: 9");
}

TEST_F(ProcessTest, StdinBytesEnvironmentAndWorkingDirectory) {
  auto cmd = sh("cat; printf '|%s|%s|' \"$PELM_A\" \"${HOME-unset}\"; pwd >&2");
  cmd.stdin_bytes("fed in").env("PELM_A", "one").env_remove("HOME").current_dir(dir_);
  auto r = process::run(cmd);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->out, "fed in|one|unset|");
  EXPECT_EQ(r->err, std::filesystem::canonical(dir_).string() + "\n");

  auto cleared = process::Command("/usr/bin/env").env_clear().env("ONLY", "1");
  auto e = process::run(cleared);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->out, "ONLY=1\n");
  // A name without a slash is looked up along PATH only when asked.
  auto found = process::run(process::Command("true").search_path());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->status.success());
}

TEST_F(ProcessTest, SpawnFailuresAreOsErrors) {
  auto missing = process::run(process::Command("/nonexistent/tool"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, process::Error::Kind::Spawn);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
  auto no_path = process::run(process::Command("true"));  // not looked up along PATH
  EXPECT_FALSE(no_path);
  auto bad_dir = process::run(process::Command("/bin/true").current_dir(dir_ / "absent"));
  ASSERT_FALSE(bad_dir);
  EXPECT_TRUE(bad_dir.error().is_not_found());
  std::ofstream(dir_ / "plain") << "not a program";
  std::filesystem::permissions(dir_ / "plain", std::filesystem::perms::owner_read);
  auto denied = process::run(process::Command((dir_ / "plain").string()));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is_permission_denied());
}

TEST_F(ProcessTest, CaptureIsBoundedAndMarkedButTheChildRunsToItsEnd) {
  auto cmd = sh("head -c 1000000 /dev/zero; echo done >&2");
  cmd.capture_limit(262144);
  auto r = process::run(cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 262144u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_FALSE(r->err_truncated);
  EXPECT_TRUE(r->status.success());
}

TEST_F(ProcessTest, ChildThatIgnoresSigtermIsKilledAtTheDeadlineAndReaped) {
  const auto pid_file = dir_ / "pid";
  auto cmd =
      sh("trap '' TERM; echo $$ > '" + pid_file.string() + "'; echo started; exec sleep 100");
  cmd.timeout(300ms).term_grace(200ms);
  auto r = process::run(cmd);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal(), SIGKILL);  // SIGTERM was ignored
  EXPECT_EQ(r->out, "started\n");
  EXPECT_TRUE(vanished(read_pid(pid_file)));
}

TEST_F(ProcessTest, NewProcessGroupTakesBackgroundChildrenAlong) {
  const auto pid_file = dir_ / "bg";
  auto cmd = sh("sleep 100 & echo $! > '" + pid_file.string() + "'; echo line");
  cmd.new_process_group().drain_grace(300ms);
  auto r = process::run(cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "line\n");  // the background sleep held the pipe; the grace ended it
  EXPECT_TRUE(r->status.success());
  const pid_t bg = read_pid(pid_file);
  ASSERT_GT(bg, 0);
  // The orphaned sleep is reparented (to init, or to a subreaper) and killed;
  // its new parent reaps it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool dead = false;
  while (!dead && std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
    std::string line;
    dead = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(dead);
}

TEST_F(ProcessTest, StdinClosedByTheChildDoesNotKillTheParent) {
  auto cmd = sh("exec 0<&-; sleep 0.1; echo survived");
  cmd.stdin_bytes(std::string(4 << 20, 'x'));  // more than a pipe holds
  auto r = process::run(cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "survived\n");
}

TEST_F(ProcessTest, OnlyStandardDescriptorsReachTheChild) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  auto r = process::run(sh("ls /proc/self/fd"));
  ::close(leaked);
  ASSERT_TRUE(r);
  // 0, 1, 2 and the descriptor ls itself opens to read the directory.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

TEST_F(ProcessTest, AsyncRunAndCancellationKillsAndReaps) {
  async::Runtime rt(async::RuntimeOptions::multi_thread(2));
  auto ok = rt.block_on(process::run_async(sh("echo async")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "async\n");

  const auto pid_file = dir_ / "pid";
  rt.block_on([](std::filesystem::path pid_file) -> async::Task<void> {
    auto ex = co_await async::current_executor;
    auto h = async::spawn(
        ex, process::run_async(sh("echo $$ > '" + pid_file.string() + "'; exec sleep 100")));
    const pid_t pid = read_pid(pid_file);
    CO_ASSERT_TRUE(pid > 0);
    h.abort();
    auto r = co_await h.join();
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_TRUE(vanished(pid));
  }(pid_file));

  // A time limit around the await works the same way.
  rt.block_on([](std::filesystem::path pid_file) -> async::Task<void> {
    auto r = co_await async::timeout(
        200ms, process::run_async(sh("echo $$ > '" + pid_file.string() + "2'; exec sleep 100")));
    EXPECT_FALSE(r);
    auto p = pid_file;
    p += "2";
    EXPECT_TRUE(vanished(read_pid(p)));
  }(pid_file));
}

TEST_F(ProcessTest, ChildHandleWaitsKillsAndReapsWhenDropped) {
  auto cmd = sh("read line; echo \"got $line\"; exit 4");
  cmd.stdin_mode(process::Stdio::Pipe);
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  ASSERT_EQ(::write(in.get(), "ping\n", 5), 5);
  in.reset();
  auto out = child->take_stdout();
  std::string text;
  char buf[64];
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) text.append(buf, n);
  EXPECT_EQ(text, "got ping\n");
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code(), 4);
  EXPECT_TRUE(child->kill());  // reaped already: nothing to do

  auto sleeper = process::Child::spawn(process::Command("/bin/sleep").arg("100"));
  ASSERT_TRUE(sleeper);
  auto none = sleeper->wait_until(std::chrono::steady_clock::now() + 20ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const pid_t pid = sleeper->pid();
  { auto drop = std::move(*sleeper); }  // killed and reaped in the background
  EXPECT_TRUE(vanished(pid));

  async::Runtime rt(async::RuntimeOptions::current_thread());
  auto quick = process::Child::spawn(sh("sleep 0.05; exit 7"));
  ASSERT_TRUE(quick);
  auto w = rt.block_on(process::wait_async(*quick));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->code(), 7);
}

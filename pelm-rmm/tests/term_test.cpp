// The pseudo-terminal: a login shell on a real pty with its environment,
// size and exit code, spawn failures, resizes, and the hang-up on release.
#include <gtest/gtest.h>
#include <signal.h>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-rmm-proto/tests/support/worker_link.hpp"
#include "pelm-rmm/src/streams/streams.hpp"
#include "pelm-rmm/src/term/term.hpp"

namespace {

namespace async = pelm_base::async;
namespace term = pelm_rmm::term;
using namespace std::chrono_literals;

class Pty : public ::testing::Test {
 protected:
  std::unique_ptr<term::Session> spawn(const std::string& shell, std::uint16_t rows = 24,
                                       std::uint16_t cols = 80) {
    auto s = term::Session::spawn(rt.executor(), shell, rows, cols);
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? std::move(*s) : nullptr;
  }
  void type(term::Session& s, std::string_view text) {
    term::Chunk bytes(text.begin(), text.end());
    ASSERT_TRUE(rt.block_on(s.input().send(std::move(bytes))));
  }
  // Output until `needle` shows (or the output ends).
  std::string read_until(term::Session& s, std::string_view needle,
                         std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && seen.find(needle) == std::string::npos) {
      auto chunk = rt.block_on(async::timeout(1s, s.output().recv()));
      if (!chunk) continue;
      if (!*chunk) break;
      seen.append((*chunk)->begin(), (*chunk)->end());
    }
    return seen;
  }
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "pty-test")};
  std::string seen;
};

TEST_F(Pty, LoginShellWithTerminalEnvironmentAndExitCode) {
  ::setenv("LANG", "C.UTF-8", 1);
  auto s = spawn("/bin/sh", 30, 100);
  ASSERT_TRUE(s);
  type(*s, "echo T=$TERM L=$LANG; stty size; tty -s && echo has-$((2*3))-tty; exit 7\n");
  // (The terminal echoes the typed line: wait for what only the output holds.)
  const std::string out = read_until(*s, "has-6-tty");
  EXPECT_NE(out.find("T=xterm-256color L=C.UTF-8"), std::string::npos) << out;
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  auto code = rt.block_on(async::timeout(20s, s->exit().recv()));
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 7);
}

TEST_F(Pty, ResizeReachesTheTerminal) {
  auto s = spawn("/bin/sh");
  ASSERT_TRUE(s);
  pelm_rmm::streams::handle_term_control(*s, R"({"type":"resize","cols":100000,"rows":0})");
  type(*s, "stty size; echo done-$((1+10))\n");
  EXPECT_NE(read_until(*s, "done-11").find("0 65535"), std::string::npos) << seen;
  pelm_rmm::streams::handle_term_control(*s, R"({"type":"resize","rows":40})");
  type(*s, "stty size; echo done-$((2+20))\n");
  EXPECT_NE(read_until(*s, "done-22").find("40 80"), std::string::npos) << seen;
  type(*s, "exit\n");
}

TEST_F(Pty, MissingShellFailsToSpawn) {
  auto s = term::Session::spawn(rt.executor(), "/nonexistent/shell", 24, 80);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "spawn shell: No such file or directory (os error 2)");
}

TEST_F(Pty, ReleaseHangsTheShellUp) {
  auto s = spawn("/bin/sh");
  ASSERT_TRUE(s);
  const pid_t pid = s->pid();
  type(*s, "echo re$((1))ady\n");
  read_until(*s, "re1ady");
  s.reset();
  // The shell goes (and is reaped by its waiter).
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end && ::kill(pid, 0) == 0) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(TermFacts, LoginShellAndUser) {
  ::setenv("SHELL", "/bin/zsh-test", 1);
  EXPECT_EQ(term::login_shell(), "/bin/zsh-test");
  ::unsetenv("SHELL");
  EXPECT_FALSE(term::login_shell().empty());
  ::setenv("HOME", "/home/x", 1);
  EXPECT_EQ(term::home_dir(), "/home/x");
  ::setenv("HOME", "", 1);
  EXPECT_NE(term::home_dir(), std::optional<std::string>(""));
}

}  // namespace

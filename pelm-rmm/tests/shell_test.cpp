// shell.exec: the parameter checks and messages, and real runs of /bin/sh
// with their exit codes, time-outs, caps, left-behind processes and
// environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-rmm-proto/tests/support/worker_link.hpp"
#include "pelm-rmm/src/shell/shell.hpp"
#include "pelm-rmm/src/tasks/tasks.hpp"

namespace {

namespace async = pelm_base::async;
namespace json = pelm_base::json;
namespace tasks = pelm_rmm::tasks;
using pelm_rmm_proto::TaskKind;
using rmm_test::parse;
using rmm_test::text_of;
using namespace std::chrono_literals;

class Shell : public ::testing::Test {
 protected:
  // The result of one shell.exec task, as the worker would send it.
  pelm_rmm_proto::TaskResult run(std::string_view params) {
    const json::Value p = parse(params);
    auto r = rt.block_on(tasks::run_query(TaskKind::ShellExec, p));
    return r ? pelm_rmm_proto::TaskResult::ok(std::move(*r)) : std::move(r.error()).into_result();
  }
  const json::Value& member(const pelm_rmm_proto::TaskResult& r, std::string_view key) {
    static const json::Value none;
    if (!r.payload || !r.payload->if_object()) return none;
    const json::Value* v = r.payload->if_object()->find(key);
    return v ? *v : none;
  }
  async::Runtime rt{async::RuntimeOptions::multi_thread(2, "shell-test")};
};

TEST_F(Shell, ParameterRefusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "shell.exec takes exactly one of argv or command"},
      {"{}", "shell.exec takes exactly one of argv or command"},
      {R"({"argv":null,"command":null})", "shell.exec takes exactly one of argv or command"},
      {R"({"argv":["id"],"command":"id"})", "shell.exec takes exactly one of argv or command"},
      {R"({"command":"id","timeout":0})", "timeout must be 1 to 60 seconds"},
      {R"({"command":"id","timeout":61})", "timeout must be 1 to 60 seconds"},
      {R"({"timeout":61})", "timeout must be 1 to 60 seconds"},
      {R"({"command":" \t "})", "command is empty"},
      {R"({"argv":[]})", "argv needs a program"},
      {R"({"argv":["","x"]})", "argv needs a program"},
      {R"({"command":"id","cwd":"/"})",
       "unknown field `cwd`, expected one of `argv`, `command`, `timeout`"},
      {R"({"command":5})", "invalid type: integer `5`, expected a string"},
      {R"({"timeout":-1,"command":"id"})", "invalid value: integer `-1`, expected u64"},
      {R"("id")", R"(invalid type: string \"id\", expected struct ExecParams)"},
  };
  for (const auto& [params, message] : cases) {
    SCOPED_TRACE(params);
    auto r = run(params);
    EXPECT_EQ(
        text_of(r.to_value()),
        std::string(R"({"status":"error","error":"invalid_params","message":")") + message + "\"}");
  }
}

TEST_F(Shell, ExitCodesSignalsAndOutput) {
  auto r = run(R"({"command":"  echo out; echo err >&2; exit 3  "})");
  ASSERT_TRUE(r.is_ok()) << text_of(r.to_value());
  EXPECT_EQ(member(r, "exit_code"), json::Value(3));
  EXPECT_EQ(r.payload->if_object()->find("signal"), nullptr);
  EXPECT_EQ(member(r, "stdout").as_string(), "out\n");
  EXPECT_EQ(member(r, "stderr").as_string(), "err\n");
  EXPECT_EQ(member(r, "timed_out"), json::Value(false));
  // Members in ascending order.
  const std::string text = text_of(*r.payload);
  EXPECT_TRUE(text.starts_with(R"({"duration_ms":)")) << text;
  EXPECT_NE(text.find(R"("exit_code":3,"stderr":"err\n","stderr_truncated":false,"stdout":"out\n",)"
                      R"("stdout_truncated":false,"timed_out":false})"),
            std::string::npos)
      << text;

  auto killed = run(R"({"command":"kill -TERM $$"})");
  ASSERT_TRUE(killed.is_ok());
  EXPECT_TRUE(member(killed, "exit_code").is_null());
  EXPECT_EQ(member(killed, "signal"), json::Value(15));

  // An argument vector reaches the program as it is; no shell is involved.
  auto argv = run(R"({"argv":["printf","%s|","a b","$HOME",";x"]})");
  ASSERT_TRUE(argv.is_ok());
  EXPECT_EQ(member(argv, "stdout").as_string(), "a b|$HOME|;x|");

  // Invalid UTF-8 becomes U+FFFD.
  auto bad = run(R"({"command":"printf 'a\\377b'"})");
  ASSERT_TRUE(bad.is_ok());
  EXPECT_EQ(member(bad, "stdout").as_string(),
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(Shell, TimeOutKillsTheGroupAndTheRunStillReports) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run(R"({"command":"echo before; sleep 100","timeout":1})");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.is_ok()) << text_of(r.to_value());
  EXPECT_EQ(member(r, "timed_out"), json::Value(true));
  EXPECT_TRUE(member(r, "exit_code").is_null());
  EXPECT_EQ(member(r, "signal"), json::Value(9));
  EXPECT_EQ(member(r, "stdout").as_string(), "before\n");
  EXPECT_LT(took, 20s);
}

TEST_F(Shell, BackgroundProcessIsKilledAndItsOutputCut) {
  const std::string marker =
      (std::filesystem::temp_directory_path() / ("rmm-bg-" + std::to_string(::getpid()))).string();
  // A duration of this test's own, so that another test's "sleep 30" running
  // beside it is not taken for what this command left behind.
  const std::string duration = "30." + std::to_string(::getpid());
  auto r = run(std::string(R"({"command":"(sleep )") + duration + "; touch " + marker +
               R"() & echo started"})");
  ASSERT_TRUE(r.is_ok()) << text_of(r.to_value());
  EXPECT_EQ(member(r, "exit_code"), json::Value(0));
  EXPECT_EQ(member(r, "stdout").as_string(), "started\n");
  // The background sleep held the pipe: the record came after the grace.
  EXPECT_GE(member(r, "duration_ms").as_double(), 400.0);
  // Nothing of the command's group is left: no process runs its sleep.
  std::this_thread::sleep_for(200ms);
  bool left = false;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd == std::string("sleep\0", 6) + duration + std::string(1, '\0')) {
      std::ifstream st(e.path() / "stat");
      std::string s((std::istreambuf_iterator<char>(st)), {});
      if (s.find(") Z") == std::string::npos) left = true;
    }
  }
  EXPECT_FALSE(left);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Shell, OutputIsCappedWhileThePipeIsDrained) {
  auto r = run(R"({"command":"head -c 1000000 /dev/zero | tr '\\0' 'a'; echo done >&2"})");
  ASSERT_TRUE(r.is_ok()) << text_of(r.to_value());
  EXPECT_EQ(member(r, "stdout").as_string().size(), 262144u);
  EXPECT_EQ(member(r, "stdout_truncated"), json::Value(true));
  EXPECT_EQ(member(r, "stderr").as_string(), "done\n");
  EXPECT_EQ(member(r, "stderr_truncated"), json::Value(false));
}

TEST_F(Shell, SpawnFailuresAreTaskErrors) {
  auto missing = run(R"({"argv":["/nonexistent/program"]})");
  EXPECT_EQ(
      text_of(missing.to_value()),
      R"x({"status":"error","error":"platform_error","message":"spawn /nonexistent/program: )x"
      R"x(No such file or directory (os error 2)"})x");
  const auto path =
      std::filesystem::temp_directory_path() / ("rmm-noexec-" + std::to_string(::getpid()));
  { std::ofstream(path) << "#!/bin/sh\n"; }
  ::chmod(path.c_str(), 0644);
  auto denied = run(std::string(R"({"argv":[")") + path.string() + R"("]})");
  std::filesystem::remove(path);
  EXPECT_EQ(denied.error, "permission_denied");
  EXPECT_EQ(denied.message, "spawn " + path.string() + ": Permission denied (os error 13)");
}

TEST_F(Shell, EnvironmentOfTheChild) {
  struct Restore {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    Restore() {
      for (const char* k : {"HOME", "USER", "LANG"}) {
        const char* v = std::getenv(k);
        saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
      }
    }
    ~Restore() {
      for (auto& [k, v] : saved)
        v ? (void)::setenv(k.c_str(), v->c_str(), 1) : (void)::unsetenv(k.c_str());
    }
  } restore;
  ::setenv("HOME", "/tmp", 1);
  ::setenv("USER", "rmm-test-user", 1);
  ::unsetenv("LANG");
  auto r = run(R"({"command":"pwd; echo $HOME $USER $LOGNAME $LANG"})");
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(member(r, "stdout").as_string(),
            "/tmp\n/tmp rmm-test-user rmm-test-user en_US.UTF-8\n");
  ::setenv("LANG", "C.UTF-8", 1);
  auto kept = run(R"({"command":"echo $LANG"})");
  EXPECT_EQ(member(kept, "stdout").as_string(), "C.UTF-8\n");
}

}  // namespace

// The administrator prompt stand-in: collection of the privileged child's
// output, pkexec's answers, the scripted fixture.
#include "linux-host/facilities/pkexec/admin_prompt.hpp"
#include "linux-host/test_doubles/fixture_prompt.hpp"
#include "pelm-base/tests/support/temp_dir.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace linux_host::admin_prompt {
namespace {

namespace fs = std::filesystem;

// A fresh directory of the test's own, removed with everything in it.
struct TempDir : pelm_base::test_support::TempDir {
  TempDir() : pelm_base::test_support::TempDir("pelm-prompt") {}
};

fs::path write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(AdminPromptCollect, KeepsTheOutputAndReapsTheChild) {
  TempDir dir;
  PrivilegedOutput out;
  int status = -1;
  ASSERT_EQ(run_collecting("/bin/sh", {"-c", "echo first; echo 'self-install: ok'; exit 3"}, out,
                           &status),
            kStatusSuccess);
  EXPECT_EQ(out.bytes, "first\nself-install: ok\n");
  EXPECT_FALSE(out.truncated);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  EXPECT_EQ(run_collecting((dir / "missing").string(), {}, out), kStatusToolExecuteFailure);
}

TEST(AdminPromptCollect, CapsTheOutputWithoutStallingTheChild) {
  TempDir dir;
  const fs::path done = dir / "done";
  // Three MiB, then a mark that the child got past all of its writes.
  PrivilegedOutput out;
  int status = -1;
  ASSERT_EQ(
      run_collecting("/bin/sh", {"-c", "head -c 3145728 /dev/zero; touch '" + done.string() + "'"},
                     out, &status),
      kStatusSuccess);
  EXPECT_EQ(out.bytes.size(), kOutputCap);
  EXPECT_TRUE(out.truncated);
  EXPECT_TRUE(fs::exists(done));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(AdminPromptCollect, StopsWhenTheChildEndsButAGrandchildHoldsTheOutput) {
  PrivilegedOutput out;
  int status = -1;
  // The background sleep keeps the pipe open long after its parent ended.
  ASSERT_EQ(run_collecting("/bin/sh", {"-c", "sleep 60 & echo $!; echo 'self-install: ok'"}, out,
                           &status),
            kStatusSuccess);
  ASSERT_NE(out.bytes.find("self-install: ok\n"), std::string::npos) << out.bytes;
  EXPECT_TRUE(WIFEXITED(status));
  const pid_t grandchild = std::stoi(out.bytes);
  ASSERT_GT(grandchild, 1);
  ::kill(grandchild, SIGKILL);
}

TEST(AdminPromptPkexec, MissingPkexecFailsAtCreate) {
  TempDir dir;
  PkexecPrompt prompt((dir / "pkexec").string());
  std::unique_ptr<Authorization> auth;
  EXPECT_EQ(prompt.create(auth), kStatusInternal);
  EXPECT_EQ(auth, nullptr);
}

TEST(AdminPromptPkexec, MapsPkexecAnswers) {
  TempDir dir;
  struct Case {
    const char* script;
    std::int32_t status;
    const char* output;
  };
  const Case cases[] = {
      {"exec \"$@\"", kStatusSuccess, "self-install: ok\n"},  // approved: the program runs
      {"exit 126", kStatusCanceled, ""},                      // dialog dismissed
      {"exit 127", kStatusToolExecuteFailure, ""},            // not authorised or not started
  };
  const fs::path tool = write_script(dir / "tool", "echo \"self-install: ok\"");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    PkexecPrompt prompt(write_script(dir / "pkexec", c.script).string());
    std::unique_ptr<Authorization> auth;
    ASSERT_EQ(prompt.create(auth), kStatusSuccess);
    EXPECT_EQ(auth->copy_rights({.name = "system.privilege.admin",
                                 .value = tool.string(),
                                 .prompt = "p",
                                 .flags = 0x13}),
              kStatusSuccess);
    PrivilegedOutput out;
    EXPECT_EQ(auth->execute_with_privileges(tool.string(), {"self-install"}, out), c.status);
    EXPECT_EQ(out.bytes, c.output);
    auth->free(true);
  }
}

TEST(AdminPromptFixture, AnswersAsScriptedAndRecordsEveryCall) {
  {
    FixturePrompt prompt(FixtureScript::error(-60008));
    std::unique_ptr<Authorization> auth;
    EXPECT_EQ(prompt.create(auth), -60008);
    EXPECT_EQ(prompt.record().created, 1);
  }
  for (const auto& [script, status] : {std::pair{FixtureScript::deny(), kStatusDenied},
                                       std::pair{FixtureScript::cancel(), kStatusCanceled}}) {
    FixturePrompt prompt(script);
    std::unique_ptr<Authorization> auth;
    ASSERT_EQ(prompt.create(auth), kStatusSuccess);
    EXPECT_EQ(auth->copy_rights({.name = "system.privilege.admin"}), status);
    auth->free(true);
    EXPECT_EQ(prompt.record().freed_destroying_rights, 1);
  }
  {
    FixturePrompt prompt(FixtureScript::approve());
    std::unique_ptr<Authorization> auth;
    ASSERT_EQ(prompt.create(auth), kStatusSuccess);
    ASSERT_EQ(auth->copy_rights({.name = "system.privilege.admin", .value = "/bin/sh"}),
              kStatusSuccess);
    PrivilegedOutput out;
    ASSERT_EQ(auth->execute_with_privileges("/bin/sh", {"-c", "id -u"}, out), kStatusSuccess);
    EXPECT_EQ(out.bytes, std::to_string(::geteuid()) + "\n");
    auth->free(false);
    const FixtureRecord r = prompt.record();
    ASSERT_EQ(r.rights.size(), 1u);
    EXPECT_EQ(r.rights[0].value, "/bin/sh");
    ASSERT_EQ(r.executions.size(), 1u);
    EXPECT_EQ(r.executions[0], (std::vector<std::string>{"/bin/sh", "-c", "id -u"}));
    EXPECT_EQ(r.freed, 1);
    EXPECT_EQ(r.freed_destroying_rights, 0);
  }
}

}  // namespace
}  // namespace linux_host::admin_prompt

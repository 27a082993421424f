// Labels, launch rules, job file texts and their atomic write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pelm-base/tests/support/temp_dir.hpp"
#include "pelm-service/src/platform/macos_launchd.hpp"
#include "pelm-service/tests/scoped_process_state.hpp"

namespace fs = std::filesystem;
namespace ml = pelm_service::platform::macos_launchd;
using pelm_service::state::AgentReservation;
using namespace std::chrono_literals;

namespace {

// A fresh directory of the test's own, removed with everything in it.
struct JobFileDir : pelm_base::test_support::TempDir {
  JobFileDir() : pelm_base::test_support::TempDir("pelm-jobfile") {}
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

AgentReservation request(std::string role, std::optional<std::uint32_t> uid, bool login = false) {
  AgentReservation r;
  r.os_session_generation = "macos:cgs:257:501:alice:aqua";
  r.role = pelm_service::protocol::AgentRole(std::move(role));
  r.agent_instance_id = "0f8e6c1a-3b2d-4c5e-9f70-a1b2c3d4e5f6";
  r.os_session_id = "macos:cgs:257";
  r.target_uid = uid;
  r.login_window = login;
  r.deadline = ml::Clock::now() + 10s;
  return r;
}

// What /usr/bin/python3's plistlib reads from a property list, as
// "key=value" lines (arrays joined with "|").
std::string python_reading(const std::string& plist) {
  JobFileDir dir;
  const fs::path file = dir.path() / "job.plist";
  std::ofstream(file, std::ios::binary) << plist;
  const std::string script =
      "import plistlib,sys\n"
      "d=plistlib.load(open(sys.argv[1],'rb'))\n"
      "for k,v in d.items():\n"
      "  if isinstance(v,list): v='|'.join(v)\n"
      "  if isinstance(v,dict): v=','.join(a+'='+b for a,b in v.items())\n"
      "  print(k+'='+str(v))\n";
  const fs::path py = dir.path() / "read.py";
  std::ofstream(py) << script;
  const std::string cmd = "/usr/bin/python3 " + py.string() + " " + file.string() + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

TEST(LaunchdLabels, IdentifiersAreCheckedBeforeTheirDashesGo) {
  EXPECT_EQ(ml::launch_agent_label(501, "ABC-def-123").value(),
            "com.zedeviv.remote-agent.u501.iABCdef123");
  EXPECT_EQ(ml::worker_label(501, "t-42").value(), "com.zedeviv.rmm-worker.u501.tt42");
  EXPECT_EQ(ml::launch_agent_label(0, std::string(64, 'a')).value(),
            "com.zedeviv.remote-agent.u0.i" + std::string(64, 'a'));
  for (const std::string& bad :
       {std::string(65, 'a'), std::string(), std::string("a.b"), std::string("a_b"),
        std::string("a/b"), std::string("caf\xC3\xA9"), std::string("a b")}) {
    auto agent = ml::launch_agent_label(501, bad);
    ASSERT_FALSE(agent) << bad;
    EXPECT_EQ(agent.error().to_string(), "invalid macOS Agent instance id");
    EXPECT_EQ(ml::kind_of(agent.error()), ml::ErrorKind::invalid_input);
    auto worker = ml::worker_label(501, bad);
    ASSERT_FALSE(worker) << bad;
    EXPECT_EQ(worker.error().to_string(), "invalid RMM worker task id");
  }
}

TEST(LaunchdRules, RolesUidsAndPolicy) {
  struct Case {
    std::string role;
    std::optional<std::uint32_t> uid;
    bool login;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"rc", 501, false, ""},
      {"rc", 0, true, ""},
      {"launcher", 501, false, ""},
      {"permissions", 500, false, ""},
      {"launcher", 0, true, "permissions and launcher UI require a regular macOS Aqua user"},
      {"launcher", 499, false, "permissions and launcher UI require a regular macOS Aqua user"},
      {"permissions", std::nullopt, false,
       "permissions and launcher UI require a regular macOS Aqua user"},
      {"registration", 499, false, ""},
      {"registration", 0, true, "registration UI cannot run in the macOS LoginWindow session"},
      {"clipboard", 501, false, "unsupported macOS Agent role"},
      {"other", 501, false, "unsupported macOS Agent role"},
  };
  for (const Case& c : cases) {
    auto ok = ml::validate_launch_role(request(c.role, c.uid, c.login));
    if (c.refusal.empty()) {
      EXPECT_TRUE(ok) << c.role;
    } else {
      ASSERT_FALSE(ok) << c.role;
      EXPECT_EQ(ok.error().to_string(), c.refusal);
    }
  }

  EXPECT_EQ(ml::launch_uid(request("rc", 0, true)).value(), 0u);
  EXPECT_EQ(ml::launch_uid(request("rc", 501)).value(), 501u);
  EXPECT_EQ(ml::launch_uid(request("rc", 501, true)).error().to_string(),
            "macOS LoginWindow Agent reservation must use root uid");
  EXPECT_EQ(ml::launch_uid(request("rc", std::nullopt, true)).error().to_string(),
            "macOS LoginWindow Agent reservation must use root uid");
  EXPECT_EQ(ml::launch_uid(request("rc", 0)).error().to_string(),
            "macOS Aqua Agent reservation cannot use root uid");
  EXPECT_EQ(ml::launch_uid(request("rc", std::nullopt)).error().to_string(),
            "macOS target has no user uid");

  const ml::LaunchPolicy machine{0};
  const ml::LaunchPolicy user{501};
  EXPECT_TRUE(machine.check_launch_target(0, true));
  EXPECT_TRUE(machine.check_launch_target(777, false));
  EXPECT_TRUE(user.check_launch_target(501, false));
  EXPECT_EQ(user.check_launch_target(0, true).error().to_string(),
            "user mode cannot load LoginWindow agents");
  EXPECT_EQ(user.check_launch_target(502, false).error().to_string(),
            "user mode only bootstraps into its own GUI domain");

  EXPECT_TRUE(machine.check_launcher_identity(ml::kAgentLaunchKind, 0));
  EXPECT_EQ(machine.check_launcher_identity(ml::kAgentLaunchKind, 501).error().to_string(),
            "macOS session Agents must be launched by the root service");
  EXPECT_TRUE(user.check_launcher_identity(ml::kWorkerLaunchKind, 501));
  auto root_in_user_mode = user.check_launcher_identity(ml::kWorkerLaunchKind, 0);
  ASSERT_FALSE(root_in_user_mode);
  EXPECT_EQ(root_in_user_mode.error().to_string(),
            "macOS session workers must be launched by the user-mode service");
  EXPECT_EQ(ml::kind_of(root_in_user_mode.error()), ml::ErrorKind::permission_denied);
}

TEST(LaunchdPlist, AgentJobFileIsExactlyTheFixedText) {
  AgentReservation r = request("rc", 501);
  const auto now = ml::Clock::now();
  r.deadline = now + 2500ms;
  const ml::Account account{"al'ice", "/Users/a&b"};
  auto text = ml::launch_agent_plist("com.zedeviv.remote-agent.u501.i0f8e", "/Apps/Z<1>/zedeviv",
                                     "/var/run/zedeviv/agent-v1.sock", r, account, now);
  ASSERT_TRUE(text) << text.error().to_string();
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "<key>Label</key><string>com.zedeviv.remote-agent.u501.i0f8e</string>\n"
      "<key>AssociatedBundleIdentifiers</key>\n"
      "<array><string>com.zedeviv.ZedeVIV</string></array>\n"
      "<key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>/Apps/Z&lt;1&gt;/zedeviv</string>\n"
      "    <string>agent</string>\n"
      "    <string>--service-endpoint=/var/run/zedeviv/agent-v1.sock</string>\n"
      "    <string>--agent-instance-id=0f8e6c1a-3b2d-4c5e-9f70-a1b2c3d4e5f6</string>\n"
      "    <string>--os-session-id=macos:cgs:257</string>\n"
      "    <string>--os-session-generation=macos:cgs:257:501:alice:aqua</string>\n"
      "    <string>--role=rc</string>\n"
      "    <string>--service-bootstrap-timeout-ms=2500</string>\n"
      "  </array>\n"
      "<key>LimitLoadToSessionType</key><string>Aqua</string>\n"
      "<key>RunAtLoad</key><true/>\n"
      "<key>ProcessType</key><string>Interactive</string>\n"
      "<key>ThrottleInterval</key><integer>1</integer>\n"
      "<key>WorkingDirectory</key><string>/Users/a&amp;b</string>\n"
      "<key>EnvironmentVariables</key>\n"
      "  <dict>\n"
      "<key>HOME</key><string>/Users/a&amp;b</string>\n"
      "<key>LOGNAME</key><string>al&apos;ice</string>\n"
      "<key>PATH</key><string>/usr/bin:/bin:/usr/sbin:/sbin</string>\n"
      "<key>USER</key><string>al&apos;ice</string>\n"
      "<key>__CF_USER_TEXT_ENCODING</key><string>0x1F5:0:0</string>\n"
      "</dict>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(*text, expected);

  // An independent reader sees the same job.
  const std::string seen = python_reading(*text);
  EXPECT_NE(seen.find("Label=com.zedeviv.remote-agent.u501.i0f8e\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("ProgramArguments=/Apps/Z<1>/zedeviv|agent|"), std::string::npos) << seen;
  EXPECT_NE(seen.find("WorkingDirectory=/Users/a&b\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("EnvironmentVariables=HOME=/Users/a&b,LOGNAME=al'ice,"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("RunAtLoad=True\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("ThrottleInterval=1\n"), std::string::npos) << seen;
}

TEST(LaunchdPlist, LoginWindowWorkerBootstrapTimesAndRefusals) {
  const ml::Account account{"root", "/var/root"};
  const auto now = ml::Clock::now();
  AgentReservation login = request("rc", 0, true);
  login.deadline = now - 1s;  // passed: 1 ms
  auto text = ml::launch_agent_plist("L", "/x", "/s", login, account, now).value();
  EXPECT_NE(text.find("<key>LimitLoadToSessionType</key><string>LoginWindow</string>\n"),
            std::string::npos);
  EXPECT_NE(text.find("<string>0x0:0:0</string>"), std::string::npos);
  EXPECT_NE(text.find("--service-bootstrap-timeout-ms=1<"), std::string::npos);

  for (const auto& [left, ms] :
       {std::pair{400us, "1"}, std::pair{2500ms + 700us, "2500"}, std::pair{0us + 0ms, "1"}}) {
    AgentReservation r = request("rc", 501);
    r.deadline = now + left;
    auto t = ml::launch_agent_plist("L", "/x", "/s", r, account, now).value();
    EXPECT_NE(t.find(std::string("--service-bootstrap-timeout-ms=") + ms + "<"), std::string::npos)
        << ms;
  }

  for (const std::string home : {"Users/x", ""}) {
    auto refused = ml::launch_agent_plist("L", "/x", "/s", request("rc", 501), {"x", home}, now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "macOS Agent home directory must be absolute");
  }
  AgentReservation nul = request("rc", 501);
  nul.os_session_id = std::string("a\0b", 3);
  EXPECT_EQ(ml::launch_agent_plist("L", "/x", "/s", nul, account, now).error().to_string(),
            "macOS Agent launch argument contains NUL");

  ml::WorkerLaunchRequest w{"/opt/z/zedeviv", "/run/s.sock", "t-42", now + 1s};
  auto worker = ml::worker_plist("com.zedeviv.rmm-worker.u501.tt42", w, {"bob", "/home/bob"}, 501);
  ASSERT_TRUE(worker);
  EXPECT_NE(worker->find("  <array>\n"
                         "    <string>/opt/z/zedeviv</string>\n"
                         "    <string>worker</string>\n"
                         "    <string>--service-endpoint=/run/s.sock</string>\n"
                         "    <string>--task-id=t-42</string>\n"
                         "  </array>\n"
                         "<key>LimitLoadToSessionType</key><string>Aqua</string>\n"),
            std::string::npos)
      << *worker;
  EXPECT_NE(worker->find("<string>0x1F5:0:0</string>"), std::string::npos);
  EXPECT_EQ(ml::worker_plist("L", w, {"bob", "home"}, 501).error().to_string(),
            "macOS worker home directory must be absolute");
  w.endpoint = std::string("a\0", 2);
  EXPECT_EQ(ml::worker_plist("L", w, {"bob", "/h"}, 501).error().to_string(),
            "macOS worker launch argument contains NUL");
}

TEST(LaunchdJobFile, WrittenPrivateAtomicAndNeverReplaced) {
  JobFileDir dir;
  const fs::path job = dir.path() / "x.plist";
  const fs::path tmp = dir.path() / "x.plist.tmp";
  pelm_service::scoped_state::ScopedUmask usual_umask(022);
  ASSERT_TRUE(ml::write_private_file(job, "first"));
  EXPECT_EQ(read(job), "first");
  struct stat st {};
  ASSERT_EQ(::stat(job.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(tmp));

  // An existing job file is never replaced; the temporary file goes.
  auto again = ml::write_private_file(job, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), EEXIST);
  EXPECT_EQ(read(job), "first");
  EXPECT_FALSE(fs::exists(tmp));

  // A left-over temporary file stops the next write of the label and stays.
  const fs::path other = dir.path() / "y.plist";
  std::ofstream(dir.path() / "y.plist.tmp") << "left over";
  auto blocked = ml::write_private_file(other, "new");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code(), EEXIST);
  EXPECT_EQ(read(dir.path() / "y.plist.tmp"), "left over");
  EXPECT_FALSE(fs::exists(other));

  EXPECT_EQ(ml::write_private_file("x.plist", "a").error().to_string(),
            "launchd job file has no parent");
  EXPECT_EQ(ml::write_private_file(dir.path() / "x.json", "a").error().to_string(),
            "launchd job file has an invalid suffix");
  EXPECT_EQ(ml::write_private_file(dir.path() / "\xFF.plist", "a").error().to_string(),
            "launchd job file has no UTF-8 name");
  EXPECT_EQ(
      ml::write_private_file(dir.path() / std::string("a\0b/z.plist", 11), "a").error().to_string(),
      "file name contained an unexpected NUL byte");
  EXPECT_FALSE(ml::write_private_file(dir.path() / "missing" / "z.plist", "a"));
  EXPECT_TRUE(ml::sync_directory(dir.path()));
  EXPECT_FALSE(ml::sync_directory(dir.path() / "missing"));
}

TEST(LaunchdAccount, LooksUpTheAccountOfAUid) {
  auto root = ml::account_for_uid(0);
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_EQ(root->name, "root");
  EXPECT_FALSE(root->home.empty());
  auto missing = ml::account_for_uid(4000000123u);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "macOS account 4000000123 does not exist");
  EXPECT_EQ(ml::kind_of(missing.error()), ml::ErrorKind::not_found);
}

TEST(LaunchdEscape, FiveEntitiesInOrder) {
  EXPECT_EQ(ml::xml_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&amp;amp;");
  EXPECT_EQ(ml::xml_escape("plain /path \xC3\xA9"), "plain /path \xC3\xA9");
}

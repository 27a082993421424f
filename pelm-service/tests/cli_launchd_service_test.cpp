// The LaunchDaemon's job file, how launchctl's answers are judged, the
// launchctl runs with a time limit, and the checks on what the daemon runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/tests/support/root_only_dir.hpp"
#include "pelm-service/src/cli/launchd_service.hpp"
#include "pelm-service/tests/scoped_process_state.hpp"

namespace pelm_service::cli {
namespace {

namespace fs = std::filesystem;
namespace process = pelm_base::process;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LaunchdService, EscapesTheFiveXmlCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"/Applications/ZedeVIV.app", "/Applications/ZedeVIV.app"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
      // The ampersand goes first: an entity already in the text is escaped
      // once, never twice.
      {"&amp;", "&amp;amp;"},
      {"a<b>c", "a&lt;b&gt;c"},
      {"\xC3\xA9 \xEF\xBF\xBD", "\xC3\xA9 \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

TEST(LaunchdService, JobFileHasTheExactText) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "<key>Label</key><string>com.zedeviv.service</string>\n"
      "<key>ProgramArguments</key><array>\n"
      "<string>/Applications/ZedeVIV.app/Contents/MacOS/zedeviv</string>"
      "<string>--config</string>"
      "<string>/Library/Application Support/ZedeVIV/pelm-service.json</string>"
      "<string>service</string>\n"
      "</array>\n"
      "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n"
      "<key>ProcessType</key><string>Interactive</string>\n"
      "</dict></plist>\n";
  EXPECT_EQ(service_plist_text("/Applications/ZedeVIV.app/Contents/MacOS/zedeviv",
                               "/Library/Application Support/ZedeVIV/pelm-service.json"),
            expected);

  // Odd paths are escaped, and bytes that are not UTF-8 become U+FFFD.
  const std::string odd = service_plist_text("/opt/a&b<c>/z\xFF\"q'", "/etc/\xC3(x.json");
  EXPECT_NE(odd.find("<string>/opt/a&amp;b&lt;c&gt;/z\xEF\xBF\xBD&quot;q&apos;</string>"
                     "<string>--config</string><string>/etc/\xEF\xBF\xBD(x.json</string>"),
            std::string::npos)
      << odd;
}

TEST(LaunchdService, RecognisesLaunchdSayingTheJobIsAbsent) {
  const struct {
    std::string out, err;
    bool absent;
  } cases[] = {
      {"", "Could not find service \"com.zedeviv.service\" in domain for system\n", true},
      {"COULD NOT FIND SERVICE \"com.zedeviv.service\"", "", true},
      {"", "cOuLd NoT fInD sErViCe", true},
      {"", "Boot-out failed: 3: No such process\n", true},
      {"Unload failed: 113: Could not find specified service", "", true},
      {"", "launchctl: Service is not loaded.", true},
      {"x", "Boot-out failed: 5: Input/output error\n", false},
      {"", "", false},
      {"no such\nprocess", "", false},
      // The two streams are judged apart: a phrase cut between them is none.
      {"could not find", " service", false},
      // Bytes that are not UTF-8 around the phrase do not hide it.
      {"\xFF\xFE"
       "could not find service\xC3",
       "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launchctl_job_absent(c.out, c.err), c.absent) << c.out << "|" << c.err;
  }
}

TEST(LaunchdService, FailureTextPrefersTheTrimmedStandardError) {
  const struct {
    std::string out, err, text;
  } cases[] = {
      {"ignored", "  Boot-out failed: 5: Input/output error\n",
       "launchctl bootout failed: Boot-out failed: 5: Input/output error"},
      {"  message on stdout \n", "", "launchctl bootout failed: message on stdout"},
      {"  message on stdout \n", " \n\t", "launchctl bootout failed: message on stdout"},
      {"", "", "launchctl bootout failed: "},
      {"", "bad \xFF byte", "launchctl bootout failed: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    process::Output output;
    output.status = process::ExitStatus(1 << 8);
    output.out = c.out;
    output.err = c.err;
    const LaunchdError e = launchctl_failure("bootout", output);
    EXPECT_EQ(e.to_string(), c.text);
    EXPECT_EQ(e.kind(), LaunchdError::Kind::Other);
  }
}

class LaunchctlRunTest : public ::testing::Test {
 protected:
  template <class T>
  T block_on(pelm_base::async::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  pelm_base::async::Runtime runtime_{pelm_base::async::RuntimeOptions::multi_thread(2, "test")};
};

TEST_F(LaunchctlRunTest, GivesTheOutputWhateverTheStatus) {
  process::Command cmd("/bin/sh");
  cmd.args({"-c", "echo out; echo err >&2; exit 3"});
  auto out = block_on(launchctl_output_with_timeout(std::move(cmd), 10s, "print"));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->status.code(), 3);
  EXPECT_EQ(out->out, "out\n");
  EXPECT_EQ(out->err, "err\n");

  // A limit whose deadline does not fit the clock is no limit.
  process::Command unlimited("/bin/sh");
  unlimited.args({"-c", "exit 0"});
  auto big = block_on(launchctl_output_with_timeout(std::move(unlimited),
                                                    std::chrono::nanoseconds::max(), "print"));
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(big->status.success());
}

TEST_F(LaunchctlRunTest, KillsARunThatOutlivesItsLimit) {
  char dir_template[] = "/tmp/pelm-launchctl-run-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path pid_file = fs::path(dir_template) / "pid";
  process::Command cmd("/bin/sh");
  cmd.args({"-c", "echo $$ > " + pid_file.string() + "; exec sleep 30"});
  auto out = block_on(launchctl_output_with_timeout(std::move(cmd), 300ms, "bootout"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "launchctl bootout timed out");
  EXPECT_EQ(out.error().kind(), LaunchdError::Kind::TimedOut);
  // The child was killed and reaped: not even a zombie is left.
  const std::string pid = read_text(pid_file);
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
  fs::remove_all(dir_template);

  process::Command missing("/nonexistent/launchctl");
  auto failed = block_on(launchctl_output_with_timeout(std::move(missing), 1s, "print"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), LaunchdError::Kind::Os);
  EXPECT_EQ(failed.error().to_string(), "No such file or directory (os error 2)");
}

// A directory for executables whose every ancestor is root-owned and closed
// to others.
class ServiceExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
    root_only_.emplace();
    dir_ = root_only_->path();
    if (!check_service_executable(make_exe("probe", 0755)).has_value()) {
      GTEST_SKIP() << dir_ << " is not in a root-only tree";
    }
  }
  void TearDown() override { root_only_.reset(); }
  fs::path make_exe(const std::string& name, mode_t mode, const fs::path& in = {}) {
    const fs::path p = (in.empty() ? dir_ : in) / name;
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::optional<pelm_base::test_support::RootOnlyDir> root_only_;
  fs::path dir_;
};

TEST_F(ServiceExecutableTest, OnlyRootCanHaveChangedWhatTheDaemonRuns) {
  EXPECT_TRUE(check_service_executable(make_exe("ok", 0755)).has_value());
  EXPECT_TRUE(check_service_executable(make_exe("owner-only", 0700)).has_value());
  for (const auto& [name, mode] : {std::pair{"group-writable", 0775}, std::pair{"world", 0757},
                                   std::pair{"not-executable", 0644}}) {
    const fs::path p = make_exe(name, static_cast<mode_t>(mode));
    auto r = check_service_executable(p);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().to_string(), "unsafe service executable: " + p.string());
  }
  const fs::path foreign = make_exe("foreign", 0755);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(check_service_executable(foreign).error().to_string(),
            "unsafe service executable: " + foreign.string());
  EXPECT_EQ(check_service_executable(dir_).error().to_string(),
            "unsafe service executable: " + dir_.string());
  EXPECT_EQ(check_service_executable(dir_ / "missing").error().to_string(),
            "No such file or directory (os error 2)");

  // Every directory above it counts, not only the nearest.
  const fs::path open_dir = dir_ / "open";
  const fs::path inner = open_dir / "inner";
  fs::create_directories(inner);
  ::chmod(open_dir.c_str(), 0777);
  ::chmod(inner.c_str(), 0755);
  EXPECT_EQ(check_service_executable(make_exe("z", 0755, inner)).error().to_string(),
            "unsafe service directory: " + open_dir.string());
  const fs::path user_dir = dir_ / "user";
  fs::create_directories(user_dir);
  ::chmod(user_dir.c_str(), 0755);
  ASSERT_EQ(::chown(user_dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(check_service_executable(make_exe("z", 0755, user_dir)).error().to_string(),
            "unsafe service directory: " + user_dir.string());
  // /tmp is open to everyone.
  char tmp_template[] = "/tmp/pelm-exe-XXXXXX";
  ASSERT_NE(::mkdtemp(tmp_template), nullptr);
  EXPECT_EQ(check_service_executable(make_exe("z", 0755, tmp_template)).error().to_string(),
            "unsafe service directory: /tmp");
  fs::remove_all(tmp_template);

  // The running test itself lies in the build tree.
  auto self = current_executable();
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->is_absolute());
  EXPECT_EQ(*self, fs::canonical("/proc/self/exe"));
}

TEST_F(ServiceExecutableTest, JobFileIsReplacedWholeWithMode0644) {
  const fs::path plist = dir_ / "com.zedeviv.service.plist";
  {
    pelm_service::scoped_state::ScopedUmask open_umask(0);
    std::ofstream(plist) << "old and longer contents than the new ones";
    ::chmod(plist.c_str(), 0666);
    ASSERT_TRUE(write_service_plist(plist, "<new/>\n").has_value());
  }
  EXPECT_EQ(read_text(plist), "<new/>\n");
  struct stat st {};
  ASSERT_EQ(::lstat(plist.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_nlink, 1u);

  // A link in its place is replaced, never followed.
  const fs::path elsewhere = dir_ / "elsewhere";
  std::ofstream(elsewhere) << "untouched";
  fs::remove(plist);
  fs::create_symlink(elsewhere, plist);
  ASSERT_TRUE(write_service_plist(plist, "<newer/>\n").has_value());
  EXPECT_FALSE(fs::is_symlink(plist));
  EXPECT_EQ(read_text(plist), "<newer/>\n");
  EXPECT_EQ(read_text(elsewhere), "untouched");
  // Nothing but the two files is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 3);  // probe, elsewhere, the job file

  // A missing job directory is created as the platform ships it (as root).
  ASSERT_EQ(::geteuid(), 0u) << "the job file is written by root";
  ASSERT_TRUE(write_service_plist(dir_ / "none" / "x.plist", "x").has_value());
  EXPECT_EQ(read_text(dir_ / "none" / "x.plist"), "x");
  EXPECT_EQ(fs::status(dir_ / "none").permissions(), fs::perms(0755));
  // A path below a file still fails with the system's error.
  auto below_file = write_service_plist(plist / "x.plist", "x");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error().to_string(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace pelm_service::cli

// KDE Plasma's KWin as the layers meet it: a real headless KWin 5.27 with two
// outputs, as an account of the test's own with its session bus. Root's
// probe knows KWin by its signs and takes it as served; a client of the
// account sees the screen cast and fake input only once a desktop entry of
// KWin's data folders names its executable, and says why not before; the
// session's outputs are the two side by side, its fake input reaches a GTK 3
// client (click and keys, Shift among them), and each output's screen cast
// gets a PipeWire node. What an entry grants is read as KWin reads it.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linux-host/facilities/kwin/desktop_grant.hpp"
#include "linux-host/facilities/kwin/kwin_session.hpp"
#include "linux-host/facilities/wayland/backend_probe.hpp"
#include "linux-host/session/backend_choice.hpp"
#include "linux-host/test_doubles/desktop_client.hpp"
#include "linux-host/test_doubles/headless_kwin.hpp"
#include "linux-host/test_doubles/scratch_account.hpp"

namespace {

namespace fs = std::filesystem;
namespace kw = linux_host::kwin;
namespace wl = linux_host::wayland;
namespace choice = linux_host::session;
using linux_host::testing::Env;
using namespace std::chrono_literals;

TEST(KwinGrant, EntriesAreReadAsKWinReadsThem) {
  struct Case {
    const char* text;
    const char* exec;
    bool screencast, fake_input;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/opt/a/zedeviv agent\n"
       "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,zkde_screencast_unstable_v1\n",
       "/opt/a/zedeviv", true, true},
      // Spaces, a quoted program; other interfaces around them.
      {"[Desktop Entry]\nExec=\"/opt/b c/zedeviv\" --x\nX-KDE-Wayland-Interfaces= "
       "org_kde_plasma_window_management , zkde_screencast_unstable_v1,org_kde_kwin_fake_input\n",
       "/opt/b c/zedeviv", true, true},
      // KWin reads a comma-separated list: semicolons separate nothing.
      {"[Desktop Entry]\nExec=/s\n"
       "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input;zkde_screencast_unstable_v1;\n",
       "/s", false, false},
      // One of the two; a name that only begins like one.
      {"[Desktop Entry]\nExec=/x\nX-KDE-Wayland-Interfaces=zkde_screencast_unstable_v1_x,"
       "org_kde_kwin_fake_input\n",
       "/x", false, true},
      // Another group's keys count for nothing; a localized key neither.
      {"[Other]\nExec=/y\nX-KDE-Wayland-Interfaces=zkde_screencast_unstable_v1\n"
       "[Desktop Entry]\nX-KDE-Wayland-Interfaces[de]=org_kde_kwin_fake_input\n",
       "", false, false},
      {"", "", false, false},
  };
  for (const Case& c : cases) {
    const kw::Grant g = kw::read_grant(c.text);
    EXPECT_EQ(g.exec, c.exec) << c.text;
    EXPECT_EQ(g.screencast, c.screencast) << c.text;
    EXPECT_EQ(g.fake_input, c.fake_input) << c.text;
    EXPECT_EQ(g.grants(c.exec), c.screencast && c.fake_input && *c.exec != '\0') << c.text;
  }

  // Missing, stale, right: what the refusal says of the folders.
  char tmpl[] = "/tmp/pelm-kwgrant-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "applications");
  const std::string exe = "/opt/zedeviv/zedeviv";
  std::string problem = kw::grant_problem(exe, {dir});
  EXPECT_NE(problem.find("the desktop entry that grants them to /opt/zedeviv/zedeviv is missing"),
            std::string::npos)
      << problem;
  EXPECT_NE(problem.find("Exec=/opt/zedeviv/zedeviv, NoDisplay=true and "
                         "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,"
                         "zkde_screencast_unstable_v1"),
            std::string::npos)
      << problem;
  std::ofstream(dir / "applications/ours.desktop")
      << "[Desktop Entry]\nExec=" << exe << "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n";
  problem = kw::grant_problem(exe, {dir});
  EXPECT_NE(problem.find("is stale: it grants org_kde_kwin_fake_input alone to " + exe),
            std::string::npos)
      << problem;
  std::ofstream(dir / "applications/ours.desktop")
      << "[Desktop Entry]\nExec=" << exe
      << "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,zkde_screencast_unstable_v1\n";
  EXPECT_EQ(kw::grant_problem(exe, {dir}), "");
  // The package's executable is told to reinstall the package.
  problem = kw::grant_problem(kw::package_executable(), {dir});
  EXPECT_NE(problem.find("run `sudo apt-get install --reinstall zedeviv` to put "
                         "/usr/share/applications/zedeviv-kwin.desktop back"),
            std::string::npos)
      << problem;
  fs::remove_all(dir);
}

// Runs `work` in a child process as the account, with the desktop's
// environment, as a program the account started would run (dumpable, so
// that KWin can read its executable); what it prints comes back.
std::string as_account(const std::pair<uid_t, gid_t>& ids, const Env& env,
                       const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(ids.second) != 0 || ::setuid(ids.first) != 0) {
      out = "cannot become the account";
    } else {
      ::prctl(PR_SET_DUMPABLE, 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      out = work();
    }
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

std::string facts(const wl::BackendProbe& p) {
  std::ostringstream out;
  out << "backend=" << choice::backend_name(choice::backend_of(p))
      << " screencast=" << p.kwin_screencast << " fake_input=" << p.fake_input_version
      << " data_control=" << p.data_control << " refusal=" << choice::refusal_of(p);
  return out.str();
}

// KWin, as the account, finds a client's desktop entry by the path of its
// executable, which it must be able to reach: a folder above this test's
// executable that is closed to others (a checkout in a folder of mktemp's)
// is opened to be passed through, for as long as the object lives, and
// given its mode back.
class ReachableExecutable {
 public:
  ReachableExecutable() {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    for (fs::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path();
         dir = dir.parent_path()) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) != 0) continue;
      if (::chmod(dir.c_str(), (st.st_mode & 07777) | S_IXOTH) == 0) {
        opened_.emplace_back(dir, st.st_mode & 07777);
      }
    }
  }
  ~ReachableExecutable() {
    for (const auto& [dir, mode] : opened_) (void)::chmod(dir.c_str(), mode);
  }
  ReachableExecutable(const ReachableExecutable&) = delete;
  ReachableExecutable& operator=(const ReachableExecutable&) = delete;

 private:
  std::vector<std::pair<fs::path, mode_t>> opened_;
};

class Kwin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "KWin runs as an account of the test's own";
    auto made = linux_host::testing::ScratchAccount::create_ordinary("pelmkw");
    ASSERT_TRUE(made.has_value()) << "useradd failed";
    account_.emplace(std::move(*made));
    reachable_.emplace();
    char tmpl[] = "/tmp/pelm-kwdata-XXXXXX";
    data_ = ::mkdtemp(tmpl);
    fs::create_directories(data_ / "applications");
    fs::permissions(data_, fs::perms(0755));
    fs::permissions(data_ / "applications", fs::perms(0755));
    wl::testing::HeadlessKwin::Options options;
    options.as = account_->ids();
    options.data_dir = data_;
    std::string why;
    auto started = wl::testing::HeadlessKwin::start(options, &why);
    ASSERT_TRUE(started.has_value()) << "headless KWin did not come up: " << why;
    kwin_.emplace(std::move(*started));
    env_ = kwin_->client_environment();
    env_.emplace_back("HOME", kwin_->home().string());
  }
  void TearDown() override {
    kwin_.reset();
    std::error_code ec;
    fs::remove_all(data_, ec);
    reachable_.reset();
    account_.reset();
  }
  // Grants both interfaces to this test's executable.
  void grant() const {
    std::ofstream(data_ / "applications/pelm-test.desktop")
        << "[Desktop Entry]\nType=Application\nName=pelm test\nNoDisplay=true\nExec="
        << fs::read_symlink("/proc/self/exe").string()
        << "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,zkde_screencast_unstable_v1\n";
    fs::permissions(data_ / "applications/pelm-test.desktop", fs::perms(0644));
  }
  wl::Endpoints endpoints() const { return {kwin_->bus_address(), kwin_->wayland_socket()}; }

  std::optional<linux_host::testing::ScratchAccount> account_;
  std::optional<ReachableExecutable> reachable_;
  fs::path data_;
  std::optional<wl::testing::HeadlessKwin> kwin_;
  Env env_;
};

TEST_F(Kwin, KnownBySignsAndGrantingOnlyTheExecutableItsEntryNames) {
  // Root asks as the account: KWin's signs, none of its grants; served.
  const auto root = wl::probe_as(account_->uid(), account_->gid(), endpoints());
  EXPECT_EQ(facts(root), "backend=kwin screencast=0 fake_input=0 data_control=1 refusal=");
  EXPECT_TRUE(root.kwin_bus);
  EXPECT_TRUE(root.kde_globals);
  EXPECT_TRUE(choice::serves_screen_capture(root) && choice::serves_input(root) &&
              choice::serves_clipboard(root));

  // The account's own client, not granted: refused, and told why.
  auto own = [&] {
    auto p = wl::probe(endpoints());
    if (!p.kwin_granted()) p.kwin_grant_problem = kw::own_grant_problem();
    return facts(p);
  };
  const std::string refused = as_account(account_->ids(), env_, own);
  EXPECT_NE(refused.find("backend=kwin screencast=0 fake_input=0 data_control=1 refusal=KWin "
                         "does not grant this agent zkde_screencast_unstable_v1 and "
                         "org_kde_kwin_fake_input: the desktop entry that grants them to " +
                         fs::read_symlink("/proc/self/exe").string() + " is missing"),
            std::string::npos)
      << refused;

  // With the entry, KWin grants both (it reads its folders again by itself).
  grant();
  std::string granted;
  EXPECT_TRUE(linux_host::testing::wait_for(
      [&] {
        granted = as_account(account_->ids(), env_, own);
        return granted == "backend=kwin screencast=1 fake_input=4 data_control=1 refusal=";
      },
      10s))
      << granted;
}

TEST_F(Kwin, TwoOutputsFakeInputAndAScreenCastOfEach) {
  grant();
  const fs::path events = kwin_->home() / "events";
  std::ofstream(events).flush();
  ASSERT_EQ(::chown(events.c_str(), account_->uid(), account_->gid()), 0);
  Env app_env = env_;
  app_env.insert(
      app_env.end(),
      {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "1"}, {"WAYLAND_APP_EVENTS", events.string()}});
  linux_host::testing::Client app(
      {"/usr/bin/python3", linux_host::testing::readable_copy(PELM_WAYLAND_APP, kwin_->home())},
      app_env, "", kwin_->home() / "app.out", account_->ids());
  ASSERT_TRUE(linux_host::testing::wait_for(
      [&] {
        return linux_host::testing::read_file(events).find("ready 1280 720") != std::string::npos;
      },
      20s))
      << linux_host::testing::read_file(kwin_->home() / "app.out")
      << linux_host::testing::read_file(kwin_->log_file());

  const std::string said = as_account(account_->ids(), env_, [&events] {
    std::ostringstream out;
    auto opened = kw::KwinSession::open();
    if (!opened) return "open failed: " + opened.error();
    auto& s = **opened;
    for (const auto& o : s.outputs()) {
      out << "output " << o.x << "," << o.y << " " << o.width << "x" << o.height << "\n";
    }
    // A click inside the client's patch, then a, Shift+a, Return. The client
    // is ready once it has drawn full screen, which KWin may take in after
    // the pointer came: the click waits until the pointer has entered the
    // client, as a person's click follows the pointer onto the window. (GTK
    // reports the motion itself only with its next frame, which headless
    // KWin may not ask for before the click.)
    bool ok = s.pointer_motion(710, 310);
    const bool hovering = linux_host::testing::wait_for(
        [&] { return linux_host::testing::read_file(events).find("enter ") != std::string::npos; },
        10s);
    out << "pointer " << (hovering ? "in the client" : "not in the client") << "\n";
    ok = s.pointer_button(0x110, true) && ok;
    ok = s.pointer_button(0x110, false) && ok;
    std::this_thread::sleep_for(100ms);
    for (const auto& [key, down] :
         std::initializer_list<std::pair<std::uint32_t, bool>>{{30, true},
                                                               {30, false},
                                                               {42, true},
                                                               {30, true},
                                                               {30, false},
                                                               {42, false},
                                                               {28, true},
                                                               {28, false}}) {
      ok = s.keyboard_key(key, down) && ok;
      std::this_thread::sleep_for(20ms);
    }
    out << "input " << (ok ? "sent" : "failed") << "\n";
    for (std::size_t i = 0; i < 2; ++i) {
      auto stream = s.stream_output(i);
      if (!stream) {
        out << "stream failed: " << stream.error() << "\n";
      } else {
        out << "stream of " << (*stream)->output_name() << " node "
            << ((*stream)->node() != 0 ? "given" : "zero") << "\n";
      }
    }
    return out.str();
  });
  std::istringstream lines(said);
  std::vector<std::string> outputs;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("output ")) outputs.push_back(line);
  }
  EXPECT_EQ(outputs, (std::vector<std::string>{"output 0,0 1280x720", "output 1280,0 1280x720"}))
      << said << linux_host::testing::read_file(kwin_->log_file());
  EXPECT_NE(said.find("pointer in the client"), std::string::npos)
      << said << linux_host::testing::read_file(events);
  EXPECT_NE(said.find("input sent"), std::string::npos) << said;
  EXPECT_EQ(said.find("stream failed"), std::string::npos) << said;
  EXPECT_NE(said.find("stream of Virtual-0 node given"), std::string::npos) << said;

  std::string seen;
  EXPECT_TRUE(linux_host::testing::wait_for(
      [&] {
        seen = linux_host::testing::read_file(events);
        const auto keys = linux_host::testing::typed_keys(seen);
        return seen.find("click 710 310") != std::string::npos &&
               keys == std::vector<std::string>{"a", "A", "Return"};
      },
      5s))
      << seen << said;
}

}  // namespace

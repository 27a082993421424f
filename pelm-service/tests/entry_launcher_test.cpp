// Launcher mode (no arguments): the hand-over to an installed machine
// service, the refusal to run as root, and the portable service with the
// launcher in one process.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>

#include <vector>

#include "linux-host/test_doubles/xvfb.hpp"
#include "pelm-base/tests/support/root_only_dir.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"
#include "pelm-base/tests/support/test_account.hpp"
#include "pelm-service/tests/entry_process.hpp"

namespace pelm_service::cli {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const std::string kRootRefusal =
    "Error: the launcher is for the person at the computer; a privileged process runs "
    "`service`\n";

class LauncherMode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the fixture files";
    std::string tmpl = (fs::temp_directory_path() / "zedeviv-launcher-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::permissions(root_, fs::perms(0755));
    fs::create_directories(root_ / "home");
    fs::create_directories(daemons());
    fs::permissions(root_ / "Library", fs::perms(0755));
    fs::permissions(daemons(), fs::perms(0755));
    // The build tree may be closed to the test account: the program runs
    // from a tree that is open to it.
    programs_.emplace();
    program_ = programs_->link_program(testing::zedeviv_binary(), "bin/zedeviv");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
    programs_.reset();
  }

  fs::path daemons() const { return root_ / "Library/LaunchDaemons"; }
  fs::path plist() const { return daemons() / "com.zedeviv.service.plist"; }

  void write_file(const fs::path& p) {
    std::ofstream(p) << "<plist/>\n";
    fs::permissions(p, fs::perms(0644));
  }

  // Every entry under the test root, to show that a run created nothing.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) out.insert(e.path().string());
    return out;
  }

  testing::RunResult launch(std::optional<uid_t> uid = std::nullopt) {
    testing::RunOptions options;
    options.env["PELM_TEST_ROOT"] = root_.string();
    options.env["HOME"] = (root_ / "home").string();
    options.uid = uid;
    options.program = program_.string();
    return testing::run_program({}, options);
  }

  fs::path root_;
  std::optional<pelm_base::test_support::RootOnlyDir> programs_;
  fs::path program_;
};

TEST_F(LauncherMode, AnInstalledMachineServiceTakesOverEvenForRoot) {
  write_file(plist());
  const auto before = tree();
  for (const std::optional<uid_t> uid : {std::optional<uid_t>(), std::optional<uid_t>(kNobody)}) {
    const auto r = launch(uid);
    EXPECT_EQ(r.status, 0) << r.err;
    // No display here, so no window to bring forward: the hand-over still
    // prints nothing.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree(), before);
  }
}

// The installed service's launcher window of this session comes to the
// front: it is raised, and the window manager is asked to activate it.
TEST_F(LauncherMode, AnInstalledServicesLauncherWindowIsBroughtForward) {
  std::string why;
  auto server = linux_host::display::testing::XvfbServer::start(320, 200, &why);
  if (!server) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
  write_file(plist());
  // A process that looks like the service's launcher window: the same
  // program name, "agent ... --role=launcher" (a shell named zedeviv
  // running a script named agent).
  const fs::path fake = root_ / "fake";
  fs::create_directories(fake);
  fs::copy_file("/bin/sh", fake / "zedeviv");
  fs::permissions(fake / "zedeviv", fs::perms(0755));
  std::ofstream(fake / "agent") << "sleep 30\n";
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    if (::chdir(fake.c_str()) != 0) ::_exit(127);
    ::execl("./zedeviv", "zedeviv", "agent", "--role=launcher", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Display* dpy = XOpenDisplay(server->display_name().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);
  auto make_window = [&](unsigned long pid) {
    const Window w = XCreateSimpleWindow(dpy, root, 0, 0, 50, 50, 0, 0, 0);
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    return w;
  };
  const Window ours = make_window(static_cast<unsigned long>(launcher));
  const Window other = make_window(static_cast<unsigned long>(::getpid()));
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XSync(dpy, False);

  testing::RunOptions options;
  options.env["PELM_TEST_ROOT"] = root_.string();
  options.env["HOME"] = (root_ / "home").string();
  options.env["DISPLAY"] = server->display_name();
  options.program = program_.string();
  const auto r = testing::run_program({}, options);
  ::kill(launcher, SIGKILL);
  ::waitpid(launcher, nullptr, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  std::vector<Window> asked;
  bool mapped = false;
  XSync(dpy, False);
  while (XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == ClientMessage && e.xclient.message_type == active) {
      asked.push_back(e.xclient.window);
    }
    if (e.type == MapNotify && e.xmap.window == ours) mapped = true;
  }
  EXPECT_EQ(asked, std::vector<Window>{ours}) << "not " << other;
  EXPECT_TRUE(mapped);
  XCloseDisplay(dpy);
}

TEST_F(LauncherMode, AJobFileThatIsNotARootOwnedRegularFileIsIgnored) {
  const fs::path target = root_ / "real.plist";
  write_file(target);
  const struct {
    const char* name;
    void (*make)(const fs::path& plist, const fs::path& target);
  } cases[] = {
      {"symbolic link", [](const fs::path& p, const fs::path& t) { fs::create_symlink(t, p); }},
      {"owned by another user",
       [](const fs::path& p, const fs::path&) {
         std::ofstream(p) << "<plist/>\n";
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       }},
      {"directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    c.make(plist(), target);
    const auto before = tree();
    const auto r = launch();
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, kRootRefusal) << c.name;
    EXPECT_EQ(tree(), before) << c.name;
    fs::remove_all(plist());
  }
}

TEST_F(LauncherMode, RootWithoutAMachineServiceIsRefusedBeforeAnythingIsCreated) {
  const auto before = tree();
  const auto r = launch();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kRootRefusal);
  EXPECT_EQ(tree(), before);
}

TEST_F(LauncherMode, APersonGetsThePortableServiceWhichStopsWithTheLauncher) {
  // The person's home: the configuration, the device record and the log go
  // there. Without a display the launcher cannot open its window and ends at
  // once; the service that started on its own thread stops in order.
  // The person is an ordinary account in no group but its own (Debian's
  // accounts are not in "staff"): the service's socket is the person's own.
  auto person = pelm_test_support::TestAccount::create("launch");
  if (!person && ::geteuid() != 0) GTEST_SKIP() << "needs root to make an account";
  if (!person) PELM_SKIP_OR_FAIL_UNDER_CI() << "useradd failed";
  const passwd* pw = ::getpwnam(person->name().c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown((root_ / "home").c_str(), pw->pw_uid, pw->pw_gid), 0);
  // (No test root: a user-mode service touches nothing outside the home,
  // and the test root's directories are closed to the person.)
  testing::RunOptions options;
  options.env["HOME"] = (root_ / "home").string();
  options.env["DISPLAY"] = "";
  options.env["WAYLAND_DISPLAY"] = "";
  options.env["QT_QPA_PLATFORM"] = "";
  options.uid = pw->pw_uid;
  options.gid = pw->pw_gid;
  options.groups = {pw->pw_gid};
  options.program = program_.string();
  const auto r = testing::run_program({}, options);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  const fs::path dir = root_ / "home/Library/Application Support/ZedeVIV";
  EXPECT_TRUE(fs::is_regular_file(dir / "pelm-service.json"));
  std::ifstream in(dir / "logs/pelm-service.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto failed = log.find("launcher window creation failed");
  const auto started = log.find("service started mode=\"portable\"");
  const auto stopped = log.find("service stopped");
  ASSERT_NE(failed, std::string::npos) << log;
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(started, stopped);
  EXPECT_FALSE(fs::exists(dir / "agent-v1.sock"));
}

}  // namespace
}  // namespace pelm_service::cli

// What the desktop allows, asked of a private X server and of private
// session buses with and without an accessibility bus.
#include "linux-host/facilities/x11/x11_connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux-host/desktop/permissions.hpp"
#include "linux-host/facilities/atspi/ax_system.hpp"
#include "linux-host/facilities/atspi/status.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/xvfb.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"

namespace {

namespace fs = std::filesystem;
namespace sf = linux_host::session_facts;
using linux_host::display::testing::DisplayEnv;
using linux_host::display::testing::XvfbServer;

TEST(DesktopProbe, AnXServerThatOpensIsReadAndHasXtest) {
  std::string why;
  auto server = XvfbServer::start(64, 48, &why);
  if (!server) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
  {
    DisplayEnv env(server->display_name());
    const auto p = linux_host::x11::probe_desktop();
    EXPECT_TRUE(p.display_opens);
    EXPECT_TRUE(p.root_window_readable);
    EXPECT_TRUE(p.xtest);
  }
  // A display that is not there grants nothing.
  DisplayEnv none(":64999");
  const auto p = linux_host::x11::probe_desktop();
  EXPECT_FALSE(p.display_opens);
  EXPECT_FALSE(p.root_window_readable);
  EXPECT_FALSE(p.xtest);
}

// A dbus-daemon of the test's own, with the system's service files or with
// none; stopped with its process group. The services it starts keep their
// settings in memory.
class PrivateBus {
 public:
  explicit PrivateBus(bool with_services) {
    char tmpl[] = "/tmp/pelm-bus-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::vector<std::string> args{"/usr/bin/dbus-daemon", "--nofork", "--print-address=3"};
    if (with_services) {
      args.emplace_back("--session");
    } else {
      const fs::path config = dir_ / "bus.conf";
      std::ofstream(config) << "<busconfig><type>session</type>"
                            << "<listen>unix:dir=" << dir_.string() << "</listen>"
                            << "<policy context=\"default\"><allow send_destination=\"*\"/>"
                            << "<allow own=\"*\"/></policy></busconfig>";
      args.emplace_back("--config-file=" + config.string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // What the bus starts keeps its settings in memory: the accessibility
    // bus's IsEnabled never reaches the account's stored settings.
    std::vector<std::string> env{"GSETTINGS_BACKEND=memory"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 18) != "GSETTINGS_BACKEND=") env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 3);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[512];
    std::string line;
    ssize_t n = 0;
    while (line.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0) {
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (const auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  fs::path dir_;
  std::string address_;
};

class BusEnv {
 public:
  explicit BusEnv(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~BusEnv() {
    if (previous_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(DesktopProbe, AccessibilityQueriesNeedTheAccessibilityBusTurnedOn) {
  if (!fs::exists("/usr/bin/dbus-daemon")) PELM_SKIP_OR_FAIL_UNDER_CI() << "no dbus-daemon";
  {
    // A session bus that knows no accessibility bus.
    PrivateBus bare(false);
    ASSERT_FALSE(bare.address().empty());
    BusEnv env(bare.address());
    const std::string problem = linux_host::accessibility::desktop_accessibility_problem();
    EXPECT_NE(problem.find("the session bus has no accessibility bus"), std::string::npos)
        << problem;
  }
  {
    // No session bus at all.
    BusEnv env("unix:path=/nonexistent/pelm-bus");
    EXPECT_FALSE(linux_host::accessibility::desktop_accessibility_problem().empty());
  }
  if (!fs::exists("/usr/libexec/at-spi-bus-launcher"))
    PELM_SKIP_OR_FAIL_UNDER_CI() << "no at-spi2-core";
  // A session bus that starts the desktop's accessibility bus on demand,
  // and an X server with XTEST: input is allowed, but while the desktop's
  // accessibility is off every answer for the queries says no, the
  // permission store's and the accessibility provider's alike.
  std::string why;
  auto server = XvfbServer::start(64, 48, &why);
  ASSERT_TRUE(server) << why;
  DisplayEnv display(server->display_name());
  PrivateBus session(true);
  ASSERT_FALSE(session.address().empty());
  BusEnv env(session.address());
  EXPECT_EQ(linux_host::accessibility::desktop_accessibility_problem(),
            "the desktop's accessibility is turned off");
  sf::HostPermissions store(linux_host::session::desktop_allowance(), fs::path{});
  EXPECT_TRUE(store.input_injection_allowed());
  EXPECT_FALSE(store.accessibility_trusted());
  EXPECT_FALSE(linux_host::accessibility::is_process_trusted());

  // Turned on: all of them say yes (the store's answer is kept a second).
  const std::string turn_on =
      "DBUS_SESSION_BUS_ADDRESS='" + session.address() +
      "' dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
      "org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled "
      "variant:boolean:true >/dev/null";
  ASSERT_EQ(std::system(turn_on.c_str()), 0);
  EXPECT_EQ(linux_host::accessibility::desktop_accessibility_problem(), "");
  EXPECT_TRUE(linux_host::accessibility::is_process_trusted());
  ::usleep(1'100'000);
  EXPECT_TRUE(store.accessibility_trusted());
  EXPECT_TRUE(store.input_injection_allowed());
}

}  // namespace

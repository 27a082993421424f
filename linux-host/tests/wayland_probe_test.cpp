// Which backend a Wayland desktop offers, asked of a real headless mutter
// (as root and as an account of the test's own), of a socket that never
// answers, and of nothing at all; and where the socket and bus are found.
#include "linux-host/facilities/wayland/backend_probe.hpp"
#include "linux-host/session/backend_choice.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "linux-host/test_doubles/headless_mutter.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"

namespace {

namespace fs = std::filesystem;
namespace wl = linux_host::wayland;
namespace choice = linux_host::session;
using linux_host::wayland::testing::HeadlessMutter;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pelm-wlprobe-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A listening Unix socket that accepts nothing: a compositor that hangs.
int listen_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(WaylandEndpoints, SocketAndBusAreFoundFromTheEnvironment) {
  TempDir dir;
  const fs::path rt = dir.path();
  const int b = listen_at(rt / "wayland-3");
  const int a = listen_at(rt / "wayland-1");
  const int bus = listen_at(rt / "bus");
  ASSERT_GE(a, 0);
  std::ofstream(rt / "wayland-0.lock") << "";
  std::ofstream(rt / "wayland-0") << "not a socket";
  struct Case {
    std::string display;
    std::string runtime;
    std::string expected;
  };
  const Case cases[] = {
      {"wayland-3", rt, rt / "wayland-3"},                  // named, relative to the runtime folder
      {(rt / "wayland-3").string(), "", rt / "wayland-3"},  // named by its path
      {"", rt, rt / "wayland-1"},  // the first socket (not the lock, not a file)
      {"wayland-9", rt, ""},       // named but not there
      {"wayland-0", rt, ""},       // named but not a socket
      {"wayland-3", "", ""},       // relative without a runtime folder
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wl::find_wayland_socket(c.display, c.runtime), c.expected)
        << c.display << " in " << c.runtime;
  }
  auto where = wl::endpoints_of({{"XDG_RUNTIME_DIR", rt}, {"WAYLAND_DISPLAY", "wayland-3"}});
  EXPECT_EQ(where.wayland_socket, rt / "wayland-3");
  EXPECT_EQ(where.bus_address, "unix:path=" + (rt / "bus").string());
  where = wl::endpoints_of({{"XDG_RUNTIME_DIR", rt}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}});
  EXPECT_EQ(where.bus_address, "unix:path=/x");
  EXPECT_EQ(where.wayland_socket, rt / "wayland-1");
  for (int fd : {a, b, bus}) ::close(fd);
}

TEST(WaylandProbe, NothingThereIsRefusedWithWhatIsMissing) {
  const auto p = wl::probe({"unix:path=/nonexistent/bus", "/nonexistent/wayland-0"});
  EXPECT_EQ(choice::backend_of(p), choice::Backend::none);
  EXPECT_FALSE(choice::serves_screen_capture(p));
  EXPECT_FALSE(choice::serves_input(p));
  EXPECT_FALSE(choice::serves_clipboard(p));
  EXPECT_EQ(choice::refusal_of(p),
            "this Wayland desktop cannot be controlled remotely: its compositor offers neither "
            "org.gnome.Mutter.ScreenCast and org.gnome.Mutter.RemoteDesktop on the session bus "
            "nor the wlroots screencopy protocol nor KDE Plasma's KWin (neither its Wayland socket "
            "nor its session bus answered)");
}

// A compositor that accepts the connection and then never answers: the
// probe gives up at its time limit.
TEST(WaylandProbe, ACompositorThatHangsCostsTheTimeLimitOnly) {
  TempDir dir;
  const int fd = listen_at(dir.path() / "wayland-0");
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  const auto p = wl::probe({"", dir.path() / "wayland-0"}, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(p.wayland_connects);
  EXPECT_EQ(choice::backend_of(p), choice::Backend::none);
  EXPECT_FALSE(choice::refusal_of(p).empty());
  ::close(fd);
}

TEST(WaylandProbe, HeadlessMutterOffersScreenCastKeyboardAndPointer) {
  std::string why;
  auto mutter = HeadlessMutter::start({}, &why);
  if (!mutter) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
  const wl::Endpoints where{mutter->bus_address(), mutter->wayland_socket()};
  const auto p = wl::probe(where);
  EXPECT_TRUE(p.wayland_connects);
  EXPECT_TRUE(p.screen_cast);
  EXPECT_TRUE(p.remote_desktop);
  EXPECT_TRUE(p.keyboard);
  EXPECT_TRUE(p.pointer);
  EXPECT_FALSE(p.screencopy);  // mutter has none of the wlroots globals
  EXPECT_EQ(choice::backend_of(p), choice::Backend::mutter);
  EXPECT_TRUE(choice::serves_screen_capture(p) && choice::serves_input(p) &&
              choice::serves_clipboard(p));
  EXPECT_EQ(choice::refusal_of(p), "");

  // Its socket alone (no bus) is a compositor without a backend.
  const auto socket_only = wl::probe({"", mutter->wayland_socket()});
  EXPECT_EQ(choice::backend_of(socket_only), choice::Backend::none);
  EXPECT_EQ(choice::refusal_of(socket_only).find("neither its Wayland socket"), std::string::npos);

  // With the compositor gone, the bus no longer has its interfaces.
  mutter->kill_compositor();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = choice::backend_of(wl::probe(where, 500ms)) == choice::Backend::none;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

// The session's bus takes only its user: root is refused, and root's probe
// as that user (credentials of one thread) is answered, while the rest of
// the process stays root.
TEST(WaylandProbe, RootAsksAsTheSessionsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account";
  if (!fs::exists("/usr/sbin/useradd")) GTEST_SKIP() << "no useradd";
  std::random_device rd;
  const std::string name = "pelmwl" + std::to_string(rd() % 100000);
  ASSERT_EQ(
      std::system(("/usr/sbin/useradd -M -N -g nogroup -s /usr/sbin/nologin -d /nonexistent " +
                   name + " >/dev/null 2>&1")
                      .c_str()),
      0);
  // The account goes once its last process has (userdel refuses before).
  struct Remove {
    std::string name;
    ~Remove() {
      const std::string cmd = "/usr/sbin/userdel " + name + " >/dev/null 2>&1";
      for (int i = 0; i < 50 && std::system(cmd.c_str()) != 0; ++i) {
        std::this_thread::sleep_for(100ms);
      }
    }
  } remove{name};
  const passwd* pw = ::getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  std::string why;
  HeadlessMutter::Options options;
  options.as = std::make_pair(uid, gid);
  auto mutter = HeadlessMutter::start(options, &why);
  if (!mutter) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
  const wl::Endpoints where{mutter->bus_address(), mutter->wayland_socket()};
  const auto as_root = wl::probe(where);
  EXPECT_FALSE(as_root.screen_cast);
  EXPECT_EQ(choice::backend_of(as_root), choice::Backend::none);
  const auto as_user = wl::probe_as(uid, gid, where);
  EXPECT_EQ(choice::backend_of(as_user), choice::Backend::mutter);
  EXPECT_TRUE(choice::serves_input(as_user));
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), 0u);
  mutter.reset();
}

}  // namespace

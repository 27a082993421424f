#include "linux-host/test_doubles/window_managers.hpp"

#include <X11/Xatom.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

namespace linux_host::display::testing {

namespace {

namespace fs = std::filesystem;
namespace process = pelm_base::process;

bool managed(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found =
      XGetWindowProperty(dpy, DefaultRootWindow(dpy),
                         XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      type == XA_WINDOW && count == 1;
  if (data) XFree(data);
  XCloseDisplay(dpy);
  return found;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<Openbox> Openbox::start(const std::string& display, std::string* why) {
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    return std::optional<Openbox>();
  };
  if (::access("/usr/bin/openbox", X_OK) != 0) return fail("openbox is not installed");
  std::string dir = (fs::temp_directory_path() / "pelm-openbox-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return fail("no temporary directory");
  // What openbox says goes to a log in its home, shown when it fails.
  const std::string log = dir + "/openbox.log";
  process::Command cmd("/bin/sh");
  cmd.args({"-c", "exec /usr/bin/openbox --sm-disable 2>\"$0\"", log})
      .env("DISPLAY", display)
      .env("HOME", dir)
      .env("XDG_CONFIG_HOME", dir + "/config")
      .env("XDG_CACHE_HOME", dir + "/cache")
      .env("XDG_DATA_HOME", dir + "/data")
      .env_remove("DBUS_SESSION_BUS_ADDRESS")
      .stdout_mode(process::Stdio::Null)
      .stderr_mode(process::Stdio::Null);
  auto child = process::Child::spawn(cmd);
  if (!child) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return fail("openbox cannot be started: " + child.error().to_string());
  }
  Openbox wm(std::move(*child), dir);
  auto said = [&] {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.empty() ? std::string() : "; its log:\n" + text.substr(0, 8000);
  };
  // Long enough for a loaded machine.
  constexpr int kStartSeconds = 30;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (managed(display)) return wm;
    auto exited = wm.child_.try_wait();
    if (exited && *exited) return fail("openbox ended at once" + said());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("openbox did not manage the screen within " + std::to_string(kStartSeconds) + " s" +
              said());
}

Openbox::~Openbox() {
  if (child_.pid() > 0 && !child_.reaped()) {
    child_.kill(SIGTERM);
    child_.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  }
  if (!home_.empty()) {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
}

std::optional<DeafWindowManager> DeafWindowManager::start(const std::string& display,
                                                          std::string* why) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) {
    if (why) *why = "no display " + display;
    return std::nullopt;
  }
  XSetErrorHandler(&ignore_errors);
  const Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(dpy, False);
  // It lists no clients: lists that an earlier manager left go.
  XDeleteProperty(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST", False));
  XDeleteProperty(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False));
  XDeleteProperty(dpy, root, XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False));
  const Window check = XCreateSimpleWindow(dpy, root, -10, -10, 1, 1, 0, 0, 0);
  const Atom check_atom = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  XChangeProperty(dpy, root, check_atom, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  XChangeProperty(dpy, check, check_atom, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  std::vector<Atom> supported;
  for (const char* name :
       {"_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK", "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN",
        "_NET_WM_STATE_HIDDEN", "_NET_MOVERESIZE_WINDOW", "_NET_CLOSE_WINDOW", "_NET_ACTIVE_WINDOW",
        "_NET_FRAME_EXTENTS"})
    supported.push_back(XInternAtom(dpy, name, False));
  XChangeProperty(dpy, root, XInternAtom(dpy, "_NET_SUPPORTED", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(supported.data()),
                  static_cast<int>(supported.size()));
  XSync(dpy, False);
  return DeafWindowManager(dpy);
}

DeafWindowManager::DeafWindowManager(DeafWindowManager&& other) noexcept
    : dpy_(std::exchange(other.dpy_, nullptr)) {}

DeafWindowManager::~DeafWindowManager() {
  if (!dpy_) return;
  // Its properties go with it, so that the next manager starts clean.
  const Window root = DefaultRootWindow(dpy_);
  XDeleteProperty(dpy_, root, XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False));
  XDeleteProperty(dpy_, root, XInternAtom(dpy_, "_NET_SUPPORTED", False));
  XCloseDisplay(dpy_);
}

}  // namespace linux_host::display::testing

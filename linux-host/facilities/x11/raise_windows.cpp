#include "linux-host/facilities/x11/raise_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "linux-host/facilities/x11/x11_connection.hpp"
#include "pelm-base/src/process/executable.hpp"

namespace linux_host::activation {

namespace {

constexpr long kSourcePager = 2;

std::optional<pid_t> window_pid(Display* dpy, Window w, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<pid_t> out;
  if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 1 && data != nullptr) {
    out = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return out;
}

// The top-level windows and their children (a window manager reparents
// clients into frames), two levels down from the root.
void collect(Display* dpy, Window w, int depth, std::vector<Window>& out) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy, w, &root, &parent, &children, &n) == 0) return;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(children[i]);
    if (depth > 1) collect(dpy, children[i], depth - 1, out);
  }
  if (children != nullptr) XFree(children);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string exe_name(const std::string& link) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

}  // namespace

int raise_windows_of(const std::function<bool(pid_t)>& owner_accepted) {
  x11::install_error_handler();
  x11::Connection connection{std::string()};
  Display* dpy = connection.get();
  if (dpy == nullptr) return 0;
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  const Window root = DefaultRootWindow(dpy);
  std::vector<Window> windows;
  collect(dpy, root, 2, windows);
  int raised = 0;
  for (Window w : windows) {
    const auto pid = window_pid(dpy, w, pid_atom);
    if (!pid || !owner_accepted(*pid)) continue;
    XMapRaised(dpy, w);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = active;
    e.xclient.format = 32;
    e.xclient.data.l[0] = kSourcePager;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    ++raised;
  }
  XSync(dpy, False);
  return raised;
}

bool is_launcher_window_process(pid_t pid) {
  if (pid <= 0 || pid == ::getpid()) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  const auto self = pelm_base::process::running_executable();
  const std::string own = self ? self->filename().string() : std::string();
  if (own.empty() || exe_name(dir + "/exe") != own) return false;
  const std::string raw = read_all(dir + "/cmdline");
  std::vector<std::string> args;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (args.size() < 2 || args[1] != "agent") return false;
  for (const auto& a : args) {
    if (a == "--role=launcher") return true;
  }
  return false;
}

int activate_launcher_windows() { return raise_windows_of(is_launcher_window_process); }

}  // namespace linux_host::activation

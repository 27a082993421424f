#include "linux-host/facilities/atspi/live_internal.hpp"

namespace linux_host::accessibility::live::internal {

std::mutex g_x_mutex;
x11::Connection& x_connection() {
  static x11::Connection* connection = new x11::Connection(std::string());
  return *connection;
}

Atom atom(Display* dpy, const char* name) { return XInternAtom(dpy, name, False); }

std::optional<std::vector<unsigned long>> cardinals(Display* dpy, Window w, Atom property,
                                                    Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, property, 0, 1 << 16, False, type, &actual, &format, &count,
                         &after, &data) != Success ||
      actual == None || format != 32) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::vector<unsigned long> out(reinterpret_cast<unsigned long*>(data),
                                 reinterpret_cast<unsigned long*>(data) + count);
  XFree(data);
  return out;
}

std::string utf8_property(Display* dpy, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, property, 0, 4096, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return out;
}

// The top-level windows front to back: the window manager's stacking list,
// or its client list, or with no window manager the mapped children of the
// root that name their process.
std::optional<std::vector<XWindow>> x_windows() {
  std::lock_guard lock(g_x_mutex);
  Display* dpy = x_connection().get();
  if (!dpy) return std::nullopt;
  const Window root = DefaultRootWindow(dpy);
  const Atom pid_atom = atom(dpy, "_NET_WM_PID");
  std::vector<Window> ids;
  if (auto stacking = cardinals(dpy, root, atom(dpy, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW)) {
    ids.assign(stacking->rbegin(), stacking->rend());
  } else if (auto clients = cardinals(dpy, root, atom(dpy, "_NET_CLIENT_LIST"), XA_WINDOW)) {
    ids.assign(clients->begin(), clients->end());
  } else {
    Window root_out = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(dpy, root, &root_out, &parent, &children, &count) && children) {
      for (unsigned int i = count; i-- > 0;) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(dpy, children[i], &attributes) ||
            attributes.map_state != IsViewable || attributes.override_redirect)
          continue;
        if (cardinals(dpy, children[i], pid_atom, XA_CARDINAL)) ids.push_back(children[i]);
      }
      XFree(children);
    }
  }
  const Atom name_atom = atom(dpy, "_NET_WM_NAME");
  const Atom utf8 = atom(dpy, "UTF8_STRING");
  std::vector<XWindow> out;
  for (Window w : ids) {
    XWindow window;
    window.id = static_cast<WindowId>(w);
    if (auto pid = cardinals(dpy, w, pid_atom, XA_CARDINAL); pid && !pid->empty())
      window.pid = static_cast<Pid>(pid->front());
    window.title = utf8_property(dpy, w, name_atom, utf8);
    if (window.title.empty()) window.title = utf8_property(dpy, w, XA_WM_NAME, XA_STRING);
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint)) {
      if (hint.res_class) window.class_name = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    XWindowAttributes attributes;
    if (XGetWindowAttributes(dpy, w, &attributes)) {
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child);
      window.bounds = {{double(x), double(y)},
                       {double(attributes.width), double(attributes.height)}};
    } else {
      continue;  // gone while listed
    }
    out.push_back(std::move(window));
  }
  return out;
}

std::optional<Pid> x_active_window_pid() {
  std::lock_guard lock(g_x_mutex);
  Display* dpy = x_connection().get();
  if (!dpy) return std::nullopt;
  auto active = cardinals(dpy, DefaultRootWindow(dpy), atom(dpy, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
  if (!active || active->empty() || active->front() == 0) return std::nullopt;
  auto pid = cardinals(dpy, active->front(), atom(dpy, "_NET_WM_PID"), XA_CARDINAL);
  if (!pid || pid->empty()) return std::nullopt;
  return static_cast<Pid>(pid->front());
}

// The process of the active window: the window manager's, else (no window
// manager) the first application with an active window.
std::optional<Pid> active_window_pid() {
  if (auto pid = x_active_window_pid()) return pid;
  for (const Ref2& app : applications()) {
    LiveElement element(Kind::Accessible, app.bus, app.path);
    Reader reader(element);
    std::vector<Ref2> windows;
    if (reader.children(windows) != kSuccess) continue;
    for (const Ref2& w : windows) {
      LiveElement window(Kind::Accessible, w.bus, w.path);
      Reader wr(window);
      if (wr.has_state(kActive)) {
        if (const Pid pid = pid_of_bus(app.bus)) return pid;
      }
    }
  }
  return std::nullopt;
}

// Raises the window and gives it the keyboard: through the window manager
// when there is one, else directly.
bool activate_x_window(WindowId id) {
  std::lock_guard lock(g_x_mutex);
  Display* dpy = x_connection().get();
  if (!dpy) return false;
  const Window root = DefaultRootWindow(dpy);
  if (cardinals(dpy, root, atom(dpy, "_NET_CLIENT_LIST"), XA_WINDOW)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = atom(dpy, "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: a direct request of the person
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(dpy, id);
    XSetInputFocus(dpy, id, RevertToParent, CurrentTime);
  }
  XSync(dpy, False);
  return true;
}

std::string process_name(Pid pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace linux_host::accessibility::live::internal

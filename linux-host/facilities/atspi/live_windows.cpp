#include <X11/keysym.h>

#include "linux-host/facilities/atspi/live_internal.hpp"
#include "linux-host/facilities/x11/xtest.hpp"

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

namespace {

// The window manager's own window, when one names itself.
bool manager_runs(Display* dpy, Window root) {
  const Atom check = atom(dpy, "_NET_SUPPORTING_WM_CHECK");
  auto on_root = cardinals(dpy, root, check, XA_WINDOW);
  if (!on_root || on_root->empty() || on_root->front() == 0) return false;
  auto on_own = cardinals(dpy, on_root->front(), check, XA_WINDOW);
  return on_own && !on_own->empty() && on_own->front() == on_root->front();
}

bool has_atom(const std::optional<std::vector<unsigned long>>& list, Atom wanted) {
  return list && std::find(list->begin(), list->end(), wanted) != list->end();
}

}  // namespace

// The top-level windows front to back: the window manager's stacking list,
// or its client list, or with no window manager the mapped children of the
// root that name their process. A window manager that has gone may have
// left its lists behind: they count only while one runs.
std::optional<std::vector<XWindow>> x_windows() {
  std::lock_guard lock(g_x_mutex);
  Display* dpy = x_connection().get();
  if (!dpy) return std::nullopt;
  const Window root = DefaultRootWindow(dpy);
  const Atom pid_atom = atom(dpy, "_NET_WM_PID");
  std::vector<Window> ids;
  const bool manager = manager_runs(dpy, root);
  std::optional<std::vector<unsigned long>> stacking, clients;
  if (manager) stacking = cardinals(dpy, root, atom(dpy, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  if (manager && !stacking)
    clients = cardinals(dpy, root, atom(dpy, "_NET_CLIENT_LIST"), XA_WINDOW);
  if (stacking) {
    ids.assign(stacking->rbegin(), stacking->rend());
  } else if (clients) {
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
  if (!dpy || !manager_runs(dpy, DefaultRootWindow(dpy))) return std::nullopt;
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
  if (manager_runs(dpy, root)) {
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

namespace {

// A client message as EWMH has them: to the root window, for the window
// manager, with a pager's source indication where the message has one.
bool send_to_manager(Display* dpy, Window window, const char* type, std::array<long, 5> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom(dpy, type);
  event.xclient.format = 32;
  for (std::size_t i = 0; i < data.size(); ++i) event.xclient.data.l[i] = data[i];
  const Status sent = XSendEvent(dpy, DefaultRootWindow(dpy), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(dpy, False);
  return sent != 0;
}

constexpr long kPagerSource = 2;
constexpr long kIconicState = 3;

}  // namespace

XWindowState x_window_state(WindowId id) {
  std::lock_guard lock(g_x_mutex);
  XWindowState out;
  Display* dpy = x_connection().get();
  if (!dpy) return out;
  x11::install_error_handler();
  const Window root = DefaultRootWindow(dpy);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(dpy, id, &attributes)) return out;
  out.exists = true;
  out.viewable = attributes.map_state == IsViewable;
  out.manager = manager_runs(dpy, root);
  if (out.manager) {
    auto supported = cardinals(dpy, root, atom(dpy, "_NET_SUPPORTED"), XA_ATOM);
    out.fullscreen_supported = has_atom(supported, atom(dpy, "_NET_WM_STATE")) &&
                               has_atom(supported, atom(dpy, "_NET_WM_STATE_FULLSCREEN"));
    out.close_supported = has_atom(supported, atom(dpy, "_NET_CLOSE_WINDOW"));
    out.moveresize_supported = has_atom(supported, atom(dpy, "_NET_MOVERESIZE_WINDOW"));
  }
  Atom* protocols = nullptr;
  int count = 0;
  if (XGetWMProtocols(dpy, id, &protocols, &count) && protocols) {
    const Atom wanted = atom(dpy, "WM_DELETE_WINDOW");
    out.takes_delete = std::find(protocols, protocols + count, wanted) != protocols + count;
    XFree(protocols);
  }
  const Atom wm_state = atom(dpy, "WM_STATE");
  auto state = cardinals(dpy, id, wm_state, wm_state);
  auto net_state = cardinals(dpy, id, atom(dpy, "_NET_WM_STATE"), XA_ATOM);
  out.minimized = (state && !state->empty() && long(state->front()) == kIconicState) ||
                  has_atom(net_state, atom(dpy, "_NET_WM_STATE_HIDDEN"));
  out.fullscreen = has_atom(net_state, atom(dpy, "_NET_WM_STATE_FULLSCREEN"));
  if (auto frame = cardinals(dpy, id, atom(dpy, "_NET_FRAME_EXTENTS"), XA_CARDINAL);
      frame && frame->size() == 4) {
    for (std::size_t i = 0; i < 4; ++i) out.frame[i] = static_cast<long>((*frame)[i]);
  }
  XSizeHints hints{};
  long given = 0;
  if (XGetWMNormalHints(dpy, id, &hints, &given)) {
    window_fit::SizeHints& h = out.size_hints;
    h.has_min = (hints.flags & PMinSize) != 0;
    h.has_max = (hints.flags & PMaxSize) != 0;
    h.has_base = (hints.flags & PBaseSize) != 0;
    if (h.has_min) h.min_width = hints.min_width, h.min_height = hints.min_height;
    if (h.has_max) h.max_width = hints.max_width, h.max_height = hints.max_height;
    if (h.has_base) h.base_width = hints.base_width, h.base_height = hints.base_height;
    if ((hints.flags & PResizeInc) != 0)
      h.width_step = hints.width_inc, h.height_step = hints.height_inc;
  }
  XWindowAttributes root_attributes;
  if (XGetWindowAttributes(dpy, root, &root_attributes))
    out.screen = {double(root_attributes.width), double(root_attributes.height)};
  return out;
}

bool x_iconify(WindowId id) {
  std::lock_guard lock(g_x_mutex);
  Display* dpy = x_connection().get();
  if (!dpy) return false;
  // ICCCM's request to the window manager (WM_CHANGE_STATE, iconic).
  return send_to_manager(dpy, id, "WM_CHANGE_STATE", {kIconicState, 0, 0, 0, 0});
}

bool x_map(WindowId id) {
  std::lock_guard lock(g_x_mutex);
  Display* dpy = x_connection().get();
  if (!dpy) return false;
  // Mapping an iconic window asks for its normal state (ICCCM); the
  // activation asks the same of a manager that hides windows by EWMH.
  XMapRaised(dpy, id);
  return send_to_manager(dpy, id, "_NET_ACTIVE_WINDOW", {kPagerSource, CurrentTime, 0, 0, 0});
}

bool x_set_fullscreen(WindowId id, bool on) {
  std::lock_guard lock(g_x_mutex);
  Display* dpy = x_connection().get();
  if (!dpy) return false;
  return send_to_manager(
      dpy, id, "_NET_WM_STATE",
      {on ? 1 : 0, static_cast<long>(atom(dpy, "_NET_WM_STATE_FULLSCREEN")), 0, kPagerSource, 0});
}

bool x_close(WindowId id) {
  std::lock_guard lock(g_x_mutex);
  Display* dpy = x_connection().get();
  if (!dpy) return false;
  const Window root = DefaultRootWindow(dpy);
  if (manager_runs(dpy, root) &&
      has_atom(cardinals(dpy, root, atom(dpy, "_NET_SUPPORTED"), XA_ATOM),
               atom(dpy, "_NET_CLOSE_WINDOW")))
    return send_to_manager(dpy, id, "_NET_CLOSE_WINDOW", {CurrentTime, kPagerSource, 0, 0, 0});
  // No window manager to ask: the window's own close request (ICCCM).
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = atom(dpy, "WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(atom(dpy, "WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(dpy, id, False, NoEventMask, &event);
  XSync(dpy, False);
  return sent != 0;
}

bool x_move_resize(WindowId id, std::optional<Point> origin, std::optional<Size> size) {
  std::lock_guard lock(g_x_mutex);
  Display* dpy = x_connection().get();
  if (!dpy) return false;
  x11::install_error_handler();
  const Window root = DefaultRootWindow(dpy);
  if (manager_runs(dpy, root) &&
      has_atom(cardinals(dpy, root, atom(dpy, "_NET_SUPPORTED"), XA_ATOM),
               atom(dpy, "_NET_MOVERESIZE_WINDOW"))) {
    // North-west gravity: the position is that of the frame's outer corner.
    long flags = NorthWestGravity | (kPagerSource << 12);
    if (origin) flags |= (1 << 8) | (1 << 9);
    if (size) flags |= (1 << 10) | (1 << 11);
    return send_to_manager(
        dpy, id, "_NET_MOVERESIZE_WINDOW",
        {flags, origin ? std::lround(origin->x) : 0, origin ? std::lround(origin->y) : 0,
         size ? std::lround(size->width) : 0, size ? std::lround(size->height) : 0});
  }
  // A configure request: done by the X server, or by a window manager that
  // redirects it.
  XWindowChanges changes{};
  unsigned mask = 0;
  if (origin) {
    changes.x = static_cast<int>(std::lround(origin->x));
    changes.y = static_cast<int>(std::lround(origin->y));
    mask |= CWX | CWY;
  }
  if (size) {
    changes.width = static_cast<int>(std::max(1L, std::lround(size->width)));
    changes.height = static_cast<int>(std::max(1L, std::lround(size->height)));
    mask |= CWWidth | CWHeight;
  }
  XConfigureWindow(dpy, id, mask, &changes);
  XSync(dpy, False);
  return true;
}

bool x_press_menu_key() {
  std::lock_guard lock(g_x_mutex);
  Display* dpy = x_connection().get();
  return dpy != nullptr && x11::xtest::tap_keysym(dpy, XK_Menu);
}

std::string process_name(Pid pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace linux_host::accessibility::live::internal

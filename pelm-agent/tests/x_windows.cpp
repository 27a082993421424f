#include "pelm-agent/tests/x_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pelm_agent::testing {

int mapped_windows_of(const std::string& display_name, pid_t pid) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (d == nullptr) return -1;
  const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", True);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  int count = 0;
  if (net_wm_pid != None &&
      XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, children[i], &a) == 0 || a.map_state != IsViewable) continue;
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, children[i], net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                             &items, &after, &data) == Success &&
          data != nullptr && items == 1 && format == 32 &&
          static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        ++count;
      }
      if (data != nullptr) XFree(data);
    }
  }
  if (children != nullptr) XFree(children);
  XCloseDisplay(d);
  return count;
}

}  // namespace pelm_agent::testing

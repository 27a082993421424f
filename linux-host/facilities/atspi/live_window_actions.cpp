// Window actions on the X server: minimizing and restoring, full screen,
// moving and sizing, and the close and zoom buttons. The X server and its
// window manager do these jobs for an X window: iconify and map, the EWMH
// window state, move-resize and close requests (or, without a window
// manager, configure requests and the window's own close request). Each
// change is read back within kWindowManagerWait, so that a request the
// window manager ignored fails instead of passing for done; a move or a
// size counts as done when the window is where, or as large as, the window
// manager can make it (window_fit.hpp).
#include "linux-host/facilities/atspi/live_internal.hpp"

namespace linux_host::accessibility::live::internal {

namespace {

// The X window of a window accessible; none for another role or a window
// the X server does not list.
std::optional<WindowId> x_window_of(Reader& r) {
  if (!is_window_role(r.ax_role())) return std::nullopt;
  WindowId id = 0;
  if (live::get_window(&r.element(), &id) != kSuccess) return std::nullopt;
  return id;
}

template <class Done>
bool wait_until(Done done) {
  const auto deadline = Clock::now() + kWindowManagerWait;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool minimizable(const XWindowState& s) { return s.exists && s.manager; }
bool zoomable(const XWindowState& s) { return s.exists && s.manager && s.fullscreen_supported; }
bool closable(const XWindowState& s) {
  return s.exists && ((s.manager && s.close_supported) || s.takes_delete);
}

// The window's extents as its accessible reads them now.
std::optional<Rect> extents_now(const LiveElement& window) {
  Reader fresh(window);
  Rect rect;
  if (fresh.extents(rect) != kSuccess) return std::nullopt;
  return rect;
}

AxError set_flag(WindowId id, bool wanted, bool XWindowState::*flag,
                 bool (*request)(WindowId, bool)) {
  if (x_window_state(id).*flag == wanted) return kSuccess;
  if (!request(id, wanted)) return kCannotComplete;
  return wait_until([&] { return x_window_state(id).*flag == wanted; }) ? kSuccess
                                                                        : kCannotComplete;
}

bool request_minimized(WindowId id, bool minimized) {
  return minimized ? x_iconify(id) : x_map(id);
}

// A window accessible's X window and what the X server says of it, for the
// attributes that are set on the X window; none for another attribute,
// kAttributeUnsupported for an element that is no window.
struct Settable {
  std::optional<WindowId> id;
  XWindowState state;
};
std::optional<std::expected<Settable, AxError>> settable_window(Reader& r, std::string_view name) {
  const bool ours =
      name == "AXMinimized" || name == "AXFullScreen" || name == "AXPosition" || name == "AXSize";
  if (!ours) return std::nullopt;
  if (!is_window_role(r.ax_role())) return std::unexpected(kAttributeUnsupported);
  Settable out;
  out.id = x_window_of(r);
  if (out.id) out.state = x_window_state(*out.id);
  return out;
}

std::optional<bool> flag_of(TypeRef value) {
  if (!value || value->type != kBooleanType) return std::nullopt;
  return static_cast<const BooleanObject*>(value)->value;
}

}  // namespace

std::optional<AxError> read_window_attribute(Reader& r, std::string_view name, TypeRef* out) {
  const bool ours = name == "AXMinimized" || name == "AXFullScreen" || name == "AXCloseButton" ||
                    name == "AXZoomButton";
  if (!ours || !is_window_role(r.ax_role())) return std::nullopt;
  auto id = x_window_of(r);
  const XWindowState s = id ? x_window_state(*id) : XWindowState{};
  if (!s.exists) {
    // Without its X window the accessible's own state still tells.
    if (name == "AXMinimized") return std::nullopt;
    return kNoValue;
  }
  const LiveElement& e = r.element();
  if (name == "AXMinimized") {
    *out = boolean(s.minimized);
  } else if (name == "AXFullScreen") {
    *out = boolean(s.fullscreen);
  } else if (name == "AXCloseButton") {
    if (!closable(s)) return kNoValue;
    *out = new LiveElement(Kind::CloseButton, e.bus, e.path, e.pid.load());
  } else {
    if (!zoomable(s)) return kNoValue;
    *out = new LiveElement(Kind::ZoomButton, e.bus, e.path, e.pid.load());
  }
  return kSuccess;
}

std::optional<AxError> window_attribute_settable(Reader& r, std::string_view name,
                                                 std::uint8_t* settable) {
  auto target = settable_window(r, name);
  if (!target) return std::nullopt;
  if (!*target) return target->error();
  const XWindowState& s = (*target)->state;
  if (name == "AXMinimized") {
    *settable = minimizable(s);
  } else if (name == "AXFullScreen") {
    *settable = zoomable(s);
  } else {
    // Moved and sized by the window manager, or by the X server itself.
    *settable = s.exists;
  }
  return kSuccess;
}

std::optional<AxError> set_window_attribute(Reader& r, std::string_view name, TypeRef value) {
  auto target = settable_window(r, name);
  if (!target) return std::nullopt;
  if (!*target) return target->error();
  const auto& id = (*target)->id;
  const XWindowState& s = (*target)->state;
  if (!s.exists) return kAttributeUnsupported;
  if (name == "AXMinimized" || name == "AXFullScreen") {
    auto wanted = flag_of(value);
    if (!wanted) return kIllegalArgument;
    if (name == "AXMinimized") {
      if (!minimizable(s)) return kAttributeUnsupported;
      return set_flag(*id, *wanted, &XWindowState::minimized, &request_minimized);
    }
    if (!zoomable(s)) return kAttributeUnsupported;
    return set_flag(*id, *wanted, &XWindowState::fullscreen, &x_set_fullscreen);
  }
  const LiveElement& window = r.element();
  if (name == "AXPosition") {
    Point point;
    if (!value_get(value, kValuePoint, &point)) return kIllegalArgument;
    const auto before = extents_now(window);
    if (!before) return kCannotComplete;
    if (!x_move_resize(*id, point, std::nullopt)) return kCannotComplete;
    // Where the window manager keeps windows on the screen, a frame asked
    // to lie beyond an edge comes to rest between that place and the edge.
    return wait_until([&] {
      auto now = extents_now(window);
      return now && window_fit::place_given(s.screen, before->size, point, now->origin);
    })
               ? kSuccess
               : kCannotComplete;
  }
  Size size;
  if (!value_get(value, kValueSize, &size)) return kIllegalArgument;
  // The size asked for is the frame's, as the window reads it; the client
  // gets what the window manager's frame leaves, in the steps of its size
  // hints (a terminal's character cells).
  const Size frame{double(s.frame[0] + s.frame[1]), double(s.frame[2] + s.frame[3])};
  const Size client{size.width - frame.width, size.height - frame.height};
  if (client.width < 1 || client.height < 1) return kIllegalArgument;
  if (!x_move_resize(*id, std::nullopt, client)) return kCannotComplete;
  return wait_until([&] {
    auto now = extents_now(window);
    return now &&
           window_fit::size_given(s.size_hints, client,
                                  {now->size.width - frame.width, now->size.height - frame.height});
  })
             ? kSuccess
             : kCannotComplete;
}

AxError read_button_attribute(const LiveElement& button, std::string_view name, TypeRef* out) {
  const bool close = button.kind == Kind::CloseButton;
  if (name == "AXRole") {
    *out = create_string("AXButton");
  } else if (name == "AXSubrole") {
    *out = create_string(close ? "AXCloseButton" : "AXZoomButton");
  } else if (name == "AXParent" || name == "AXWindow") {
    *out = new LiveElement(Kind::Accessible, button.bus, button.path, button.pid.load());
  } else if (name == "AXEnabled") {
    *out = boolean(true);
  } else {
    return kAttributeUnsupported;
  }
  return kSuccess;
}

AxError press_button(const LiveElement& button) {
  LiveElement window(Kind::Accessible, button.bus, button.path, button.pid.load());
  Reader reader(window);
  auto id = x_window_of(reader);
  const XWindowState s = id ? x_window_state(*id) : XWindowState{};
  if (button.kind == Kind::CloseButton) {
    if (!closable(s)) return kActionUnsupported;
    if (!x_close(*id)) return kCannotComplete;
    // Closed: the window is gone, or withdrawn (unmapped and not iconic).
    return wait_until([&] {
      const XWindowState now = x_window_state(*id);
      return !now.exists || (!now.viewable && !now.minimized);
    })
               ? kSuccess
               : kCannotComplete;
  }
  // The zoom button takes the window into full screen and back, as the
  // platform's green button does.
  if (!zoomable(s)) return kActionUnsupported;
  return set_flag(*id, !s.fullscreen, &XWindowState::fullscreen, &x_set_fullscreen);
}

}  // namespace linux_host::accessibility::live::internal

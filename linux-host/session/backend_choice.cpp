#include "linux-host/session/backend_choice.hpp"

namespace linux_host::session {

using wayland::BackendProbe;

std::string_view backend_name(Backend b) {
  switch (b) {
    case Backend::mutter:
      return "mutter";
    case Backend::wlroots:
      return "wlroots";
    case Backend::kwin:
      return "kwin";
    case Backend::none:
      break;
  }
  return "none";
}

Backend backend_of(const BackendProbe& p) {
  // mutter's screen cast is linked to its remote-desktop session, so both
  // must answer.
  if (p.screen_cast && p.remote_desktop) return Backend::mutter;
  // KWin offers some wlroots protocols (data control) but never screencopy;
  // its own signs come first all the same.
  if (p.kwin_bus || p.kde_globals || p.kwin_screencast) return Backend::kwin;
  if (p.screencopy) return Backend::wlroots;
  return Backend::none;
}

bool serves_screen_capture(const BackendProbe& p) {
  switch (backend_of(p)) {
    case Backend::kwin:
      // Another account's probe cannot see the grant: the agent says.
      return !p.own_grants || p.kwin_screencast;
    case Backend::mutter:
    case Backend::wlroots:
      return true;
    case Backend::none:
      break;
  }
  return false;
}

bool serves_input(const BackendProbe& p) {
  switch (backend_of(p)) {
    case Backend::mutter:
      return p.keyboard && p.pointer;
    case Backend::wlroots:
      return p.virtual_pointer && p.virtual_keyboard;
    case Backend::kwin:
      return !p.own_grants || p.kwin_keys();
    case Backend::none:
      break;
  }
  return false;
}

bool serves_clipboard(const BackendProbe& p) {
  switch (backend_of(p)) {
    case Backend::mutter:
      return true;
    case Backend::wlroots:
    case Backend::kwin:
      return p.data_control;
    case Backend::none:
      break;
  }
  return false;
}

std::string refusal_of(const BackendProbe& p) {
  const Backend b = backend_of(p);
  if (b == Backend::kwin && p.own_grants && !p.kwin_granted()) {
    std::string lacks;
    if (!p.kwin_screencast) lacks = "zkde_screencast_unstable_v1";
    if (!p.kwin_keys()) {
      if (!lacks.empty()) lacks += " and ";
      lacks += p.fake_input_version == 0 ? std::string("org_kde_kwin_fake_input")
                                         : "org_kde_kwin_fake_input version 4 (it offers version " +
                                               std::to_string(p.fake_input_version) + ")";
    }
    if (!p.kwin_grant_problem.empty()) {
      return "KWin does not grant this agent " + lacks + ": " + p.kwin_grant_problem;
    }
    return "this KDE Plasma desktop cannot be controlled remotely: its KWin does not offer " +
           lacks + " to this agent, although the agent's desktop entry grants them";
  }
  if (b != Backend::none) return "";
  std::string text =
      "this Wayland desktop cannot be controlled remotely: its compositor offers neither "
      "org.gnome.Mutter.ScreenCast and org.gnome.Mutter.RemoteDesktop on the session bus nor the "
      "wlroots screencopy protocol nor KDE Plasma's KWin";
  if (!p.wayland_connects && !p.screen_cast && !p.remote_desktop) {
    text += " (neither its Wayland socket nor its session bus answered)";
  }
  return text;
}

std::string screen_capture_missing(const BackendProbe& p) {
  // KWin grants the cast by its desktop entry: the refusal says what to mend.
  if (backend_of(p) == Backend::kwin && !p.kwin_screencast) return refusal_of(p) + ".";
  return "this Wayland compositor offers no screen cast. Use GNOME, whose "
         "org.gnome.Mutter.ScreenCast and RemoteDesktop answer on the session bus "
         "(with PipeWire and WirePlumber running), or a wlroots compositor with "
         "the screencopy protocol.";
}

std::string input_missing(const BackendProbe& p) {
  switch (backend_of(p)) {
    case Backend::kwin:
      // As for the cast: KWin's fake input is granted by the desktop entry.
      return refusal_of(p) + ".";
    case Backend::mutter:
      return "mutter's org.gnome.Mutter.RemoteDesktop does not offer both keyboard and "
             "pointer in this session. Use a mutter that offers them.";
    case Backend::wlroots:
      return "this compositor lacks the virtual pointer or virtual keyboard protocol "
             "(zwlr_virtual_pointer_manager_v1, zwp_virtual_keyboard_manager_v1) through which "
             "input is posted. Use a compositor that offers both.";
    case Backend::none:
      break;
  }
  return "this Wayland compositor offers no way to post input: neither mutter's "
         "org.gnome.Mutter.RemoteDesktop nor the wlroots virtual pointer and keyboard.";
}

}  // namespace linux_host::session

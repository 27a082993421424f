#include "linux-host/session/chooser.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "linux-host/desktop/cg_events.hpp"
#include "linux-host/desktop/pasteboard.hpp"
#include "linux-host/desktop/screen_capture.hpp"
#include "linux-host/facilities/atspi/status.hpp"
#include "linux-host/facilities/kwin/desktop_grant.hpp"
#include "linux-host/facilities/kwin/kwin_displays.hpp"
#include "linux-host/facilities/kwin/kwin_poster.hpp"
#include "linux-host/facilities/logind/logind.hpp"
#include "linux-host/facilities/wayland/compositor_events.hpp"
#include "linux-host/facilities/wayland/compositor_pasteboard.hpp"
#include "linux-host/facilities/wayland/mutter_displays.hpp"
#include "linux-host/facilities/wayland/mutter_poster.hpp"
#include "linux-host/facilities/wayland/mutter_session.hpp"
#include "linux-host/facilities/wayland/wlr_displays.hpp"
#include "linux-host/facilities/wayland/wlr_poster.hpp"
#include "linux-host/facilities/wayland/wlr_session.hpp"
#include "linux-host/facilities/x11/displays.hpp"
#include "linux-host/facilities/x11/x11_connection.hpp"
#include "linux-host/facilities/x11/x11_pasteboard.hpp"
#include "linux-host/facilities/x11/x_capture.hpp"
#include "linux-host/facilities/x11/x_events.hpp"
#include "linux-host/facilities/x11/xtest_poster.hpp"
#include "pelm-base/src/log/log.hpp"

namespace linux_host::session {

namespace {

// How long a compositor that did not answer the first probe in time is
// given to answer it again.
constexpr std::chrono::milliseconds kFirstAnswerTimeout{6000};

// One answer of the desktop, asked again once it is a second old: counted
// from the start of the asking, or (`from_answer`) from its end, for a
// probe that may take its whole time out.
template <class T>
class Kept {
 public:
  explicit Kept(bool from_answer = false) : from_answer_(from_answer) {}

  template <class Probe>
  T get(Probe probe) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!have_ || now - taken_ >= std::chrono::seconds(1)) {
      last_ = probe();
      taken_ = from_answer_ ? std::chrono::steady_clock::now() : now;
      have_ = true;
    }
    return last_;
  }

 private:
  const bool from_answer_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point taken_;
  bool have_ = false;
  T last_{};
};

class ProbedDesktop final : public session_facts::DesktopAllowance {
 public:
  bool screen_capture() override {
    if (wayland_desktop()) return serves_screen_capture(wayland_probe());
    return x_capture_.get([] {
      const auto facts = x11::probe_desktop();
      return facts.display_opens && facts.root_window_readable;
    });
  }
  bool input_injection() override {
    if (wayland_desktop()) return serves_input(wayland_probe());
    return x_input_.get([] { return x11::probe_desktop().xtest; });
  }
  bool accessibility() override {
    return accessibility_.get(
        [] { return accessibility::desktop_accessibility_problem().empty(); });
  }

 private:
  Kept<bool> x_capture_;
  Kept<bool> x_input_;
  Kept<bool> accessibility_;
};

// The facilities in use, behind one lock.
struct Chosen {
  std::mutex mutex;
  Facilities facilities;
};

Chosen& chosen() {
  static Chosen instance;
  return instance;
}

// The facility of `slot`, made by `make` when there is none. It is made
// outside the lock, as making it may ask the desktop (which can take the
// probe's whole time out); a facility put in place meanwhile wins.
template <class T, class Make>
std::shared_ptr<T> facility(std::shared_ptr<T> Facilities::*slot, Make make) {
  Chosen& c = chosen();
  {
    std::lock_guard lock(c.mutex);
    if (auto in_use = c.facilities.*slot) return in_use;
  }
  std::shared_ptr<T> made = make();
  std::lock_guard lock(c.mutex);
  std::shared_ptr<T>& in_use = c.facilities.*slot;
  if (!in_use) in_use = std::move(made);
  return in_use;
}

// The poster of the Wayland compositor's backend (one for the process; the
// event calls post through it too); null on an X11 desktop or when the
// compositor offers no backend.
std::shared_ptr<wayland::CompositorPoster> compositor_poster() {
  static std::mutex mutex;
  static std::shared_ptr<wayland::CompositorPoster> poster;
  static bool picked = false;
  std::lock_guard lock(mutex);
  if (!picked) {
    picked = true;
    switch (wayland_backend()) {
      case session::Backend::mutter:
        poster = std::make_shared<wayland::MutterPoster>();
        break;
      case session::Backend::wlroots:
        poster = std::make_shared<wayland::WlrootsPoster>();
        break;
      case session::Backend::kwin:
        poster = std::make_shared<kwin::KwinPoster>();
        break;
      case session::Backend::none:
        break;
    }
  }
  return poster;
}

}  // namespace

bool wayland_desktop() {
  // A process stays in its session, and a session keeps its type.
  static const bool wayland = [] {
    if (const auto id = sessions::own_session_id()) {
      if (const auto s = sessions::logind_session(*id)) return s->type == "wayland";
    }
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type != nullptr && std::string_view(type) == "wayland";
  }();
  return wayland;
}

wayland::BackendProbe wayland_probe() {
  static Kept<wayland::BackendProbe> kept(/*from_answer=*/true);
  return kept.get([] {
    // A compositor too slow to list its globals in time says nothing of
    // what it offers: the last answer holds rather than a desktop that
    // seems to withdraw the screen (and the session's agents with it).
    static std::optional<wayland::BackendProbe> answered;
    auto probe = wayland::probe(wayland::own_endpoints());
    if (probe.wayland_timed_out && answered) return *answered;
    // Nor does it before the first answer: the compositor is asked again,
    // waiting longer, before this process decides from what it saw. KWin
    // checks a new client's executable before it lists its globals, which
    // on a loaded machine takes longer than the probe's usual time.
    if (probe.wayland_timed_out) {
      PELM_INFO("linux_host::session", "the compositor did not list its globals in " +
                                           std::to_string(wayland::kProbeTimeout.count()) +
                                           " ms; asking again");
      probe = wayland::probe(wayland::own_endpoints(), kFirstAnswerTimeout);
    }
    // KWin withholding its protocols from this process: say whether its
    // desktop entry is to blame.
    if (backend_of(probe) == session::Backend::kwin && !probe.kwin_granted()) {
      probe.kwin_grant_problem = kwin::own_grant_problem();
    }
    if (!probe.wayland_timed_out) answered = probe;
    return probe;
  });
}

Backend wayland_backend() {
  return wayland_desktop() ? backend_of(wayland_probe()) : Backend::none;
}

std::shared_ptr<session_facts::DesktopAllowance> desktop_allowance() {
  static const auto desktop = std::make_shared<ProbedDesktop>();
  return desktop;
}

#ifdef PELM_TEST_HOOKS
void replace_for_tests(const std::function<void(Facilities&)>& change) {
  Chosen& c = chosen();
  std::lock_guard lock(c.mutex);
  change(c.facilities);
}
#endif

}  // namespace linux_host::session

// ---- Which backend serves each interface ----

namespace linux_host::input {

std::shared_ptr<EventPoster> system_poster() {
  return session::facility(&session::Facilities::poster, []() -> std::shared_ptr<EventPoster> {
    // A Wayland desktop's input goes to its compositor's backend.
    if (auto compositor = session::compositor_poster()) return compositor;
    return std::make_shared<XTestPoster>();
  });
}

}  // namespace linux_host::input

namespace linux_host::input_events {

std::shared_ptr<EventTarget> system_target() {
  static const std::shared_ptr<EventTarget> target = []() -> std::shared_ptr<EventTarget> {
    if (auto compositor = session::compositor_poster()) {
      return std::make_shared<wayland::CompositorEvents>(std::move(compositor));
    }
    return std::make_shared<x_events::XEvents>();
  }();
  return target;
}

}  // namespace linux_host::input_events

namespace linux_host::pasteboard {

std::shared_ptr<Pasteboard> general() {
  // A Wayland desktop's clipboard is its compositor's: mutter's of the
  // live remote-desktop session, or the data control of a wlroots
  // compositor or of KWin, which the wlroots session serves.
  static const std::shared_ptr<Pasteboard> board = []() -> std::shared_ptr<Pasteboard> {
    switch (session::wayland_backend()) {
      case session::Backend::mutter:
        // Before an attempt's capture opens the remote-desktop session the
        // clipboard is there to be had when mutter still offers it: the
        // agent's hello says so before any session exists.
        return std::make_shared<wayland::CompositorPasteboard>(
            []() -> std::shared_ptr<wayland::ClipboardBackend> {
              return wayland::MutterSession::live();
            },
            wayland::CompositorPasteboardOptions{},
            [] { return session::serves_clipboard(session::wayland_probe()); });
      case session::Backend::wlroots:
      case session::Backend::kwin:
        return std::make_shared<wayland::CompositorPasteboard>(
            []() -> std::shared_ptr<wayland::ClipboardBackend> {
              return wayland::WlrSession::shared();
            });
      case session::Backend::none:
        break;
    }
    return std::make_shared<X11Pasteboard>();
  }();
  return board;
}

}  // namespace linux_host::pasteboard

namespace linux_host::screen_capture {

const SessionCapture& system_capture() {
  // Window screenshots read the X server, in a Wayland desktop its
  // Xwayland; the compositor keeps the places of its own clients' windows
  // to itself.
  static const SessionCapture capture{std::make_shared<x_capture::XCapture>(),
                                      session::wayland_desktop()};
  return capture;
}

namespace {

// Whether the desktop has windows of no known place is this capture's, and
// the accessibility backend asks it, perhaps before anything else of the
// chooser is used: the decision is put in place as the chooser is loaded,
// and made at the first question from what the capture is made from (the
// desktop's kind), so that a program that never captures does not link the
// capture for it.
[[maybe_unused]] const bool g_unplaced_decided = [] {
  decide_unplaced_windows_by([] { return session::wayland_desktop(); });
  return true;
}();

}  // namespace

}  // namespace linux_host::screen_capture

namespace linux_host::display {

std::shared_ptr<DisplayLayer> system() {
  return session::facility(&session::Facilities::displays, []() -> std::shared_ptr<DisplayLayer> {
    // A Wayland desktop's monitors are its compositor's.
    switch (session::wayland_backend()) {
      case session::Backend::mutter:
        return std::make_shared<wayland::MutterDisplays>();
      case session::Backend::wlroots:
        return std::make_shared<wayland::WlrootsDisplays>();
      case session::Backend::kwin:
        return std::make_shared<kwin::KwinDisplays>();
      case session::Backend::none:
        break;
    }
    return std::make_shared<X11Displays>();
  });
}

}  // namespace linux_host::display

namespace linux_host::session_facts {

std::shared_ptr<PermissionStore> system_permissions() {
  return session::facility(&session::Facilities::permissions, [] {
    return std::make_shared<HostPermissions>(session::desktop_allowance());
  });
}

std::shared_ptr<SessionFacts> system() {
  return session::facility(&session::Facilities::session_facts,
                           [] { return std::make_shared<HostSessionFacts>(); });
}

}  // namespace linux_host::session_facts

namespace linux_host::power {

std::shared_ptr<PowerAssertions> system() {
  return session::facility(&session::Facilities::power, [] {
    // The display is woken as user activity would: the X server's screen
    // saver is reset (in a Wayland desktop its Xwayland's, when DISPLAY
    // names one).
    return std::make_shared<LogindPower>(&x11::reset_screen_saver);
  });
}

}  // namespace linux_host::power

namespace linux_host::admin_prompt {

std::shared_ptr<AdminPrompt> system_prompt() {
  return session::facility(&session::Facilities::admin_prompt,
                           [] { return std::make_shared<PkexecPrompt>(); });
}

}  // namespace linux_host::admin_prompt

// What a Wayland compositor offers for remote control, asked of the
// compositor itself:
// - mutter (GNOME): org.gnome.Mutter.ScreenCast and
//   org.gnome.Mutter.RemoteDesktop answer on the session's bus, the latter
//   with the keyboard and pointer among its device types;
// - wlroots (sway and others): the screencopy, virtual-pointer,
//   virtual-keyboard and data-control globals on the compositor's socket;
// - KWin (KDE Plasma): org.kde.KWin on the session bus or KDE's own globals
//   (org_kde_plasma_shell, kde_output_device_v2) on its socket, which any
//   client sees. Its screen cast (zkde_screencast_unstable_v1) and fake
//   input (org_kde_kwin_fake_input) are offered only to a client whose
//   executable a desktop entry grants them (X-KDE-Wayland-Interfaces): a
//   probe of another account's desktop (probe_as from root, whose
//   executable KWin cannot read) sees KWin's signs alone and takes the
//   desktop as served; the agent, asking for itself from the granted
//   executable, sees what it really got, and a grant that KWin does not
//   honour is its refusal.
// The probe gathers these facts; which backend they name, what it serves
// and what a desktop lacks is the session's chooser's decision
// (linux-host/session/backend_choice.hpp).
//
// The calls must come from the session's user (its bus takes no other), so
// a root process probes through `probe_as`, which runs the probe on a thread
// of its own with the account's credentials (Linux keeps credentials per
// thread); nothing else of the process changes.
//
// Every call is bounded: a compositor or bus that does not answer within the
// probe's time counts as absent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sd_bus_message;

namespace linux_host::wayland {

// Where the session's compositor is reached.
struct Endpoints {
  std::string bus_address;     // the session bus (D-Bus address), or empty
  std::string wayland_socket;  // the compositor's socket (absolute path), or empty
};

struct BackendProbe {
  bool wayland_connects = false;
  // The compositor connected but did not list its globals in time (a
  // loaded machine): what it offers is not known, not absent.
  bool wayland_timed_out = false;
  // mutter's interfaces on the session bus
  bool screen_cast = false;
  bool remote_desktop = false;
  bool keyboard = false;
  bool pointer = false;
  // wlroots globals
  bool screencopy = false;
  bool virtual_pointer = false;
  bool virtual_keyboard = false;
  bool data_control = false;
  // KWin's signs that any client sees
  bool kwin_bus = false;     // org.kde.KWin on the session bus
  bool kde_globals = false;  // org_kde_plasma_shell or kde_output_device_v2
  // KWin's globals for a granted executable only
  bool kwin_screencast = false;
  std::uint32_t fake_input_version = 0;
  // Whether the probe asked as this process itself, so that KWin judged its
  // own executable; false for a probe of another account's desktop, which
  // cannot see KWin's grants.
  bool own_grants = true;
  // Why KWin's grant does not name this process's executable (the desktop
  // entry missing or stale, and what to run), when asked for it
  // (facilities/kwin/desktop_grant.hpp); empty when the entry is right or
  // nobody asked.
  std::string kwin_grant_problem;

  // Whether KWin's fake input takes keys (version 4).
  bool kwin_keys() const;
  // Whether KWin gives this process what remote control needs: the screen
  // cast, and fake input with keys.
  bool kwin_granted() const;
};

// The compositor's socket named by `wayland_display` (absolute, or relative
// to `runtime_dir`), else the first `wayland-*` socket in `runtime_dir`;
// empty when there is none.
std::string find_wayland_socket(std::string_view wayland_display, std::string_view runtime_dir);

// The endpoints from a process environment: DBUS_SESSION_BUS_ADDRESS (else
// the user bus in XDG_RUNTIME_DIR), WAYLAND_DISPLAY with XDG_RUNTIME_DIR.
using Environment = std::vector<std::pair<std::string, std::string>>;
Endpoints endpoints_of(const Environment& env);
// The same from this process's own environment.
Endpoints own_endpoints();

constexpr std::chrono::milliseconds kProbeTimeout{2000};

BackendProbe probe(const Endpoints& where, std::chrono::milliseconds timeout = kProbeTimeout);

// The probe with the given account's credentials (for a root caller).
BackendProbe probe_as(uid_t uid, gid_t gid, const Endpoints& where,
                      std::chrono::milliseconds timeout = kProbeTimeout);

// The readers of the compositor's answers, apart from the calls that get
// them. A Properties.Get reply of mutter's: the value when its variant holds
// one of `type` ('i' or 'u'), read as 32 bits.
std::optional<std::uint32_t> read_property_reply(sd_bus_message* reply, char type);
// mutter's answers (absent: the property did not answer) into `out`.
void note_mutter_answers(BackendProbe& out, std::optional<std::int32_t> screen_cast_version,
                         std::optional<std::uint32_t> device_types);
// A global that the compositor's registry announces, into `out`.
void note_global(BackendProbe& out, std::string_view interface, std::uint32_t version);

}  // namespace linux_host::wayland

#include "linux-host/test_doubles/headless_mutter.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "linux-host/test_doubles/headless_session.hpp"

namespace linux_host::wayland::testing {

namespace fs = std::filesystem;

namespace {

// The session's first process: the bus, PipeWire, WirePlumber and mutter,
// and "ready" once mutter's ScreenCast answers. Its own settings stay in
// memory and its state in the private home. Each program dies with the
// script (setpriv's parent-death signal), the script with the test.
constexpr const char* kScript = R"(
set -u
base=$1 rt=$2 size=$3
export HOME="$base/home" XDG_RUNTIME_DIR="$rt" XDG_CONFIG_HOME="$base/home/.config"
export XDG_STATE_HOME="$base/home/.local/state" XDG_DATA_HOME="$base/home/.local/share"
export XDG_CACHE_HOME="$base/home/.cache" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
export DBUS_SESSION_BUS_ADDRESS="unix:path=$rt/bus"
unset DISPLAY WAYLAND_DISPLAY XDG_SESSION_ID XDG_SESSION_TYPE
own="setpriv --pdeathsig KILL"
$own dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" &
for i in $(seq 100); do [ -S "$rt/bus" ] && break; sleep 0.05; done
$own pipewire &
for i in $(seq 100); do [ -S "$rt/pipewire-0" ] && break; sleep 0.05; done
$own wireplumber &
$own mutter --headless --virtual-monitor "$size" --wayland --no-x11 --wayland-display wayland-pelm &
for i in $(seq 400); do
  if [ -S "$rt/wayland-pelm" ] && dbus-send --session --print-reply \
      --dest=org.gnome.Mutter.ScreenCast /org/gnome/Mutter/ScreenCast \
      org.freedesktop.DBus.Properties.Get string:org.gnome.Mutter.ScreenCast \
      string:Version >/dev/null 2>&1; then
    : > "$base/ready"; break
  fi
  sleep 0.05
done
wait
)";

}  // namespace

std::optional<HeadlessMutter> HeadlessMutter::start(const Options& options, std::string* why) {
  auto fail = [&](std::string text) -> std::optional<HeadlessMutter> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  for (const char* tool : {"/usr/bin/mutter", "/usr/bin/pipewire", "/usr/bin/wireplumber",
                           "/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/setpriv"}) {
    if (!fs::exists(tool)) return fail(std::string("no ") + tool);
  }
  auto folders = make_session_folders("pelm-mutter", options, why);
  if (!folders) return std::nullopt;
  HeadlessMutter m;
  m.base_ = folders->base;
  m.runtime_ = folders->runtime;
  m.own_runtime_ = folders->own_runtime;

  const std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
  m.pid_ = start_session_script(SessionScript{kScript,
                                              {m.base_.string(), m.runtime_.string(), size},
                                              options.as,
                                              options.mount_namespace_of,
                                              m.log_file()});
  if (m.pid_ < 0) return fail("fork failed");
  if (!wait_until_ready(m.pid_, m.base_ / "ready", m.log_file(), kStartLimitSeconds, why))
    return std::nullopt;
  return m;
}

HeadlessMutter::HeadlessMutter(HeadlessMutter&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      base_(std::exchange(o.base_, {})),
      runtime_(std::move(o.runtime_)),
      own_runtime_(o.own_runtime_) {}

HeadlessMutter::~HeadlessMutter() { stop(); }

void HeadlessMutter::stop() { end_session(pid_, base_); }

std::vector<std::pair<std::string, std::string>> HeadlessMutter::client_environment() const {
  return {{"XDG_RUNTIME_DIR", runtime_.string()},
          {"WAYLAND_DISPLAY", wayland_display()},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
          {"XDG_SESSION_TYPE", "wayland"}};
}

pid_t HeadlessMutter::compositor_pid() const {
  return pid_ > 0 ? descendant_named(pid_, "mutter") : 0;
}

void HeadlessMutter::kill_compositor() const {
  if (const pid_t p = compositor_pid(); p > 0) ::kill(p, SIGKILL);
}

}  // namespace linux_host::wayland::testing

#include "linux-host/test_doubles/headless_mutter.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iomanip>
#include <sstream>

#include "linux-host/test_doubles/headless_session.hpp"

namespace linux_host::wayland::testing {

namespace fs = std::filesystem;

namespace {

// The session's first process: the bus, PipeWire, WirePlumber and mutter
// with one virtual monitor per size in $3, and "ready" once mutter's
// ScreenCast answers and the layout in $4 (when given) is applied. Its
// settings are a key file in the private home, with GNOME's fractional
// scaling turned on (a logical layout, as a GNOME user who scales has), and
// its state is in that home. Each program dies with the script (setpriv's
// parent-death signal), the script with the test.
constexpr const char* kScript = R"(
set -u
base=$1 rt=$2 sizes=$3 layout=$4 extras=$5
export HOME="$base/home" XDG_RUNTIME_DIR="$rt" XDG_CONFIG_HOME="$base/home/.config"
export XDG_STATE_HOME="$base/home/.local/state" XDG_DATA_HOME="$base/home/.local/share"
export XDG_CACHE_HOME="$base/home/.cache" GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1
export DBUS_SESSION_BUS_ADDRESS="unix:path=$rt/bus"
unset DISPLAY WAYLAND_DISPLAY XDG_SESSION_ID XDG_SESSION_TYPE
mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
printf "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n" \
  > "$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"
own="setpriv --pdeathsig KILL"
$own dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" &
for i in $(seq 100); do [ -S "$rt/bus" ] && break; sleep 0.05; done
$own pipewire &
for i in $(seq 100); do [ -S "$rt/pipewire-0" ] && break; sleep 0.05; done
$own wireplumber &
if [ "$extras" = yes ]; then
  $own /usr/libexec/at-spi-bus-launcher --launch-immediately &
  $own pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
    -L module-native-protocol-unix -L module-null-sink -L module-always-sink &
  for i in $(seq 100); do [ -S "$rt/pulse/native" ] && break; sleep 0.05; done
fi
monitors=""
for size in $sizes; do monitors="$monitors --virtual-monitor $size"; done
$own mutter --headless $monitors --wayland --no-x11 --wayland-display wayland-pelm &
dc="--session --dest org.gnome.Mutter.DisplayConfig --object-path /org/gnome/Mutter/DisplayConfig"
for i in $(seq 400); do
  if [ -S "$rt/wayland-pelm" ] && dbus-send --session --print-reply \
      --dest=org.gnome.Mutter.ScreenCast /org/gnome/Mutter/ScreenCast \
      org.freedesktop.DBus.Properties.Get string:org.gnome.Mutter.ScreenCast \
      string:Version >/dev/null 2>&1; then
    if [ -n "$layout" ]; then
      serial=$(gdbus call $dc --method org.gnome.Mutter.DisplayConfig.GetCurrentState |
        sed -n 's/^(uint32 \([0-9]*\),.*/\1/p')
      gdbus call $dc --method org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig \
        "$serial" 1 "$layout" "{'layout-mode': <uint32 1>}" >/dev/null || exit 1
    fi
    : > "$base/ready"; break
  fi
  sleep 0.05
done
wait
)";

// The logical monitors of ApplyMonitorsConfig for `monitors` as
// places_of() places them (GVariant text); empty for one monitor at
// scale 1, which mutter lays out so itself.
std::string layout_of(const std::vector<HeadlessMonitor>& monitors) {
  if (monitors.size() == 1 && monitors.front().scale == 1.0) return "";
  const auto places = places_of(monitors);
  bool any_primary = false;
  for (const auto& m : monitors) any_primary = any_primary || m.primary;
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    const bool primary = m.primary || (!any_primary && i == 0);
    out << (i > 0 ? ", " : "") << "(" << places[i].x << ", 0, " << std::fixed
        << std::setprecision(17) << m.scale << ", uint32 0, " << (primary ? "true" : "false")
        << ", [('Meta-" << i << "', '" << m.width << "x" << m.height << "@60.000', @a{sv} {})])";
  }
  out << "]";
  return out.str();
}

}  // namespace

std::optional<HeadlessMutter> HeadlessMutter::start(const Options& options, std::string* why) {
  auto fail = [&](std::string text) -> std::optional<HeadlessMutter> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  for (const char* tool :
       {"/usr/bin/mutter", "/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-daemon",
        "/usr/bin/dbus-send", "/usr/bin/gdbus", "/usr/bin/setpriv"}) {
    if (!fs::exists(tool)) return fail(std::string("no ") + tool);
  }
  auto folders = make_session_folders("pelm-mutter", options, why);
  if (!folders) return std::nullopt;
  HeadlessMutter m;
  m.base_ = folders->base;
  m.runtime_ = folders->runtime;
  m.own_runtime_ = folders->own_runtime;

  const auto monitors = monitors_of(options);
  std::string sizes;
  for (const auto& monitor : monitors) {
    sizes += (sizes.empty() ? "" : " ") + std::to_string(monitor.width) + "x" +
             std::to_string(monitor.height);
  }
  m.pid_ = start_session_script(
      SessionScript{kScript,
                    {m.base_.string(), m.runtime_.string(), sizes, layout_of(monitors),
                     options.accessibility_and_sound ? "yes" : "no"},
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

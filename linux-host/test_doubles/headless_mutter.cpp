#include "linux-host/test_doubles/headless_mutter.hpp"

#include <iomanip>
#include <sstream>

namespace linux_host::wayland::testing {

namespace {

// mutter's part of the session: the bus, PipeWire, WirePlumber and mutter
// with one virtual monitor per size in $1, ready once mutter's ScreenCast
// answers and the layout in $2 (when given) is applied. Its settings are a
// key file in the private home, with GNOME's fractional scaling turned on (a
// logical layout, as a GNOME user who scales has).
constexpr const char* kScript = R"(
sizes=$1 layout=$2 extras=$3
export GSETTINGS_BACKEND=keyfile
mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
printf "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n" \
  > "$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"
session_bus
if [ "$extras" = yes ]; then
  $own /usr/libexec/at-spi-bus-launcher --launch-immediately &
  $own pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
    -L module-native-protocol-unix -L module-null-sink -L module-always-sink &
  wait_socket "$rt/pulse/native" 100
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
    ready wayland-pelm; break
  fi
  sleep 0.05
done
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
  const auto monitors = monitors_of(options);
  std::string sizes;
  for (const auto& monitor : monitors) {
    sizes += (sizes.empty() ? "" : " ") + std::to_string(monitor.width) + "x" +
             std::to_string(monitor.height);
  }
  HeadlessMutter m;
  const CompositorRecipe recipe{
      .name = "mutter",
      .compositor = "mutter",
      .tools = {"/usr/bin/mutter", "/usr/bin/dbus-send", "/usr/bin/gdbus"},
      .session_bus = true,
      .script = kScript,
      .args = {sizes, layout_of(monitors), options.accessibility_and_sound ? "yes" : "no"}};
  if (!m.launch(recipe, options, {}, why)) return std::nullopt;
  return m;
}

}  // namespace linux_host::wayland::testing

#include "linux-host/test_doubles/headless_kwin.hpp"

#include <sys/stat.h>

namespace linux_host::wayland::testing {

namespace fs = std::filesystem;

namespace {

// KWin's part of the session: the bus, PipeWire, WirePlumber and KWin, ready
// once org.kde.KWin is on the bus and the socket is there. KWin's settings
// (and the window rules in $5, when given) stay in the private home.
//
// As a Plasma login does, KDE's service database of the data folders is
// built before KWin starts: KWin finds the desktop entries that grant its
// protocols through it, and without one it would build it itself as its
// first client connects.
//
// The seat's keys do not repeat (the keyboard setting "no repeat"): a
// client repeats a held key by itself, and a test's key, pressed and
// released as two events, must not pass for a held one when the machine is
// slow to deliver the release.
constexpr const char* kScript = R"(
data=$1 width=$2 height=$3 outputs=$4 rules=$5
export XDG_DATA_DIRS="$data" KDE_FULL_SESSION=true
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
printf '[Keyboard]\nKeyRepeat=nothing\n' > "$XDG_CONFIG_HOME/kcminputrc"
if [ -n "$rules" ]; then
  printf '%s' "$rules" > "$XDG_CONFIG_HOME/kwinrulesrc"
fi
session_bus
kbuildsycoca5 --noincremental || echo "kbuildsycoca5 failed: $?"
$own "$base/kwin_wayland" --virtual --no-lockscreen --no-global-shortcuts --no-kactivities \
  --width "$width" --height "$height" --output-count "$outputs" --socket wayland-pelm &
for i in $(seq 600); do
  if [ -S "$rt/wayland-pelm" ] && dbus-send --session --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.kde.KWin 2>/dev/null |
      grep -q true; then
    ready wayland-pelm; break
  fi
  sleep 0.05
done
)";

}  // namespace

std::optional<HeadlessKwin> HeadlessKwin::start(const Options& options, std::string* why) {
  const std::string data_dirs =
      (options.data_dir.empty() ? std::string() : options.data_dir.string() + ":") +
      "/usr/local/share:/usr/share";
  HeadlessKwin k;
  const CompositorRecipe recipe{
      .name = "kwin",
      .compositor = "kwin_wayland",
      .tools = {"/usr/bin/kwin_wayland", "/usr/bin/dbus-send", "/usr/bin/kbuildsycoca5"},
      .refuses_root = "KWin is run as an account: give one",
      .session_bus = true,
      .script = kScript,
      .args = {data_dirs, std::to_string(options.width), std::to_string(options.height),
               std::to_string(options.outputs), options.window_rules},
      .client_environment = {{"XDG_DATA_DIRS", data_dirs}},
      .limit_s = 30};
  // A plain copy: without the package's file capability.
  auto copy = [](const fs::path& base) -> std::string {
    std::error_code ec;
    fs::copy_file("/usr/bin/kwin_wayland", base / "kwin_wayland", ec);
    if (ec) return "cannot copy kwin_wayland: " + ec.message();
    ::chmod((base / "kwin_wayland").c_str(), 0755);
    return "";
  };
  if (!k.launch(recipe, options, copy, why)) return std::nullopt;
  return k;
}

}  // namespace linux_host::wayland::testing

#include "linux-host/test_doubles/headless_kwin.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "linux-host/test_doubles/headless_session.hpp"

namespace linux_host::wayland::testing {

namespace fs = std::filesystem;

namespace {

// The session's first process: the bus, PipeWire, WirePlumber and KWin, and
// "ready" once org.kde.KWin is on the bus and the socket is there. KWin's
// settings stay in the private home. Each program dies with the script
// (setpriv's parent-death signal), the script with the test.
constexpr const char* kScript = R"(
set -u
base=$1 rt=$2 width=$3 height=$4 outputs=$5 data=$6 rules=$7
export HOME="$base/home" XDG_RUNTIME_DIR="$rt" XDG_CONFIG_HOME="$base/home/.config"
export XDG_STATE_HOME="$base/home/.local/state" XDG_DATA_HOME="$base/home/.local/share"
export XDG_CACHE_HOME="$base/home/.cache" XDG_DATA_DIRS="$data"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$rt/bus" KDE_FULL_SESSION=true NO_AT_BRIDGE=1
unset DISPLAY WAYLAND_DISPLAY XDG_SESSION_ID XDG_SESSION_TYPE QT_QPA_PLATFORM
if [ -n "$rules" ]; then
  mkdir -p "$XDG_CONFIG_HOME" && printf '%s' "$rules" > "$XDG_CONFIG_HOME/kwinrulesrc"
fi
own="setpriv --pdeathsig KILL"
$own dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" &
for i in $(seq 100); do [ -S "$rt/bus" ] && break; sleep 0.05; done
$own pipewire &
for i in $(seq 100); do [ -S "$rt/pipewire-0" ] && break; sleep 0.05; done
$own wireplumber &
$own "$base/kwin_wayland" --virtual --no-lockscreen --no-global-shortcuts --no-kactivities \
  --width "$width" --height "$height" --output-count "$outputs" --socket wayland-pelm &
for i in $(seq 600); do
  if [ -S "$rt/wayland-pelm" ] && dbus-send --session --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.kde.KWin 2>/dev/null |
      grep -q true; then
    : > "$base/ready"; break
  fi
  sleep 0.05
done
wait
)";

}  // namespace

std::optional<HeadlessKwin> HeadlessKwin::start(const Options& options, std::string* why) {
  auto fail = [&](std::string text) -> std::optional<HeadlessKwin> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  for (const char* tool : {"/usr/bin/kwin_wayland", "/usr/bin/pipewire", "/usr/bin/wireplumber",
                           "/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/setpriv"}) {
    if (!fs::exists(tool)) return fail(std::string("no ") + tool);
  }
  if (!options.as && ::geteuid() == 0) return fail("KWin is run as an account: give one");
  auto folders = make_session_folders("pelm-kwin", options, why);
  if (!folders) return std::nullopt;
  HeadlessKwin k;
  k.base_ = folders->base;
  k.runtime_ = folders->runtime;
  k.own_runtime_ = folders->own_runtime;
  // A plain copy: without the package's file capability.
  std::error_code ec;
  fs::copy_file("/usr/bin/kwin_wayland", k.base_ / "kwin_wayland", ec);
  if (ec) return fail("cannot copy kwin_wayland: " + ec.message());
  ::chmod((k.base_ / "kwin_wayland").c_str(), 0755);
  k.data_dirs_ = (options.data_dir.empty() ? std::string() : options.data_dir.string() + ":") +
                 "/usr/local/share:/usr/share";
  k.pid_ = start_session_script(
      SessionScript{kScript,
                    {k.base_.string(), k.runtime_.string(), std::to_string(options.width),
                     std::to_string(options.height), std::to_string(options.outputs), k.data_dirs_,
                     options.window_rules},
                    options.as,
                    options.mount_namespace_of,
                    k.log_file()});
  if (k.pid_ < 0) return fail("fork failed");
  if (!wait_until_ready(k.pid_, k.base_ / "ready", k.log_file(), 30, why)) return std::nullopt;
  return k;
}

HeadlessKwin::HeadlessKwin(HeadlessKwin&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      base_(std::exchange(o.base_, {})),
      runtime_(std::move(o.runtime_)),
      data_dirs_(std::move(o.data_dirs_)),
      own_runtime_(o.own_runtime_) {}

HeadlessKwin::~HeadlessKwin() { stop(); }

void HeadlessKwin::stop() { end_session(pid_, base_); }

std::vector<std::pair<std::string, std::string>> HeadlessKwin::client_environment() const {
  return {{"XDG_RUNTIME_DIR", runtime_.string()},
          {"WAYLAND_DISPLAY", wayland_display()},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
          {"XDG_DATA_DIRS", data_dirs_},
          {"XDG_SESSION_TYPE", "wayland"}};
}

pid_t HeadlessKwin::compositor_pid() const {
  return pid_ > 0 ? descendant_named(pid_, "kwin_wayland") : 0;
}

void HeadlessKwin::kill_compositor() const {
  if (const pid_t p = compositor_pid(); p > 0) ::kill(p, SIGKILL);
}

}  // namespace linux_host::wayland::testing

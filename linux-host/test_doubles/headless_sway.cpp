#include "linux-host/test_doubles/headless_sway.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "linux-host/test_doubles/headless_session.hpp"

namespace linux_host::wayland::testing {

namespace fs = std::filesystem;

namespace {

// The session's first process: sway with the wlroots headless backend and
// its software renderer, and "ready" with the socket's name once the socket
// is there. sway dies with the script (setpriv's parent-death signal), the
// script with the test.
constexpr const char* kScript = R"(
set -u
base=$1 rt=$2 outputs=$3
export HOME="$base/home" XDG_RUNTIME_DIR="$rt" XDG_CONFIG_HOME="$base/home/.config"
export XDG_STATE_HOME="$base/home/.local/state" XDG_DATA_HOME="$base/home/.local/share"
export XDG_CACHE_HOME="$base/home/.cache"
export WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=$outputs
unset DISPLAY WAYLAND_DISPLAY WAYLAND_SOCKET XDG_SESSION_ID XDG_SESSION_TYPE SWAYSOCK
unset DBUS_SESSION_BUS_ADDRESS
setpriv --pdeathsig KILL sway --config "$base/config" &
for i in $(seq 400); do
  for s in "$rt"/wayland-*; do
    case "$s" in *.lock) continue ;; esac
    if [ -S "$s" ]; then
      basename "$s" > "$base/ready.new" && mv "$base/ready.new" "$base/ready"
      wait
      exit
    fi
  done
  sleep 0.05
done
wait
)";

}  // namespace

std::optional<HeadlessSway> HeadlessSway::start(const Options& options, std::string* why) {
  auto fail = [&](std::string text) -> std::optional<HeadlessSway> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  for (const char* tool : {"/usr/bin/sway", "/usr/bin/setpriv"}) {
    if (!fs::exists(tool)) return fail(std::string("no ") + tool);
  }
  if (!options.as && ::geteuid() == 0) return fail("sway does not run as root: give an account");
  auto folders = make_session_folders("pelm-sway", options, why);
  if (!folders) return std::nullopt;
  HeadlessSway s;
  s.base_ = folders->base;
  s.runtime_ = folders->runtime;
  s.own_runtime_ = folders->own_runtime;
  // The outputs asked for side by side, nothing else on the screen.
  const auto monitors = monitors_of(options);
  const auto places = places_of(monitors);
  std::ofstream config(s.base_ / "config");
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    config << "output HEADLESS-" << i + 1 << " mode " << monitors[i].width << "x"
           << monitors[i].height << " position " << places[i].x << " 0 scale " << monitors[i].scale
           << "\n";
  }
  config << "xwayland disable\n"
            "default_border none\n"
            "default_floating_border none\n"
            "focus_follows_mouse no\n";
  config.close();
  ::chmod((s.base_ / "config").c_str(), 0644);

  s.pid_ = start_session_script(
      SessionScript{kScript,
                    {s.base_.string(), s.runtime_.string(), std::to_string(monitors.size())},
                    options.as,
                    options.mount_namespace_of,
                    s.log_file()});
  if (s.pid_ < 0) return fail("fork failed");
  if (!wait_until_ready(s.pid_, s.base_ / "ready", s.log_file(), kStartLimitSeconds, why))
    return std::nullopt;
  std::ifstream in(s.base_ / "ready");
  std::getline(in, s.display_);
  return s;
}

HeadlessSway::HeadlessSway(HeadlessSway&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      base_(std::exchange(o.base_, {})),
      runtime_(std::move(o.runtime_)),
      display_(std::move(o.display_)),
      own_runtime_(o.own_runtime_) {}

HeadlessSway::~HeadlessSway() { stop(); }

void HeadlessSway::stop() { end_session(pid_, base_); }

std::vector<std::pair<std::string, std::string>> HeadlessSway::client_environment() const {
  return {{"XDG_RUNTIME_DIR", runtime_.string()},
          {"WAYLAND_DISPLAY", display_},
          {"XDG_SESSION_TYPE", "wayland"}};
}

pid_t HeadlessSway::compositor_pid() const { return pid_ > 0 ? descendant_named(pid_, "sway") : 0; }

void HeadlessSway::kill_compositor() const {
  if (const pid_t p = compositor_pid(); p > 0) ::kill(p, SIGKILL);
}

}  // namespace linux_host::wayland::testing

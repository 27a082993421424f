#include "linux-host/test_doubles/headless_sway.hpp"

#include <sys/stat.h>

#include <fstream>

namespace linux_host::wayland::testing {

namespace fs = std::filesystem;

namespace {

// sway's part of the session: sway with the wlroots headless backend and
// its software renderer, its $1 outputs as the config in the base folder
// lays them out, ready with the socket's name once the socket is there.
constexpr const char* kScript = R"sh(
export WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=$1
$own sway --config "$base/config" &
for i in $(seq 400); do
  for s in "$rt"/wayland-*; do
    case "$s" in *.lock) continue ;; esac
    if [ -S "$s" ]; then
      ready "$(basename "$s")"; break 2
    fi
  done
  sleep 0.05
done
)sh";

}  // namespace

std::optional<HeadlessSway> HeadlessSway::start(const Options& options, std::string* why) {
  const auto monitors = monitors_of(options);
  HeadlessSway s;
  const CompositorRecipe recipe{.name = "sway",
                                .compositor = "sway",
                                .tools = {"/usr/bin/sway"},
                                .refuses_root = "sway does not run as root: give an account",
                                .script = kScript,
                                .args = {std::to_string(monitors.size())}};
  // The outputs asked for side by side, nothing else on the screen.
  auto configure = [&](const fs::path& base) -> std::string {
    const auto places = places_of(monitors);
    std::ofstream config(base / "config");
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      config << "output HEADLESS-" << i + 1 << " mode " << monitors[i].width << "x"
             << monitors[i].height << " position " << places[i].x << " 0 scale "
             << monitors[i].scale << "\n";
    }
    config << "xwayland disable\n"
              "default_border none\n"
              "default_floating_border none\n"
              "focus_follows_mouse no\n";
    config.close();
    if (!config) return "cannot write sway's config";
    ::chmod((base / "config").c_str(), 0644);
    return "";
  };
  if (!s.launch(recipe, options, configure, why)) return std::nullopt;
  return s;
}

}  // namespace linux_host::wayland::testing

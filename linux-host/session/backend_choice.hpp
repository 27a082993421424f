// The chooser's decision over the probe's facts (facilities/wayland/
// backend_probe.hpp): which backend a Wayland compositor's offer names, what
// that backend serves, and what a desktop lacks, for the person who would
// mend it. Nothing here asks the desktop, so the service's probes of other
// accounts' sessions and the fuzz targets decide as the chooser does.
#pragma once

#include <string>
#include <string_view>

#include "linux-host/facilities/wayland/backend_probe.hpp"

namespace linux_host::session {

enum class Backend { none, mutter, wlroots, kwin };

std::string_view backend_name(Backend b);

// The backend whose layers serve a desktop with these facts.
Backend backend_of(const wayland::BackendProbe& probe);

// What that backend serves.
bool serves_screen_capture(const wayland::BackendProbe& probe);
bool serves_input(const wayland::BackendProbe& probe);
bool serves_clipboard(const wayland::BackendProbe& probe);

// Empty when the desktop can be served; else what it lacks.
std::string refusal_of(const wayland::BackendProbe& probe);

// What keeps the backend from the screen cast and from input, said as the
// permission window says what is missing (a sentence or two, each ending
// in a full stop); for a backend that serves them, what it would lack.
std::string screen_capture_missing(const wayland::BackendProbe& probe);
std::string input_missing(const wayland::BackendProbe& probe);

}  // namespace linux_host::session

// A client connection to a Wayland compositor's socket, and a round trip
// that waits a bounded time (libwayland's own round trip waits for ever on a
// compositor that stopped answering).
#pragma once

#include <chrono>
#include <memory>
#include <string>

struct wl_display;

namespace linux_host::wayland {

struct DisplayCloser {
  void operator()(wl_display* d) const noexcept;
};
using DisplayPtr = std::unique_ptr<wl_display, DisplayCloser>;

// Connects to the socket at `path`; null when it does not answer.
DisplayPtr connect_display(const std::string& path);

// Sends what is queued and dispatches events until the compositor has
// answered a sync request; false on a time-out or a broken connection.
bool roundtrip(wl_display* display, std::chrono::milliseconds timeout);

}  // namespace linux_host::wayland

// A client connection to a Wayland compositor's socket, and a round trip
// that waits a bounded time (libwayland's own round trip waits for ever on a
// compositor that stopped answering).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct wl_display;
struct wl_seat;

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
// Sends what is queued and dispatches the compositor's events until `done`
// holds (asked after each dispatch) or `timeout` passed; with a zero
// timeout, what has come already and nothing more.
enum class Dispatch { done, timed_out, broken };
Dispatch dispatch_until(wl_display* display, const std::function<bool()>& done,
                        std::chrono::milliseconds timeout);

// The keymap (XKB text) that the seat's keyboard has now, read over
// `display`; empty when it did not come in time. The caller checks that the
// seat has a keyboard.
std::string seat_keymap(wl_display* display, wl_seat* seat, std::chrono::milliseconds timeout);
// The same over a connection of its own to the socket at `path`, of the
// first seat; empty when that seat has no keyboard.
std::string seat_keymap_at(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace linux_host::wayland

// How the whole screen of a Wayland desktop is had from its compositor, as
// the session's chooser gives it (linux-host/session/chooser.cpp): a
// compositor that casts its monitors to PipeWire gives the node of a monitor
// (its backend opens it and holds it open while the node lives); one that
// copies its outputs into the client's buffers on damage gives those copies
// through the wlroots session's ScreenCopy. The native capture layer makes
// its source from what it is given and names no backend.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "pelm-base/src/expected.hpp"

namespace linux_host::compositor_capture {

using Logger = std::function<void(const std::string&)>;

// The PipeWire node of one monitor, held open by the compositor's backend
// while the value lives.
struct PipeWireNode {
  std::uint32_t node_id = 0;
  std::string connector;       // the monitor's name, for the log
  std::shared_ptr<void> keep;  // the backend's session or stream
  // The backend's session or stream is gone, and why.
  std::function<bool()> lost;
  std::function<std::string()> lost_reason;
  // The producer may start streaming without ever sending a first picture
  // of a still screen (mutter 43): a stream that has sent none a while
  // after it began streaming is connected anew, a few times.
  bool reconnect_until_picture = false;
};
// Opens the node of display `display_id` (1 for the first monitor); the
// error says why it cannot be had.
using NodeOpener =
    std::function<std::expected<PipeWireNode, std::string>(std::uint32_t display_id)>;

// A compositor that casts its monitors to PipeWire.
struct PipeWireCast {
  NodeOpener open;
  // When given, opens what the backend knows its monitors through before a
  // monitor is chosen (mutter's session), so that the main display's stream
  // can be started first and alone; what it opens lives as long as this.
  std::function<void()> prepare;
};

// A compositor whose outputs are copied on damage (wlroots' screencopy).
struct OutputCopies {};

// Nothing (an X11 desktop, or a compositor that offers no backend), or how
// the compositor gives its screen.
using Capture = std::variant<std::monostate, PipeWireCast, OutputCopies>;

// The capture of this process's desktop; `log` hears what the backend's
// session says while it opens. Defined by the session's chooser.
Capture system_capture(Logger log);

}  // namespace linux_host::compositor_capture

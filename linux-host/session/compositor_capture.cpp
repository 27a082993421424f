// The chooser's entry for the whole-screen capture of a Wayland desktop
// (desktop/compositor_capture.hpp), in a file of its own so that only the
// capture's users link the backends' screen casts.
#include <memory>
#include <string>
#include <utility>

#include "linux-host/desktop/compositor_capture.hpp"
#include "linux-host/facilities/kwin/kwin_session.hpp"
#include "linux-host/facilities/wayland/mutter_session.hpp"
#include "linux-host/session/chooser.hpp"

namespace linux_host::compositor_capture {

namespace {

// GNOME: the stream of a recorded monitor of the live mutter session (one
// is opened when none lives).
std::expected<PipeWireNode, std::string> mutter_node(std::uint32_t display_id, const Logger& log) {
  auto session = wayland::MutterSession::acquire(log);
  if (!session) return std::unexpected(session.error());
  std::shared_ptr<wayland::MutterSession> held = std::move(*session);
  const auto streams = held->streams();
  if (display_id < 1 || display_id > streams.size()) {
    return std::unexpected("no monitor " + std::to_string(display_id));
  }
  const auto& monitor = streams[display_id - 1];
  return PipeWireNode{monitor.node_id,
                      monitor.connector,
                      held,
                      [held] { return held->lost(); },
                      [held] { return held->lost_reason(); },
                      /*reconnect_until_picture=*/true};
}

// How long KWin is given to make an output's screen cast.
constexpr std::chrono::milliseconds kKwinStreamTimeout{10000};

// KDE Plasma: KWin's screen cast of the output, made for this source, with
// the cursor as metadata.
std::expected<PipeWireNode, std::string> kwin_node(std::uint32_t display_id) {
  auto session = kwin::KwinSession::shared();
  if (!session) {
    return std::unexpected(std::string(
        "KWin does not give this process its screen cast (zkde_screencast_unstable_v1)"));
  }
  if (display_id < 1) return std::unexpected("no monitor " + std::to_string(display_id));
  // KWin makes the node in about a tenth of a second; on a loaded machine
  // it took more than the set-up's usual 3 s.
  auto made = session->stream_output(display_id - 1, kKwinStreamTimeout);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<kwin::KwinStream> stream = std::move(*made);
  return PipeWireNode{stream->node(), stream->output_name(), stream,
                      [stream] { return stream->closed(); },
                      [session] {
                        const std::string why = session->lost_reason();
                        return why.empty() ? std::string("KWin closed the screen cast") : why;
                      }};
}

}  // namespace

Capture system_capture(Logger log) {
  switch (session::wayland_backend()) {
    case session::Backend::mutter: {
      // mutter knows its monitors once its session is open: opened early,
      // it lives as long as the cast (the source that holds it).
      auto early = std::make_shared<std::shared_ptr<wayland::MutterSession>>();
      return PipeWireCast{[log](std::uint32_t display_id) { return mutter_node(display_id, log); },
                          [log, early] {
                            if (*early) return;
                            if (auto session = wayland::MutterSession::acquire(log)) {
                              *early = std::move(*session);
                            }
                          }};
    }
    case session::Backend::kwin:
      return PipeWireCast{kwin_node, {}};
    case session::Backend::wlroots:
      return OutputCopies{};
    case session::Backend::none:
      break;
  }
  return std::monostate{};
}

}  // namespace linux_host::compositor_capture

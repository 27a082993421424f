#include "native/src/capture/compositor_source.hpp"

#include "linux-host/facilities/kwin/kwin_session.hpp"
#include "linux-host/facilities/wayland/mutter_session.hpp"
#include "linux-host/session/chooser.hpp"
#include "native/src/capture/pipewire_source.hpp"
#include "native/src/capture/screencopy_source.hpp"

namespace pelm_native::capture {

namespace {

// GNOME: the stream of a recorded monitor of the live mutter session (one
// is opened when none lives).
std::expected<PipeWireNode, std::string> mutter_node(std::uint32_t display_id,
                                                     const CompositorSource::Logger& log) {
  auto session = linux_host::wayland::MutterSession::acquire(log);
  if (!session) return std::unexpected(session.error());
  std::shared_ptr<linux_host::wayland::MutterSession> held = std::move(*session);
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

// KDE Plasma: KWin's screen cast of the output, made for this source, with
// the cursor as metadata.
std::expected<PipeWireNode, std::string> kwin_node(std::uint32_t display_id) {
  auto session = linux_host::kwin::KwinSession::shared();
  if (!session) {
    return std::unexpected(std::string(
        "KWin does not give this process its screen cast (zkde_screencast_unstable_v1)"));
  }
  if (display_id < 1) return std::unexpected("no monitor " + std::to_string(display_id));
  auto made = session->stream_output(display_id - 1);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<linux_host::kwin::KwinStream> stream = std::move(*made);
  return PipeWireNode{stream->node(), stream->output_name(), stream,
                      [stream] { return stream->closed(); },
                      [session] {
                        const std::string why = session->lost_reason();
                        return why.empty() ? std::string("KWin closed the screen cast") : why;
                      }};
}

}  // namespace

bool compositor_capture() {
  return linux_host::session::wayland_backend() != linux_host::wayland::Backend::none;
}

std::unique_ptr<CompositorSource> make_compositor_source(CompositorSource::Logger log) {
  switch (linux_host::session::wayland_backend()) {
    case linux_host::wayland::Backend::mutter: {
      // The session opened early lives as long as the source.
      auto early = std::make_shared<std::shared_ptr<linux_host::wayland::MutterSession>>();
      return std::make_unique<PipeWireSource>(
          log, [log](std::uint32_t display_id) { return mutter_node(display_id, log); },
          [log, early] {
            if (*early) return;
            if (auto session = linux_host::wayland::MutterSession::acquire(log)) {
              *early = std::move(*session);
            }
          });
    }
    case linux_host::wayland::Backend::kwin:
      return std::make_unique<PipeWireSource>(std::move(log), kwin_node);
    case linux_host::wayland::Backend::wlroots:
      return std::make_unique<ScreencopySource>(std::move(log));
    case linux_host::wayland::Backend::none:
      break;
  }
  return nullptr;
}

std::unique_ptr<webrtc::DesktopFrame> CompositorSource::take(bool changed) {
  std::lock_guard lock(mutex_);
  std::unique_ptr<webrtc::DesktopFrame> frame = pool_.share();
  if (!frame) return nullptr;
  if (changed) {
    frame->mutable_updated_region()->Swap(&pending_);
    pending_.Clear();
  }
  return frame;
}

CompositorCapturer::CompositorCapturer(std::unique_ptr<CompositorSource> source,
                                       std::chrono::milliseconds refresh, std::uint32_t display)
    : source_(std::move(source)), refresh_(refresh), display_(display) {}

void CompositorCapturer::CaptureFrame() {
  if (callback_ == nullptr) return;
  if (source_->lost()) {
    callback_->OnCaptureResult(Result::ERROR_PERMANENT, nullptr);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool changed = source_->changed();
  std::unique_ptr<webrtc::DesktopFrame> frame;
  if (changed || now - last_ >= refresh_) frame = source_->take(changed);
  if (frame) last_ = now;
  callback_->OnCaptureResult(Result::SUCCESS, std::move(frame));
}

bool CompositorCapturer::GetSourceList(SourceList* sources) {
  sources->clear();
  sources->push_back(Source{static_cast<SourceId>(display_), ""});
  return true;
}

bool CompositorCapturer::SelectSource(SourceId id) { return id == static_cast<SourceId>(display_); }

}  // namespace pelm_native::capture

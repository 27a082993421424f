#include "native/src/capture/compositor_source.hpp"

#include "linux-host/session/chooser.hpp"
#include "native/src/capture/pipewire_source.hpp"
#include "native/src/capture/screencopy_source.hpp"

namespace pelm_native::capture {

bool compositor_capture() {
  return linux_host::session::wayland_backend() != linux_host::wayland::Backend::none;
}

std::unique_ptr<CompositorSource> make_compositor_source(CompositorSource::Logger log) {
  switch (linux_host::session::wayland_backend()) {
    case linux_host::wayland::Backend::mutter:
      return std::make_unique<PipeWireSource>(std::move(log));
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

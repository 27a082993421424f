#include "native/src/capture/compositor_source.hpp"

#include <utility>
#include <variant>

#include "linux-host/desktop/compositor_capture.hpp"
#include "native/src/capture/pipewire_source.hpp"
#include "native/src/capture/screencopy_source.hpp"

namespace pelm_native::capture {

namespace cast = linux_host::compositor_capture;

bool compositor_capture() {
  return !std::holds_alternative<std::monostate>(cast::system_capture({}));
}

std::unique_ptr<CompositorSource> make_compositor_source(CompositorSource::Logger log) {
  auto capture = cast::system_capture(log);
  if (auto* pipewire = std::get_if<cast::PipeWireCast>(&capture)) {
    return std::make_unique<PipeWireSource>(std::move(log), std::move(pipewire->open),
                                            std::move(pipewire->prepare));
  }
  if (std::holds_alternative<cast::OutputCopies>(capture)) {
    return std::make_unique<ScreencopySource>(std::move(log));
  }
  return nullptr;
}

std::unique_ptr<webrtc::DesktopFrame> CompositorSource::take(bool changed) {
  pelm_base::MutexLock lock(mutex_);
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

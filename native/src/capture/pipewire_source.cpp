#include "native/src/capture/pipewire_source.hpp"

#include <cstring>

#include "linux-host/desktop/desktop_probe.hpp"
#include "linux-host/facilities/wayland/mutter_session.hpp"
#include "modules/desktop_capture/linux/wayland/shared_screencast_stream.h"

namespace pelm_native::capture {

namespace {

bool same_pixels(const webrtc::DesktopFrame& a, const webrtc::DesktopFrame& b) {
  if (!a.size().equals(b.size())) return false;
  const int row = a.size().width() * webrtc::DesktopFrame::kBytesPerPixel;
  for (int y = 0; y < a.size().height(); ++y) {
    if (std::memcmp(a.data() + static_cast<std::ptrdiff_t>(y) * a.stride(),
                    b.data() + static_cast<std::ptrdiff_t>(y) * b.stride(),
                    static_cast<std::size_t>(row)) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool compositor_capture() {
  // A wlroots compositor's screencopy source belongs beside this.
  return linux_host::session_facts::wayland_backend() == linux_host::wayland::Backend::mutter;
}

PipeWireSource::PipeWireSource(Logger log) : log_(std::move(log)) {}

PipeWireSource::~PipeWireSource() {
  if (stream_) stream_->StopScreenCastStream();
  stream_ = nullptr;
  session_.reset();
}

bool PipeWireSource::start(std::uint32_t display_id, std::string* why) {
  auto session = linux_host::wayland::MutterSession::acquire(log_);
  if (!session) {
    *why = session.error();
    return false;
  }
  session_ = std::move(*session);
  const auto streams = session_->streams();
  if (display_id < 1 || display_id > streams.size()) {
    *why = "no monitor " + std::to_string(display_id);
    return false;
  }
  const auto& monitor = streams[display_id - 1];
  if (!webrtc::InitPipewireStubs()) {
    *why = "the PipeWire library cannot be loaded";
    return false;
  }
  stream_ = webrtc::SharedScreenCastStream::CreateDefault();
  if (!stream_ || !stream_->StartScreenCastStream(monitor.node_id)) {
    *why = "the PipeWire stream of " + monitor.connector + " did not start";
    stream_ = nullptr;
    return false;
  }
  last_.reset();
  seen_buffer_ = nullptr;
  log_("pipewire stream of " + monitor.connector +
       " started: node=" + std::to_string(monitor.node_id));
  return true;
}

bool PipeWireSource::lost() const { return !session_ || session_->lost(); }

std::string PipeWireSource::lost_reason() const {
  return session_ ? session_->lost_reason() : std::string("no session");
}

bool PipeWireSource::changed() {
  if (!stream_) return false;
  std::unique_ptr<webrtc::DesktopFrame> newest = stream_->CaptureFrame();
  if (!newest || newest->data() == nullptr) return false;
  if (!last_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (newest->data() == seen_buffer_ && now - compared_ < kCompareEvery) return false;
  seen_buffer_ = newest->data();
  compared_ = now;
  return !same_pixels(*newest, *last_);
}

std::unique_ptr<webrtc::DesktopFrame> PipeWireSource::take(bool changed) {
  if (!stream_) return nullptr;
  std::unique_ptr<webrtc::DesktopFrame> newest = stream_->CaptureFrame();
  if (!newest || newest->data() == nullptr) return nullptr;
  seen_buffer_ = newest->data();
  auto copy = webrtc::BasicDesktopFrame::CopyOf(*newest);
  auto kept = webrtc::BasicDesktopFrame::CopyOf(*newest);
  copy->mutable_updated_region()->Clear();
  if (changed) copy->mutable_updated_region()->SetRect(webrtc::DesktopRect::MakeSize(copy->size()));
  last_.reset(kept);
  return std::unique_ptr<webrtc::DesktopFrame>(copy);
}

std::unique_ptr<webrtc::MouseCursor> PipeWireSource::cursor() {
  if (!stream_) return nullptr;
  return stream_->CaptureCursor();
}

PipeWireCapturer::PipeWireCapturer(PipeWireSource::Logger log, std::chrono::milliseconds refresh)
    : source_(std::move(log)), refresh_(refresh) {}

void PipeWireCapturer::CaptureFrame() {
  if (callback_ == nullptr) return;
  if (source_.lost()) {
    callback_->OnCaptureResult(Result::ERROR_PERMANENT, nullptr);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool changed = source_.changed();
  std::unique_ptr<webrtc::DesktopFrame> frame;
  if (changed || now - last_ >= refresh_) frame = source_.take(changed);
  if (frame) last_ = now;
  callback_->OnCaptureResult(Result::SUCCESS, std::move(frame));
}

bool PipeWireCapturer::GetSourceList(SourceList* sources) {
  sources->clear();
  sources->push_back(Source{static_cast<SourceId>(display_), ""});
  return true;
}

bool PipeWireCapturer::SelectSource(SourceId id) { return id == static_cast<SourceId>(display_); }

}  // namespace pelm_native::capture

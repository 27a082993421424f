#include "native/src/capture/pipewire_source.hpp"

#include <algorithm>
#include <cstring>

#include "modules/desktop_capture/linux/wayland/shared_screencast_stream.h"

namespace pelm_native::capture {

webrtc::DesktopRegion changed_tiles(const webrtc::DesktopFrame& a, webrtc::DesktopFrame& b,
                                    int tile, bool update) {
  webrtc::DesktopRegion out;
  const int width = a.size().width();
  const int height = a.size().height();
  constexpr int kBpp = webrtc::DesktopFrame::kBytesPerPixel;
  for (int ty = 0; ty < height; ty += tile) {
    const int rows = std::min(tile, height - ty);
    for (int tx = 0; tx < width; tx += tile) {
      const int cols = std::min(tile, width - tx);
      const auto bytes = static_cast<std::size_t>(cols) * kBpp;
      bool differs = false;
      for (int y = ty; y < ty + rows && !differs; ++y) {
        differs = std::memcmp(a.GetFrameDataAtPos(webrtc::DesktopVector(tx, y)),
                              b.GetFrameDataAtPos(webrtc::DesktopVector(tx, y)), bytes) != 0;
      }
      if (!differs) continue;
      const auto rect = webrtc::DesktopRect::MakeXYWH(tx, ty, cols, rows);
      out.AddRect(rect);
      if (update) b.CopyPixelsFrom(a, rect.top_left(), rect);
    }
  }
  return out;
}

PipeWireSource::PipeWireSource(Logger log, NodeOpener open)
    : log_(std::move(log)), open_(std::move(open)) {}

PipeWireSource::~PipeWireSource() {
  if (stream_) stream_->StopScreenCastStream();
  stream_ = nullptr;
  node_.reset();
}

bool PipeWireSource::start(std::uint32_t display_id, std::string* why) {
  if (stream_) stream_->StopScreenCastStream();
  stream_ = nullptr;
  node_.reset();
  auto node = open_(display_id);
  if (!node) {
    *why = node.error();
    return false;
  }
  node_ = std::move(*node);
  const PipeWireNode& monitor = *node_;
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
  picture_.reset();
  pending_.Clear();
  seen_buffer_ = nullptr;
  log_("pipewire stream of " + monitor.connector +
       " started: node=" + std::to_string(monitor.node_id));
  return true;
}

bool PipeWireSource::lost() const { return !node_ || node_->lost(); }

std::string PipeWireSource::lost_reason() const {
  return node_ ? node_->lost_reason() : std::string("no session");
}

bool PipeWireSource::changed() {
  if (!stream_) return false;
  std::unique_ptr<webrtc::DesktopFrame> newest = stream_->CaptureFrame();
  if (!newest || newest->data() == nullptr) return false;
  if (!picture_ || !picture_->size().equals(newest->size())) {
    // The first picture, or a new size: all of it is new.
    picture_.reset(webrtc::BasicDesktopFrame::CopyOf(*newest));
    pending_.SetRect(webrtc::DesktopRect::MakeSize(picture_->size()));
    seen_buffer_ = newest->data();
    compared_ = std::chrono::steady_clock::now();
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (newest->data() != seen_buffer_ || now - compared_ >= kCompareEvery) {
    seen_buffer_ = newest->data();
    compared_ = now;
    pending_.AddRegion(changed_tiles(*newest, *picture_, kTile, true));
  }
  return !pending_.is_empty();
}

std::unique_ptr<webrtc::MouseCursor> PipeWireSource::cursor() {
  if (!stream_) return nullptr;
  return stream_->CaptureCursor();
}

}  // namespace pelm_native::capture

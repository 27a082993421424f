#include "native/src/capture/screencopy_source.hpp"

#include <cstring>

#include "linux-host/facilities/wayland/wlr_session.hpp"

namespace pelm_native::capture {

ScreencopySource::ScreencopySource(Logger log) : log_(std::move(log)) {}

ScreencopySource::~ScreencopySource() = default;

bool ScreencopySource::start(std::uint32_t display_id, std::string* why) {
  auto session = linux_host::wayland::WlrSession::shared();
  if (!session) {
    *why = "the wlroots compositor cannot be reached";
    return false;
  }
  if (display_id < 1) {
    *why = "no output " + std::to_string(display_id);
    return false;
  }
  auto copy = session->screen_copy(display_id - 1);
  if (!copy) {
    *why = copy.error();
    return false;
  }
  copy_ = std::move(*copy);
  picture_.reset();
  pending_.Clear();
  log_("screen copy of output " + copy_->output_name() + " started");
  return true;
}

bool ScreencopySource::lost() const { return !copy_ || copy_->failed(); }

std::string ScreencopySource::lost_reason() const {
  return copy_ ? copy_->failure() : std::string("no screen copy");
}

bool ScreencopySource::changed() {
  if (!copy_) return false;
  copy_->take([this](const linux_host::wayland::ScreenCopy::Frame& f) {
    const webrtc::DesktopSize size(f.width, f.height);
    const webrtc::DesktopRect bounds = webrtc::DesktopRect::MakeSize(size);
    webrtc::DesktopRegion damage;
    if (!picture_ || !picture_->size().equals(size)) {
      picture_ = std::make_unique<webrtc::BasicDesktopFrame>(size);
      damage.SetRect(bounds);
    } else {
      for (const auto& r : f.damage) {
        webrtc::DesktopRect rect = webrtc::DesktopRect::MakeXYWH(r.x, r.y, r.width, r.height);
        rect.IntersectWith(bounds);
        if (!rect.is_empty()) damage.AddRect(rect);
      }
    }
    // Only what changed is copied into the kept picture.
    for (webrtc::DesktopRegion::Iterator it(damage); !it.IsAtEnd(); it.Advance()) {
      const webrtc::DesktopRect& r = it.rect();
      const auto bytes = static_cast<std::size_t>(r.width()) * webrtc::DesktopFrame::kBytesPerPixel;
      for (int y = r.top(); y < r.bottom(); ++y) {
        std::memcpy(picture_->GetFrameDataAtPos(webrtc::DesktopVector(r.left(), y)),
                    f.pixels + static_cast<std::ptrdiff_t>(y) * f.stride +
                        static_cast<std::ptrdiff_t>(r.left()) * 4,
                    bytes);
      }
    }
    pending_.AddRegion(damage);
  });
  return !pending_.is_empty();
}

}  // namespace pelm_native::capture

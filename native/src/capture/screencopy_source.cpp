#include "native/src/capture/screencopy_source.hpp"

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
  {
    pelm_base::MutexLock lock(mutex_);
    pool_.clear();
    pending_.Clear();
  }
  log_("screen copy of output " + copy_->output_name() + " started");
  return true;
}

bool ScreencopySource::lost() const { return !copy_ || copy_->failed(); }

std::string ScreencopySource::lost_reason() const {
  return copy_ ? copy_->failure() : std::string("no screen copy");
}

int ScreencopySource::ready_fd() const { return copy_ ? copy_->ready_fd() : -1; }

bool ScreencopySource::changed() {
  if (!copy_) return false;
  pelm_base::MutexLock lock(mutex_);
  // While consumers hold every buffer, the compositor's newest frame stays
  // in its own until one is free (no new copy is asked for meanwhile).
  if (!pool_.can_write()) return !pending_.is_empty();
  copy_->take([this](const linux_host::wayland::ScreenCopy::Frame& f) {
    mutex_.assert_held();  // take() calls back at once, under this lock
    const webrtc::DesktopSize size(f.width, f.height);
    webrtc::DesktopRegion damage;
    for (const auto& r : f.damage) {
      damage.AddRect(webrtc::DesktopRect::MakeXYWH(r.x, r.y, r.width, r.height));
    }
    // The compositor's damage says where to look; the tiles there that
    // differ from the picture kept are the change (a client that damages
    // all of its window for a glyph changes a glyph's tiles).
    if (auto changed = write_changes(pool_, f.pixels, f.stride, size, damage, kTile)) {
      pending_.AddRegion(*changed);
    }
  });
  return !pending_.is_empty();
}

}  // namespace pelm_native::capture
